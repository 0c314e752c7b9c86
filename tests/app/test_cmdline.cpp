#include <gtest/gtest.h>

// Table rows name only the fields that differ from FALSE/empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <string>

#include "app/QvCmdLineProcessor.h"
#include "config/QvConfigInfo.h"
#include "foundation/QvGlobals.h"
#include "resources/QvResource.h"

namespace {

// What a command line is expected to leave in the processor; unnamed fields stay FALSE/empty.
struct Expect {
    bool autoStart = false;
    bool autoQuit = false;
    bool def = false;
    bool format = false;
    bool log = false;
    std::string logName;
    bool english = false;
    bool help = false;
    bool fat16 = false;
    bool recover2dd = false;
    std::string image;  // non-empty: m_recover2ddImage set with this path
    bool standard = false;
    bool advanced = false;
    bool minimal = false;
    std::uint16_t lang = 0;
    bool silent = false;
    bool erase = false;
    int romId = -1;  // -1: the override is left alone
    QvResult rc = 0;
    const char* refused = nullptr;  // a value set aside as not fitting: named by the one note
};

struct Case {
    const char* line;
    Expect e;
};

const Case kCases[] = {
    // One option at a time and the words that imply others.
    {"", {}},
    {"/autostart", {.autoStart = true}},
    {"/autoquit", {.autoQuit = true}},
    {"/default", {.def = true}},
    {"/autoall", {.autoStart = true, .autoQuit = true, .def = true}},
    {"/silent", {.autoStart = true, .autoQuit = true, .def = true, .silent = true}},
    {"/erasemedia", {.erase = true}},
    {"/fat16", {.fat16 = true}},
    {"/std", {.standard = true}},
    {"/adv", {.advanced = true}},
    {"/min", {.minimal = true}},
    // Prefixes, case and position inside a token.
    {"-format", {.format = true}},
    {"/format", {.format = true}},
    {"/FORMAT", {}},
    {"/AutoStart", {}},
    {"x/formaty", {.format = true}},
    {"format autostart", {}},
    {"   /autostart     /autoquit   ", {.autoStart = true, .autoQuit = true}},
    // Help in its four spellings.
    {"/?", {.help = true}},
    {"-?", {.help = true}},
    {"-h", {.help = true}},
    {"--help", {.help = true}},
    {"/silent /?",
     {.autoStart = true, .autoQuit = true, .def = true, .help = true, .silent = true}},
    // The log and its English switch.
    {"/log", {.log = true}},
    {"/log run.txt", {.log = true, .logName = "run.txt"}},
    {"/log run.txt /english", {.log = true, .logName = "run.txt", .english = true}},
    {"/english", {}},
    {"/english /log", {.log = true, .english = true}},
    {"/log english", {.log = true, .english = true}},
    {"/log english /log run.txt", {.log = true, .logName = "run.txt", .english = true}},
    {"/log English /english", {.log = true, .english = true}},
    {"/log English", {.log = true, .logName = "English"}},
    {"/log /english", {.log = true, .english = true}},
    {"/log english.txt", {.log = true, .logName = "english.txt"}},
    // A value never switches on an option, and an option is never a value.
    {"/log pre-format.txt", {.log = true, .logName = "pre-format.txt"}},
    {"/log /tmp/format.txt", {.log = true, .logName = "/tmp/format.txt"}},
    {"/log x/silent", {.log = true, .logName = "x/silent"}},
    {"/log /format", {.format = true, .log = true}},
    {"/log -autostart run.txt", {.autoStart = true, .log = true}},
    {"/log language.txt /lang 9,1", {.log = true, .logName = "language.txt", .lang = 0x0409}},
    {"/lang 9,1 /log catalog.txt", {.log = true, .logName = "catalog.txt", .lang = 0x0409}},
    {"/recover2dd img-silent.bin", {.format = true, .recover2dd = true, .image = "img-silent.bin"}},
    {"/recover2dd /autostart", {.autoStart = true, .format = true, .recover2dd = true}},
    {"/romid 12 /log romid.txt", {.log = true, .logName = "romid.txt", .romId = 12}},
    {"/log -romid.txt", {.log = true}},
    // A repeated value option: each of its values is a value, the first one is used.
    {"/log a.log /log x-format.log", {.log = true, .logName = "a.log"}},
    {"/log a.log /autostart /log b/silent", {.autoStart = true, .log = true, .logName = "a.log"}},
    {"/log english /log run.txt /log x-std.txt", {.log = true, .logName = "run.txt", .english = true}},
    {"/lang 9,1 /lang x-silent", {.lang = 0x0409}},
    {"/romid 3 /romid 4-autoquit", {.romId = 3}},
    {"/recover2dd a.img /recover2dd b-erasemedia.img", {.format = true, .recover2dd = true, .image = "a.img"}},
    {"/log /log x-format.log", {.log = true}},
    // Values are looked up only for options that are present.
    {"lang 9,1", {}},
    {"romid 7", {}},
    {"recover2dd image.bin", {}},
    {"log.txt /autostart", {.autoStart = true}},
    // lang: two hexadecimal parts.
    {"/lang 9,1", {.lang = 0x0409}},
    {"/lang c,2", {.lang = 0x080C}},
    {"/lang 7", {.lang = 0x0007}},
    {"/lang 9,zz", {.lang = 0x0009}},
    {"/lang zz", {}},
    {"/lang", {}},
    {"/lang /std", {.standard = true}},
    {"/lang 3ff,3f", {.lang = 0xFFFF}},
    // A language that does not fit a LANGID (10-bit primary, 6-bit sublanguage, no sign) is not
    // wrapped: it is refused, with a note.
    {"/lang -1", {.refused = "-1"}},
    {"/lang 10000,0", {.refused = "10000,0"}},
    {"/lang 400", {.refused = "400"}},
    {"/lang 9,40", {.refused = "9,40"}},
    {"/lang 9,-1", {.refused = "9,-1"}},
    {"/lang +9,1", {.refused = "+9,1"}},
    // recover2dd also sets format; its image is optional.
    {"/recover2dd", {.format = true, .recover2dd = true}},
    {"/autostart /recover2dd", {.autoStart = true, .format = true, .recover2dd = true}},
    {"/recover2dd image.bin", {.format = true, .recover2dd = true, .image = "image.bin"}},
    // romid: decimal.
    {"/romid 12", {.romId = 12}},
    {"/romid 0x12", {.romId = 0}},
    {"/romid", {}},
    {"/romid abc", {}},
    {"/romid 65535", {.romId = 65535}},
    {"/romid -0", {.romId = 0}},
    // A ROM id that does not fit 16 bits is not wrapped: the override stays off, with a note.
    {"/romid 65536", {.refused = "65536"}},
    {"/romid 99999999999", {.refused = "99999999999"}},
    {"/romid 99999999999999999999999", {.refused = "99999999999999999999999"}},
    {"/romid -5", {.refused = "-5"}},
    // Conflicting layouts stop parsing before lang, silent and romid.
    {"/std /adv", {.standard = true, .advanced = true, .rc = -3}},
    {"/min /adv /std", {.standard = true, .advanced = true, .minimal = true, .rc = -3}},
    {"/min /std /silent /lang 9,1 /romid 7", {.standard = true, .minimal = true, .rc = -3}},
    {"/silent /adv /lang 7,1 /romid 3",
     {.autoStart = true,
      .autoQuit = true,
      .def = true,
      .advanced = true,
      .lang = 0x0407,
      .silent = true,
      .romId = 3}},
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << '"' << c.line << '"';
}

class CmdLineTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override { g_romIdOverride = -1; }
    void TearDown() override { g_romIdOverride = -1; }
};

