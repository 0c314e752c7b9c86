#include "resources/QvResource.h"

#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/QvConfigInfo.h"
#include "config/QvProduct.h"
#include "resources/QvStringTables.h"

namespace {

// Program error code -> message id: consecutive from 3108 for 0..-29, individual after.
constexpr int kErrorIdsFrom30[] = {3170, 3150, 3149, 3174, 3175, 3176, 3178, 3179, 3177, 3180, 3195,
                                   3100, 3197, 3210, 3211, 3212, 3213, 3214, 3215, 3216, 3217, 3219,
                                   3220, 3221, 3222, 3622, 3623, 3624, 3629, 3634, 3647};
static_assert(sizeof kErrorIdsFrom30 / sizeof kErrorIdsFrom30[0] == 31);

// The player's error codes, in runs mapped to consecutive message ids (the player's table).
struct DeviceRun {
    std::uint16_t firstCode;
    std::uint16_t lastCode;
    int firstId;
};
constexpr DeviceRun kDeviceRuns[] = {
    {0x0101, 0x010F, 3223}, {0x0200, 0x020D, 3238}, {0x0210, 0x0210, 3252}, {0x0301, 0x0303, 3253},
    {0x0401, 0x0428, 3256}, {0x0500, 0x0515, 3296}, {0x0000, 0x0000, 3318}, {0x0516, 0x051A, 3319},
    {0x0600, 0x060D, 3324}, {0x0700, 0x0704, 3338}, {0x0800, 0x0805, 3343}, {0x0810, 0x0813, 3349},
    {0x0820, 0x0824, 3353}, {0x0830, 0x0849, 3358}, {0x0850, 0x0855, 3384}, {0x0860, 0x0879, 3390},
    {0x0880, 0x0885, 3416},
};

constexpr std::uint16_t kTableLanguages[] = {0x0009, 0x000A, 0x0404, 0x0407, 0x040C,
                                             0x0410, 0x0411, 0x0412, 0x0804};
constexpr std::uint16_t kLangKorean = 0x12;
constexpr std::uint16_t kLangChinese = 0x04;
constexpr std::uint16_t kLangEnglish = 0x09;

const QvStringTable* TableOf(std::uint16_t tableLangId) {
    for (std::size_t i = 0; i < qvstrings::kTableCount; ++i)
        if (qvstrings::kTables[i].langId == tableLangId) return &qvstrings::kTables[i];
    return nullptr;
}

const char* FindIn(const QvStringTable* table, std::uint32_t id) {
    if (!table) return nullptr;
    std::size_t lo = 0;
    std::size_t hi = table->count;
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (table->entries[mid].id < id) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo < table->count && table->entries[lo].id == id ? table->entries[lo].text : nullptr;
}

// The text of id in the table chosen for langId, else in English.
const char* FindText(std::uint16_t langId, std::uint32_t id) {
    const std::uint16_t tableLang = CQvResource::ResolveTableLanguage(langId);
    if (const char* s = FindIn(TableOf(tableLang), id)) return s;
    return tableLang == kTableLanguages[0] ? nullptr : FindIn(TableOf(kTableLanguages[0]), id);
}

// Replaces the first "%s" of a table text with arg, and "%%" with "%". Texts come from our
// own tables, but a description or file name is never read as a format.
std::string SubstituteOne(const std::string& format, const std::string& arg) {
    std::string out;
    bool used = false;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size()) {
            if (format[i + 1] == '%') {
                out += '%';
                ++i;
                continue;
            }
            if (format[i + 1] == 's' && !used) {
                out += arg;
                used = true;
                ++i;
                continue;
            }
        }
        out += format[i];
    }
    return out;
}

struct LocaleRow {
    const char* language;
    std::uint16_t primary;
    const char* countries;  // "CC=sub,CC=sub"; the first is the default
};

