#include "TessarollUtil/Logger.h"
#include "TessarollUtil/Log.h"

#include "TessarollUtil/LoggerFixture.h"
#include "helpers/Sandbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// ---- initLog and the line format ----------------------------------------------------------

TEST_F(LoggerTest, LineReadBackMatchesTheFormat) {
    fs::path ini = writeIni(logFileLine() + "Log Level=5\n");
    ASSERT_EQ(initLog(ini.c_str()), 0);
    ASSERT_EQ(logPrint(5, "value %d and %s", 42, "text"), 0);

    std::vector<std::string> lines = linesOf(logPath());
    ASSERT_EQ(lines.size(), 2u);
    char ids[16];
    std::snprintf(ids, sizeof ids, "%05lu-%05lu", static_cast<unsigned long>(getpid()) % 100000UL,
                  static_cast<unsigned long>(gettid()) % 100000UL);
    const std::regex format(
        R"(^(\d{4})-(\d{2})-(\d{2}) \d{2}:\d{2}:\d{2}\.\d{3} \[DEBUG\] \[(\d{5}-\d{5})\] (.*)$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, format)) << lines[0];
    EXPECT_EQ(m[1].str() + m[2].str() + m[3].str(), today());
    EXPECT_EQ(m[4].str(), ids);
    EXPECT_EQ(m[5].str(), "Log Enable '" + ini.string() + "'");
    ASSERT_TRUE(std::regex_match(lines[1], m, format)) << lines[1];
    EXPECT_EQ(m[5].str(), "value 42 and text");
}

TEST_F(LoggerTest, ConfiguredLevelFiltersAndTagsTheEnableLine) {
    struct Case {
        const char* level;
        const char* tag;
    };
    for (const Case& c : {Case{"", ""}, Case{"3", "[WARN ]"}, Case{"4", "[INFO ]"}}) {
        SCOPED_TRACE(c.level);
        resetLoggerForTests();
        fs::remove(logPath());
        fs::path ini = writeIni(logFileLine() + "Log Level=" + c.level + "\n");
        ASSERT_EQ(initLog(ini.c_str()), 0);
        EXPECT_EQ(logPrint(5, "dropped"), -2);
        std::vector<std::string> lines = linesOf(logPath());
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(std::string(" ") + c.tag + " ["), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("] Log Enable '"), std::string::npos);
    }
}

TEST_F(LoggerTest, DefaultLogFileInTheTempFolderWhenNoneConfigured) {
    fs::path ini = writeIni("Log Level=5\n");
    ASSERT_EQ(initLog(ini.c_str()), 0);
    EXPECT_TRUE(fs::exists(sandbox.tempDir() / ("VZLog_" + today() + ".log")));
}

TEST_F(LoggerTest, WithoutLevelLoggingStaysOffAndTheIniIsReadAgain) {
    fs::path ini = writeIni(logFileLine());
    EXPECT_EQ(initLog(ini.c_str()), kLogIniNoKey);
    EXPECT_EQ(logPrint(1, "dropped"), -2);
    EXPECT_EQ(currentLogLevel(), 0);

    writeIni(logFileLine() + "Log Level=5\n");
    EXPECT_EQ(initLog(ini.c_str()), 0);
    EXPECT_EQ(logPrint(5, "kept"), 0);
    EXPECT_EQ(logPrint(6, "too verbose"), -2);
    EXPECT_EQ(linesOf(logPath()).size(), 2u);
}

TEST_F(LoggerTest, InitLogWhileEnabledChangesNothingUntilReset) {
    fs::path ini = writeIni(logFileLine() + "Log Level=5\n");
    ASSERT_EQ(initLog(ini.c_str()), 0);
    fs::path other = writeIni(
        "Log File=" + (sandbox.tempDir() / "other.log").string() + "\nLog Level=1\n", "b.ini");
    EXPECT_EQ(initLog(other.c_str()), -1);
    EXPECT_EQ(currentLogLevel(), 5);

    resetLogger();
    EXPECT_EQ(logPrint(5, "off"), -2);
    EXPECT_EQ(initLog(other.c_str()), 0);
    EXPECT_EQ(currentLogLevel(), 1);
    EXPECT_TRUE(fs::exists(sandbox.tempDir() / ("other_" + today() + ".log")));
}

