// The usbredir front end against a usbredir peer on the machine's side of the connection, as a
// virtual machine's usb-redir device speaks it: connecting only once plugged, the descriptors of
// each speed, the configuration packets, the mass-storage transport, held and cancelled
// transfers, bursts of reset packets, a mode switch as disconnect and connect, and the control
// lines.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <usbredirparser.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "QvUsbRedir.h"
#include "emulator/QvEmuPlayer.h"

namespace {

using namespace qvemu;
using qvusbip::RedirServer;

constexpr std::uint64_t kMiB = 1024 * 1024;

struct Fixture {
    // The player keeps a reference to the backing, so the backing is declared first: it is built
    // before the player and destroyed after it.
    MemoryBacking backing;
    Player player{backing};
    Fixture() {
        PlayerIdentity id = DefaultIdentity(Family::Heron);
        player.Create(id, 0);
        // Reading the timings, changing two and writing them back leaves the others as they were.
        // With 50 ms each, the mode switch test can wait for a real reenumeration within its 3000
        // ms.
        Timing t = player.Timings();
        t.reenumerationMs = 50;
        t.recoveryIdleRunMs = 50;
        player.SetTimings(t);
        // The images written below are 64 KiB of filler with a four-byte marker at offset 20, so
        // the image check is switched off before they are booted.
        player.SetImageCheck(false);
        EXPECT_EQ(player.Allocate({{1, 0x50, 5 * kMiB}, {0, 0x0A, 0}, {2, 0x0B, 0}, {2, 0x0C, 0}, {1, 0xFE, kMiB}}), 0);
        std::vector<std::uint8_t> app(64 * 1024, 0x5A);
        std::memcpy(app.data() + 20, "QVRX", 4);
        EXPECT_EQ(player.WriteDrive(0x50, 0, app.data(), app.size()), 0);
        EXPECT_EQ(player.WriteDrive(0xFE, 0, app.data(), app.size()), 0);
        // Booting comes last because the application it starts has to be on the drive already.
        player.BootNow(Player::BootSource::Application);
    }
};

// The machine's side: a parser without the device, on one end of a socket pair.
class Peer {
public:
    // One answer, whatever kind of packet brought it. The status starts at 0xFF, so a default
    // entry does not look like success, which is 0.
    struct Reply {
        std::uint8_t status = 0xFF;
        std::uint32_t length = 0;
        std::vector<std::uint8_t> data;
    };

