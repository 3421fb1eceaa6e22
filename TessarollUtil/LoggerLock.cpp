#include "TessarollUtil/LoggerLock.h"

#include <cstdint>

namespace {

// Every user's programs share the line lock, so nobody may hold ours up for longer.
constexpr uint32_t kLineLockWait = 1000;
// Once a holder outlasted that, each line waits only this long: enough for another program's
// line to be written, too short for a lock that is never let go to add up.
constexpr uint32_t kHeldUpLineWait = 10;

}  // namespace

void LineLock::lock() {
    local_.lock();
    // Once a holder outlasted the wait, lines wait only briefly until the lock is free
    // again, so that a held lock costs one long wait and not one per line.
    const MutexWait result =
        named_ ? named_->wait(heldUp_ ? kHeldUpLineWait : kLineLockWait) : MutexWait::Failed;
    // An abandoned mutex is ours now, as with an ordinary wait.
    const bool obtained = result == MutexWait::Obtained || result == MutexWait::Abandoned;
    if (named_) heldUp_ = !obtained;
    namedHeld_.push_back(obtained);
}

void LineLock::unlock() {
    if (namedHeld_.back()) named_->release();
    namedHeld_.pop_back();
    local_.unlock();
}

bool LineLock::hasNamed() {
    std::lock_guard guard(local_);
    return named_ != nullptr;
}

void LineLock::attach(std::unique_ptr<NamedMutex> named) {
    std::lock_guard guard(local_);
    if (!named_) named_ = std::move(named);
}

std::unique_ptr<NamedMutex> openLogMutexHandle() {
    std::unique_ptr<NamedMutex> named = NamedMutex::openExisting(kLogMutexName);
    if (!named) named = NamedMutex::create(kLogMutexName);
    return named;
}
