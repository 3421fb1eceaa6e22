// What a second local user B tries in order to run code as this user A, keep A's service
// off its ports or steer A's key into a file of B's choosing; A runs the real programs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <functional>

#include "OtherUser.h"
#include "Tessaroll/ServiceFixture.h"

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

sockaddr_storage loopback(bool ipv6, uint16_t port, socklen_t& length, bool wildcard = false) {
    sockaddr_storage storage{};
    if (ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        a->sin6_addr = wildcard ? in6addr_any : in6addr_loopback;
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        a->sin_addr.s_addr = htonl(wildcard ? INADDR_ANY : INADDR_LOOPBACK);
        length = sizeof *a;
    }
    return storage;
}

// A listening socket; -1 when it cannot be made. Port 0 takes any.
int listenOn(bool ipv6, uint16_t port, bool wildcard) {
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    if (ipv6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    // A connection of an earlier test still closing on the port must not stop the bind.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    socklen_t length = 0;
    sockaddr_storage address = loopback(ipv6, port, length, wildcard);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 16) != 0)
        return -1;
    return fd;
}

uint16_t portOf(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address.ss_family == AF_INET6
               ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
               : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// B's client connections whose local end is each of A's ports, on both loopback addresses,
// connected to a listener of B's on another port.
bool holdClientEndsOnTheServicePorts() {
    for (bool ipv6 : {false, true}) {
        const int theirs = listenOn(ipv6, 0, false);
        if (theirs < 0) return false;
        for (uint16_t port : servicePorts) {
            const int client = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
            const int on = 1;
            ::setsockopt(client, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            socklen_t length = 0;
            sockaddr_storage local = loopback(ipv6, port, length);
            sockaddr_storage remote = loopback(ipv6, portOf(theirs), length);
            if (::bind(client, reinterpret_cast<sockaddr*>(&local), length) != 0 ||
                ::connect(client, reinterpret_cast<sockaddr*>(&remote), length) != 0)
                return false;
        }
    }
    return true;
}

class TakeoverTest : public ServiceTest {
protected:
    void SetUp() override {
        other = OtherUser::get();
        if (!other) GTEST_SKIP() << "no second local user: " << OtherUser::whyNot();
        openTheWayDown("/", sandbox.root());
    }
    // A folder made by B, open to all and not sticky: B may rename anything in it.
    fs::path theirFolder(const std::string& name) {
        const fs::path folder = sandbox.root() / name;
        fs::create_directory(folder);
        EXPECT_EQ(::chown(folder.c_str(), other->uid(), other->gid()), 0);
        fs::permissions(folder, fs::perms::all);
        return folder;
    }
    const OtherUser* other = nullptr;
};

// B prepares the folder A's service would copy its adapter into and load it from; A's
// service refuses to start there, with one line on standard error naming the folder
// B can change, its owner and its mode, and nothing of A's lands in B's folder.
TEST_F(TakeoverTest, AWorkFolderAnotherUserCanChangeStopsTheStart) {
    const std::string uid = "uid " + std::to_string(other->uid());
    struct Case {
        const char* name;
        std::function<fs::path()> dataFolder;  // XDG_DATA_HOME
        std::string refusalNames;
    } cases[] = {
        {"B's folder as the data folder", [&] { return theirFolder("theirs"); },
         "theirs belongs to " + uid},
        {"A's folder inside B's",
         [&] {
             const fs::path mine = theirFolder("theirs") / "mine";
             fs::create_directory(mine);
             fs::permissions(mine, fs::perms::owner_all, fs::perm_options::replace);
             return mine;
         },
         "theirs belongs to " + uid},
        {"A's folder open to all",
         [&] {
             const fs::path open = sandbox.root() / "open";
             fs::create_directory(open);
             fs::permissions(open, fs::perms::all, fs::perm_options::replace);
             return open;
         },
         "open is writable by others"},
        {"B's work folder in A's data folder",
         [&] {
             const fs::path mine = sandbox.root() / "mine";
             fs::create_directory(mine);
             fs::permissions(mine, fs::perms::all, fs::perm_options::replace);
             const fs::path work = mine / "ZEFAGPKITessarollMain";
             EXPECT_EQ(other->run("/bin/mkdir", {"-m", "777", work.string()})->wait(10s),
                       std::optional<int>(0));
             fs::permissions(mine, fs::perms::owner_all | fs::perms::others_exec,
                             fs::perm_options::replace);
             return mine;
         },
         "ZEFAGPKITessarollMain belongs to " + uid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path data = c.dataFolder();
        ServiceOptions options;
        options.adapter = TEST_ADAPTER_PATH;
        options.environment = {{"XDG_DATA_HOME", data.string()}};
        Service refused(sandbox, options);
        EXPECT_EQ(refused.process().wait(30s), std::optional<int>(0));
        const std::string errors = refused.process().errors();
        EXPECT_NE(errors.find("work folder refused: " + (data / "ZEFAGPKITessarollMain").string()),
                  std::string::npos)
            << errors;
        EXPECT_NE(errors.find(c.refusalNames), std::string::npos) << errors;
        EXPECT_NE(errors.find(", mode 0"), std::string::npos) << errors;
        EXPECT_EQ(countOf(errors, "\n"), 1u) << errors;
        for (uint16_t port : servicePorts) EXPECT_FALSE(canConnect("127.0.0.1", port)) << port;
        std::error_code none;
        for (const auto& entry :
             fs::recursive_directory_iterator(sandbox.root() / "theirs", none)) {
            struct stat info {};
            ::lstat(entry.path().c_str(), &info);
            EXPECT_TRUE(entry.path() == data || info.st_uid == other->uid())
                << entry.path() << " was made by the service";
        }
        for (const char* name : {"theirs", "open", "mine"}) fs::remove_all(sandbox.root() / name);
    }
}

// B's connections that merely have A's ports at their local end keep nothing off: A's
// service listens on all six, and says nothing of ports in use.
TEST_F(TakeoverTest, ClientConnectionsOnTheServicePortsDoNotKeepTheServiceOff) {
    AsOtherUser connections(*other, holdClientEndsOnTheServicePorts);
    ASSERT_TRUE(connections.ready());
    startService();
    const std::string log = service->log();
    EXPECT_EQ(log.find("In use"), std::string::npos) << log;
    HttpsClient client(clientOptions(servicePorts[2], "::1"));
    EXPECT_FALSE(openSession(client).empty());
}

// B listens on every address of all three ports: A's service cannot listen, logs B's uid
// for each, and says on standard error in one line which ports are held and by whom.
TEST_F(TakeoverTest, PortsAnotherUserHoldsOnEveryAddressAreNamedOnStandardError) {
    AsOtherUser listeners(*other, [] {
        for (uint16_t port : servicePorts) {
            if (listenOn(false, port, true) < 0 || listenOn(true, port, true) < 0) return false;
        }
        return true;
    });
    ASSERT_TRUE(listeners.ready());
    ServiceOptions options;
    options.adapter = TEST_ADAPTER_PATH;
    Service refused(sandbox, options);
    EXPECT_EQ(refused.process().wait(30s), std::optional<int>(0));
    const std::string uid = "uid " + std::to_string(other->uid());
    const std::string log = refused.log();
    for (uint16_t port : servicePorts) {
        EXPECT_EQ(
            countOf(log, "Detect port " + std::to_string(port) + " held by another user: " + uid),
            2u)
            << log;
    }
    const std::string errors = refused.process().errors();
    EXPECT_NE(errors.find("no listener started on 127.0.0.1 or [::1]: 56482 held by " + uid),
              std::string::npos)
        << errors;
    for (const char* port : {"56582 held by ", "56682 held by "})
        EXPECT_NE(errors.find(port + uid), std::string::npos) << errors;
    EXPECT_EQ(countOf(errors, "\n"), 1u) << errors;
}

// In a folder every user may write to (not sticky), B was first at "Cert.h": a link to A's
// login profile, or B's own file open to all. A's key bytes reach neither.
TEST_F(TakeoverTest, KeyBytesNeverGoWhereAnotherUserPointsCertH) {
    const fs::path shared = theirFolder("theirs");
    const fs::path profile = sandbox.home() / ".bashrc";
    const fs::path certFile = shared / "Cert.h";
    writeFile(shared / "key.pem", "-----BEGIN PRIVATE KEY-----\nsecret\n");
    struct Case {
        const char* name;
        std::string plant;
    } cases[] = {
        {"a link to A's profile", "ln -s " + profile.string() + " " + certFile.string()},
        {"B's file open to all",
         "touch " + certFile.string() + " && chmod 666 " + certFile.string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(profile, "ours\n");
        ASSERT_EQ(other->run("/bin/sh", {"-c", c.plant})->wait(10s), std::optional<int>(0));
        ChildProcess worker("/bin/sh",
                            {"-c", "cd \"$0\" && exec \"$1\" -KeyToByte key.pem", shared.string(),
                             (fs::path(TESSAROLL_STAGE_DIR) / "ZEFAGPKITessarollWorker").string()});
        EXPECT_EQ(worker.wait(20s), std::optional<int>(1)) << worker.errors();
        EXPECT_EQ(readFile(profile), "ours\n");
        struct stat info {};
        ASSERT_EQ(::lstat(certFile.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, other->uid());
        if (S_ISREG(info.st_mode)) {
            EXPECT_EQ(info.st_size, 0) << "A's key went into B's file";
        }
        fs::remove(certFile);
    }
}

}  // namespace
