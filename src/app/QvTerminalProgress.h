// What a terminal user sees of a run with --progress, and what --json keeps of it.
//
// CQvTerminalProgress prints the step texts the window shows, with the overall percent, on
// standard error: one line redrawn in place on a terminal, one plain line per step otherwise,
// and at the end a result line ("Complete", or the error text and the exit status).
// CQvRunRecorder collects the versions before and after a run and its options word for the
// result record.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "engine/QvRunObserver.h"

class CQvTerminalProgress : public CQvRunObserver {
public:
    // fd: where the lines go. inPlace: redraw one line (a terminal); width: the terminal's
    // columns (0: unknown), lines are cut to fit so that a redraw never wraps.
    CQvTerminalProgress(int fd, bool inPlace, int width = 0);
    // Whether fd is a terminal, and its width in columns (0 when unknown).
    static bool IsTerminal(int fd, int& width);

    void OnRunBegin() override;
    void OnRunEnd(std::uint16_t updateOptions) override;
    void OnOverallSteps(std::int32_t steps) override;
    void OnOperation(std::int32_t operationId, const std::string& text) override;

    // The overall percent shown now: 0 outside a run, 100 once "Complete" was shown.
    int Percent() const;
    // Whether a run has begun since construction.
    bool RanUpdate() const;
    // The last line: resultText alone for status 0 ("Complete" in the user's language), else
    // the error text followed by the exit status. Ends a line drawn in place.
    void Finish(int status, const std::string& resultText);

    // "[ 42%] text", cut to width columns when width is not 0.
    static std::string FormatLine(int percent, const std::string& text, int width);

private:
    void Write(const std::string& bytes);
    int PercentLocked() const;

    int m_fd;
    bool m_inPlace;
    int m_width;
    mutable std::mutex m_mutex;
    bool m_running = false;
    bool m_ranUpdate = false;
    bool m_complete = false;
    bool m_lineOpen = false;  // an in-place line is on the screen without its line end
    std::int32_t m_steps = 0;
    std::int32_t m_done = 0;
    std::string m_lastLine;
};

class CQvRunRecorder : public CQvRunObserver {
public:
    void OnRunBegin() override;
    void OnRunEnd(std::uint16_t updateOptions) override;
    void OnVersions(const std::string& current, const std::string& upgrade) override;
    // The first step that changes the player: a version shown before it is the player's
    // before the run, not after it.
    void OnOperation(std::int32_t operationId, const std::string& text) override;

    struct Result {
        bool ran = false;
        std::string versionBefore;  // the last one shown before the (last) run began
        // The last one shown after the run began changing the player (before that, the one
        // shown after it began); empty when none was. A version the player could not give (a
        // player in limited mode shows 000.000.000) is empty too.
        std::string versionAfter;
        std::string upgradeVersion;
        std::uint16_t updateOptions = 0;
        bool changed = false;       // the run began changing the player (an erase, a write)
    };
    Result Get() const;

private:
    mutable std::mutex m_mutex;
    bool m_running = false;
    bool m_changing = false;  // the run has begun changing the player
    std::string m_lastShown;
    Result m_result;
};
