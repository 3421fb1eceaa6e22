// The lock that keeps log lines whole across threads and processes: "Global\VZLog", which
// every user's programs share.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/NamedMutex.h"

inline constexpr const char* kLogMutexName = "Global\\VZLog";

// Threads of this process queue on a local lock first, so that one handle of the named
// mutex is only ever used by one thread at a time. Recursive, like the named mutex.
class LineLock {
public:
    explicit LineLock(std::unique_ptr<NamedMutex> named) : named_(std::move(named)) {}
    // Always returns with the local lock held; the named mutex is held too unless a wait for
    // it ran out (then the line is written without it) or there is none.
    void lock();
    void unlock();
    // Whether the named mutex could be had at all; a later set-up tries again when not.
    bool hasNamed();
    void attach(std::unique_ptr<NamedMutex> named);

private:
    std::recursive_mutex local_;
    std::unique_ptr<NamedMutex> named_;
    std::vector<bool> namedHeld_;  // one entry per level the owning thread took
    bool heldUp_ = false;          // the last wait ran out; guarded by local_
};

// The named mutex, opened when it exists and made otherwise; null when neither works.
std::unique_ptr<NamedMutex> openLogMutexHandle();
