/*
 * Plugs emulated players into usbredir connections, acting as the side that owns the USB device.
 * RunOnce polls the sockets, and the parser turns incoming bytes into callbacks that go through
 * the port to its gadget as URBs. Transfers are remembered by sequence number in the port's
 * pending map; Deliver later matches the gadget's completions against it and sends the answers.
 * Tick must advance the players before ports are serviced, because completions, departures from
 * the bus and new connections follow from the players' state. A player and a port point at each
 * other while plugged, and both pointers must change together.
 */
#include "QvUsbRedir.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <usbredirparser.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <sstream>

#include "QvUsbGadget.h"

namespace qvusbip {

namespace {
// A player that left the bus but whose last status the other side never fetched is
// disconnected after this.
constexpr std::uint64_t kLeaveGraceMs = 2000;
// The largest transfer one packet may ask for (a bulk packet's length is 32 bits).
constexpr std::uint32_t kMaxTransfer = 16u << 20;
// The same value NextDueMs gives when nothing is due, so it loses against a real time in std::min.
constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

// Folds the gadget's errno values into usbredir's codes. A stall keeps its own code because hosts
// react to it differently; -ENODEV and -EINVAL both become an I/O error.
std::uint8_t RedirStatus(std::int32_t status) {
    if (status == 0) return usb_redir_success;
    if (status == -EPIPE) return usb_redir_stall;
    return usb_redir_ioerror;
}

// One loop serves all sockets, so a read or write that blocked on one peer would stop the others
// and the players' clocks. The descriptor is also closed on exec.
void SetNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}
}  // namespace

// One usbredir connection: the parser, the player plugged into it, and the transfers the other
// side is waiting for.
struct RedirServer::Port {
    // Interrupt is an OUT report the other side sent; InterruptReceiver is a standing IN transfer
    // the port submits itself.
    enum class Kind : std::uint8_t { Control, Bulk, Interrupt, InterruptReceiver };
    // What is needed to answer a transfer later: the gadget knows it by sequence number, the other
    // side by its packet id.
    struct Pending {
        Kind kind = Kind::Control;
        std::uint64_t id = 0;
        std::uint8_t endpoint = 0;  // with the direction bit
        // The request as received; the answer is a copy of it with status and length replaced.
        usb_redir_control_packet_header control{};
    };

    std::size_t number = 0;
    int fd = -1;
    usbredirparser* parser = nullptr;
    bool fullSpeed = false;
    bool greeted = false;        // the other side's hello arrived
    bool closed = false;
    // Set and cleared together with the slot's pluggedInto, so that a player sits in one port at a
    // time.
    Slot* slot = nullptr;        // the plugged player, or none
    // Refers to the slot's player, so it has to be destroyed before the slot pointer is dropped.
    std::unique_ptr<UsbGadget> gadget;  // while connected
    std::uint64_t leftAt = 0;    // when the connected player left the bus (0: it has not)
    // Runs on across resets and reconnects, so a number from an earlier gadget is not soon reused
    // for a new transfer.
    std::uint32_t nextSeq = 0;
    std::map<std::uint32_t, Pending> pending;  // by the gadget's sequence number
    // An entry here means the endpoint is being received on; its transfer also has an entry in
    // pending.
    std::map<std::uint8_t, std::uint32_t> receivers;  // interrupt IN endpoint -> its standing transfer
    // Set by a reset and cleared by the next traffic, so that repeated reset packets count as one
    // reset.
    bool resetSinceTraffic = false;
    std::uint32_t resets = 0;
    // Counts each reset packet, repeats included, while resets counts them after merging.
    std::uint32_t resetPackets = 0;
    std::uint8_t configuration = 0;
    std::function<std::uint64_t()> now;
    std::function<void(const std::string&)> log;

    // The port owns both the parser and the socket.
    ~Port() {
        if (parser) usbredirparser_destroy(parser);
        if (fd >= 0) ::close(fd);
    }

    std::string Name() const { return slot ? slot->served.name : std::string("-"); }
    void Log(const std::string& line) const {
        if (log) log("port " + std::to_string(number) + ": " + line);
    }

    // Called for transfers and most requests; a reset arriving after it is a new one. Cancelling a
    // transfer or stopping a receiver does not call it.
    void Traffic() { resetSinceTraffic = false; }

    // --- the device towards the other side

