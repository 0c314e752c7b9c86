// The program's command line: one flag per option and the few values some options carry.
// Parsed once at start; other parts read the flags directly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/QvBase.h"

class CQvConfigInfo;

class CQvCmdLineProcessor : public CQvBaseToCmdLineProcessor {
public:
    // Parses at once. GetLastError is 0, or -3 when more than one of min, std and adv is given.
    // The configuration (may be null in tests) learns about a data-drive recovery.
    CQvCmdLineProcessor(const std::string& commandLine, CQvConfigInfo* config);

    // The command-line text of a process: its arguments joined by single blanks, without the
    // program's own path (argv[0]).
    static std::string JoinArguments(int argc, const char* const* argv);

    bool IsFat16Forced() override { return m_fat16; }

    // The usage text: string 3205 formatted with the program file name and the option words.
    QvResult GetUsageText(CQvBaseToResource& resource, std::string& text) const;

    // The option words, as the usage text prints them.
    const std::string m_wordAutoStart{"autostart"};
    const std::string m_wordAutoQuit{"autoquit"};
    const std::string m_wordDefault{"default"};
    const std::string m_wordAutoAll{"autoall"};
    const std::string m_wordFormat{"format"};
    const std::string m_wordEraseMedia{"erasemedia"};
    const std::string m_wordLog{"log"};
    const std::string m_wordEnglish{"english"};
    const std::string m_wordHelp{"?"};
    const std::string m_wordFat16{"fat16"};
    const std::string m_wordRecover2dd{"recover2dd"};
    const std::string m_wordStandard{"std"};
    const std::string m_wordAdvanced{"adv"};
    const std::string m_wordMinimal{"min"};
    const std::string m_wordLang{"lang"};
    const std::string m_wordSilent{"silent"};
    const std::string m_wordRomId{"romid"};

    bool m_default = false;
    bool m_autoStart = false;
    bool m_autoQuit = false;
    bool m_format = false;
    bool m_log = false;
    std::string m_logFileName;
    bool m_english = false;
    bool m_help = false;
    bool m_fat16 = false;
    bool m_recover2dd = false;
    bool m_recover2ddImage = false;
    std::string m_recover2ddImagePath;
    bool m_standard = false;
    bool m_advanced = false;
    bool m_minimal = false;
    std::uint16_t m_languageOverride = 0;
    bool m_silent = false;
    bool m_eraseMedia = false;

    // What the parse set aside (a value that does not fit its field and is treated as not
    // given), one log line each; the application logs them once the log is open.
    const std::vector<std::string>& GetNotes() const { return m_notes; }

    // Options for a terminal user, beside those of the product: "--progress" (also "-progress",
    // "/progress") prints the run's progress on standard error; "--json FILE" writes the run's
    // result record to FILE, "-" (or no FILE) meaning standard output.
    bool m_progress = false;
    bool m_json = false;
    std::string m_jsonFile;
    // "--kit DIR": the folder the firmware kit is read from.
    bool m_kit = false;
    std::string m_kitFolder;

private:
    // Sets the terminal options and returns the command line without them.
    std::string TakeTerminalOptions(const std::string& commandLine);
    void Parse(const std::string& commandLine);

    CQvConfigInfo* m_config;
    std::vector<std::string> m_notes;
};
