#include "TessarollUtil/LoggerText.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace {

std::string escaped(std::string_view text) {
    std::string line;
    appendEscaped(line, text);
    return line;
}

// What a reader of the log does: "\\", "\n", "\r", "\t" and "\xNN" back to their bytes.
// Nothing for a backslash followed by anything else.
std::optional<std::string> readBack(std::string_view line) {
    std::string text;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\\') {
            text += line[i];
            continue;
        }
        if (++i >= line.size()) return std::nullopt;
        switch (line[i]) {
            case '\\': text += '\\'; break;
            case 'n': text += '\n'; break;
            case 'r': text += '\r'; break;
            case 't': text += '\t'; break;
            case 'x':
                if (i + 2 >= line.size() ||
                    !std::isxdigit(static_cast<unsigned char>(line[i + 1])) ||
                    !std::isxdigit(static_cast<unsigned char>(line[i + 2])))
                    return std::nullopt;
                text +=
                    static_cast<char>(std::stoi(std::string(line.substr(i + 1, 2)), nullptr, 16));
                i += 2;
                break;
            default: return std::nullopt;
        }
    }
    return text;
}

// True when the text is well-formed UTF-8 without a C0 or C1 control, DEL, U+2028 or U+2029.
bool isPlainUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        uint32_t codePoint = c;
        std::size_t length = 1;
        if (c >= 0xf0) {
            length = 4;
            codePoint = c & 0x07u;
        } else if (c >= 0xe0) {
            length = 3;
            codePoint = c & 0x0fu;
        } else if (c >= 0xc0) {
            length = 2;
            codePoint = c & 0x1fu;
        } else if (c >= 0x80) {
            return false;
        }
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            codePoint = (codePoint << 6) | (next & 0x3fu);
        }
        const uint32_t lowest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (codePoint < lowest[length] || codePoint > 0x10ffff) return false;
        if ((codePoint >= 0xd800 && codePoint <= 0xdfff) || codePoint < 0x20 || codePoint == 0x7f ||
            (codePoint >= 0x80 && codePoint <= 0x9f) || codePoint == 0x2028 || codePoint == 0x2029)
            return false;
        i += length;
    }
    return true;
}

TEST(LoggerText, EscapesWhatCouldBreakOrDisguiseALine) {
    struct Case {
        std::string_view value;
        std::string_view written;
    } cases[] = {
        {"Echo\ntouch /tmp/x #", "Echo\\ntouch /tmp/x #"},
        {"a\r\nb", "a\\r\\nb"},
        {"tab\there", "tab\\there"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"bell\a del\x7f", "bell\\x07 del\\x7f"},
        {std::string_view("nul\0after", 9), "nul\\x00after"},
        // a page's literal backslash and n, against a real line feed
        {"x\\ny", "x\\\\ny"},
        {"C:\\tmp\\x.ini", "C:\\\\tmp\\\\x.ini"},
        // C1 controls, raw and in UTF-8
        {"csi \x9b"
         "31m",
         "csi \\x9b31m"},
        {"next line \xc2\x85 here", "next line \\xc2\\x85 here"},
        {"\xc2\x80\xc2\x9f", "\\xc2\\x80\\xc2\\x9f"},
        // line and paragraph separators
        {"a\xe2\x80\xa8"
         "b\xe2\x80\xa9"
         "c",
         "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9c"},
        // not UTF-8: lone continuation, overlong, surrogate, past U+10FFFF, cut short
        {"\x80", "\\x80"},
        {"\xc0\xaf", "\\xc0\\xaf"},
        {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"\xf5\x80", "\\xf5\\x80"},
        {"cut \xe2\x82", "cut \\xe2\\x82"},
        {"\xe2\x82x", "\\xe2\\x82x"},
        // kept as they are
        {"caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac \xf0\x9f\x94\x91",
         "caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac \xf0\x9f\x94\x91"},
        {"\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},
        {"plain [text] {json: 1}", "plain [text] {json: 1}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.written));
        EXPECT_EQ(escaped(c.value), c.written);
    }
}

// Any bytes at all: the escaped text is plain UTF-8 on one line and reads back exactly, so
// two different values are never logged alike.
TEST(LoggerText, EveryValueReadsBackExactly) {
    std::mt19937 random(20261212);
    // Bytes from the ranges where the rules change, and runs of well-formed characters.
    const std::string_view pieces[] = {
        "\\",   "n",    "x",    "\n",       "\x00", "\x1f", "\x7f", "\x80", "\x9b",         "\xbf",
        "\xc2", "\xc3", "\xe2", "\x80\xa8", "\xed", "\xf0", "\xf4", "\xff", "\xe2\x80\xa9", "a"};
    for (int round = 0; round < 20000; ++round) {
        std::string value;
        const int length = static_cast<int>(random() % 12);
        for (int i = 0; i < length; ++i) {
            const std::string_view piece = pieces[random() % std::size(pieces)];
            value += piece.empty() ? std::string(1, '\0') : std::string(piece);
            if (random() % 3 == 0) value += static_cast<char>(random() % 256);
        }
        const std::string line = escaped(value);
        ASSERT_TRUE(isPlainUtf8(line)) << line;
        ASSERT_EQ(readBack(line), value) << line;
    }
}

TEST(LoggerText, APartIsCutAtTheBoundWithItsLengthNoted) {
    const std::string euro = "\xe2\x82\xac";
    struct Case {
        const char* name;
        std::string part;
        std::string kept;  // before escaping
        bool noted;
    } cases[] = {
        {"at the bound", std::string(kLoggedPartLimit, 'a'), std::string(kLoggedPartLimit, 'a'),
         false},
        {"one past", std::string(kLoggedPartLimit + 1, 'b'), std::string(kLoggedPartLimit, 'b'),
         true},
        {"ten megabytes", std::string(10 << 20, 'c'), std::string(kLoggedPartLimit, 'c'), true},
        {"a character across the bound stays whole or goes",
         std::string(kLoggedPartLimit - 1, 'd') + euro + "tail",
         std::string(kLoggedPartLimit - 1, 'd'), true},
        {"stray continuation bytes are cut anywhere",
         std::string(kLoggedPartLimit - 1, 'e') + std::string(8, '\x80'),
         std::string(kLoggedPartLimit - 1, 'e') + "\x80", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string line;
        appendLoggedPart(line, c.part);
        const std::string note = "\\[cut, " + std::to_string(c.part.size()) + " bytes]";
        EXPECT_EQ(line, escaped(c.kept) + (c.noted ? note : ""));
    }
}

// The note cannot be mistaken for a value's text: a value that looks like it is escaped.
TEST(LoggerText, ACutNoteIsNotAValuesText) {
    std::string lookalike;
    appendLoggedPart(lookalike, "\\[cut, 5000 bytes]");
    EXPECT_EQ(lookalike, "\\\\[cut, 5000 bytes]");
    EXPECT_FALSE(readBack("abc\\[cut, 5000 bytes]")) << "a reader sees a note, not text";
}

}  // namespace
