#include "app/QvCmdLineProcessor.h"

#include <array>
#include <cctype>
#include <cstdlib>

#include "config/QvConfigInfo.h"
#include "foundation/QvFormat.h"
#include "foundation/QvGlobals.h"

namespace {

enum Opt : int {
    kAutoStart,
    kAutoQuit,
    kDefault,
    kAutoAll,
    kFormat,
    kEraseMedia,
    kLog,
    kHelp,
    kFat16,
    kRecover2dd,
    kStandard,
    kAdvanced,
    kMinimal,
    kLang,
    kSilent,
    kRomId,
    kOptCount
};

constexpr std::array<const char*, kOptCount> kWords = {
    "autostart", "autoquit",   "default", "autoall", "format", "erasemedia", "log",    "?",
    "fat16",     "recover2dd", "std",     "adv",     "min",    "lang",       "silent", "romid"};

constexpr const char* kEnglish = "english";

bool TakesValue(int opt) {
    return opt == kLog || opt == kLang || opt == kRecover2dd || opt == kRomId;
}

std::vector<std::string> Tokenize(const std::string& text) {
    std::vector<std::string> tokens;
    std::string current;
    for (char c : text) {
        if (c == ' ' || c == '\t') {
            if (!current.empty())
                tokens.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty())
        tokens.push_back(std::move(current));
    return tokens;
}

// "/word" or "-word" anywhere inside the token, exact case.
bool ContainsOption(const std::string& token, const char* word) {
    const std::string slash = std::string("/") + word;
    const std::string dash = std::string("-") + word;
    return token.find(slash) != std::string::npos || token.find(dash) != std::string::npos;
}

bool IsHelpToken(const std::string& token) {
    return token == "-h" || token == "--help";
}

bool StartsWith(const std::string& s, std::size_t at, const char* word) {
    const std::size_t n = std::char_traits<char>::length(word);
    return s.size() >= at + n && s.compare(at, n, word) == 0;
}

// A token that is itself an option: "/" or "-" (or "--") followed at once by an option word.
// Such a token is never taken as the value of the option before it. A file path like
// "/tmp/format.txt" is not an option token: what follows its "/" is no option word.
bool IsOptionToken(const std::string& token) {
    if (IsHelpToken(token))
        return true;
    std::size_t at = 0;
    if (token.compare(0, 2, "--") == 0) {
        at = 2;
    } else if (!token.empty() && (token[0] == '/' || token[0] == '-')) {
        at = 1;
    } else {
        return false;
    }
    for (const char* word : kWords) {
        if (StartsWith(token, at, word))
            return true;
    }
    return StartsWith(token, at, kEnglish);
}

bool EqualsNoCase(const std::string& a, const char* b) {
    const std::size_t n = std::char_traits<char>::length(b);
    if (a.size() != n)
        return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// The leading digits of text in a base, as strtoul reads them but without a sign or leading
// blanks (strtoul would take "-1" for the largest number). Returns false when no digit is
// there; fits is false when the number is larger than max.
bool ScanUnsigned(const char*& text, int base, unsigned long long max, unsigned long long& value,
                  bool& fits) {
    value = 0;
    fits = true;
    const char* p = text;
    bool any = false;
    for (;; ++p) {
        const char c = *p;
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        if (digit < 0 || digit >= base)
            break;
        any = true;
        if (fits) {
            value = value * static_cast<unsigned long long>(base) +
                    static_cast<unsigned long long>(digit);
            if (value > max)
                fits = false;
        }
    }
    if (any)
        text = p;
    return any;
}

// A LANGID: a primary language of 10 bits and a sublanguage of 6 bits.
constexpr unsigned long long kMaxPrimaryLang = 0x3FF;
constexpr unsigned long long kMaxSubLang = 0x3F;

// "p,s" as two hexadecimal numbers; the parts that do not scan stay 0. A sign, or a part that
// does not fit its field, makes the whole value unusable (false).
bool ParseLangId(const std::string& value, std::uint16_t& langId) {
    langId = 0;
    const char* p = value.c_str();
    if (*p == '-' || *p == '+')
        return false;
    unsigned long long primary = 0;
    unsigned long long sub = 0;
    bool fits = true;
    if (ScanUnsigned(p, 16, kMaxPrimaryLang, primary, fits)) {
        if (!fits)
            return false;
        if (*p == ',') {
            ++p;
            if (*p == '-' || *p == '+')
                return false;
            if (ScanUnsigned(p, 16, kMaxSubLang, sub, fits) && !fits)
                return false;
        }
    }
    langId = static_cast<std::uint16_t>(sub * 1024 + primary);
    return true;
}

// romid: a decimal number of 16 bits. Returns false when nothing scans (the override is left
// alone); fits is false for a sign or a number above 65535.
bool ParseRomId(const std::string& value, int& romId, bool& fits) {
    const char* p = value.c_str();
    const bool signed_ = *p == '-' || *p == '+';
    if (signed_)
        ++p;
    unsigned long long id = 0;
    if (!ScanUnsigned(p, 10, 0xFFFF, id, fits))
        return false;
    // "-0" and "+0" are still 0; any other signed number does not fit.
    if (signed_ && (id != 0 || !fits))
        fits = false;
    romId = static_cast<int>(id);
    return true;
}

bool IsTerminalOption(const std::string& token, const char* word) {
    return token == std::string("--") + word || token == std::string("-") + word || token == std::string("/") + word;
}

}  // namespace

CQvCmdLineProcessor::CQvCmdLineProcessor(const std::string& commandLine, CQvConfigInfo* config)
    : CQvBaseToCmdLineProcessor(), m_config(config) {
    Parse(TakeTerminalOptions(commandLine));
}

// The terminal options are whole tokens of their own, and they leave the line before the
// other options are looked for: a result file such as "/tmp/catalog.json" must neither switch
// on an option nor be read as the value of "log".
std::string CQvCmdLineProcessor::TakeTerminalOptions(const std::string& commandLine) {
    const std::vector<std::string> tokens = Tokenize(commandLine);
    std::string rest;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (IsTerminalOption(tokens[i], "progress")) {
            m_progress = true;
            continue;
        }
        if (tokens[i] == "--kit") {
            // The folder of the firmware kit (only this spelling: "/kit" may well be a path).
            m_kit = true;
            m_kitFolder = i + 1 < tokens.size() ? tokens[++i] : std::string();
            continue;
        }
        if (IsTerminalOption(tokens[i], "json")) {
            m_json = true;
            // Without a file name the record goes to standard output.
            m_jsonFile = i + 1 < tokens.size() ? tokens[++i] : std::string("-");
            continue;
        }
        if (!rest.empty())
            rest.push_back(' ');
        rest += tokens[i];
    }
    return rest;
}

std::string CQvCmdLineProcessor::JoinArguments(int argc, const char* const* argv) {
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (!argv || !argv[i])
            break;
        if (i > 1)
            line.push_back(' ');
        line += argv[i];
    }
    return line;
}

