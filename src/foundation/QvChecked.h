// Checked arithmetic for numbers that come from outside the program (a player's replies, a
// firmware file, the configured drive table): every product, sum and narrowing either gives the
// exact value or says that it cannot, so that a count or size never wraps into a small one that
// passes a bounds check.
#pragma once

#include <cstdint>
#include <limits>
#include <type_traits>

namespace qvchk {

// a x b into out; false (out untouched) when the exact product does not fit T.
template <typename T>
[[nodiscard]] constexpr bool Mul(T a, T b, T& out) {
    static_assert(std::is_unsigned_v<T>, "sizes and counts are unsigned");
    T r{};
    if (__builtin_mul_overflow(a, b, &r)) return false;
    out = r;
    return true;
}

// a + b into out; false (out untouched) when the exact sum does not fit T.
template <typename T>
[[nodiscard]] constexpr bool Add(T a, T b, T& out) {
    static_assert(std::is_unsigned_v<T>, "sizes and counts are unsigned");
    T r{};
    if (__builtin_add_overflow(a, b, &r)) return false;
    out = r;
    return true;
}

// count x size in bytes (64-bit), false when it does not fit.
[[nodiscard]] constexpr bool Bytes(std::uint64_t count, std::uint64_t size, std::uint64_t& out) {
    return Mul<std::uint64_t>(count, size, out);
}

// The value as a narrower unsigned type; false (out untouched) when it does not fit.
template <typename To, typename From>
[[nodiscard]] constexpr bool Narrow(From v, To& out) {
    static_assert(std::is_unsigned_v<To> && std::is_unsigned_v<From>, "sizes and counts are unsigned");
    if (v > std::numeric_limits<To>::max()) return false;
    out = static_cast<To>(v);
    return true;
}

// Sector sizes a storage device can have: a power of two from 512 bytes to 64 KiB.
inline constexpr std::uint32_t kMinSectorSize = 512;
inline constexpr std::uint32_t kMaxSectorSize = 65536;
[[nodiscard]] constexpr bool IsSectorSize(std::uint32_t size) {
    return size >= kMinSectorSize && size <= kMaxSectorSize && (size & (size - 1)) == 0;
}

}  // namespace qvchk
