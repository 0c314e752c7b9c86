// A small owner for tests of the device, drive and component classes: it records every log
// line and every progress call, keeps its own error record, and hands out whatever
// configuration and texts the test gives it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/QvBase.h"
#include "foundation/QvFormat.h"
#include "foundation/QvOwner.h"
#include "foundation/QvProgress.h"
#include "platform/QvPlatform.h"

class CQvTestLogger : public CQvBaseToLogger {
public:
    CQvTestLogger() : CQvBaseToLogger("CQvTestLogger") {}
    QvResult Log(const std::string& text) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(text);
        return 0;
    }
    // FALSE: as a logger without an open log (callers may leave their lines out).
    bool IsWriting() const override { return m_writing; }
    bool m_writing = true;
    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    // Lines that start with the prefix.
    std::vector<std::string> LinesStartingWith(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const std::string& line : Lines())
            if (line.rfind(prefix, 0) == 0) out.push_back(line);
        return out;
    }
    bool Contains(const std::string& line) const {
        for (const std::string& l : Lines())
            if (l == line) return true;
        return false;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// Records progress calls as text ("BeginDriveOperation(40,3,3)", "Step(1)"); the zero steps of
// waiting callers are only counted.
class CQvTestProgress : public CQvProgress {
public:
    void SetOverallSteps(std::int32_t steps) override { Add(QvFormat("SetOverallSteps(%d)", steps)); }
    void BeginDriveOperation(std::int32_t op, std::int32_t range, std::int32_t drive) override {
        Add(QvFormat("BeginDriveOperation(%d,%d,%d)", op, range, drive));
    }
    void BeginOperation(std::int32_t op, std::int32_t range) override { Add(QvFormat("BeginOperation(%d,%d)", op, range)); }
    void Step(std::int32_t count) override {
        if (count == 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_zeroSteps;
            return;
        }
        Add(QvFormat("Step(%d)", count));
    }
    void StepOverall() override { Add("StepOverall()"); }
    void ShowDeviceMode() override { Add("ShowDeviceMode()"); }
    // As a shown window does by default; FALSE as a run without a window to service.
    bool NeedsStepsWhileWaiting() const override { return m_needsSteps; }
    bool m_needsSteps = true;

    std::vector<std::string> Calls() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    std::uint64_t ZeroSteps() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_zeroSteps;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.clear();
        m_zeroSteps = 0;
    }

private:
    void Add(const std::string& call) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(call);
    }
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
    std::uint64_t m_zeroSteps = 0;
};

// Texts by id and device error texts by code, as the test sets them. An unknown device code
// answers the text of string 3621 and -65, as the real text layer does.
class CQvTestResource : public CQvBaseToResource {
public:
    QvResult GetDeviceErrorText(std::uint16_t code, std::string& text) override {
        auto it = m_deviceTexts.find(code);
        if (it != m_deviceTexts.end()) {
            text = it->second;
            return 0;
        }
        GetString(3621, text);
        return QV_E_UNKNOWN_DEVICE_CODE;
    }
    QvResult GetString(std::uint32_t id, std::string& text) override {
        auto it = m_strings.find(id);
        if (it == m_strings.end()) return QV_E_LOAD_STRING;
        text = it->second;
        return 0;
    }
    std::map<std::uint16_t, std::string> m_deviceTexts;
    std::map<std::uint32_t, std::string> m_strings{{3621, "Device reported an undefined sense code"}};
};

class CQvTestOwner : public CQvOwner {
public:
    CQvError* GetError() override { return &m_error; }
    CQvBaseToLogger* GetLogger() override { return &m_logger; }
    CQvProgress* GetProgress() override { return m_progressEnabled ? &m_progress : nullptr; }
    CQvConfigInfo* GetConfig() override { return m_config; }
    CQvBaseToResource* GetResource() override { return m_resourceEnabled ? &m_resource : nullptr; }
    CQvBaseToCmdLineProcessor* GetCmdLine() override { return m_cmdLine; }
    std::uint16_t GetFirmwareLanguage() override { return m_firmwareLanguage; }
    qvplat::QvEvent* GetStopEvent() override { return &m_stopEvent; }

    std::vector<std::string> Lines() const { return m_logger.Lines(); }

    CQvError m_error;
    CQvTestLogger m_logger;
    CQvTestProgress m_progress;
    CQvTestResource m_resource;
    CQvConfigInfo* m_config = nullptr;
    CQvBaseToCmdLineProcessor* m_cmdLine = nullptr;
    std::uint16_t m_firmwareLanguage = 0x0409;
    qvplat::QvEvent m_stopEvent;
    bool m_progressEnabled = true;
    bool m_resourceEnabled = true;
};