    void Connect() {
        // Needs a plugged slot whose player CanServe accepts, and the other side's hello;
        // ServicePort checks all three. The gadget is built first because the announcements below
        // are read out of its descriptors.
        gadget = std::make_unique<UsbGadget>(*slot->served.player, now(), fullSpeed);
        leftAt = 0;
        pending.clear();
        receivers.clear();
        configuration = 0;
        resetSinceTraffic = false;
        const std::vector<std::uint8_t>& dev = gadget->DeviceDescriptor();
        const std::vector<std::uint8_t>& cfg = gadget->ConfigDescriptor();

        usb_redir_interface_info_header itf{};
        usb_redir_ep_info_header ep{};
        // The tables have 32 entries: 0 to 15 for OUT endpoints, 16 to 31 for IN. Entries the
        // configuration does not describe stay invalid. Endpoint 0 has no descriptor of its own,
        // so both its directions are filled in by hand.
        for (auto& t : ep.type) t = usb_redir_type_invalid;
        ep.type[0] = ep.type[16] = usb_redir_type_control;
        // Byte 7 of a device descriptor is the packet size of endpoint 0.
        ep.max_packet_size[0] = ep.max_packet_size[16] = dev.size() > 7 ? dev[7] : 64;
        std::uint8_t currentInterface = 0;
        // Walks the configuration descriptor by each entry's own length byte. A length below 2
        // ends the walk, since a zero would never move on, and an entry reaching past the end is
        // not read.
        for (std::size_t off = 0; off + 2 <= cfg.size() && cfg[off] >= 2; off += cfg[off]) {
            const std::uint8_t* d = cfg.data() + off;
            if (off + d[0] > cfg.size()) break;
            // Type 4 is an interface descriptor. The limit of 32 is the size of the arrays in the
            // usbredir header.
            if (d[1] == 4 && d[0] >= 9 && itf.interface_count < 32) {
                const std::uint32_t i = itf.interface_count++;
                // Endpoint descriptors follow the interface they belong to, so the number is kept
                // for them.
                currentInterface = d[2];
                itf.interface[i] = d[2];
                itf.interface_class[i] = d[5];
                itf.interface_subclass[i] = d[6];
                itf.interface_protocol[i] = d[7];
            } else if (d[1] == 5 && d[0] >= 7) {
                // Maps an endpoint address to its table index: 0x02 gives 2, and 0x81 gives 1 |
                // 0x10 = 17.
                const int index = (d[2] & 0x0F) | ((d[2] & 0x80) ? 0x10 : 0);
                // The low two bits hold the transfer type, numbered in USB as in usbredir: control
                // 0, isochronous 1, bulk 2, interrupt 3.
                ep.type[index] = d[3] & 0x03;
                ep.interval[index] = d[6];
                ep.interface[index] = currentInterface;
                // Little-endian, as are the ids below: the bytes 0x00 0x02 give 512.
                ep.max_packet_size[index] = static_cast<std::uint16_t>(d[4] | (d[5] << 8));
            }
        }
        // Interfaces and endpoints are announced before the connect, because the other side looks
        // at them when it handles the connect.
        usbredirparser_send_interface_info(parser, &itf);
        usbredirparser_send_ep_info(parser, &ep);
        usb_redir_device_connect_header c{};
        c.speed = fullSpeed ? usb_redir_speed_full : usb_redir_speed_high;
        c.device_class = dev[4];
        c.device_subclass = dev[5];
        c.device_protocol = dev[6];
        c.vendor_id = static_cast<std::uint16_t>(dev[8] | (dev[9] << 8));
        c.product_id = static_cast<std::uint16_t>(dev[10] | (dev[11] << 8));
        c.device_version_bcd = static_cast<std::uint16_t>(dev[12] | (dev[13] << 8));
        usbredirparser_send_device_connect(parser, &c);
        char ids[16];
        std::snprintf(ids, sizeof ids, "%04x:%04x", c.vendor_id, c.product_id);
        Log(std::string("connect ") + Name() + " (" + qvemu::ModeName(slot->served.player->CurrentMode()) + ", " +
            ids + ", " + (fullSpeed ? "full" : "high") + " speed)");
    }

    // Does nothing without a gadget. The slot stays plugged, so ServicePort can connect the same
    // player again once it is back on the bus, perhaps in another mode.
    void Disconnect(const std::string& why) {
        if (!gadget) return;
        // What the other side still waits for ends with the device.
        for (auto& [seq, p] : pending) Answer(p, -ENODEV, {}, 0);
        pending.clear();
        receivers.clear();
        // The transfers are answered and forgotten first; after this the packet handlers refuse
        // new ones with an I/O error.
        gadget.reset();
        usbredirparser_send_device_disconnect(parser);
        Log("disconnect " + Name() + " (" + why + ")");
    }

    // A bus reset: the device's function starts over in the same mode; the transfers it held are
    // dropped (the other side has given them up with the reset).
    void BusReset() {
        // Three reset packets with no traffic between them leave resetPackets at 3 and resets at
        // 1, and the device is rebuilt once.
        ++resetPackets;
        if (resetSinceTraffic) return;  // the same reset, sent again
        resetSinceTraffic = true;
        ++resets;
        // What completed before the reset still goes out; a player that left the bus meanwhile
        // is disconnected rather than reset.
        Deliver();
        // Checked after Deliver, which may itself have disconnected the player and destroyed the
        // gadget.
        if (!gadget || gadget->LeftBus()) return;
        Log("reset " + Name());
        // Forgotten without answers, receivers included; the other side has to start interrupt
        // receiving again.
        pending.clear();
        receivers.clear();
        configuration = 0;
        // A fresh gadget starts with no queued transfers or half-done commands. It takes the
        // player's current mode, which is why a player that has left its mode must not get this
        // far.
        gadget = std::make_unique<UsbGadget>(*slot->served.player, now(), fullSpeed);
    }

    // Requires a gadget. The pending entry is made before the gadget sees the URB, so a completion
    // finds it however early it comes. The caller's seq is overwritten.
    std::uint32_t Submit(Urb urb, const Pending& p) {
        urb.seq = ++nextSeq;
        pending[urb.seq] = p;
        const std::uint32_t seq = urb.seq;
        gadget->Submit(std::move(urb), now());
        return seq;
    }

