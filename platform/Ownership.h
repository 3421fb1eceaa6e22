// One answer to "is this the user's alone": every file and folder the programs write into,
// read their settings from or load code from is judged here, under one of a few named
// policies, so that the rules cannot drift apart between the places that ask.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

enum class OwnershipPolicy {
    // A real folder (not a link) of the user's that nobody else may enter.
    privateFolder,
    // A regular file of the user's with one name (no hard link someone made to another of
    // our files) that nobody else may read or write.
    privateFile,
    // A regular file of the user's or root's that nobody else may write (an ini file).
    trustedSettingsFile,
    // A regular file anybody may have made, only ever locked: never written or mapped.
    sharedLockFile,
};

enum class OwnershipFault {
    none,
    wrongKind,         // a link, a FIFO, a folder where a file belongs, a file where a folder does
    foreignOwner,      // made by another user (or, where root's is not accepted, by root)
    secondName,        // a private file with a second hard link
    openToOthers,      // others may read it or enter it (not change it)
    writableByOthers,  // others may change it
};

// The fault of an object with this status under the policy; `none` when it passes.
// Async-signal-safe.
OwnershipFault ownershipFault(const struct stat& status, OwnershipPolicy policy);

// The same for an open descriptor. A private file or folder of the user's that others may
// read, enter or change is closed to them (fchmod) and passes. Async-signal-safe.
OwnershipFault checkOpenObject(int fd, OwnershipPolicy policy);

// "uid N (name), mode 0777" (after "<path> belongs to " when a path is given): who holds an
// object, for refusal lines.
std::string ownerAndModeText(const std::string& path, const struct stat& status);

// Why a folder above `path` lets somebody else replace what lies below it: every parent up
// to "/" must be root's or the user's, and writable by nobody else unless it is sticky
// (such as /tmp, where entries stay their owner's). Links among the parents are judged as
// parents, and so is the folder they lead to. Nothing when the way down is safe.
std::optional<std::string> unsafeParentOf(const std::string& path);

// Makes the folder (0700) when missing, and the folders above it that are missing, checks it under
// the private-folder policy and its parents, closes an own folder that others may enter, and opens
// it (O_DIRECTORY, never through a link). The descriptor, or -1 with `refusal` set to one line
// naming the path, its owner and mode (empty when the folder could not even be made).
int openPrivateFolder(const std::string& path, std::string* refusal = nullptr);
