// The byte buffer of the device layer: command blocks, replies, sector data, image slices.
// Adds field access: the vendor command set carries its numbers big-endian, the operating
// system's records little-endian.
//
// Field access: an offset is a byte index; when fewer than the field's width remain from the
// offset to the end (an offset at or past the end included) the call returns -3 and touches
// neither the output nor the array.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/QvArray.h"

class CQvByteArray : public CQvArray<std::uint8_t> {
public:
    explicit CQvByteArray(std::uint32_t count = 0) : CQvArray<std::uint8_t>(count, "CQvByteArray") {}
    // A copy of length bytes from data (null data gives zeroed bytes).
    CQvByteArray(const std::uint8_t* data, std::uint32_t length);
    static CQvByteArray FromVector(const std::vector<std::uint8_t>& bytes);
    std::vector<std::uint8_t> ToVector() const { return std::vector<std::uint8_t>(m_storage.begin(), m_storage.end()); }

    // Reads.
    QvResult GetUShortBE(std::uint16_t& value, std::uint32_t offset) const;
    QvResult GetUShortLE(std::uint16_t& value, std::uint32_t offset) const;
    QvResult GetULongBE(std::uint32_t& value, std::uint32_t offset) const;
    QvResult GetULongLE(std::uint32_t& value, std::uint32_t offset) const;
    QvResult GetUInt64BE(std::uint64_t& value, std::uint32_t offset) const;
    QvResult GetUInt64LE(std::uint64_t& value, std::uint32_t offset) const;
    // flag = byte != 0
    QvResult GetBool(bool& flag, std::uint32_t offset) const;

    // Writes.
    QvResult SetUShortBE(std::uint16_t value, std::uint32_t offset);
    QvResult SetUShortLE(std::uint16_t value, std::uint32_t offset);
    QvResult SetULongBE(std::uint32_t value, std::uint32_t offset);
    QvResult SetULongLE(std::uint32_t value, std::uint32_t offset);
    QvResult SetUInt64BE(std::uint64_t value, std::uint32_t offset);
    QvResult SetUInt64LE(std::uint64_t value, std::uint32_t offset);

    // Copies length bytes out of / into the array at offset; -3 when too few bytes remain.
    QvResult GetBytes(std::uint8_t* destination, std::uint32_t length, std::uint32_t offset) const;
    QvResult SetBytes(const std::uint8_t* source, std::uint32_t length, std::uint32_t offset);

    // Copies the whole array into target at targetOffset; -3 (nothing copied) when the target
    // has fewer than GetCount() bytes from the offset.
    QvResult CopyInto(CQvByteArray& target, std::uint32_t targetOffset) const;

    // Copies length bytes from source at sourceOffset to target at targetOffset; -3 and nothing
    // copied when either range is too short. Overlapping ranges in one array copy as memmove.
    static QvResult CopyRange(const CQvByteArray& source, std::uint32_t sourceOffset, CQvByteArray& target,
                              std::uint32_t targetOffset, std::uint32_t length);

    // Same count and same bytes; two empty arrays are equal.
    bool Equals(const CQvByteArray& other) const;
    bool Differs(const CQvByteArray& other) const { return !Equals(other); }

    // "0x0, 0xa, 0xff": every byte as "0x%x", separated by ", "; "" when empty.
    std::string ToHexText() const;

private:
    // TRUE when width bytes are present from offset.
    bool Has(std::uint32_t offset, std::uint64_t width) const {
        return static_cast<std::uint64_t>(offset) + width <= GetCount() && offset < GetCount();
    }
    QvResult GetBE(std::uint64_t& value, std::uint32_t offset, unsigned width) const;
    QvResult GetLE(std::uint64_t& value, std::uint32_t offset, unsigned width) const;
    QvResult SetBE(std::uint64_t value, std::uint32_t offset, unsigned width);
    QvResult SetLE(std::uint64_t value, std::uint32_t offset, unsigned width);
};
