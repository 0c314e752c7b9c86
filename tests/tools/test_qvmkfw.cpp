// qvmkfw's four layouts, read back at the offsets the updater reads them, with the version words
// decoded the way the program decodes them, and the seal every image carries.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "ToolRun.h"
#include "emulator/QvEmuPlayer.h"
#include "foundation/QvVersionInfo.h"

namespace {

using namespace tooltest;

std::vector<std::uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint16_t Word(const std::vector<std::uint8_t>& f, std::size_t off) {
    return CQvVersionInfo::FromBcd(static_cast<std::uint16_t>(f[off] | (f[off + 1] << 8)));
}

TEST(Qvmkfw, EachLayoutCarriesItsVersionsWhereTheReaderLooks) {
    TempDir t;
    struct Case {
        const char* layout;
        const char* tag20;
        std::size_t product, component;  // offsets of the major parts
    };
    const Case cases[] = {
        {"new", "QVRX", 64, 76},
        {"old", "QVRX", 24, 36},
        {"rsrc", "RSRC", 24, 36},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        const std::string out = t.path + "/" + c.layout + ".sb";
        const auto r = Tool(QVMKFW, {"--layout", c.layout, "--product", "12.345.6789", "--component", "1.20.300",
                                     "--size", "4096", "-o", out});
        ASSERT_EQ(r.exitCode, 0);
        const auto f = ReadAll(out);
        ASSERT_EQ(f.size(), 4096u);
        EXPECT_EQ(std::string(f.begin() + 20, f.begin() + 24), c.tag20);
        EXPECT_EQ(std::string(f.begin() + 52, f.begin() + 56) == "kvrz", std::strcmp(c.layout, "new") == 0);
        EXPECT_EQ(Word(f, c.product), 12);
        EXPECT_EQ(Word(f, c.product + 4), 345);
        EXPECT_EQ(Word(f, c.product + 8), 6789);
        EXPECT_EQ(Word(f, c.component), 1);
        EXPECT_EQ(Word(f, c.component + 4), 20);
        EXPECT_EQ(Word(f, c.component + 8), 300);
    }
}

TEST(Qvmkfw, NewLayoutFlagsAndTextLayoutLinesAndMarker) {
    TempDir t;
    const std::string flagged = t.path + "/flagged.sb";
    ASSERT_EQ(Tool(QVMKFW, {"--layout", "new", "--product", "1.2.3", "--component", "4.5.6", "--flags", "0x100", "-o",
                            flagged}).exitCode, 0);
    const auto f = ReadAll(flagged);
    EXPECT_EQ(f[26] | (f[27] << 8), 0x100);
    // Only the new layout has a flags word.
    EXPECT_NE(Tool(QVMKFW, {"--layout", "old", "--product", "1.2.3", "--component", "4.5.6", "--flags", "0x100", "-o",
                            t.path + "/bad.sb"}).exitCode, 0);

    const std::string text = t.path + "/text.sb";
    ASSERT_EQ(Tool(QVMKFW, {"--layout", "text", "--product", "2.10.7", "--component", "3.0.1", "--size", "1000", "-o",
                            text}).exitCode, 0);
    const auto s = ReadAll(text);
    const std::string head(s.begin(), s.end());
    EXPECT_NE(head.find("Product Version: 2.10.7\r\n"), std::string::npos);
    EXPECT_NE(head.find("Component Version: 3.0.1\r\n"), std::string::npos);
    const auto marker = head.find("\x1AQVRX");
    ASSERT_NE(marker, std::string::npos);
    // After the marker: a bootable image of the requested size.
    ASSERT_EQ(s.size() - (marker + 5), 1000u);
    EXPECT_EQ(head.substr(marker + 5 + 20, 4), "QVRX");
}

// CRC-32 as zlib computes it, written out here bit by bit.
std::uint32_t Crc(const std::vector<std::uint8_t>& b) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::uint8_t byte : b) {
        c ^= byte;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return ~c;
}

std::uint32_t Le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}