// ISO 639 language and ISO 3166 country to LANGID.
constexpr LocaleRow kLocales[] = {
    {"en", 0x09, "US=1,GB=2,AU=3,CA=4,NZ=5,IE=6,ZA=7,JM=8,BZ=10,TT=11,ZW=12,PH=13,IN=16,MY=17,SG=18"},
    {"es", 0x0A, "ES=3,MX=2,GT=4,CR=5,PA=6,DO=7,VE=8,CO=9,PE=10,AR=11,EC=12,CL=13,UY=14,PY=15,BO=16,"
                 "SV=17,HN=18,NI=19,PR=20,US=21"},
    {"zh", 0x04, "CN=2,TW=1,HK=3,SG=4,MO=5"},
    {"de", 0x07, "DE=1,CH=2,AT=3,LU=4,LI=5"},
    {"fr", 0x0C, "FR=1,BE=2,CA=3,CH=4,LU=5,MC=6"},
    {"it", 0x10, "IT=1,CH=2"},
    {"ja", 0x11, "JP=1"},
    {"ko", 0x12, "KR=1"},
    {"ar", 0x01, "SA=1"}, {"bg", 0x02, "BG=1"}, {"ca", 0x03, "ES=1"}, {"cs", 0x05, "CZ=1"},
    {"da", 0x06, "DK=1"}, {"el", 0x08, "GR=1"}, {"fi", 0x0B, "FI=1"}, {"he", 0x0D, "IL=1"},
    {"hu", 0x0E, "HU=1"}, {"is", 0x0F, "IS=1"}, {"nl", 0x13, "NL=1,BE=2"}, {"nb", 0x14, "NO=1"},
    {"no", 0x14, "NO=1"}, {"pl", 0x15, "PL=1"}, {"pt", 0x16, "BR=1,PT=2"}, {"ro", 0x18, "RO=1"},
    {"ru", 0x19, "RU=1"}, {"hr", 0x1A, "HR=1"}, {"sk", 0x1B, "SK=1"}, {"sv", 0x1D, "SE=1,FI=2"},
    {"th", 0x1E, "TH=1"}, {"tr", 0x1F, "TR=1"}, {"id", 0x21, "ID=1"}, {"uk", 0x22, "UA=1"},
    {"sl", 0x24, "SI=1"}, {"et", 0x25, "EE=1"}, {"lv", 0x26, "LV=1"}, {"lt", 0x27, "LT=1"},
    {"vi", 0x2A, "VN=1"},
};

// "de_DE" style name of a LANGID, for the C library's message catalogs; "" when unknown.
std::string LocaleNameOf(std::uint16_t langId) {
    for (const LocaleRow& row : kLocales) {
        if (row.primary != QvPrimaryLang(langId)) continue;
        std::string countries = row.countries;
        std::string first;
        std::size_t pos = 0;
        while (pos < countries.size()) {
            const std::size_t comma = countries.find(',', pos);
            const std::string item = countries.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
            const std::string cc = item.substr(0, 2);
            if (first.empty()) first = cc;
            if (std::atoi(item.c_str() + 3) == QvSubLang(langId)) return std::string(row.language) + "_" + cc;
            if (comma == std::string::npos) break;
            pos = comma + 1;
        }
        return std::string(row.language) + "_" + first;
    }
    return "";
}

}  // namespace

CQvResource::CQvResource(CQvConfigInfo* config, std::uint16_t langId)
    : CQvBaseToResource(),
      m_errorMap(62),
      m_deviceErrorMap(199),
      m_config(config),
      m_logLanguage(langId),
      m_userLanguage(langId) {
    for (int code = 0; code >= -29; --code) m_errorMap.emplace(code, 3108 - code);
    for (int i = 0; i < 31; ++i) m_errorMap.emplace(-30 - i, kErrorIdsFrom30[i]);
    for (const DeviceRun& run : kDeviceRuns)
        for (int code = run.firstCode; code <= run.lastCode; ++code)
            m_deviceErrorMap.emplace(code, run.firstId + (code - run.firstCode));
}

