// "Is this the user's alone", under each policy: what another user made, what a link or a
// second name leads to, what others may change, and the folders above, which decide who
// may swap what lies below them.
#include "platform/Ownership.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <functional>
#include <string>

#include "helpers/Sandbox.h"

namespace fs = std::filesystem;
using testing_support::Sandbox;
using testing_support::writeFile;

namespace {

constexpr uid_t kOtherUid = 65534;
using Policy = OwnershipPolicy;
using Fault = OwnershipFault;

void chownOrSkip(const fs::path& path, uid_t uid) {
    ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
}

mode_t modeOf(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

struct Object {
    const char* what;
    std::function<void(const fs::path& at, const fs::path& other)> make;
    bool needsRoot;  // chown to another user
};

const Object kObjects[] = {
    {"own file 0600",
     [](const fs::path& at, const fs::path&) {
         writeFile(at, "x");
         fs::permissions(at, fs::perms::owner_read | fs::perms::owner_write,
                         fs::perm_options::replace);
     },
     false},
    {"own file 0644",
     [](const fs::path& at, const fs::path&) {
         writeFile(at, "x");
         ::chmod(at.c_str(), 0644);
     },
     false},
    {"own file 0666",
     [](const fs::path& at, const fs::path&) {
         writeFile(at, "x");
         ::chmod(at.c_str(), 0666);
     },
     false},
    {"own file with a second name",
     [](const fs::path& at, const fs::path& other) {
         writeFile(other, "x");
         ::chmod(other.c_str(), 0600);
         fs::create_hard_link(other, at);
     },
     false},
    {"another user's file 0600",
     [](const fs::path& at, const fs::path&) {
         writeFile(at, "x");
         ::chmod(at.c_str(), 0600);
         chownOrSkip(at, kOtherUid);
     },
     true},
    {"another user's file 0666",
     [](const fs::path& at, const fs::path&) {
         writeFile(at, "x");
         ::chmod(at.c_str(), 0666);
         chownOrSkip(at, kOtherUid);
     },
     true},
    {"own folder 0700", [](const fs::path& at, const fs::path&) { ::mkdir(at.c_str(), 0700); },
     false},
    {"own folder 0755",
     [](const fs::path& at, const fs::path&) {
         ::mkdir(at.c_str(), 0700);
         ::chmod(at.c_str(), 0755);
     },
     false},
    {"own folder 0777",
     [](const fs::path& at, const fs::path&) {
         ::mkdir(at.c_str(), 0700);
         ::chmod(at.c_str(), 0777);
     },
     false},
    {"another user's folder 0700",
     [](const fs::path& at, const fs::path&) {
         ::mkdir(at.c_str(), 0700);
         chownOrSkip(at, kOtherUid);
     },
     true},
    {"link to an own file",
     [](const fs::path& at, const fs::path& other) {
         writeFile(other, "x");
         ::chmod(other.c_str(), 0600);
         fs::create_symlink(other, at);
     },
     false},
    {"link to an own folder",
     [](const fs::path& at, const fs::path& other) {
         ::mkdir(other.c_str(), 0700);
         fs::create_directory_symlink(other, at);
     },
     false},
    {"FIFO", [](const fs::path& at, const fs::path&) { ::mkfifo(at.c_str(), 0600); }, false},
};

// Expected fault of each object under each policy, in the order of kObjects. When the
// tests run as root, "own" is root's, which the trusted settings file accepts anyway.
struct Expectation {
    Policy policy;
    Fault faults[std::size(kObjects)];
};

constexpr Fault N = Fault::none, K = Fault::wrongKind, F = Fault::foreignOwner,
                S = Fault::secondName, O = Fault::openToOthers, W = Fault::writableByOthers;

const Expectation kExpectations[] = {
    //                                 0600 0644 0666 2nd  B600 B666 d700 d755 d777 Bd   ln>f ln>d
    //                                 fifo
    {Policy::privateFile, /*      */ {N, O, W, S, F, F, K, K, K, K, K, K, K}},
    {Policy::privateFolder, /*    */ {K, K, K, K, K, K, N, O, W, F, K, K, K}},
    {Policy::trustedSettingsFile, {N, N, W, N, F, F, K, K, K, K, K, K, K}},
    {Policy::sharedLockFile, /*   */ {N, N, N, N, N, N, K, K, K, K, K, K, K}},
};

TEST(Ownership, EachPolicyJudgesWhatLiesAtAName) {
    Sandbox sandbox;
    const bool root = ::geteuid() == 0;
    for (const Expectation& expectation : kExpectations) {
        for (std::size_t i = 0; i < std::size(kObjects); ++i) {
            const Object& object = kObjects[i];
            if (object.needsRoot && !root) continue;
            SCOPED_TRACE(std::string(object.what) + " as policy " +
                         std::to_string(static_cast<int>(expectation.policy)));
            const fs::path at = sandbox.root() / "object";
            const fs::path other = sandbox.root() / "elsewhere";
            object.make(at, other);
            struct stat status {};
            ASSERT_EQ(::lstat(at.c_str(), &status), 0);
            EXPECT_EQ(ownershipFault(status, expectation.policy), expectation.faults[i]);
            fs::remove_all(at);
            fs::remove_all(other);
        }
    }
}

// What is the user's own but open to others is closed again, for a private file or
// folder; nothing else is changed.
TEST(Ownership, AnOpenedObjectOfTheUsersIsClosedOnlyWhenPrivate) {
    Sandbox sandbox;
    struct Case {
        const char* what;
        Policy policy;
        bool folder;
        mode_t before;
        Fault fault;
        mode_t after;
    } cases[] = {
        {"private file 0644", Policy::privateFile, false, 0644, N, 0600},
        {"private file 0666", Policy::privateFile, false, 0666, N, 0600},
        {"private folder 0777", Policy::privateFolder, true, 0777, N, 0700},
        {"private folder 0750", Policy::privateFolder, true, 0750, N, 0700},
        {"settings file 0664", Policy::trustedSettingsFile, false, 0664, W, 0664},
        {"settings file 0644", Policy::trustedSettingsFile, false, 0644, N, 0644},
        {"shared lock file 0666", Policy::sharedLockFile, false, 0666, N, 0666},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path at = sandbox.root() / "object";
        if (c.folder)
            ::mkdir(at.c_str(), 0700);
        else
            writeFile(at, "x");
        ::chmod(at.c_str(), c.before);
        const int fd = ::open(at.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(checkOpenObject(fd, c.policy), c.fault);
        ::close(fd);
        EXPECT_EQ(modeOf(at), c.after);
        fs::remove_all(at);
    }
}

// Whoever may change a folder above a private one may swap the private one for their own:
// every parent up to "/" is root's or the user's and writable by nobody else unless sticky.
TEST(Ownership, TheFoldersAboveDecide) {
    Sandbox sandbox;
    const bool root = ::geteuid() == 0;
    const fs::path base = sandbox.root() / "above";
    struct Case {
        const char* what;
        std::function<fs::path()> prepare;  // the private folder to check
        bool needsRoot;
        const char* refusalNames;  // empty: safe
    };
    const Case cases[] = {
        {"own parents", [&] { return base / "a/b/mine"; }, false, ""},
        {"a parent open to all, sticky",
         [&] {
             ::chmod((base / "a").c_str(), 01777);
             return base / "a/b/mine";
         },
         false, ""},
        {"a parent open to all, not sticky",
         [&] {
             ::chmod((base / "a").c_str(), 0777);
             return base / "a/b/mine";
         },
         false, "/a is writable by others"},
        {"a parent group-writable",
         [&] {
             ::chmod((base / "a/b").c_str(), 0770);
             return base / "a/b/mine";
         },
         false, "/a/b is writable by others"},
        {"a parent of another user's, closed",
         [&] {
             chownOrSkip(base / "a", kOtherUid);
             return base / "a/b/mine";
         },
         true, "/a belongs to uid 65534"},
        {"a link among the parents to a safe folder",
         [&] {
             fs::create_directory_symlink(base / "a/b", base / "ln");
             return base / "ln/mine";
         },
         false, ""},
        {"a link among the parents to a folder open to all",
         [&] {
             ::chmod((base / "a").c_str(), 0777);
             fs::create_directory_symlink(base / "a/b", base / "ln");
             return base / "ln/mine";
         },
         false, "/a is writable by others"},
        {"another user's link among the parents",
         [&] {
             fs::create_directory_symlink(base / "a/b", base / "ln");
             chownOrSkip(base / "ln", kOtherUid);
             return base / "ln/mine";
         },
         true, "/ln belongs to uid 65534"},
    };
    for (const Case& c : cases) {
        if (c.needsRoot && !root) continue;
        SCOPED_TRACE(c.what);
        fs::create_directories(base / "a/b");
        const fs::path folder = c.prepare();
        const std::optional<std::string> unsafe = unsafeParentOf(folder.string());
        std::string refusal;
        const int fd = openPrivateFolder(folder.string(), &refusal);
        if (*c.refusalNames == '\0') {
            EXPECT_FALSE(unsafe) << *unsafe;
            EXPECT_GE(fd, 0) << refusal;
        } else {
            ASSERT_TRUE(unsafe);
            EXPECT_NE(unsafe->find(c.refusalNames), std::string::npos) << *unsafe;
            EXPECT_EQ(fd, -1);
            EXPECT_NE(refusal.find(folder.string()), std::string::npos) << refusal;
            EXPECT_NE(refusal.find(c.refusalNames), std::string::npos) << refusal;
            EXPECT_FALSE(fs::exists(folder)) << "made below a parent others may change";
        }
        if (fd >= 0) ::close(fd);
        fs::remove_all(base);
    }
}

// A private folder: made 0700 when missing, closed again when the user's own is open; a
// link, a file or another user's folder is refused with a line naming path, owner, mode.
TEST(Ownership, APrivateFolderIsMadeClosedOrRefusedWithItsOwnerAndMode) {
    Sandbox sandbox;
    const bool root = ::geteuid() == 0;
    const fs::path at = sandbox.root() / "private";
    struct Case {
        const char* what;
        std::function<void()> prepare;
        bool needsRoot;
        const char* refusalNames;
    };
    const Case cases[] = {
        {"missing", [] {}, false, ""},
        {"own, open to all",
         [&] {
             ::mkdir(at.c_str(), 0777);
             ::chmod(at.c_str(), 0777);
         },
         false, ""},
        {"a link to an own folder", [&] { fs::create_directory_symlink(sandbox.home(), at); },
         false, "is not a folder, owner uid"},
        {"a file", [&] { writeFile(at, ""); }, false, "is not a folder"},
        {"another user's",
         [&] {
             ::mkdir(at.c_str(), 0777);
             ::chmod(at.c_str(), 0777);
             chownOrSkip(at, kOtherUid);
         },
         true, "belongs to uid 65534"},
    };
    for (const Case& c : cases) {
        if (c.needsRoot && !root) continue;
        SCOPED_TRACE(c.what);
        c.prepare();
        std::string refusal;
        const int fd = openPrivateFolder(at.string(), &refusal);
        if (*c.refusalNames == '\0') {
            EXPECT_GE(fd, 0) << refusal;
            EXPECT_EQ(modeOf(at), 0700u);
            ::close(fd);
        } else {
            EXPECT_EQ(fd, -1);
            EXPECT_NE(refusal.find(at.string()), std::string::npos) << refusal;
            EXPECT_NE(refusal.find(c.refusalNames), std::string::npos) << refusal;
            EXPECT_NE(refusal.find(", mode "), std::string::npos) << refusal;
        }
        fs::remove_all(at);
    }
}

}  // namespace
