#include "engine/QvStation.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace qvstation {

namespace {

std::string Flat(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
    return out;
}

// Splits "key rest" at the first blank.
void SplitFirst(const std::string& text, std::string& first, std::string& rest) {
    const auto at = text.find(' ');
    first = text.substr(0, at);
    rest = at == std::string::npos ? std::string() : text.substr(at + 1);
}

bool ParseInt(const std::string& text, int& out) {
    if (text.empty() || text.size() > 9) return false;
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

// Cuts UTF-8 text to at most width characters (code points), padding with blanks.
std::string Fit(const std::string& text, std::size_t width) {
    std::string out;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        if (chars == width) break;
        out.append(text, i, len);
        i += len;
        ++chars;
    }
    out.append(width - chars, ' ');
    return out;
}

const char* PhaseText(Phase p) {
    switch (p) {
        case Phase::Waiting: return "waiting";
        case Phase::Running: return "running";
        case Phase::Succeeded: return "OK";
        case Phase::Failed: return "FAILED";
    }
    return "";
}

std::string Bar(int percent, int width) {
    const int filled = std::clamp(percent, 0, 100) * width / 100;
    return "[" + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(width - filled), '.') + "]";
}

}  // namespace

std::string OperationLine(const std::string& text) { return std::string(kLinePrefix) + "op " + Flat(text) + "\n"; }
std::string OverallLine(int done, int range) {
    return std::string(kLinePrefix) + "overall " + std::to_string(done) + " " + std::to_string(range) + "\n";
}
std::string ModeLine(const std::string& mode) { return std::string(kLinePrefix) + "mode " + Flat(mode) + "\n"; }
std::string FactLine(const std::string& key, const std::string& value) {
    return std::string(kLinePrefix) + "fact " + Flat(key) + " " + Flat(value) + "\n";
}

int PortRow::Percent() const {
    if (phase == Phase::Succeeded) return 100;
    if (range <= 0) return 0;
    return std::clamp(done * 100 / range, 0, 100);
}

PortRow& Board::Row(const std::string& port) {
    PortRow& row = m_rows[port];
    row.port = port;
    return row;
}

const PortRow* Board::Find(const std::string& port) const {
    const auto it = m_rows.find(port);
    return it == m_rows.end() ? nullptr : &it->second;
}

bool Board::Feed(const std::string& port, const std::string& bytes) {
    std::string& pending = m_partial[port];
    pending += bytes;
    bool changed = false;
    for (;;) {
        const auto nl = pending.find('\n');
        if (nl == std::string::npos) break;
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        changed |= ApplyLine(port, line);
    }
    // A worker that writes without line ends is not speaking the protocol; keep memory bounded.
    if (pending.size() > 4096) pending.clear();
    return changed;
}

bool Board::ApplyLine(const std::string& port, const std::string& line) {
    const std::string prefix = kLinePrefix;
    if (line.compare(0, prefix.size(), prefix) != 0) return false;
    std::string kind, rest;
    SplitFirst(line.substr(prefix.size()), kind, rest);
    PortRow& row = Row(port);
    if (kind == "op") {
        row.step = rest;
    } else if (kind == "overall") {
        std::string a, b;
        SplitFirst(rest, a, b);
        int done = 0, range = 0;
        if (!ParseInt(a, done) || !ParseInt(b, range)) return false;
        row.done = done;
        row.range = range;
    } else if (kind == "mode") {
        row.mode = rest;
    } else if (kind == "fact") {
        std::string key, value;
        SplitFirst(rest, key, value);
        if (key == "current") {
            // The first answer is the player before the update, the last one after it.
            if (row.before.empty()) row.before = value;
            row.after = value;
        } else if (key == "upgrade") {
            row.upgrade = value;
        } else if (key == "serial") {
            row.serial = value;
        } else if (key == "chip") {
            row.chip = value;
        } else {
            return false;
        }
    } else {
        return false;
    }
    return true;
}

