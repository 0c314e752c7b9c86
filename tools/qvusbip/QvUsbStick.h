// A plain USB stick: a mass-storage device over a disk image file, with the standard SCSI
// commands a USB stick answers and nothing else. It is the other disk on the bus beside the
// players: every command it does not know (a vendor command above all) is refused and logged,
// and so is every write, so that a test can tell that a program left it alone.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "emulator/QvEmuPlayer.h"

namespace qvusbip {

class Stick {
public:
    Stick() = default;
    ~Stick();
    Stick(const Stick&) = delete;
    Stick& operator=(const Stick&) = delete;

    // Opens the image (read and write, its size a multiple of 512 bytes). Returns 0 or an errno.
    int Open(const std::string& path);
    const std::string& Name() const { return m_name; }

    // The identity the gadget shows: a vendor of its own, INQUIRY strings of a plain stick.
    qvemu::UsbIdentity Usb() const;

    qvemu::ScsiReply HandleScsi(std::span<const std::uint8_t> cdb, std::span<const std::uint8_t> dataOut,
                                std::span<std::uint8_t> dataIn);

    // What it refused or was written: one line each (empty by default).
    void SetLog(std::function<void(const std::string&)> log) { m_log = std::move(log); }
    std::uint32_t Writes() const { return m_writes; }
    std::uint32_t Refused() const { return m_refused; }

    static constexpr std::uint16_t kVendorId = 0xF0F0;
    static constexpr std::uint16_t kProductId = 0x5354;

private:
    void Sense(qvemu::ScsiReply& r, std::uint8_t key, std::uint8_t asc);
    void Log(const std::string& line) const {
        if (m_log) m_log(line);
    }

    int m_fd = -1;
    std::string m_name;
    std::uint64_t m_blocks = 0;
    std::array<std::uint8_t, 18> m_lastSense{};
    std::uint32_t m_writes = 0, m_refused = 0;
    std::function<void(const std::string&)> m_log;
};

}  // namespace qvusbip