    void Answer(const Pending& p, std::int32_t status, const std::vector<std::uint8_t>& in, std::uint32_t actual) {
        // Copied because the parser's send functions take a pointer to non-const data.
        std::vector<std::uint8_t> data = in;
        switch (p.kind) {
            case Kind::Control: {
                usb_redir_control_packet_header h = p.control;
                h.status = RedirStatus(status);
                // Bit 7 of the request type marks a device-to-host request, whose length is the
                // data returned; for the other direction it is the number of bytes the device
                // took.
                h.length = static_cast<std::uint16_t>((p.control.requesttype & 0x80) ? data.size() : actual);
                usbredirparser_send_control_packet(parser, p.id, &h, data.empty() ? nullptr : data.data(),
                                                   static_cast<int>(data.size()));
                break;
            }
            case Kind::Bulk: {
                usb_redir_bulk_packet_header h{};
                h.endpoint = p.endpoint;
                h.status = RedirStatus(status);
                const std::uint32_t n = (p.endpoint & 0x80) ? static_cast<std::uint32_t>(data.size()) : actual;
                // The 32-bit length travels in two halves: 0x12000 bytes go out as length 0x2000
                // and length_high 1.
                h.length = static_cast<std::uint16_t>(n);
                h.length_high = static_cast<std::uint16_t>(n >> 16);
                usbredirparser_send_bulk_packet(parser, p.id, &h, data.empty() ? nullptr : data.data(),
                                                static_cast<int>(data.size()));
                break;
            }
            case Kind::Interrupt:
            // A receiver's report goes out under id 0, since no packet from the other side asked
            // for it.
            case Kind::InterruptReceiver: {
                usb_redir_interrupt_packet_header h{};
                h.endpoint = p.endpoint;
                h.status = RedirStatus(status);
                h.length = static_cast<std::uint16_t>((p.endpoint & 0x80) ? data.size() : actual);
                usbredirparser_send_interrupt_packet(parser, p.id, &h, data.empty() ? nullptr : data.data(),
                                                     static_cast<int>(data.size()));
                break;
            }
        }
    }

    // A standing IN transfer on an interrupt endpoint the other side receives on.
    void ArmReceiver(std::uint8_t endpoint) {
        // Expects the endpoint with its direction bit, as it is the key in receivers. One call
        // covers one report of up to 1024 bytes; Deliver arms the next one after a success.
        Urb u;
        u.endpoint = endpoint & 0x0F;
        u.in = true;
        u.length = 1024;
        Pending p;
        p.kind = Kind::InterruptReceiver;
        p.endpoint = endpoint;
        receivers[endpoint] = Submit(std::move(u), p);
    }

    void Deliver() {
        if (!gadget) return;
        const std::uint64_t t = now();
        // The completions are taken as one batch, so a receiver armed again inside the loop is
        // served by a later call and cannot keep this one running.
        for (Completion& c : gadget->TakeCompletions(t)) {
            auto it = pending.find(c.seq);
            // The transfer was forgotten meanwhile, for example because its receiver was stopped.
            if (it == pending.end()) continue;
            const Pending p = it->second;
            // Removed before answering, so each transfer is answered once.
            pending.erase(it);
            Answer(p, c.status, c.in, c.actual);
            // The sequence number tells the endpoint's current standing transfer from an older
            // one.
            if (p.kind == Kind::InterruptReceiver && receivers.count(p.endpoint) && receivers[p.endpoint] == c.seq) {
                receivers.erase(p.endpoint);
                // After a failure the endpoint is left without a receiver, so an endpoint that
                // keeps failing does not loop. The other side can start receiving again.
                if (c.status == 0) ArmReceiver(p.endpoint);
            }
        }
        if (gadget->LeftBus()) {
            if (leftAt == 0) {
                // The extra millisecond keeps the value apart from 0, which means not left. A
                // player leaving at 5000 is stored as 5001 and disconnected at the latest by the
                // first call after 7001.
                leftAt = t + 1;
                Log("leave " + Name() + " (now " + qvemu::ModeName(slot->served.player->CurrentMode()) + ")");
            }
            // Once the other side has the last status (or after a grace time), the cable is pulled.
            if (gadget->Drained() || t > leftAt + kLeaveGraceMs) Disconnect("left the bus");
        }
    }

    // --- packets from the other side

    void OnControl(std::uint64_t id, const usb_redir_control_packet_header& h, const std::uint8_t* data, int len) {
        Traffic();
        Pending p;
        p.kind = Kind::Control;
        p.id = id;
        p.control = h;
        // Answered at once rather than left pending, since no gadget would ever complete it.
        if (!gadget) return Answer(p, -ENODEV, {}, 0);
        Urb u;
        u.endpoint = 0;
        u.in = (h.requesttype & 0x80) != 0;
        u.length = h.length;
        // Rebuilds the eight setup bytes in wire order, 16-bit fields low byte first: a value of
        // 0x0100 becomes 0x00 0x01.
        u.setup = {h.requesttype, h.request, static_cast<std::uint8_t>(h.value), static_cast<std::uint8_t>(h.value >> 8),
                   static_cast<std::uint8_t>(h.index), static_cast<std::uint8_t>(h.index >> 8),
                   static_cast<std::uint8_t>(h.length), static_cast<std::uint8_t>(h.length >> 8)};
        // Takes no more than the setup packet announces. The bytes are copied because ControlCb
        // frees the packet's buffer on return.
        if (!u.in && data && len > 0) u.out.assign(data, data + std::min<int>(len, h.length));
        Submit(std::move(u), p);
    }

