// Turning a result code into what the user sees and what the log keeps: the message and
// details texts of a code, and the report that shows them in a box and writes them to the log.
// The application object owns one and hands it the command line, the logger and the message
// boxes as they come to exist during start-up.
#pragma once

#include <string>

#include "foundation/QvBase.h"

class CQvResource;
class CQvCmdLineProcessor;
class CQvMessageSink;
class QWidget;

class CQvErrorReport {
public:
    // The texts and the error record are needed for every report; they are not owned.
    CQvErrorReport(CQvResource& resource, CQvError& error);

    // Not owned; may stay null. Without a command line a report is not silent; without a
    // logger nothing is logged; without message boxes the message goes to standard error.
    void SetCmdLine(const CQvCmdLineProcessor* cmdLine) { m_cmdLine = cmdLine; }
    void SetLogger(CQvBaseToLogger* logger) { m_logger = logger; }
    void SetMessageSink(CQvMessageSink* sink) { m_sink = sink; }

    // Message and details of a code (both start empty). forLog chooses the language of the
    // operating system's error text: the log's, or the user's.
    void GetErrorText(QvResult code, std::string& message, std::string& details, bool forLog);

    // Shows the message of the code (unless noMessageBox, silent operation, or a code that
    // shows nothing: 0, -26, -43, -54), then always writes it to the log.
    void ReportError(QvResult code, QWidget* parent, bool noMessageBox);

    // The player left during a run: says so and what to do next (reconnect it, press Start
    // again) unless silent, and always logs it.
    void ReportPlayerLost(QWidget* parent);
    // Both lines of that message.
    void GetPlayerLostText(std::string& message, bool forLog);

private:
    CQvResource& m_resource;
    CQvError& m_error;
    const CQvCmdLineProcessor* m_cmdLine = nullptr;
    CQvBaseToLogger* m_logger = nullptr;
    CQvMessageSink* m_sink = nullptr;
};