// ---- languages ------------------------------------------------------------------------

std::uint16_t CQvResource::LangIdFromLocaleName(const std::string& locale) {
    if (locale.empty() || locale == "C" || locale == "POSIX" || locale.rfind("C.", 0) == 0) return kQvLangEnglishUs;
    // language[_COUNTRY][.codeset][@modifier]
    const std::size_t end = locale.find_first_of(".@");
    const std::string base = locale.substr(0, end);
    const std::size_t sep = base.find_first_of("_-");
    std::string language = base.substr(0, sep);
    std::string country = sep == std::string::npos ? "" : base.substr(sep + 1);
    for (char& c : language) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : country) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const LocaleRow& row : kLocales) {
        if (language != row.language) continue;
        const std::string countries = row.countries;
        int defaultSub = std::atoi(countries.c_str() + 3);
        if (country.size() == 2) {
            const std::size_t at = (',' + countries).find(',' + country + '=');
            if (at != std::string::npos) return QvMakeLangId(row.primary, static_cast<std::uint16_t>(std::atoi(countries.c_str() + at + 3)));
        }
        // Chinese written in traditional script without a known region.
        if (row.primary == kLangChinese && locale.find("Hant") != std::string::npos) defaultSub = 1;
        return QvMakeLangId(row.primary, static_cast<std::uint16_t>(defaultSub));
    }
    return kQvLangEnglishUs;
}

std::uint16_t CQvResource::GetUserDefaultLangId() {
    std::string locale;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value) {
            locale = value;
            break;
        }
    }
    // LANGUAGE lists languages by preference and comes before the locale, except under the C
    // locale, as the C library's message catalogs have it: the first listed language that has
    // a string table wins.
    const char* languages = std::getenv("LANGUAGE");
    const bool cLocale = locale.empty() || locale == "C" || locale == "POSIX" || locale.rfind("C.", 0) == 0;
    if (languages && *languages && !cLocale) {
        const std::string list = languages;
        std::size_t pos = 0;
        while (pos <= list.size()) {
            const std::size_t colon = std::min(list.find(':', pos), list.size());
            const std::string entry = list.substr(pos, colon - pos);
            pos = colon + 1;
            if (entry.empty()) continue;
            const std::uint16_t id = LangIdFromLocaleName(entry);
            const bool named = QvPrimaryLang(id) != QvPrimaryLang(kQvLangEnglishUs) || entry.rfind("en", 0) == 0;
            if (named && QvPrimaryLang(ResolveTableLanguage(id)) == QvPrimaryLang(id)) return id;
        }
    }
    return locale.empty() ? kQvLangEnglishUs : LangIdFromLocaleName(locale);
}

std::uint16_t CQvResource::ResolveTableLanguage(std::uint16_t langId) {
    for (std::uint16_t t : kTableLanguages)
        if (t == langId) return t;
    const std::uint16_t primary = QvPrimaryLang(langId);
    if (primary == kLangChinese) {
        // Taiwan, Hong Kong and Macau write the traditional script.
        const std::uint16_t sub = QvSubLang(langId);
        return (sub == 1 || sub == 3 || sub == 5) ? 0x0404 : 0x0804;
    }
    for (std::uint16_t t : kTableLanguages)
        if (QvPrimaryLang(t) == primary) return t;
    return kTableLanguages[0];
}

const std::uint16_t* CQvResource::TableLanguages(std::size_t& count) {
    count = sizeof kTableLanguages / sizeof kTableLanguages[0];
    return kTableLanguages;
}

const char* CQvResource::FindTableString(std::uint16_t tableLangId, std::uint32_t id) {
    return FindIn(TableOf(tableLangId), id);
}

