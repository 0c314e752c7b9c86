/*
 * Renders an update run as one JSON object. ToJson reads the record's members in a fixed order and
 * sends texts through Quote, times through FormatTime and the options word through OptionNames;
 * these three depend on their argument alone. Quote escapes control characters and replaces
 * malformed UTF-8, so the object stays on one line and is valid whatever bytes a device or path
 * supplied.
 */
#include "engine/QvRunRecord.h"

#include <chrono>
#include <cstdio>

#include "engine/QvUpdater.h"

namespace {

void AppendEscape(std::string& out, unsigned codePoint) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04X", codePoint);
    out += buf;
}

// Length of the well-formed UTF-8 sequence at text[i], or 0 when the bytes there are not one
// (overlong forms, surrogates and values above U+10FFFF included).
std::size_t Utf8Length(const std::string& text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = byte(i);
    std::size_t n = 0;
    unsigned cp = 0;
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms; above 0xF4 a
    // sequence would always pass U+10FFFF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
        cp = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        cp = b0 & 0x0Fu;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        cp = b0 & 0x07u;
    } else {
        return 0;
    }
    // Must come before the loop, which would otherwise read past a sequence cut off at the end of
    // the text.
    if (i + n > text.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3Fu);
    }
    // The lead byte alone does not rule these out: E0 80 AF decodes to 0x2F, an overlong "/", ED
    // A0 80 to the surrogate 0xD800, and F4 90 80 80 to 0x110000.
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

// An empty member means the value was not learned, and null tells a reader so.
std::string StringOrNull(const std::string& text) { return text.empty() ? "null" : CQvRunRecord::Quote(text); }

}  // namespace

std::string CQvRunRecord::Quote(const std::string& text) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    // JSON would allow 0x7F as it is; it is escaped too, so that no control
                    // character reaches a terminal.
                    if (c < 0x20 || c == 0x7F) {
                        AppendEscape(out, c);
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        const std::size_t n = Utf8Length(text, i);
        if (n == 0) {
            AppendEscape(out, 0xFFFD);
            ++i;
            continue;
        }
        out.append(text, i, n);
        i += n;
    }
    out += '"';
    return out;
}

std::string CQvRunRecord::FormatTime(std::int64_t msSinceEpoch) {
    using namespace std::chrono;
    const sys_time<milliseconds> t{milliseconds{msSinceEpoch}};
    // floor rather than a truncating cast keeps the time of day from going negative before 1970:
    // -1 ms gives 1969-12-31T23:59:59.999Z.
    const sys_days day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss<milliseconds> tod{t - day};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                  static_cast<int>(tod.seconds().count()), static_cast<int>(tod.subseconds().count()));
    return buf;
}

std::vector<std::string> CQvRunRecord::OptionNames(std::uint16_t updateOptions) {
    using namespace QvUpdateOption;
    static const struct {
        std::uint16_t bit;
        const char* name;
    } kBits[] = {
        {Firmware, "firmware"},         {Format, "format"},           {FullErase, "fullErase"},
        {EraseRequired, "eraseRequired"}, {SecondDataDrive, "secondDataDrive"}, {JanusInit, "janusInit"},
        {DataStoreInit, "dataStoreInit"}, {KeepHds, "keepProtectedFiles"},
    };
    std::vector<std::string> names;
    std::uint16_t known = 0;
    // Names come out in the order of the table, not of the bits. The same pass collects the named
    // bits, so a new table entry leaves the hexadecimal fallback by itself.
    for (const auto& b : kBits) {
        known = static_cast<std::uint16_t>(known | b.bit);
        if (updateOptions & b.bit) names.emplace_back(b.name);
    }
    // A bit without a name is still shown, so the list never hides part of the word.
    for (unsigned bit = 0; bit < 16; ++bit) {
        const unsigned mask = 1u << bit;
        if ((updateOptions & mask) && !(known & mask)) {
            // Were bit 13 set and unnamed, it would be listed as "0x2000".
            char buf[16];
            std::snprintf(buf, sizeof buf, "0x%04X", mask);
            names.emplace_back(buf);
        }
    }
    return names;
}

std::string CQvRunRecord::ToJson() const {
    std::string out = "{";
    out += "\"port\": " + StringOrNull(m_port);
    // Unlike the other texts, an empty slot leaves its key out altogether, so readers must not
    // expect it.
    if (!m_slot.empty()) out += ", \"slot\": " + Quote(m_slot);
    out += ", \"family\": " + StringOrNull(m_family);
    out += ", \"serialNumber\": " + StringOrNull(m_serialNumber);
    out += ", \"versionBefore\": " + StringOrNull(m_versionBefore);
    out += ", \"versionAfter\": " + StringOrNull(m_versionAfter);
    out += ", \"upgradeVersion\": " + StringOrNull(m_upgradeVersion);
    char word[8];
    std::snprintf(word, sizeof word, "0x%04X", static_cast<unsigned>(m_updateOptions));
    out += ", \"options\": {\"arguments\": [";
    // The separator goes before each element but the first, so an empty list gives "[]".
    for (std::size_t i = 0; i < m_arguments.size(); ++i) out += (i ? ", " : "") + Quote(m_arguments[i]);
    out += "], \"update\": ";
    out += Quote(word);
    out += ", \"steps\": [";
    const std::vector<std::string> names = OptionNames(m_updateOptions);
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + Quote(names[i]);
    out += "]}";
    out += ", \"status\": " + std::to_string(m_status);
    out += ", \"code\": " + std::to_string(m_code);
    out += ", \"meaning\": " + StringOrNull(m_meaning);
    out += ", \"started\": " + Quote(FormatTime(m_startedMs));
    out += ", \"ended\": " + Quote(FormatTime(m_endedMs));
    char seconds[32];
    // The wall clock may be set back during a run; the duration is then 0 instead of negative.
    const std::int64_t ms = m_endedMs >= m_startedMs ? m_endedMs - m_startedMs : 0;
    // Integer arithmetic keeps the decimal point independent of the locale: 62005 ms gives 62.005.
    // It is added below without quotes, as a JSON number.
    std::snprintf(seconds, sizeof seconds, "%lld.%03lld", static_cast<long long>(ms / 1000),
                  static_cast<long long>(ms % 1000));
    out += ", \"seconds\": ";
    out += seconds;
    out += ", \"log\": " + StringOrNull(m_logPath);
    out += "}";
    return out;
}
