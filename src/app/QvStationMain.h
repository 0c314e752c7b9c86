// The production-line station (`qvupdater --station`) and the port binding of a single run
// (`qvupdater --port PATH`). Both run before the window is made: the station never makes one.
#pragma once

#include <functional>
#include <string>

// True when the command line asks for the station.
bool QvIsStationCommand(int argc, char** argv);
// Runs the station until it is done (--once) or stopped; its exit status.
int QvRunStation(int argc, char** argv);

// Binds the backend to the port of --port PATH (or /port PATH) when one is given. Returns 0 to
// go on, else the exit status, after saying on standard error what was wrong.
int QvBindPortFromCommandLine(int argc, char** argv);

// A worker of the station (QVUPDATER_STATION_WORKER set) writes its progress to standard error
// in the station's line protocol, through this observer of the run; nullptr in other runs.
class CQvRunObserver;
CQvRunObserver* QvStationWorkerObserver();
// In a worker, makes SIGTERM from the station stop the run (see QvSetWorkerStopHandler).
void QvInstallStationWorkerReport();
// What a worker does when the station asks it to stop (SIGTERM): the engine's stop event is
// set so that no new wait begins, and the worker ends after the command in flight. The
// application installs it once its engine exists.
void QvSetWorkerStopHandler(std::function<void()> handler);
