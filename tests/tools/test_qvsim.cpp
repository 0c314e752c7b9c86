// qvsim as a user runs it, against a player that a simulated computer in this process uses at
// the same time: each side sees what the other changed.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "ToolRun.h"
#include "platform/sim/QvSimComputer.h"

namespace {

using namespace tooltest;

std::vector<std::uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint16_t SendVendor(qvplat::IStorage& s, qvplat::Handle h, std::uint8_t op, std::uint8_t code, std::uint8_t b2,
                         std::uint32_t in, int& os) {
    namespace spt = qvplat::spt;
    std::vector<std::uint8_t> b(spt::kHeaderSize + in, 0);
    b[0] = 44;
    b[spt::kOffCdbLength] = 16;
    b[spt::kOffSenseInfoLength] = 18;
    b[spt::kOffDataIn] = 1;
    b[spt::kOffDataTransferLength] = static_cast<std::uint8_t>(in);
    b[spt::kOffTimeOut] = 30;
    b[spt::kOffDataBufferOffset] = spt::kOffData;
    b[spt::kOffSenseInfoOffset] = spt::kOffSense;
    b[spt::kOffCdb] = op;
    b[spt::kOffCdb + 1] = code;
    b[spt::kOffCdb + 2] = b2;
    if (in == 0) b[spt::kOffDataIn] = 0;
    b[spt::kOffTotalLength] = static_cast<std::uint8_t>(b.size());
    os = s.ScsiPassThrough(h, b.data(), b.size());
    return b[spt::kOffScsiStatus] && b[spt::kOffSense + 2] == 9
               ? static_cast<std::uint16_t>(b[spt::kOffSense + 12] << 8 | b[spt::kOffSense + 13])
               : 0;
}

qvsim::Options Quiet() {
    qvsim::Options o;
    o.watcher = false;
    o.usbStick = false;
    o.cardReader = false;
    return o;
}

TEST(Qvsim, PlayerStateIsSharedBetweenTheToolAndARunningComputer) {
    TempDir t;
    const std::string dir = t.path + "/finch";
    ASSERT_EQ(Tool(QVSIM, {"create", dir, "--family", "finch", "--capacity", "64"}).exitCode, 0);
    auto shown = Tool(QVSIM, {"show", dir, "--json"});
    ASSERT_EQ(shown.exitCode, 0);
    EXPECT_NE(shown.out.find("\"mode\": \"hostlink\""), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("\"protocol\": \"3.0\""), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("\"tag\": \"0x50\""), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("\"component\": \"001.000.000\""), std::string::npos) << shown.out;

    qvsim::SimComputer sim(dir, Quiet());  // the folder of one player
    ASSERT_EQ(sim.PlayerCount(), 1u);
    const char letter = sim.PlayerLetters(0).at(0);
    qvplat::Handle h = qvplat::kInvalidHandle;
    ASSERT_EQ(sim.Storage().OpenVolume(letter, h), 0);

    // A fault added by the tool fires in this process, at its first occurrence only.
    ASSERT_EQ(Tool(QVSIM, {"fault", dir, "add", "error:C0/02@1=0x0105"}).exitCode, 0);
    EXPECT_EQ(Tool(QVSIM, {"fault", dir, "list"}).out.find("error:C0/02@1"), 0u);
    int os = 0;
    EXPECT_EQ(SendVendor(sim.Storage(), h, 0xC0, 0x02, 9, 1, os), 0x0105);
    EXPECT_EQ(os, 0);
    EXPECT_EQ(SendVendor(sim.Storage(), h, 0xC0, 0x02, 9, 1, os), 0);

    // This process resets the player into recovery; the tool, run later, finds it there.
    SendVendor(sim.Storage(), h, 0xC1, 0x42, 0, 0, os);
    ASSERT_EQ(os, 0);
    sim.Storage().Close(h);
    shown = Tool(QVSIM, {"show", dir, "--json"});
    EXPECT_NE(shown.out.find("\"mode\": \"recovery\""), std::string::npos) << shown.out;
    sim.Clock().SleepMs(3000);
    EXPECT_EQ(sim.PlayerMode(0), qvemu::Mode::Recovery);

    // The tool unplugs and plugs it back; the running computer follows.
    ASSERT_EQ(Tool(QVSIM, {"unplug", dir}).exitCode, 0);
    EXPECT_EQ(sim.PlayerMode(0), qvemu::Mode::Off);
    ASSERT_EQ(Tool(QVSIM, {"plug", dir}).exitCode, 0);
    sim.Clock().SleepMs(3000);
    EXPECT_EQ(sim.PlayerMode(0), qvemu::Mode::Hostlink);
    ASSERT_EQ(Tool(QVSIM, {"fault", dir, "clear"}).exitCode, 0);
    EXPECT_TRUE(Tool(QVSIM, {"fault", dir, "list"}).out.empty());
}

TEST(Qvsim, ExportGivesTheDriveBytesAndTheVolumeAlone) {
    TempDir t;
    const std::string dir = t.path + "/p";
    ASSERT_EQ(Tool(QVSIM, {"create", dir, "--capacity", "48"}).exitCode, 0);
    const std::string drive = t.path + "/sys.bin", disk = t.path + "/disk.bin", vol = t.path + "/vol.bin";
    ASSERT_EQ(Tool(QVSIM, {"export", dir, "--drive", "0x50", drive}).exitCode, 0);
    const auto fw = ReadAll(std::string(QV_KIT_DIR) + "/firmware-old.sb");
    const auto sys = ReadAll(drive);
    ASSERT_EQ(sys.size(), 5120u * 1024);
    EXPECT_TRUE(std::equal(fw.begin(), fw.end(), sys.begin()));
    EXPECT_EQ(sys[fw.size()], 0xFF);  // never written: erased flash

    ASSERT_EQ(Tool(QVSIM, {"export", dir, "--drive", "0x0A", disk}).exitCode, 0);
    ASSERT_EQ(Tool(QVSIM, {"export", dir, "--volume", "0", vol}).exitCode, 0);
    const auto d = ReadAll(disk), v = ReadAll(vol);
    ASSERT_GT(d.size(), v.size());
    EXPECT_EQ(d[510], 0x55);
    EXPECT_TRUE(std::equal(v.begin(), v.begin() + 512, d.begin() + 63 * 512));
    // The new player's data volume is a clean FAT file system.
    EXPECT_EQ(std::system(("fsck.fat -n " + vol + " >/dev/null").c_str()), 0);

    EXPECT_NE(Tool(QVSIM, {"export", dir, "--drive", "0x33", drive}).exitCode, 0);
    EXPECT_NE(Tool(QVSIM, {"export", dir, "--volume", "1", vol}).exitCode, 0);
}

// show tells, for each system drive, whether the boot code would run its image, and what runs.
TEST(Qvsim, ShowTellsWhetherEachSystemDriveImageIsIntact) {
    TempDir t;
    const std::string dir = t.path + "/p";
    ASSERT_EQ(Tool(QVSIM, {"create", dir, "--capacity", "48", "--mode", "updater"}).exitCode, 0);
    auto line = [](const std::string& shown, const char* tag) {
        const auto at = shown.find(std::string(" ") + tag + " ");
        return at == std::string::npos ? std::string() : shown.substr(at, shown.find('\n', at) - at);
    };
    std::string shown = Tool(QVSIM, {"show", dir}).out;
    EXPECT_NE(shown.find("intact"), std::string::npos) << shown;
    EXPECT_NE(shown.find("running:     updater 001.002.000 001.002.000"), std::string::npos) << shown;
    for (const char* tag : {"0x50", "0x60", "0x70", "0xFE"}) {
        EXPECT_EQ(line(shown, tag).substr(line(shown, tag).size() - 3), "yes") << line(shown, tag);
    }
    EXPECT_EQ(line(shown, "0x0A").back(), '-');

    // One flipped byte on the second application drive.
    {
        qvsim::SimComputer sim(dir, Quiet());
        sim.WithPlayer(0, [](qvemu::Player& p) {
            std::uint8_t b = 0;
            ASSERT_EQ(p.ReadDrive(0x60, 1000, &b, 1), 0);
            b ^= 0x10;
            ASSERT_EQ(p.WriteDrive(0x60, 1000, &b, 1), 0);
        });
    }
    shown = Tool(QVSIM, {"show", dir}).out;
    EXPECT_EQ(line(shown, "0x60").substr(line(shown, "0x60").size() - 2), "no") << shown;
    EXPECT_EQ(line(shown, "0x50").substr(line(shown, "0x50").size() - 3), "yes") << shown;
    const std::string json = Tool(QVSIM, {"show", dir, "--json"}).out;
    EXPECT_NE(json.find("\"tag\": \"0x60\", \"sectorSize\": 2048"), std::string::npos) << json;
    EXPECT_NE(json.find("\"intact\": false"), std::string::npos) << json;
    EXPECT_NE(json.find("\"intact\": null"), std::string::npos) << json;
    EXPECT_NE(json.find("\"imageCheck\": true"), std::string::npos) << json;
}

TEST(Qvsim, RefusesMalformedCommandLines) {
    TempDir t;
    const std::string dir = t.path + "/p";
    const std::vector<std::vector<std::string>> bad = {
        {"create", dir, "--family", "sparrow"},
        {"create", dir, "--mode", "hid"},
        {"create", dir, "--protocol", "4"},
        {"create", dir, "--janus", "maybe"},
        {"show", dir},  // no player there
        {"fault", dir, "add", "error@x"},
        {"frobnicate", dir},
    };
    for (const auto& args : bad) EXPECT_NE(Tool(QVSIM, args).exitCode, 0) << args[0] << " " << args.back();
}

// import is the mirror of export: what is imported is what a later export gives back, the rest
// of the target stays as it was, and a file longer than the target writes nothing.
TEST(Qvsim, ImportPutsBytesOntoADriveOrAVolume) {
    TempDir t;
    const std::string dir = t.path + "/p";
    ASSERT_EQ(Tool(QVSIM, {"create", dir, "--capacity", "48"}).exitCode, 0);
    const std::string settings = t.path + "/settings.bin", back = t.path + "/back.bin";
    ASSERT_EQ(Tool(QVSIM, {"export", dir, "--drive", "0x0C", settings}).exitCode, 0);
    const auto before = ReadAll(settings);
    ASSERT_GT(before.size(), 4096u);
    const std::vector<std::uint8_t> mine = {'Q', 'V', 0x00, 0xFF, 0x10, 0x20, 0x30};
    {
        std::ofstream out(t.path + "/mine.bin", std::ios::binary);
        out.write(reinterpret_cast<const char*>(mine.data()), static_cast<std::streamsize>(mine.size()));
    }
    ASSERT_EQ(Tool(QVSIM, {"import", dir, "--drive", "12", t.path + "/mine.bin"}).exitCode, 0);
    ASSERT_EQ(Tool(QVSIM, {"export", dir, "--drive", "0x0C", back}).exitCode, 0);
    auto after = ReadAll(back);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_TRUE(std::equal(mine.begin(), mine.end(), after.begin()));
    EXPECT_TRUE(std::equal(before.begin() + mine.size(), before.end(), after.begin() + mine.size()));

    // A whole volume, exported, changed and imported again, is what is exported next.
    const std::string vol = t.path + "/vol.bin";
    ASSERT_EQ(Tool(QVSIM, {"export", dir, "--volume", "0", vol}).exitCode, 0);
    auto image = ReadAll(vol);
    image[3] = 'Q';  // in the boot sector's OEM name
    image[image.size() - 1] = 0x5A;
    {
        std::ofstream out(vol, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    ASSERT_EQ(Tool(QVSIM, {"import", dir, "--volume", "0", vol}).exitCode, 0);
    ASSERT_EQ(Tool(QVSIM, {"export", dir, "--volume", "0", back}).exitCode, 0);
    EXPECT_EQ(ReadAll(back), image);
    // The partition table in front of the volume was left alone.
    ASSERT_EQ(Tool(QVSIM, {"export", dir, "--drive", "0x0A", back}).exitCode, 0);
    EXPECT_EQ(ReadAll(back)[510], 0x55);

    // Too long for the target: refused, nothing written.
    {
        std::ofstream out(t.path + "/big.bin", std::ios::binary);
        std::vector<char> big(before.size() + 1, 'x');
        out.write(big.data(), static_cast<std::streamsize>(big.size()));
    }
    EXPECT_NE(Tool(QVSIM, {"import", dir, "--drive", "0x0C", t.path + "/big.bin"}).exitCode, 0);
    ASSERT_EQ(Tool(QVSIM, {"export", dir, "--drive", "0x0C", back}).exitCode, 0);
    after = ReadAll(back);
    EXPECT_TRUE(std::equal(mine.begin(), mine.end(), after.begin()));
    EXPECT_EQ(after[mine.size()], before[mine.size()]);

    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"import", dir, "--drive", "0x33", t.path + "/mine.bin"},
          {"import", dir, "--volume", "1", t.path + "/mine.bin"},
          {"import", dir, "--drive", "0x0C", t.path + "/missing.bin"},
          {"import", dir, "--drive", "0x0C"},
          {"import", dir, "--sector", "0", t.path + "/mine.bin"}})
        EXPECT_NE(Tool(QVSIM, bad).exitCode, 0) << bad[2] << " " << bad.back();
}

