// The run sequence: loads every stored bot, creates the first bot on a first
// start, reports the media libraries, tests the downloader, loads the search
// plug-ins and starts the long-running threads.
#pragma once

#include <string>

namespace vcjuke {

// Runs once, on the timer thread armed by start-up.
void RunSequence();

// Tests the external downloader (YoutubeDLPath) with "--version" and sets
// Global().YoutubeDLAvailable.
void FinerSanityChecks();

// True when the downloader's version output names a compatible version:
// at least three "."-separated parts whose first is a year >= 2015.
// `*unknown` is set when the output has fewer than three parts.
bool DownloaderVersionCompatible(const std::string& output, bool* unknown);

}  // namespace vcjuke