void CQvCmdLineProcessor::Parse(const std::string& commandLine) {
    const std::vector<std::string> tokens = Tokenize(commandLine);
    const int n = static_cast<int>(tokens.size());

    // One scan from left to right. The token right after the token that made a value option
    // present is that option's value, unless it is an option itself; values take no part in
    // the presence of other options. A log value reading "english" is the English switch
    // rather than a file name; the name then follows the next log option after it.
    std::array<int, kOptCount> presentAt;
    std::array<int, kOptCount> valueAt;
    presentAt.fill(-1);
    valueAt.fill(-1);
    std::vector<bool> isValue(static_cast<std::size_t>(n), false);
    bool englishSeen = false;
    int englishLogValue = -1;
    int secondLogValue = -1;
    bool secondLogLooked = false;

    for (int i = 0; i < n; ++i) {
        if (isValue[static_cast<std::size_t>(i)])
            continue;
        const std::string& token = tokens[static_cast<std::size_t>(i)];
        if (token.find(kEnglish) != std::string::npos)
            englishSeen = true;
        if (i == englishLogValue)
            continue;
        const bool nextIsFree =
            i + 1 < n && !IsOptionToken(tokens[static_cast<std::size_t>(i + 1)]);

        if (englishLogValue >= 0 && !secondLogLooked && i > englishLogValue &&
            ContainsOption(token, kWords[kLog])) {
            secondLogLooked = true;
            if (nextIsFree) {
                secondLogValue = i + 1;
                isValue[static_cast<std::size_t>(i + 1)] = true;
            }
        }
        if (IsHelpToken(token) && presentAt[kHelp] < 0)
            presentAt[kHelp] = i;
        for (int opt = 0; opt < kOptCount; ++opt) {
            if (!ContainsOption(token, kWords[opt]))
                continue;
            if (presentAt[opt] >= 0) {
                // A repeated value option: its value is still a value, never option words;
                // the value of the first occurrence is the one used.
                if (TakesValue(opt) && nextIsFree)
                    isValue[static_cast<std::size_t>(i + 1)] = true;
                continue;
            }
            presentAt[opt] = i;
            if (!TakesValue(opt) || !nextIsFree || isValue[static_cast<std::size_t>(i + 1)])
                continue;
            if (opt == kLog && EqualsNoCase(tokens[static_cast<std::size_t>(i + 1)], kEnglish)) {
                englishLogValue = i + 1;
            } else {
                valueAt[opt] = i + 1;
                isValue[static_cast<std::size_t>(i + 1)] = true;
            }
        }
    }

    auto present = [&](int opt) { return presentAt[opt] >= 0; };
    auto value = [&](int opt) {
        return valueAt[opt] >= 0 ? tokens[static_cast<std::size_t>(valueAt[opt])] : std::string();
    };

    m_autoStart = present(kAutoStart) || present(kAutoAll);
    m_autoQuit = present(kAutoQuit) || present(kAutoAll);
    m_default = present(kDefault) || present(kAutoAll);

    m_log = present(kLog);
    m_english = m_log && englishSeen;
    if (m_log) {
        if (englishLogValue >= 0) {
            if (m_english) {
                m_logFileName = secondLogValue >= 0
                                    ? tokens[static_cast<std::size_t>(secondLogValue)]
                                    : std::string();
            } else {
                m_logFileName = tokens[static_cast<std::size_t>(englishLogValue)];
            }
        } else {
            m_logFileName = value(kLog);
        }
    }

    m_help = present(kHelp);
    m_format = present(kFormat);
    m_fat16 = present(kFat16);

    m_recover2dd = present(kRecover2dd);
    if (m_recover2dd) {
        m_format = true;
        m_recover2ddImagePath = value(kRecover2dd);
        m_recover2ddImage = !m_recover2ddImagePath.empty();
        if (m_config) {
            m_config->SetRecoverToDataDrive(true);
            if (m_recover2ddImage) {
                m_config->m_recoverImageGiven = true;
                m_config->SetRecoverImagePath(m_recover2ddImagePath);
            }
        }
    }

    m_eraseMedia = present(kEraseMedia);
    m_standard = present(kStandard);
    m_advanced = present(kAdvanced);
    m_minimal = present(kMinimal);
    if (int(m_standard) + int(m_advanced) + int(m_minimal) > 1) {
        m_lastError = QV_E_BAD_REQUEST;
        return;
    }

    if (present(kLang)) {
        const std::string lang = value(kLang);
        if (!ParseLangId(lang, m_languageOverride)) {
            m_notes.push_back(
                QvFormat("The value %s of /lang is not a language p,s (p up to 3ff, s up to 3f, "
                         "hexadecimal); the firmware language is not forced.",
                         lang.c_str()));
        }
    }
    m_silent = present(kSilent);
    if (present(kRomId)) {
        const std::string romId = value(kRomId);
        int id = 0;
        bool fits = true;
        if (ParseRomId(romId, id, fits)) {
            if (fits) {
                g_romIdOverride = id;
            } else {
                m_notes.push_back(
                    QvFormat("The value %s of /romid does not fit a ROM id (0 to 65535); the "
                             "player's own ROM id is used.",
                             romId.c_str()));
            }
        }
    }

    if (m_silent) {
        m_autoStart = true;
        m_autoQuit = true;
        m_default = true;
    }
}

QvResult CQvCmdLineProcessor::GetUsageText(CQvBaseToResource& resource, std::string& text) const {
    std::string format;
    const QvResult rc = resource.GetString(3205, format);
    if (rc != 0)
        return rc;
    std::string exe;
    if (m_config)
        m_config->GetAppFileName(exe);
    const char* w[] = {m_wordAutoStart.c_str(), m_wordAutoQuit.c_str(), m_wordDefault.c_str(),
                       m_wordAutoAll.c_str(),   m_wordFormat.c_str(),   m_wordEraseMedia.c_str(),
                       m_wordLog.c_str(),       m_wordHelp.c_str(),     m_wordLang.c_str()};
    text = QvFormatRuntime(format.c_str(), exe.c_str(),
                           // synopsis line
                           w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[6], w[7], w[8],
                           // explanations
                           w[0], w[1], w[2], w[3], w[0], w[1], w[2], w[4], w[5], w[6], w[6], w[8]);
    return 0;
}
