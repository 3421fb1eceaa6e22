// How a text is put into a log line: every byte reads back exactly, nothing can begin a
// line of its own, and no part of a line is longer than a bound.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Bytes of one part of a line (a message, a value) that are written; the rest is left out
// and the part's full length noted.
inline constexpr std::size_t kLoggedPartLimit = 4096;

// Appends `text` with a backslash written "\\", line feed, carriage return and tab written
// "\n", "\r", "\t", and as "\xNN" per byte: every other C0 control and DEL, the C1 controls
// (raw or UTF-8), U+2028, U+2029 and every byte that is not part of well-formed UTF-8.
void appendEscaped(std::string& line, std::string_view text);

// appendEscaped of at most kLoggedPartLimit bytes of `part` (never splitting a UTF-8
// character); a longer part is followed by "\[cut, <length> bytes]", which no escaped text
// can contain.
void appendLoggedPart(std::string& line, std::string_view part);
