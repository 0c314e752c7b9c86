// The update run's questions as a test drives them: choices given by the test, answers from a
// script (Yes unless told otherwise), and a record of everything the run asked, told, reported
// and showed.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "engine/QvRunQuestions.h"

class CQvTestRunQuestions : public CQvRunQuestions {
public:
    QvRunChoices Choices() override { return m_choices; }
    bool Confirm(QvRunQuestion question) override {
        m_asked.push_back(question);
        auto it = m_answers.find(question);
        return it == m_answers.end() || it->second;
    }
    void Inform(QvRunNotice notice) override { m_informed.push_back(notice); }
    void Report(QvResult code) override { m_reported.push_back(code); }
    void ShowFormatChosen(bool withFullErase) override { m_shown.push_back(withFullErase ? "format+erase" : "format"); }
    void ClearProgress() override { m_shown.push_back("clear"); }
    void ShowVersions() override { m_shown.push_back("versions"); }
    void WhileWaiting() override { ++m_waits; }

    QvRunChoices m_choices;
    std::map<QvRunQuestion, bool> m_answers;
    std::vector<QvRunQuestion> m_asked;
    std::vector<QvRunNotice> m_informed;
    std::vector<QvResult> m_reported;
    std::vector<std::string> m_shown;
    int m_waits = 0;
};
