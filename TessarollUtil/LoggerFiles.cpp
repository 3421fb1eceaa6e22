#include "TessarollUtil/LoggerFiles.h"

#include "TessarollUtil/LoggerIni.h"
#include "platform/Privacy.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Names are composed in 128-character buffers.
constexpr std::size_t kNameLimit = 127;
constexpr std::size_t kDateDigits = 8;

struct LogFileName {
    std::string folder;     // with its trailing "/", empty for none
    std::string stem;       // the file name before its extension
    std::string extension;  // from the file name's last dot, empty for none
};

LogFileName splitLogFile(const std::string& logFile) {
    const std::size_t slash = logFile.rfind('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = logFile.rfind('.');
    const bool hasExtension = dot != std::string::npos && dot >= nameStart;
    const std::size_t stemEnd = hasExtension ? dot : logFile.size();
    return {logFile.substr(0, nameStart), logFile.substr(nameStart, stemEnd - nameStart),
            hasExtension ? logFile.substr(dot) : std::string()};
}

std::string composeName(const std::string& logFile, std::string_view date, int32_t index) {
    const LogFileName parts = splitLogFile(logFile);
    std::string name = parts.folder + parts.stem + "_" + std::string(date);
    if (index > 0) name += "_" + std::to_string(index);
    name += parts.extension;
    if (name.size() > kNameLimit) name.resize(kNameLimit);
    return name;
}

std::string dateDigits(const std::tm& day) {
    char date[32];
    std::snprintf(date, sizeof date, "%04d%02d%02d", day.tm_year + 1900, day.tm_mon + 1,
                  day.tm_mday);
    return date;
}

bool allDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct LogFileOnDisk {
    std::string date;
    int32_t index;
    std::string path;
    bool operator<(const LogFileOnDisk& other) const {
        return date != other.date ? date < other.date : index < other.index;
    }
};

// Day and index of a file of the folder that is one of this log's (a regular file of this
// user's whose name the log would compose).
bool parseLogFile(const std::string& logFile, const LogFileName& parts, const std::string& entry,
                  LogFileOnDisk& found) {
    const std::string head = parts.stem + "_";
    if (entry.size() < head.size() + kDateDigits + parts.extension.size() ||
        entry.compare(0, head.size(), head) != 0 || !entry.ends_with(parts.extension))
        return false;
    found.date = entry.substr(head.size(), kDateDigits);
    std::string rest =
        entry.substr(head.size() + kDateDigits,
                     entry.size() - head.size() - kDateDigits - parts.extension.size());
    if (!allDigits(found.date)) return false;
    found.index = 0;
    if (!rest.empty()) {
        if (rest[0] != '_' || !allDigits(rest.substr(1)) || rest.size() > 10) return false;
        found.index = static_cast<int32_t>(std::stol(rest.substr(1)));
    }
    found.path = parts.folder + entry;
    if (composeName(logFile, found.date, found.index) != found.path) return false;
    struct stat info {};
    return ::lstat(found.path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           info.st_uid == ::geteuid();
}

std::vector<LogFileOnDisk> listLogFiles(const std::string& logFile) {
    const LogFileName parts = splitLogFile(logFile);
    std::vector<LogFileOnDisk> files;
    std::error_code error;
    std::filesystem::directory_iterator entries(parts.folder.empty() ? "." : parts.folder, error);
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        LogFileOnDisk found;
        if (parseLogFile(logFile, parts, entries->path().filename().string(), found))
            files.push_back(std::move(found));
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

std::string composeLogFileName(const std::string& logFile, const std::tm& day, int32_t index) {
    return composeName(logFile, dateDigits(day), index);
}

int32_t lastLogFileIndex(const std::string& logFile, const std::tm& day) {
    const std::string date = dateDigits(day);
    int32_t last = -1;
    for (const LogFileOnDisk& file : listLogFiles(logFile))
        if (file.date == date) last = std::max(last, file.index);
    return last;
}

void removeOldestLogFiles(const std::string& logFile, int keep) {
    const std::vector<LogFileOnDisk> files = listLogFiles(logFile);
    const std::size_t kept = static_cast<std::size_t>(std::max(keep, 0));
    for (std::size_t i = 0; i + kept < files.size(); ++i) ::unlink(files[i].path.c_str());
}

long measureLogFile(const std::string& name) {
    struct stat info {};
    if (::lstat(name.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    return static_cast<long>(info.st_size);
}

int openLogFile(const std::string& name) {
    // Whatever folder the log lies in, someone else may have put a file, a link or a FIFO
    // under its name first: only a regular file of our own is written.
    int fd = openOwnFile(name.c_str(), false);
    if (fd < 0 && errno != ENOENT)
        warnOnce("log file " + name + " not written: it is not a regular file of this user's");
    return fd;
}

bool appendWholeLine(int fd, std::string_view line) {
    off_t start = -1;
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t written = ::write(fd, line.data() + done, line.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;
        // Appending: the first piece ends where the file ends now.
        if (start < 0) start = ::lseek(fd, 0, SEEK_CUR) - written;
        done += static_cast<std::size_t>(written);
    }
    if (done == line.size()) return true;
    if (start >= 0) {
        [[maybe_unused]] const int takenBack = ::ftruncate(fd, start);  // nothing more to try
    }
    return false;
}
