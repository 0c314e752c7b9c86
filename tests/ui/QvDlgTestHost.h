// A host for the main window in tests: options, texts in a chosen language, message boxes
// that answer from a script and remember what was asked, and a log kept in memory.
#pragma once

#include <QApplication>
#include <QTest>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/QvConfigInfo.h"
#include "engine/QvUpdater.h"
#include "foundation/QvBase.h"
#include "resources/QvResource.h"
#include "ui/QvDlgHost.h"
#include "ui/QvMessageSink.h"
#include "ui/QvUpdaterDlg.h"

namespace qvtest {

// One Qt application for the test program, on the offscreen platform unless the environment
// chose another one (a screenshot run under Xvfb).
class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "test_ui";
        static char* argv[] = {name, nullptr};
        m_app = std::make_unique<QApplication>(argc, argv);
    }
    void TearDown() override { m_app.reset(); }

private:
    std::unique_ptr<QApplication> m_app;
};

class MemoryLogger : public CQvBaseToLogger {
public:
    QvResult Log(const std::string& text) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(text);
        return 0;
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    bool Has(const std::string& text) {
        for (const std::string& l : Lines())
            if (l == text) return true;
        return false;
    }
    bool HasPrefix(const std::string& text) {
        for (const std::string& l : Lines())
            if (l.rfind(text, 0) == 0) return true;
        return false;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

class TestHost : public CQvDlgHost, public CQvMessageSink {
public:
    TestHost(CQvConfigInfo* config, std::uint16_t langId) : m_resource(config, langId), m_config(config) {}

    const QvDlgOptions& Options() const override { return m_options; }
    CQvResource& Resource() override { return m_resource; }
    CQvMessageSink& Messages() override { return *this; }
    void ReportError(QvResult code, QWidget*) override {
        m_reported.push_back(code);
        if (m_logger) m_logger->Log("ERROR " + std::to_string(code));
    }
    void ReportPlayerLost(QWidget*) override {
        ++m_playerLost;
        if (m_logger) m_logger->Log("PLAYER LOST");
    }

    int ShowMessage(std::uint8_t kind, const std::string& message, QWidget*) override {
        m_asked.push_back(message);
        if (kind != MsgOption) return kMsgResultOk;
        auto it = m_answers.find(message);
        return it == m_answers.end() ? kMsgResultYes : it->second;
    }
    int ShowMessageWithDetails(std::uint8_t kind, const std::string& message, const std::string&,
                               QWidget* parent) override {
        return ShowMessage(kind, message, parent);
    }

    // A chosen kit folder is taken as it is.
    bool UseKitFolder(const std::string& folder, std::string&) override {
        m_kitFolders.push_back(folder);
        if (m_config) m_config->SetKitFolder(folder);
        return true;
    }

    std::string Str(std::uint32_t id) {
        std::string t;
        m_resource.GetString(id, t);
        return t;
    }
    void Answer(std::uint32_t id, int answer) { m_answers[Str(id)] = answer; }
    bool WasAsked(std::uint32_t id) {
        const std::string t = Str(id);
        for (const std::string& a : m_asked)
            if (a == t) return true;
        return false;
    }

    QvDlgOptions m_options;
    CQvResource m_resource;
    MemoryLogger* m_logger = nullptr;
    std::vector<QvResult> m_reported;
    int m_playerLost = 0;
    std::vector<std::string> m_asked;
    std::map<std::string, int> m_answers;
    CQvConfigInfo* m_config = nullptr;
    std::vector<std::string> m_kitFolders;
};

// Processes events until cond holds or about ten seconds of real time have passed.
inline bool WaitFor(const std::function<bool()>& cond, int ms = 10000) {
    for (int waited = 0; waited < ms; waited += 10) {
        if (cond()) return true;
        QTest::qWait(10);
    }
    return cond();
}

}  // namespace qvtest