    void OnBulk(std::uint64_t id, const usb_redir_bulk_packet_header& h, const std::uint8_t* data, int len) {
        Traffic();
        Pending p;
        p.kind = Kind::Bulk;
        p.id = id;
        p.endpoint = h.endpoint;
        std::uint32_t length = h.length;
        // The high half counts only if the peer announced 32-bit lengths. With it, length 0 and
        // length_high 1 mean 65536 bytes.
        if (usbredirparser_peer_has_cap(parser, usb_redir_cap_32bits_bulk_length))
            length |= static_cast<std::uint32_t>(h.length_high) << 16;
        // Exactly 16 MiB still passes; anything larger is refused before a URB is made.
        if (!gadget || length > kMaxTransfer) return Answer(p, gadget ? -EINVAL : -ENODEV, {}, 0);
        Urb u;
        u.endpoint = h.endpoint & 0x0F;
        u.in = (h.endpoint & 0x80) != 0;
        u.length = length;
        if (!u.in && data && len > 0) u.out.assign(data, data + std::min<std::uint32_t>(static_cast<std::uint32_t>(len), length));
        Submit(std::move(u), p);
    }

    void OnInterrupt(std::uint64_t id, const usb_redir_interrupt_packet_header& h, const std::uint8_t* data, int len) {
        Traffic();
        Pending p;
        p.kind = Kind::Interrupt;
        p.id = id;
        p.endpoint = h.endpoint;
        // IN reports go out on their own after start_interrupt_receiving; an IN packet is an error.
        if (!gadget || (h.endpoint & 0x80)) return Answer(p, gadget ? -EINVAL : -ENODEV, {}, 0);
        Urb u;
        u.endpoint = h.endpoint & 0x0F;
        u.in = false;
        u.length = h.length;
        if (data && len > 0) u.out.assign(data, data + std::min<int>(len, h.length));
        Submit(std::move(u), p);
    }

    void OnCancel(std::uint64_t id) {
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            // Receivers carry id 0 without having been given it by the other side, so a cancel for
            // id 0 must not hit one. An id that matches nothing is ignored.
            if (it->second.id != id || it->second.kind == Kind::InterruptReceiver) continue;
            // A transfer that completed meanwhile keeps its result, which goes out as usual.
            if (!gadget || !gadget->Unlink(it->first)) return;
            // Copied out because the erase destroys the entry the answer is built from.
            const Pending p = it->second;
            pending.erase(it);
            AnswerCancelled(p);
            return;
        }
    }

    // Separate from Answer because no errno maps to the cancelled status. The reply has the kind
    // of the original packet and carries no data.
    void AnswerCancelled(const Pending& p) {
        switch (p.kind) {
            case Kind::Control: {
                usb_redir_control_packet_header h = p.control;
                h.status = usb_redir_cancelled;
                h.length = 0;
                usbredirparser_send_control_packet(parser, p.id, &h, nullptr, 0);
                break;
            }
            case Kind::Bulk: {
                usb_redir_bulk_packet_header h{};
                h.endpoint = p.endpoint;
                h.status = usb_redir_cancelled;
                usbredirparser_send_bulk_packet(parser, p.id, &h, nullptr, 0);
                break;
            }
            default: {
                usb_redir_interrupt_packet_header h{};
                h.endpoint = p.endpoint;
                h.status = usb_redir_cancelled;
                usbredirparser_send_interrupt_packet(parser, p.id, &h, nullptr, 0);
                break;
            }
        }
    }

    // SET_CONFIGURATION comes as a packet of its own; the function starts over as with the
    // control request.
    void OnSetConfiguration(std::uint64_t id, std::uint8_t value) {
        Traffic();
        usb_redir_configuration_status_header s{};
        s.configuration = value;
        // Value 1 selects the configuration and 0 deselects it. A refused request reports the
        // configuration still in force.
        if (!gadget || value > 1) {
            s.status = gadget ? usb_redir_stall : usb_redir_ioerror;
            s.configuration = configuration;
        } else {
            Urb u;
            // The setup packet of a standard SET_CONFIGURATION (request 0x09) with no data stage;
            // the URB's defaults already make it an OUT transfer on endpoint 0.
            u.setup = {0x00, 0x09, value, 0, 0, 0, 0, 0};
            Pending p;
            p.kind = Kind::Control;
            const std::uint32_t seq = Submit(std::move(u), p);
            // Answered at once by the gadget: take its completion here, not to the other side.
            for (Completion& c : gadget->TakeCompletions(now()))
                if (c.seq != seq) {
                    // TakeCompletions hands out whatever is finished, so results of other
                    // transfers must be passed on here or they would be lost. A receiver among
                    // them is not armed again here, because the loop below restarts them all.
                    auto it = pending.find(c.seq);
                    if (it != pending.end()) {
                        const Pending q = it->second;
                        pending.erase(it);
                        Answer(q, c.status, c.in, c.actual);
                    }
                }
            // The other side gets a configuration status instead of a control packet, so this
            // entry goes unanswered.
            pending.erase(seq);
            // The configuration drops every standing transfer; interrupt receivers start again.
            std::vector<std::uint8_t> eps;
            // The endpoints are copied first, because the loop below erases and inserts entries in
            // receivers.
            for (auto& [ep, seq2] : receivers) eps.push_back(ep);
            for (std::uint8_t ep : eps) {
                gadget->Unlink(receivers[ep]);
                pending.erase(receivers[ep]);
                receivers.erase(ep);
                ArmReceiver(ep);
            }
            configuration = value;
            s.status = usb_redir_success;
        }
        usbredirparser_send_configuration_status(parser, id, &s);
    }

    void OnGetConfiguration(std::uint64_t id) {
        Traffic();
        usb_redir_configuration_status_header s{};
        s.status = gadget ? usb_redir_success : usb_redir_ioerror;
        s.configuration = configuration;
        usbredirparser_send_configuration_status(parser, id, &s);
    }

    // Serves both the set and the get request. GetAltCb passes -1 for alt, so a get succeeds on
    // interface 0 just as setting 0 does.
    void OnAltSetting(std::uint64_t id, std::uint8_t interface, int alt) {
        Traffic();
        usb_redir_alt_setting_status_header s{};
        s.interface = interface;
        s.alt = 0;
        // One interface with alternate setting 0 only.
        s.status = !gadget ? usb_redir_ioerror : (interface == 0 && alt <= 0) ? usb_redir_success : usb_redir_stall;
        usbredirparser_send_alt_setting_status(parser, id, &s);
    }

    void OnStartInterrupt(std::uint64_t id, std::uint8_t endpoint) {
        Traffic();
        usb_redir_interrupt_receiving_status_header s{};
        s.endpoint = endpoint;
        if (!gadget || !(endpoint & 0x80)) {
            s.status = gadget ? usb_redir_inval : usb_redir_ioerror;
        } else {
            // A second start for the same endpoint is confirmed without another transfer, which
            // would leave the first one without its entry in receivers.
            if (!receivers.count(endpoint)) ArmReceiver(endpoint);
            s.status = usb_redir_success;
        }
        usbredirparser_send_interrupt_receiving_status(parser, id, &s);
    }

    // Succeeds even if nothing was being received.
    void OnStopInterrupt(std::uint64_t id, std::uint8_t endpoint) {
        usb_redir_interrupt_receiving_status_header s{};
        s.endpoint = endpoint;
        s.status = usb_redir_success;
        auto it = receivers.find(endpoint);
        if (it != receivers.end()) {
            if (gadget) gadget->Unlink(it->second);
            // If the transfer had already completed, Unlink cannot drop it; without this entry
            // Deliver discards the result, so no report follows the stop.
            pending.erase(it->second);
            receivers.erase(it);
        }
        usbredirparser_send_interrupt_receiving_status(parser, id, &s);
    }
};

