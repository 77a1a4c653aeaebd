#pragma once

#include <signal.h>

#include <optional>

namespace orvalis {

// Runs the application with its face in the desktop's tray until it quits
// from the menu or `stopSignals` arrive (they must be blocked in every
// thread). Answers the exit code; nullopt, having said why in one line,
// when the session has no display or no tray host, for the caller to run
// headless instead. Main thread.
std::optional<int> runInTray(int& argc, char** argv, const sigset_t& stopSignals);

}  // namespace orvalis
