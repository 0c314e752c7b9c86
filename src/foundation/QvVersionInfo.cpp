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

CQvVersionInfoPtrArray::CQvVersionInfoPtrArray(std::uint32_t count, const char* objectName)
    : CQvPtrArray<CQvVersionInfo>(count, objectName) {
    CreateElements([](std::uint32_t) { return new (std::nothrow) CQvVersionInfo("CQvVersionInfo"); });
}
