#include "TessarollUtil/LoggerIni.h"
#include "TessarollUtil/Text.h"

#include "platform/Files.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace {

constexpr std::string_view kSectionName = "ZEFAGPKITessaroll";
// Lines are read this many characters at a time while the section header is searched.
constexpr int kHeaderPiece = 255;

bool isBlank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

// Reads at most `maxChars` characters, stopping after a line feed; nothing at end of file.
bool readPiece(std::FILE* file, int maxChars, std::string& piece) {
    piece.clear();
    for (int n = 0; n < maxChars; ++n) {
        int c = std::fgetc(file);
        if (c == EOF) break;
        piece.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    return !piece.empty();
}

// One whole line, its line feed included; false at end of file.
bool readLine(std::FILE* file, std::string& line) {
    line.clear();
    for (int c; (c = std::fgetc(file)) != EOF;) {
        line.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    return !line.empty();
}

bool isSectionHeader(std::string_view line) {
    std::string_view t = trim(line);
    return t.size() >= 2 && t.front() == '[' && t.back() == ']';
}

bool isOurSection(std::string_view line) {
    if (!isSectionHeader(line)) return false;
    std::string_view t = trim(line);
    std::string_view name = trim(t.substr(1, t.size() - 2));
    return !name.empty() && equalsIgnoringCase(name, kSectionName);
}

// The value of a matching key line: line breaks cut, one pair of quotes removed.
std::string_view keyValue(std::string_view afterEquals) {
    std::string_view value = afterEquals;
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    std::size_t first = value.find_first_not_of(" \t");
    if (first != std::string_view::npos && (value[first] == '"' || value[first] == '\'')) {
        char quote = value[first];
        std::size_t last = value.rfind(quote);
        if (last > first) return value.substr(first + 1, last - first - 1);
    }
    return value;
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Reads up to and past our section's header; false when the file has none.
bool skipToOurSection(std::FILE* file) {
    std::string piece;
    while (readPiece(file, kHeaderPiece, piece))
        if (isOurSection(piece)) return true;
    return false;
}

// The value when the piece is a "key = value" line of the wanted key.
std::optional<std::string_view> valueOfKey(std::string_view piece, std::string_view wanted) {
    std::size_t start = piece.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos || piece[start] == ';') return std::nullopt;
    std::size_t equals = piece.find('=', start);
    if (equals == std::string_view::npos) return std::nullopt;
    if (!equalsIgnoringCase(piece.substr(start, equals - start), wanted)) return std::nullopt;
    return keyValue(piece.substr(equals + 1));
}

// The ini opened for reading when it may be trusted (see iniFileIsTrusted), else null.
std::FILE* openTrustedIni(const char* path) {
    std::string refusal;
    int fd = openTrustedFile(path, refusal);
    if (fd < 0) {
        if (!refusal.empty()) warnOnce(std::string("ini file ") + path + " ignored: " + refusal);
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, "r");
    if (!file) ::close(fd);
    return file;
}

}  // namespace

bool iniFileIsTrusted(const char* path) {
    if (!path) return false;
    FilePtr file(openTrustedIni(path));
    return file != nullptr;
}

int readLogIniValue(const char* key, char* buffer, int size, const char* iniPath) {
    if (!iniPath) return kLogIniCannotOpen;
    FilePtr file(openTrustedIni(iniPath));
    if (!file) return kLogIniCannotOpen;

    if (!skipToOurSection(file.get())) return kLogIniNoSection;
    if (!key || !buffer || size <= 0) return kLogIniNoKey;
    buffer[0] = '\0';

    const std::string_view wanted(key);
    const std::size_t pieceSize = size > 1 ? static_cast<std::size_t>(size - 1) : 1;
    std::string line;
    while (readLine(file.get(), line)) {
        // A header ends the section however long it is, even when the key's pieces would
        // cut it into parts that no longer look like one.
        if (isSectionHeader(line)) return kLogIniNoKey;
        // Key lines are taken in pieces of what fits the value buffer; the rest of a long
        // line is read as a further line.
        for (std::size_t at = 0; at < line.size(); at += pieceSize) {
            std::optional<std::string_view> value =
                valueOfKey(std::string_view(line).substr(at, pieceSize), wanted);
            if (!value) continue;
            if (value->size() > static_cast<std::size_t>(size - 1)) return kLogIniTooLong;
            value->copy(buffer, value->size());
            buffer[value->size()] = '\0';
            return kLogIniFound;
        }
    }
    return kLogIniNoKey;
}

int readLogIniText(const char* key, std::string& value, int size, const std::string& path) {
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 1, '\0');
    int status = readLogIniValue(key, buffer.data(), size, path.c_str());
    value = buffer.data();
    return status;
}

int32_t iniDecimalValue(const std::string& text) {
    long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

void warnOnce(const std::string& text) {
    static std::mutex guard;
    static std::set<std::string> said;
    {
        std::lock_guard lock(guard);
        if (!said.insert(text).second) return;
    }
    std::fprintf(stderr, "Warning: %s\n", text.c_str());
}