namespace {

// AddPort stores the port as the parser's priv pointer, which comes back in each callback.
RedirServer::Port* P(void* priv) { return static_cast<RedirServer::Port*>(priv); }

// The parser takes 0 as nothing to read now and a negative value as an error. A read of 0 bytes
// means the peer closed the stream, so it has to be turned into -1.
int ReadCb(void* priv, std::uint8_t* data, int count) {
    RedirServer::Port* p = P(priv);
    const ssize_t n = ::read(p->fd, data, static_cast<std::size_t>(count));
    if (n > 0) return static_cast<int>(n);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    p->closed = true;  // the other side went away
    return -1;
}

// A short count or 0 makes the parser keep the rest for a later write. MSG_NOSIGNAL turns a
// vanished peer into an error code instead of a SIGPIPE that would end the process.
int WriteCb(void* priv, std::uint8_t* data, int count) {
    RedirServer::Port* p = P(priv);
    const ssize_t n = ::send(p->fd, data, static_cast<std::size_t>(count), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    p->closed = true;
    return -1;
}

void LogCb(void* priv, int level, const char* msg) {
    // Levels rise with detail, so errors and warnings pass while info and debug lines are dropped.
    if (level <= usbredirparser_warning) P(priv)->Log(std::string("usbredir: ") + msg);
}

void HelloCb(void* priv, usb_redir_hello_header* hello) {
    // ServicePort holds back the connect until this is set.
    P(priv)->greeted = true;
    P(priv)->Log(std::string("hello from ") + hello->version);
}

void ResetCb(void* priv) { P(priv)->BusReset(); }

void SetConfigurationCb(void* priv, std::uint64_t id, usb_redir_set_configuration_header* h) {
    P(priv)->OnSetConfiguration(id, h->configuration);
}
void GetConfigurationCb(void* priv, std::uint64_t id) { P(priv)->OnGetConfiguration(id); }
void SetAltCb(void* priv, std::uint64_t id, usb_redir_set_alt_setting_header* h) {
    P(priv)->OnAltSetting(id, h->interface, h->alt);
}
void GetAltCb(void* priv, std::uint64_t id, usb_redir_get_alt_setting_header* h) {
    P(priv)->OnAltSetting(id, h->interface, -1);
}
void StartIsoCb(void* priv, std::uint64_t id, usb_redir_start_iso_stream_header* h) {
    usb_redir_iso_stream_status_header s{};
    s.status = usb_redir_inval;  // no isochronous endpoints
    s.endpoint = h->endpoint;
    usbredirparser_send_iso_stream_status(P(priv)->parser, id, &s);
}
void StopIsoCb(void* priv, std::uint64_t id, usb_redir_stop_iso_stream_header* h) {
    usb_redir_iso_stream_status_header s{};
    s.status = usb_redir_success;
    s.endpoint = h->endpoint;
    usbredirparser_send_iso_stream_status(P(priv)->parser, id, &s);
}
void StartInterruptCb(void* priv, std::uint64_t id, usb_redir_start_interrupt_receiving_header* h) {
    P(priv)->OnStartInterrupt(id, h->endpoint);
}
void StopInterruptCb(void* priv, std::uint64_t id, usb_redir_stop_interrupt_receiving_header* h) {
    P(priv)->OnStopInterrupt(id, h->endpoint);
}
void AllocStreamsCb(void* priv, std::uint64_t id, usb_redir_alloc_bulk_streams_header* h) {
    usb_redir_bulk_streams_status_header s{};
    s.endpoints = h->endpoints;
    s.no_streams = 0;
    s.status = usb_redir_inval;  // no streams on a USB 2 device
    usbredirparser_send_bulk_streams_status(P(priv)->parser, id, &s);
}
void FreeStreamsCb(void* priv, std::uint64_t id, usb_redir_free_bulk_streams_header* h) {
    usb_redir_bulk_streams_status_header s{};
    s.endpoints = h->endpoints;
    s.status = usb_redir_success;
    usbredirparser_send_bulk_streams_status(P(priv)->parser, id, &s);
}
void CancelCb(void* priv, std::uint64_t id) { P(priv)->OnCancel(id); }
void ControlCb(void* priv, std::uint64_t id, usb_redir_control_packet_header* h, std::uint8_t* data, int len) {
    P(priv)->OnControl(id, *h, data, len);
    // The callback owns the packet data and must free it through the parser. The handler has
    // copied what it needs by now; the bulk and interrupt callbacks do the same.
    if (data) usbredirparser_free_packet_data(P(priv)->parser, data);
}
void BulkCb(void* priv, std::uint64_t id, usb_redir_bulk_packet_header* h, std::uint8_t* data, int len) {
    P(priv)->OnBulk(id, *h, data, len);
    if (data) usbredirparser_free_packet_data(P(priv)->parser, data);
}
// With no isochronous endpoints there is nothing to do with the packet except free its data.
void IsoCb(void* priv, std::uint64_t, usb_redir_iso_packet_header*, std::uint8_t* data, int) {
    if (data) usbredirparser_free_packet_data(P(priv)->parser, data);
}
void InterruptCb(void* priv, std::uint64_t id, usb_redir_interrupt_packet_header* h, std::uint8_t* data, int len) {
    P(priv)->OnInterrupt(id, *h, data, len);
    if (data) usbredirparser_free_packet_data(P(priv)->parser, data);
}
void StartBulkReceivingCb(void* priv, std::uint64_t id, usb_redir_start_bulk_receiving_header* h) {
    usb_redir_bulk_receiving_status_header s{};
    s.stream_id = h->stream_id;
    s.endpoint = h->endpoint;
    s.status = usb_redir_inval;  // not offered: IN transfers are answered one by one
    usbredirparser_send_bulk_receiving_status(P(priv)->parser, id, &s);
}
void StopBulkReceivingCb(void* priv, std::uint64_t id, usb_redir_stop_bulk_receiving_header* h) {
    usb_redir_bulk_receiving_status_header s{};
    s.stream_id = h->stream_id;
    s.endpoint = h->endpoint;
    s.status = usb_redir_success;
    usbredirparser_send_bulk_receiving_status(P(priv)->parser, id, &s);
}
// Nothing waits for the acknowledgement: Disconnect drops the gadget as it sends the notice.
void DisconnectAckCb(void*) {}

}  // namespace

RedirServer::RedirServer(std::vector<ServedPlayer> players) {
    // NowMs subtracts m_start, so this relies on it being 0 before the assignment; afterwards
    // server time counts from about zero.
    m_start = NowMs();
    for (auto& p : players) {
        Slot s;
        s.served = std::move(p);
        s.served.player->FinishPending();
        // The player's own clock at server time 0. With a base of 40000, server time 250 is 40250
        // to the player. Both this and lastChange are read after FinishPending, so what that call
        // does is not taken for a later change.
        s.base = s.served.player->Now();
        s.lastChange = s.served.player->ChangeCount();
        m_slots.push_back(std::move(s));
    }
}

RedirServer::~RedirServer() {
    // The ports go first, because their gadgets refer to the players and their callbacks to this
    // server.
    m_ports.clear();
    if (m_control >= 0) ::close(m_control);
}

std::uint64_t RedirServer::NowMs() const {
    using namespace std::chrono;
    // The steady clock does not jump when the system time is changed.
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count()) -
           m_start;
}

