#include "core/Forensic.h"

#include <gtest/gtest.h>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "doubles/IpcPeer/PeerProgram.h"
#include "helpers/ChildProcess.h"
#include "helpers/Sandbox.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using VZ::OS::Win32::Forensic::CrashDumpCallBack;
using VZ::OS::Win32::Forensic::Detail::ExceptionHandler;
using VZ::OS::Win32::Forensic::Detail::IExceptionCallBack;
using VZ::OS::Win32::Forensic::Detail::IHandler;

namespace {

constexpr const char* kPrefix = "ZEFAGPKITessaroll";

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A folder with old reports and things that only look like them.
fs::path dumpFolder(const testing_support::Sandbox& sandbox, int oldReports) {
    fs::path folder = sandbox.root() / "dumps";
    fs::create_directories(folder / "ZEFAGPKITessaroll1500000000.dmp");  // a folder, not a report
    for (int i = 0; i < oldReports; ++i) {
        testing_support::writeFile(
            folder / ("ZEFAGPKITessaroll160000000" + std::to_string(i) + ".dmp"), "old");
    }
    for (const char* name :
         {"other.dmp", "ZEFAGPKITessaroll160000000.dmp", "ZEFAGPKITessaroll1600000000.dmp.txt",
          "xZEFAGPKITessaroll1400000000.dmp"}) {
        testing_support::writeFile(folder / name, "keep");
    }
    return folder;
}

// The reports in `folder`, oldest first.
std::vector<std::string> reportsIn(const fs::path& folder) {
    const CrashDumpCallBack match(INT32_MAX, folder, kPrefix);  // keeps everything
    std::vector<std::string> reports;
    for (const auto& name : namesIn(folder)) {
        if (match.isOldDump(folder / name)) reports.push_back(name);
    }
    return reports;
}

// The crasher writes the monotonic time just before it crashes.
void expectEndedBySignalSoonAfterTheCrash(testing_support::ChildProcess& crasher, int signal) {
    std::optional<int> status = crasher.wait(5s);
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_TRUE(status) << crasher.errors();
    EXPECT_EQ(*status, 128 + signal) << crasher.errors();
    const std::string crashedAt = crasher.output();
    ASSERT_FALSE(crashedAt.empty());
    const std::chrono::steady_clock::time_point crashed(
        std::chrono::nanoseconds(std::stoll(crashedAt)));
    EXPECT_LT(ended - crashed, 1s);
}

TEST(CrashDumpCallBack, OldReportsGoAtSetUpAndNothingElseIsTouched) {
    testing_support::Sandbox sandbox;
    fs::path folder = dumpFolder(sandbox, 5);
    CrashDumpCallBack callback(3, folder, kPrefix);
    const std::vector<std::string> others = {
        "ZEFAGPKITessaroll1500000000.dmp", "ZEFAGPKITessaroll160000000.dmp",
        "ZEFAGPKITessaroll1600000000.dmp.txt", "other.dmp", "xZEFAGPKITessaroll1400000000.dmp"};
    std::vector<std::string> expected = others;
    for (const char* kept : {"ZEFAGPKITessaroll1600000002.dmp", "ZEFAGPKITessaroll1600000003.dmp",
                             "ZEFAGPKITessaroll1600000004.dmp"})
        expected.push_back(kept);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(namesIn(folder), expected);

    // The report replaces the oldest; what only looks like a report stays.
    callback.call(nullptr);
    std::vector<std::string> reports = reportsIn(folder);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0], "ZEFAGPKITessaroll1600000003.dmp");
    EXPECT_EQ(reports[1], "ZEFAGPKITessaroll1600000004.dmp");
    for (const auto& name : others) EXPECT_TRUE(fs::exists(folder / name)) << name;
}