// --help documents every command, every option of create and every kind of fault rule, with
// examples, on standard output and with status 0.
TEST(Qvsim, HelpDocumentsEveryOptionAndTheFaultRules) {
    for (const char* spelling : {"--help", "-h"}) {
        const tooltest::Run help = Tool(QVSIM, {spelling});
        EXPECT_EQ(help.exitCode, 0);
        for (const char* word :
             {"create", "show", "plug", "unplug", "export", "import", "fault", "--family", "--mode", "--protocol",
              "--firmware", "--updater", "--capacity", "--janus", "--json", "--drive", "--volume", "error[:OP[/CODE]]@N=0xERR",
              "disconnect", "corrupt", "noreturn@N", "recovery-short@N", "recovery-never@N", "hid-short@N",
              "hid-never@N", "\"xT\"", "Examples:", "QVUPDATER_SIM="})
            EXPECT_NE(help.out.find(word), std::string::npos) << spelling << ": " << word;
    }
    // Every example's fault rules are ones qvsim takes.
    TempDir t;
    const std::string dir = t.path + "/p";
    ASSERT_EQ(Tool(QVSIM, {"create", dir}).exitCode, 0);
    EXPECT_EQ(Tool(QVSIM, {"fault", dir, "add", "error:C1/23@3=0x0107", "disconnect@40", "error:C0/13@2x3=0x010D"}).exitCode,
              0);
}

}  // namespace

