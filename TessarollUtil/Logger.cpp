#include "TessarollUtil/Logger.h"

#include "TessarollUtil/LoggerFiles.h"
#include "TessarollUtil/LoggerLock.h"
#include "TessarollUtil/LoggerRepeats.h"
#include "TessarollUtil/LoggerText.h"
#include "platform/Folders.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include <unistd.h>

namespace {

// Names are composed in 128-character buffers.
constexpr std::size_t kNameLimit = 127;

struct LogSettings {
    std::mutex fileMutex;  // guards logFile and logMaxSize against a concurrent initLog
    std::string logFile;
    int32_t logMaxSize = 0;
    std::atomic<int32_t> logLevel{0};
    std::atomic<bool> enabled{false};
    std::atomic<int32_t> rotationIndex{0};
    std::mutex mutexCreation;
    std::atomic<LineLock*> logMutex{nullptr};
    RepeatedLines repeats;
};

// Made on first use and never destroyed in a program: detached threads may still log
// while the process ends. Only an unloaded plug-in copy frees its own (releaseLogger).
std::atomic<LogSettings*> settingsInstance{nullptr};

LogSettings& settings() {
    LogSettings* s = settingsInstance.load(std::memory_order_acquire);
    if (s) return *s;
    auto* fresh = new LogSettings;
    if (settingsInstance.compare_exchange_strong(s, fresh, std::memory_order_acq_rel))
        return *fresh;
    delete fresh;  // another thread made it first
    return *s;
}

// Holds the line lock, when there is one, for the lifetime of the object.
class HeldLineLock {
public:
    HeldLineLock() : lock_(settings().logMutex.load()) {
        if (lock_) lock_->lock();
    }
    ~HeldLineLock() {
        if (lock_) lock_->unlock();
    }
    HeldLineLock(const HeldLineLock&) = delete;
    HeldLineLock& operator=(const HeldLineLock&) = delete;

private:
    LineLock* lock_;
};

const char* levelTag(int level) {
    switch (level) {
        case 0: return "";
        case 1: return "[FATAL]";
        case 2: return "[ERROR]";
        case 3: return "[WARN ]";
        case 4: return "[INFO ]";
        case 5: return "[DEBUG]";
        default: return level > 5 ? "[DEBUG]" : "";
    }
}

void openLogMutex() {
    LogSettings& s = settings();
    std::lock_guard guard(s.mutexCreation);
    // The handle is kept once it is open: a writer on another thread may be holding it.
    LineLock* existing = s.logMutex.load();
    if (existing && existing->hasNamed()) return;
    // Without the named mutex lines are still written, only not serialised with other processes.
    if (existing)
        existing->attach(openLogMutexHandle());
    else
        s.logMutex.store(new LineLock(openLogMutexHandle()));
}

// The name of the file a line goes to once "Log MaxSize" is set: the current index's file
// while it is within the size, else the next index's. A name with no file yet starts a new
// one: when the day's files went on further (another program rotated, or this name was
// removed as the oldest) the last index is taken, and room is made for the new file.
std::string rotatedLogFileName(const std::string& logFile, const std::tm& local, int32_t maxSize) {
    LogSettings& s = settings();
    for (;;) {
        int32_t index = s.rotationIndex.load();
        std::string fileName = composeLogFileName(logFile, local, index);
        const long size = measureLogFile(fileName);
        if (size < 0) {
            const int32_t last = lastLogFileIndex(logFile, local);
            if (last > index) {
                s.rotationIndex.compare_exchange_strong(index, last);
                continue;
            }
            removeOldestLogFiles(logFile, kKeptLogFiles - 1);
            return fileName;
        }
        if (size <= maxSize) return fileName;
        // A path so long that the index is cut off names the same file for every index.
        if (composeLogFileName(logFile, local, index + 1) == fileName) return fileName;
        s.rotationIndex.compare_exchange_strong(index, index + 1);
    }
}

void appendLogLine(int level, std::initializer_list<std::string_view> parts,
                   std::string_view note) {
    std::string fileName;
    std::string timeStamp;
    buildLogFileName(fileName, timeStamp);
    if (fileName.empty()) return;

    char head[256];
    int headLength = std::snprintf(head, sizeof head, "%s %s [%05lu-%05lu] ", timeStamp.c_str(),
                                   levelTag(level), static_cast<unsigned long>(getpid()) % 100000UL,
                                   static_cast<unsigned long>(gettid()) % 100000UL);
    std::string line(head, headLength > 0 ? static_cast<std::size_t>(headLength) : 0);
    for (std::string_view part : parts) appendLoggedPart(line, part);
    line += note;
    line += '\n';

    int fd = openLogFile(fileName);
    if (fd < 0) return;
    // One write per line: with O_APPEND the lines of all programs stay whole in the file.
    appendWholeLine(fd, line);
    ::close(fd);
}

}  // namespace