TEST(CrashDumpCallBack, TheNewestReportsAreKeptAtSetUpAndAfterAReport) {
    const struct {
        int32_t keepCount;
        int oldReports;
        std::size_t afterSetUp;
        std::size_t afterReport;
    } cases[] = {{3, 0, 0, 1}, {3, 2, 2, 3}, {3, 3, 3, 3}, {3, 5, 3, 3},
                 {5, 3, 3, 4}, {1, 4, 1, 1}, {0, 2, 1, 1}, {-7, 2, 1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.keepCount << " " << c.oldReports);
        testing_support::Sandbox sandbox;
        fs::path folder = dumpFolder(sandbox, c.oldReports);
        const std::string newestOld =
            "ZEFAGPKITessaroll160000000" + std::to_string(c.oldReports - 1) + ".dmp";
        CrashDumpCallBack callback(c.keepCount, folder, kPrefix);
        std::vector<std::string> reports = reportsIn(folder);
        EXPECT_EQ(reports.size(), c.afterSetUp);
        if (!reports.empty()) {
            EXPECT_EQ(reports.back(), newestOld);
        }

        callback.call(nullptr);
        reports = reportsIn(folder);
        ASSERT_EQ(reports.size(), c.afterReport);
        EXPECT_EQ(reports.back().rfind("ZEFAGPKITessaroll16", 0), std::string::npos)
            << reports.back();  // the new one, named by the time now
        if (reports.size() > 1) {
            EXPECT_EQ(reports[reports.size() - 2], newestOld);
        }
    }
}

TEST(CrashDumpCallBack, WhatCountsAsAReport) {
    testing_support::Sandbox sandbox;
    fs::path folder = sandbox.root();
    for (const char* name : {"ZEFAGPKITessaroll1600000000xdmp", "ZEFAGPKITessaroll1600000000.dmpx",
                             "ZEFAGPKITessaroll16000000a0.dmp", "ZEFAGPKITessaroll160000000.dmp",
                             "ZEFAGPKITessaroll16000000000.dmp", "zefagpkitessaroll1600000000.dmp",
                             "ZEFAGPKITessaroll1600000000.dm"}) {
        testing_support::writeFile(folder / name, "");
    }
    fs::create_directory(folder / "ZEFAGPKITessaroll1600000001.dmp");
    fs::create_symlink(folder / "ZEFAGPKITessaroll1600000000xdmp",
                       folder / "ZEFAGPKITessaroll1600000002.dmp");
    const struct {
        const char* name;
        bool report;
    } cases[] = {
        {"ZEFAGPKITessaroll1600000000xdmp", true},    // any character before "dmp"
        {"ZEFAGPKITessaroll1600000000.dmpx", false},  // nothing after the suffix
        {"ZEFAGPKITessaroll16000000a0.dmp", false},   // digits only
        {"ZEFAGPKITessaroll160000000.dmp", false},    // nine digits
        {"ZEFAGPKITessaroll16000000000.dmp", false},  // eleven digits
        {"zefagpkitessaroll1600000000.dmp", false},   // the prefix as written
        {"ZEFAGPKITessaroll1600000000.dm", false},
        {"ZEFAGPKITessaroll1600000001.dmp", false},  // a folder
        {"ZEFAGPKITessaroll1600000002.dmp", false},  // a link to a report
        {"ZEFAGPKITessaroll1600000003.dmp", false},  // missing
    };
    CrashDumpCallBack callback(1000, folder, kPrefix);
    for (const auto& c : cases) EXPECT_EQ(callback.isOldDump(folder / c.name), c.report) << c.name;
}

TEST(CrashDumpCallBack, WritesAReportWithoutACrashToo) {
    testing_support::Sandbox sandbox;
    CrashDumpCallBack callback(3, sandbox.root(), kPrefix);
    callback.call(nullptr);
    std::vector<std::string> reports;
    for (const auto& name : namesIn(sandbox.root())) {
        if (callback.isOldDump(sandbox.root() / name)) reports.push_back(name);
    }
    ASSERT_EQ(reports.size(), 1u);
    std::string text = testing_support::readFile(sandbox.root() / reports[0]);
    EXPECT_NE(text.find("Signal: none"), std::string::npos);
    EXPECT_NE(text.find("Memory map:"), std::string::npos);

    CrashDumpCallBack nowhere(3, sandbox.root() / "missing", kPrefix);
    EXPECT_NO_THROW(nowhere.call(nullptr));  // the folder is not created
    EXPECT_FALSE(fs::exists(sandbox.root() / "missing"));
}

