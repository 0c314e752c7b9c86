// A player saved to text and loaded again (as another process does) is the same player.
#include <cstdio>
#include <sstream>

#include "EmuTestSupport.h"

using namespace emutest;

namespace {

class StateTest : public PlayerTest {};

TEST_F(StateTest, SavedPlayerLoadsWithTableVersionsModeAndPendingBoot) {
    PlayerIdentity id = DefaultIdentity(Family::Osprey);
    // The quotes and trailing blanks are awkward in a line-based text: written raw, a quote would
    // end the string early. The serial's 0x00 and 0xFF do the same job for bytes that are not
    // printable.
    id.mtpManufacturer = "Quillvex \"QV\"  ";
    id.inquiryProduct = "SDK Device      ";
    id.serial = {0x00, 0xFF, 0x10};
    id.janusCorrupt = true;
    MakeWith(id);
    // One field is changed on a copy of the current timings, so the other delays keep the values
    // the player was made with.
    Timing t = player.Timings();
    t.reenumerationMs = 1234;
    player.SetTimings(t);
    FaultRule rule;
    std::string why;
    ASSERT_TRUE(ParseFaultRule("error:C0/13@5=0x010D", rule, why));
    // The progress counter is set by hand to a value the loaded rule must show again, so the count
    // has to travel with the rule and not just the rule's text.
    rule.seen = 2;
    player.AddFault(rule);
    // The reset leaves a boot pending. Its event value is read before the save, because the loaded
    // player has to report the same one and finish the boot when it is passed to Advance.
    const auto reset = Vendor({0xC1, 0x44});
    ASSERT_EQ(player.HandleScsi(0, reset, {}, {}).status, 0);
    const std::uint64_t back = player.NextEventMs();

    std::stringstream text;
    player.SaveState(text);

    Player other(backing);
    std::string error;
    ASSERT_TRUE(other.LoadState(text, error)) << error;
    EXPECT_EQ(other.Identity().mtpManufacturer, id.mtpManufacturer);
    EXPECT_EQ(other.Identity().serial, id.serial);
    EXPECT_EQ(other.Identity().family, Family::Osprey);
    EXPECT_EQ(other.Timings().reenumerationMs, 1234u);
    EXPECT_FALSE(other.JanusValid());
    // Fatal on a mismatch, since the loop below indexes both lists with the same i.
    ASSERT_EQ(other.Drives().size(), player.Drives().size());
    for (std::size_t i = 0; i < other.Drives().size(); ++i) {
        const DriveRecord& a = player.Drives()[i];
        const DriveRecord& b = other.Drives()[i];
        EXPECT_EQ(a.number, b.number);
        EXPECT_EQ(a.tag, b.tag);
        EXPECT_EQ(a.sectors, b.sectors);
        EXPECT_EQ(a.imageId, b.imageId);
        EXPECT_EQ(a.componentVersion, b.componentVersion);
        EXPECT_EQ(a.productVersion, b.productVersion);
    }
    ASSERT_EQ(other.Faults().size(), 1u);
    EXPECT_EQ(other.Faults()[0].seen, 2u);
    EXPECT_EQ(other.CurrentMode(), Mode::Off);
    EXPECT_EQ(other.NextEventMs(), back);
    other.Advance(back);
    EXPECT_EQ(other.CurrentMode(), Mode::Updater);
    // The bytes are the backing's: the loaded player reads what the first one wrote.
    std::uint8_t head[24];
    // The marker sits at offsets 20 to 23, so 24 bytes is the shortest read that contains it.
    ASSERT_EQ(other.ReadDrive(0x50, 0, head, sizeof head), 0);
    EXPECT_EQ(std::memcmp(head + 20, "QVRX", 4), 0);
}

TEST_F(StateTest, EveryChangeMovesTheChangeCount) {
    Make();
    // Taken after Make, so that the rise can come only from the stamp command.
    std::uint64_t before = player.ChangeCount();
    const auto stamp = Vendor({0xC1, 0x20, DriveNumber(0x60), 7, 0, 1});
    ASSERT_EQ(player.HandleScsi(0, stamp, {}, {}).status, 0);
    EXPECT_GT(player.ChangeCount(), before);
    // A read changes nothing that is saved.
    before = player.ChangeCount();
    std::vector<std::uint8_t> room(2);
    ASSERT_EQ(player.HandleScsi(0, Vendor({0xC0, 0x00}), {}, room).status, 0);
    EXPECT_EQ(player.ChangeCount(), before);
}

TEST_F(StateTest, BrokenStateTextIsRefused) {
    Make();
    std::stringstream good;
    player.SaveState(good);
    const std::string text = good.str();
    // Swaps the first line that starts with the key. The search includes the line end before the
    // key and the blank after it, so "drive" cannot match inside a longer word or in the middle of
    // a line. Both surrounding line ends are kept, which leaves the other lines as they were.
    auto replaceLine = [&](const std::string& key, const std::string& line) {
        std::string t = text;
        const auto pos = t.find("\n" + key + " ");
        EXPECT_NE(pos, std::string::npos) << key;
        const auto end = t.find('\n', pos + 1);
        return t.substr(0, pos + 1) + line + t.substr(end);
    };
    // Each case spoils one thing in a text that is otherwise good. 70000 is above 65535, the
    // largest 16-bit number. The bad fault is put in by cutting the last four characters and
    // writing "end" and its line end again after the fault line, so the text still ends properly.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"other magic", "qvemu-player 9" + text.substr(text.find('\n'))},
        {"truncated", text.substr(0, text.size() / 2)},
        {"bad family", replaceLine("family", "family sparrow")},
        {"number out of range", replaceLine("id.romRevId", "id.romRevId 70000")},
        {"bad drive line", replaceLine("drive", "drive 0 1 80")},
        {"bad fault", text.substr(0, text.size() - 4) + "fault explode@1 0\nend\n"},
        {"unterminated string", replaceLine("id.inquiryVendor", "id.inquiryVendor \"Quill")},
    };
    for (const auto& [what, t] : cases) {
        Player other(backing);
        std::stringstream in(t);
        std::string error;
        EXPECT_FALSE(other.LoadState(in, error)) << what;
        EXPECT_FALSE(error.empty()) << what;
    }
}

