#include "TessarollMonitor/MonitorConfig.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "TessarollMonitor/MonitorState.h"
#include "TessarollUtil/Log.h"
#include "TessarollUtil/System.h"
#include "TessarollUtil/Text.h"
#include "platform/Files.h"
#include "platform/Folders.h"
#include "platform/Privacy.h"
#include "platform/Process.h"

namespace {

constexpr std::size_t kConfigTextBuffer = 512;
constexpr std::size_t kPathBuffer = 512;
constexpr const char* kUpgraderName = "TessarollUpgrader.exe";
// Three short lines are all the file holds; anything much larger is not ours.
constexpr std::size_t kConfigFileBound = 64 * 1024;

const char* boolText(bool value) {
    return value ? "true" : "false";
}

// One key of the file: "<key>=false" anywhere wins over "<key>=true"; neither rewrites
// the file with what is known at this moment and leaves the flag as it was.
void readKey(const std::string& text, std::string_view key, std::atomic<bool>& flag) {
    const std::string falseText = std::string(key) + "=false";
    const std::string trueText = std::string(key) + "=true";
    if (text.find(falseText) != std::string::npos) {
        flag = false;
    } else if (text.find(trueText) != std::string::npos) {
        flag = true;
    } else {
        saveConfig();
    }
}

// Reads at most kConfigFileBound + 1 bytes; nothing on a read error.
std::optional<std::string> readBounded(int fd) {
    std::string text(kConfigFileBound + 1, '\0');
    std::size_t size = 0;
    while (size < text.size()) {
        const ssize_t count = ::read(fd, text.data() + size, text.size() - size);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::nullopt;
        if (count == 0) break;
        size += static_cast<std::size_t>(count);
    }
    text.resize(size);
    return text;
}

struct ConfigFile {
    enum class Outcome { Missing, Ignored, Read } outcome;
    std::string text;
};

// The file as a regular file of the user's, opened without following a link or waiting on
// a FIFO and at most kConfigFileBound bytes long; anything else is ignored with one line.
ConfigFile readConfigFile(const std::string& path) {
    std::string refusal;
    const int fd = openTrustedFile(path.c_str(), refusal);
    if (fd < 0 && refusal.empty()) {
        writeWarningLog("Read file pointer is null", "");
        return {ConfigFile::Outcome::Missing, {}};
    }
    std::optional<std::string> text;
    if (fd >= 0) {
        text = readBounded(fd);
        if (!text) refusal = std::strerror(errno);
        ::close(fd);
    }
    if (text && text->size() > kConfigFileBound)
        refusal = "larger than " + std::to_string(kConfigFileBound) + " bytes";
    if (!refusal.empty()) {
        writeWarningLog("Configuration file ignored, defaults used: ", path + ": " + refusal);
        return {ConfigFile::Outcome::Ignored, {}};
    }
    return {ConfigFile::Outcome::Read, replaceAll(*text, "\r\n", "\n")};
}

// Replaces the file's content; the file is the user's own, never a link or a FIFO.
bool writeConfigFile(const std::string& path, std::string_view text) {
    if (path.empty()) return false;
    const int fd = openOwnFile(path.c_str(), true);
    if (fd < 0) return false;
    const bool whole = writeAllTo(fd, text);
    return ::close(fd) == 0 && whole;
}

}  // namespace

std::string makeConfigPath(std::string_view dataFolder) {
    std::string path(dataFolder);
    path += '/';
    path += kConfigFileName;
    return cutToBuffer(path, kPathBuffer);
}

std::optional<std::string> buildConfigText() {
    const MonitorConfig& config = monitorState().config;
    try {
        std::string text;
        text.reserve(96);
        text += "isScreenShot=";
        text += boolText(config.isScreenShot);
        text += "\nsilentmode=";
        text += boolText(config.silentmode);
        text += "\nautocheckupdate=";
        text += boolText(config.autocheckupdate);
        text += '\n';
        return cutToBuffer(text, kConfigTextBuffer);
    } catch (const std::bad_alloc&) {
        logAllocationFailure("Util", 36);
        return std::nullopt;
    }
}

void saveConfig() {
    std::optional<std::string> text = buildConfigText();
    if (!text) return;
    // A file that cannot be written leaves the flags as they are in memory, unlogged.
    writeConfigFile(monitorState().config.path, *text);
}

void readConfig() {
    MonitorConfig& config = monitorState().config;
    const ConfigFile file = readConfigFile(config.path);
    // What is not a file of ours is left as it is: the defaults hold until a switch is set.
    if (file.outcome == ConfigFile::Outcome::Ignored) return;
    if (file.text.empty()) {
        saveConfig();
        return;
    }
    readKey(file.text, "isScreenShot", config.isScreenShot);
    readKey(file.text, "silentmode", config.silentmode);
    readKey(file.text, "autocheckupdate", config.autocheckupdate);
}

void checkForUpdate() {
    std::string path = getModuleFolder().value_or(std::string());
    path += '/';
    path += kUpgraderName;
    path = cutToBuffer(path, kPathBuffer);
    writeNormalLog("Check Tessaroll: ", path);

    // Quoted: the program's folder may hold blanks.
    errno = 0;
    int error = 0;
    if (auto pid = startHiddenProcess("\"" + diskFileName(path) + "\" -checkupdate")) {
        detachProcess(*pid);
    } else {
        error = errno ? errno : ENOENT;
    }
    writeNormalLogInt("ShellExecute error:", error);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
}
