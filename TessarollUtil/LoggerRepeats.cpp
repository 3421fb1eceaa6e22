#include "TessarollUtil/LoggerRepeats.h"

bool RepeatedLines::admit(std::string_view text, Clock::time_point now) {
    std::lock_guard guard(mutex_);
    auto found = followed_.find(text);
    if (found != followed_.end() && now - found->second.windowStart < window_) {
        ++found->second.heldBack;
        return false;
    }
    if (found != followed_.end())
        found->second = Followed{now, 0};
    else if (followed_.size() < kFollowedTexts)
        followed_.emplace(std::string(text), Followed{now, 0});
    return true;
}

std::vector<RepeatedLines::Count> RepeatedLines::ended(Clock::time_point now) {
    return take(now, false);
}

std::vector<RepeatedLines::Count> RepeatedLines::all() {
    return take(Clock::time_point(), true);
}

std::vector<RepeatedLines::Count> RepeatedLines::take(Clock::time_point now, bool everything) {
    std::vector<Count> counts;
    std::lock_guard guard(mutex_);
    for (auto it = followed_.begin(); it != followed_.end();) {
        Followed& entry = it->second;
        if (!everything && now - entry.windowStart < window_) {
            ++it;
            continue;
        }
        if (entry.heldBack > 0) counts.push_back(Count{it->first, entry.heldBack});
        if (entry.heldBack == 0 || everything) {
            it = followed_.erase(it);
            continue;
        }
        entry = Followed{now, 0};
        ++it;
    }
    return counts;
}