// Every string of the state text survives a save and a load, whatever its bytes: image ids and
// identity texts with blanks, quotes, backslashes, line ends and bytes above 0x7F. A state that
// loaded once is saved so that it loads again, as the same text.
TEST_F(StateTest, ArbitraryIdsAndTextsSurviveSaveAndLoad) {
    Make();
    std::stringstream good;
    player.SaveState(good);
    const std::string text = good.str();
    // Writes every byte as \xNN, which the reader takes whatever the byte.
    auto escaped = [](const std::string& bytes) {
        std::string out = "\"";
        char buf[8];
        for (unsigned char c : bytes) {
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
        return out + "\"";
    };
    std::uint32_t seed = 20;
    // A linear congruential generator modulo 2^32 with a fixed seed, so each run tests the same
    // samples. The comma operator updates the seed first and then returns its bits 16 to 23, as
    // the low bits repeat after short periods. From seed 20 the first state is 595480765 and the
    // first byte 0x7E.
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, static_cast<unsigned char>(seed >> 16); };
    std::vector<std::string> samples = {" ", "a b", "\"", "\\", "\t\r\n", std::string(1, '\0') + "x", "\xFF\x80 \x7F"};
    for (int n = 0; n < 200; ++n) {
        // Lengths run from 1 to 24 and start over: n = 23 gives 24, n = 24 gives 1.
        std::string s(1 + n % 24, ' ');
        for (char& c : s) c = static_cast<char>(next());
        samples.push_back(s);
    }
    for (const std::string& sample : samples) {
        // The first drive's image id and the inquiry vendor text take the sample.
        std::string t = text;
        const std::size_t drive = t.find("\ndrive ");
        ASSERT_NE(drive, std::string::npos);
        // The escaped sample brings its own quotes, so the old pair is cut out with the text
        // between them.
        const std::size_t open = t.find('"', drive), close = t.find('"', open + 1);
        t = t.substr(0, open) + escaped(sample) + t.substr(close + 1);
        // Searched only now, because the first replacement moved everything behind it. A sample
        // with line ends cannot fake this key, since its bytes are in the text only as escapes.
        const std::size_t vendor = t.find("\nid.inquiryVendor ");
        const std::size_t end = t.find('\n', vendor + 1);
        t = t.substr(0, vendor) + "\nid.inquiryVendor " + escaped(sample) + t.substr(end);

        Player first(backing);
        std::stringstream in(t);
        std::string error;
        ASSERT_TRUE(first.LoadState(in, error)) << error;
        ASSERT_EQ(first.Drives().front().imageId, sample);
        // The first load proved the reader on test-made escapes. This save uses the writer's own
        // form, and the second load and the equal resaved text show that this form is complete and
        // stable.
        std::stringstream saved;
        first.SaveState(saved);

        Player second(backing);
        std::stringstream again(saved.str());
        ASSERT_TRUE(second.LoadState(again, error)) << error << "\n" << saved.str();
        EXPECT_EQ(second.Drives().front().imageId, sample);
        EXPECT_EQ(second.Identity().inquiryVendor, sample);
        std::stringstream resaved;
        second.SaveState(resaved);
        EXPECT_EQ(resaved.str(), saved.str());
    }
}

