// Warnings that come many times a second (one per refused connection, say) are written a few
// times, then once a second with a count instead of once each.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class RepeatedLines {
public:
    using Clock = std::chrono::steady_clock;
    struct Count {
        std::string text;
        uint64_t heldBack;
    };

    // Texts followed at a time; a further new text is simply written.
    static constexpr std::size_t kFollowedTexts = 64;
    // Lines of one text written within a window before the others are only counted.
    static constexpr uint64_t kWrittenPerWindow = 5;

    explicit RepeatedLines(Clock::duration window = std::chrono::seconds(1),
                           uint64_t writtenPerWindow = kWrittenPerWindow)
        : window_(window), writtenPerWindow_(writtenPerWindow) {}

    // True when `text` is to be written now: one of the first of its kind within the window.
    // Later ones within it are only counted.
    bool admit(std::string_view text, Clock::time_point now);
    // The counts of the texts whose window ended by `now` and that were held back since
    // they were last written; a text still coming is only counted in a new window from now.
    std::vector<Count> ended(Clock::time_point now);
    // Every count held back so far, whatever its window.
    std::vector<Count> all();

private:
    struct Followed {
        Clock::time_point windowStart;
        uint64_t seen;  // within the window
        uint64_t heldBack;
    };
    std::vector<Count> take(Clock::time_point now, bool everything);

    const Clock::duration window_;
    const uint64_t writtenPerWindow_;
    std::mutex mutex_;
    std::map<std::string, Followed, std::less<>> followed_;
};