void RedirServer::Log(const std::string& line) const {
    if (m_log) m_log(line);
}

// Takes over the descriptor, which the port closes when it is destroyed. Returns the port's
// number, counted from 1.
std::size_t RedirServer::AddPort(int fd, bool fullSpeed) {
    SetNonBlocking(fd);
    auto p = std::make_unique<Port>();
    // Ports stay in the list after their connection closes, so a number keeps naming the same
    // port.
    p->number = m_ports.size() + 1;
    p->fd = fd;
    p->fullSpeed = fullSpeed;
    p->now = [this] { return NowMs(); };
    p->log = [this](const std::string& l) { Log(l); };
    usbredirparser* parser = usbredirparser_create();
    // The raw pointer stays good when m_ports grows, because the vector moves the unique_ptr and
    // not the port.
    parser->priv = p.get();
    parser->log_func = LogCb;
    parser->read_func = ReadCb;
    parser->write_func = WriteCb;
    parser->reset_func = ResetCb;
    parser->set_configuration_func = SetConfigurationCb;
    parser->get_configuration_func = GetConfigurationCb;
    parser->set_alt_setting_func = SetAltCb;
    parser->get_alt_setting_func = GetAltCb;
    parser->start_iso_stream_func = StartIsoCb;
    parser->stop_iso_stream_func = StopIsoCb;
    parser->start_interrupt_receiving_func = StartInterruptCb;
    parser->stop_interrupt_receiving_func = StopInterruptCb;
    parser->alloc_bulk_streams_func = AllocStreamsCb;
    parser->free_bulk_streams_func = FreeStreamsCb;
    parser->cancel_data_packet_func = CancelCb;
    parser->control_packet_func = ControlCb;
    parser->bulk_packet_func = BulkCb;
    parser->iso_packet_func = IsoCb;
    parser->interrupt_packet_func = InterruptCb;
    parser->hello_func = HelloCb;
    parser->device_disconnect_ack_func = DisconnectAckCb;
    parser->start_bulk_receiving_func = StartBulkReceivingCb;
    parser->stop_bulk_receiving_func = StopBulkReceivingCb;
    // A capability takes effect when both sides announce it, which is why OnBulk still asks for
    // the peer's.
    std::uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
    usbredirparser_caps_set_cap(caps, usb_redir_cap_connect_device_version);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_ep_info_max_packet_size);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_64bits_ids);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_32bits_bulk_length);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_device_disconnect_ack);
    // The side that owns the device.
    usbredirparser_init(parser, "qvusbip", caps, USB_REDIR_CAPS_SIZE, usbredirparser_fl_usb_host);
    p->parser = parser;
    m_ports.push_back(std::move(p));
    return m_ports.size();
}