std::string CQvResource::GetOsErrorText(std::int32_t error, std::uint16_t langId) {
    locale_t loc = static_cast<locale_t>(0);
    if (QvPrimaryLang(langId) != kLangEnglish) {
        const std::string name = LocaleNameOf(langId);
        if (!name.empty()) {
            loc = newlocale(LC_MESSAGES_MASK, (name + ".UTF-8").c_str(), static_cast<locale_t>(0));
            if (!loc) loc = newlocale(LC_MESSAGES_MASK, name.c_str(), static_cast<locale_t>(0));
        }
    }
    if (!loc) loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    std::string text;
    if (loc) {
        text = strerror_l(error, loc);
        freelocale(loc);
    } else {
        char buf[256] = {};
        text = strerror_r(error, buf, sizeof buf);
    }
    return text;
}

// ---- texts ----------------------------------------------------------------------------

QvResult CQvResource::Fail(QvResult code, std::int32_t systemError) {
    m_lastError = code;
    m_systemError = systemError;
    if (m_error) m_error->Record(*this);
    return code;
}

QvResult CQvResource::LoadText(std::uint32_t id, std::string& text, bool forLog) {
    const char* s = FindText(m_userLanguage, id);
    const std::int32_t osError = s ? 0 : (errno ? errno : ENOENT);
    if (id >= kFirstProductTextId && id <= kLastProductTextId) {
        if (s) {
            text = s;
            return QV_OK;
        }
        if (m_loadFailureHandler) {
            m_loadFailureHandler("failed to load string", "");
        } else {
            std::fprintf(stderr, "failed to load string\n");
        }
        return Fail(QV_E_LOAD_STRING, osError);
    }
    if (s) text = s;
    if (id == kIdOsError) {
        const std::int32_t systemError = m_error ? m_error->GetSystemError() : 0;
        text += GetOsErrorText(systemError, forLog ? m_logLanguage : m_userLanguage);
    }
    if (s && (id == kIdInitializing1 || id == kIdInitializing2)) {
        std::string caption;
        GetCaptionText(caption);
        if (QvPrimaryLang(m_userLanguage) == kLangKorean) {
            text = caption + " " + text + "...";
        } else {
            text = text + " " + caption + "...";
        }
    }
    if (!s) return Fail(QV_E_LOAD_STRING, osError);
    return QV_OK;
}

QvResult CQvResource::GetString(std::uint32_t id, std::string& text) {
    std::string loaded;
    const QvResult rc = LoadText(id, loaded, false);
    if (rc == QV_OK) text = std::move(loaded);
    return rc;
}

QvResult CQvResource::GetDeviceErrorText(std::uint16_t code, std::string& text) {
    return GetDeviceErrorText(code, text, false);
}

QvResult CQvResource::GetDeviceErrorText(std::uint16_t code, std::string& text, bool forLog) {
    const auto it = m_deviceErrorMap.find(code);
    const bool undefined = it == m_deviceErrorMap.end();
    const QvResult rc = LoadText(undefined ? kIdUndefinedDeviceCode : static_cast<std::uint32_t>(it->second), text, forLog);
    return undefined ? QV_E_UNKNOWN_DEVICE_CODE : rc;
}

QvResult CQvResource::ErrorText(QvResult code, std::string& text, bool forLog) {
    const auto it = m_errorMap.find(code);
    if (it == m_errorMap.end()) {
        text.clear();
        return QV_E_NO_MESSAGE;
    }
    return LoadText(static_cast<std::uint32_t>(it->second), text, forLog);
}

QvResult CQvResource::FormatFileError(QvResult code, std::string& text, std::uint8_t index, bool forLog) {
    std::string fileName;
    // The path names the kit's folder, so the user sees where the file was looked for.
    if (!m_config || m_config->GetDriveFilePath(index, fileName) != QV_OK) fileName.clear();
    std::string message;
    const QvResult rc = ErrorText(code, message, forLog);
    if (rc != QV_OK) return ErrorText(rc, text, forLog);
    text = SubstituteOne(message, fileName);
    return QV_OK;
}