TEST_P(CmdLineTest, FlagsAndValues) {
    const Case& c = GetParam();
    const Expect& e = c.e;
    CQvConfigInfo config;
    CQvCmdLineProcessor cmd(c.line, &config);
    EXPECT_EQ(cmd.GetLastError(), e.rc);
    EXPECT_EQ(cmd.GetObjectName(), "CQvBaseToCmdLineProcessor");
    EXPECT_EQ(cmd.m_autoStart, e.autoStart);
    EXPECT_EQ(cmd.m_autoQuit, e.autoQuit);
    EXPECT_EQ(cmd.m_default, e.def);
    EXPECT_EQ(cmd.m_format, e.format);
    EXPECT_EQ(cmd.m_log, e.log);
    EXPECT_EQ(cmd.m_logFileName, e.logName);
    EXPECT_EQ(cmd.m_english, e.english);
    EXPECT_EQ(cmd.m_help, e.help);
    EXPECT_EQ(cmd.m_fat16, e.fat16);
    EXPECT_EQ(cmd.IsFat16Forced(), e.fat16);
    EXPECT_EQ(cmd.m_recover2dd, e.recover2dd);
    EXPECT_EQ(cmd.m_recover2ddImage, !e.image.empty());
    EXPECT_EQ(cmd.m_recover2ddImagePath, e.image);
    EXPECT_EQ(cmd.m_standard, e.standard);
    EXPECT_EQ(cmd.m_advanced, e.advanced);
    EXPECT_EQ(cmd.m_minimal, e.minimal);
    EXPECT_EQ(cmd.m_languageOverride, e.lang);
    EXPECT_EQ(cmd.m_silent, e.silent);
    EXPECT_EQ(cmd.m_eraseMedia, e.erase);
    EXPECT_EQ(g_romIdOverride.load(), e.romId);
    if (e.refused) {
        ASSERT_EQ(cmd.GetNotes().size(), 1u);
        EXPECT_NE(cmd.GetNotes()[0].find(std::string("value ") + e.refused + " of /"), std::string::npos)
            << cmd.GetNotes()[0];
    } else {
        EXPECT_TRUE(cmd.GetNotes().empty()) << cmd.GetNotes()[0];
    }

    // The configuration learns about a data-drive recovery and its image.
    EXPECT_EQ(config.GetRecoverToDataDrive(), e.recover2dd);
    EXPECT_EQ(config.m_recoverImageGiven, !e.image.empty());
    std::string path;
    config.GetRecoverImagePath(path);
    EXPECT_EQ(path, e.image);
}