TEST(ExceptionHandler, EntriesRunOnceLastAddedFirst) {
    struct Handler : IHandler {
        explicit Handler(std::vector<int>& order) : order(order) {}
        void call() override { order.push_back(0); }
        std::vector<int>& order;
    };
    struct CallBack : IExceptionCallBack {
        CallBack(std::vector<int>& order, int id) : order(order), id(id) {}
        void call(const CrashContext*) override { order.push_back(id); }
        std::vector<int>& order;
        int id;
    };
    ExceptionHandler& handler = getForensicInstance();
    EXPECT_EQ(&handler, &getForensicInstance());
    std::vector<int> order;
    handler.add(std::make_unique<CallBack>(order, 1));
    handler.add(std::make_unique<Handler>(order));
    handler.add(std::make_unique<CallBack>(order, 2));
    handler.handleException(nullptr);
    EXPECT_EQ(order, (std::vector<int>{2, 0, 1}));
    EXPECT_EQ(handler.entryCount(), 0u);
    handler.handleException(nullptr);
    EXPECT_EQ(order.size(), 3u);
}

TEST(CrashHandler, ACrashingProgramLeavesAReportAndDiesOfItsSignal) {
    testing_support::Sandbox sandbox;
    fs::path folder = dumpFolder(sandbox, 3);
    testing_support::ChildProcess crasher(testing_support::peerProgram(),
                                          {"crash", folder.string(), kPrefix});
    EXPECT_EQ(crasher.wait(20s), 128 + 11);  // the default action ran after the report

    std::vector<std::string> reports = reportsIn(folder);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0], "ZEFAGPKITessaroll1600000001.dmp");  // the oldest went
    EXPECT_EQ(reports[1], "ZEFAGPKITessaroll1600000002.dmp");
    std::string report = testing_support::readFile(folder / reports[2]);
    for (const char* part :
         {"Signal: 11 (SIGSEGV)", "Fault address: 0x0000000000000010", "Thread: ", "rip 0x",
          "Backtrace:", "Memory map:", "tessaroll_ipc_peer"}) {
        EXPECT_NE(report.find(part), std::string::npos) << part;
    }
    EXPECT_TRUE(fs::exists(folder / "other.dmp"));
    EXPECT_TRUE(fs::is_directory(folder / "ZEFAGPKITessaroll1500000000.dmp"));
}

// Crashes where the crashing thread holds a lock that anything but async-signal-safe work
// would wait for: the report is whole and the program ends by its own signal at once.
TEST(CrashHandler, ACrashHoldingTheAllocatorsOrTheLoggersLockIsReportedAtOnce) {
    const struct {
        const char* how;
        int signal;
        const char* signalText;
    } cases[] = {
        {"fault", 11, "Signal: 11 (SIGSEGV)"},
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's allocator reports a double free itself
        {"double-free", 6, "Signal: 6 (SIGABRT)"},
#endif
        {"in-log", 11, "Signal: 11 (SIGSEGV)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        testing_support::Sandbox sandbox;
        fs::path folder = dumpFolder(sandbox, 0);
        testing_support::writeFile(
            sandbox.windowsDir() / "ZEFAGPKITessaroll.ini",
            "[ZEFAGPKITessaroll]\nLog File=" + (sandbox.root() / "peer.log").string() +
                "\nLog MaxSize=500000000\nLog Level=5\n");
        testing_support::ChildProcess crasher(testing_support::peerProgram(),
                                              {"crash", folder.string(), kPrefix, c.how});
        expectEndedBySignalSoonAfterTheCrash(crasher, c.signal);

        std::vector<std::string> reports = reportsIn(folder);
        ASSERT_EQ(reports.size(), 1u);
        std::string report = testing_support::readFile(folder / reports[0]);
        for (const char* part : {c.signalText, "Backtrace:", "Memory map:", "[stack]"}) {
            EXPECT_NE(report.find(part), std::string::npos) << part;
        }
    }
}

// A crash entry that never returns: the program still ends by the crash's own signal (not
// by a timer's), so that the keeper and the core file see the real cause.
TEST(CrashHandler, AStuckCrashEntryIsCutShortByTheCrashsOwnSignal) {
    testing_support::Sandbox sandbox;
    testing_support::ChildProcess crasher(testing_support::peerProgram(),
                                          {"crash", sandbox.root().string(), kPrefix, "stuck"});
    expectEndedBySignalSoonAfterTheCrash(crasher, 11);
}

}  // namespace
