// Builds firmware component files in the four layouts the updater reads: the new and the old
// binary boot image, the resource image and the text-prefixed file. Used by the qvmkfw tool and
// by the tests that need a firmware file of a known shape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qvmkfw {

enum class Layout { New, Old, Rsrc, Text };

// What an image boots into. The player's boot code runs an application from its first system
// drive and only an updater from a recovery download or the updater's drive.
enum class Kind { Application, Updater };

struct Version {
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    std::uint16_t revision = 0;
};

struct Spec {
    Layout layout = Layout::New;
    Version product;
    Version component;
    std::uint16_t flags = 0;   // firmware flags word (new layout only)
    std::uint32_t size = 0;    // binary layouts: file size; text layout: size of the image after
                               // the marker. 0: a default size. At least 96.
    Kind kind = Kind::Application;
};

bool ParseLayout(const std::string& text, Layout& out);
bool ParseKind(const std::string& text, Kind& out);  // "application" or "updater"
// "A.B.C", each part 0 to 9999 (the binary layouts store four BCD digits).
bool ParseVersion(const std::string& text, Version& out);

// A 16-bit version word as firmware files store it: four BCD digits, the first byte holding the
// two high digits. Returned as the little-endian 16-bit value of those two bytes.
std::uint16_t ToBcdWord(std::uint16_t value);

// The whole file. The image part is a bootable binary boot image in every layout (the text
// layout carries an old-layout image after its 0x1A "QVRX" marker), sealed (below).
std::vector<std::uint8_t> Build(const Spec& spec, std::string& error);

// The seal in the first 20 bytes of an image, bytes the updater interprets in no layout (it
// reads its layout tag at 20 and the version words after it), so that the player's boot code can
// tell an intact image from a damaged or cut one:
//   0-6 "QVSIMFW", 7 the kind ('A' application, 'U' updater), 8-11 the image's length,
//   12-15 the CRC-32 of the whole image taken with bytes 12-15 as zero, 16-19 zero
// (numbers little-endian). The image must be at least 96 bytes.
void Seal(std::vector<std::uint8_t>& image, Kind kind);
// CRC-32 as zlib computes it (IEEE polynomial, reflected, initial and final value 0xFFFFFFFF).
std::uint32_t Crc32(const std::uint8_t* data, std::size_t length, std::uint32_t crc = 0);

}  // namespace qvmkfw
