// Folders that are the user's alone, for the objects other users must not reach: the named
// mutexes, named events and message channels of the user's programs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/Ownership.h"

// Makes the folder with mode 0700 when it is missing and says whether it can be used: a real
// folder (not a link) owned by the user that nobody else may enter, below parents nobody
// else may change (openPrivateFolder); one of the user's that others may enter is closed to
// them. When the folder or a parent is refused, `refusal` says whose it is.
bool ensurePrivateFolder(const std::string& path, std::string* refusal = nullptr);

// The private folder at `path`, checked as openPrivateFolder checks it, and a descriptor of
// it kept open for the life of the process: what is made under the descriptor can be
// reached through pathThrough() as that very file, whatever happens to the path meanwhile.
// Each call checks anew; the same folder keeps its descriptor, a folder made anew at the
// path gets another. -1, with `refusal`, when it is refused.
int heldPrivateFolder(const std::string& path, std::string* refusal = nullptr);
// "/proc/self/fd/<folder>/<name>": the file `name` in the folder open as `folder`.
std::string pathThrough(int folder, const std::string& name);

// How the login's runtime folder ($XDG_RUNTIME_DIR; a link to it is followed) fares under
// the private-folder policy, its parents included; it is judged as it is, never changed.
// `refusal` gets a line for any fault but `openToOthers`.
OwnershipFault loginRuntimeFolderFault(const std::string& path, std::string* refusal = nullptr);

// Where the user's named objects live: the login's runtime folder ($XDG_RUNTIME_DIR), else
// /dev/shm/tessaroll-u<uid>, else /run/user/<uid>, else ~/.cache/tessaroll-u<uid>; the first
// that is the user's alone. Every program of the user walks the same list, so they all meet
// in the same place. A place passed over because another user holds it adds a line to
// `refused`. Empty when none can be had.
std::string userObjectFolder(std::vector<std::string>* refused = nullptr);
// A private folder of that name inside it, made when missing; empty when none can be had.
std::string userObjectSubfolder(std::string_view name, std::vector<std::string>* refused = nullptr);