    // Takes ownership of fd, which the destructor closes. The callbacks are captureless lambdas
    // because the library wants plain function pointers; each finds its Peer through priv.
    explicit Peer(int fd) : m_fd(fd) {
        m_parser = usbredirparser_create();
        m_parser->priv = this;
        // The parser takes 0 as "nothing now, try later" and a negative value as an error. An
        // empty socket therefore gives 0, while an orderly close, where recv returns 0, has to be
        // turned into -1.
        m_parser->read_func = [](void* p, std::uint8_t* d, int n) -> int {
            const ssize_t r = ::recv(static_cast<Peer*>(p)->m_fd, d, static_cast<std::size_t>(n), MSG_DONTWAIT);
            if (r > 0) return static_cast<int>(r);
            return (r < 0 && errno == EAGAIN) ? 0 : -1;
        };
        // A short send is fine: the parser keeps what was not written for the next do_write.
        // MSG_NOSIGNAL turns a closed far end into an error return instead of a SIGPIPE that would
        // kill the test program.
        m_parser->write_func = [](void* p, std::uint8_t* d, int n) -> int {
            const ssize_t r = ::send(static_cast<Peer*>(p)->m_fd, d, static_cast<std::size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
            return r >= 0 ? static_cast<int>(r) : (errno == EAGAIN ? 0 : -1);
        };
        // Lower levels are more severe, so errors and warnings from the parser fail the running
        // test and informational messages are dropped.
        m_parser->log_func = [](void*, int level, const char* msg) {
            if (level <= usbredirparser_warning) ADD_FAILURE() << "usbredir: " << msg;
        };
        m_parser->hello_func = [](void*, usb_redir_hello_header*) {};
        m_parser->device_connect_func = [](void* p, usb_redir_device_connect_header* h) {
            static_cast<Peer*>(p)->connects.push_back(*h);
        };
        m_parser->device_disconnect_func = [](void* p) { ++static_cast<Peer*>(p)->disconnects; };
        // Each announcement overwrites the last, so after a mode switch this holds the new mode's
        // interfaces. The endpoint callback below does the same.
        m_parser->interface_info_func = [](void* p, usb_redir_interface_info_header* h) {
            static_cast<Peer*>(p)->interfaces = *h;
        };
        m_parser->ep_info_func = [](void* p, usb_redir_ep_info_header* h) { static_cast<Peer*>(p)->endpoints = *h; };
        // A configuration status has no length, so Reply::length carries the configuration number
        // instead; the tests read it from there.
        m_parser->configuration_status_func = [](void* p, std::uint64_t id, usb_redir_configuration_status_header* h) {
            static_cast<Peer*>(p)->replies[id] = {h->status, h->configuration, {}};
        };
        m_parser->control_packet_func = [](void* p, std::uint64_t id, usb_redir_control_packet_header* h,
                                           std::uint8_t* d, int n) {
            static_cast<Peer*>(p)->Store(id, h->status, h->length, d, n);
        };
        // The length comes in two 16-bit halves: 0x12345 arrives as length 0x2345 and length_high
        // 1.
        m_parser->bulk_packet_func = [](void* p, std::uint64_t id, usb_redir_bulk_packet_header* h, std::uint8_t* d,
                                        int n) {
            static_cast<Peer*>(p)->Store(id, h->status, h->length | (static_cast<std::uint32_t>(h->length_high) << 16), d,
                                         n);
        };
        std::uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
        // A capability takes effect only if both sides announce it. They have to be set before
        // usbredirparser_init, which puts them in the hello it queues; the flags value 0 leaves
        // out the USB host flag, which makes this the guest side.
        for (int c : {usb_redir_cap_connect_device_version, usb_redir_cap_ep_info_max_packet_size,
                      usb_redir_cap_64bits_ids, usb_redir_cap_32bits_bulk_length})
            usbredirparser_caps_set_cap(caps, c);
        usbredirparser_init(m_parser, "test peer", caps, USB_REDIR_CAPS_SIZE, 0);
    }
    ~Peer() {
        usbredirparser_destroy(m_parser);
        ::close(m_fd);
    }

    // Moves bytes both ways and runs the server until done() or the time is up.
    bool Pump(RedirServer& server, const std::function<bool()>& done, int timeoutMs = 2000) {
        // Everything runs on this one thread, so the server makes progress only while a test is in
        // here. The order lets a packet queued by the test go out, be handled and be answered in a
        // single pass. done() is tested before the deadline, so even a tiny timeout gets one full
        // pass.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            usbredirparser_do_write(m_parser);
            server.RunOnce(5);
            usbredirparser_do_read(m_parser);
            if (done()) return true;
            if (std::chrono::steady_clock::now() > end) return false;
        }
    }
    // Replies are never erased, so waiting for an id that was already answered succeeds after one
    // pass. A false result is also useful: it shows that a transfer is being held.
    bool Wait(RedirServer& server, std::uint64_t id, int timeoutMs = 2000) {
        return Pump(server, [&] { return replies.count(id) > 0; }, timeoutMs);
    }

