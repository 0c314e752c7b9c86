// The production-line station's board: one row per USB port with what the update running there
// reports, the counters and the terminal table.
// The station process (app/) starts one worker process per player and feeds the board what
// the workers write on their pipes; this part knows nothing of processes or terminals.
//
// The workers' line protocol, one line per event, UTF-8, fields separated by one blank:
//   QVP1 op <text>                 a step begins
//   QVP1 overall <done> <range>    overall progress
//   QVP1 mode <code>               the player's mode (MSC, UPD, RCV, HID, MTP, LIM)
//   QVP1 fact <key> <value>        current, upgrade, serial, chip; "player lost" when the
//                                  player left the bus during the run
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

// Port paths in the order of their numbers: bus, then each port ("1-2" before "1-10", and a
// hub's port before the ports below it).
struct PortLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

struct PortRow {
    std::string port;
    std::string slot;        // the name the line gives the port ("A1"), empty when none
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
    bool versionSeen = false;  // the worker told a version (before is the first one it told)
    std::string upgrade;     // the firmware files' product version
    std::string serial;
    std::string chip;
    std::string logPath;
    bool lost = false;       // the player left the bus during the run
    int runs = 0;            // updates started on this port
    // The result of the last update that ended on this port (Waiting when none did yet); kept
    // while a new player waits or runs there.
    Phase last = Phase::Waiting;
    // 0..100; a finished success shows 100.
    int Percent() const;
};

// What the table's header says besides the counters.
struct TableHeader {
    std::string kit;              // the kit's version
    std::uint64_t elapsedMs = 0;  // since the station started
    int expect = 0;               // players expected (0: no count given)
    int present = 0;              // players present now
};

class Board {
public:
    PortRow& Row(const std::string& port);
    const PortRow* Find(const std::string& port) const;
    const std::map<std::string, PortRow, PortLess>& Rows() const { return m_rows; }

    // A worker's output: complete lines are applied, a partial line waits for the rest.
    // True when a row changed.
    bool Feed(const std::string& port, const std::string& bytes);
    bool ApplyLine(const std::string& port, const std::string& line);

    void Started(const std::string& port, const std::string& family, const std::string& logPath,
                 std::uint64_t nowMs);
    void Finished(const std::string& port, int status, const std::string& meaning, std::uint64_t nowMs);
    // A player appeared on the port and waits for its update: the row shows nothing of the
    // player that was there before.
    void Waiting(const std::string& port, const std::string& family);
    void SetSlot(const std::string& port, const std::string& slot) { Row(port).slot = slot; }

    // Updates that ended well or not (every run counts).
    int Succeeded() const { return m_succeeded; }
    int Failed() const { return m_failed; }
    int Running() const;
    // Ports whose last update failed: a failure redone successfully is no longer one.
    int FailedPorts() const;

    using Header = TableHeader;
    // The table: a header line with the counters, a column line, one line per port. Within
    // width columns (0: no limit) and height lines (0: no limit): the result column is cut,
    // and rows that do not fit are summed up in one last line, the running and failed ones
    // shown first.
    std::vector<std::string> Table(std::uint64_t nowMs, bool draining, const Header& header = {},
                                   std::size_t width = 0, std::size_t height = 0) const;
    // One plain line for a row (when standard error is not a terminal).
    std::string PlainLine(const PortRow& row, std::uint64_t nowMs) const;

private:
    std::map<std::string, PortRow, PortLess> m_rows;
    std::map<std::string, std::string> m_partial;
    int m_succeeded = 0;
    int m_failed = 0;
};

// Characters (code points) of UTF-8 text: the columns it takes on a terminal.
std::size_t DisplayWidth(const std::string& text);
// Text of a duration "m:ss" (or "h:mm:ss").
std::string Elapsed(std::uint64_t ms);
// What the table and the plain lines say of a failed update: the meaning of its status, in the
// station's own words for a player that left the bus during the run.
std::string FailureText(int status, const std::string& meaning);
// ISO 8601 UTC time of wall-clock milliseconds ("2026-12-31T10:00:00Z").
std::string IsoTime(std::uint64_t ms);

}  // namespace qvstation