namespace {

using namespace tooltest;

// Every new player is someone of its own: a serial number and a USB serial string made from
// its folder unless given, both shown, and the USB serial string is what the computer reports
// for its volume. Values that are no serial number are refused.
TEST(Qvsim, EachPlayerHasAnIdentityOfItsOwn) {
    TempDir t;
    ASSERT_EQ(Tool(QVSIM, {"create", t.path + "/a"}).exitCode, 0);
    ASSERT_EQ(Tool(QVSIM, {"create", t.path + "/b"}).exitCode, 0);
    ASSERT_EQ(Tool(QVSIM, {"create", t.path + "/c", "--serial", "00112233445566778899AABBCCDDEEFF", "--usb-serial",
                           "LINE-7"})
                  .exitCode,
              0);
    const auto a = Tool(QVSIM, {"show", t.path + "/a"});
    const auto b = Tool(QVSIM, {"show", t.path + "/b"});
    const auto c = Tool(QVSIM, {"show", t.path + "/c", "--json"});
    auto field = [](const std::string& out, const std::string& name) {
        const auto at = out.find(name);
        if (at == std::string::npos) return std::string();
        const auto end = out.find('\n', at);
        return out.substr(at + name.size(), end - at - name.size());
    };
    EXPECT_EQ(field(a.out, "serial:      ").size(), 32u) << a.out;
    EXPECT_NE(field(a.out, "serial:      "), field(b.out, "serial:      "));
    EXPECT_EQ(field(a.out, "usb serial:  ").rfind("QV", 0), 0u) << a.out;
    EXPECT_NE(field(a.out, "usb serial:  "), field(b.out, "usb serial:  "));
    EXPECT_NE(c.out.find("\"serial\": \"00112233445566778899AABBCCDDEEFF\", \"usbSerial\": \"LINE-7\""),
              std::string::npos)
        << c.out;

    qvsim::Options quiet;
    quiet.watcher = false;
    quiet.usbStick = false;
    quiet.cardReader = false;
    qvsim::SimComputer sim(t.path + "/c", quiet);
    std::string usb;
    ASSERT_EQ(sim.Storage().GetUsbSerialNumber(sim.PlayerLetters(0).at(0), usb), 0);
    EXPECT_EQ(usb, "LINE-7");

    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"--serial", "0g"}, {"--serial", "123"}, {"--serial", std::string(66, 'A')},
          {"--usb-serial", "two words"}, {"--usb-serial", std::string(65, 'x')}}) {
        SCOPED_TRACE(bad[0] + " " + bad[1]);
        std::vector<std::string> args = {"create", t.path + "/bad"};
        args.insert(args.end(), bad.begin(), bad.end());
        EXPECT_NE(Tool(QVSIM, args).exitCode, 0);
        EXPECT_FALSE(std::filesystem::exists(t.path + "/bad"));
    }
}

}  // namespace