// Returns 0 with error filled in on failure, which cannot be mistaken for a port number.
std::size_t RedirServer::ConnectPort(const std::string& path, bool fullSpeed, std::string& error) {
    sockaddr_un a{};
    // An equal length is refused too: the last byte has to stay zero to end the path, and the copy
    // below does not write one.
    if (path.size() >= sizeof a.sun_path) {
        error = "socket path too long: " + path;
        return 0;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return 0;
    }
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        error = path + ": " + std::strerror(errno);
        ::close(fd);
        return 0;
    }
    return AddPort(fd, fullSpeed);
}

// Takes over the descriptor. It has to be a socket, since replies go out with send.
void RedirServer::SetControl(int fd) {
    SetNonBlocking(fd);
    m_control = fd;
}

RedirServer::Port* RedirServer::FindPort(std::size_t number, std::string& error) {
    if (number == 0 || number > m_ports.size()) {
        error = "no port " + std::to_string(number);
        return nullptr;
    }
    return m_ports[number - 1].get();
}

// Only joins player and port; the device appears on the wire when ServicePort next finds the
// player ready. Nothing is changed when an error is returned.
bool RedirServer::Plug(std::size_t port, const std::string& name, std::string& error) {
    Port* p = FindPort(port, error);
    if (!p) return false;
    Slot* slot = nullptr;
    for (auto& s : m_slots)
        if (s.served.name == name) slot = &s;
    if (!slot) {
        error = "no player " + name;
        return false;
    }
    // Plugging a player where it already sits is a success, so a command can be repeated.
    if (slot->pluggedInto == p) return true;
    if (slot->pluggedInto) {
        error = name + " is plugged into port " + std::to_string(slot->pluggedInto->number);
        return false;
    }
    if (p->slot) {
        error = "port " + std::to_string(port) + " holds " + p->slot->served.name;
        return false;
    }
    p->slot = slot;
    slot->pluggedInto = p;
    // Unplug does not touch the player's own plugged state, so it may still be set from an earlier
    // port.
    if (!slot->served.player->IsPlugged()) slot->served.player->Plug();
    p->Log("plug " + name);
    return true;
}

bool RedirServer::Unplug(std::size_t port, std::string& error) {
    Port* p = FindPort(port, error);
    if (!p) return false;
    if (!p->slot) return true;
    // Done while the slot is still set: the gadget refers to the player, and the log line needs
    // its name.
    p->Disconnect("unplugged");
    p->Log("unplug " + p->slot->served.name);
    p->slot->pluggedInto = nullptr;
    p->slot = nullptr;
    // Sends the disconnect notice now instead of in the next pass; what the socket does not take
    // stays queued in the parser.
    usbredirparser_do_write(p->parser);
    return true;
}

std::uint32_t RedirServer::Resets(std::size_t port) const {
    return port >= 1 && port <= m_ports.size() ? m_ports[port - 1]->resets : 0;
}

bool RedirServer::Connected(std::size_t port) const {
    return port >= 1 && port <= m_ports.size() && m_ports[port - 1]->gadget != nullptr;
}

// One line per port, such as "2 - - empty resets=0 reset-packets=0". A port is "waiting" when a
// player is plugged in but not connected, because the hello is missing or its mode cannot be
// served.
std::string RedirServer::Status() const {
    std::ostringstream o;
    for (const auto& p : m_ports) {
        o << p->number << ' ' << p->Name() << ' '
          << (p->slot ? qvemu::ModeName(p->slot->served.player->CurrentMode()) : "-") << ' '
          << (p->gadget ? "connected" : p->slot ? "waiting" : "empty") << " resets=" << p->resets << " reset-packets=" << p->resetPackets << '\n';
    }
    return o.str();
}

// Also true when there are no ports, which is why Run checks for that separately.
bool RedirServer::AllClosed() const {
    return std::all_of(m_ports.begin(), m_ports.end(), [](const auto& p) { return p->closed; });
}

// Brings the players up to the present and calls save for those whose change count moved, so an
// idle player is not saved over and over.
void RedirServer::Tick() {
    const std::uint64_t now = NowMs();
    for (auto& s : m_slots) {
        s.served.player->Advance(s.base + now);
        if (s.served.player->ChangeCount() != s.lastChange) {
            s.lastChange = s.served.player->ChangeCount();
            if (s.served.save) s.served.save();
        }
    }
}

void RedirServer::ServicePort(Port& p) {
    if (p.closed) return;
    // Delivering comes first: it may disconnect a player that changed mode, and the check below
    // can then connect it in its new mode in the same pass. The write at the end sends both in
    // that order.
    p.Deliver();
    // A plugged player that is on the bus and not connected yet arrives.
    if (p.greeted && p.slot && !p.gadget && UsbGadget::CanServe(*p.slot->served.player)) p.Connect();
    if (usbredirparser_has_data_to_write(p.parser)) usbredirparser_do_write(p.parser);
}

