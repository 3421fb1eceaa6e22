// The keeper with a stand-in main program that records each run number and then exits
// with a chosen code or stays until it is ended.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "MonitorTestSupport.h"
#include "TessarollUtil/Message.h"
#include "TessarollUtil/ProcessTools.h"
#include "helpers/ChildProcess.h"
#include "platform/Process.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

class KeeperTest : public MonitorTest {
protected:
    void SetUp() override {
        MonitorTest::SetUp();
        dir_ = std::filesystem::path(state_->window.dataFolder).parent_path() /
               ("keeper-" + programName_);
        std::filesystem::create_directories(dir_);
        program_ = dir_ / programName_;
        std::filesystem::copy_file(TEST_MAIN_PATH, program_);
        setenv("TESSAROLL_TEST_MAIN_DIR", dir_.c_str(), 1);
        state_->keeper.setProgram({program_.string(), programName_, false});
        setMode("stay");
    }
    void TearDown() override {
        if (keeper_.joinable()) {
            state_->keeper.endThread();
            stopMainProgram();
            keeper_.join();
        }
        EXPECT_TRUE(findProcessesByName(programName_, false).empty());
        unsetenv("TESSAROLL_TEST_MAIN_DIR");
        MonitorTest::TearDown();
    }

    void setMode(const std::string& mode) { writeFile(dir_ / "mode", mode); }
    void startKeeper() { keeper_ = std::thread(keeperThread); }
    std::vector<std::string> runs() const {
        std::vector<std::string> out;
        if (!std::filesystem::exists(dir_ / "runs")) return out;
        std::istringstream in(readFile(dir_ / "runs"));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    bool waitRuns(std::vector<std::string> expected, std::chrono::milliseconds timeout = 10s) {
        return waitUntil([&] { return runs() == expected; }, timeout);
    }
    bool mainProgramRuns() const { return !findProcessesByName(programName_, false).empty(); }
    bool gaveUp(std::size_t times = 1) const {
        auto count = [&] {
            const std::vector<std::string> lines = log_.lines();
            return static_cast<std::size_t>(std::ranges::count_if(lines, [](const std::string& l) {
                return l.find("[Keeper] Restart main program too many times, shutdown Keeper") !=
                       std::string::npos;
            }));
        };
        return waitUntil([&] { return count() == times; }, 20s);
    }

    std::filesystem::path dir_, program_;
    std::thread keeper_;
};

}  // namespace

TEST_F(KeeperTest, CrashingMainProgramIsStartedEightTimesThenTheKeeperGivesUp) {
    setMode("3");
    startKeeper();
    ASSERT_TRUE(gaveUp());
    EXPECT_EQ(runs(), (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7"}));
    EXPECT_EQ(ui_.icons().back(), kIconStopped);
    EXPECT_EQ(state_->window.mainRunning.load(), 0);
    EXPECT_EQ(ui_.balloons().size(), 16u);  // a start and a stop notice per run
}

TEST_F(KeeperTest, MissingProgramCountsAsRuns) {
    state_->keeper.setProgram({(dir_ / "no-such-program").string(), programName_, false});
    startKeeper();
    EXPECT_TRUE(gaveUp());
}

// After the give-up the keeper waits: nothing runs until a Start, from the menu or as an
// instruction, begins a series from run 0 that again ends after eight runs.
TEST_F(KeeperTest, StartAfterTheGiveUpBeginsANewSeriesOfEight) {
    const std::vector<std::string> series{"0", "1", "2", "3", "4", "5", "6", "7"};
    const std::pair<const char*, std::function<void()>> starts[] = {
        {"menu Start", [] { monitorWindowProc(kWmCommand, kCmdStart, 0); }},
        {"Start instruction",
         [] {
             auto message = createMessage(kSenderWorker, kChannelMonitorWindow, kInstructionStart);
             monitorWindowProc(kWmCopyData, 0, 0, messageWireText(*message).value());
         }},
        {"lock-mode start", [] { startMainProgram(); }},
    };
    setMode("3");
    startKeeper();
    ASSERT_TRUE(gaveUp());
    std::vector<std::string> expected = series;
    std::size_t gaveUpTimes = 1;
    for (const auto& [how, start] : starts) {
        SCOPED_TRACE(how);
        EXPECT_EQ(runs(), expected) << "a run without a start";
        start();
        expected.insert(expected.end(), series.begin(), series.end());
        ASSERT_TRUE(gaveUp(++gaveUpTimes));
        EXPECT_EQ(runs(), expected);
        EXPECT_EQ(state_->window.mainRunning.load(), 0);
    }
}

TEST_F(KeeperTest, LeftoverMainProgramIsEndedAndStopWaitsForStart) {
    ChildProcess leftover(program_, {"leftover"});
    ASSERT_TRUE(waitRuns({"leftover"}));
    startKeeper();
    ASSERT_TRUE(waitRuns({"leftover", "0"}));
    EXPECT_TRUE(leftover.wait(5s).has_value());
    EXPECT_TRUE(waitUntil([&] { return state_->window.mainRunning == 1; }));

    stopMainProgram();
    EXPECT_EQ(state_->keeper.state.load(), kKeeperStop);
    EXPECT_FALSE(mainProgramRuns());
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(runs().size(), 2u);  // nothing started while stopped
    EXPECT_EQ(state_->window.mainRunning.load(), 0);

    monitorWindowProc(kWmCommand, kCmdStart, 0);
    EXPECT_TRUE(waitRuns({"leftover", "0", "0"}));  // a new series
}

TEST_F(KeeperTest, RestartBeginsANewSeriesWithTheRestartedNotice) {
    startKeeper();
    ASSERT_TRUE(waitRuns({"0"}));
    ASSERT_TRUE(waitUntil([&] { return ui_.balloons().size() == 1; }));
    restartMainProgram();
    ASSERT_TRUE(waitRuns({"0", "0"}));
    ASSERT_TRUE(waitUntil([&] { return ui_.balloons().size() == 2; }));
    EXPECT_EQ(ui_.balloons(), (std::vector<std::string>{"ZEFAGPKITessaroll turned on",
                                                        "ZEFAGPKITessaroll already restarted"}));
    EXPECT_EQ(ui_.icons(), (std::vector<int>{kIconRunning, kIconStopped, kIconRunning}));
    EXPECT_EQ(state_->keeper.state.load(), kKeeperRestart);
}

TEST_F(KeeperTest, SwitchedOutUserPausesTheKeeper) {
    startKeeper();
    ASSERT_TRUE(waitRuns({"0"}));
    // Locking the session ends the main program by itself.
    state_->keeper.userSwitchedOut = 1;
    killProcessByName(programName_.c_str(), ProgramForm::Monitor);
    EXPECT_TRUE(waitUntil(
        [&] { return log_.contains("[Keeper] Detect user switch out event, into sleep mode"); }));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(runs().size(), 1u);
    state_->keeper.userSwitchedOut = 0;
    EXPECT_TRUE(waitRuns({"0", "0"}));  // back: a new series from 0
}
