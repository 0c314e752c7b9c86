// What an update run tells whoever watches it from outside the window: the production-line
// station that started it (over a pipe), a terminal. The window calls the installed report as
// it shows each step; without one nothing is reported. Calls may come from any thread.
#pragma once

#include <string>

class CQvRunReport {
public:
    virtual ~CQvRunReport() = default;
    // The text of the step that begins ("Erasing media...").
    virtual void Operation(const std::string& text) = 0;
    // Overall progress: position steps done of range.
    virtual void Overall(int position, int range) = 0;
    // The player's mode code ("MSC", "UPD", "RCV", "HID", "MTP", "LIM").
    virtual void Mode(const std::string& mode) = 0;
    // A fact of the player or the firmware files: "current" (the player's product version),
    // "upgrade" (the files' product version), "serial", "chip".
    virtual void Fact(const std::string& key, const std::string& value) = 0;
};

// The report of this process; nullptr when none is installed.
CQvRunReport* QvGetRunReport();
void QvSetRunReport(CQvRunReport* report);
