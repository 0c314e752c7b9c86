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

bool PortLess::operator()(const std::string& a, const std::string& b) const {
    // Numbers compare by value, the separators between them by place; text that is no port
    // path still sorts, by its characters.
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = a[i] >= '0' && a[i] <= '9';
        const bool db = b[j] >= '0' && b[j] <= '9';
        if (da && db) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && a[ei] >= '0' && a[ei] <= '9') ++ei;
            while (ej < b.size() && b[ej] >= '0' && b[ej] <= '9') ++ej;
            // Leading zeros do not make a number larger.
            std::size_t si = i, sj = j;
            while (si + 1 < ei && a[si] == '0') ++si;
            while (sj + 1 < ej && b[sj] == '0') ++sj;
            if (ei - si != ej - sj) return ei - si < ej - sj;
            const int c = a.compare(si, ei - si, b, sj, ej - sj);
            if (c != 0) return c < 0;
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
    return a < b;  // "1-01" and "1-1": still two keys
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
            // The first answer is the player before the update, the last one after it. Zeros
            // are what the window shows where the player gave no version.
            const std::string known = value == "000.000.000" ? std::string() : value;
            if (!row.versionSeen) row.before = known;
            row.versionSeen = true;
            row.after = known;
        } else if (key == "upgrade") {
            row.upgrade = value;
        } else if (key == "serial") {
            row.serial = value;
        } else if (key == "chip") {
            row.chip = value;
        } else if (key == "player" && value == "lost") {
            row.lost = true;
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
    const Phase last = row.last;
    const std::string slot = row.slot;
    row = PortRow{};
    row.port = port;
    row.slot = slot;
    row.last = last;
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
    row.last = row.phase;
    if (status == 0) {
        ++m_succeeded;
        row.done = row.range;
    } else {
        ++m_failed;
    }
}

void Board::Waiting(const std::string& port, const std::string& family) {
    PortRow& row = Row(port);
    PortRow fresh;
    fresh.port = port;
    fresh.slot = row.slot;
    fresh.runs = row.runs;
    fresh.last = row.last;
    fresh.family = family;
    row = fresh;
    m_partial.erase(port);
}

int Board::FailedPorts() const {
    return static_cast<int>(std::count_if(m_rows.begin(), m_rows.end(),
                                          [](const auto& r) { return r.second.last == Phase::Failed; }));
}

int Board::Running() const {
    return static_cast<int>(std::count_if(m_rows.begin(), m_rows.end(),
                                          [](const auto& r) { return r.second.phase == Phase::Running; }));
}

