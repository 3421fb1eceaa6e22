// The logger's settings file: the [ZEFAGPKITessaroll] section of an ini that may be trusted.
#pragma once

#include <cstdint>
#include <string>

// Status codes of readLogIniValue.
enum LogIniStatus : int {
    kLogIniFound = 0,
    kLogIniCannotOpen = 101,
    kLogIniNoSection = 102,
    kLogIniNoKey = 103,
    kLogIniTooLong = 104,
};
// Reads only an ini that iniFileIsTrusted accepts; any other cannot be opened.
int readLogIniValue(const char* key, char* buffer, int size, const char* iniPath);
// readLogIniValue into `value` through a buffer of `size` characters.
int readLogIniText(const char* key, std::string& value, int size, const std::string& path);
// True when `path` is an ini the programs may take settings from: a regular file of this
// user's or root's that nobody else may write. Any other that is there is named once per
// process in a warning line on standard error.
bool iniFileIsTrusted(const char* path);
// Decimal as atoi reads it (blanks, a sign, digits; 0 for no number), held to 32 bits.
int32_t iniDecimalValue(const std::string& text);

// Writes "Warning: <text>" on standard error, once per process for each text.
void warnOnce(const std::string& text);
