#include "app/QvTerminalProgress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "foundation/QvProgress.h"

namespace {

// The operations that the window's overall bar does not count: the idle states between runs.
bool IsIdleOperation(std::int32_t op) {
    return op == QvOp::Initializing77 || op == QvOp::Ready || op == QvOp::PleaseConnect || op == QvOp::Searching;
}

// text cut to at most columns characters (UTF-8 aware, one column per character).
std::string CutToColumns(const std::string& text, int columns) {
    if (columns <= 0) return text;
    int count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) == 0x80) continue;  // continuation byte
        if (count == columns) return text.substr(0, i);
        ++count;
    }
    return text;
}

}  // namespace

CQvTerminalProgress::CQvTerminalProgress(int fd, bool inPlace, int width)
    : m_fd(fd), m_inPlace(inPlace), m_width(width) {}

bool CQvTerminalProgress::IsTerminal(int fd, int& width) {
    width = 0;
    if (!::isatty(fd)) return false;
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0) width = ws.ws_col;
    return true;
}

std::string CQvTerminalProgress::FormatLine(int percent, const std::string& text, int width) {
    char head[16];
    std::snprintf(head, sizeof head, "[%3d%%] ", std::clamp(percent, 0, 100));
    return CutToColumns(head + text, width);
}

void CQvTerminalProgress::Write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(m_fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nobody reads any more; the run goes on
        done += static_cast<std::size_t>(n);
    }
}

int CQvTerminalProgress::PercentLocked() const {
    if (m_complete) return 100;
    if (!m_ranUpdate || m_steps <= 0) return 0;
    // The window's bar wraps when a run takes more steps than announced; the percent stays
    // below 100 until the run is complete.
    return std::min(99, static_cast<int>(static_cast<std::int64_t>(m_done) * 100 / m_steps));
}

int CQvTerminalProgress::Percent() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return PercentLocked();
}

bool CQvTerminalProgress::RanUpdate() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ranUpdate;
}

void CQvTerminalProgress::OnRunBegin() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_running = true;
    m_ranUpdate = true;
    m_complete = false;
    m_steps = 0;
    m_done = 0;
}

void CQvTerminalProgress::OnRunEnd(std::uint16_t) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_running = false;
}

void CQvTerminalProgress::OnOverallSteps(std::int32_t steps) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_steps = steps;
}

void CQvTerminalProgress::OnOperation(std::int32_t operationId, const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_running && !IsIdleOperation(operationId)) ++m_done;
    if (operationId == QvOp::Complete) m_complete = true;
    if (text.empty()) return;
    const int width = m_inPlace && m_width > 1 ? m_width - 1 : 0;
    const std::string line = FormatLine(PercentLocked(), text, width);
    if (line == m_lastLine) return;
    m_lastLine = line;
    if (m_inPlace) {
        Write("\r" + line + "\033[K");
        m_lineOpen = true;
    } else {
        Write(line + "\n");
    }
}

void CQvTerminalProgress::Finish(int status, const std::string& resultText) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string line = resultText;
    if (status != 0) {
        char tail[32];
        std::snprintf(tail, sizeof tail, " (exit status %d)", status);
        line += tail;
    }
    if (m_inPlace && m_lineOpen) {
        Write("\r\033[K" + line + "\n");
    } else {
        Write(line + "\n");
    }
    m_lineOpen = false;
}

void CQvRunRecorder::OnRunBegin() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_running = true;
    m_changing = false;
    m_result.changed = false;
    m_result.ran = true;
    m_result.versionBefore = m_lastShown;
    m_result.versionAfter.clear();
}

void CQvRunRecorder::OnRunEnd(std::uint16_t updateOptions) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_running = false;
    m_result.updateOptions = updateOptions;
}

void CQvRunRecorder::OnOperation(std::int32_t operationId, const std::string&) {
    // Erasing, the drive table, the per-drive erases and writes, the data area's formatting.
    const bool changes = operationId == QvOp::Erasing || operationId == QvOp::AllocatingTable ||
                         (operationId >= QvOp::DriveEraseHidden && operationId <= QvOp::WritingDirectory &&
                          operationId != QvOp::Verifying);
    if (!changes) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_running && !m_changing) {
        m_changing = true;
        m_result.changed = true;
        m_result.versionAfter.clear();
    }
}

void CQvRunRecorder::OnVersions(const std::string& current, const std::string& upgrade) {
    // The version boxes show zeros where the player gave no version.
    const std::string known = current == "000.000.000" ? std::string() : current;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_result.upgradeVersion = upgrade;
    if (m_running) {
        m_result.versionAfter = known;
    } else {
        m_lastShown = known;
    }
}

CQvRunRecorder::Result CQvRunRecorder::Get() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_result;
}
