#include "TessarollUtil/LoggerFiles.h"
#include "TessarollUtil/Log.h"
#include "TessarollUtil/Logger.h"

#include "TessarollUtil/LoggerFixture.h"
#include "helpers/Sandbox.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST_F(LoggerTest, RotatesPastTheSizeLimit) {
    fs::path ini = writeIni(logFileLine() + "Log MaxSize=1000\nLog Level=5\n");
    writeFile(logPath(), std::string(1001, 'a'));
    writeFile(logPath("_1"), std::string(1001, 'b'));
    writeFile(logPath("_2"), std::string(800, 'c'));
    ASSERT_EQ(initLog(ini.c_str()), 0);
    EXPECT_EQ(fs::file_size(logPath()), 1001u);
    EXPECT_EQ(fs::file_size(logPath("_1")), 1001u);
    ASSERT_LE(fs::file_size(logPath("_2")), 1000u);

    // The line that crosses the limit stays in the file; the next line starts a new one.
    for (int i = 0; i < 100 && !fs::exists(logPath("_3")); ++i) logPrint(5, "line %d", i);
    EXPECT_GT(fs::file_size(logPath("_2")), 1000u);
    EXPECT_LE(fs::file_size(logPath("_2")), 1000u + 60u);
    EXPECT_EQ(linesOf(logPath("_3")).size(), 1u);

    // The index only grows: a first file that is small again is not used again.
    fs::remove(logPath());
    logPrint(5, "later");
    EXPECT_FALSE(fs::exists(logPath()));
    EXPECT_EQ(linesOf(logPath("_3")).size(), 2u);
}

TEST_F(LoggerTest, SizeLimitThatIsNoPositiveNumberNeverRotates) {
    for (const char* size : {"-5", "big", "0"}) {
        SCOPED_TRACE(size);
        resetLoggerForTests();
        writeFile(logPath(), std::string(2000, 'a'));
        fs::path ini = writeIni(logFileLine() + "Log MaxSize=" + size + "\nLog Level=5\n");
        ASSERT_EQ(initLog(ini.c_str()), 0);
        EXPECT_GT(fs::file_size(logPath()), 2000u);
        EXPECT_FALSE(fs::exists(logPath("_1")));
    }
}