namespace {

// Cuts a line to at most width characters (0: no limit); a terminal that wraps at its last
// column never sees a line that fills it.
std::string Clip(const std::string& line, std::size_t width) {
    if (width == 0) return line;
    std::string out = Fit(line, width - 1);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// The widths of the columns before RESULT, for a terminal of the given width.
struct Layout {
    std::size_t port, family, mode, step, bar, time;
};

Layout LayoutFor(std::size_t width, std::size_t portWidth) {
    // Wide terminals get the full columns; below 120 columns the step and the bar shrink, and
    // below 100 the bar gives way to the percent alone, so that 80 columns leave the result
    // column room for "FAILED (25) player disconnected".
    if (width == 0 || width >= 120) return {std::max<std::size_t>(portWidth, 10), 8, 4, 30, 20, 7};
    if (width >= 100) return {std::max<std::size_t>(portWidth, 6), 6, 4, 24, 10, 7};
    return {std::max<std::size_t>(portWidth, 5), 6, 3, 16, 0, 5};
}

int Priority(Phase p) {
    switch (p) {
        case Phase::Running: return 0;
        case Phase::Failed: return 1;
        case Phase::Waiting: return 2;
        case Phase::Succeeded: return 3;
    }
    return 3;
}

}  // namespace

std::string FailureText(int status, const std::string& meaning) {
    // 22: the device is not connected, it went away during the run.
    if (status == 22) return "player disconnected";
    return meaning;
}

std::vector<std::string> Board::Table(std::uint64_t nowMs, bool draining, const Header& header, std::size_t width,
                                      std::size_t height) const {
    std::vector<std::string> lines;
    const bool wide = width == 0 || width >= 120;
    std::vector<std::string> parts;
    parts.push_back(wide ? "QvUpdater station" : "QvUpdater");
    if (!header.kit.empty()) parts.push_back("kit " + header.kit);
    if (wide) {
        parts.push_back("Passed: " + std::to_string(m_succeeded));
        parts.push_back("Failed: " + std::to_string(m_failed));
        parts.push_back("In progress: " + std::to_string(Running()));
    } else {
        parts.push_back("passed " + std::to_string(m_succeeded));
        parts.push_back("failed " + std::to_string(m_failed));
        parts.push_back("running " + std::to_string(Running()));
    }
    if (header.expect > 0) {
        const std::string count = std::to_string(header.present) + " of " + std::to_string(header.expect);
        parts.push_back(wide ? "Players: " + count : count);
    }
    if (header.elapsedMs > 0) {
        parts.push_back(Elapsed(header.elapsedMs));
        // Players per hour once there is something to divide.
        if (m_succeeded > 0 && header.elapsedMs >= 1000) {
            const std::uint64_t perHour = static_cast<std::uint64_t>(m_succeeded) * 3600000u / header.elapsedMs;
            parts.push_back(std::to_string(perHour) + "/h");
        }
    }
    if (draining) parts.push_back(wide ? "(stopping: running updates finish; Ctrl-C again stops them)" : "(stopping; Ctrl-C again stops the updates)");
    std::string head;
    for (const auto& part : parts) head += (head.empty() ? "" : wide ? "   " : "  ") + part;
    lines.push_back(Clip(head, width));

    // A port column wide enough for the longest port (with its slot name), within reason.
    std::size_t portWidth = 4;
    auto portText = [](const PortRow& row) { return row.slot.empty() ? row.port : row.slot + " " + row.port; };
    for (const auto& [port, row] : m_rows) portWidth = std::max(portWidth, std::min<std::size_t>(portText(row).size(), 20));
    const Layout l = LayoutFor(width, portWidth);
    lines.push_back(Clip(Fit("PORT", l.port) + " " + Fit("FAMILY", l.family) + " " + Fit("MODE", l.mode) + " " +
                             Fit("STEP", l.step) + " " + (l.bar ? Fit("PROGRESS", l.bar + 7) : Fit("DONE", 4)) + " " +
                             Fit("TIME", l.time) +
                             " RESULT",
                         width));

    // Which rows fit: all of them, or as many as the height leaves beside the two head lines
    // and one summary line, the running and failed ones first.
    std::vector<const PortRow*> shown;
    for (const auto& entry : m_rows) shown.push_back(&entry.second);
    std::vector<const PortRow*> hidden;
    if (height > 0 && shown.size() + 2 > height) {
        const std::size_t room = height > 3 ? height - 3 : 0;
        std::vector<const PortRow*> byPriority = shown;
        std::stable_sort(byPriority.begin(), byPriority.end(),
                         [](const PortRow* a, const PortRow* b) { return Priority(a->phase) < Priority(b->phase); });
        std::vector<const PortRow*> keep(byPriority.begin(), byPriority.begin() + static_cast<std::ptrdiff_t>(room));
        hidden.assign(byPriority.begin() + static_cast<std::ptrdiff_t>(room), byPriority.end());
        shown.clear();
        for (const auto& entry : m_rows) {
            if (std::find(keep.begin(), keep.end(), &entry.second) != keep.end()) shown.push_back(&entry.second);
        }
    }
    for (const PortRow* r : shown) {
        const PortRow& row = *r;
        const std::uint64_t end = row.phase == Phase::Running ? nowMs : row.endMs;
        const std::string elapsed = row.startMs ? Elapsed(end > row.startMs ? end - row.startMs : 0) : "";
        char percent[8];
        std::snprintf(percent, sizeof percent, "%3d%%", row.Percent());
        std::string result = PhaseText(row.phase);
        if (row.phase == Phase::Failed) result += " (" + std::to_string(row.status) + ") " + FailureText(row.status, row.meaning);
        if (row.phase == Phase::Succeeded && !row.after.empty()) result += " " + row.after;
        lines.push_back(Clip(Fit(portText(row), l.port) + " " + Fit(row.family, l.family) + " " + Fit(row.mode, l.mode) +
                                 " " + Fit(row.step, l.step) + " " +
                                 (l.bar ? Bar(row.Percent(), static_cast<int>(l.bar)) + " " : std::string()) + percent +
                                 " " + Fit(elapsed, l.time) + " " + result,
                             width));
    }
    if (!hidden.empty()) {
        int counts[4] = {0, 0, 0, 0};
        for (const PortRow* r : hidden) ++counts[static_cast<int>(r->phase)];
        std::string more = "... " + std::to_string(hidden.size()) + " more ports:";
        const char* names[4] = {"waiting", "running", "OK", "failed"};
        bool first = true;
        for (int p : {1, 3, 0, 2}) {
            if (counts[p] == 0) continue;
            more += std::string(first ? " " : ", ") + std::to_string(counts[p]) + " " + names[p];
            first = false;
        }
        lines.push_back(Clip(more, width));
    }
    // A terminal of a line or two gets what fits of the head.
    if (height > 0 && lines.size() > height) lines.resize(height);
    return lines;
}

std::string Board::PlainLine(const PortRow& row, std::uint64_t nowMs) const {
    const std::uint64_t end = row.phase == Phase::Running ? nowMs : row.endMs;
    std::string line = "[" + row.port + "] " + (row.slot.empty() ? "" : row.slot + " ") + (row.family.empty() ? "" : row.family + " ") +
                       (row.mode.empty() ? "" : row.mode + " ") + std::to_string(row.Percent()) + "% " +
                       (row.startMs ? Elapsed(end > row.startMs ? end - row.startMs : 0) : "0:00");
    if (row.phase == Phase::Running) {
        if (!row.step.empty()) line += " " + row.step;
    } else {
        line += std::string(" ") + PhaseText(row.phase);
        if (row.phase == Phase::Failed) line += " (" + std::to_string(row.status) + ") " + FailureText(row.status, row.meaning);
    }
    return line;
}

std::size_t DisplayWidth(const std::string& text) {
    std::size_t chars = 0;
    for (char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;  // not a continuation byte
    }
    return chars;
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