INSTANTIATE_TEST_SUITE_P(Lines, CmdLineTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return "line" + std::to_string(info.index);
                         });

TEST(CmdLineArgs, JoinsArgumentsWithoutProgramPath) {
    const char* argv[] = {"/usr/bin/format-tool", "/log", "run.txt", "/autostart"};
    EXPECT_EQ(CQvCmdLineProcessor::JoinArguments(4, argv), "/log run.txt /autostart");
    EXPECT_EQ(CQvCmdLineProcessor::JoinArguments(1, argv), "");

    // The program's own path never counts as an option.
    CQvCmdLineProcessor cmd(CQvCmdLineProcessor::JoinArguments(1, argv), nullptr);
    EXPECT_FALSE(cmd.m_format);
}

// The terminal options are whole tokens; they and the result file name leave the line before
// the product's options are looked for.
TEST(CmdLineTerminalOptions, ProgressAndJsonNeverDisturbTheOtherOptions) {
    const struct {
        const char* line;
        bool progress;
        bool json;
        const char* jsonFile;
        const char* logName;
        bool autoStart;
        bool format;
    } rows[] = {
        {"--progress", true, false, "", "", false, false},
        {"/progress -autostart", true, false, "", "", true, false},
        {"-progress", true, false, "", "", false, false},
        {"x--progress", false, false, "", "", false, false},
        {"--json result.json", false, true, "result.json", "", false, false},
        {"/json -", false, true, "-", "", false, false},
        {"/autoall --json", false, true, "-", "", true, false},
        // A file name that holds an option word after a slash, or the word "log".
        {"--json /tmp/format/catalog.json /log run.log", false, true, "/tmp/format/catalog.json", "run.log", false,
         false},
        {"/log run.log --progress --json /tmp/autostart.json", true, true, "/tmp/autostart.json", "run.log", false,
         false},
        {"/format --json out.json /autostart", false, true, "out.json", "", true, true},
    };
    for (const auto& r : rows) {
        CQvCmdLineProcessor cmd(r.line, nullptr);
        EXPECT_EQ(cmd.m_progress, r.progress) << r.line;
        EXPECT_EQ(cmd.m_json, r.json) << r.line;
        EXPECT_EQ(cmd.m_jsonFile, r.jsonFile) << r.line;
        EXPECT_EQ(cmd.m_logFileName, r.logName) << r.line;
        EXPECT_EQ(cmd.m_autoStart, r.autoStart) << r.line;
        EXPECT_EQ(cmd.m_format, r.format) << r.line;
    }
}

// --kit DIR names the kit's folder; it leaves the line before the other options are looked
// for, so a folder such as /tmp/format/kit switches nothing on and is never a log name.
TEST(CmdLine, KitFolderIsTakenWholeBeforeTheOtherOptions) {
    struct Row {
        const char* line;
        bool kit;
        const char* folder;
        bool format;
        const char* log;
    };
    const Row rows[] = {
        {"--kit /opt/kits/v2", true, "/opt/kits/v2", false, ""},
        {"/log --kit /tmp/format/kit", true, "/tmp/format/kit", false, ""},
        {"--kit", true, "", false, ""},
        {"/kit /log run.log", false, "", false, "run.log"},
    };
    for (const Row& r : rows) {
        CQvCmdLineProcessor cmd(r.line, nullptr);
        EXPECT_EQ(cmd.m_kit, r.kit) << r.line;
        EXPECT_EQ(cmd.m_kitFolder, r.folder) << r.line;
        EXPECT_EQ(cmd.m_format, r.format) << r.line;
        EXPECT_EQ(cmd.m_logFileName, r.log) << r.line;
    }
}

TEST(CmdLineArgs, WorksWithoutConfiguration) {
    CQvCmdLineProcessor cmd("/recover2dd image.bin", nullptr);
    EXPECT_TRUE(cmd.m_recover2dd);
    EXPECT_TRUE(cmd.m_recover2ddImage);
    EXPECT_TRUE(cmd.m_format);
}

TEST(CmdLineUsage, NamesProgramAndOptionWordsInOrder) {
    CQvConfigInfo config;
    CQvResource resource(&config, 0x0409);
    CQvCmdLineProcessor cmd("/?", &config);
    std::string usage;
    ASSERT_EQ(cmd.GetUsageText(resource, usage), 0);
    EXPECT_EQ(
        usage.rfind("Usage: qvupdater [/autostart] [/autoquit] [/default] [/autoall] [/format] "
                    "[/erasemedia] [/log [file]] [/log [file] english] [/?] [/lang p,s]",
                    0),
        0u)
        << usage;
    for (const char* line :
         {"\n/autostart  Start", "\n/autoall  Same as /autostart /autoquit /default.",
          "\n/format  Format", "\n/log [file] english", "\n/lang p,s  Use"}) {
        EXPECT_NE(usage.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(usage.find("%s"), std::string::npos);
}

}  // namespace
