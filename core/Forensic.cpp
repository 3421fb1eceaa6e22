#include "core/Forensic.h"

#include <fmt/format.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

namespace VZ::OS::Win32::Forensic {

namespace Detail {

namespace {

void uefFilter(const CrashContext& context) {
    getForensicInstance().handleException(&context);
    // Returning lets the signal's default action run: core dump and exit status as usual.
}

}  // namespace

void ExceptionHandler::UEF::call() {
    if (!installCrashSignalHandlers(uefFilter)) {
        throw std::runtime_error(
            fmt::format("Failed to load API. API = {}, Error code = {}", "sigaction", errno));
    }
}

ExceptionHandler::~ExceptionHandler() = default;

void ExceptionHandler::setFilterInstaller(std::unique_ptr<IHandler> installer) {
    filterInstaller_ = std::move(installer);
}

void ExceptionHandler::add(Entry entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(entry));
}

std::size_t ExceptionHandler::entryCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

void ExceptionHandler::handleException(const CrashContext* context) {
    auto run = [context](Entry& entry) {
        if (entry.index() == 0) {
            if (auto& handler = std::get<0>(entry)) handler->call();
        } else {
            if (auto& callback = std::get<1>(entry)) callback->call(context);
        }
    };
    if (context) {
        // The process ends after the crash; popping could free a block of the queue.
        for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) run(*it);
        return;
    }
    while (!entries_.empty()) {
        run(entries_.back());
        entries_.pop_back();
    }
}

}  // namespace Detail

namespace {

// Appends the decimal digits of `value` at `out`; answers the end.
char* appendDecimal(char* out, long long value) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (count > 0) *out++ = digits[--count];
    return out;
}

}  // namespace

CrashDumpCallBack::CrashDumpCallBack(int32_t keepCount, std::filesystem::path folder,
                                     std::string prefix)
    : folder_(std::move(folder)),
      prefix_(std::move(prefix)),
      keepCount_(keepCount < 1 ? 1 : keepCount),
      reportStem_(folder_.empty() ? std::string() : (folder_ / prefix_).string()) {
    pruneOldReports();
}

void CrashDumpCallBack::call(const CrashContext* context) {
    if (reportStem_.empty()) return;  // the user has no temporary folder: no report
    char path[PATH_MAX];
    constexpr std::size_t kTimeAndSuffix = 24;  // 20 digits at most and ".dmp"
    if (reportStem_.size() + kTimeAndSuffix >= sizeof path) return;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::memcpy(path, reportStem_.data(), reportStem_.size());
    char* end = appendDecimal(path + reportStem_.size(), static_cast<long long>(now.tv_sec));
    std::memcpy(end, ".dmp", sizeof ".dmp");
    if (!makesRoom_.empty()) ::unlink(makesRoom_.c_str());
    // Anything but a file of our own at the name (a FIFO, a link, another user's file)
    // fails at once, and the report is skipped; so does a folder that is not there.
    int fd = createCrashReportFile(path);
    if (fd < 0) return;
    writeCrashReport(fd, context);
    ::close(fd);
}

bool CrashDumpCallBack::isOldDump(const std::filesystem::path& path) const {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) return false;
    const std::string name = path.filename().string();
    constexpr std::size_t kDigits = 10;
    constexpr std::string_view kSuffix = "dmp";
    if (name.size() != prefix_.size() + kDigits + 1 + kSuffix.size()) return false;
    if (name.compare(0, prefix_.size(), prefix_) != 0) return false;
    auto digits = name.begin() + static_cast<std::ptrdiff_t>(prefix_.size());
    if (!std::all_of(digits, digits + kDigits,
                     [](unsigned char c) { return std::isdigit(c) != 0; })) {
        return false;
    }
    return name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

void CrashDumpCallBack::pruneOldReports() {
    namespace fs = std::filesystem;
    if (folder_.empty()) return;
    std::vector<fs::path> reports;
    std::error_code ec;
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
        if (isOldDump(it->path())) reports.push_back(it->path());
    }
    // The names hold the time, so the oldest sort first.
    std::sort(reports.begin(), reports.end());
    const auto keep = static_cast<std::size_t>(keepCount_);
    std::size_t first = 0;
    for (; first + keep < reports.size(); ++first) fs::remove(reports[first], ec);
    if (reports.size() - first == keep) makesRoom_ = reports[first].string();
}

}  // namespace VZ::OS::Win32::Forensic

VZ::OS::Win32::Forensic::Detail::ExceptionHandler& getForensicInstance() {
    return VZ::OS::Win32::Forensic::Detail::ExceptionHandler::instance();
}
