#include "foundation/QvByteArray.h"

#include <cstring>

#include "foundation/QvFormat.h"

CQvByteArray::CQvByteArray(const std::uint8_t* data, std::uint32_t length) : CQvByteArray(0) {
    // The copy is written at once; only a null source gives zeros.
    if (!data) {
        m_lastError = Allocate(length);
        return;
    }
    if (ResizeForOverwrite(length) == QV_OK && length) std::memcpy(m_storage.data(), data, length);
}

CQvByteArray CQvByteArray::FromVector(const std::vector<std::uint8_t>& bytes) {
    return CQvByteArray(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

QvResult CQvByteArray::GetBE(std::uint64_t& value, std::uint32_t offset, unsigned width) const {
    if (!Has(offset, width)) return QV_E_BAD_REQUEST;
    std::uint64_t v = 0;
    for (unsigned k = 0; k < width; ++k) v = (v << 8) | m_storage[offset + k];
    value = v;
    return QV_OK;
}

QvResult CQvByteArray::GetLE(std::uint64_t& value, std::uint32_t offset, unsigned width) const {
    if (!Has(offset, width)) return QV_E_BAD_REQUEST;
    std::uint64_t v = 0;
    for (unsigned k = 0; k < width; ++k) v |= static_cast<std::uint64_t>(m_storage[offset + k]) << (8 * k);
    value = v;
    return QV_OK;
}

QvResult CQvByteArray::SetBE(std::uint64_t value, std::uint32_t offset, unsigned width) {
    if (!Has(offset, width)) return QV_E_BAD_REQUEST;
    for (unsigned k = 0; k < width; ++k)
        m_storage[offset + k] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - k)));
    return QV_OK;
}

QvResult CQvByteArray::SetLE(std::uint64_t value, std::uint32_t offset, unsigned width) {
    if (!Has(offset, width)) return QV_E_BAD_REQUEST;
    for (unsigned k = 0; k < width; ++k) m_storage[offset + k] = static_cast<std::uint8_t>(value >> (8 * k));
    return QV_OK;
}

namespace {
template <typename U, typename F>
QvResult Narrow(U& out, F read) {
    std::uint64_t v = 0;
    const QvResult r = read(v);
    if (r == QV_OK) out = static_cast<U>(v);
    return r;
}
}  // namespace

QvResult CQvByteArray::GetUShortBE(std::uint16_t& value, std::uint32_t offset) const {
    return Narrow(value, [&](std::uint64_t& v) { return GetBE(v, offset, 2); });
}
QvResult CQvByteArray::GetUShortLE(std::uint16_t& value, std::uint32_t offset) const {
    return Narrow(value, [&](std::uint64_t& v) { return GetLE(v, offset, 2); });
}
QvResult CQvByteArray::GetULongBE(std::uint32_t& value, std::uint32_t offset) const {
    return Narrow(value, [&](std::uint64_t& v) { return GetBE(v, offset, 4); });
}
QvResult CQvByteArray::GetULongLE(std::uint32_t& value, std::uint32_t offset) const {
    return Narrow(value, [&](std::uint64_t& v) { return GetLE(v, offset, 4); });
}
QvResult CQvByteArray::GetUInt64BE(std::uint64_t& value, std::uint32_t offset) const { return GetBE(value, offset, 8); }
QvResult CQvByteArray::GetUInt64LE(std::uint64_t& value, std::uint32_t offset) const { return GetLE(value, offset, 8); }

QvResult CQvByteArray::GetBool(bool& flag, std::uint32_t offset) const {
    if (!Has(offset, 1)) return QV_E_BAD_REQUEST;
    flag = m_storage[offset] != 0;
    return QV_OK;
}

QvResult CQvByteArray::SetUShortBE(std::uint16_t value, std::uint32_t offset) { return SetBE(value, offset, 2); }
QvResult CQvByteArray::SetUShortLE(std::uint16_t value, std::uint32_t offset) { return SetLE(value, offset, 2); }
QvResult CQvByteArray::SetULongBE(std::uint32_t value, std::uint32_t offset) { return SetBE(value, offset, 4); }
QvResult CQvByteArray::SetULongLE(std::uint32_t value, std::uint32_t offset) { return SetLE(value, offset, 4); }
QvResult CQvByteArray::SetUInt64BE(std::uint64_t value, std::uint32_t offset) { return SetBE(value, offset, 8); }
QvResult CQvByteArray::SetUInt64LE(std::uint64_t value, std::uint32_t offset) { return SetLE(value, offset, 8); }

QvResult CQvByteArray::GetBytes(std::uint8_t* destination, std::uint32_t length, std::uint32_t offset) const {
    if (!Has(offset, length)) return QV_E_BAD_REQUEST;
    if (length == 0) return QV_OK;
    if (!destination) return QV_E_BAD_REQUEST;
    std::memcpy(destination, m_storage.data() + offset, length);
    return QV_OK;
}

QvResult CQvByteArray::SetBytes(const std::uint8_t* source, std::uint32_t length, std::uint32_t offset) {
    if (!Has(offset, length)) return QV_E_BAD_REQUEST;
    if (length == 0) return QV_OK;
    if (!source) return QV_E_BAD_REQUEST;
    std::memmove(m_storage.data() + offset, source, length);
    return QV_OK;
}

QvResult CQvByteArray::CopyInto(CQvByteArray& target, std::uint32_t targetOffset) const {
    return CopyRange(*this, 0, target, targetOffset, GetCount());
}

QvResult CQvByteArray::CopyRange(const CQvByteArray& source, std::uint32_t sourceOffset, CQvByteArray& target,
                                 std::uint32_t targetOffset, std::uint32_t length) {
    if (static_cast<std::uint64_t>(sourceOffset) + length > source.GetCount()) return QV_E_BAD_REQUEST;
    if (static_cast<std::uint64_t>(targetOffset) + length > target.GetCount()) return QV_E_BAD_REQUEST;
    if (length == 0) return QV_OK;
    std::memmove(target.m_storage.data() + targetOffset, source.m_storage.data() + sourceOffset, length);
    return QV_OK;
}

bool CQvByteArray::Equals(const CQvByteArray& other) const { return m_storage == other.m_storage; }

std::string CQvByteArray::ToHexText() const {
    std::string text;
    text.reserve(m_storage.size() * 6);
    for (std::size_t i = 0; i < m_storage.size(); ++i) {
        text += QvFormat(i + 1 < m_storage.size() ? "0x%x, " : "0x%x", static_cast<unsigned>(m_storage[i]));
    }
    return text;
}