    // Sends no data stage, so it suits IN requests and those without data. Like the other senders
    // it only queues the packet, which leaves at the next Pump, and returns the id to wait for.
    std::uint64_t Control(std::uint8_t type, std::uint8_t request, std::uint16_t value, std::uint16_t length) {
        usb_redir_control_packet_header h{};
        // Only the direction bit is kept: request type 0x80 gives endpoint 0x80, and an OUT type
        // gives endpoint 0.
        h.endpoint = type & 0x80;
        h.requesttype = type;
        h.request = request;
        h.value = value;
        h.length = length;
        // One counter serves control, bulk and configuration packets, so an id names a single
        // request in replies. The first id is 1.
        usbredirparser_send_control_packet(m_parser, ++m_id, &h, nullptr, 0);
        return m_id;
    }
    // For an IN endpoint, length is how much is asked for and out stays empty. For an OUT endpoint
    // the caller passes length equal to out.size().
    std::uint64_t Bulk(std::uint8_t endpoint, std::uint32_t length, std::vector<std::uint8_t> out = {}) {
        usb_redir_bulk_packet_header h{};
        h.endpoint = endpoint;
        h.length = static_cast<std::uint16_t>(length);
        h.length_high = static_cast<std::uint16_t>(length >> 16);
        usbredirparser_send_bulk_packet(m_parser, ++m_id, &h, out.empty() ? nullptr : out.data(),
                                        static_cast<int>(out.size()));
        return m_id;
    }
    std::uint64_t SetConfiguration(std::uint8_t value) {
        usb_redir_set_configuration_header h{value};
        usbredirparser_send_set_configuration(m_parser, ++m_id, &h);
        return m_id;
    }
    // The id is that of the transfer to cancel, and the answer arrives under the same id as a bulk
    // packet with a cancelled status.
    void Cancel(std::uint64_t id) { usbredirparser_send_cancel_data_packet(m_parser, id); }
    void Reset() { usbredirparser_send_reset(m_parser); }

