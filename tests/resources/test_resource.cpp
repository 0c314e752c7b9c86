/*
 * Checks the texts the program shows: which language table is used, how messages are completed
 * with drive descriptions, file names and the caption, and how error codes become messages.
 * CQvResource takes the strings from its tables and the product's own words from a CQvConfigInfo.
 * Failures go into the CQvError given to it, and the operating system's error text is built from
 * that same record. Texts connects the three objects for a test in one chosen language.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "config/QvConfigInfo.h"
#include "config/QvProduct.h"
#include "transport/ddi/QvDeviceErrorTable.h"
#include "resources/QvResource.h"

namespace {

// In a language id the low ten bits name the primary language and the bits above them the regional
// variant. So 0x0407 and 0x0807 share the primary part 0x07, which the fallback tests below rely
// on.
constexpr std::uint16_t kGerman = 0x0407;
constexpr std::uint16_t kKorean = 0x0412;
constexpr std::uint16_t kEnglish = 0x0409;

// The range holds 3421 - 3223 + 1 = 199 ids, and 3621 makes 200. The translation test expects
// these in the English table only.
bool IsDeviceErrorId(std::uint32_t id) { return (id >= 3223 && id <= 3421) || id == 3621; }

// A text layer wired as the application wires it.
struct Texts {
    // The resource and the config refer to each other, so the second link can be made only in the
    // body. The resource is declared last, so the objects it is given exist before it and outlive
    // it.
    explicit Texts(std::uint16_t lang) : resource(&config, lang) {
        resource.SetErrorRecord(&error);
        config.SetResource(&resource);
    }
    CQvConfigInfo config;
    CQvError error;
    CQvResource resource;
};

TEST(Resource, OperationTexts) {
    Texts t(kEnglish);
    // An operation number stands for an action and a drive entry. Erasing is 7 + entry and writing
    // 18 + entry, so 21 writes entry 3. The system drives count from the first system entry: 30
    // erases it and 41 would write it, so 44 writes entry 3 + 3 = 6. FAT areas are 56 + n.
    struct Row {
        int op;
        QvResult rc;
        const char* text;
    } rows[] = {
        {2, 0, "Initializing..."},
        {4, 0, "Erasing"},
        {8, 0, "Erasing: Janus Drive"},                // entry 1
        {9, 0, "Erasing: Persistent Data"},            // entry 2
        {19, 0, "Writing: Janus Drive"},
        {21, 0, "Writing: Application Image 1"},       // entry 3
        {30, 0, "Erasing: Application Image 1"},       // first system entry 3
        {31, 0, "Erasing: Application Image 2"},       // 3 + 1
        {44, 0, "Writing: Updater"},                   // 3 + 3
        {17, -9, ""},                                  // entry 10 does not exist
        {27, -9, ""},                                  // entry 9 does not exist
        {36, -9, ""},                                  // entry 9
        {57, 0, "Writing FAT Area 1"},
        {66, 0, "Writing FAT Area 10"},
        {67, 0, "Writing Directory Structure"},
        {74, 0, "Initializing..."},
        {77, 0, "Initializing..."},
        {80, 0, "Searching"},
        {90, 0, "More than one device is connected: disconnect all but one"},
        {0, 0, ""}, {1, 0, ""}, {7, 0, ""}, {18, 0, ""}, {29, 0, ""}, {40, 0, ""}, {56, 0, ""},
        {81, 0, ""}, {-1, 0, ""},
    };
    for (const Row& r : rows) {
        // The old content must go in both empty cases: an entry that does not exist (-9) and a
        // number without a text, which still returns 0.
        std::string text = "stale";
        EXPECT_EQ(t.resource.GetOperationText(r.op, text), r.rc) << r.op;
        EXPECT_EQ(text, r.text) << r.op;
    }
    // The drive operations' descriptions are never read as formats.
    CQvConfigInfo odd({{"a.sb", "100% %s %n", 1, 0x50, 0}});
    CQvResource oddTexts(&odd, kEnglish);
    std::string text;
    // Operation 30 reaches the only entry of this table, while with the default table it reached
    // entry 3. The first system entry is therefore looked up and not a fixed number.
    EXPECT_EQ(oddTexts.GetOperationText(30, text), 0);
    EXPECT_EQ(text, "Erasing: 100% %s %n");
}

TEST(Resource, InitializingTextsPutTheCaptionByLanguage) {
    // The last element names its type because a braced list in a range-for needs all its elements
    // to be of one type. 0x0812 is a second Korean variant, so the word order must depend on the
    // primary language and not on 0x0412 alone.
    for (std::uint16_t lang : {kEnglish, kGerman, kKorean, std::uint16_t{0x0812}}) {
        Texts t(lang);
        std::string caption;
        t.resource.GetCaptionText(caption);
        // The text of 3106 serves as the base for both ids, so the test also requires 3107 to have
        // the same wording in each of these languages.
        std::string base = CQvResource::FindTableString(CQvResource::ResolveTableLanguage(lang), 3106);
        for (std::uint32_t id : {3106u, 3107u}) {
            std::string text;
            ASSERT_EQ(t.resource.LoadText(id, text), 0);
            // Both 0x0412 and 0x0812 give 0x12 under this mask.
            const bool korean = (lang & 0x3FF) == 0x12;
            EXPECT_EQ(text, korean ? caption + " " + base + "..." : base + " " + caption + "...") << lang;
        }
    }
    Texts de(kGerman);
    std::string text;
    de.resource.LoadText(3106, text);
    EXPECT_EQ(text, "Initialisierung Quillvex Firmware-Updater...");
    Texts en(kEnglish);
    en.resource.LoadText(3107, text);
    EXPECT_EQ(text, "Initializing Quillvex Firmware Updater...");
}

TEST(Resource, EveryProgramCodeHasItsMessage) {
    Texts t(kEnglish);
    EXPECT_EQ(t.resource.ErrorMap().size(), 61u);
    std::set<int> ids;
    // The codes run from 0 down to -60 without a gap, which makes the 61 entries expected above.
    for (QvResult code = 0; code >= -60; --code) {
        std::string text;
        ASSERT_EQ(t.resource.ErrorText(code, text), 0) << code;
        EXPECT_FALSE(text.empty()) << code;
        ids.insert(t.resource.ErrorMap().at(code));
    }
    EXPECT_EQ(ids.size(), 61u);  // no two codes share a message id
    // The text for -11 still holds its %s: ErrorText returns the message as stored, and
    // FormatFileError is what puts a file name in.
    const std::pair<QvResult, const char*> spot[] = {
        {0, "Operation successful"},
        {-11, "Unable to open %s firmware file."},
        {-29, "Function returned a NULL drive object."},
        {-30, "Unable to find drive number in the media allocation table."},
        {-41, "Error loading icon"},
        {-56, "SCSI Command \"SC_GET_DISK_INFO\" returned invalid disk information."},
        {-60, "In order to perform this upgrade your player needs to be in recovery mode.\n\n1. Disconnect your "
              "player from your PC \n2. Close this application\n3. Re-start this application from Start > "
              "Programs\n4. Remove the battery from the player and then press and hold the Play/Pause button while "
              "you re-connect your player to your PC's USB port.\n5. Click \"Start\" to upgrade your player."},
    };
    for (const auto& [code, expected] : spot) {
        std::string text;
        t.resource.ErrorText(code, text);
        EXPECT_EQ(text, expected) << code;
    }
    // Codes just outside the range, and some far from it, give -62 and an emptied text. 257 is
    // 0x0101, which is known as a device code but means nothing here.
    for (QvResult code : {-61, 1, -62, -64, -65, 257}) {
        std::string text = "stale";
        EXPECT_EQ(t.resource.ErrorText(code, text), -62) << code;
        EXPECT_EQ(text, "") << code;
    }
}

TEST(Resource, EveryDeviceCodeFollowsThePlayersTable) {
    for (std::uint16_t lang : {kEnglish, kGerman}) {
        Texts t(lang);
        EXPECT_EQ(t.resource.DeviceErrorMap().size(), 199u);
        const DeviceErrorTable& table = DeviceErrorTable::Instance();
        // The counter is wider than the code: a 16-bit one would wrap from 0xFFFF to 0 and the
        // loop would not end.
        for (std::uint32_t code = 0; code <= 0xFFFF; ++code) {
            std::uint32_t id = 0;
            // The table supplies a message id for unknown codes too, so the text can be compared
            // for all 65536 codes and not just the known ones.
            const QvResult expectedRc = table.Lookup(static_cast<std::uint16_t>(code), id);
            std::string text;
            ASSERT_EQ(t.resource.GetDeviceErrorText(static_cast<std::uint16_t>(code), text, false), expectedRc) << code;
            // Device texts exist in English only; every language shows them in English.
            ASSERT_EQ(text, QvDeviceErrorEnglishText(id)) << code;
        }
        // Falling back to English is not a failure.
        EXPECT_EQ(t.error.GetCode(), 0);
        EXPECT_EQ(t.resource.GetLastError(), 0);
    }
    Texts t(kEnglish);
    std::string text;
    EXPECT_EQ(t.resource.GetDeviceErrorText(0x0101, text), 0);
    EXPECT_EQ(text, "Device reported - drive error, invalid drive number");
    EXPECT_EQ(t.resource.GetDeviceErrorText(0x0000, text), 0);
    EXPECT_EQ(text, "Device reported - nandhal compute ECC successful");
    // An unknown device code returns an error and still fills the text, unlike ErrorText, which
    // empties it.
    EXPECT_EQ(t.resource.GetDeviceErrorText(0x020E, text), -65);
    EXPECT_EQ(text, "Device reported an undefined sense code");
    // Through the engine's interface.
    CQvBaseToResource& base = t.resource;
    EXPECT_EQ(base.GetDeviceErrorText(0x7F7F, text), -65);
    EXPECT_EQ(text, "Device reported an undefined sense code");
}

TEST(Resource, TranslationsCompleteForEveryUserInterfaceString) {
    std::size_t count = 0;
    const std::uint16_t* langs = CQvResource::TableLanguages(count);
    ASSERT_EQ(count, 9u);
    ASSERT_EQ(langs[0], 9);
    // English holds all 415 strings (406 of the product and nine for the terminal, the lost
    // player, the restart with privilege, more than one player connected, a declined question,
    // the firmware kit and a missing pkexec).
    std::set<std::uint32_t> english;
    // Goes through the 16-bit ids above 0, so the count below also catches a string added to the
    // English table.
    for (std::uint32_t id = 1; id < 0x10000; ++id)
        if (CQvResource::FindTableString(langs[0], id)) english.insert(id);
    EXPECT_EQ(english.size(), 415u);
    // Starts at 1 because English, checked above to be first, is the table the others are compared
    // with.
    for (std::size_t l = 1; l < count; ++l) {
        for (std::uint32_t id : english) {
            const char* text = CQvResource::FindTableString(langs[l], id);
            // A device text in a translated table is a failure as well: these must be absent, so
            // that the English one is shown.
            if (IsDeviceErrorId(id)) {
                EXPECT_EQ(text, nullptr) << langs[l] << " " << id;
            } else {
                EXPECT_NE(text, nullptr) << "language " << langs[l] << " lacks " << id;
                if (text) {
                    EXPECT_STRNE(text, "") << langs[l] << " " << id;
                }
            }
        }
        // A translation differs from the English text at least in the sentences.
        EXPECT_STRNE(CQvResource::FindTableString(langs[l], 3162), CQvResource::FindTableString(9, 3162));
    }
}

TEST(Resource, MissingStringFailsAndIsRecorded) {
    Texts t(kGerman);
    std::string text = "kept";
    EXPECT_EQ(t.resource.LoadText(9999, text), -28);
    EXPECT_EQ(text, "kept");
    EXPECT_EQ(t.resource.GetLastError(), -28);
    // One failed load is visible in two places, the resource's own last error and the shared
    // record, which also names the object that failed.
    EXPECT_EQ(t.error.GetCode(), -28);
    EXPECT_EQ(t.error.GetObjectName(), "CQvResource");
    // GetString leaves its out string alone on failure.
    EXPECT_EQ(t.resource.GetString(4021, text), -28);
    EXPECT_EQ(text, "kept");
}

TEST(Resource, OsErrorTextUsesTheLogLanguageForLogLines) {
    // A German user whose log was switched to English.
    Texts t(kGerman);
    t.resource.SetLogLanguage(9);
    // Stands for any object that failed with a system error. Its code reaches the text through
    // t.error, which the resource was given when Texts was built.
    CQvBase failing("CQvScsi_Nt");
    failing.SetLastError(-25);
    failing.SetSystemError(EIO);
    t.error.Record(failing);
    // The prefix is German in both calls below. The log flag changes only the language of the
    // system's part of the line.
    const std::string prefix = CQvResource::FindTableString(kGerman, 3209);
    std::string text;
    ASSERT_EQ(t.resource.LoadText(3209, text, true), 0);
    EXPECT_EQ(text, prefix + CQvResource::GetOsErrorText(EIO, 9));
    EXPECT_EQ(CQvResource::GetOsErrorText(EIO, 9), "Input/output error");
    ASSERT_EQ(t.resource.LoadText(3209, text, false), 0);
    EXPECT_EQ(text, prefix + CQvResource::GetOsErrorText(EIO, kGerman));
    // Without an error record the OS text is the one of code 0.
    CQvConfigInfo config;
    // This resource gets neither an error record nor a log language, and the system's part is
    // still expected in English.
    CQvResource bare(&config, kEnglish);
    bare.LoadText(3209, text, true);
    EXPECT_EQ(text, "Operating system reported error: " + CQvResource::GetOsErrorText(0, 9));
}

TEST(Resource, FileAndDriveTexts) {
    Texts t(kEnglish);
    std::string text;
    EXPECT_EQ(t.resource.FormatFileError(-11, text, 6), 0);
    EXPECT_EQ(text, "Unable to open updater.sb firmware file.");
    EXPECT_EQ(t.resource.FormatFileError(-11, text, 0), 0);  // no file for a data drive
    EXPECT_EQ(text, "Unable to open  firmware file.");
    // This message has no place for a file name, so the drive number changes nothing.
    EXPECT_EQ(t.resource.FormatFileError(-12, text, 3), 0);
    EXPECT_EQ(text, "Unable to read firmware file data.");
    text = "stale";
    EXPECT_EQ(t.resource.FormatFileError(-61, text, 3), -62);
    EXPECT_EQ(text, "");

    text = "kept";
    // A failing FormatDriveText leaves the text as it was, whereas FormatFileError just above
    // empties it. The two errors differ as well: -9 for an entry that does not exist, -4 for drive
    // 0.
    EXPECT_EQ(t.resource.FormatDriveText(3171, text, 9), -9);
    EXPECT_EQ(text, "kept");
    EXPECT_EQ(t.resource.FormatDriveText(3171, text, 0), -4);
    EXPECT_EQ(t.resource.FormatDriveText(3196, text, 5), 0);
    EXPECT_EQ(text, "Writing: Application Image 3");
    EXPECT_EQ(t.resource.FormatDriveText(3169, text, 5), 0);
    EXPECT_EQ(text, "Complete");

    Texts de(kGerman);
    // Only the action is translated. The description comes from the config and is the same in
    // every language.
    de.resource.FormatDriveText(3171, text, 4);
    EXPECT_EQ(text, "Löschen: Application Image 2");
}

TEST(Resource, VersionAndProductTexts) {
    Texts t(kEnglish);
    std::string text;
    t.resource.GetAppVersion(text);
    EXPECT_EQ(text, qvproduct::kAppVersionText);
    t.resource.GetVersionText(text);
    EXPECT_EQ(text, std::string("Version: ") + qvproduct::kAppVersionText);
    t.resource.GetCaptionText(text);
    EXPECT_EQ(text, "Quillvex Firmware Updater");
    const std::pair<QvResult (CQvConfigInfo::*)(std::string&) const, const char*> product[] = {
        {&CQvConfigInfo::GetNoticeText, "This program updates the firmware of players built on Quillvex QVRX chips. "
                                        "Keep the player connected until the update is complete."},
        {&CQvConfigInfo::GetCaptionText, "Quillvex Firmware Updater"},
        {&CQvConfigInfo::GetAboutText, "About Quillvex Firmware Updater"},
        {&CQvConfigInfo::GetAboutLine, "Quillvex Firmware Updater for portable media players"},
    };
    for (const auto& [get, expected] : product) {
        // The table holds pointers to const member functions, so each getter is called on the
        // config through one of them.
        EXPECT_EQ((t.config.*get)(text), 0);
        EXPECT_EQ(text, expected);
    }
    Texts ja(0x0411);
    ja.resource.GetVersionText(text);
    // The label is translated, the version number is not.
    EXPECT_EQ(text, std::string(CQvResource::FindTableString(0x0411, 3626)) + qvproduct::kAppVersionText);
}

TEST(Resource, UserLanguageFromTheLocale) {
    // The encoding after the dot and the modifier after the @ play no part. An unknown region
    // falls back to the language's usual one, de_XX to 0x0407, and an unknown language to English.
    // pt_BR keeps its own id although it has no table: choosing a table is a later step.
    const std::pair<const char*, std::uint16_t> rows[] = {
        {"de_DE.UTF-8", 0x0407}, {"zh_TW", 0x0404},      {"C", 0x0409},         {"POSIX", 0x0409},
        {"C.UTF-8", 0x0409},     {"", 0x0409},           {"fr_CA.UTF-8", 0x0C0C}, {"es_MX", 0x080A},
        {"es_ES@euro", 0x0C0A},  {"ko_KR.eucKR", 0x0412}, {"ja_JP", 0x0411},    {"zh_CN.GB2312", 0x0804},
        {"zh_HK", 0x0C04},       {"en_GB", 0x0809},      {"de", 0x0407},        {"it_CH", 0x0810},
        {"pt_BR", 0x0416},       {"xx_YY", 0x0409},      {"de_XX", 0x0407},
    };
    for (const auto& [locale, lang] : rows) EXPECT_EQ(CQvResource::LangIdFromLocaleName(locale), lang) << locale;

    struct Env {
        const char* all;
        const char* messages;
        const char* lang;
        std::uint16_t expected;
        // Last and null by default, so rows may leave it out. With eo:nl:ja_JP:de the first two
        // have no table, so ja_JP decides and gives 0x0411. With eo::xx no entry has one, and LANG
        // decides. With all the locale variables unset the locale counts as C, and LANGUAGE is
        // ignored.
        const char* language = nullptr;
    } envs[] = {
        {nullptr, nullptr, nullptr, 0x0409},
        {nullptr, nullptr, "fr_FR.UTF-8", 0x040C},
        {nullptr, "de_DE.UTF-8", "fr_FR.UTF-8", 0x0407},
        {"", "de_DE.UTF-8", "fr_FR.UTF-8", 0x0407},  // empty counts as not set
        {"ko_KR.UTF-8", "de_DE.UTF-8", "fr_FR.UTF-8", 0x0412},
        {"C", "de_DE.UTF-8", nullptr, 0x0409},
        // LANGUAGE comes first, its first entry with a table wins; the C locale ignores it.
        {"fr_FR.UTF-8", nullptr, nullptr, 0x0407, "de"},
        {nullptr, nullptr, "en_US.UTF-8", 0x0411, "eo:nl:ja_JP:de"},
        {nullptr, nullptr, "de_DE.UTF-8", 0x0809, "en_GB:de"},
        {nullptr, nullptr, "de_DE.UTF-8", 0x0404, "zh_TW"},
        {nullptr, nullptr, "de_DE.UTF-8", 0x0407, "eo::xx"},
        {nullptr, nullptr, "C.UTF-8", 0x0409, "de"},
        {nullptr, nullptr, nullptr, 0x0409, "de"},
    };
    for (const Env& e : envs) {
        // Keeps unset and empty apart, since some rows depend on the difference. A null value has
        // to go to unsetenv because setenv needs a string.
        auto set = [](const char* name, const char* value) {
            if (value) {
                setenv(name, value, 1);
            } else {
                unsetenv(name);
            }
        };
        set("LC_ALL", e.all);
        set("LC_MESSAGES", e.messages);
        set("LANG", e.lang);
        set("LANGUAGE", e.language);
        EXPECT_EQ(CQvResource::GetUserDefaultLangId(), e.expected)
            << (e.language ? e.language : "-") << " " << (e.lang ? e.lang : "-");
    }
    // Cleared so that the last row's values do not reach tests that run later in this process.
    unsetenv("LANGUAGE");
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    unsetenv("LANG");
}

TEST(Resource, TableChosenByLanguageWithPrimaryFallback) {
    // The primary language alone does not settle Chinese: 0x0C04 and 0x1404 go to the table of
    // 0x0404, but 0x1004 goes to that of 0x0804. Languages without a table, such as 0x0416, and
    // the neutral id 0 end at English.
    const std::pair<std::uint16_t, std::uint16_t> rows[] = {
        {0x0409, 0x0009}, {0x0809, 0x0009}, {0x0C0A, 0x000A}, {0x080A, 0x000A}, {0x0407, 0x0407},
        {0x0807, 0x0407}, {0x080C, 0x040C}, {0x0810, 0x0410}, {0x0411, 0x0411}, {0x0412, 0x0412},
        {0x0404, 0x0404}, {0x0C04, 0x0404}, {0x1404, 0x0404}, {0x0804, 0x0804}, {0x1004, 0x0804},
        {0x0416, 0x0009}, {0x0000, 0x0009},
    };
    for (const auto& [lang, table] : rows) EXPECT_EQ(CQvResource::ResolveTableLanguage(lang), table) << lang;
    // Swiss German sees the German texts.
    Texts ch(0x0807);
    std::string text;
    ch.resource.LoadText(3169, text);
    EXPECT_EQ(text, "Abgeschlossen");
}

}  // namespace
