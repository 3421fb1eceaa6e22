// The files of one log: named by "Log File", the day and a rotation index, a bounded number
// of them kept, each line appended whole or not at all.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

// Files of one log that are kept when a new one is started (the new one among them); the
// oldest go.
inline constexpr int kKeptLogFiles = 10;

// "Log File" with "_YYYYMMDD" (and "_<index>" for a positive index) put in front of the
// extension: the part of the file name after its last dot, none without a dot. Cut to 127
// characters.
std::string composeLogFileName(const std::string& logFile, const std::tm& day, int32_t index);

// The highest index of the day's files of this log; -1 when there is none.
int32_t lastLogFileIndex(const std::string& logFile, const std::tm& day);

// Removes this user's oldest files of this log (by day, then index) until `keep` are left.
void removeOldestLogFiles(const std::string& logFile, int keep);

// Size of the file; -1 when there is no regular file (a link is not followed, and nothing is
// opened, so a FIFO at the name cannot hold the line up).
long measureLogFile(const std::string& name);

// The log file opened for appending when it is a regular file of this user's (made when it
// is not there); -1 otherwise, named once in a warning on standard error unless missing.
int openLogFile(const std::string& name);

// Appends `line` in one piece; a line the file system had no room for is taken back out,
// so that the next line does not join its cut end. False when it was not written.
bool appendWholeLine(int fd, std::string_view line);