TEST_F(LoggerTest, FileNamesCarryDateAndIndex) {
    const std::string d = today();
    const std::string dir = sandbox.tempDir().string() + "/";
    struct Case {
        std::string logFile;
        std::vector<std::string> full;  // files already over the limit
        std::string expected;
    };
    const Case cases[] = {
        {dir + "VZLog.log", {}, dir + "VZLog_" + d + ".log"},
        {dir + "a.b.txt", {}, dir + "a.b_" + d + ".txt"},
        {dir + "nodot", {}, dir + "nodot_" + d},
        {dir + "nodot", {dir + "nodot_" + d, dir + "nodot_" + d + "_1"}, dir + "nodot_" + d + "_2"},
        {dir + "x.log", {dir + "x_" + d + ".log"}, dir + "x_" + d + "_1.log"},
        // the extension is the file name's; a dot in a folder's name is not one
        {dir + "my.logs/tessaroll", {}, dir + "my.logs/tessaroll_" + d},
        {dir + "first.last/log", {}, dir + "first.last/log_" + d},
        {dir + ".cache/x", {}, dir + ".cache/x_" + d},
        {dir + "my.logs/app.log", {}, dir + "my.logs/app_" + d + ".log"},
        {dir + "my.logs/tessaroll",
         {dir + "my.logs/tessaroll_" + d},
         dir + "my.logs/tessaroll_" + d + "_1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        resetLoggerForTests();
        fs::create_directories(fs::path(c.expected).parent_path());
        for (const std::string& f : c.full) writeFile(f, std::string(20, 'x'));
        // Without a level the settings are taken but nothing is written.
        fs::path ini = writeIni("Log File=" + c.logFile + "\nLog MaxSize=10\n");
        ASSERT_EQ(initLog(ini.c_str()), kLogIniNoKey);
        std::string name;
        std::string stamp;
        buildLogFileName(name, stamp);
        EXPECT_EQ(name, c.expected);
        EXPECT_TRUE(
            std::regex_match(stamp, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})")))
            << stamp;
        for (const std::string& f : c.full) fs::remove(f);
    }
}

// The log is written into the folder the path names, whatever dots the folders have.
TEST_F(LoggerTest, ALogInAFolderWithADotIsWrittenThere) {
    const fs::path folder = sandbox.tempDir() / "my.logs";
    fs::create_directory(folder);
    fs::path ini = writeIni("Log File=" + (folder / "tessaroll").string() + "\nLog Level=5\n");
    ASSERT_EQ(initLog(ini.c_str()), 0);
    ASSERT_EQ(logPrint(5, "kept"), 0);
    EXPECT_EQ(linesOf(folder / ("tessaroll_" + today())).size(), 2u);
    EXPECT_FALSE(fs::exists(sandbox.tempDir() / ("my_" + today() + ".logs")));
}

// The lines of each file of a log, oldest file first: the day's files by index.
std::vector<std::vector<std::string>> linesByIndex(const fs::path& folder,
                                                   const std::string& stem) {
    std::map<int, std::vector<std::string>> files;
    const std::regex name(stem + "_" + today() + "(_(\\d+))?\\.log");
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::smatch m;
        const std::string file = entry.path().filename().string();
        if (std::regex_match(file, m, name))
            files[m[2].matched ? std::stoi(m[2]) : 0] = linesOf(entry.path());
    }
    std::vector<std::vector<std::string>> ordered;
    for (auto& [index, lines] : files) ordered.push_back(std::move(lines));
    return ordered;
}

// Rotation keeps a fixed number of files: the oldest, of this day or earlier ones, go; the
// lines kept are the latest, in order; files that are not the log's stay.
TEST_F(LoggerTest, RotationKeepsABoundedNumberOfFilesTheOldestRemoved) {
    const fs::path dir = sandbox.tempDir();
    const std::vector<fs::path> earlierDays = {dir / "app_20200101.log",
                                               dir / "app_20200101_3.log"};
    const std::vector<fs::path> notTheLogs = {dir / ("apple_" + today() + ".log"),
                                              dir / ("app_" + today() + ".log.bak"),
                                              dir / ("app_" + today() + "_x.log"), dir / "app.log"};
    for (const fs::path& file : earlierDays) writeFile(file, "an earlier day\n");
    for (const fs::path& file : notTheLogs) writeFile(file, "not the log\n");
    fs::path ini = writeIni(logFileLine() + "Log MaxSize=300\nLog Level=5\n");
    ASSERT_EQ(initLog(ini.c_str()), 0);
    constexpr int kLines = 600;
    for (int i = 0; i < kLines; ++i) logPrint(5, "line %04d", i);

    for (const fs::path& file : earlierDays) EXPECT_FALSE(fs::exists(file)) << file;
    for (const fs::path& file : notTheLogs) EXPECT_TRUE(fs::exists(file)) << file;
    const auto files = linesByIndex(dir, "app");
    EXPECT_EQ(files.size(), static_cast<std::size_t>(kKeptLogFiles));
    std::vector<int> numbers;
    for (const auto& lines : files)
        for (const std::string& line : lines)
            if (line.find("] line ") != std::string::npos)
                numbers.push_back(std::stoi(line.substr(line.size() - 4)));
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.back(), kLines - 1);
    for (std::size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
    std::uintmax_t total = 0;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().starts_with("app_" + today()))
            total += entry.file_size();
    EXPECT_LE(total, kKeptLogFiles * (300u + 80u));
}