QvResult CQvResource::FormatDriveText(std::uint32_t id, std::string& text, std::uint8_t index, bool forLog) {
    std::string description;
    const QvResult rc = m_config ? m_config->GetDriveDescription(index, description) : QV_E_BAD_DRIVE_INFO_REQUEST;
    if (rc != QV_OK) return rc;
    if (id != kIdErasingDrive && id != kIdWritingDrive) return LoadText(id, text, forLog);
    std::string format;
    const QvResult loaded = LoadText(id, format, forLog);
    if (loaded != QV_OK) return loaded;
    text = SubstituteOne(format, description);
    return QV_OK;
}

QvResult CQvResource::GetOperationText(std::int32_t op, std::string& text, bool forLog) {
    text.clear();
    // A drive operation: the entry index, counted from the table start or its first system entry.
    auto drive = [&](std::uint32_t id, std::int32_t index) -> QvResult {
        if (index < 0 || index > 0xFF) return QV_E_BAD_DRIVE_INFO_REQUEST;
        std::string out;
        const QvResult rc = FormatDriveText(id, out, static_cast<std::uint8_t>(index), forLog);
        if (rc == QV_OK) text = std::move(out);
        return rc;
    };
    auto first = [&](std::int32_t& index) -> QvResult {
        std::uint8_t f = 0;
        const QvResult rc = m_config ? m_config->FindFirstSystemEntry(f) : QV_E_BAD_DRIVE_INFO_REQUEST;
        index = f;
        return rc;
    };
    if (op >= 8 && op <= 17) return drive(kIdErasingDrive, op - 7);
    if (op >= 19 && op <= 28) return drive(kIdWritingDrive, op - 18);
    if ((op >= 30 && op <= 39) || (op >= 41 && op <= 50)) {
        std::int32_t f = 0;
        const QvResult rc = first(f);
        if (rc != QV_OK) return rc;
        return op <= 39 ? drive(kIdErasingDrive, f + op - 30) : drive(kIdWritingDrive, f + op - 41);
    }
    if (op >= 57 && op <= 66) return LoadText(static_cast<std::uint32_t>(3184 + (op - 57)), text, forLog);
    std::uint32_t id = 0;
    switch (op) {
        case 2: id = 3163; break;
        case 3: id = 3164; break;
        case 4: id = 3648; break;
        case 5: id = 3173; break;
        case 6: id = 3166; break;
        case 51: id = 3138; break;
        case 52: id = 3167; break;
        case 53: id = 3181; break;
        case 54: id = 3182; break;
        case 55: id = 3183; break;
        case 67: id = 3194; break;
        case 68: id = 3165; break;
        case 69: id = 3172; break;
        case 70: id = 3218; break;
        case 71: id = 3168; break;
        case 72: id = 3169; break;
        case 73: id = 3638; break;
        case 74:
        case 77: id = 3639; break;
        case 75: id = 3642; break;
        case 76: id = 3643; break;
        case 78: id = 3644; break;
        case 79: id = 3645; break;
        case 80: id = 3646; break;
        case 90: id = 3660; break;
        case 85: id = 3671; break;
        case 86: id = 3672; break;
        default: return QV_OK;  // no text
    }
    return LoadText(id, text, forLog);
}

void CQvResource::GetAppVersion(std::string& text) const { text = qvproduct::kAppVersionText; }

void CQvResource::GetVersionText(std::string& text) {
    std::string prefix;
    LoadText(kIdVersionPrefix, prefix, false);
    std::string version;
    GetAppVersion(version);
    text = prefix + version;
}

void CQvResource::GetCaptionText(std::string& text) {
    if (m_config && m_config->m_resource && m_config->GetCaptionText(text) == QV_OK) return;
    std::string caption;
    if (LoadText(kIdCaption, caption, false) == QV_OK) text = std::move(caption);
}
