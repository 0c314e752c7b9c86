// The USB/IP server against a client that speaks the protocol as the kernel's virtual host
// controller does: device list and import, descriptors, the mass-storage transport with its
// sense, recovery and HID downloads, PTP, unlinking, and the connection ending on a reset.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "QvUsbGadget.h"
#include "QvUsbStick.h"
#include "UsbipTestClient.h"
#include "emulator/QvEmuRules.h"

namespace {

using namespace usbiptest;
using namespace qvemu;

constexpr std::uint64_t kMiB = 1024 * 1024;

std::vector<std::uint8_t> BootImage(std::size_t size) {
    std::vector<std::uint8_t> image(size, 0x5A);
    std::memcpy(image.data() + 20, "QVRX", 4);
    return image;
}

// A player of the family in the given firmware, with the product's drives and a quick
// re-enumeration so that the tests do not wait long.
struct Fixture {
    MemoryBacking backing;
    Player player{backing};
    explicit Fixture(Family family, FirmwarePersonality personality = FirmwarePersonality::Hostlink,
                     bool boot = true) {
        player.Create(DefaultIdentity(family), 0);
        Timing t = player.Timings();
        t.reenumerationMs = 50;
        t.recoveryIdleRunMs = 50;
        player.SetTimings(t);
        PlayerIdentity id = DefaultIdentity(family);
        id.personality = personality;
        player.Create(id, 0);
        player.SetTimings(t);
        player.SetImageCheck(false);  // the images below are raw: a boot header and nothing else
        EXPECT_EQ(player.Allocate({{1, 0x50, 5 * kMiB}, {0, 0x0A, 0}, {2, 0x0B, 0}, {2, 0x0C, 0}, {1, 0xFE, kMiB}}), 0);
        const auto app = BootImage(64 * 1024);
        EXPECT_EQ(player.WriteDrive(0x50, 0, app.data(), app.size()), 0);
        EXPECT_EQ(player.WriteDrive(0xFE, 0, app.data(), app.size()), 0);
        EXPECT_EQ(player.SetDriveVersions(0xFE, {3, 10, 7}, {1, 2, 3}), 0);
        player.BootNow(boot ? Player::BootSource::Application : Player::BootSource::Recovery);
    }
    std::vector<ServedPlayer> Served() { return {{"p0", &player, {}}}; }
};

std::vector<std::uint8_t> Cbw(std::uint32_t tag, std::uint32_t length, bool in, std::uint8_t lun,
                              std::vector<std::uint8_t> cdb) {
    std::vector<std::uint8_t> b(31, 0);
    const std::uint32_t sig = 0x43425355;
    std::memcpy(b.data(), &sig, 4);
    std::memcpy(b.data() + 4, &tag, 4);
    std::memcpy(b.data() + 8, &length, 4);
    b[12] = in ? 0x80 : 0;
    b[13] = lun;
    b[14] = static_cast<std::uint8_t>(cdb.size());
    std::copy(cdb.begin(), cdb.end(), b.begin() + 15);
    return b;
}

struct ScsiResult {
    std::vector<std::uint8_t> data;
    std::uint8_t status = 0xFF;
    std::uint32_t residue = 0;
};

// One command through the bulk-only transport: command block, data phase, status block.
ScsiResult Scsi(Client& c, std::vector<std::uint8_t> cdb, std::uint32_t length, bool in = true, std::uint8_t lun = 0,
                const std::vector<std::uint8_t>& out = {}) {
    static std::uint32_t tag = 100;
    ++tag;
    ScsiResult r;
    EXPECT_EQ(c.Transfer(2, false, 31, {}, Cbw(tag, length, in, lun, cdb)).Status(), 0);
    if (length > 0) {
        if (in) {
            Ret d = c.Transfer(1, true, length);
            EXPECT_EQ(d.Status(), 0);
            r.data = d.data;
        } else {
            EXPECT_EQ(c.Transfer(2, false, length, {}, out).Status(), 0);
        }
    }
    Ret s = c.Transfer(1, true, 13);
    EXPECT_EQ(s.data.size(), 13u);
    if (s.data.size() == 13) {
        std::uint32_t sig, got;
        std::memcpy(&sig, s.data.data(), 4);
        std::memcpy(&got, s.data.data() + 4, 4);
        std::memcpy(&r.residue, s.data.data() + 8, 4);
        EXPECT_EQ(sig, 0x53425355u);
        EXPECT_EQ(got, tag);
        r.status = s.data[12];
    }
    return r;
}

std::vector<std::uint8_t> Vendor(std::initializer_list<std::uint8_t> head) {
    std::vector<std::uint8_t> cdb(16, 0);
    std::copy(head.begin(), head.end(), cdb.begin());
    return cdb;
}

// Waits until the server offers a device, as the attach helper polls.
bool WaitListed(std::uint16_t port, wire::DeviceRecord& out) {
    for (int i = 0; i < 100; ++i) {
        std::vector<wire::DeviceRecord> list;
        if (RequestDeviceList(port, list) && !list.empty()) {
            out = list[0];
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(UsbipServer, ListsAndImportsOnePlayerPerConnection) {
    Fixture f(Family::Heron);
    ServerThread server(f.Served());
    std::vector<wire::DeviceRecord> list;
    ASSERT_TRUE(RequestDeviceList(server.Port(), list));
    ASSERT_EQ(list.size(), 1u);
    const UsbIdentity usb = f.player.Usb();
    EXPECT_EQ(list[0].busid, "1-1");
    EXPECT_EQ(list[0].idVendor, usb.vendorId);
    EXPECT_EQ(list[0].idProduct, usb.productId);
    EXPECT_EQ(list[0].speed, wire::kSpeedHigh);
    ASSERT_EQ(list[0].interfaces.size(), 1u);
    EXPECT_EQ(list[0].interfaces[0].cls, 8);
    EXPECT_EQ(list[0].interfaces[0].subClass, 6);
    EXPECT_EQ(list[0].interfaces[0].protocol, 0x50);

    wire::DeviceRecord rec;
    EXPECT_LT(RequestImport(server.Port(), "9-9", rec), 0) << "unknown bus id";
    Client c;
    ASSERT_TRUE(c.Import(server.Port(), "1-1"));
    EXPECT_EQ(c.Record().idVendor, usb.vendorId);
    // An imported player is not offered again, nor imported twice.
    ASSERT_TRUE(RequestDeviceList(server.Port(), list));
    EXPECT_TRUE(list.empty());
    EXPECT_LT(RequestImport(server.Port(), "1-1", rec), 0);
}

TEST(UsbipServer, MassStorageDescriptorsInquiryAndSenseOfAFailingVendorCommand) {
    Fixture f(Family::Heron);
    FaultRule rule;
    std::string error;
    ASSERT_TRUE(ParseFaultRule("error:C0/13@1=0x0107", rule, error)) << error;
    f.player.AddFault(rule);
    ServerThread server(f.Served());
    Client c;
    ASSERT_TRUE(c.Import(server.Port(), "1-1"));

    Ret dev = c.Control(0x80, 6, 0x0100, 0, 64);
    ASSERT_EQ(dev.data.size(), 18u) << "the device descriptor is cut to its own length";
    EXPECT_EQ(dev.data[8] | (dev.data[9] << 8), f.player.Usb().vendorId);
    Ret head = c.Control(0x80, 6, 0x0200, 0, 9);
    ASSERT_EQ(head.data.size(), 9u);
    const std::uint16_t total = static_cast<std::uint16_t>(head.data[2] | (head.data[3] << 8));
    Ret cfg = c.Control(0x80, 6, 0x0200, 0, total);
    ASSERT_EQ(cfg.data.size(), total);
    EXPECT_EQ(cfg.data[9 + 5], 8);
    EXPECT_EQ(c.Control(0x80, 6, 0x0600, 0, 10).Status(), -EPIPE) << "no device qualifier: high speed only";
    EXPECT_EQ(c.Control(0x00, 9, 1, 0, 0).Status(), 0);
    Ret maxLun = c.Control(0xA1, 0xFE, 0, 0, 1);
    ASSERT_EQ(maxLun.data.size(), 1u);
    EXPECT_EQ(maxLun.data[0] + 1u, f.player.Luns().size());

    // INQUIRY with more room than the answer: the short transfer leaves a residue.
    ScsiResult inq = Scsi(c, {0x12, 0, 0, 0, 255, 0}, 255);
    EXPECT_EQ(inq.status, 0);
    ASSERT_EQ(inq.data.size(), 96u);
    EXPECT_EQ(inq.residue, 255u - 96u);
    EXPECT_EQ(std::string(inq.data.begin() + 8, inq.data.begin() + 16), f.player.Usb().inquiryVendor);

    // The vendor command fails: a failed status, an empty data phase, then the sense by REQUEST SENSE.
    ScsiResult bad = Scsi(c, Vendor({0xC0, 0x13}), 8);
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(bad.data.empty());
    EXPECT_EQ(bad.residue, 8u);
    ScsiResult sense = Scsi(c, {0x03, 0, 0, 0, 18, 0}, 18);
    ASSERT_EQ(sense.data.size(), 18u);
    EXPECT_EQ(sense.data[2], 9);
    EXPECT_EQ(sense.data[12], 0x01);
    EXPECT_EQ(sense.data[13], 0x07);

    // A WRITE(10) whose data comes in two pieces, read back.
    const std::uint32_t block = f.player.Luns()[0].blockSize;
    std::vector<std::uint8_t> data(2 * block);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    static std::uint32_t tag = 9000;
    ASSERT_EQ(c.Transfer(2, false, 31, {}, Cbw(++tag, 2 * block, false, 0, {0x2A, 0, 0, 0, 0, 4, 0, 0, 2, 0})).Status(), 0);
    ASSERT_EQ(c.Transfer(2, false, block, {}, {data.begin(), data.begin() + block}).Status(), 0);
    ASSERT_EQ(c.Transfer(2, false, block, {}, {data.begin() + block, data.end()}).Status(), 0);
    Ret csw = c.Transfer(1, true, 13);
    ASSERT_EQ(csw.data.size(), 13u);
    EXPECT_EQ(csw.data[12], 0);
    ScsiResult back = Scsi(c, {0x28, 0, 0, 0, 0, 4, 0, 0, 2, 0}, 2 * block);
    EXPECT_EQ(back.status, 0);
    EXPECT_EQ(back.data, data);

    // A 64 KiB data phase in one URB whose bytes reach the server in two parts (the kernel's
    // sector writes): the server waits for the rest instead of spinning on the partial submit.
    std::vector<std::uint8_t> big(64 * 1024);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 13 + 1);
    const std::uint16_t blocks = static_cast<std::uint16_t>(big.size() / block);
    const std::vector<std::uint8_t> write10 = {0x2A, 0, 0, 0, 0, 8, 0, static_cast<std::uint8_t>(blocks >> 8),
                                               static_cast<std::uint8_t>(blocks), 0};
    ASSERT_EQ(c.Transfer(2, false, 31, {}, Cbw(++tag, static_cast<std::uint32_t>(big.size()), false, 0, write10)).Status(), 0);
    const std::uint32_t seq = c.Submit(2, false, 0, {}, big, wire::kUrbHeaderSize + 1000);
    Ret part;
    ASSERT_TRUE(c.Next(part)) << "no return for the split data phase";
    EXPECT_EQ(part.header.seqnum, seq);
    EXPECT_EQ(part.Status(), 0);
    csw = c.Transfer(1, true, 13);
    ASSERT_EQ(csw.data.size(), 13u);
    EXPECT_EQ(csw.data[12], 0);
    back = Scsi(c, {0x28, 0, 0, 0, 0, 8, 0, write10[7], write10[8], 0}, static_cast<std::uint32_t>(big.size()));
    EXPECT_EQ(back.status, 0);
    EXPECT_EQ(back.data, big);
}

TEST(UsbipServer, ResetEndsTheConnectionAndThePlayerReturnsInItsNewMode) {
    Fixture f(Family::Heron);
    ServerThread server(f.Served());
    Client c;
    ASSERT_TRUE(c.Import(server.Port(), "1-1"));
    // Reset to recovery: the status still reaches the host, then the cable is pulled.
    EXPECT_EQ(Scsi(c, Vendor({0xC1, 0x42}), 0, false).status, 0);
    EXPECT_TRUE(c.Closed());

    wire::DeviceRecord rec;
    ASSERT_TRUE(WaitListed(server.Port(), rec));
    EXPECT_EQ(rec.idVendor, DefaultIdentity(Family::Heron).recoveryVendorId);
    EXPECT_EQ(rec.idProduct, DefaultIdentity(Family::Heron).recoveryProductId);

    // The recovery download: 4096-byte pieces on the bulk OUT endpoint, the last one short.
    Client r;
    ASSERT_TRUE(r.Import(server.Port(), rec.busid));
    Ret cfg = r.Control(0x80, 6, 0x0200, 0, 255);
    ASSERT_GE(cfg.data.size(), 9u + 9u + 7u);
    EXPECT_EQ(cfg.data[9 + 9 + 2], 0x01) << "bulk OUT endpoint 1";
    const auto image = BootImage(10000);
    for (std::size_t off = 0; off < image.size(); off += 4096) {
        const std::size_t n = std::min<std::size_t>(4096, image.size() - off);
        Ret w = r.Transfer(1, false, static_cast<std::uint32_t>(n), {}, {image.begin() + off, image.begin() + off + n});
        EXPECT_EQ(w.Status(), 0);
        EXPECT_EQ(w.Actual(), n);
    }
    EXPECT_TRUE(r.Closed()) << "the player runs the image and leaves the bus";
    ASSERT_TRUE(WaitListed(server.Port(), rec));
    Client u;
    ASSERT_TRUE(u.Import(server.Port(), rec.busid));
    ScsiResult inq = Scsi(u, {0x12, 0, 0, 0, 36, 0}, 36);
    ASSERT_EQ(inq.data.size(), 36u);
    EXPECT_EQ(std::string(inq.data.begin() + 8, inq.data.begin() + 32), "_GenericMSC Recovery    ");
}

TEST(UsbipServer, HidReportDescriptorAndReportsOnTheInterruptAndControlPipes) {
    Fixture f(Family::Osprey, FirmwarePersonality::Hostlink, false);
    ASSERT_EQ(f.player.CurrentMode(), Mode::Hid);
    const std::uint16_t L = f.player.Usb().hidOutputReportLength;
    ServerThread server(f.Served());
    Client c;
    ASSERT_TRUE(c.Import(server.Port(), "1-1"));
    EXPECT_EQ(c.Record().idProduct, f.player.Usb().productId);

    Ret cfg = c.Control(0x80, 6, 0x0200, 0, 255);
    ASSERT_GE(cfg.data.size(), 9u + 9u + 9u);
    EXPECT_EQ(cfg.data[9 + 5], 3) << "HID interface";
    const std::uint16_t reportLength = static_cast<std::uint16_t>(cfg.data[9 + 9 + 7] | (cfg.data[9 + 9 + 8] << 8));
    Ret rd = c.Control(0x81, 6, 0x2200, 0, reportLength);
    EXPECT_EQ(rd.data, BuildHidReportDescriptor(L, f.player.Usb().hidInputReportLength));
    EXPECT_EQ(c.Control(0x21, 0x0A, 0, 0, 0).Status(), 0) << "SET_IDLE";

    // The input pipe has nothing to say: its URB stays pending until unlinked.
    const std::uint32_t pendingIn = c.Submit(1, true, 64);
    const std::uint32_t unlink = c.Unlink(pendingIn);
    Ret u;
    ASSERT_TRUE(c.Next(u));
    EXPECT_EQ(u.header.command, wire::kRetUnlink);
    EXPECT_EQ(u.header.seqnum, unlink);
    EXPECT_EQ(u.Status(), -ECONNRESET);

    // Command report on the control pipe, data reports on the interrupt OUT pipe.
    const auto image = BootImage(2 * (L - 1u) - 10);
    std::vector<std::uint8_t> cmd(L, 0xDB);
    cmd[0] = 1;
    std::memcpy(cmd.data() + 1, "BLTC", 4);
    const std::uint32_t tag = 1;
    std::memcpy(cmd.data() + 1 + 4, &tag, 4);
    const std::uint32_t size = static_cast<std::uint32_t>(image.size());
    std::memcpy(cmd.data() + 1 + 8, &size, 4);
    cmd[1 + 12] = cmd[1 + 13] = cmd[1 + 14] = 0;  // flags and the two zero bytes
    cmd[1 + 15] = 0x02;
    for (int i = 0; i < 4; ++i) cmd[1 + 16 + i] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
    std::fill(cmd.begin() + 1 + 20, cmd.begin() + 1 + 31, 0);
    Ret set = c.Control(0x21, 0x09, 0x0201, 0, L, cmd);
    EXPECT_EQ(set.Status(), 0);
    EXPECT_EQ(set.Actual(), L);
    for (std::size_t off = 0; off < image.size(); off += L - 1u) {
        std::vector<std::uint8_t> report(L, 0xFF);
        report[0] = 2;
        std::copy(image.begin() + off, image.begin() + std::min<std::size_t>(image.size(), off + L - 1u), report.begin() + 1);
        Ret w = c.Transfer(1, false, L, {}, report);
        EXPECT_EQ(w.Status(), 0);
        EXPECT_EQ(w.Actual(), L);
    }
    EXPECT_TRUE(c.Closed()) << "the image runs and the HID device leaves the bus";
    wire::DeviceRecord rec;
    ASSERT_TRUE(WaitListed(server.Port(), rec));
    EXPECT_EQ(rec.interfaces.at(0).cls, 8) << "back as the updater's mass-storage device";
}

std::vector<std::uint8_t> PtpCommand(std::uint16_t code, std::uint32_t tid, std::vector<std::uint32_t> params) {
    std::vector<std::uint8_t> b(12 + 4 * params.size());
    const std::uint32_t len = static_cast<std::uint32_t>(b.size());
    std::memcpy(b.data(), &len, 4);
    b[4] = 1;
    std::memcpy(b.data() + 6, &code, 2);
    std::memcpy(b.data() + 8, &tid, 4);
    for (std::size_t i = 0; i < params.size(); ++i) std::memcpy(b.data() + 12 + 4 * i, &params[i], 4);
    return b;
}
std::uint16_t Code(const std::vector<std::uint8_t>& c) { return c.size() >= 8 ? c[6] | (c[7] << 8) : 0; }
std::uint32_t Param(const std::vector<std::uint8_t>& c, int i) {
    std::uint32_t v = 0;
    if (c.size() >= 16u + 4u * i) std::memcpy(&v, c.data() + 12 + 4 * i, 4);
    return v;
}

TEST(UsbipServer, PtpSessionDeviceInfoAndVendorOperations) {
    Fixture f(Family::Heron, FirmwarePersonality::Mtp);
    ASSERT_EQ(f.player.CurrentMode(), Mode::Mtp);
    ServerThread server(f.Served());
    Client c;
    ASSERT_TRUE(c.Import(server.Port(), "1-1"));
    Ret cfg = c.Control(0x80, 6, 0x0200, 0, 255);
    ASSERT_GE(cfg.data.size(), 18u);
    EXPECT_EQ(cfg.data[9 + 5], 6);
    EXPECT_EQ(cfg.data[9 + 6], 1);
    EXPECT_EQ(cfg.data[9 + 7], 1);

    // GetDeviceInfo outside a session: a data container, then the response, each its own transfer.
    EXPECT_EQ(c.Transfer(2, false, 12, {}, PtpCommand(0x1001, 0, {})).Status(), 0);
    Ret data = c.Transfer(1, true, 16384);
    ASSERT_GE(data.data.size(), 12u);
    EXPECT_EQ(data.data[4], 2);
    const std::string manufacturer = f.player.Usb().mtpManufacturer;
    std::string text;
    for (std::size_t i = 12; i + 1 < data.data.size(); i += 2) text += static_cast<char>(data.data[i]);
    EXPECT_NE(text.find(manufacturer), std::string::npos);
    Ret resp = c.Transfer(1, true, 16384);
    EXPECT_EQ(Code(resp.data), 0x2001);

    // A vendor operation needs a session.
    c.Transfer(2, false, 20, {}, PtpCommand(0x97F5, 1, {0xFE, 7}));
    EXPECT_EQ(Code(c.Transfer(1, true, 512).data), 0x2003);
    c.Transfer(2, false, 16, {}, PtpCommand(0x1002, 0, {1}));
    EXPECT_EQ(Code(c.Transfer(1, true, 512).data), 0x2001);
    c.Transfer(2, false, 16, {}, PtpCommand(0x1002, 0, {1}));
    EXPECT_EQ(Code(c.Transfer(1, true, 512).data), 0x201E);
    c.Transfer(2, false, 20, {}, PtpCommand(0x97F5, 2, {0xFE, 7}));
    Ret ver = c.Transfer(1, true, 512);
    EXPECT_EQ(Code(ver.data), 0x2001);
    EXPECT_EQ(Param(ver.data, 0), 3u);
    EXPECT_EQ(Param(ver.data, 1), 10u);
    EXPECT_EQ(Param(ver.data, 2), 7u);

    // Reset to recovery: the response goes out, then the device leaves the bus.
    c.Transfer(2, false, 12, {}, PtpCommand(0x97F3, 3, {}));
    EXPECT_EQ(Code(c.Transfer(1, true, 512).data), 0x2001);
    EXPECT_TRUE(c.Closed());
}

TEST(UsbipServer, UnlinkAfterCompletionAnswersZeroAndDetachKeepsThePlayer) {
    Fixture f(Family::Heron);
    ServerThread server(f.Served());
    {
        Client c;
        ASSERT_TRUE(c.Import(server.Port(), "1-1"));
        const std::uint32_t seq = c.Control(0x80, 6, 0x0100, 0, 18).header.seqnum;
        const std::uint32_t unlink = c.Unlink(seq);
        Ret u;
        ASSERT_TRUE(c.Next(u));
        EXPECT_EQ(u.header.command, wire::kRetUnlink);
        EXPECT_EQ(u.header.seqnum, unlink);
        EXPECT_EQ(u.Status(), 0);
    }
    // The host detached: the player, still on the bus, is offered again.
    wire::DeviceRecord rec;
    ASSERT_TRUE(WaitListed(server.Port(), rec));
    EXPECT_EQ(rec.busid, "1-1");
}

// A command the player takes and never answers leaves the bulk pipe silent: neither data nor
// status comes, and a further command block is held as well, until the host gives up on the
// transfers and resets (the transport's reset, or the device's re-enumeration with its
// SET_CONFIGURATION). Then commands are answered again.
TEST(UsbipServer, CommandThatNeverCompletesHoldsThePipeUntilTheHostResets) {
    struct Case {
        const char* name;
        const char* rule;
        bool dataOut;
        std::array<std::uint8_t, 8> reset;  // the host's recovery
    };
    const Case cases[] = {
        {"read(10), re-enumeration", "hang:28@1", false, {0x00, 0x09, 1, 0, 0, 0, 0, 0}},
        {"vendor write, transport reset", "hang:C1@1", true, {0x21, 0xFF, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Fixture f(Family::Heron);
        FaultRule rule;
        std::string error;
        ASSERT_TRUE(ParseFaultRule(k.rule, rule, error)) << error;
        f.player.AddFault(rule);
        ServerThread server(f.Served());
        Client c;
        ASSERT_TRUE(c.Import(server.Port(), "1-1"));
        std::uint32_t pending = 0;
        if (k.dataOut) {
            // A vendor write of one sector.
            ASSERT_EQ(c.Transfer(2, false, 31, {}, Cbw(800, 512, false, 0, Vendor({0xC1, 0x23, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}))).Status(), 0);
            EXPECT_EQ(c.Transfer(2, false, 512, {}, std::vector<std::uint8_t>(512, 0xEE)).Status(), 0);
            pending = c.Submit(1, true, 13);
        } else {
            ASSERT_EQ(c.Transfer(2, false, 31, {}, Cbw(800, 512, true, 0, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0})).Status(), 0);
            pending = c.Submit(1, true, 512);
        }
        Ret r;
        EXPECT_FALSE(c.Next(r, 300)) << "the hung command answered";
        // Another command block is not taken either.
        const std::uint32_t held = c.Submit(2, false, 31, {}, Cbw(801, 0, false, 0, {0x00, 0, 0, 0, 0, 0}));
        EXPECT_FALSE(c.Next(r, 200)) << "a command block was taken while the player hangs";
        for (const std::uint32_t seq : {pending, held}) {
            const std::uint32_t unlink = c.Unlink(seq);
            ASSERT_TRUE(c.Next(r));
            EXPECT_EQ(r.header.command, wire::kRetUnlink);
            EXPECT_EQ(r.header.seqnum, unlink);
            EXPECT_EQ(r.Status(), -ECONNRESET) << "the URB was still pending";
        }
        EXPECT_EQ(c.Transfer(0, false, 0, k.reset).Status(), 0);
        ScsiResult read = Scsi(c, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512);
        EXPECT_EQ(read.status, 0);
        EXPECT_EQ(read.data.size(), 512u);
    }
}

// A plain stick over an image file: the standard commands read the image, a vendor command is
// refused with the sense of an unknown command and logged, and a write lands in the file and is
// logged as well (that is what a test looks for to tell that a program left the stick alone).
TEST(UsbipServer, PlainStickAnswersStandardCommandsAndRefusesVendorOnes) {
    char path[] = "/tmp/qvstick-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    std::vector<std::uint8_t> image(64 * 512);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + i / 512);
    ASSERT_EQ(::write(fd, image.data(), image.size()), static_cast<ssize_t>(image.size()));
    ::close(fd);
    Stick stick;
    ASSERT_EQ(stick.Open(path), 0);
    std::vector<std::string> log;
    std::mutex logMutex;
    stick.SetLog([&](const std::string& l) {
        std::lock_guard<std::mutex> lock(logMutex);
        log.push_back(l);
    });
    {
        ServerThread server({{"stick", nullptr, {}, &stick}});
        Client c;
        ASSERT_TRUE(c.Import(server.Port(), "1-1"));
        EXPECT_EQ(c.Record().idVendor, Stick::kVendorId);
        ScsiResult inq = Scsi(c, {0x12, 0, 0, 0, 36, 0}, 36);
        ASSERT_EQ(inq.data.size(), 36u);
        EXPECT_EQ(std::string(inq.data.begin() + 8, inq.data.begin() + 16), "Generic ");
        ScsiResult cap = Scsi(c, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
        ASSERT_EQ(cap.data.size(), 8u);
        EXPECT_EQ(cap.data[3], 63);
        ScsiResult read = Scsi(c, {0x28, 0, 0, 0, 0, 3, 0, 0, 2, 0}, 1024);
        EXPECT_EQ(read.status, 0);
        EXPECT_EQ(read.data, std::vector<std::uint8_t>(image.begin() + 3 * 512, image.begin() + 5 * 512));
        // Past the end: refused, nothing read.
        EXPECT_EQ(Scsi(c, {0x28, 0, 0, 0, 0, 63, 0, 0, 2, 0}, 1024).status, 1);
        for (const std::uint8_t op : {0xC0, 0xC1}) {
            SCOPED_TRACE(op);
            EXPECT_EQ(Scsi(c, Vendor({op, 0x00}), 0).status, 1);
            ScsiResult sense = Scsi(c, {0x03, 0, 0, 0, 18, 0}, 18);
            ASSERT_EQ(sense.data.size(), 18u);
            EXPECT_EQ(sense.data[2], 0x05);
            EXPECT_EQ(sense.data[12], 0x20);
        }
        EXPECT_EQ(stick.Writes(), 0u);
        EXPECT_EQ(Scsi(c, {0x2A, 0, 0, 0, 0, 1, 0, 0, 1, 0}, 512, false, 0, std::vector<std::uint8_t>(512, 0xAA)).status, 0);
        EXPECT_EQ(stick.Writes(), 1u);
    }
    std::vector<std::uint8_t> after(image.size());
    const int rfd = ::open(path, O_RDONLY);
    ASSERT_GE(rfd, 0);
    ASSERT_EQ(::read(rfd, after.data(), after.size()), static_cast<ssize_t>(after.size()));
    ::close(rfd);
    ::unlink(path);
    EXPECT_EQ(std::vector<std::uint8_t>(after.begin() + 512, after.begin() + 1024), std::vector<std::uint8_t>(512, 0xAA));
    EXPECT_EQ(std::vector<std::uint8_t>(after.begin(), after.begin() + 512), std::vector<std::uint8_t>(image.begin(), image.begin() + 512));
    std::lock_guard<std::mutex> lock(logMutex);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_NE(log[0].find("refused command 0xC0 (a vendor command)"), std::string::npos) << log[0];
    EXPECT_NE(log[2].find("WRITE(10)"), std::string::npos) << log[2];
}

// A command block whose data length is above the player's largest transfer is refused as a
// real device refuses it: a phase error in the status block, no data phase, nothing allocated
// for it, the OUT endpoint halted for a data-out command until the host clears it. The largest
// transfer itself is served.
TEST(UsbipServer, CommandBlockAboveTheLargestTransferIsAPhaseError) {
    Fixture f(Family::Heron);
    ServerThread server(f.Served());
    Client c;
    ASSERT_TRUE(c.Import(server.Port(), "1-1"));
    auto status = [&](std::uint32_t tag, std::uint32_t residue) {
        Ret s = c.Transfer(1, true, 13);
        ASSERT_EQ(s.data.size(), 13u);
        std::uint32_t got, res;
        std::memcpy(&got, s.data.data() + 4, 4);
        std::memcpy(&res, s.data.data() + 8, 4);
        EXPECT_EQ(got, tag);
        EXPECT_EQ(res, residue);
        EXPECT_EQ(s.data[12], 2) << "phase error";
    };
    const std::vector<std::uint8_t> read10 = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    for (const std::uint32_t length : {rules::kMaxTransferBytes + 1, 0xFFFFFFFFu}) {
        SCOPED_TRACE(length);
        // Data in: the status block comes where the data would have.
        ASSERT_EQ(c.Transfer(2, false, 31, {}, Cbw(700, length, true, 0, read10)).Status(), 0);
        status(700, length);
        // Data out: the data is refused with a stall, then the status block; after the host's
        // recovery (clear the halt, reset the transport) commands work again.
        ASSERT_EQ(c.Transfer(2, false, 31, {}, Cbw(701, length, false, 0, {0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0})).Status(), 0);
        EXPECT_EQ(c.Transfer(2, false, 512, {}, std::vector<std::uint8_t>(512, 0xAB)).Status(), -EPIPE);
        status(701, length);
        EXPECT_EQ(c.Control(0x02, 0x01, 0, 0x02, 0).Status(), 0);
        EXPECT_EQ(c.Control(0x21, 0xFF, 0, 0, 0).Status(), 0);
        ScsiResult inq = Scsi(c, {0x12, 0, 0, 0, 36, 0}, 36);
        EXPECT_EQ(inq.status, 0);
        EXPECT_EQ(inq.data.size(), 36u);
    }
    // Exactly the largest transfer is a command like any other (a short reply and a residue).
    ASSERT_EQ(c.Transfer(2, false, 31, {}, Cbw(702, rules::kMaxTransferBytes, true, 0, {0x12, 0, 0, 0, 36, 0})).Status(), 0);
    Ret d = c.Transfer(1, true, rules::kMaxTransferBytes);
    EXPECT_EQ(d.data.size(), 36u);
    Ret s = c.Transfer(1, true, 13);
    ASSERT_EQ(s.data.size(), 13u);
    EXPECT_EQ(s.data[12], 0);
}

// A connection that is closing (its player left the bus) while its client reads nothing holds
// up neither the other connections nor the server's stop: it is dropped after a bounded time.
TEST(UsbipServer, ClosingConnectionWhoseClientDoesNotReadStallsNothing) {
    Fixture f(Family::Heron);
    Fixture other(Family::Heron);
    auto players = f.Served();
    players.push_back({"p1", &other.player, {}});
    ServerThread server(std::move(players));
    Client stuck;
    ASSERT_TRUE(stuck.Import(server.Port(), "1-1"));
    // Far more read data than the sockets hold, asked for and never read; then the player
    // resets and leaves the bus, so the connection closes with all of it still to send.
    const std::uint32_t block = f.player.Luns()[0].blockSize;
    const std::uint32_t bytes = 64 * 1024;
    const std::uint16_t blocks = static_cast<std::uint16_t>(bytes / block);
    for (std::uint32_t i = 0; i < 256; ++i) {
        stuck.Submit(2, false, 0, {}, Cbw(800 + i, bytes, true, 0, {0x28, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(blocks >> 8), static_cast<std::uint8_t>(blocks), 0}));
        stuck.Submit(1, true, bytes);
        stuck.Submit(1, true, 13);
    }
    stuck.Submit(2, false, 0, {}, Cbw(2000, 0, false, 0, Vendor({0xC1, 0x31})));
    stuck.Submit(1, true, 13);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // The other player is served meanwhile (each answer within the client's wait).
    Client c;
    ASSERT_TRUE(c.Import(server.Port(), "1-2"));
    ScsiResult inq = Scsi(c, {0x12, 0, 0, 0, 36, 0}, 36);
    EXPECT_EQ(inq.data.size(), 36u) << "the server waited for a client that does not read";
    // The stuck connection is dropped in the end: its player is offered again once it is back.
    wire::DeviceRecord rec;
    EXPECT_TRUE(WaitListed(server.Port(), rec));
}

TEST(UsbipAttach, FreePortAndAttachLine) {
    const std::string status =
        "hub port sta spd dev      sockfd local_busid\n"
        "hs  0000 006 003 00010002 000003 1-1\n"
        "hs  0001 004 000 00000000 000000 0-0\n"
        "ss  0008 004 000 00000000 000000 0-0\n";
    EXPECT_EQ(FreeHighSpeedPort(status), 1);
    // A device coming back takes the port it had when that one is free, else the first free one.
    const std::string two = status + "hs  0002 004 000 00000000 000000 0-0\n";
    EXPECT_EQ(FreeHighSpeedPort(two, 2), 2);
    EXPECT_EQ(FreeHighSpeedPort(two, 0), 1);
    EXPECT_EQ(FreeHighSpeedPort("hub port sta spd dev      sockfd local_busid\nss  0008 004 000 00000000 000000 0-0\n"), -1);
    wire::DeviceRecord r;
    r.busnum = 1;
    r.devnum = 3;
    EXPECT_EQ(AttachLine(1, 7, r), "1 7 65539 3");
}

}  // namespace
