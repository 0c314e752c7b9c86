#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/QvCmdLineProcessor.h"
#include "app/QvErrorReport.h"
#include "app/QvMessageRecorder.h"
#include "config/QvConfigInfo.h"
#include "resources/QvResource.h"
#include "ui/QvMessageSink.h"

namespace {

using RecordingSink = CQvMessageRecorder;

class RecordingLogger : public CQvBaseToLogger {
public:
    QvResult Log(const std::string& text) override {
        entries.push_back(text);
        return 0;
    }
    std::vector<std::string> entries;
};

// A failing object to record.
class Failing : public CQvBase {
public:
    Failing(QvResult code, int systemError) : CQvBase("CQvScsi_Nt") {
        m_lastError = code;
        m_systemError = systemError;
    }
};

const std::string kOsPrefix = "Operating system reported error: ";
const std::string kUndefined =
    "Internal program error : Error Message requested for an undefined error.";

class ErrorReportTest : public ::testing::Test {
protected:
    ErrorReportTest() : m_resource(&m_config, 0x0409) {
        m_resource.SetErrorRecord(&m_error);
        m_config.SetResource(&m_resource);
        m_report = std::make_unique<CQvErrorReport>(m_resource, m_error);
    }

    void RecordFailure(QvResult code, int systemError = 0, const std::string& text = "") {
        Failing f(code, systemError);
        if (text.empty()) {
            m_error.Record(f);
        } else {
            m_error.Record(f, text);
        }
    }

    std::pair<std::string, std::string> Text(QvResult code, bool forLog = false) {
        std::string message = "stale";
        std::string details = "stale";
        m_report->GetErrorText(code, message, details, forLog);
        return {message, details};
    }