// A program that starts when the day's files went on (and the first ones were removed as
// the oldest) writes on in the last file instead of starting the first one again.
TEST_F(LoggerTest, ANewProgramGoesOnFromTheLastIndex) {
    const fs::path dir = sandbox.tempDir();
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::size_t>> files;  // suffix and size
        std::string written;                                     // suffix of the line's file
    } cases[] = {
        {"the first files removed", {{"_2", 1001}, {"_3", 1001}, {"_4", 500}}, "_4"},
        {"the last file full", {{"_2", 1001}, {"_3", 1001}, {"_4", 1001}}, "_5"},
        {"a gap", {{"", 1001}, {"_6", 10}}, "_6"},
        {"none yet", {}, ""},
    };
    fs::path ini = writeIni(logFileLine() + "Log MaxSize=1000\nLog Level=5\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetLoggerForTests();
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.path().extension() == ".log") fs::remove(entry.path());
        for (const auto& [suffix, size] : c.files)
            writeFile(logPath(suffix), std::string(size, 'x'));
        ASSERT_EQ(initLog(ini.c_str()), 0);
        const std::vector<std::string> lines = linesOf(logPath(c.written));
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find("Log Enable"), std::string::npos);
        // No other file was made or written.
        std::vector<std::pair<std::string, std::size_t>> others;
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.path() != logPath(c.written) && entry.path().extension() == ".log")
                others.emplace_back(entry.path().filename().string(), entry.file_size());
        std::vector<std::pair<std::string, std::size_t>> planted;
        for (const auto& [suffix, size] : c.files)
            if (suffix != c.written)
                planted.emplace_back(logPath(suffix).filename().string(), size);
        std::sort(others.begin(), others.end());
        std::sort(planted.begin(), planted.end());
        EXPECT_EQ(others, planted);
    }
}

// With the log's file system full, a line is written whole or not at all; once there is room
// again the lines go on in order, in the last file. In a mount namespace of its own with a
// 1 MB tmpfs; what the log holds is copied out after each phase.
TEST_F(LoggerTest, AFullDiskDropsWholeLinesAndRotationGoesOn) {
    if (geteuid() != 0) GTEST_SKIP() << "a file system of its own needs root";
    const fs::path disk = sandbox.root() / "disk";
    const fs::path copies = sandbox.root() / "copies";
    fs::create_directories(disk);
    fs::create_directories(copies);
    const fs::path ini =
        writeIni("Log File=" + (disk / "app.log").string() + "\nLog MaxSize=262144\nLog Level=5\n");
    const std::string padding(60, 'p');
    constexpr int kEntries = 12000;  // about 1.4 MB of lines
    auto copyOut = [&](const std::string& phase) {
        fs::create_directories(copies / phase);
        for (const auto& entry : fs::directory_iterator(disk))
            fs::copy_file(entry.path(), copies / phase / entry.path().filename());
    };
    ASSERT_TRUE(endsWithin(
        [&] {
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0)
                _exit(2);
            resetLoggerForTests();
            if (initLog(ini.c_str()) != 0) _exit(3);
            for (int i = 0; i < kEntries; ++i) logPrint(5, "entry %05d %s", i, padding.c_str());
            copyOut("full");
            // Room again: the oldest file goes, as someone freeing space would remove it.
            fs::remove(disk / ("app_" + today() + ".log"));
            for (int i = 0; i < 100; ++i) logPrint(5, "later %05d", i);
            // Another program starts meanwhile.
            resetLoggerForTests();
            if (initLog(ini.c_str()) != 0) _exit(4);
            for (int i = 0; i < 100; ++i) logPrint(5, "newer %05d", i);
            copyOut("after");
        },
        std::chrono::seconds(120)));

    const std::regex whole(
        R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[DEBUG\] \[\d{5}-\d{5}\] )"
        R"((Log Enable '.*'|entry \d{5} p{60}|later \d{5}|newer \d{5})$)");
    for (const char* phase : {"full", "after"}) {
        SCOPED_TRACE(phase);
        for (const auto& entry : fs::directory_iterator(copies / phase)) {
            const std::string text = readFile(entry.path());
            if (!text.empty()) {
                EXPECT_EQ(text.back(), '\n') << entry.path() << " ends cut";
            }
            for (const std::string& line : linesOf(entry.path()))
                EXPECT_TRUE(std::regex_match(line, whole)) << entry.path() << ": " << line;
        }
    }
    // The disk was full: entries were dropped, and those written stayed in order.
    std::vector<int> entries;
    const auto full = linesByIndex(copies / "full", "app");
    for (const auto& lines : full)
        for (const std::string& line : lines)
            if (line.find("] entry ") != std::string::npos)
                entries.push_back(std::stoi(line.substr(line.find("] entry ") + 8, 5)));
    EXPECT_LT(entries.size(), static_cast<std::size_t>(kEntries));
    for (std::size_t i = 1; i < entries.size(); ++i) EXPECT_LT(entries[i - 1], entries[i]);

    // Later lines went on in the last file, in order, and the first file was not made again.
    const auto after = linesByIndex(copies / "after", "app");
    EXPECT_FALSE(fs::exists(copies / "after" / ("app_" + today() + ".log")));
    ASSERT_EQ(after.size(), full.size() - 1);
    std::vector<std::string> added(after.back().begin() + static_cast<long>(full.back().size()),
                                   after.back().end());
    ASSERT_EQ(added.size(), 201u) << "100 later lines, Log Enable, 100 newer lines";
    for (int i = 0; i < 100; ++i) {
        char later[16], newer[16];
        std::snprintf(later, sizeof later, "later %05d", i);
        std::snprintf(newer, sizeof newer, "newer %05d", i);
        EXPECT_TRUE(added[static_cast<std::size_t>(i)].ends_with(later));
        EXPECT_TRUE(added[static_cast<std::size_t>(101 + i)].ends_with(newer));
    }
}

