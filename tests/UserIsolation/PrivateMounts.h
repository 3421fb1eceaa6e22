// Gives the test process, and every program it starts from then on, shared folders of its
// own (/dev/shm, and /tmp when asked): objects another user plants there for the test reach
// nobody else on the machine. The build and source folders stay where they were, also when
// the checkout lies in one of the covered folders. Needs root and a process with no other
// thread yet; the reason when it cannot be had.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

namespace detail {

inline bool liesIn(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto [end, unused] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return end == folder.end();
}

// Covers `folder` with an empty tmpfs, then binds each of `kept` that lay in it back at its
// path from the view before.
inline std::string coverKeeping(const std::filesystem::path& folder,
                                const std::vector<std::filesystem::path>& kept) {
    std::vector<std::pair<std::filesystem::path, int>> held;
    for (const auto& path : kept)
        if (liesIn(path, folder)) held.emplace_back(path, ::open(path.c_str(), O_PATH | O_CLOEXEC));
    std::string failure;
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "mode=1777") != 0)
        failure = "tmpfs on " + folder.string() + ": " + std::strerror(errno);
    for (const auto& [path, descriptor] : held) {
        std::error_code ignored;
        std::filesystem::create_directories(path, ignored);
        const std::string source = "/proc/self/fd/" + std::to_string(descriptor);
        if (failure.empty() &&
            ::mount(source.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            failure = "bind " + path.string() + ": " + std::strerror(errno);
        if (descriptor >= 0) ::close(descriptor);
    }
    return failure;
}

}  // namespace detail

inline std::string enterPrivateSharedFolders(bool tmpToo) {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("private /: ") + std::strerror(errno);
    std::vector<std::filesystem::path> kept;
    for (const char* folder : {TESSAROLL_BINARY_DIR, TESSAROLL_SOURCE_DIR}) {
        std::error_code ignored;
        kept.push_back(std::filesystem::canonical(folder, ignored));
    }
    for (const char* folder : {"/dev/shm", "/tmp"}) {
        if (std::string(folder) == "/tmp" && !tmpToo) continue;
        std::error_code ignored;
        const std::string failure =
            detail::coverKeeping(std::filesystem::canonical(folder, ignored), kept);
        if (!failure.empty()) return failure;
    }
    return {};
}

}  // namespace testing_support