    // Kept as a history, unlike interfaces and endpoints, so a test can count connects and compare
    // the first identity with the second.
    std::vector<usb_redir_device_connect_header> connects;
    int disconnects = 0;
    usb_redir_interface_info_header interfaces{};
    usb_redir_ep_info_header endpoints{};
    std::map<std::uint64_t, Reply> replies;

private:
    // The parser hands over ownership of d, so it is copied and then freed here. A packet without
    // data has a null d and leaves an empty vector.
    void Store(std::uint64_t id, std::uint8_t status, std::uint32_t length, std::uint8_t* d, int n) {
        replies[id] = {status, length, std::vector<std::uint8_t>(d, d + (d ? n : 0))};
        if (d) usbredirparser_free_packet_data(m_parser, d);
    }
    int m_fd;
    usbredirparser* m_parser = nullptr;
    std::uint64_t m_id = 0;
};

// A server with one player and one port, and the peer on that port.
struct Bus {
    // Declaration order matters: the server holds a pointer to the fixture's player, so it must be
    // destroyed before the fixture. The peer comes last and goes first, closing its end of the
    // connection.
    Fixture f;
    RedirServer server{std::vector<qvusbip::ServedPlayer>{{"p0", &f.player, {}}}};
    std::unique_ptr<Peer> peer;
    explicit Bus(bool fullSpeed = false) {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        server.AddPort(sv[0], fullSpeed);
        peer = std::make_unique<Peer>(sv[1]);
    }
    // Plugs into port 1, the only one. connects is never cleared, so the result means something
    // only for the first plug of a Bus.
    bool PlugAndConnect() {
        std::string error;
        EXPECT_TRUE(server.Plug(1, "p0", error)) << error;
        return peer->Pump(server, [&] { return !peer->connects.empty(); });
    }
    // One mass-storage command: the command block, an IN data phase of dataIn bytes, the status.
    std::vector<std::uint8_t> Scsi(std::vector<std::uint8_t> cdb, std::uint32_t dataIn, std::uint8_t* status) {
        // Static, so the tag keeps rising across commands and across Bus objects, and each command
        // block gets its own.
        static std::uint32_t tag = 0;
        std::vector<std::uint8_t> cbw(31, 0);
        const std::uint32_t sig = 0x43425355, t = ++tag;
        std::memcpy(cbw.data(), &sig, 4);
        std::memcpy(cbw.data() + 4, &t, 4);
        std::memcpy(cbw.data() + 8, &dataIn, 4);
        cbw[12] = dataIn ? 0x80 : 0;
        cbw[14] = static_cast<std::uint8_t>(cdb.size());
        // The command starts at byte 15 of the 31, which leaves room for 16 bytes; the recovery
        // reset command fills bytes 15 to 30 exactly.
        std::copy(cdb.begin(), cdb.end(), cbw.begin() + 15);
        // Each phase is waited for before the next is sent, so the command, data and status cannot
        // overlap. With dataIn 0 the status follows the command directly.
        const std::uint64_t c = peer->Bulk(0x02, 31, cbw);
        EXPECT_TRUE(peer->Wait(server, c));
        std::vector<std::uint8_t> data;
        if (dataIn) {
            const std::uint64_t d = peer->Bulk(0x81, dataIn);
            EXPECT_TRUE(peer->Wait(server, d));
            data = peer->replies[d].data;
        }
        const std::uint64_t s = peer->Bulk(0x81, 13);
        EXPECT_TRUE(peer->Wait(server, s));
        // The status wrapper is 13 bytes with the result in the last one. Any other size is
        // reported as 0xFF, so a missing answer cannot pass for success.
        const auto& csw = peer->replies[s].data;
        *status = csw.size() == 13 ? csw[12] : 0xFF;
        return data;
    }
};

TEST(UsbRedirServer, ConnectsOnlyOncePluggedWithThePacketSizesOfItsSpeed) {
    struct Case {
        bool fullSpeed;
        std::uint8_t speed;
        std::uint16_t bulkPacket;
    };
    for (const Case c : {Case{true, usb_redir_speed_full, 64}, Case{false, usb_redir_speed_high, 512}}) {
        SCOPED_TRACE(c.fullSpeed ? "full speed" : "high speed");
        Bus bus(c.fullSpeed);
        // Greeted but not plugged: nothing arrives (the machine may still be booting).
        EXPECT_FALSE(bus.peer->Pump(bus.server, [&] { return !bus.peer->connects.empty(); }, 200));
        ASSERT_TRUE(bus.PlugAndConnect());
        const auto& dc = bus.peer->connects.front();
        EXPECT_EQ(dc.speed, c.speed);
        EXPECT_EQ(dc.vendor_id, DefaultIdentity(Family::Heron).usbVendorId);
        EXPECT_EQ(bus.peer->interfaces.interface_count, 1u);
        EXPECT_EQ(bus.peer->interfaces.interface_class[0], 0x08);
        // usbredir indexes its 32 endpoint slots by number, adding 0x10 for IN: 0x81 becomes 0x10
        // + 1 = 0x11, while OUT endpoint 0x02 stays 0x02.
        EXPECT_EQ(bus.peer->endpoints.type[0x11], usb_redir_type_bulk);  // 0x81
        EXPECT_EQ(bus.peer->endpoints.max_packet_size[0x11], c.bulkPacket);
        EXPECT_EQ(bus.peer->endpoints.max_packet_size[0x02], c.bulkPacket);
        EXPECT_EQ(bus.peer->endpoints.type[0x03], usb_redir_type_invalid);
        // The configuration descriptor says the same as the endpoint information.
        const std::uint64_t id = bus.peer->Control(0x80, 6, 0x0200, 255);
        ASSERT_TRUE(bus.peer->Wait(bus.server, id));
        const auto& cfg = bus.peer->replies[id].data;
        // The sum is a configuration header (9), one interface (9) and two endpoints of 7 bytes
        // each, 32 in all. The first endpoint starts at 18, so its packet size is at bytes 22 and
        // 23, low byte first: 0x00, 0x02 gives 512.
        ASSERT_GE(cfg.size(), 9u + 9u + 14u);
        EXPECT_EQ(cfg[9 + 9 + 4] | (cfg[9 + 9 + 5] << 8), c.bulkPacket);
        EXPECT_TRUE(bus.server.Connected(1));
    }
}

TEST(UsbRedirServer, CarriesTheTransportAndHoldsAnInTransferUntilCancelled) {
    Bus bus;
    ASSERT_TRUE(bus.PlugAndConnect());
    const std::uint64_t cfg = bus.peer->SetConfiguration(1);
    ASSERT_TRUE(bus.peer->Wait(bus.server, cfg));
    EXPECT_EQ(bus.peer->replies[cfg].status, usb_redir_success);
    EXPECT_EQ(bus.peer->replies[cfg].length, 1u) << "the configuration taken";
    const std::uint64_t bad = bus.peer->SetConfiguration(7);
    ASSERT_TRUE(bus.peer->Wait(bus.server, bad));
    EXPECT_EQ(bus.peer->replies[bad].status, usb_redir_stall) << "the device has one configuration";
    std::uint8_t status = 0xFF;
    const auto inquiry = bus.Scsi({0x12, 0, 0, 0, 36, 0}, 36, &status);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(inquiry.size(), 36u);
    EXPECT_EQ(std::string(inquiry.begin() + 8, inquiry.begin() + 16), "Quillvex");

    // Nothing to send: the IN transfer is held, not answered empty; cancelling it answers it.
    const std::uint64_t held = bus.peer->Bulk(0x81, 13);
    // The predicate stays false for the full 200 ms, which is the evidence that no empty answer
    // was sent.
    EXPECT_FALSE(bus.peer->Wait(bus.server, held, 200));
    bus.peer->Cancel(held);
    ASSERT_TRUE(bus.peer->Wait(bus.server, held));
    EXPECT_EQ(bus.peer->replies[held].status, usb_redir_cancelled);
    // The transport goes on after it.
    bus.Scsi({0x00, 0, 0, 0, 0, 0}, 0, &status);
    EXPECT_EQ(status, 0);
}

TEST(UsbRedirServer, ABurstOfResetPacketsIsOneResetThatStartsTheTransportOver) {
    Bus bus;
    ASSERT_TRUE(bus.PlugAndConnect());
    // A write command whose data never came: without a reset the next command block would be
    // taken as its data.
    std::vector<std::uint8_t> cbw(31, 0);
    // 4096 bytes are the 8 blocks of 512 that the command asks for. The direction byte stays 0,
    // meaning data towards the device.
    const std::uint32_t sig = 0x43425355, length = 4096;
    std::memcpy(cbw.data(), &sig, 4);
    std::memcpy(cbw.data() + 8, &length, 4);
    cbw[14] = 10;
    cbw[15] = 0x2A;
    cbw[23] = 8;  // 8 blocks
    const std::uint64_t c = bus.peer->Bulk(0x02, 31, cbw);
    ASSERT_TRUE(bus.peer->Wait(bus.server, c));
    const std::uint64_t held = bus.peer->Bulk(0x81, 13);
    // All three are queued before the server runs again, so it sees them with no other traffic
    // between.
    for (int i = 0; i < 3; ++i) bus.peer->Reset();
    // The predicate is never true, so this runs for the whole 100 ms and gives an unwanted reply
    // time to show up before the checks.
    bus.peer->Pump(bus.server, [] { return false; }, 100);
    EXPECT_EQ(bus.server.Resets(1), 1u);
    EXPECT_EQ(bus.peer->replies.count(held), 0u) << "the reset drops what was held, unanswered";

    const std::uint64_t cfg = bus.peer->SetConfiguration(1);
    ASSERT_TRUE(bus.peer->Wait(bus.server, cfg));
    std::uint8_t status = 0xFF;
    const auto inquiry = bus.Scsi({0x12, 0, 0, 0, 36, 0}, 36, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(inquiry.size(), 36u);
    // A reset after traffic is a new one.
    bus.peer->Reset();
    bus.peer->Reset();
    bus.peer->Pump(bus.server, [] { return false; }, 100);
    // Two more packets raise the count from 1 to 2, since they too form a single burst.
    EXPECT_EQ(bus.server.Resets(1), 2u);
    EXPECT_EQ(bus.peer->disconnects, 0) << "a bus reset does not take the player off the bus";
}

TEST(UsbRedirServer, AModeSwitchIsADisconnectAndAConnectWithTheNewIdentity) {
    Bus bus;
    ASSERT_TRUE(bus.PlugAndConnect());
    std::uint8_t status = 0xFF;
    std::vector<std::uint8_t> reset(16, 0);
    reset[0] = 0xC1;
    reset[1] = 0x42;  // reset to recovery
    bus.Scsi(reset, 0, &status);
    EXPECT_EQ(status, 0) << "the status reaches the host before the player leaves";
    // The wait ends on the second connect and nothing is pumped afterwards, so the checks below
    // rely on the interface and endpoint information arriving before the connect packet.
    ASSERT_TRUE(bus.peer->Pump(bus.server, [&] { return bus.peer->connects.size() == 2; }, 3000));
    EXPECT_EQ(bus.peer->disconnects, 1);
    const PlayerIdentity id = DefaultIdentity(Family::Heron);
    EXPECT_EQ(bus.peer->connects[1].product_id, id.recoveryProductId);
    EXPECT_EQ(bus.peer->interfaces.interface_class[0], 0xFF) << "the new mode's interfaces were sent again";
    EXPECT_EQ(bus.peer->endpoints.type[0x01], usb_redir_type_bulk);
    EXPECT_EQ(bus.peer->endpoints.type[0x11], usb_redir_type_invalid) << "no bulk IN in recovery mode";
}

TEST(UsbRedirServer, ControlLinesPlugUnplugAndReportErrors) {
    Bus bus;
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    bus.server.SetControl(sv[0]);
    struct Case {
        const char* line;
        const char* reply;
    };
    // The cases share one bus and build on each other, so their order matters: the second plug
    // repeats the first, and the last status line describes the port after the unplug.
    for (const Case c : {Case{"plug 1 p0", "ok"}, Case{"plug 1 p0", "ok"}, Case{"plug 2 p0", "error no port 2"},
                         Case{"plug 1 nobody", "error no player nobody"}, Case{"status", "ok 1 p0 hostlink "},
                         Case{"unplug 1", "ok"}, Case{"status", "ok 1 - - empty resets=0 reset-packets=0;"},
                         Case{"eject 1", "error unknown command eject"}}) {
        SCOPED_TRACE(c.line);
        const std::string line = std::string(c.line) + "\n";
        ASSERT_EQ(::send(sv[1], line.data(), line.size(), 0), static_cast<ssize_t>(line.size()));
        std::string got;
        // The predicate itself reads the control socket, without blocking so that the pump keeps
        // running, and collects pieces until a newline ends the reply. Pumping the peer also lets
        // it record the connect and disconnect that these lines cause.
        bus.peer->Pump(bus.server, [&] {
            char b[256];
            const ssize_t n = ::recv(sv[1], b, sizeof b, MSG_DONTWAIT);
            if (n > 0) got.append(b, static_cast<std::size_t>(n));
            return got.find('\n') != std::string::npos;
        });
        // rfind from position 0 is a prefix test, so a status reply may go on after the expected
        // text. After a timeout with nothing received, got is empty and the check fails.
        EXPECT_EQ(got.rfind(c.reply, 0), 0u) << got;
    }
    // Two plug lines were answered with ok but only one connect was seen: plugging the same player
    // again does not announce it again.
    EXPECT_EQ(bus.peer->connects.size(), 1u);
    EXPECT_EQ(bus.peer->disconnects, 1) << "unplugging disconnects the player";
    ::close(sv[1]);
}

}  // namespace
