// The session table: start-up state and files, age tickets, release of one slot.
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "SessionFixture.h"
#include "TessarollSession/SessionTable.h"
#include "helpers/SessionText.h"

namespace fs = std::filesystem;
using namespace session_tests;
using testing_support::instanceOf;

TEST_F(SessionTest, StartUpLeavesEveryslotFreeAndTheWorkFolderReady) {
    EXPECT_EQ(service_->table().oldestSlot(), -1);
    for (int i = 0; i < sessionSlotCount; ++i) EXPECT_FALSE(slot(i).loaded) << i;
    EXPECT_EQ(slotsInUse(), 0);
    EXPECT_EQ(testing_support::readFile(workFolderPath() / "ZEFAGPKITessarollMainVersion"),
              "Tessaroll version=1.0.23.0510");
    for (int i = 0; i < sessionSlotCount; ++i) EXPECT_TRUE(fs::is_directory(slotFolder(i))) << i;
    EXPECT_FALSE(fs::exists(workFolderPath() / "Tempfile" / "Session_32"));
}

TEST_F(SessionTest, RestartRewritesTheMarkerAndDropsLeftoverCopies) {
    testing_support::writeFile(workFolderPath() / "ZEFAGPKITessarollMainVersion",
                               "Tessaroll version=0.9 and more text");
    testing_support::writeFile(slotFolder(3) / "ZEFAVZDediGPKICryptATLAdapter.so",
                               "left by a crash");
    testing_support::writeFile(workFolderPath() / "Tempfile" / "stray.txt", "x");
    SessionTable restarted(workFolderPath().string(), installFolder().string());
    EXPECT_EQ(testing_support::readFile(workFolderPath() / "ZEFAGPKITessarollMainVersion"),
              "Tessaroll version=1.0.23.0510");
    EXPECT_TRUE(fs::is_empty(slotFolder(3)));
    EXPECT_FALSE(fs::exists(workFolderPath() / "Tempfile" / "stray.txt"));
}

TEST_F(SessionTest, OldestSlotFollowsTicketsAlsoPastThe32BitLimit) {
    SessionTable& table = service_->table();
    for (uint64_t start : {uint64_t{0}, uint64_t{0xFFFFFFFEu}}) {
        table.setNextAgeTicket(start);
        SessionTable::Claim claims[3];
        for (int i : {0, 1, 2}) {
            SessionTable::Opening opening = table.open("S" + std::to_string(i), pageOrigin);
            ASSERT_EQ(opening.outcome, SessionTable::Opening::claimed);
            ASSERT_EQ(opening.claim.index, i);
            claims[i] = opening.claim;
        }
        // Each opening takes a ticket, and so does the end of its set-up (the last use).
        EXPECT_EQ(slot(2).age, start + 5);
        table.forget(claims[1]);
        EXPECT_EQ(table.oldestSlot(), 0);
        table.forget(claims[0]);
        EXPECT_EQ(table.oldestSlot(), 2);
        table.forget(claims[2]);
        EXPECT_EQ(table.oldestSlot(), -1);
    }
}

// A claim made before a slot changed hands never reaches the slot's next session, and an
// id already owned is not claimed twice.
TEST_F(SessionTest, ClaimsOfAnEarlierOwnerAreVoid) {
    SessionTable& table = service_->table();
    const SessionTable::Opening first = table.open("A_SID", pageOrigin);
    ASSERT_EQ(first.outcome, SessionTable::Opening::claimed);
    EXPECT_EQ(table.open("A_SID", "https://other.example").outcome, SessionTable::Opening::taken);
    EXPECT_TRUE(table.find("A_SID", pageOrigin));
    EXPECT_FALSE(table.find("A_SID", "https://other.example"));
    table.forget(first.claim);
    const SessionTable::Opening second = table.open("B_SID", pageOrigin);
    ASSERT_EQ(second.claim.index, first.claim.index);
    EXPECT_FALSE(table.holds(first.claim));
    table.forget(first.claim);  // a void claim frees nothing
    EXPECT_EQ(slot(second.claim.index).sessionId, "B_SID");
    table.forget(second.claim);
    table.close();
    EXPECT_EQ(table.open("C_SID", pageOrigin).outcome, SessionTable::Opening::closed);
}

TEST_F(SessionTest, ReleaseOfAFreeSlotDoesNothing) {
    const std::string id = openSession();
    const int index = slotOf(id);
    SessionTable& table = service_->table();
    {
        std::lock_guard lock(table.callLock(index + 1));
        table.releaseAdapter(index + 1);
    }
    table.releaseAdapter(-1);
    EXPECT_EQ(slotOf(id), index);
    {
        std::lock_guard lock(table.callLock(index));
        table.releaseAdapter(index);
        table.releaseAdapter(index);  // a second release is harmless
    }
    EXPECT_FALSE(slot(index).loaded);
    EXPECT_TRUE(fs::is_empty(slotFolder(index)));
    // The adapter was told once.
    const std::string events = adapterEvents();
    std::size_t releases = 0;
    for (std::size_t at = events.find("Tessaroll_Release"); at != std::string::npos;
         at = events.find("Tessaroll_Release", at + 1))
        ++releases;
    EXPECT_EQ(releases, 1u);
}

// A released copy runs its static destructors as it is unloaded, and the next session in
// the slot is a fresh copy.
TEST_F(SessionTest, ReleasedCopyRunsItsStaticDestructorsAtUnload) {
    const std::string first = openSession();
    const std::string instance = instanceOf(counters(first));
    ASSERT_FALSE(instance.empty());
    send({{"FunctionName", "TessarollForceRelease"}, {"SessionId", first}});
    const std::string events = adapterEvents();
    const std::size_t released = events.find(instance + " Tessaroll_Release");
    const std::size_t unloaded = events.find(instance + " unloaded");
    ASSERT_NE(released, std::string::npos) << events;
    ASSERT_NE(unloaded, std::string::npos) << events;
    EXPECT_LT(released, unloaded);
    EXPECT_NE(instanceOf(counters(openSession())), instance);
}

