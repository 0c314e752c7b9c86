// Builds firmware component files in the four layouts the updater reads: the new and the old
// binary boot image, the resource image and the text-prefixed file. Used by the qvmkfw tool and
// by the tests that need a firmware file of a known shape.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvmkfw {

enum class Layout { New, Old, Rsrc, Text };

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
};

bool ParseLayout(const std::string& text, Layout& out);
// "A.B.C", each part 0 to 9999 (the binary layouts store four BCD digits).
bool ParseVersion(const std::string& text, Version& out);

// A 16-bit version word as firmware files store it: four BCD digits, the first byte holding the
// two high digits. Returned as the little-endian 16-bit value of those two bytes.
std::uint16_t ToBcdWord(std::uint16_t value);

// The whole file. The image part is a bootable binary boot image in every layout (the text
// layout carries an old-layout image after its 0x1A "QVRX" marker).
std::vector<std::uint8_t> Build(const Spec& spec, std::string& error);

}  // namespace qvmkfw
