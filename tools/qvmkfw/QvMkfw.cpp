/*
 * Turns a layout, two versions, flags and a size into the bytes of a firmware file. Build checks
 * the request, lets BinaryImage write the header and the filler, and has Seal stamp the result;
 * the text layout puts readable version lines and a marker before a sealed old-layout image.
 * Sealing comes last because the checksum covers the whole image, so a byte changed afterwards no
 * longer matches it. The parsers leave their output untouched when they refuse a text.
 */
#include "QvMkfw.h"

#include <cstdio>
#include <cstring>

namespace qvmkfw {
namespace {

constexpr std::uint32_t kDefaultSize = 64 * 1024;
// Filler starts here. The last header field, the version word at 84, ends at 87, so header and
// filler do not overlap.
constexpr std::uint32_t kHeaderSize = 96;
constexpr std::uint32_t kMaxSize = 64u * 1024 * 1024;

void PutLe32(std::vector<std::uint8_t>& b, std::size_t off, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Each version word takes four bytes, of which ToBcdWord fills the first two; the other two become
// zero.
void PutBcdVersion(std::vector<std::uint8_t>& b, std::size_t a, std::size_t s, std::size_t c, const Version& v) {
    PutLe32(b, a, ToBcdWord(v.major));
    PutLe32(b, s, ToBcdWord(v.minor));
    PutLe32(b, c, ToBcdWord(v.revision));
}

// A binary image: header, then bytes that depend on the versions so that two images differ.
std::vector<std::uint8_t> BinaryImage(Layout layout, const Spec& spec, std::uint32_t size) {
    std::vector<std::uint8_t> b(size, 0);
    std::memcpy(&b[20], layout == Layout::Rsrc ? "RSRC" : "QVRX", 4);
    if (layout == Layout::New) {
        b[26] = static_cast<std::uint8_t>(spec.flags & 0xFF);
        b[27] = static_cast<std::uint8_t>(spec.flags >> 8);
        std::memcpy(&b[52], "kvrz", 4);
        PutBcdVersion(b, 64, 68, 72, spec.product);
        PutBcdVersion(b, 76, 80, 84, spec.component);
    } else {
        // The old and the resource layout share these offsets and differ in the tag at 20 alone.
        PutBcdVersion(b, 24, 28, 32, spec.product);
        PutBcdVersion(b, 36, 40, 44, spec.component);
    }
    // The seed depends on nothing but the versions, so the same request gives the same bytes
    // again. Versions may share a seed, as minor 1 and revision 17 do, but their headers still
    // differ.
    const std::uint32_t seed = spec.product.major * 131u + spec.product.minor * 17u + spec.product.revision +
                               spec.component.major * 7u + spec.component.minor * 3u + spec.component.revision;
    // The product i * 31 repeats in its low byte every 256 bytes; i >> 9 changes every 512, which
    // keeps neighbouring 512-byte blocks apart.
    for (std::uint32_t i = kHeaderSize; i < size; ++i) b[i] = static_cast<std::uint8_t>((i * 31u + seed) ^ (i >> 9));
    return b;
}

}  // namespace

bool ParseKind(const std::string& text, Kind& out) {
    if (text == "application") out = Kind::Application;
    else if (text == "updater") out = Kind::Updater;
    else return false;
    return true;
}

// Inverting on entry and on exit lets a caller pass one result back in as crc and go on with the
// next block.
std::uint32_t Crc32(const std::uint8_t* data, std::size_t length, std::uint32_t crc) {
    crc = ~crc;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        // The bracket is all ones when the lowest bit is set and zero otherwise, so the polynomial
        // is applied without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void Seal(std::vector<std::uint8_t>& image, Kind kind) {
    if (image.size() < kHeaderSize) return;
    std::memcpy(&image[0], "QVSIMFW", 7);
    image[7] = kind == Kind::Updater ? 'U' : 'A';
    PutLe32(image, 8, static_cast<std::uint32_t>(image.size()));
    // The checksum field must be zero while the sum is taken, so this comes before the Crc32 call.
    // The length is already in place and is covered by the sum.
    PutLe32(image, 12, 0);
    PutLe32(image, 16, 0);
    PutLe32(image, 12, Crc32(image.data(), image.size()));
}

bool ParseLayout(const std::string& text, Layout& out) {
    if (text == "new") out = Layout::New;
    else if (text == "old") out = Layout::Old;
    else if (text == "rsrc") out = Layout::Rsrc;
    else if (text == "text") out = Layout::Text;
    else return false;
    return true;
}

bool ParseVersion(const std::string& text, Version& out) {
    unsigned a = 0, b = 0, c = 0;
    char tail = 0;
    // The extra %c catches trailing text: 1.2.3x converts four items and 1.2 just two, and both
    // are refused.
    if (std::sscanf(text.c_str(), "%u.%u.%u%c", &a, &b, &c, &tail) != 3) return false;
    if (a > 9999 || b > 9999 || c > 9999) return false;
    out = {static_cast<std::uint16_t>(a), static_cast<std::uint16_t>(b), static_cast<std::uint16_t>(c)};
    return true;
}

std::uint16_t ToBcdWord(std::uint16_t value) {
    // For 1234 the first byte is 0x12 and the second 0x34, so the result is 0x3412. A fifth digit
    // would be dropped: 12345 is stored as 2345.
    const unsigned d3 = value / 1000 % 10, d2 = value / 100 % 10, d1 = value / 10 % 10, d0 = value % 10;
    const unsigned first = (d3 << 4) | d2;   // first byte in the file
    const unsigned second = (d1 << 4) | d0;  // second byte
    return static_cast<std::uint16_t>(first | (second << 8));
}

std::vector<std::uint8_t> Build(const Spec& spec, std::string& error) {
    const std::uint32_t size = spec.size == 0 ? kDefaultSize : spec.size;
    if (size < kHeaderSize || size > kMaxSize) {
        error = "size must be between 96 and 67108864 bytes";
        // An empty result marks failure; a successful one has at least 96 bytes.
        return {};
    }
    if (spec.flags != 0 && spec.layout != Layout::New) {
        error = "only the new layout carries a flags word";
        return {};
    }
    if (spec.layout != Layout::Text) {
        auto image = BinaryImage(spec.layout, spec, size);
        Seal(image, spec.kind);
        return image;
    }

    // Six numbers of at most five digits and the fixed text come to 74 characters, well inside the
    // buffer.
    char lines[160];
    std::snprintf(lines, sizeof lines, "Product Version: %u.%u.%u\r\nComponent Version: %u.%u.%u\r\n",
                  spec.product.major, spec.product.minor, spec.product.revision, spec.component.major,
                  spec.component.minor, spec.component.revision);
    std::vector<std::uint8_t> out(lines, lines + std::strlen(lines));
    static const std::uint8_t marker[5] = {0x1A, 'Q', 'V', 'R', 'X'};
    out.insert(out.end(), marker, marker + 5);
    auto image = BinaryImage(Layout::Old, spec, size);
    // Length and checksum describe the image alone, so the text and the marker before it can vary
    // without breaking the seal.
    Seal(image, spec.kind);
    out.insert(out.end(), image.begin(), image.end());
    return out;
}

}  // namespace qvmkfw
