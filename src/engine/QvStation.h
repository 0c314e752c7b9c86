// The production-line station's board: one row per USB port with what the update running there
// reports, the counters and the terminal table.
// The station process (app/) starts one worker process per player and feeds the board what
// the workers write on their pipes; this part knows nothing of processes or terminals.
//
// The workers' line protocol, one line per event, UTF-8, fields separated by one blank:
//   QVP1 op <text>                 a step begins
//   QVP1 overall <done> <range>    overall progress
//   QVP1 mode <code>               the player's mode (MSC, UPD, RCV, HID, MTP, LIM)
//   QVP1 fact <key> <value>        current, upgrade, serial, chip
// Other lines are not the protocol's and are ignored.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qvstation {

inline constexpr const char* kLinePrefix = "QVP1 ";

// The protocol line of a worker event (with its newline); text with line breaks is flattened.
std::string OperationLine(const std::string& text);
std::string OverallLine(int done, int range);
std::string ModeLine(const std::string& mode);
std::string FactLine(const std::string& key, const std::string& value);

enum class Phase { Waiting, Running, Succeeded, Failed };

struct PortRow {
    std::string port;
    std::string family;      // what the device list says of the player
    std::string mode;        // three-letter mode code
    std::string step;        // the current step's text
    int done = 0;
    int range = 0;
    Phase phase = Phase::Waiting;
    int status = 0;          // exit status of the worker
    std::string meaning;     // what the status means
    std::uint64_t startMs = 0;  // wall-clock milliseconds since the epoch
    std::uint64_t endMs = 0;
    std::string before;      // the player's product version at the start of the run
    std::string after;       // ... at its end
    std::string upgrade;     // the firmware files' product version
    std::string serial;
    std::string chip;
    std::string logPath;
    int runs = 0;            // updates started on this port
    // 0..100; a finished success shows 100.
    int Percent() const;
};

class Board {
public:
    PortRow& Row(const std::string& port);
    const PortRow* Find(const std::string& port) const;
    const std::map<std::string, PortRow>& Rows() const { return m_rows; }

    // A worker's output: complete lines are applied, a partial line waits for the rest.
    // True when a row changed.
    bool Feed(const std::string& port, const std::string& bytes);
    bool ApplyLine(const std::string& port, const std::string& line);

    void Started(const std::string& port, const std::string& family, const std::string& logPath,
                 std::uint64_t nowMs);
    void Finished(const std::string& port, int status, const std::string& meaning, std::uint64_t nowMs);

    int Succeeded() const { return m_succeeded; }
    int Failed() const { return m_failed; }
    int Running() const;

    // The table: a header line with the counters, a column line, one line per port.
    std::vector<std::string> Table(std::uint64_t nowMs, bool draining) const;
    // One plain line for a row (when standard error is not a terminal).
    std::string PlainLine(const PortRow& row, std::uint64_t nowMs) const;

private:
    std::map<std::string, PortRow> m_rows;
    std::map<std::string, std::string> m_partial;
    int m_succeeded = 0;
    int m_failed = 0;
};

// Text of a duration "m:ss" (or "h:mm:ss").
std::string Elapsed(std::uint64_t ms);
// ISO 8601 UTC time of wall-clock milliseconds ("2026-12-31T10:00:00Z").
std::string IsoTime(std::uint64_t ms);

}  // namespace qvstation
