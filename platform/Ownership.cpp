#include "platform/Ownership.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "platform/User.h"

namespace fs = std::filesystem;

namespace {

bool wantsFolder(OwnershipPolicy policy) {
    return policy == OwnershipPolicy::privateFolder;
}

bool acceptsRoot(OwnershipPolicy policy) {
    return policy == OwnershipPolicy::trustedSettingsFile;
}

// Links followed this deep among the parents are taken for a loop.
constexpr int kLinkDepth = 16;

std::optional<std::string> unsafeFolderAbove(const fs::path& path, int depth);

// One parent: root's or ours, and nobody else may rename what lies in it.
std::optional<std::string> unsafeParent(const fs::path& parent, int depth) {
    struct stat status {};
    if (::lstat(parent.c_str(), &status) != 0) return std::nullopt;  // judged when it is made
    const bool trustedOwner = status.st_uid == ::geteuid() || status.st_uid == 0;
    if (!trustedOwner) return parent.string() + " belongs to " + ownerAndModeText("", status);
    if (S_ISLNK(status.st_mode)) {
        if (depth >= kLinkDepth) return parent.string() + " leads through too many links";
        std::error_code error;
        const fs::path target = fs::canonical(parent, error);
        if (error) return std::nullopt;
        if (auto unsafe = unsafeParent(target, depth + 1)) return unsafe;
        return unsafeFolderAbove(target, depth + 1);
    }
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0)
        return parent.string() + " is writable by others, " + ownerAndModeText("", status);
    return std::nullopt;
}

std::optional<std::string> unsafeFolderAbove(const fs::path& path, int depth) {
    for (fs::path at = path.parent_path(); !at.empty(); at = at.parent_path()) {
        if (auto unsafe = unsafeParent(at, depth)) return unsafe;
        if (at == at.root_path()) break;
    }
    return std::nullopt;
}

std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The line for a folder that fails, in the words the programs have always used.
std::string folderRefusal(const std::string& path, const struct stat& status,
                          OwnershipFault fault) {
    std::string text = path;
    if (fault == OwnershipFault::wrongKind)
        text += " is not a folder, owner " + ownerAndModeText("", status);
    else
        text += " belongs to " + ownerAndModeText("", status);
    return text + ": not used";
}

}  // namespace

OwnershipFault ownershipFault(const struct stat& status, OwnershipPolicy policy) {
    const bool folder = S_ISDIR(status.st_mode);
    if (wantsFolder(policy) ? !folder : !S_ISREG(status.st_mode)) return OwnershipFault::wrongKind;
    if (policy == OwnershipPolicy::sharedLockFile) return OwnershipFault::none;
    const bool ours = status.st_uid == ::geteuid();
    if (!ours && !(acceptsRoot(policy) && status.st_uid == 0)) return OwnershipFault::foreignOwner;
    if (policy == OwnershipPolicy::privateFile && status.st_nlink != 1)
        return OwnershipFault::secondName;
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return OwnershipFault::writableByOthers;
    if (policy != OwnershipPolicy::trustedSettingsFile && (status.st_mode & 077) != 0)
        return OwnershipFault::openToOthers;
    return OwnershipFault::none;
}

OwnershipFault checkOpenObject(int fd, OwnershipPolicy policy) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return OwnershipFault::wrongKind;
    const OwnershipFault fault = ownershipFault(status, policy);
    const bool closable =
        fault == OwnershipFault::openToOthers ||
        (fault == OwnershipFault::writableByOthers && status.st_uid == ::geteuid());
    if (!closable || policy == OwnershipPolicy::trustedSettingsFile) return fault;
    // Ours, made by hand or under a wider umask before: closed again before use.
    return ::fchmod(fd, status.st_mode & 0700) == 0 ? OwnershipFault::none : fault;
}

std::string ownerAndModeText(const std::string& path, const struct stat& status) {
    std::string text = path.empty() ? std::string() : path + " belongs to ";
    text += "uid " + std::to_string(status.st_uid);
    if (auto name = userNameOf(status.st_uid)) text += " (" + *name + ")";
    return text + ", mode " + modeText(status.st_mode);
}

std::optional<std::string> unsafeParentOf(const std::string& path) {
    std::error_code error;
    const fs::path absolute = fs::absolute(fs::path(path), error).lexically_normal();
    if (error) return path + ": cannot tell where it lies";
    fs::path trimmed = absolute;
    if (!trimmed.has_filename()) trimmed = trimmed.parent_path();  // "a/b/" names "a/b"
    return unsafeFolderAbove(trimmed, 0);
}

int openPrivateFolder(const std::string& path, std::string* refusal) {
    auto refuse = [&](std::string text) {
        if (refusal) *refusal = std::move(text);
        return -1;
    };
    if (refusal) refusal->clear();
    if (path.empty()) return -1;
    std::error_code error;
    fs::create_directories(fs::path(path).parent_path(), error);  // judged below
    if (auto unsafe = unsafeParentOf(path)) return refuse(path + ": " + *unsafe + ": not used");
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) return -1;
        return refuse(folderRefusal(path, status, OwnershipFault::wrongKind));
    }
    struct stat status {};
    const OwnershipFault fault = checkOpenObject(fd, OwnershipPolicy::privateFolder);
    if (fault == OwnershipFault::none) return fd;
    ::fstat(fd, &status);
    ::close(fd);
    return refuse(folderRefusal(path, status, fault));
}
