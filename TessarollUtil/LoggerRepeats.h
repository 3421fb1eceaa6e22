// Warnings that another user or a page can cause at will, one per connection, are written
// once a second with a count of the others instead of once each.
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

    explicit RepeatedLines(Clock::duration window = std::chrono::seconds(1)) : window_(window) {}

    // True when `text` is to be written now: the first of its kind within the window. Later
    // ones within it are only counted.
    bool admit(std::string_view text, Clock::time_point now);
    // The counts of the texts whose window ended by `now` and that were held back since
    // they were last written; a text still coming is only counted in a new window from now.
    std::vector<Count> ended(Clock::time_point now);
    // Every count held back so far, whatever its window.
    std::vector<Count> all();

private:
    struct Followed {
        Clock::time_point windowStart;
        uint64_t heldBack;
    };
    std::vector<Count> take(Clock::time_point now, bool everything);

    const Clock::duration window_;
    std::mutex mutex_;
    std::map<std::string, Followed, std::less<>> followed_;
};
