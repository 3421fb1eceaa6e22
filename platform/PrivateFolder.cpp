#include "platform/PrivateFolder.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "platform/Ownership.h"

namespace {

// The runtime folder the login gave us, when it is a folder of ours that others cannot
// write. It may be a link (some systems link it elsewhere); what it names is checked.
std::optional<std::string> runtimeFolder(std::vector<std::string>* refused) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return std::nullopt;
    std::string refusal;
    const OwnershipFault fault = loginRuntimeFolderFault(runtime, &refusal);
    // Others may enter it on some systems, but nothing in it is theirs to reach.
    if (fault == OwnershipFault::none || fault == OwnershipFault::openToOthers)
        return std::string(runtime);
    if (refused && !refusal.empty()) refused->push_back(refusal);
    return std::nullopt;
}

}  // namespace

OwnershipFault loginRuntimeFolderFault(const std::string& path, std::string* refusal) {
    std::error_code error;
    const std::filesystem::path target = std::filesystem::canonical(path, error);
    struct stat status {};
    if (error || ::lstat(target.c_str(), &status) != 0) return OwnershipFault::wrongKind;
    OwnershipFault fault = ownershipFault(status, OwnershipPolicy::privateFolder);
    std::optional<std::string> unsafe;
    if (fault == OwnershipFault::none || fault == OwnershipFault::openToOthers)
        unsafe = unsafeParentOf(target.string());
    if (unsafe) fault = OwnershipFault::writableByOthers;
    if (refusal && fault != OwnershipFault::none && fault != OwnershipFault::openToOthers) {
        *refusal = unsafe ? path + ": " + *unsafe : ownerAndModeText(path, status);
        *refusal += ": not used";
    }
    return fault;
}

bool ensurePrivateFolder(const std::string& path, std::string* refusal) {
    const int fd = openPrivateFolder(path, refusal);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::string userObjectFolder(std::vector<std::string>* refused) {
    if (auto runtime = runtimeFolder(refused)) return *runtime;
    const std::string uid = std::to_string(::geteuid());
    const std::string runUser = "/run/user/" + uid;
    std::vector<std::string> places{"/dev/shm/tessaroll-u" + uid, runUser};
    const char* home = std::getenv("HOME");
    const std::string cache = home && *home == '/' ? std::string(home) + "/.cache" : "";
    if (!cache.empty()) places.push_back(cache + "/tessaroll-u" + uid);
    for (const std::string& place : places) {
        // /run/user/<uid> is the login manager's to make; it is used only when it is there.
        if (place == runUser && ::access(place.c_str(), F_OK) != 0) continue;
        if (!cache.empty() && place.starts_with(cache))
            ::mkdir(cache.c_str(), 0700);  // the folder inside is checked, not this one
        std::string refusal;
        if (ensurePrivateFolder(place, &refusal)) return place;
        if (refused && !refusal.empty()) refused->push_back(refusal);
    }
    return {};
}

std::string userObjectSubfolder(std::string_view name, std::vector<std::string>* refused) {
    std::string base = userObjectFolder(refused);
    if (base.empty()) return {};
    std::string folder = base + "/" + std::string(name);
    std::string refusal;
    if (ensurePrivateFolder(folder, &refusal)) return folder;
    if (refused && !refusal.empty()) refused->push_back(refusal);
    return {};
}

int heldPrivateFolder(const std::string& path, std::string* refusal) {
    static std::mutex guard;
    static auto* held = new std::map<std::string, int>();  // kept for the process's life
    const int fresh = openPrivateFolder(path, refusal);
    if (fresh < 0) return -1;
    std::lock_guard lock(guard);
    int& kept = held->try_emplace(path, -1).first->second;
    struct stat now {
    }, before{};
    ::fstat(fresh, &now);
    if (kept >= 0 && ::fstat(kept, &before) == 0 && before.st_dev == now.st_dev &&
        before.st_ino == now.st_ino) {
        ::close(fresh);
        return kept;
    }
    // The folder was made anew at this path (a restart of the table in the same process).
    if (kept >= 0) ::close(kept);
    kept = fresh;
    return kept;
}

std::string pathThrough(int folder, const std::string& name) {
    return "/proc/self/fd/" + std::to_string(folder) + "/" + name;
}
