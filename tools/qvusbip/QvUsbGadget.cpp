/*
 * Acts as the device side of USB for one emulated player or stick, turning the host's URBs into
 * completions. Submit sends endpoint 0 to Control, parks IN URBs in a queue for their endpoint,
 * and hands OUT data to the handler of the device's USB kind. Those handlers queue answers with
 * QueueIn, Pump pairs the answers with parked URBs once they are due, and the caller collects the
 * results with TakeCompletions, using NextDueMs to know when to come back. A URB the player will
 * not finish is held until Unlink removes it. When the player changes mode or stops responding on
 * the bus, m_left is set and stays set. Nothing here takes a lock, so calls on one gadget must not
 * overlap.
 */
#include "QvUsbGadget.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "QvUsbStick.h"
#include "emulator/QvEmuRules.h"

namespace qvusbip {

namespace {

using qvemu::Mode;
using qvemu::UsbKind;

constexpr std::uint32_t kCbwSignature = 0x43425355;  // "USBC"
constexpr std::uint32_t kCswSignature = 0x53425355;  // "USBS"
// 15 bytes of header and a command field of 16, which is why MassStorageOut accepts command
// lengths up to 16.
constexpr std::size_t kCbwLength = 31;

// PTP container types, operations and responses carried here; the vendor operations go to the
// player as they are.
constexpr std::uint16_t kPtpCommand = 1, kPtpData = 2, kPtpResponse = 3;
constexpr std::uint16_t kOpGetDeviceInfo = 0x1001, kOpOpenSession = 0x1002, kOpCloseSession = 0x1003;
constexpr std::uint16_t kRespOk = 0x2001, kRespSessionNotOpen = 0x2003, kRespOperationNotSupported = 0x2005,
                        kRespInvalidParameter = 0x201D, kRespSessionAlreadyOpen = 0x201E;

// Appends the low byte first, as USB, PTP and the mass storage wrappers all want: 0x2001 becomes
// 01 20.
void Le16(std::vector<std::uint8_t>& v, std::uint16_t x) {
    v.push_back(static_cast<std::uint8_t>(x));
    v.push_back(static_cast<std::uint8_t>(x >> 8));
}
void Le32(std::vector<std::uint8_t>& v, std::uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}
std::uint16_t GetLe16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// The caller must have checked that four bytes are there. The top byte is widened to unsigned
// before the shift, since a value of 0x80 or more would otherwise be shifted into the sign bit of
// an int.
std::uint32_t GetLe32(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Inquiry texts are fixed-width fields filled up with spaces, which would otherwise show in the
// USB strings. A text of nothing but padding becomes empty, and BuildDescriptors then puts a
// default in its place.
std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

// A PTP string: count of UTF-16 units with the terminator, then the units (ASCII here).
void PtpString(std::vector<std::uint8_t>& v, const std::string& s) {
    // An empty string is the single count byte 0, with no terminator after it.
    if (s.empty()) {
        v.push_back(0);
        return;
    }
    // The count is one byte and includes the terminator, so at most 254 characters fit: 254 + 1 =
    // 255.
    const std::size_t n = std::min<std::size_t>(s.size(), 254);
    v.push_back(static_cast<std::uint8_t>(n + 1));
    for (std::size_t i = 0; i < n; ++i) Le16(v, static_cast<unsigned char>(s[i]));
    Le16(v, 0);
}
void PtpArray16(std::vector<std::uint8_t>& v, const std::vector<std::uint16_t>& a) {
    Le32(v, static_cast<std::uint32_t>(a.size()));
    for (std::uint16_t x : a) Le16(v, x);
}

std::vector<std::uint8_t> PtpContainer(std::uint16_t type, std::uint16_t code, std::uint32_t tid,
                                       const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> c;
    // The length covers the 12 header bytes (length 4, type 2, code 2, transaction 4) as well as
    // the body: a response with one parameter is 16 bytes long.
    Le32(c, static_cast<std::uint32_t>(12 + body.size()));
    Le16(c, type);
    Le16(c, code);
    Le32(c, tid);
    c.insert(c.end(), body.begin(), body.end());
    return c;
}

// Builds the 7-byte endpoint descriptor. Bit 7 of the address marks an IN endpoint, and attributes
// 2 and 3 mean bulk and interrupt.
std::vector<std::uint8_t> Endpoint(std::uint8_t address, std::uint8_t attributes, std::uint16_t maxPacket,
                                   std::uint8_t interval) {
    return {7, 5, address, attributes, static_cast<std::uint8_t>(maxPacket), static_cast<std::uint8_t>(maxPacket >> 8),
            interval};
}

}  // namespace

// Describes two output reports and one input report of plain bytes. The lengths passed in include
// the report ID byte. The result is 42 bytes whatever the lengths: 14 of header, three groups of 9
// and the closing byte.
std::vector<std::uint8_t> BuildHidReportDescriptor(std::uint16_t outputLength, std::uint16_t inputLength) {
    // The maximum of 255 is written in the two-byte form because HID reads these values as signed,
    // and a single FF would mean -1.
    std::vector<std::uint8_t> d = {
        0x06, 0x00, 0xFF,  // usage page (vendor defined)
        0x09, 0x01,        // usage 1
        0xA1, 0x01,        // collection (application)
        0x15, 0x00,        // logical minimum 0
        0x26, 0xFF, 0x00,  // logical maximum 255
        0x75, 0x08,        // report size 8
    };
    auto report = [&](std::uint8_t id, std::uint8_t usage, std::uint16_t bytesWithId, std::uint8_t mainItem) {
        // The report count leaves out the ID byte, so a length of 1025 is written as 1024, bytes
        // 00 04. A length of 0 or 1 gives a count of 1, so that no report is described as empty.
        const std::uint16_t count = bytesWithId > 1 ? static_cast<std::uint16_t>(bytesWithId - 1) : 1;
        const std::uint8_t items[] = {0x85, id, 0x09, usage, 0x96, static_cast<std::uint8_t>(count),
                                      static_cast<std::uint8_t>(count >> 8), mainItem, 0x02};
        d.insert(d.end(), std::begin(items), std::end(items));
    };
    report(1, 0x02, outputLength, 0x91);  // output, command report
    report(2, 0x03, outputLength, 0x91);  // output, data report
    report(1, 0x04, inputLength, 0x81);   // input report
    d.push_back(0xC0);                    // end collection
    return d;
}

bool UsbGadget::CanServe(const qvemu::Player& player) { return player.Usb().kind != UsbKind::None; }

// Keeps a pointer to the player, which must outlive the gadget. The mode is recorded at this
// moment, and Refresh compares against it later; a player in a new mode needs a new gadget.
UsbGadget::UsbGadget(qvemu::Player& player, std::uint64_t /*nowMs*/, bool fullSpeed)
    : m_player(&player), m_mode(player.CurrentMode()), m_usb(player.Usb()),
      m_bulkMaxPacket(fullSpeed ? kFullSpeedBulkMaxPacket : kBulkMaxPacket) {
    // A player that lists no units still counts as having one, so the GET MAX LUN answer, count
    // minus one, cannot wrap below zero.
    m_lunCount = static_cast<std::uint8_t>(std::max<std::size_t>(1, player.Luns().size()));
    BuildDescriptors();
}

// A stick has no player and no modes, so Refresh skips it. Its kind must be MassStorage:
// RunCommand is the one handler that looks at m_stick, while the recovery, HID and MTP paths use
// m_player directly.
UsbGadget::UsbGadget(Stick& stick) : m_stick(&stick), m_mode(qvemu::Mode::Off), m_usb(stick.Usb()) {
    BuildDescriptors();
}

// Prepares every descriptor once, so Control can answer from stored bytes. The endpoint numbers
// chosen here are relied on elsewhere: answers are queued on endpoint 1, and the halt handling in
// Control looks for OUT endpoint 2.
void UsbGadget::BuildDescriptors() {
    const bool fullSpeed = m_bulkMaxPacket == kFullSpeedBulkMaxPacket;
    std::string manufacturer = "Quillvex", product;
    std::vector<std::uint8_t> itf;
    auto interfaceHeader = [&](std::uint8_t endpoints, std::uint8_t cls, std::uint8_t sub, std::uint8_t proto) {
        itf = {9, 4, 0, 0, endpoints, cls, sub, proto, 0};
    };
    switch (m_usb.kind) {
        case UsbKind::MassStorage: {
            product = Trimmed(m_usb.inquiryProduct);
            manufacturer = Trimmed(m_usb.inquiryVendor);
            interfaceHeader(2, 0x08, 0x06, 0x50);
            for (auto& e : {Endpoint(0x81, 2, m_bulkMaxPacket, 0), Endpoint(0x02, 2, m_bulkMaxPacket, 0)})
                itf.insert(itf.end(), e.begin(), e.end());
            break;
        }
        case UsbKind::RecoveryClass: {
            product = "Recovery";
            interfaceHeader(1, 0xFF, 0x00, 0x00);
            // The single endpoint is OUT, so this kind has no channel for answers; the host learns
            // the result from how its write completes.
            const auto e = Endpoint(0x01, 2, m_bulkMaxPacket, 0);
            itf.insert(itf.end(), e.begin(), e.end());
            break;
        }
        case UsbKind::Hid: {
            product = "HID Recovery";
            m_reportDescriptor = BuildHidReportDescriptor(m_usb.hidOutputReportLength, m_usb.hidInputReportLength);
            const auto n = static_cast<std::uint16_t>(m_reportDescriptor.size());
            // The last two bytes give the length of the report descriptor, 42 as 2A 00, which the
            // host uses to ask for it. In the configuration this descriptor has to stand between
            // the interface and its endpoints.
            m_hidDescriptor = {9, 0x21, 0x11, 0x01, 0, 1, 0x22, static_cast<std::uint8_t>(n),
                               static_cast<std::uint8_t>(n >> 8)};
            interfaceHeader(2, 0x03, 0x00, 0x00);
            itf.insert(itf.end(), m_hidDescriptor.begin(), m_hidDescriptor.end());
            // Interrupt packets may not exceed 64 bytes at full speed, while high speed allows
            // 1024.
            for (auto& e : {Endpoint(0x81, 3, 64, 1), Endpoint(0x01, 3, fullSpeed ? 64 : 1024, 1)})
                itf.insert(itf.end(), e.begin(), e.end());
            break;
        }
        case UsbKind::Mtp: {
            product = "MTP Player";
            manufacturer = m_usb.mtpManufacturer;
            interfaceHeader(3, 0x06, 0x01, 0x01);
            // The event endpoint is polled every 4 ms at both speeds: full speed counts 4 frames
            // of 1 ms, and high speed reads 6 as 2^5 = 32 microframes of 125 us. The answers here
            // are all queued on endpoint 1, so a read on endpoint 3 stays parked until it is
            // unlinked.
            for (auto& e : {Endpoint(0x81, 2, m_bulkMaxPacket, 0), Endpoint(0x02, 2, m_bulkMaxPacket, 0),
                            Endpoint(0x83, 3, 64, fullSpeed ? 4 : 6)})
                itf.insert(itf.end(), e.begin(), e.end());
            break;
        }
        // Without a USB function there is nothing to present, so the device counts as gone from
        // the start.
        case UsbKind::None: m_left = true; break;
    }
    // The order matters: the device descriptor refers to these as strings 1, 2 and 3. Empty texts
    // get a default, so each index has something to show.
    m_strings = {manufacturer.empty() ? "Quillvex" : manufacturer, product.empty() ? "Player" : product,
                 m_usb.serialText.empty() ? "0" : m_usb.serialText};
    // The class is left at 0, which tells the host to take it from the interface. The release
    // number 0x0100 appears again in Summary and must match.
    m_deviceDescriptor = {18, 1, 0x00, 0x02, 0, 0, 0, 64,
                          static_cast<std::uint8_t>(m_usb.vendorId), static_cast<std::uint8_t>(m_usb.vendorId >> 8),
                          static_cast<std::uint8_t>(m_usb.productId), static_cast<std::uint8_t>(m_usb.productId >> 8),
                          0x00, 0x01, 1, 2, 3, 1};
    // The total counts the 9-byte header and all that follows it: mass storage has 9 + 9 + 7 + 7 =
    // 32. The final 250 is in units of 2 mA, thus 500 mA.
    const auto total = static_cast<std::uint16_t>(9 + itf.size());
    m_configDescriptor = {9, 2, static_cast<std::uint8_t>(total), static_cast<std::uint8_t>(total >> 8), 1, 1, 0, 0x80,
                          250};
    m_configDescriptor.insert(m_configDescriptor.end(), itf.begin(), itf.end());
}

DeviceSummary UsbGadget::Summary() const {
    DeviceSummary s;
    s.vendorId = m_usb.vendorId;
    s.productId = m_usb.productId;
    s.bcdDevice = 0x0100;
    // The interface descriptor starts at offset 9, with class, subclass and protocol at 5, 6 and 7
    // within it. For kind None the configuration is only its 9-byte header, and the list stays
    // empty.
    if (m_configDescriptor.size() >= 18)
        s.interfaces.push_back({m_configDescriptor[9 + 5], m_configDescriptor[9 + 6], m_configDescriptor[9 + 7]});
    return s;
}

bool UsbGadget::LeftBus() const { return m_left; }

// True when no answer is queued and no completion awaits collection. Parked IN URBs and held OUT
// URBs do not count, as they may stay open indefinitely.
bool UsbGadget::Drained() const {
    for (const auto& [ep, e] : m_in)
        if (!e.messages.empty()) return false;
    return m_done.empty();
}

void UsbGadget::Refresh() {
    if (m_player && m_player->CurrentMode() != m_mode) m_left = true;
}

// Records the result of one URB for TakeCompletions. An IN URB reports the number of bytes
// returned, cut to what the host asked for, and ignores actualOut; an OUT URB reports actualOut.
// Failures carry a negative errno value, with -EPIPE standing for a stall.
void UsbGadget::Complete(const Urb& urb, std::int32_t status, std::vector<std::uint8_t> in, std::uint32_t actualOut) {
    Completion c;
    c.seq = urb.seq;
    c.status = status;
    if (urb.in) {
        if (in.size() > urb.length) in.resize(urb.length);
        c.actual = static_cast<std::uint32_t>(in.size());
        c.in = std::move(in);
    } else {
        c.actual = actualOut;
    }
    m_done.push_back(std::move(c));
}

void UsbGadget::QueueIn(std::uint8_t ep, std::vector<std::uint8_t> bytes, std::uint64_t readyAt, bool zlpAfterFull) {
    Message m;
    m.bytes = std::move(bytes);
    m.readyAt = readyAt;
    m.zlpAfterFull = zlpAfterFull;
    m_in[ep].messages.push_back(std::move(m));
}

// Serves URBs and messages strictly in order on each endpoint; a front message that is not due
// holds back those behind it. A message may span several URBs, but a URB never carries parts of
// two messages. With 512-byte URBs a 1000-byte message goes out as 512 and 488 bytes, and the next
// message starts in a fresh URB.
void UsbGadget::Pump(std::uint64_t nowMs) {
    for (auto& [ep, e] : m_in) {
        while (!e.waiting.empty() && !e.messages.empty() && e.messages.front().readyAt <= nowMs) {
            Message& m = e.messages.front();
            Urb urb = std::move(e.waiting.front());
            e.waiting.pop_front();
            // All the bytes have gone out already; this URB completes empty and so marks the end
            // of the transfer.
            if (m.zlpPending) {
                Complete(urb, 0);
                e.messages.pop_front();
                continue;
            }
            const std::size_t n = std::min<std::size_t>(urb.length, m.bytes.size() - m.offset);
            Complete(urb, 0, std::vector<std::uint8_t>(m.bytes.begin() + m.offset, m.bytes.begin() + m.offset + n));
            m.offset += n;
            if (m.offset < m.bytes.size()) continue;
            // A transfer that ends exactly at a full URB while the host expects more ends with a
            // zero-length packet, as the last packet was not short.
            if (m.zlpAfterFull && n == urb.length && n > 0)
                m.zlpPending = true;
            else
                e.messages.pop_front();
        }
    }
}

// Returns 0 when completions can be collected now, and the largest value when time alone will
// change nothing. A message with no URB waiting for it is left out, because only another Submit
// can move it.
std::uint64_t UsbGadget::NextDueMs() const {
    std::uint64_t next = std::numeric_limits<std::uint64_t>::max();
    if (!m_done.empty()) return 0;
    for (const auto& [ep, e] : m_in)
        if (!e.waiting.empty() && !e.messages.empty()) next = std::min(next, e.messages.front().readyAt);
    return next;
}

std::vector<Completion> UsbGadget::TakeCompletions(std::uint64_t nowMs) {
    Pump(nowMs);
    Refresh();
    std::vector<Completion> out(std::make_move_iterator(m_done.begin()), std::make_move_iterator(m_done.end()));
    m_done.clear();
    return out;
}

// Drops a URB that has not completed, after which it yields no completion. False means that the
// number is unknown or the URB has already completed, in which case its completion may still be
// waiting to be collected.
bool UsbGadget::Unlink(std::uint32_t seq) {
    if (m_heldOut.erase(seq)) return true;
    for (auto& [ep, e] : m_in) {
        auto it = std::find_if(e.waiting.begin(), e.waiting.end(), [&](const Urb& u) { return u.seq == seq; });
        if (it != e.waiting.end()) {
            e.waiting.erase(it);
            return true;
        }
    }
    return false;
}

// Forgets a half-finished command and all unsent answers, so the host does not read old data after
// a reset. IN URBs already parked stay and take the next answers, held OUT URBs still wait for
// Unlink, and the PTP session is left as it was.
void UsbGadget::ResetFunction() {
    m_stuck = false;
    m_collecting = false;
    m_outHalted = false;
    m_dataOut.clear();
    for (auto& [ep, e] : m_in) e.messages.clear();
}

// Pumping at the end lets a new IN URB take an answer that is already due, and lets the answer to
// an OUT URB reach a read parked earlier. Refresh comes last because the request may itself have
// switched the player's mode.
void UsbGadget::Submit(Urb urb, std::uint64_t nowMs) {
    if (urb.endpoint == 0) {
        Control(urb, nowMs);
    } else if (urb.in) {
        m_in[urb.endpoint].waiting.push_back(std::move(urb));
    } else {
        switch (m_usb.kind) {
            case UsbKind::MassStorage: MassStorageOut(urb, nowMs); break;
            case UsbKind::RecoveryClass: WriteOut(urb, false); break;
            case UsbKind::Hid: WriteOut(urb, true); break;
            case UsbKind::Mtp: PtpOut(urb, nowMs); break;
            case UsbKind::None: Complete(urb, -ENODEV); break;
        }
    }
    Pump(nowMs);
    Refresh();
}

// ---------------------------------------------------------------------------------------------
// Endpoint 0

void UsbGadget::Control(const Urb& urb, std::uint64_t nowMs) {
    const std::uint8_t type = urb.setup[0], request = urb.setup[1];
    const std::uint16_t value = static_cast<std::uint16_t>(urb.setup[2] | (urb.setup[3] << 8));
    const std::uint16_t length = static_cast<std::uint16_t>(urb.setup[6] | (urb.setup[7] << 8));
    // Cuts the answer to the length in the setup packet. Hosts commonly ask for the first 9 bytes
    // of the configuration, read the total from them and then ask for the whole.
    auto reply = [&](std::vector<std::uint8_t> bytes) {
        if (bytes.size() > length) bytes.resize(length);
        Complete(urb, 0, std::move(bytes));
    };
    auto ack = [&] { Complete(urb, 0, {}, urb.length); };
    auto stall = [&] { Complete(urb, -EPIPE); };

    switch (type) {
        case 0x80:  // standard, device, IN
            if (request == 0x06) {
                const std::uint8_t kind = static_cast<std::uint8_t>(value >> 8), index = static_cast<std::uint8_t>(value);
                if (kind == 1) return reply(m_deviceDescriptor);
                if (kind == 2 && index == 0) return reply(m_configDescriptor);
                if (kind == 3) {
                    // String 0 is the list of languages, here just 0x0409, US English.
                    if (index == 0) return reply({4, 3, 0x09, 0x04});
                    if (index <= m_strings.size()) {
                        const std::string& s = m_strings[index - 1];
                        std::vector<std::uint8_t> d = {static_cast<std::uint8_t>(2 + 2 * s.size()), 3};
                        for (unsigned char c : s) Le16(d, c);
                        return reply(d);
                    }
                }
                return stall();  // device qualifier and other speeds: a high-speed-only device
            }
            if (request == 0x00) return reply({0, 0});  // GET_STATUS: bus powered
            if (request == 0x08) return reply({1});     // GET_CONFIGURATION
            return stall();
        case 0x00:  // standard, device, OUT
            if (request == 0x09) {  // SET_CONFIGURATION
                // Selecting a configuration starts the function afresh, so answers queued earlier
                // are dropped.
                ResetFunction();
                return ack();
            }
            if (request == 0x01 || request == 0x03) return ack();  // CLEAR/SET_FEATURE (remote wake-up)
            return stall();
        case 0x81:  // standard, interface, IN
            if (request == 0x06 && m_usb.kind == UsbKind::Hid) {
                if ((value >> 8) == 0x22) return reply(m_reportDescriptor);
                if ((value >> 8) == 0x21) return reply(m_hidDescriptor);
            }
            if (request == 0x00) return reply({0, 0});
            if (request == 0x0A) return reply({0});  // GET_INTERFACE
            return stall();
        case 0x01:  // standard, interface, OUT
            if (request == 0x0B) return ack();  // SET_INTERFACE (alternate 0 only)
            return stall();
        case 0x82:  // standard, endpoint, IN
            if (request == 0x00) return reply({0, 0});
            return stall();
        case 0x02:  // standard, endpoint, OUT: CLEAR_FEATURE(ENDPOINT_HALT) and SET_FEATURE
            // The low four bits of the index hold the endpoint number, and 2 is the bulk OUT
            // endpoint that PhaseError halts. SET_FEATURE is acknowledged too but leaves the halt
            // flag alone.
            if (request == 0x01 && (urb.setup[4] & 0x0F) == 2) m_outHalted = false;
            if (request == 0x01 || request == 0x03) return ack();
            return stall();
        case 0xA1:  // class, interface, IN
            // The answer is the highest unit number and not the count, so two units give 1.
            if (m_usb.kind == UsbKind::MassStorage && request == 0xFE)  // GET MAX LUN
                return reply({static_cast<std::uint8_t>(m_lunCount - 1)});
            if (m_usb.kind == UsbKind::Hid && request == 0x02) return reply({0});  // GET_IDLE
            // A 4-byte status block: its length, 4, and then the code 0x2001, low byte first.
            if (m_usb.kind == UsbKind::Mtp && request == 0x67) return reply({4, 0, 0x01, 0x20});  // status OK
            return stall();
        case 0x21:  // class, interface, OUT
            if (m_usb.kind == UsbKind::MassStorage && request == 0xFF) {  // bulk-only mass storage reset
                ResetFunction();
                return ack();
            }
            if (m_usb.kind == UsbKind::Hid && request == 0x0A) return ack();  // SET_IDLE
            if (m_usb.kind == UsbKind::Hid && request == 0x09) {              // SET_REPORT
                // The same report can also arrive through the interrupt endpoint, see WriteOut. A
                // write that the player never finishes is held without a completion, and the
                // host's own timeout has to cancel it.
                const qvemu::WriteReply w = m_player->HidWrite(urb.out);
                if (w.outcome == qvemu::WriteOutcome::Never) {
                    m_heldOut[urb.seq] = urb;
                    return;
                }
                if (w.outcome == qvemu::WriteOutcome::Done || w.outcome == qvemu::WriteOutcome::Short)
                    return Complete(urb, 0, {}, static_cast<std::uint32_t>(w.written));
                return stall();
            }
            if (m_usb.kind == UsbKind::Mtp && (request == 0x64 || request == 0x66)) {  // cancel, device reset
                ResetFunction();
                // A cancel (0x64) keeps the session open, while a device reset (0x66) closes it.
                m_sessionOpen = request == 0x66 ? false : m_sessionOpen;
                return ack();
            }
            return stall();
        default:
            (void)nowMs;
            return stall();
    }
}

// ---------------------------------------------------------------------------------------------
// Mass storage, bulk-only transport

void UsbGadget::MassStorageOut(const Urb& urb, std::uint64_t nowMs) {
    // The order of these checks is the state machine of the transport: a hung command holds
    // everything, a halted endpoint refuses everything, and then bytes are either data for the
    // current command or a new command block.
    if (m_stuck) {
        m_heldOut[urb.seq] = urb;
        return;
    }
    if (m_outHalted) {
        Complete(urb, -EPIPE);
        return;
    }
    if (m_collecting) {
        // Data is acknowledged as it arrives, and the command runs once all of it is there. For a
        // 1024-byte write sent in 512-byte URBs, the second one starts it. Bytes beyond the
        // announced length are cut off.
        m_dataOut.insert(m_dataOut.end(), urb.out.begin(), urb.out.end());
        Complete(urb, 0, {}, static_cast<std::uint32_t>(urb.out.size()));
        if (m_dataOut.size() >= m_cbw.length) {
            m_collecting = false;
            m_dataOut.resize(m_cbw.length);
            RunCommand(nowMs);
        }
        return;
    }
    const std::uint8_t* p = urb.out.data();
    // The size is tested first, so the reads through p that follow stay inside the buffer. Byte 13
    // is the unit, which must exist, and byte 14 the command length, from 1 to 16.
    if (urb.out.size() != kCbwLength || GetLe32(p) != kCbwSignature || p[13] >= m_lunCount || p[14] == 0 ||
        p[14] > 16) {
        Complete(urb, -EPIPE);  // not a valid command block: the host resets the transport
        return;
    }
    m_cbw.tag = GetLe32(p + 4);
    m_cbw.length = GetLe32(p + 8);
    m_cbw.dataIn = (p[12] & 0x80) != 0;
    m_cbw.lun = p[13];
    m_cbw.cdb.assign(p + 15, p + 15 + p[14]);
    // The command block is acknowledged before the command runs, so its completion comes ahead of
    // the answer's.
    Complete(urb, 0, {}, static_cast<std::uint32_t>(urb.out.size()));
    m_dataOut.clear();
    // Tested before any buffer of the host's chosen length is allocated.
    if (m_cbw.length > qvemu::rules::kMaxTransferBytes) {
        PhaseError(nowMs);
        return;
    }
    if (!m_cbw.dataIn && m_cbw.length > 0) {
        m_collecting = true;
        return;
    }
    RunCommand(nowMs);
}

// A data phase larger than the player's buffer: no data moves and the command does not reach
// the player; the status block says phase error (the host then resets the transport). Data the
// host would send is refused by halting the OUT endpoint; a data-in host takes the status block
// in place of its data.
void UsbGadget::PhaseError(std::uint64_t nowMs) {
    // The halt lasts until the host clears it on endpoint 2 or ResetFunction runs. The status
    // block is still readable, as the IN endpoint is not halted.
    if (!m_cbw.dataIn) m_outHalted = true;
    std::vector<std::uint8_t> csw;
    Le32(csw, kCswSignature);
    Le32(csw, m_cbw.tag);
    // The residue equals the full length, as no data moved.
    Le32(csw, m_cbw.length);
    csw.push_back(2);
    QueueIn(1, std::move(csw), nowMs, false);
}

// Runs the stored command block on the stick or the player and queues the data, if any, followed
// by the status block. For a host-to-device command m_dataOut must be complete by now.
void UsbGadget::RunCommand(std::uint64_t nowMs) {
    std::vector<std::uint8_t> dataIn(m_cbw.dataIn ? m_cbw.length : 0);
    const qvemu::ScsiReply r =
        m_stick ? m_stick->HandleScsi(m_cbw.cdb, m_dataOut, dataIn)
                : m_player->HandleScsi(m_cbw.lun, m_cbw.cdb,
                                       m_cbw.dataIn ? qvemu::HostDirection::In : qvemu::HostDirection::Out, m_dataOut,
                                       dataIn);
    // The device is no longer there to answer, so no status block is queued and the gadget is
    // marked as having left the bus.
    if (!r.delivered) {
        m_left = true;
        return;
    }
    // The command hangs: no status block follows, and MassStorageOut holds later OUT URBs until
    // ResetFunction clears the flag.
    if (!r.completes) {
        m_stuck = true;
        m_dataOut.clear();
        return;
    }
    const std::uint64_t readyAt = nowMs + r.busyMs;
    std::uint32_t residue = 0;
    if (m_cbw.dataIn && m_cbw.length > 0) {
        const std::size_t given = std::min(r.dataInLength, dataIn.size());
        dataIn.resize(given);
        residue = static_cast<std::uint32_t>(m_cbw.length - given);
        // Data shorter than the host asked for must end visibly. If 512 of 4096 bytes are given
        // and the host reads 512 at a time, the first URB is full and the next one is empty. With
        // residue 0 the host already knows the end, and an extra empty packet would take the place
        // of the status block.
        QueueIn(1, std::move(dataIn), readyAt, residue > 0);
    }
    std::vector<std::uint8_t> csw;
    Le32(csw, kCswSignature);
    Le32(csw, m_cbw.tag);
    Le32(csw, residue);
    // The data and the status block share readyAt, so a slow command delays both by the player's
    // busy time.
    csw.push_back(r.status == 0 ? 0 : 1);  // a check condition: the host asks REQUEST SENSE
    QueueIn(1, std::move(csw), readyAt, false);
    m_dataOut.clear();
}

// ---------------------------------------------------------------------------------------------
// Recovery class and HID: one OUT transfer is one piece or one report

void UsbGadget::WriteOut(const Urb& urb, bool hid) {
    // The player decides at once, and its outcome becomes the result of the URB: Short reports
    // fewer bytes than were sent, Rejected stalls, and Never leaves the URB open until it is
    // unlinked.
    const qvemu::WriteReply w = hid ? m_player->HidWrite(urb.out) : m_player->RecoveryWrite(urb.out);
    switch (w.outcome) {
        case qvemu::WriteOutcome::Done:
        case qvemu::WriteOutcome::Short: Complete(urb, 0, {}, static_cast<std::uint32_t>(w.written)); return;
        case qvemu::WriteOutcome::Never: m_heldOut[urb.seq] = urb; return;
        case qvemu::WriteOutcome::Rejected: Complete(urb, -EPIPE); return;
        case qvemu::WriteOutcome::NotPresent: Complete(urb, -ENODEV); m_left = true; return;
    }
}

// ---------------------------------------------------------------------------------------------
// PTP containers

void UsbGadget::PtpOut(const Urb& urb, std::uint64_t nowMs) {
    // The transfer itself succeeds whatever it contains, as PTP reports errors in a response
    // container. Anything that is not a well-formed command is dropped without a response.
    Complete(urb, 0, {}, static_cast<std::uint32_t>(urb.out.size()));
    const auto& b = urb.out;
    if (b.size() < 12) return;
    const std::uint32_t length = GetLe32(b.data());
    const std::uint16_t type = GetLe16(b.data() + 4), code = GetLe16(b.data() + 6);
    const std::uint32_t tid = GetLe32(b.data() + 8);
    // A command has a 12-byte header and at most five 4-byte parameters, 32 bytes in all, and must
    // fill exactly one URB. A length of 16 means one parameter and 14 is refused.
    if (type != kPtpCommand || length != b.size() || length > 32 || (length - 12) % 4 != 0) return;
    std::vector<std::uint32_t> params;
    for (std::size_t off = 12; off + 4 <= b.size(); off += 4) params.push_back(GetLe32(b.data() + off));

    std::uint16_t response = kRespOk;
    std::vector<std::uint32_t> out;
    switch (code) {
        case kOpGetDeviceInfo: {
            std::vector<std::uint8_t> info;
            Le16(info, 100);         // standard version 1.00
            Le32(info, 6);           // vendor extension: MTP
            Le16(info, 100);
            PtpString(info, "microsoft.com: 1.0;");
            Le16(info, 0);           // functional mode
            PtpArray16(info, {kOpGetDeviceInfo, kOpOpenSession, kOpCloseSession, 0x97F1, 0x97F2, 0x97F3, 0x97F4,
                              0x97F5});
            PtpArray16(info, {});    // events
            PtpArray16(info, {});    // device properties
            PtpArray16(info, {});    // capture formats
            PtpArray16(info, {});    // playback formats
            PtpString(info, m_usb.mtpManufacturer);
            PtpString(info, "MTP Player");
            PtpString(info, "1.0");
            PtpString(info, m_usb.serialText);
            auto data = PtpContainer(kPtpData, code, tid, info);
            // When the container fills its last packet exactly, the host cannot see the end from a
            // short packet, so Pump is asked to add an empty one. A 512-byte container with
            // 512-byte packets is such a case.
            const bool fullPackets = data.size() % m_bulkMaxPacket == 0;
            QueueIn(1, std::move(data), nowMs, fullPackets);
            break;
        }
        case kOpOpenSession:
            if (m_sessionOpen) {
                response = kRespSessionAlreadyOpen;
            } else if (params.empty() || params[0] == 0) {
                response = kRespInvalidParameter;
            } else {
                m_sessionOpen = true;
            }
            break;
        case kOpCloseSession:
            response = m_sessionOpen ? kRespOk : kRespSessionNotOpen;
            m_sessionOpen = false;
            break;
        default:
            // Vendor operations start with hex digit 9: 0x97F1 passes, while 0x1004 is answered as
            // not supported. They also need an open session, unlike GetDeviceInfo.
            if ((code & 0xF000) != 0x9000) {
                response = kRespOperationNotSupported;
            } else if (!m_sessionOpen) {
                response = kRespSessionNotOpen;
            } else {
                const qvemu::MtpReply r = m_player->HandleMtp(code, params);
                if (!r.delivered) {
                    m_left = true;
                    return;
                }
                response = r.responseCode;
                // A response container has room for five parameters, so a larger count is cut to
                // that.
                out.assign(r.params.begin(), r.params.begin() + std::min<std::uint32_t>(r.paramCount, 5));
            }
            break;
    }
    std::vector<std::uint8_t> body;
    for (std::uint32_t p : out) Le32(body, p);
    // Queued behind any data container on the same endpoint, so the host reads the data first and
    // then the response. It repeats the transaction number of the command, and at 12 to 32 bytes
    // it needs no empty packet to end it.
    QueueIn(1, PtpContainer(kPtpResponse, response, tid, body), nowMs, false);
}

}  // namespace qvusbip