TEST_F(LoggerTest, BareNameIsSearchedInWindowsHomeAndTempFolders) {
    const std::string name = "search.ini";
    const fs::path places[] = {sandbox.windowsDir() / name, sandbox.home() / name,
                               sandbox.tempDir() / name};
    auto withLogFile = [&](const std::string& log) {
        return "[ZEFAGPKITessaroll]\nLog File=" + (sandbox.tempDir() / log).string() +
               "\nLog Level=5\n";
    };
    struct Case {
        const char* name;
        std::vector<int> withLogFile;  // places holding a "Log File"
        std::vector<int> levelOnly;    // places holding only a "Log Level"
        int chosen;
    };
    const Case cases[] = {
        {"windows first", {0, 1, 2}, {}, 0},
        {"home next", {1, 2}, {}, 1},
        {"temp last", {2}, {}, 2},
        {"level alone does not count", {1}, {0}, 1},
        {"none with a log file: temp is used", {}, {0, 2}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetLoggerForTests();
        for (const fs::path& p : places) fs::remove(p);
        for (int i : c.withLogFile)
            writeFile(places[i], withLogFile("place" + std::to_string(i) + ".log"));
        for (int i : c.levelOnly) writeFile(places[i], "[ZEFAGPKITessaroll]\nLog Level=5\n");
        std::vector<fs::path> logs;
        for (const auto& entry : fs::directory_iterator(sandbox.tempDir()))
            if (entry.path().extension() == ".log") logs.push_back(entry.path());
        for (const fs::path& log : logs) fs::remove(log);

        ASSERT_EQ(initLog(name.c_str()), 0);
        std::string log = c.withLogFile.empty() ? "VZLog" : "place" + std::to_string(c.chosen);
        fs::path file = sandbox.tempDir() / (log + "_" + today() + ".log");
        ASSERT_TRUE(fs::exists(file)) << file;
        EXPECT_NE(readFile(file).find("Log Enable '" + places[c.chosen].string() + "'"),
                  std::string::npos);
    }
}

// Whatever a value holds, it stays on its line: control characters become visible escapes,
// a backslash is doubled, other text (UTF-8) is kept as it is.
TEST_F(LoggerTest, NoLoggedValueCanStartALine) {
    fs::path ini = writeIni(logFileLine() + "Log Level=5\n");
    struct Case {
        const char* value;
        const char* written;
    } cases[] = {
        {"Echo\ntouch /tmp/x #", "Echo\\ntouch /tmp/x #"},
        {"a\r\nb", "a\\r\\nb"},
        {"tab\there", "tab\\there"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"bell\a del\x7f", "bell\\x07 del\\x7f"},
        {"next line \xc2\x85 here", "next line \\xc2\\x85 here"},
        {"C:\\tmp\\x.ini caf\xc3\xa9 \xc2\xa0", "C:\\\\tmp\\\\x.ini caf\xc3\xa9 \xc2\xa0"},
    };
    resetLoggerForTests();
    ASSERT_EQ(initLog(ini.c_str()), 0);
    for (const Case& c : cases) ASSERT_EQ(logPrint(5, "value: %s", c.value), 0);
    std::vector<std::string> lines = linesOf(logPath());
    ASSERT_EQ(lines.size(), 1u + std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string& line = lines[i + 1];
        const std::string expected = std::string("value: ") + cases[i].written;
        ASSERT_GE(line.size(), expected.size()) << line;
        EXPECT_EQ(line.substr(line.size() - expected.size()), expected);
    }
}

}  // namespace
