#include "TessarollSession/AdapterRetirement.h"

#include <chrono>

#include <pthread.h>

namespace {

constexpr std::chrono::milliseconds quietTime(20);

}  // namespace

AdapterRetirement::~AdapterRetirement() {
    {
        std::lock_guard lock(lock_);
        ending_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void AdapterRetirement::retire(LoadedAdapter adapter, std::string file) {
    {
        std::lock_guard lock(lock_);
        waiting_.emplace_back(std::move(adapter), std::move(file));
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake_.notify_one();
}

void AdapterRetirement::drain() {
    std::unique_lock lock(lock_);
    ++draining_;
    wake_.notify_one();
    done_.wait(lock, [this] { return waiting_.empty() && !releasing_; });
    --draining_;
}

void AdapterRetirement::run() {
    pthread_setname_np(pthread_self(), "AdapterRelease");
    std::unique_lock lock(lock_);
    for (;;) {
        wake_.wait(lock, [this] { return ending_ || !waiting_.empty(); });
        if (waiting_.empty()) return;
        // A moment first: the page whose new session took the slot is still being answered,
        // and a release beside it (the loader's lock, the processor) would delay that answer.
        wake_.wait_for(lock, quietTime, [this] { return ending_ || draining_ > 0; });
        auto [adapter, file] = std::move(waiting_.front());
        waiting_.pop_front();
        releasing_ = true;
        lock.unlock();
        releaseLoadedAdapter(adapter, file);
        lock.lock();
        releasing_ = false;
        if (waiting_.empty()) done_.notify_all();
    }
}