TEST(FirmwareFile, LayoutsGiveImageAndVersions) {
    // New boot image: "QVRX" at 20, "kvrz" at 52, BCD versions at 64.. and 76...
    std::vector<std::uint8_t> file(128, 0);
    std::memcpy(file.data() + 20, "QVRX", 4);
    std::memcpy(file.data() + 52, "kvrz", 4);
    const std::uint16_t words[] = {0x0001, 0x0012, 0x0345, 0x0002, 0x0000, 0x1234};
    // Each version word stored as a big-endian BCD number: 0x0345 is the bytes 03 45.
    for (int i = 0; i < 6; ++i) {
        // The stride of 4 leaves two zero bytes after each word. Words 0 to 2 land at 64, 68 and
        // 72 and form the product version, words 3 to 5 at 76, 80 and 84 the component version.
        // 0x1234 has to read as 1234, not as 4660.
        file[64 + 4 * i] = static_cast<std::uint8_t>(words[i] >> 8);
        file[65 + 4 * i] = static_cast<std::uint8_t>(words[i]);
    }
    std::vector<std::uint8_t> image;
    Version3 product, component;
    ASSERT_TRUE(ParseFirmwareFile(file, image, product, component));
    EXPECT_EQ(image, file);
    EXPECT_EQ(product, (Version3{1, 12, 345}));
    EXPECT_EQ(component, (Version3{2, 0, 1234}));

    // Text-prefixed: the image is what follows the marker.
    std::string text = "Product Version: 1.2.3\r\nComponent Version: 4.5.6\r\n\x1AQVRX";
    std::vector<std::uint8_t> t(text.begin(), text.end());
    // The only byte behind the marker, so the expected image is this one byte.
    t.push_back(0x99);
    ASSERT_TRUE(ParseFirmwareFile(t, image, product, component));
    EXPECT_EQ(image, std::vector<std::uint8_t>{0x99});
    EXPECT_EQ(product, (Version3{1, 2, 3}));
    EXPECT_EQ(component, (Version3{4, 5, 6}));
    const std::string noMarker = "Product Version: 1.2.3\r\nComponent Version: 4.5.6\r\n";
    EXPECT_FALSE(ParseFirmwareFile(std::vector<std::uint8_t>(noMarker.begin(), noMarker.end()), image, product,
                                   component));
    // A number that does not fit 16 bits makes the line no version line.
    text = "Product Version: 99999.70000.1\r\nComponent Version: -1.2.3\r\n\x1AQVRX";
    std::vector<std::uint8_t> wide(text.begin(), text.end());
    ASSERT_TRUE(ParseFirmwareFile(wide, image, product, component));
    EXPECT_EQ(image, wide) << "without version lines the whole file is the image";
    EXPECT_EQ(product, (Version3{0, 0, 0}));
    EXPECT_EQ(component, (Version3{0, 0, 0}));
}

}  // namespace
