// The adapters of sessions pushed out of a full table, released on a thread of their own:
// the adapter's own release and its unload take longer than a new session's whole set-up,
// and the page whose new session took the slot need not wait for them.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "TessarollSession/SessionTable.h"

class AdapterRetirement {
public:
    AdapterRetirement() = default;
    ~AdapterRetirement();  // releases what is still waiting first
    AdapterRetirement(const AdapterRetirement&) = delete;
    AdapterRetirement& operator=(const AdapterRetirement&) = delete;

    // Releases `adapter` soon, as a slot's release does (see releaseLoadedAdapter), and then
    // deletes `file` (empty: none).
    void retire(LoadedAdapter adapter, std::string file);
    // Returns once every adapter retired so far is released.
    void drain();

private:
    void run();

    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable done_;
    // Guarded by lock_.
    std::deque<std::pair<LoadedAdapter, std::string>> waiting_;
    bool releasing_ = false;
    int draining_ = 0;  // drain() calls waiting
    bool ending_ = false;
    std::thread thread_;  // started by the first retire
};
