#include "foundation/QvVersionInfo.h"

#include <new>

#include "foundation/QvFormat.h"

bool CQvVersionInfo::IsNewerThan(const CQvVersionInfo& other) const {
    if (m_major != other.m_major) return m_major > other.m_major;
    if (m_minor != other.m_minor) return m_minor > other.m_minor;
    return m_revision > other.m_revision;
}

std::string CQvVersionInfo::ToText() const { return QvFormat("%03d.%03d.%03d", m_major, m_minor, m_revision); }

std::uint16_t CQvVersionInfo::FromBcd(std::uint16_t v) {
    const unsigned w = (v >> 12) & 0xF;
    const unsigned x = (v >> 8) & 0xF;
    const unsigned y = (v >> 4) & 0xF;
    const unsigned z = v & 0xF;
    return static_cast<std::uint16_t>(y * 1000 + z * 100 + w * 10 + x);
}

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// One part: blanks, an optional sign, decimal digits. 1 read, 0 nothing readable, -1 a number
// that does not fit 16 bits.
int ReadPart(const char*& p, std::uint16_t& out) {
    while (IsBlank(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        if (p[1] < '0' || p[1] > '9') return 0;
        ++p;
    }
    if (*p < '0' || *p > '9') return 0;
    std::uint32_t value = 0;
    bool tooLarge = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + static_cast<std::uint32_t>(*p - '0');
        if (value > 0xFFFFu) {
            tooLarge = true;
            value = 0xFFFFu + 1;  // stays above the limit without overflowing
        }
    }
    if (tooLarge || (negative && value != 0)) return -1;
    out = static_cast<std::uint16_t>(value);
    return 1;
}

}  // namespace

int CQvVersionInfo::ReadText(const char* text, CQvVersionInfo& version) {
    if (!text) return 0;
    std::uint16_t parts[3] = {0, 0, 0};
    int count = 0;
    const char* p = text;
    while (count < 3) {
        if (count > 0) {
            if (*p != '.') break;
            ++p;
        }
        const int r = ReadPart(p, parts[count]);
        if (r < 0) return -1;
        if (r == 0) break;
        ++count;
    }
    if (count > 0) version.Set(parts[0], parts[1], parts[2]);
    return count;
}

CQvVersionInfoPtrArray::CQvVersionInfoPtrArray(std::uint32_t count, const char* objectName)
    : CQvPtrArray<CQvVersionInfo>(count, objectName) {
    CreateElements([](std::uint32_t) { return new (std::nothrow) CQvVersionInfo("CQvVersionInfo"); });
}