    CQvConfigInfo m_config;
    CQvError m_error;
    CQvResource m_resource;
    std::unique_ptr<CQvErrorReport> m_report;
};

TEST_F(ErrorReportTest, MessageAndDetailsOfEveryRow) {
    const std::string osText = std::strerror(5);
    struct Row {
        QvResult code;
        int systemError;
        const char* recordedText;
        std::string message;
        std::string details;
    } rows[] = {
        // The OS-error row: the message, and the OS text of the recorded system error.
        {-59, 5, "", "Unable to delete settings.dat file", kOsPrefix + osText},
        {-49, 5, "",
         "Internal program error : SetupDiGetDeviceRegistryProperty() returned an error ",
         kOsPrefix + osText},
        {-48, 5, "", "Internal program error : SetupDiGetClassDevs() returned an error ",
         kOsPrefix + osText},
        {-47, 5, "", "Unsupported version of CFGMGR32.DLL found.", kOsPrefix + osText},
        {-46, 5, "", "Unable to load CFGMGR32.DLL.", kOsPrefix + osText},
        {-45, 5, "", "Unsupported version of SETUPAPI.DLL found.", kOsPrefix + osText},
        {-44, 5, "", "Unable to load SETUPAPI.DLL.", kOsPrefix + osText},
        {-41, 5, "", "Error loading icon", kOsPrefix + osText},
        {-37, 5, "", "Failed to write disk sector", kOsPrefix + osText},
        {-28, 5, "", "Internal program error : Failed to load string from resource string table.",
         kOsPrefix + osText},
        // Completed, but the reset failed: the recorded text follows the code's own message.
        {-50, 0, "CM_Reenumerate 0x1F",
         "Firmware update has completed successfully, but the device could not be reset. You may "
         "need to disconnect from USB and reconnect to USB to view the contents of the media.",
         "Internal program error : Configuration Manager API returned an error CM_Reenumerate "
         "0x1F"},
        {-25, 5, "", kOsPrefix + osText, ""},
        {-23, 0, "05/24/00 invalid field in CDB", "Unable to send scsi command.",
         "Scsi sense code: 05/24/00 invalid field in CDB"},
        // Everything else: the message alone.
        {0, 0, "", "Operation successful", ""},
        {-31, 5, "", "Unable to lock the drive.", ""},
        {-53, 0, "",
         "The device is not connected to a USB port. Please reconnect the device, and press start "
         "button to update the firmware.",
         ""},
        {-57, 0, "", "Update verification failed.", ""},
        // Codes without a message.
        {-61, 0, "", kUndefined, ""},
        {1, 0, "", kUndefined, ""},
        {-64, 0, "", kUndefined, ""},
        {257, 0, "", kUndefined, ""},
    };
    for (const Row& r : rows) {
        RecordFailure(r.code, r.systemError, r.recordedText);
        for (bool forLog : {false, true}) {
            const auto [message, details] = Text(r.code, forLog);
            EXPECT_EQ(message, r.message) << r.code;
            EXPECT_EQ(details, r.details) << r.code;
        }
    }
}

TEST_F(ErrorReportTest, EveryProgramCodeHasItsMessage) {
    const std::set<QvResult> special = {-59, -49, -48, -47, -46, -45, -44,
                                        -41, -37, -28, -50, -25, -23, -11};
    for (QvResult code = 0; code >= -60; --code) {
        RecordFailure(code, 0);
        const auto [message, details] = Text(code);
        EXPECT_FALSE(message.empty()) << code;
        EXPECT_NE(message, kUndefined) << code;
        if (special.count(code))
            continue;
        std::string expected;
        ASSERT_EQ(m_resource.ErrorText(code, expected, false), 0) << code;
        EXPECT_EQ(message, expected) << code;
        EXPECT_EQ(details, "") << code;
    }
}

TEST_F(ErrorReportTest, OpenFailureNamesComponentFileOrPath) {
    // A firmware component: the file of its configured entry.
    Failing component(-11, 2);
    m_error.Record(component, std::uint8_t{6});
    EXPECT_EQ(Text(-11).first, "Unable to open updater.sb firmware file.");
    EXPECT_EQ(Text(-11).second, "");

    // Clear keeps the component index, so a later report still names that file.
    m_error.Record(component, std::uint8_t{3});
    m_error.Clear();
    m_error.SetStatus(-11, 2);
    EXPECT_EQ(Text(-11).first, "Unable to open firmware.sb firmware file.");

    // Not a component (the log file, a data-drive image): the recorded path.
    m_error.SetComponentIndex(0xFF);
    m_error.Record(component, std::string("/var/log/qv run.txt"));
    EXPECT_EQ(Text(-11).first, "Unable to open /var/log/qv run.txt firmware file.");
    // A path with a conversion in it stays text.
    m_error.Record(component, std::string("/tmp/%s%n.txt"));
    EXPECT_EQ(Text(-11).first, "Unable to open /tmp/%s%n.txt firmware file.");
}

TEST_F(ErrorReportTest, BoxRulesAndLogEntries) {
    RecordingSink sink;
    RecordingLogger logger;
    CQvCmdLineProcessor cmd("/log", nullptr);
    m_report->SetCmdLine(&cmd);
    m_report->SetLogger(&logger);
    m_report->SetMessageSink(&sink);
    auto* parent = reinterpret_cast<QWidget*>(0x1234);

    struct Row {
        QvResult code;
        bool box;
        std::uint8_t kind;
    } rows[] = {
        {0, false, 0},         {-26, false, 0},         {-43, false, 0},
        {-54, false, 0},       {-53, true, MsgWarning}, {-31, true, MsgError},
        {-59, true, MsgError}, {-61, true, MsgError},   {257, true, MsgError},
    };
    for (const Row& r : rows) {
        sink.Clear();
        logger.entries.clear();
        RecordFailure(r.code, 5);
        m_report->ReportError(r.code, parent, false);
        const auto [message, details] = Text(r.code, true);
        const auto boxes = sink.Boxes();
        ASSERT_EQ(boxes.size(), r.box ? 1u : 0u) << r.code;
        if (r.box) {
            EXPECT_EQ(boxes[0].kind, r.kind) << r.code;
            EXPECT_EQ(boxes[0].message, message) << r.code;
            EXPECT_EQ(boxes[0].details, details) << r.code;
            EXPECT_TRUE(boxes[0].withDetails) << r.code;
            EXPECT_EQ(boxes[0].parent, parent);
        }
        // Always one log entry: the message, then the details on a line of their own.
        ASSERT_EQ(logger.entries.size(), 1u) << r.code;
        EXPECT_EQ(logger.entries[0], details.empty() ? message : message + "\n" + details);
    }
    // The literal form of a two-line entry.
    logger.entries.clear();
    RecordFailure(-59, 5);
    m_report->ReportError(-59, parent, false);
    ASSERT_EQ(logger.entries.size(), 1u);
    EXPECT_EQ(logger.entries[0],
              "Unable to delete settings.dat file\n" + kOsPrefix + std::strerror(5));
}

TEST_F(ErrorReportTest, SilentOrNoBoxStillLogs) {
    RecordingSink sink;
    RecordingLogger logger;
    m_report->SetLogger(&logger);
    m_report->SetMessageSink(&sink);

    CQvCmdLineProcessor silent("/silent /log", nullptr);
    m_report->SetCmdLine(&silent);
    m_report->ReportError(-31, nullptr, false);
    EXPECT_TRUE(sink.Boxes().empty());
    ASSERT_EQ(logger.entries.size(), 1u);
    EXPECT_EQ(logger.entries[0], "Unable to lock the drive.");

    CQvCmdLineProcessor loud("/log", nullptr);
    m_report->SetCmdLine(&loud);
    m_report->ReportError(-31, nullptr, true);
    EXPECT_TRUE(sink.Boxes().empty());
    EXPECT_EQ(logger.entries.size(), 2u);
}

TEST_F(ErrorReportTest, BeforeCommandLineAndLoggerExist) {
    // Start-up checks report before the command line and the log exist: not silent, no log.
    RecordingSink sink;
    m_report->SetMessageSink(&sink);
    m_report->ReportError(-58, nullptr, false);
    ASSERT_EQ(sink.Boxes().size(), 1u);
    EXPECT_EQ(sink.Boxes()[0].kind, MsgError);
    EXPECT_EQ(
        sink.Boxes()[0].message,
        "You must have administrative user priveleges in order to perform a firmware update.");

    // Without any message boxes the message reaches standard error.
    m_report->SetMessageSink(nullptr);
    ::testing::internal::CaptureStderr();
    m_report->ReportError(-27, nullptr, false);
    EXPECT_NE(
        ::testing::internal::GetCapturedStderr().find("This operating system is not supported."),
        std::string::npos);
}

}  // namespace

