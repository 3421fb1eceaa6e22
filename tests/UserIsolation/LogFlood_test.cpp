// Another local user's connections, each refused by the peer check with a warning, as fast
// as that user can make them: the log holds a few lines and the count of the others, not
// one line each.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <regex>
#include <sstream>
#include <string>

#include "OtherUser.h"
#include "Tessaroll/ServiceFixture.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

class LogFloodTest : public ServiceTest {};

// Connects `count` times to the port as `user`, one after the other, each kept until the
// service closed it; true when every one was made and closed.
bool connectAs(const OtherUser& user, uint16_t port, int count) {
    pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(user.gid()) != 0 || setuid(user.uid()) != 0)
            _exit(2);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < count; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0 ||
                connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
                _exit(3);
            // The peer check looks up the socket's owner: the socket stays until refused.
            pollfd closing{fd, POLLIN, 0};
            char byte;
            if (poll(&closing, 1, 5000) != 1 || read(fd, &byte, 1) > 0) _exit(4);
            // Ended with a reset: no connection waits out its close on the service's port,
            // which the next test binds again.
            const linger reset{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            close(fd);
        }
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Refusals {
    long lines = 0;
    long total = 0;  // the lines and the counts they carry
};

// The refusals of `uid`'s connections in the log.
Refusals refusalsIn(const std::string& log, uid_t uid) {
    const std::regex refusal(R"(\[Warning\] Illegal connection user: )" + std::to_string(uid) +
                             R"((\\\[repeated (\d+) times\])?$)");
    Refusals found;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, refusal)) continue;
        ++found.lines;
        found.total += m[2].matched ? std::stol(m[2]) : 1;
    }
    return found;
}

TEST_F(LogFloodTest, AnotherUsersRefusedConnectionsAreCountedNotLoggedEach) {
    REQUIRE_OTHER_USER(other);
    constexpr int kConnections = 3000;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(connectAs(*other, servicePorts[0], kConnections));
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();
    // The count of the last second is written with the next line: this user's pages go on.
    HttpsClient page(clientOptions(servicePorts[1], "127.0.0.1"));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (refusalsIn(service->log(), other->uid()).total < kConnections &&
           std::chrono::steady_clock::now() < deadline)
        call(page, echoRequest());
    const Refusals found = refusalsIn(service->log(), other->uid());
    EXPECT_EQ(found.total, kConnections) << "every refusal is in the log, as a line or counted";
    EXPECT_LE(found.lines, 2 + seconds) << "one line, then one count a second";
}

}  // namespace