// Every image qvmkfw makes carries its seal in bytes 0-19, which the updater reads in no layout:
// the signature, the kind, the image's length and its CRC-32 (taken with the CRC's own bytes as
// zero). The player's boot code takes it as intact and of that kind; the versions stay where
// the updater reads them.
TEST(Qvmkfw, SealsEveryImageWithItsKindLengthAndChecksum) {
    const std::string check = "123456789";
    ASSERT_EQ(Crc({check.begin(), check.end()}), 0xCBF43926u);
    TempDir t;
    for (const char* layout : {"new", "old", "rsrc", "text"}) {
        for (const char* kind : {"application", "updater"}) {
            SCOPED_TRACE(std::string(layout) + " " + kind);
            const std::string out = t.path + "/" + layout + "-" + kind + ".sb";
            ASSERT_EQ(Tool(QVMKFW, {"--layout", layout, "--product", "1.2.3", "--component", "4.5.6", "--size", "5000",
                                    "--kind", kind, "-o", out})
                          .exitCode,
                      0);
            const auto file = ReadAll(out);
            std::vector<std::uint8_t> image = file;
            if (std::strcmp(layout, "text") == 0) {
                const std::string all(file.begin(), file.end());
                const auto marker = all.find("\x1AQVRX");
                ASSERT_NE(marker, std::string::npos);
                image.assign(file.begin() + static_cast<std::ptrdiff_t>(marker + 5), file.end());
            }
            ASSERT_EQ(image.size(), 5000u);
            EXPECT_EQ(std::string(image.begin(), image.begin() + 7), "QVSIMFW");
            EXPECT_EQ(image[7], kind[0] == 'u' ? 'U' : 'A');
            EXPECT_EQ(Le32(image, 8), 5000u);
            EXPECT_EQ(Le32(image, 16), 0u);
            auto zeroed = image;
            std::fill(zeroed.begin() + 12, zeroed.begin() + 16, 0);
            EXPECT_EQ(Le32(image, 12), Crc(zeroed));
            const qvemu::ImageFacts facts = qvemu::Player::CheckImage(image, true);
            EXPECT_TRUE(facts.intact);
            EXPECT_EQ(facts.kind, kind[0] == 'u' ? qvemu::ImageKind::Updater : qvemu::ImageKind::Application);
            EXPECT_EQ(facts.product, (qvemu::Version3{1, 2, 3}));
            EXPECT_EQ(facts.component, (qvemu::Version3{4, 5, 6}));
        }
    }
    // The kit's files: the updater is an updater, the firmware images applications.
    for (const char* name : {"firmware.sb", "updater.sb", "firmware-old.sb"}) {
        const auto facts = qvemu::Player::CheckImage(ReadAll(std::string(QV_KIT_DIR) + "/" + name), true);
        EXPECT_TRUE(facts.intact) << name;
        EXPECT_EQ(facts.kind, std::strcmp(name, "updater.sb") == 0 ? qvemu::ImageKind::Updater
                                                                   : qvemu::ImageKind::Application)
            << name;
    }
}

TEST(Qvmkfw, RefusesMalformedArguments) {
    TempDir t;
    const std::string out = t.path + "/x.sb";
    const std::vector<std::vector<std::string>> bad = {
        {"--layout", "bogus", "--product", "1.0.0", "--component", "1.0.0", "-o", out},
        {"--layout", "new", "--product", "1.0", "--component", "1.0.0", "-o", out},
        {"--layout", "new", "--product", "1.0.0", "--component", "10000.0.0", "-o", out},
        {"--layout", "new", "--product", "1.0.0", "--component", "1.0.0", "--size", "95", "-o", out},
        {"--layout", "new", "--product", "1.0.0", "--component", "1.0.0"},
        {"--layout", "new", "--product", "1.0.0", "--component", "1.0.0", "--kind", "bootloader", "-o", out},
    };
    for (const auto& args : bad) EXPECT_NE(Tool(QVMKFW, args).exitCode, 0);
    EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