// A run that lost its player says so and what to do next, in the user's language (as every
// text of the program, in the box and in the log); a silent run only logs it.
TEST(ErrorReportPlayerLost, BoxAndLogSaySoInTheUserLanguage) {
    for (bool silent : {false, true}) {
        CQvConfigInfo config;
        CQvError error;
        CQvResource resource(&config, 0x0407);
        resource.SetErrorRecord(&error);
        config.SetResource(&resource);
        CQvErrorReport report(resource, error);
        RecordingSink sink;
        RecordingLogger logger;
        CQvCmdLineProcessor cmd(silent ? "/silent" : "/autoall", nullptr);
        report.SetMessageSink(&sink);
        report.SetLogger(&logger);
        report.SetCmdLine(&cmd);
        report.ReportPlayerLost(nullptr);
        const std::string german = std::string(CQvResource::FindTableString(0x0407, 3632)) + "\n" +
                                   CQvResource::FindTableString(0x0407, 3649);
        const std::string english = std::string(CQvResource::FindTableString(CQvResource::ResolveTableLanguage(0x0409), 3632)) +
                                    "\n" + CQvResource::FindTableString(CQvResource::ResolveTableLanguage(0x0409), 3649);
        EXPECT_EQ(english,
                  "The device was disconnected during the update.\n"
                  "Reconnect the device and press Start to update the firmware again.");
        ASSERT_EQ(logger.entries.size(), 1u);
        EXPECT_EQ(logger.entries[0], german);
        if (silent) {
            EXPECT_TRUE(sink.Boxes().empty());
        } else {
            ASSERT_EQ(sink.Boxes().size(), 1u);
            EXPECT_EQ(sink.Boxes()[0].kind, MsgError);
            EXPECT_EQ(sink.Boxes()[0].message, german);
        }
    }
}

// Every language has the texts the terminal and the privilege question need.
TEST(ErrorReportPlayerLost, NewTextsExistInEveryTable) {
    std::size_t count = 0;
    const std::uint16_t* langs = CQvResource::TableLanguages(count);
    for (std::size_t i = 0; i < count; ++i)
        for (std::uint32_t id : {3649u, 3650u, 3651u, 3652u})
            EXPECT_NE(CQvResource::FindTableString(langs[i], id), nullptr) << langs[i] << " " << id;
}