int initLog(const char* iniName) {
    LogSettings& s = settings();
    if (s.enabled.load()) return -1;
    if (!iniName) return kLogIniCannotOpen;

    std::string path(iniName);
    std::string logFile;
    bool unreadable = false;  // `path` was just found not to open: nothing to read there
    if (path.find_first_of("/\\") == std::string::npos) {
        const std::string tempFolder = userTempFolder();
        const std::string candidates[] = {
            windowsFolder() + "/" + path,
            homeFolder() + "/" + path,
            tempFolder.empty() ? std::string() : tempFolder + path,
        };
        std::string chosen;
        for (const std::string& candidate : candidates) {
            // Too long to fit, or no such folder: not a place to look.
            if (candidate.empty() || candidate.size() > kNameLimit) continue;
            const int status = readLogIniText("Log File", logFile, 128, candidate);
            if (status == kLogIniFound) {
                chosen = candidate;
                break;
            }
            unreadable = status == kLogIniCannotOpen && &candidate == &candidates[2];
        }
        path = chosen.empty() ? candidates[2] : chosen;
    }
    if (unreadable) {
        // Every program and each session's adapter starts its log here; without an ini
        // file that is the usual case, and the reads below would fail the same way.
        std::lock_guard guard(s.fileMutex);
        s.logFile = defaultLogFilePath();
        s.logMaxSize = 0;
        s.logLevel.store(0);
        return kLogIniCannotOpen;
    }

    std::string value;
    if (readLogIniText("Log File", value, 128, path) != kLogIniFound) value = defaultLogFilePath();
    int32_t maxSize = 0;
    std::string sizeText;
    if (readLogIniText("Log MaxSize", sizeText, 64, path) == kLogIniFound)
        maxSize = iniDecimalValue(sizeText);
    {
        std::lock_guard guard(s.fileMutex);
        s.logFile = value;
        s.logMaxSize = maxSize;
    }

    std::string levelText;
    int status = readLogIniText("Log Level", levelText, 16, path);
    if (status != kLogIniFound) {
        s.logLevel.store(0);
    } else {
        // Opened before the "Log Enable" line so that it is serialised like every other line;
        // a program or plug-in copy that writes no line needs no handle on it.
        openLogMutex();
        int32_t level = iniDecimalValue(levelText);
        s.logLevel.store(level);
        s.enabled.store(true);
        logPrint(level, "Log Enable '%s'", path.c_str());
    }
    return status;
}

void buildLogFileName(std::string& fileName, std::string& timeStamp) {
    LogSettings& s = settings();
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm local{};
    if (!localtime_r(&now.tv_sec, &local)) return;

    std::string logFile;
    int32_t maxSize;
    {
        std::lock_guard guard(s.fileMutex);
        logFile = s.logFile;
        maxSize = s.logMaxSize;
    }

    char stamp[128];
    std::snprintf(stamp, sizeof stamp, "%d-%02d-%02d %02d:%02d:%02d.%03lu", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<unsigned long>(now.tv_nsec / 1000000));
    timeStamp = stamp;

    if (logFile.empty()) {  // no folder for the default log
        fileName.clear();
        return;
    }
    fileName = maxSize > 0 ? rotatedLogFileName(logFile, local, maxSize)
                           : composeLogFileName(logFile, local, s.rotationIndex.load());
}

int logLine(int level, std::initializer_list<std::string_view> parts, std::string_view note) {
    if (level > settings().logLevel.load(std::memory_order_relaxed)) return -2;
    HeldLineLock lock;
    // Logging never throws into its caller: a line that cannot be composed is dropped,
    // like one whose file cannot be opened.
    try {
        appendLogLine(level, parts, note);
    } catch (const std::exception&) {}
    return 0;
}

int logPrint(int level, const char* format, ...) {
    if (level > settings().logLevel.load(std::memory_order_relaxed)) return -2;
    std::string text;
    if (format) {
        va_list args;
        va_start(args, format);
        va_list copy;
        va_copy(copy, args);
        const int length = std::vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        try {
            if (length > 0) {
                text.resize(static_cast<std::size_t>(length) + 1);
                std::vsnprintf(text.data(), text.size(), format, args);
                text.resize(static_cast<std::size_t>(length));
            }
        } catch (const std::exception&) {
            text.clear();
        }
        va_end(args);
    }
    return logLine(level, {text});
}

RepeatedLines& repeatedLogLines() {
    return settings().repeats;
}

void resetLogger() {
    LogSettings& s = settings();
    s.enabled.store(false);
    s.logLevel.store(0);
    openLogMutex();
}

int32_t currentLogLevel() {
    return settings().logLevel.load(std::memory_order_relaxed);
}

void resetLoggerForTests() {
    LogSettings& s = settings();
    s.enabled.store(false);
    s.logLevel.store(0);
    s.rotationIndex.store(0);
    s.repeats.all();
    std::lock_guard guard(s.fileMutex);
    s.logFile.clear();
    s.logMaxSize = 0;
}

void releaseLogger() {
    LogSettings* s = settingsInstance.exchange(nullptr, std::memory_order_acq_rel);
    if (!s) return;
    delete s->logMutex.exchange(nullptr);
    delete s;
}
