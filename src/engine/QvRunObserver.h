// Someone besides the window who follows what the window shows of an update run: the progress
// line in a terminal, the result record. It is called from whichever thread reports (the watch
// thread during scans, the window's thread during a run), so an observer locks for itself.
#pragma once

#include <cstdint>
#include <string>

class CQvRunObserver {
public:
    virtual ~CQvRunObserver() = default;
    // An update run starts (before its first step) and ends (before "Complete" or "Error" is
    // shown); updateOptions is the options word the run used, 0 when nothing was written.
    virtual void OnRunBegin() {}
    virtual void OnRunEnd(std::uint16_t updateOptions) { (void)updateOptions; }
    // The number of steps of the run that is under way.
    virtual void OnOverallSteps(std::int32_t steps) { (void)steps; }
    // The status line shows the text of an operation (in the user's language; may be empty).
    virtual void OnOperation(std::int32_t operationId, const std::string& text) {
        (void)operationId;
        (void)text;
    }
    // The version boxes show the player's current and the files' upgrade version.
    virtual void OnVersions(const std::string& current, const std::string& upgrade) {
        (void)current;
        (void)upgrade;
    }
    // The overall bar moved: done of steps.
    virtual void OnOverallProgress(std::int32_t done, std::int32_t steps) {
        (void)done;
        (void)steps;
    }
    // The player was found in a mode: its three-letter code ("MSC", "UPD", "RCV", "HID", ...).
    virtual void OnMode(const std::string& mode) { (void)mode; }
    // A fact of the player the window learned: "chip" (the chip's major revision, hex).
    virtual void OnFact(const std::string& key, const std::string& value) {
        (void)key;
        (void)value;
    }
};
