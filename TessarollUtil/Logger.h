// The bottom layer of all logging: settings from the shared ini file (LoggerIni.h), dated and
// rotated log files (LoggerFiles.h), one time-stamped line per call with its text escaped and
// bounded (LoggerText.h), serialised across processes by "Global\VZLog" (LoggerLock.h).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "TessarollUtil/LoggerIni.h"

// Reads "Log File", "Log MaxSize" and "Log Level" from the [ZEFAGPKITessaroll] section of
// `iniName` (a path, or a bare name searched in the Windows folder, the home folder and the
// temporary folder). Returns -1 when logging is already enabled, else the status of reading
// "Log Level" (0: logging is on).
int initLog(const char* iniName);

// 0 when written, -2 when `level` is above the configured level. The formatted text is one
// part of the line (see logLine).
int logPrint(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// One line of `parts`, each escaped and cut (appendLoggedPart), then `note` as it is: only
// the logger's own notes, never a caller's text. Returns as logPrint.
int logLine(int level, std::initializer_list<std::string_view> parts, std::string_view note = {});
// Turns the logger off (used by disableLog): clears `enabled`, sets the level to 0 and
// opens the log mutex again.
void resetLogger();
// The configured level, for callers that filter before formatting (the server library's logger).
int32_t currentLogLevel();
// The current log file name (date, and rotation index once a file passed "Log MaxSize") and
// the time stamp of the line about to be written. Starting a new file, it goes on from the
// last index of the day's files and removes the oldest beyond kKeptLogFiles.
void buildLogFileName(std::string& fileName, std::string& timeStamp);
// The warnings followed for repeats (see Log.h), kept with the logger's settings.
class RepeatedLines;
RepeatedLines& repeatedLogLines();
// Tests only: back to the state of a fresh process (off, no settings, rotation index 0).
void resetLoggerForTests();
// Frees the settings and the handle of "Global\VZLog", for a plug-in copy that is being
// unloaded; no other thread of the copy may log any more. Programs never call it.
void releaseLogger();
