#include "TessarollUtil/LoggerRepeats.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = RepeatedLines::Clock;

// Offers `text` at `at` (milliseconds from the start), after taking the ended counts, as the
// writers do; returns what would be written, in order: the text itself or "<text> x<count>".
struct Offer {
    int at;
    std::string text;
};
std::vector<std::string> written(RepeatedLines& repeats, const std::vector<Offer>& offers) {
    const Clock::time_point start{};
    std::vector<std::string> lines;
    for (const Offer& offer : offers) {
        const Clock::time_point now = start + std::chrono::milliseconds(offer.at);
        for (const RepeatedLines::Count& count : repeats.ended(now))
            lines.push_back(count.text + " x" + std::to_string(count.heldBack));
        if (repeats.admit(offer.text, now)) lines.push_back(offer.text);
    }
    return lines;
}

TEST(LoggerRepeats, WrittenOnceASecondWithTheCountOfTheOthers) {
    struct Case {
        const char* name;
        std::vector<Offer> offers;
        std::vector<std::string> lines;
    } cases[] = {
        {"seldom: each written", {{0, "a"}, {1000, "a"}, {2500, "a"}}, {"a", "a", "a"}},
        {"within a second: counted", {{0, "a"}, {10, "a"}, {20, "a"}, {999, "a"}}, {"a"}},
        {"count written by the next offer after the second",
         {{0, "a"}, {10, "a"}, {20, "a"}, {1200, "b"}},
         {"a", "a x2", "b"}},
        {"a flood: one count a second",
         {{0, "a"}, {300, "a"}, {600, "a"}, {1000, "a"}, {1300, "a"}, {2100, "a"}, {3200, "c"}},
         {"a", "a x2", "a x2", "a x1", "c"}},
        {"texts counted apart",
         {{0, "a"}, {1, "b"}, {2, "a"}, {3, "b"}, {4, "b"}, {1500, "c"}},
         {"a", "b", "a x1", "b x2", "c"}},
        {"a quiet second ends the following",
         {{0, "a"}, {5, "a"}, {1005, "x"}, {2100, "a"}},
         {"a", "a x1", "x", "a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RepeatedLines repeats;
        EXPECT_EQ(written(repeats, c.offers), c.lines);
    }
}

TEST(LoggerRepeats, AllGivesWhatIsHeldAndForgetsIt) {
    RepeatedLines repeats;
    const std::vector<std::string> firsts = {"a", "b"};
    EXPECT_EQ(written(repeats, {{0, "a"}, {1, "a"}, {2, "a"}, {3, "b"}}), firsts);
    const std::vector<RepeatedLines::Count> held = repeats.all();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].text, "a");
    EXPECT_EQ(held[0].heldBack, 2u);
    EXPECT_TRUE(repeats.all().empty());
    EXPECT_EQ(written(repeats, {{4, "a"}}), std::vector<std::string>{"a"});
}

// Texts that each differ (a page's values) are all written, and following them stays small.
TEST(LoggerRepeats, ManyDifferentTextsAreAllWritten) {
    RepeatedLines repeats;
    std::vector<Offer> offers;
    for (int i = 0; i < 1000; ++i) offers.push_back({i % 100, "text " + std::to_string(i)});
    EXPECT_EQ(written(repeats, offers).size(), 1000u);
    // A followed text is still counted.
    EXPECT_EQ(written(repeats, {{200, "text 0"}}), std::vector<std::string>{});
}

}  // namespace
