#include "TessarollUtil/LoggerText.h"

#include <cstdint>
#include <cstdio>

namespace {

void appendHex(std::string& line, unsigned char byte) {
    static constexpr char kDigits[] = "0123456789abcdef";
    line += "\\x";
    line += kDigits[byte >> 4];
    line += kDigits[byte & 0x0f];
}

bool isContinuation(unsigned char byte) {
    return (byte & 0xc0) == 0x80;
}

// Length of the well-formed UTF-8 character of two to four bytes at the start of `text`
// (no overlong form, no surrogate, nothing past U+10FFFF) and its code point; 0 when there
// is none.
std::size_t utf8Character(std::string_view text, uint32_t& codePoint) {
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    uint32_t lowest = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        lowest = 0x80;
        codePoint = lead & 0x1fu;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        lowest = 0x800;
        codePoint = lead & 0x0fu;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        lowest = 0x10000;
        codePoint = lead & 0x07u;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if (!isContinuation(byte(i))) return 0;
        codePoint = (codePoint << 6) | (byte(i) & 0x3fu);
    }
    const bool surrogate = codePoint >= 0xd800 && codePoint <= 0xdfff;
    if (codePoint < lowest || surrogate || codePoint > 0x10ffff) return 0;
    return length;
}

// Characters a terminal or an editor may act on as controls or line breaks.
bool isEscapedCharacter(uint32_t codePoint) {
    return (codePoint >= 0x80 && codePoint <= 0x9f) || codePoint == 0x2028 || codePoint == 0x2029;
}

}  // namespace

void appendEscaped(std::string& line, std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '\\': line += "\\\\"; break;
                case '\n': line += "\\n"; break;
                case '\r': line += "\\r"; break;
                case '\t': line += "\\t"; break;
                default:
                    if (c < 0x20 || c == 0x7f)
                        appendHex(line, c);
                    else
                        line += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        uint32_t codePoint = 0;
        const std::size_t length = utf8Character(text.substr(i), codePoint);
        if (length == 0) {
            appendHex(line, c);
            ++i;
            continue;
        }
        for (std::size_t k = 0; k < length; ++k) {
            if (isEscapedCharacter(codePoint))
                appendHex(line, static_cast<unsigned char>(text[i + k]));
            else
                line += text[i + k];
        }
        i += length;
    }
}

void appendLoggedPart(std::string& line, std::string_view part) {
    if (part.size() <= kLoggedPartLimit) {
        appendEscaped(line, part);
        return;
    }
    // Back to the start of the character the bound falls into, when it is one.
    std::size_t kept = kLoggedPartLimit;
    for (std::size_t back = 0; back < 3 && kept > 0 && isContinuation(part[kept]); ++back) --kept;
    uint32_t codePoint = 0;
    if (kept + utf8Character(part.substr(kept), codePoint) <= kLoggedPartLimit)
        kept = kLoggedPartLimit;  // no character across the bound: stray bytes are cut anywhere
    appendEscaped(line, part.substr(0, kept));
    char note[48];
    std::snprintf(note, sizeof note, "\\[cut, %zu bytes]", part.size());
    line += note;
}
