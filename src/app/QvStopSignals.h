// SIGINT and SIGTERM in a single run (a Ctrl-C, a logout, a shutdown): the first asks the run
// to stop at its next safe point, on a thread of its own (never inside the signal handler); a
// second one ends the process at once.
#pragma once

#include <functional>

// Installs the handlers; onFirst(signal) runs once, on a thread of its own, for the first
// SIGINT or SIGTERM. The second one ends the process with 128 + its number.
void QvInstallStopSignals(std::function<void(int)> onFirst);
// The first stop signal received, or 0.
int QvStopSignal();
// "SIGINT", "SIGTERM" or "signal N".
const char* QvStopSignalName(int signal);
