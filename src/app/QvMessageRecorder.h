// A message sink that shows nothing: it keeps every box asked for and answers with a
// prepared button code. Runs without a window (tests, and unattended runs without a display).
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "ui/QvMessageSink.h"

class CQvMessageRecorder : public CQvMessageSink {
public:
    struct Box {
        std::uint8_t kind = 0;
        std::string message;
        std::string details;
        bool withDetails = false;  // asked for through ShowMessageWithDetails
        QWidget* parent = nullptr;
    };

    int ShowMessage(std::uint8_t kind, const std::string& message, QWidget* parent) override {
        return Add({kind, message, "", false, parent});
    }
    int ShowMessageWithDetails(std::uint8_t kind, const std::string& message,
                               const std::string& details, QWidget* parent) override {
        return Add({kind, message, details, true, parent});
    }

    // The answers of the next boxes, in order; once used up, a box answers 1 (OK), or 6 (Yes)
    // for a question.
    void QueueAnswer(int buttonCode) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answers.push_back(buttonCode);
    }
    std::vector<Box> Boxes() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_boxes;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_boxes.clear();
        m_answers.clear();
    }

private:
    int Add(Box box) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const std::uint8_t kind = box.kind;
        m_boxes.push_back(std::move(box));
        if (!m_answers.empty()) {
            const int answer = m_answers.front();
            m_answers.pop_front();
            return answer;
        }
        return kind == MsgOption ? kMsgResultYes : kMsgResultOk;
    }

    mutable std::mutex m_mutex;
    std::vector<Box> m_boxes;
    std::deque<int> m_answers;
};