TEST_F(LoggerTest, PathTooLongForTheIndexDoesNotRotateForever) {
    // The longest "Log File" a line holds (127 characters with the key): with the date the
    // name fills the 127-character limit, so an index would be cut off again.
    std::string folder = sandbox.tempDir().string() + "/";
    std::string logFile = folder + std::string(127 - 9 - folder.size(), 'n');
    fs::path ini = writeIni("Log File=" + logFile + "\nLog MaxSize=10\nLog Level=5\n");
    std::string name = logFile + "_" + today();
    ASSERT_EQ(name.size(), 127u);
    writeFile(name, std::string(100, 'x'));
    ASSERT_EQ(initLog(ini.c_str()), 0);
    EXPECT_GT(fs::file_size(name), 100u);
}

// In a folder every user writes to, a link planted under the log's name is not followed.
TEST_F(LoggerTest, InASharedFolderAPlantedLinkIsNotWrittenThrough) {
    const fs::path shared = sandbox.tempDir() / "shared";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    const fs::path victim = sandbox.root() / "victim";
    const fs::path log = shared / ("app_" + today() + ".log");
    fs::path ini = writeIni("Log File=" + (shared / "app.log").string() + "\nLog Level=5\n");
    for (bool hard : {false, true}) {
        SCOPED_TRACE(hard ? "hard link" : "symbolic link");
        resetLoggerForTests();
        writeFile(victim, "secret\n");
        if (hard) {
            fs::create_hard_link(victim, log);
        } else {
            fs::create_symlink(victim, log);
        }
        ASSERT_EQ(initLog(ini.c_str()), 0);
        EXPECT_EQ(logPrint(5, "dropped"), 0);
        EXPECT_EQ(readFile(victim), "secret\n");
        fs::remove(log);
    }
    // Nothing planted: the log is made for us alone.
    resetLoggerForTests();
    ASSERT_EQ(initLog(ini.c_str()), 0);
    EXPECT_EQ(linesOf(log).size(), 1u);
    EXPECT_EQ(fs::status(log).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

// In any folder, shared or not, whatever someone put under the log's name first is never
// written: not through a link, not into another user's file, and a FIFO holds nothing up,
// neither at today's name nor at the next rotation's.
TEST_F(LoggerTest, APlantedLogInAnyFolderIsNotWrittenAndHoldsNothingUp) {
    const fs::path folder = sandbox.root() / "plain";
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::all);  // writable by all, not sticky
    const fs::path victim = sandbox.root() / "victim";
    const fs::path log = folder / ("app_" + today() + ".log");
    const fs::path next = folder / ("app_" + today() + "_1.log");
    fs::path ini =
        writeIni("Log File=" + (folder / "app.log").string() + "\nLog MaxSize=10\nLog Level=5\n");
    struct Case {
        const char* name;
        fs::path at;
        std::function<void(const fs::path&)> plant;
    } cases[] = {
        {"symbolic link", log, [&](const fs::path& at) { fs::create_symlink(victim, at); }},
        {"hard link", log, [&](const fs::path& at) { fs::create_hard_link(victim, at); }},
        {"another user's file open to all", log,
         [&](const fs::path& at) {
             writeFile(at, "");
             chmod(at.c_str(), 0666);
             ASSERT_EQ(chown(at.c_str(), kOtherUid, kOtherUid), 0);
         }},
        {"FIFO", log, [&](const fs::path& at) { ASSERT_EQ(mkfifo(at.c_str(), 0666), 0); }},
        {"FIFO at the next rotation name", next,
         [&](const fs::path& at) {
             writeFile(log, "already past the size limit\n");
             chmod(log.c_str(), 0600);
             ASSERT_EQ(mkfifo(at.c_str(), 0666), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name).starts_with("another user") && geteuid() != 0) continue;
        writeFile(victim, "secret\n");
        c.plant(c.at);
        struct stat before {};
        ASSERT_EQ(lstat(c.at.c_str(), &before), 0);
        EXPECT_TRUE(endsWithin(
            [&] {
                resetLoggerForTests();
                if (initLog(ini.c_str()) != 0 || logPrint(5, "dropped") != 0) _exit(1);
            },
            std::chrono::seconds(20)))
            << "the logger hung or failed";
        EXPECT_EQ(readFile(victim), "secret\n");
        struct stat after {};
        ASSERT_EQ(lstat(c.at.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_size, before.st_size) << "written into";
        fs::remove(log);
        fs::remove(next);
    }
}

// Fewer files than are kept, so that every line is still there.
TEST_F(LoggerTest, ConcurrentWritersRotateWithoutLosingOrBreakingLines) {
    fs::path ini = writeIni(logFileLine() + "Log MaxSize=6000\nLog Level=5\n");
    ASSERT_EQ(initLog(ini.c_str()), 0);
    constexpr int kThreads = 4;
    constexpr int kLines = 150;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) logPrint(5, "writer %d line %03d", t, i);
        });
    for (std::thread& w : writers) w.join();

    const std::regex line(
        R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[DEBUG\] \[\d{5}-\d{5}\] (writer \d line \d{3}|Log Enable .*)$)");
    std::size_t total = 0;
    int files = 0;
    for (const auto& entry : fs::directory_iterator(sandbox.tempDir())) {
        if (entry.path().extension() != ".log") continue;
        ++files;
        EXPECT_LE(fs::file_size(entry.path()), 6000u + 4u * 80u) << entry.path();
        for (const std::string& l : linesOf(entry.path())) {
            ++total;
            EXPECT_TRUE(std::regex_match(l, line)) << l;
        }
    }
    EXPECT_EQ(total, 1u + kThreads * kLines);
    EXPECT_GT(files, 5);
}

TEST_F(LoggerTest, MissingLogFolderDropsLinesQuietly) {
    fs::path ini = writeIni("Log File=" + (sandbox.tempDir() / "nowhere/app.log").string() +
                            "\nLog Level=5\n");
    ASSERT_EQ(initLog(ini.c_str()), 0);
    EXPECT_EQ(logPrint(5, "lost"), 0);
    EXPECT_FALSE(fs::exists(sandbox.tempDir() / "nowhere"));
}

}  // namespace
