#pragma once

#include <vector>

#include "foundation/QvByteArray.h"

inline CQvByteArray DdiBytes(const std::vector<std::uint8_t>& v) { return CQvByteArray::FromVector(v); }

// A 16-byte block: the given leading bytes, the rest zero.
inline std::vector<std::uint8_t> Cdb16(std::vector<std::uint8_t> head) {
    head.resize(16, 0);
    return head;
}
