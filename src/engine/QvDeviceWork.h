// The device work a window hands to someone else: the scan, the details and the update run
// done in another process (the device helper, which has the privilege the window has not),
// with every report delivered back as the calls the engine makes on the window when it runs
// in the window's own process.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine/QvRunQuestions.h"
#include "foundation/QvResult.h"

class CQvProgress;
class CQvRunObserver;
class CQvBaseToLogger;

class CQvDeviceWork {
public:
    // Where the reports go; any of them may be null.
    struct Target {
        CQvProgress* progress = nullptr;
        CQvRunQuestions* questions = nullptr;
        CQvRunObserver* observer = nullptr;
        CQvBaseToLogger* log = nullptr;
        // A detail of the player: "mode", "chip", "rom", "protocol", "serial", ...
        std::function<void(const std::string& key, const std::string& value)> detail;
        // Called while waiting (a window keeps its events serviced).
        std::function<void()> idle;
    };
    struct ScanOutcome {
        QvResult result = QV_E_DEVICE_NOT_CONNECTED;
        bool usable = false;
        bool severalPlayers = false;
        std::string current, upgrade;  // the version boxes
    };

    virtual ~CQvDeviceWork() = default;
    // A scan as the window's watch thread makes it; the reports on the calling thread.
    virtual ScanOutcome Scan(Target& target) = 0;
    // One update run with these choices (the whole run: its end status and chip reset too);
    // the run's result, options its options word. Questions go to target.questions on the
    // calling thread.
    virtual QvResult Run(const QvRunChoices& choices, Target& target, std::uint16_t& options) = 0;
    // What runs stops at its next safe point (from any thread).
    virtual void Stop() = 0;
};
