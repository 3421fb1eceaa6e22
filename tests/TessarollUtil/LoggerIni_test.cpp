#include "TessarollUtil/LoggerIni.h"
#include "TessarollUtil/Log.h"
#include "TessarollUtil/Logger.h"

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

// ---- the ini reader ------------------------------------------------------------------

struct IniCase {
    const char* name;
    std::string content;
    const char* key;
    int size;
    int status;
    std::optional<std::string> value;  // nothing: the buffer stays untouched
};

class IniReaderTest : public LoggerTest, public ::testing::WithParamInterface<IniCase> {};

TEST_P(IniReaderTest, ReadsValueAndStatus) {
    const IniCase& c = GetParam();
    fs::path path = sandbox.tempDir() / "case.ini";
    writeFile(path, c.content);
    std::string buffer(static_cast<std::size_t>(c.size > 0 ? c.size : 1) + 8, '#');
    buffer[buffer.size() - 1] = '\0';
    int status = readLogIniValue(c.key, buffer.data(), c.size, path.c_str());
    EXPECT_EQ(status, c.status);
    if (c.value) {
        EXPECT_EQ(std::string(buffer.c_str()), *c.value);
    } else {
        EXPECT_EQ(buffer[0], '#') << "buffer must stay untouched";
    }
}

const std::string kLongPath(200, 'p');

