// Every text the program shows or logs, by string id, in the user's language: strings,
// program error messages, device error messages and progress operation texts, plus the
// operating system's own text for an error code where a message asks for it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "foundation/QvBase.h"

class CQvConfigInfo;

// Language ids: primary language in the low 10 bits, sublanguage above.
inline constexpr std::uint16_t QvPrimaryLang(std::uint16_t langId) { return langId & 0x3FF; }
inline constexpr std::uint16_t QvSubLang(std::uint16_t langId) { return langId >> 10; }
inline constexpr std::uint16_t QvMakeLangId(std::uint16_t primary, std::uint16_t sub) {
    return static_cast<std::uint16_t>((sub << 10) | primary);
}
inline constexpr std::uint16_t kQvLangEnglishUs = 0x0409;

class CQvResource : public CQvBaseToResource {
public:
    // String ids with a meaning to this class.
    static constexpr std::uint32_t kIdOsError = 3209;         // "Operating system reported error: "
    static constexpr std::uint32_t kIdInitializing1 = 3106;   // "Initializing"
    static constexpr std::uint32_t kIdInitializing2 = 3107;   // "Initializing"
    static constexpr std::uint32_t kIdErasingDrive = 3171;    // "Erasing: %s"
    static constexpr std::uint32_t kIdWritingDrive = 3196;    // "Writing: %s"
    static constexpr std::uint32_t kIdVersionPrefix = 3626;   // "Version: "
    static constexpr std::uint32_t kIdUndefinedDeviceCode = 3621;
    static constexpr std::uint32_t kIdCaption = 4003;
    static constexpr std::uint32_t kFirstProductTextId = 4000;
    static constexpr std::uint32_t kLastProductTextId = 4020;

    // Shows the "failed to load string" notice (text, caption) for a missing product text.
    using LoadFailureHandler = std::function<void(const std::string& text, const std::string& caption)>;

    // config: not owned, may be null (drive texts then fail with -9, the caption is empty).
    // langId: the user's default language.
    CQvResource(CQvConfigInfo* config, std::uint16_t langId);
    ~CQvResource() override = default;

    // ---- the user's language ------------------------------------------------------------
    // LANGID of the running user: the first language of LANGUAGE (a colon-separated list) that
    // has a string table, unless the locale is "C"; else from LC_ALL, LC_MESSAGES or LANG
    // (first one set and not empty); "C", "POSIX" and anything unknown give 0x0409.
    static std::uint16_t GetUserDefaultLangId();
    // LANGID of one locale name ("de_DE.UTF-8" gives 0x0407, "zh_TW" 0x0404).
    static std::uint16_t LangIdFromLocaleName(const std::string& locale);
    // The LANGID of the string table a lookup for langId uses: the table of exactly that
    // LANGID, else the one of the same primary language (Chinese by script), else English.
    static std::uint16_t ResolveTableLanguage(std::uint16_t langId);
    // The LANGIDs of the nine string tables, English first.
    static const std::uint16_t* TableLanguages(std::size_t& count);
    // The text of id in exactly one table (no fallback); nullptr when that table lacks it.
    static const char* FindTableString(std::uint16_t tableLangId, std::uint32_t id);
    // The operating system's text for an error code (errno), in langId where the C library
    // has that language, else as the C library gives it in the C locale.
    static std::string GetOsErrorText(std::int32_t error, std::uint16_t langId);

    // ---- wiring -------------------------------------------------------------------------
    // The updater's error record: failures are recorded there, and 3209 reads its system
    // error. Not owned; may be null.
    void SetErrorRecord(CQvError* error) { m_error = error; }
    CQvError* GetErrorRecord() const { return m_error; }
    // Without a handler the notice goes to standard error.
    void SetLoadFailureHandler(LoadFailureHandler handler) { m_loadFailureHandler = std::move(handler); }

    // ---- texts --------------------------------------------------------------------------
    // The core lookup; 0 or -28 (the string exists in no table).
    QvResult LoadText(std::uint32_t id, std::string& text, bool forLog = false);
    // LoadText without the for-log flag; text is set only on success.
    QvResult GetString(std::uint32_t id, std::string& text) override;
    // 0, or -65 with the text of 3621 when the code has no entry.
    QvResult GetDeviceErrorText(std::uint16_t code, std::string& text) override;
    QvResult GetDeviceErrorText(std::uint16_t code, std::string& text, bool forLog);
    // The message of a program error code (0..-60); -62 and an empty text for any other.
    QvResult ErrorText(QvResult code, std::string& text, bool forLog = false);
    // The message of code with the file name of the drive-table entry for its "%s".
    QvResult FormatFileError(QvResult code, std::string& text, std::uint8_t index, bool forLog = false);
    // 3171 and 3196 formatted with the entry's description; other ids as they are. The
    // description's error (-9, -4) leaves text unchanged.
    QvResult FormatDriveText(std::uint32_t id, std::string& text, std::uint8_t index, bool forLog = false);
    // Status text of a progress operation id; empty for ids without one.
    QvResult GetOperationText(std::int32_t operationId, std::string& text, bool forLog = false);
    // The application's version text (four dot-separated numbers).
    void GetAppVersion(std::string& text) const;
    // "Version: " followed by the version text.
    void GetVersionText(std::string& text);
    // The configuration's caption text (string 4003 in the user's language).
    void GetCaptionText(std::string& text);

    // ---- languages ----------------------------------------------------------------------
    void SetLogLanguage(std::uint16_t langId) { m_logLanguage = langId; }
    std::uint16_t GetLogLanguage() const { return m_logLanguage; }
    std::uint16_t GetUserLanguage() const { return m_userLanguage; }

    // The two maps, filled at construction (61 and 199 entries).
    const std::unordered_map<int, int>& ErrorMap() const { return m_errorMap; }
    const std::unordered_map<int, int>& DeviceErrorMap() const { return m_deviceErrorMap; }

private:
    QvResult Fail(QvResult code, std::int32_t systemError);

    std::unordered_map<int, int> m_errorMap;
    std::unordered_map<int, int> m_deviceErrorMap;
    CQvConfigInfo* m_config = nullptr;
    std::uint16_t m_logLanguage = kQvLangEnglishUs;
    std::uint16_t m_userLanguage = kQvLangEnglishUs;
    CQvError* m_error = nullptr;
    LoadFailureHandler m_loadFailureHandler;
};
