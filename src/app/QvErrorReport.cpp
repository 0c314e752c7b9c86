/*
 * Turns a result code into a message and a details text, shows them to the user and writes them to
 * the log. ReportError asks GetErrorText for the texts twice, once for the user and once for the
 * log, because forLog can change the wording. A lost player takes the same path with a fixed
 * two-line text. Several texts draw on the shared error record m_error, so it must still describe
 * the failure when the report is made.
 */
#include "app/QvErrorReport.h"

#include <cstdio>

#include "app/QvCmdLineProcessor.h"
#include "foundation/QvFormat.h"
#include "resources/QvResource.h"
#include "ui/QvMessageSink.h"

namespace {

constexpr std::uint32_t kIdOsError = 3209;        // "Operating system reported error: "
constexpr std::uint32_t kIdScsiSense = 3208;      // "Scsi sense code: "
constexpr std::uint32_t kIdResetFailed = 3630;    // update done, device not reset
constexpr std::uint32_t kIdUndefinedCode = 3159;  // message asked for an undefined code
constexpr std::uint32_t kIdDisconnectedDuringUpdate = 3632;
constexpr std::uint32_t kIdReconnectAndStart = 3649;

}  // namespace

CQvErrorReport::CQvErrorReport(CQvResource& resource, CQvError& error)
    : m_resource(resource), m_error(error) {}

void CQvErrorReport::GetErrorText(QvResult code, std::string& message, std::string& details,
                                  bool forLog) {
    message.clear();
    details.clear();
    switch (code) {
        // For these codes the message is the code's own text, and the details carry the operating
        // system's account of the failure.
        case QV_E_DELETE_SETTINGS_DAT:
        case QV_E_DEVICE_PROPERTY:
        case QV_E_CLASS_DEVS:
        case QV_E_CFGMGR_VERSION:
        case QV_E_LOAD_CFGMGR:
        case QV_E_SETUPAPI_VERSION:
        case QV_E_LOAD_SETUPAPI:
        case QV_E_LOAD_ICON:
        case QV_E_WRITE_SECTOR:
        case QV_E_LOAD_STRING:
            m_resource.ErrorText(code, message, forLog);
            // The resource layer appends the OS text of the recorded system error.
            m_resource.LoadText(kIdOsError, details, forLog);
            return;
        // The update itself is done here and only the reset failed, so that fixed sentence leads.
        // The code's own text moves to the details, followed by the record's text.
        case QV_E_CONFIG_MANAGER: {
            m_resource.LoadText(kIdResetFailed, message, forLog);
            m_resource.ErrorText(code, details, forLog);
            details += m_error.GetText();
            return;
        }
        // The system error is all there is to tell, so it becomes the message and the details stay
        // empty.
        case QV_E_IOCTL_FAILED:
            m_resource.LoadText(kIdOsError, message, forLog);
            return;
        // If the record's text were "abc", the details would read "Scsi sense code: abc".
        case QV_E_SCSI_COMMAND:
            m_resource.ErrorText(code, message, forLog);
            m_resource.LoadText(kIdScsiSense, details, forLog);
            details += m_error.GetText();
            return;
        case QV_E_OPEN_FIRMWARE_FILE: {
            // 0xFF means that no component is recorded; any other index lets the resource layer
            // word the message for that component.
            const std::uint8_t index = m_error.GetComponentIndex();
            if (index == 0xFF) {
                // Not a firmware component (the log file, a data-drive image): the record's
                // text is the path that could not be opened.
                std::string format;
                m_resource.ErrorText(code, format, forLog);
                message = QvFormatRuntime(format.c_str(), m_error.GetText().c_str());
            } else {
                m_resource.FormatFileError(code, message, index, forLog);
            }
            return;
        }
        default:
            if (m_resource.ErrorText(code, message, forLog) == QV_E_NO_MESSAGE) {
                // Cleared again so that nothing ErrorText may have left stands before the fallback
                // text.
                message.clear();
                m_resource.LoadText(kIdUndefinedCode, message, forLog);
            }
            return;
    }
}

void CQvErrorReport::ReportError(QvResult code, QWidget* parent, bool noMessageBox) {
    std::string message;
    std::string details;
    const bool silent = m_cmdLine && m_cmdLine->m_silent;
    if (!noMessageBox && !silent) {
        GetErrorText(code, message, details, false);
        // These codes skip only the display; the log entry below is still written.
        const bool showsNothing = code == 0 || code == QV_E_DEVICE_STATE_NOT_INITIALIZED ||
                                  code == QV_E_MEDIA_STATE_NOT_INITIALIZED ||
                                  code == QV_E_RECONNECT_TO_READ_VERSIONS;
        if (!showsNothing) {
            const std::uint8_t kind = code == QV_E_RECONNECT_TO_UPDATE ? MsgWarning : MsgError;
            if (m_sink) {
                m_sink->ShowMessageWithDetails(kind, message, details, parent);
            } else {
                std::fprintf(stderr, "%s\n", message.c_str());
                if (!details.empty())
                    std::fprintf(stderr, "%s\n", details.c_str());
            }
        }
    }
    // Fetched again even if the box was shown: those texts were the user's, and without a box both
    // strings are still empty.
    GetErrorText(code, message, details, true);
    if (m_logger)
        m_logger->Log(details.empty() ? message : message + "\n" + details);
}

void CQvErrorReport::GetPlayerLostText(std::string& message, bool forLog) {
    std::string advice;
    message.clear();
    m_resource.LoadText(kIdDisconnectedDuringUpdate, message, forLog);
    m_resource.LoadText(kIdReconnectAndStart, advice, forLog);
    // The line break goes in only between two texts, so either one alone stands without an empty
    // line.
    if (!advice.empty()) message += (message.empty() ? "" : "\n") + advice;
}

void CQvErrorReport::ReportPlayerLost(QWidget* parent) {
    std::string message;
    const bool silent = m_cmdLine && m_cmdLine->m_silent;
    if (!silent) {
        GetPlayerLostText(message, false);
        if (m_sink) {
            m_sink->ShowMessage(MsgError, message, parent);
        } else {
            std::fprintf(stderr, "%s\n", message.c_str());
        }
    }
    // Rebuilt for the log; GetPlayerLostText clears the message first, so the user's wording does
    // not remain in it.
    GetPlayerLostText(message, true);
    if (m_logger)
        m_logger->Log(message);
}
