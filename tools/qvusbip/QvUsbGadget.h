// One emulated player as a USB device on the wire: the descriptors of its current mode, the
// control requests every device answers, and the transfers of each function (mass-storage
// bulk-only transport, recovery-class bulk download, HID reports, PTP containers). It only
// carries bytes between the bus and the player model; every device rule lives in the model.
//
// The host side hands in URBs (Submit, Unlink) and takes completions (TakeCompletions). An IN
// URB waits until the function has bytes for its endpoint; an OUT URB the player never
// completes stays pending until the host unlinks it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "emulator/QvEmuPlayer.h"

namespace qvusbip {

struct Urb {
    std::uint32_t seq = 0;
    std::uint8_t endpoint = 0;  // number, without the direction bit
    bool in = false;
    std::uint32_t length = 0;   // transfer buffer length
    std::array<std::uint8_t, 8> setup{};
    std::vector<std::uint8_t> out;  // OUT data (length bytes)
};

struct Completion {
    std::uint32_t seq = 0;
    std::int32_t status = 0;     // 0, or a negative errno (-EPIPE: stall)
    std::uint32_t actual = 0;    // bytes transferred
    std::vector<std::uint8_t> in;  // IN data (actual bytes)
};

// What the device list and the import reply say about a device.
struct DeviceSummary {
    std::uint16_t vendorId = 0, productId = 0, bcdDevice = 0;
    std::uint8_t deviceClass = 0, deviceSubClass = 0, deviceProtocol = 0;
    std::uint8_t configurationValue = 1, numConfigurations = 1;
    struct Interface {
        std::uint8_t cls = 0, subClass = 0, protocol = 0;
    };
    std::vector<Interface> interfaces;
};

inline constexpr std::uint16_t kBulkMaxPacket = 512;          // high speed
inline constexpr std::uint16_t kFullSpeedBulkMaxPacket = 64;   // full speed (behind a USB 1.1 hub)

// The HID report descriptor of the recovery device: vendor page, command report (id 1) and data
// report (id 2) of outputLength bytes each with the id byte, one input report of inputLength.
std::vector<std::uint8_t> BuildHidReportDescriptor(std::uint16_t outputLength, std::uint16_t inputLength);

class Stick;

class UsbGadget {
public:
    // Takes the player's current mode and identity; the gadget serves that mode until the player
    // leaves it (LeftBus). A full-speed gadget announces the packet sizes a full-speed port
    // allows (64-byte bulk and interrupt packets, intervals in frames); the model is the same.
    UsbGadget(qvemu::Player& player, std::uint64_t nowMs, bool fullSpeed = false);
    // A plain USB stick: a mass-storage device that stays on the bus.
    explicit UsbGadget(Stick& stick);

    static bool CanServe(const qvemu::Player& player);
    DeviceSummary Summary() const;
    const std::vector<std::uint8_t>& DeviceDescriptor() const { return m_deviceDescriptor; }
    const std::vector<std::uint8_t>& ConfigDescriptor() const { return m_configDescriptor; }

    void Submit(Urb urb, std::uint64_t nowMs);
    // True when the URB was still pending (it is dropped: no completion follows).
    bool Unlink(std::uint32_t seq);
    // Completions due by nowMs, in order.
    std::vector<Completion> TakeCompletions(std::uint64_t nowMs);
    // Earliest time something becomes due, or UINT64_MAX.
    std::uint64_t NextDueMs() const;

    // The player left this mode (reset, image run, disconnect): the connection is to end.
    bool LeftBus() const;
    // Nothing the host still waits for is queued (the last status went out).
    bool Drained() const;

private:
    struct Message {
        std::vector<std::uint8_t> bytes;
        std::size_t offset = 0;
        std::uint64_t readyAt = 0;
        bool zlpAfterFull = false;  // the host expects more: a full last URB is followed by a ZLP
        bool zlpPending = false;
    };
    struct InEndpoint {
        std::deque<Urb> waiting;
        std::deque<Message> messages;
    };

    void Control(const Urb& urb, std::uint64_t nowMs);
    void Complete(const Urb& urb, std::int32_t status, std::vector<std::uint8_t> in = {},
                  std::uint32_t actualOut = 0);
    void QueueIn(std::uint8_t ep, std::vector<std::uint8_t> bytes, std::uint64_t readyAt, bool zlpAfterFull);
    void Pump(std::uint64_t nowMs);
    void ResetFunction();

    void MassStorageOut(const Urb& urb, std::uint64_t nowMs);
    void RunCommand(std::uint64_t nowMs);
    void PhaseError(std::uint64_t nowMs);
    void WriteOut(const Urb& urb, bool hid);
    void PtpOut(const Urb& urb, std::uint64_t nowMs);
    void Refresh();

    void BuildDescriptors();

    qvemu::Player* m_player = nullptr;  // one of the two
    Stick* m_stick = nullptr;
    qvemu::Mode m_mode;
    qvemu::UsbIdentity m_usb;
    std::uint8_t m_lunCount = 1;
    std::uint16_t m_bulkMaxPacket = kBulkMaxPacket;
    std::vector<std::uint8_t> m_deviceDescriptor, m_configDescriptor, m_hidDescriptor, m_reportDescriptor;
    std::vector<std::string> m_strings;  // index 1..: manufacturer, product, serial
    bool m_left = false;

    std::map<std::uint8_t, InEndpoint> m_in;
    std::map<std::uint32_t, Urb> m_heldOut;  // OUT URBs the player never completes
    std::deque<Completion> m_done;

    // Bulk-only transport.
    struct Cbw {
        std::uint32_t tag = 0, length = 0;
        bool dataIn = false;
        std::uint8_t lun = 0;
        std::vector<std::uint8_t> cdb;
    } m_cbw;
    bool m_collecting = false;
    std::vector<std::uint8_t> m_dataOut;
    // The bulk OUT endpoint is halted (after a phase error of a data-out command) until the host
    // clears the halt or resets the transport.
    bool m_outHalted = false;
    // The player took a command it never answers: the bulk pipe stays silent (OUT transfers are
    // held, IN transfers wait) until the host resets the transport or the device.
    bool m_stuck = false;

    // PTP.
    bool m_sessionOpen = false;
};

}  // namespace qvusbip