void RedirServer::Control(const std::string& line) {
    std::istringstream in(line);
    std::string cmd, error;
    in >> cmd;
    std::string reply;
    if (cmd == "plug") {
        // A missing or unreadable number leaves 0, which FindPort rejects as "no port 0".
        std::size_t port = 0;
        std::string name;
        in >> port >> name;
        reply = Plug(port, name, error) ? "ok" : "error " + error;
    } else if (cmd == "unplug") {
        std::size_t port = 0;
        in >> port;
        reply = Unplug(port, error) ? "ok" : "error " + error;
    } else if (cmd == "status") {
        std::string s = Status();
        // A reply is one line, so the line ends within the status become semicolons.
        std::replace(s.begin(), s.end(), '\n', ';');
        reply = "ok " + s;
    } else if (cmd.empty()) {
        // Blank lines get no reply; a command ended by CR LF produces one.
        return;
    } else {
        reply = "error unknown command " + cmd;
    }
    Log("control: " + line + " -> " + reply);
    m_controlOut += reply + "\n";
}

void RedirServer::RunOnce(int timeoutMs) {
    // Brings the players up to date before their next events are read.
    Tick();
    std::uint64_t now = NowMs();
    std::uint64_t due = kNever;
    for (auto& s : m_slots) {
        const std::uint64_t e = s.served.player->NextEventMs();
        // Converts from the player's clock to server time: base 40000 and an event at 40250 give
        // 250. An event before the base is skipped, as the unsigned subtraction would wrap.
        if (e != kNever && e >= s.base) due = std::min(due, e - s.base);
    }
    for (auto& p : m_ports)
        if (p->gadget) due = std::min(due, p->gadget->NextDueMs());
    int wait = timeoutMs;
    // Sleeps until the next due time but no longer than the timeout. At 1000 with a timeout of
    // 100, something due at 1030 gives 30, and at 1500 gives 100.
    if (due != kNever) wait = due <= now ? 0 : static_cast<int>(std::min<std::uint64_t>(due - now, timeoutMs));

    std::vector<pollfd> fds;
    for (auto& p : m_ports) {
        short ev = 0;
        // POLLOUT is asked for only while output is queued; a writable socket would otherwise wake
        // the poll at once each time.
        if (!p->closed) ev = static_cast<short>(POLLIN | (usbredirparser_has_data_to_write(p->parser) ? POLLOUT : 0));
        // A closed port keeps an entry with descriptor -1, which poll ignores, so that fds[i]
        // still belongs to m_ports[i].
        fds.push_back({p->closed ? -1 : p->fd, ev, 0});
    }
    // Added last, so it is found below as fds.back().
    if (m_control >= 0) fds.push_back({m_control, static_cast<short>(POLLIN | (m_controlOut.empty() ? 0 : POLLOUT)), 0});
    ::poll(fds.data(), fds.size(), wait);
    for (std::size_t i = 0; i < m_ports.size(); ++i) {
        Port& p = *m_ports[i];
        if (p.closed) continue;
        // Hang-ups and errors are read as well, because the read is what reports the end of the
        // connection.
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
            // Reading runs the packet callbacks, which submit to the gadget or answer straight
            // away.
            if (usbredirparser_do_read(p.parser) == usbredirparser_read_io_error || p.closed) {
                p.closed = true;
                Log("port " + std::to_string(p.number) + ": the other side closed the connection");
                if (p.slot) {
                    // No disconnect notice is sent, as nobody is left to read it. Clearing both
                    // pointers frees the player for another port.
                    p.gadget.reset();
                    p.slot->pluggedInto = nullptr;
                    p.slot = nullptr;
                }
            }
        }
    }
    if (m_control >= 0) {
        const pollfd& c = fds.back();
        if (c.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[512];
            const ssize_t n = ::read(m_control, buf, sizeof buf);
            if (n > 0) {
                m_controlIn.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                ::close(m_control);
                m_control = -1;
            }
            // Handles each complete line and keeps an unfinished one for the next read. Lines that
            // arrived before the control side closed still run.
            for (std::size_t nl; (nl = m_controlIn.find_first_of("\r\n")) != std::string::npos;) {
                const std::string line = m_controlIn.substr(0, nl);
                m_controlIn.erase(0, nl + 1);
                Control(line);
            }
            if (m_controlIn.size() > 4096) m_controlIn.clear();  // not a line: dropped
        }
    }
    // Time has passed in the poll and packets may have changed the players, so they are advanced
    // again before completions are collected.
    Tick();
    for (auto& p : m_ports) ServicePort(*p);
    if (m_control >= 0 && !m_controlOut.empty()) {
        const ssize_t n = ::send(m_control, m_controlOut.data(), m_controlOut.size(), MSG_NOSIGNAL);
        // What the socket did not take stays in m_controlOut and makes the next poll ask for
        // POLLOUT.
        if (n > 0) m_controlOut.erase(0, static_cast<std::size_t>(n));
    }
}

// Ends when stop is set or when all ports have closed; with no ports it runs until stop. The flag
// is read between passes, so an idle server notices it after about 100 ms at most.
void RedirServer::Run(const std::atomic<bool>& stop) {
    while (!stop.load() && !(AllClosed() && !m_ports.empty())) RunOnce(100);
}

}  // namespace qvusbip
