#include "platform/Channel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "helpers/ChildProcess.h"
#include "helpers/Sandbox.h"

using namespace std::chrono_literals;
using testing_support::waitUntil;

namespace {

// Serves a receiver on a thread until stopped.
class Server {
public:
    Server(ChannelReceiver& receiver, std::function<void(const std::string&)> handler)
        : thread_([this, &receiver, handler] {
              while (!stop_) {
                  if (!receiver.serveOne(handler)) std::this_thread::sleep_for(5ms);
              }
          }) {}
    ~Server() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(Channel, SendReturnsOnlyAfterTheReceiversHandlerRan) {
    testing_support::Sandbox sandbox;
    auto receiver = ChannelReceiver::open("ZEFAGPKITessarollMain.exe");
    ASSERT_TRUE(receiver);
    std::atomic<bool> handled{false};
    std::string received;
    Server server(*receiver, [&](const std::string& text) {
        std::this_thread::sleep_for(200ms);
        received = text;
        handled = true;
    });

    auto connection = findChannel("ZEFAGPKITessarollMain.exe");
    ASSERT_TRUE(connection);
    EXPECT_TRUE(connection->send("{\"From\":\"x\"}"));
    EXPECT_TRUE(handled);
    EXPECT_EQ(received, "{\"From\":\"x\"}");
}

TEST(Channel, NoReceiverMeansNotFound) {
    testing_support::Sandbox sandbox;
    EXPECT_FALSE(findChannel("nobody-listens"));
}

TEST(Channel, SecondReceiverFailsAndTheFirstKeepsServing) {
    testing_support::Sandbox sandbox;
    auto first = ChannelReceiver::open("ZEFAGPKITessarollWatchdog");
    ASSERT_TRUE(first);
    ChannelReceiver::OpenError error = ChannelReceiver::OpenError::Failed;
    EXPECT_FALSE(ChannelReceiver::open("ZEFAGPKITessarollWatchdog", &error));
    EXPECT_EQ(error, ChannelReceiver::OpenError::AlreadyExists);

    std::atomic<int> count{0};
    Server server(*first, [&](const std::string&) { ++count; });
    auto connection = findChannel("ZEFAGPKITessarollWatchdog");
    ASSERT_TRUE(connection);
    connection->send("ping");
    EXPECT_EQ(count, 1);
}

TEST(Channel, SocketLeftByADeadReceiverIsReplaced) {
    testing_support::Sandbox sandbox;
    std::string path = channelSocketPath("stale");
    ASSERT_FALSE(path.empty());
    {  // a socket file that nobody listens on any more
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    EXPECT_FALSE(findChannel("stale"));
    auto receiver = ChannelReceiver::open("stale");
    ASSERT_TRUE(receiver);
    EXPECT_TRUE(findChannel("stale"));
    receiver.reset();
    EXPECT_FALSE(findChannel("stale"));
    EXPECT_TRUE(ChannelReceiver::open("stale"));
}

TEST(Channel, ProbesAndStrangeNamesStayHarmless) {
    testing_support::Sandbox sandbox;
    // A name with a folder part must not leave the channel folder.
    std::string path = channelSocketPath("../../escape");
    EXPECT_EQ(path.rfind(channelFolder() + "/", 0), 0u) << path;

    struct stat st {};
    ASSERT_EQ(::stat(channelFolder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto receiver = ChannelReceiver::open("probe");
    ASSERT_TRUE(receiver);
    std::atomic<int> count{0};
    Server server(*receiver, [&](const std::string&) { ++count; });
    { auto probe = findChannel("probe"); }  // connects and goes away without a text
    auto connection = findChannel("probe");
    ASSERT_TRUE(connection);
    connection->send("real");
    EXPECT_EQ(count, 1);
}

}  // namespace

// A runtime folder whose socket paths do not fit a socket address works like a short one:
// one receiver per channel, texts delivered, nothing found once the receiver is gone.
TEST(Channel, LongRuntimeFolderWorksLikeAShortOne) {
    testing_support::Sandbox sandbox;
    const std::string shortFolder = (sandbox.root() / "rt").string();
    const std::string longFolder = (sandbox.root() / std::string(120, 'r')).string();
    for (const std::string& folder : {shortFolder, longFolder}) {
        SCOPED_TRACE(folder.size());
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
        {
            auto receiver = ChannelReceiver::open("ZEFAGPKITessarollMain.exe");
            ASSERT_TRUE(receiver);
            ChannelReceiver::OpenError why{};
            EXPECT_FALSE(ChannelReceiver::open("ZEFAGPKITessarollMain.exe", &why));
            EXPECT_EQ(why, ChannelReceiver::OpenError::AlreadyExists);
            std::string received;
            Server server(*receiver, [&](const std::string& text) { received = text; });
            auto connection = findChannel("ZEFAGPKITessarollMain.exe");
            ASSERT_TRUE(connection);
            EXPECT_TRUE(connection->send("{\"From\":\"long\"}"));
            EXPECT_EQ(received, "{\"From\":\"long\"}");
        }
        EXPECT_FALSE(findChannel("ZEFAGPKITessarollMain.exe"));
        EXPECT_TRUE(ChannelReceiver::open("ZEFAGPKITessarollMain.exe"));  // free again
    }
}

namespace {

// A receiver that takes no connection (a stopped or hung program): a send gives up after
// the bound and says so, and once its queue is full so does finding it.
TEST(Channel, AReceiverThatDoesNotAnswerCostsOneBoundedWait) {
    testing_support::Sandbox sandbox;
    auto receiver = ChannelReceiver::open("stopped");
    ASSERT_TRUE(receiver);
    auto outcome = std::async(std::launch::async, [] {
        auto connection = findChannel("stopped");
        bool sent = connection && connection->send("{\"Instruction\":\"Suicide\"}");
        // Fill its queue: then not even a connection is made.
        std::vector<ChannelConnection> queued;
        for (int i = 0; i < 64; ++i) {
            auto more = findChannel("stopped");
            if (!more) return std::pair{connection.has_value(), sent};
            queued.push_back(std::move(*more));
        }
        return std::pair{connection.has_value(), true};
    });
    ASSERT_EQ(outcome.wait_for(120s), std::future_status::ready) << "a wait had no bound";
    const auto [found, sentOrQueueEndless] = outcome.get();
    EXPECT_TRUE(found);
    EXPECT_FALSE(sentOrQueueEndless)
        << "no answer came, yet the send or every connection succeeded";
}

// The abstract socket names in use: any user may bind one first, so no channel uses them.
std::vector<std::string> abstractNames() {
    std::ifstream table("/proc/net/unix");
    std::vector<std::string> names;
    for (std::string line; std::getline(table, line);) {
        auto at = line.find(" @");
        if (at != std::string::npos) names.push_back(line.substr(at + 1));
    }
    return names;
}

// With a runtime folder too long for a socket address the channel is still a file in the
// user's private folder: no abstract name appears that another user could have taken
// first, and another user cannot even reach the folder.
TEST(Channel, ALongRuntimeFolderGivesNoNameAnotherUserCouldTakeFirst) {
    testing_support::Sandbox sandbox;
    const std::string longFolder = (sandbox.root() / std::string(120, 'r')).string();
    ASSERT_EQ(::mkdir(longFolder.c_str(), 0700), 0);
    ::setenv("XDG_RUNTIME_DIR", longFolder.c_str(), 1);
    const std::vector<std::string> before = abstractNames();
    auto receiver = ChannelReceiver::open("ZEFAGPKITessarollMonitor");
    ASSERT_TRUE(receiver);
    EXPECT_EQ(abstractNames(), before);
    struct stat st {};
    ASSERT_EQ(::stat(channelSocketPath("ZEFAGPKITessarollMonitor").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    if (::geteuid() != 0) return;
    const std::string folder = channelFolder();
    pid_t stranger = ::fork();
    if (stranger == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        ::_exit(::chdir(folder.c_str()) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(stranger, &status, 0), stranger);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "another user reached it";
}

// Connects to a channel's socket as a sender that does not play by the rules would.
int rawSender(const std::string& channel) {
    const std::string path = channelSocketPath(channel);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A text over the bound runs nothing: the sender is told false before it sends, and a
// sender that writes it anyway is refused, with one report on the receiver's side.
TEST(Channel, ATextOverTheBoundIsRefusedByBothEnds) {
    testing_support::Sandbox sandbox;
    auto receiver = ChannelReceiver::open("bounded");
    ASSERT_TRUE(receiver);
    std::atomic<int> handled{0};
    std::atomic<int> tooLong{0};
    std::atomic<bool> stop{false};
    std::thread server([&] {
        while (!stop) {
            if (!receiver->serveOne([&](const std::string&) { ++handled; }, {},
                                    [&](std::size_t) { ++tooLong; }))
                std::this_thread::sleep_for(5ms);
        }
    });
    struct Case {
        std::size_t bytes;
        bool accepted;
    } cases[] = {{kMaxChannelText - 1, true}, {kMaxChannelText, false}, {70'000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const int before = handled;
        auto connection = findChannel("bounded");
        ASSERT_TRUE(connection);
        EXPECT_EQ(connection->send(std::string(c.bytes, 'x')), c.accepted);
        EXPECT_EQ(handled - before, c.accepted ? 1 : 0);
    }
    EXPECT_EQ(tooLong, 0) << "the sender refused before sending";

    const int fd = rawSender("bounded");
    ASSERT_GE(fd, 0);
    const std::string text(70'000, 'y');
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    ::send(fd, "", 1, MSG_NOSIGNAL);
    char answer = 0;
    const ssize_t got = ::recv(fd, &answer, 1, 0);
    EXPECT_FALSE(got == 1 && answer == 1) << "acknowledged as handled";
    ::close(fd);
    EXPECT_TRUE(waitUntil([&] { return tooLong == 1; }));
    stop = true;
    server.join();
    EXPECT_EQ(handled, 1);
}

// A sender of the same user that trickles its text holds the receiver for one deadline at
// most, however slowly it goes on: other instructions wait behind it.
TEST(Channel, OneDeadlineForTheWholeText) {
    testing_support::Sandbox sandbox;
    auto receiver = ChannelReceiver::open("trickled");
    ASSERT_TRUE(receiver);
    const int fd = rawSender("trickled");
    ASSERT_GE(fd, 0);
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        for (int i = 0; i < 6 && !done; ++i) {
            ::send(fd, "x", 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(700ms);
        }
    });
    bool ran = false;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(
        waitUntil([&] { return receiver->serveOne([&](const std::string&) { ran = true; }); }));
    const auto held = std::chrono::steady_clock::now() - start;
    done = true;
    trickle.join();
    ::close(fd);
    EXPECT_FALSE(ran);
    EXPECT_LT(held, kAnswerWait + 1s) << "each byte restarted the wait";
}

}  // namespace
