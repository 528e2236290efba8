// error.log: one line per event from every thread and process of the server.
// A line is "YYYY-MM-DD hh:mm:ss - - " + message + CR LF (local time), formed whole and written with
// one write on a descriptor opened for appending, so lines of concurrent writers never interleave.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace kovra {

// Opens (or creates) the log file for appending, never through a symbolic link and only as a regular
// file with one name. When it cannot be opened, standard error says why and later lines are lost.
// Opening again replaces the previous file.
void OpenErrorLog(const std::string& path);
// Closes the log (the core, when the service stops); later lines are lost. Safe against concurrent
// writers.
void CloseErrorLog();
// Writes one ErrorLogLine. Thread-safe; a line that cannot be written is lost.
void WriteErrorLog(std::string_view message);
// "YYYY-MM-DD hh:mm:ss" of the current local time.
std::string FormatLogTimestamp();
// The same for a given broken-down time.
std::string FormatLogTimestamp(const std::tm& time);

// Appends stamp + " - - " + text + CR LF to an append-mode descriptor with one write; failed when
// the line could not be written whole.
platform::Status AppendStampedLine(int fd, std::string_view text);

// Gathering: a thread that handles many requests in a row (an I/O thread) keeps its lines for a
// moment and writes each descriptor's lines with one write when it has finished a round of work.
// Makes AppendStampedLineGathered keep lines on the calling thread from now on.
void GatherStampedLinesOnThisThread();
// As AppendStampedLine, but kept until WriteGatheredLines on a gathering thread (or until 32 KiB
// have gathered for the descriptor). The descriptor must stay open until then. Lines that cannot be
// written (a full disk) are reported in error.log, once per interval for all logs together.
void AppendStampedLineGathered(int fd, std::string_view text);
// Writes what the calling thread has gathered.
void WriteGatheredLines();

}  // namespace kovra