INSTANTIATE_TEST_SUITE_P(
    Cases, IniReaderTest,
    ::testing::Values(
        IniCase{"Plain", "[ZEFAGPKITessaroll]\nLog Level=5\n", "Log Level", 16, 0, "5"},
        IniCase{"HeaderBlanksAndCase", "  [  zefagpkiTESSAROLL ]  \r\nlog LEVEL=4\r\n", "Log Level",
                16, 0, "4"},
        IniCase{"OtherSectionFirst", "[Other]\nLog Level=1\n[ZEFAGPKITessaroll]\nLog Level=2\n",
                "Log Level", 16, 0, "2"},
        IniCase{"KeyIndented", "[ZEFAGPKITessaroll]\n \t Log Level=5\n", "Log Level", 16, 0, "5"},
        IniCase{"FirstLineWins", "[ZEFAGPKITessaroll]\nLog Level=3\nLog Level=5\n", "Log Level", 16,
                0, "3"},
        IniCase{"EmptyValue", "[ZEFAGPKITessaroll]\nLog Level=\n", "Log Level", 16, 0, ""},
        IniCase{"DoubleQuotes", "[ZEFAGPKITessaroll]\nLog File=  \"/a b/c.log\" tail\n", "Log File",
                128, 0, "/a b/c.log"},
        IniCase{"QuotesToLastOccurrence", "[ZEFAGPKITessaroll]\nLog File='a'b'\n", "Log File", 128,
                0, "a'b"},
        IniCase{"UnclosedQuoteKept", "[ZEFAGPKITessaroll]\nLog File='/x.log\n", "Log File", 128, 0,
                "'/x.log"},
        IniCase{"UnquotedKeepsLeadingBlanks", "[ZEFAGPKITessaroll]\nLog File=  x\r\n", "Log File",
                128, 0, "  x"},
        IniCase{"LineCutAtBufferSize", "[ZEFAGPKITessaroll]\nLog File=" + kLongPath + "\n",
                "Log File", 128, 0, kLongPath.substr(0, 127 - 9)},
        IniCase{"RestOfLongLineIsALine",
                "[ZEFAGPKITessaroll]\n" + std::string(15, 'x') + "Log Level=7\n", "Log Level", 16,
                0, "7"},
        IniCase{"LongHeaderLineIsSeveralLines",
                std::string(255, 'x') + "[ZEFAGPKITessaroll]\nLog Level=5\n", "Log Level", 16, 0,
                "5"},
        IniCase{"BlankBeforeEquals", "[ZEFAGPKITessaroll]\nLog Level =5\n", "Log Level", 16, 103,
                ""},
        IniCase{"Comment", "[ZEFAGPKITessaroll]\n ;Log Level=5\n", "Log Level", 16, 103, ""},
        IniCase{"KeyInNextSection", "[ZEFAGPKITessaroll]\nLog File=a\n[Next]\nLog Level=5\n",
                "Log Level", 16, 103, ""},
        IniCase{"SecondOwnSectionIgnored",
                "[ZEFAGPKITessaroll]\nLog File=a\n[ZEFAGPKITessaroll]\nLog Level=5\n", "Log Level",
                16, 103, ""},
        IniCase{"HeaderLongerThanTheValueBuffer",
                "[ZEFAGPKITessaroll]\nLog File=a\n[AnotherLongSectionName]\nLog Level=5\n",
                "Log Level", 16, 103, ""},
        IniCase{"KeyBeforeSection", "Log Level=5\n[ZEFAGPKITessaroll]\n", "Log Level", 16, 103, ""},
        IniCase{"SizeZero", "[ZEFAGPKITessaroll]\nLog Level=5\n", "Log Level", 0, 103,
                std::nullopt},
        IniCase{"SizeOneEndsWithoutValue", "[ZEFAGPKITessaroll]\nLog Level=5\n", "Log Level", 1,
                103, ""},
        IniCase{"NullKey", "[ZEFAGPKITessaroll]\nLog Level=5\n", nullptr, 16, 103, std::nullopt},
        IniCase{"NoSection", "[Other]\nLog Level=5\n", "Log Level", 16, 102, std::nullopt},
        IniCase{"EmptySectionName", "[]\nLog Level=5\n", "Log Level", 16, 102, std::nullopt},
        IniCase{"SectionNameWithSuffix", "[ZEFAGPKITessarollX]\nLog Level=5\n", "Log Level", 16,
                102, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoggerTest, MissingIniFileLeavesBufferUntouched) {
    char buffer[16] = "keep";
    EXPECT_EQ(readLogIniValue("Log Level", buffer, sizeof buffer,
                              (sandbox.tempDir() / "none.ini").c_str()),
              kLogIniCannotOpen);
    EXPECT_STREQ(buffer, "keep");
}

// An ini someone else could have written steers nothing: only a regular file of ours or
// root's that nobody else may write is read.
TEST_F(LoggerTest, AnIniOthersCouldHaveWrittenIsIgnored) {
    const fs::path ini = sandbox.tempDir() / "case.ini";
    const fs::path good = sandbox.root() / "good.ini";
    writeFile(good, "[ZEFAGPKITessaroll]\nLog Level=5\n");
    struct Case {
        const char* name;
        std::function<void()> plant;
        bool read;
    } cases[] = {
        {"our file, 0644",
         [&] {
             fs::copy_file(good, ini);
             chmod(ini.c_str(), 0644);
         },
         true},
        {"group may write",
         [&] {
             fs::copy_file(good, ini);
             chmod(ini.c_str(), 0664);
         },
         false},
        {"anyone may write",
         [&] {
             fs::copy_file(good, ini);
             chmod(ini.c_str(), 0646);
         },
         false},
        {"another user's file",
         [&] {
             fs::copy_file(good, ini);
             chmod(ini.c_str(), 0644);
             ASSERT_EQ(chown(ini.c_str(), kOtherUid, kOtherUid), 0);
         },
         false},
        {"a link to a good ini", [&] { fs::create_symlink(good, ini); }, false},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(ini.c_str(), 0600), 0); }, false},
        {"a folder", [&] { fs::create_directory(ini); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "another user's file" && geteuid() != 0) continue;
        fs::remove_all(ini);
        c.plant();
        // In a copy of the process, so that a read that blocks cannot hang the test; each
        // way in must agree with the case.
        EXPECT_TRUE(endsWithin(
            [&] {
                char buffer[16] = "";
                const bool read = readLogIniValue("Log Level", buffer, sizeof buffer,
                                                  ini.c_str()) == kLogIniFound;
                resetLoggerForTests();
                const bool enabled = initLog(ini.c_str()) == 0;
                const bool trusted = iniFileIsTrusted(ini.c_str());
                _exit(read == c.read && enabled == c.read && trusted == c.read ? 0 : 1);
            },
            std::chrono::seconds(20)));
    }
}

}  // namespace