void Board::Started(const std::string& port, const std::string& family, const std::string& logPath,
                    std::uint64_t nowMs) {
    PortRow& row = Row(port);
    const int runs = row.runs;
    row = PortRow{};
    row.port = port;
    row.family = family;
    row.logPath = logPath;
    row.phase = Phase::Running;
    row.startMs = nowMs;
    row.runs = runs + 1;
    m_partial.erase(port);
}

void Board::Finished(const std::string& port, int status, const std::string& meaning, std::uint64_t nowMs) {
    PortRow& row = Row(port);
    row.status = status;
    row.meaning = meaning;
    row.endMs = nowMs;
    row.phase = status == 0 ? Phase::Succeeded : Phase::Failed;
    if (status == 0) {
        ++m_succeeded;
        row.done = row.range;
    } else {
        ++m_failed;
    }
}

int Board::Running() const {
    return static_cast<int>(std::count_if(m_rows.begin(), m_rows.end(),
                                          [](const auto& r) { return r.second.phase == Phase::Running; }));
}

std::vector<std::string> Board::Table(std::uint64_t nowMs, bool draining) const {
    std::vector<std::string> lines;
    std::string head = "QvUpdater station   Succeeded: " + std::to_string(m_succeeded) +
                       "   Failed: " + std::to_string(m_failed) + "   Running: " + std::to_string(Running());
    if (draining) head += "   (stopping: running updates finish; Ctrl-C again stops them)";
    lines.push_back(head);
    lines.push_back(Fit("PORT", 10) + " " + Fit("FAMILY", 8) + " " + Fit("MODE", 4) + " " + Fit("STEP", 30) + " " +
                    Fit("PROGRESS", 27) + " " + Fit("TIME", 7) + " RESULT");
    for (const auto& [port, row] : m_rows) {
        const std::uint64_t end = row.phase == Phase::Running ? nowMs : row.endMs;
        const std::string elapsed = row.startMs ? Elapsed(end > row.startMs ? end - row.startMs : 0) : "";
        char percent[8];
        std::snprintf(percent, sizeof percent, "%3d%%", row.Percent());
        std::string result = PhaseText(row.phase);
        if (row.phase == Phase::Failed) result += " (" + std::to_string(row.status) + ") " + row.meaning;
        if (row.phase == Phase::Succeeded && !row.after.empty()) result += " " + row.after;
        lines.push_back(Fit(port, 10) + " " + Fit(row.family, 8) + " " + Fit(row.mode, 4) + " " + Fit(row.step, 30) + " " +
                        Bar(row.Percent(), 20) + " " + percent + " " + Fit(elapsed, 7) + " " + result);
    }
    return lines;
}

std::string Board::PlainLine(const PortRow& row, std::uint64_t nowMs) const {
    const std::uint64_t end = row.phase == Phase::Running ? nowMs : row.endMs;
    std::string line = "[" + row.port + "] " + (row.family.empty() ? "" : row.family + " ") +
                       (row.mode.empty() ? "" : row.mode + " ") + std::to_string(row.Percent()) + "% " +
                       (row.startMs ? Elapsed(end > row.startMs ? end - row.startMs : 0) : "0:00");
    if (row.phase == Phase::Running) {
        if (!row.step.empty()) line += " " + row.step;
    } else {
        line += std::string(" ") + PhaseText(row.phase);
        if (row.phase == Phase::Failed) line += " (" + std::to_string(row.status) + ") " + row.meaning;
    }
    return line;
}

std::string Elapsed(std::uint64_t ms) {
    const std::uint64_t s = ms / 1000;
    char text[32];
    if (s >= 3600) {
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                      static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
    } else {
        std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                      static_cast<unsigned long long>(s % 60));
    }
    return text;
}

std::string IsoTime(std::uint64_t ms) {
    const std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

}  // namespace qvstation