// A full table gives up, of the sessions running no call, the one idle the longest of the
// site that holds the most: pages of one site, whatever their subdomains, push out only
// their own sessions; a site never pushes out one that holds fewer; among sites that hold as
// many, the session idle the longest of all goes.
TEST_F(SessionTest, AFullTableEvictsTheIdlestSessionOfTheSiteThatHoldsTheMost) {
    struct Case {
        const char* name;
        // Hosts of the 32 sessions in the order they opened, as runs ("@" counts up).
        std::vector<std::pair<std::string, int>> runs;
        std::string newcomer;
        int evicted;  // the slot (= opening order) that goes; -1: none may go
        // Whether the session in a slot (of that host) runs a call.
        std::function<bool(int, const std::string&)> busy = [](int, const std::string&) {
            return false;
        };
    };
    const auto all = [](int, const std::string&) { return true; };
    const Case cases[] = {
        {"one origin floods after two others", {{"b", 1}, {"c", 1}, {"a", 30}}, "a", 2},
        {"the flood comes from a newcomer's rival", {{"b", 1}, {"a", 31}}, "b", 1},
        {"a newcomer of a third origin", {{"b", 2}, {"a", 30}}, "c", 2},
        {"every origin once: the idlest", {}, "x", 0},
        {"a tie: the idlest of the tied sites", {{"c", 2}, {"a", 15}, {"b", 15}}, "c", 2},
        {"interleaved equal shares: the idlest",
         {{"a", 1}, {"b", 1}, {"a", 15}, {"b", 15}},
         "b",
         0},
        {"subdomains of one site count as one",
         {{"bank.example", 1}, {"s@.evil.example", 31}},
         "s99.evil.example",
         1},
        {"a newcomer of a registrable domain under a public suffix",
         {{"bank.co.uk", 1}, {"x@.shop.co.uk", 31}},
         "y.shop.co.uk",
         1},
        {"an IP address and localhost are sites of their own",
         {{"127.0.0.1", 1}, {"localhost", 1}, {"[::1]", 1}, {"a.example", 29}},
         "b.a.example",
         3},
        {"a running call is never the victim",
         {{"a", 32}},
         "a",
         2,
         [](int slot, const std::string&) { return slot < 2; }},
        {"every session runs a call", {{"a", 32}}, "a", -1, all},
        {"a site whose sessions all run calls takes no smaller site's",
         {{"bank.example", 1}, {"s@.evil.example", 31}},
         "s99.evil.example",
         -1,
         [](int, const std::string& host) { return host != "bank.example"; }},
        {"a smaller site takes the idle one of a busy larger site",
         {{"bank.example", 1}, {"s@.evil.example", 31}},
         "bank.example",
         5,
         [](int slot, const std::string&) { return slot != 0 && slot != 5; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionTable table(workFolderPath().string(), installFolder().string());
        std::vector<std::string> hosts;
        for (const auto& [host, count] : c.runs)
            for (int i = 0; i < count; ++i) {
                std::string name = host;
                if (std::size_t at = name.find('@'); at != std::string::npos)
                    name.replace(at, 1, std::to_string(i));
                hosts.push_back(name);
            }
        while (hosts.size() < sessionSlotCount) hosts.push_back("u" + std::to_string(hosts.size()));
        std::vector<SessionTable::Found> running;
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            const std::string id = "S" + std::to_string(i);
            ASSERT_EQ(table.open(id, "https://" + hosts[i] + ":443").claim.index,
                      static_cast<int>(i));
            if (c.busy(static_cast<int>(i), hosts[i]))
                running.push_back(*table.find(id, "https://" + hosts[i] + ":443"));
        }

        const SessionTable::Opening opening = table.open("NEW", "https://" + c.newcomer);
        if (c.evicted < 0) {
            EXPECT_EQ(opening.outcome, SessionTable::Opening::busy);
        } else {
            ASSERT_EQ(opening.outcome, SessionTable::Opening::claimed);
            EXPECT_TRUE(opening.evicted);
            EXPECT_EQ(opening.claim.index, c.evicted);
        }
        // Every other session keeps its slot.
        for (int i = 0; i < sessionSlotCount; ++i) {
            if (i != c.evicted) {
                EXPECT_EQ(table.slotOf("S" + std::to_string(i)), i) << i;
            }
        }
        if (c.evicted >= 0) {
            EXPECT_EQ(table.slotOf("S" + std::to_string(c.evicted)), -1);
        }
    }
}

// Use, not opening order, decides: the session whose last call ended the longest ago goes.
TEST_F(SessionTest, EvictionFollowsTheLastUseOfEachSession) {
    SessionTable& table = service_->table();
    for (int i = 0; i < sessionSlotCount; ++i)
        ASSERT_EQ(table.open("S" + std::to_string(i), pageOrigin).outcome,
                  SessionTable::Opening::claimed);
    for (int used : {0, 1, 2}) ASSERT_TRUE(table.find("S" + std::to_string(used), pageOrigin));
    SessionTable::Opening first = table.open("N1", pageOrigin);
    EXPECT_EQ(first.claim.index, 3);
    first.pin.release();
    // A find whose call still runs keeps its session, however long ago it opened.
    std::optional<SessionTable::Found> running = table.find("S4", pageOrigin);
    ASSERT_TRUE(running);
    EXPECT_EQ(table.open("N2", pageOrigin).claim.index, 5);
    EXPECT_EQ(table.slotOf("S4"), 4);
}
