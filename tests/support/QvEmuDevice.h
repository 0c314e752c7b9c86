// Puts an emulated player behind a fake volume: each pass-through buffer becomes one SCSI
// command of the player, and its status, sense and data-in bytes go back into the buffer.
#pragma once

#include <cerrno>
#include <cstring>
#include <span>

#include "QvFakeStorage.h"
#include "emulator/QvEmuPlayer.h"

namespace qvtest {

inline Device EmuDevice(qvemu::Player& player, std::uint8_t lun = 0) {
    return [&player, lun](const PassThrough& p) {
        const std::span<const std::uint8_t> cdb(p.Cdb(), p.CdbLength());
        const std::span<std::uint8_t> area(p.Data(), p.DataLength());
        const qvemu::ScsiReply reply = p.DataIn() ? player.HandleScsi(lun, cdb, qvemu::HostDirection::In, {}, area)
                                                  : player.HandleScsi(lun, cdb, qvemu::HostDirection::Out, area, {});
        if (!reply.delivered) return EIO;
        p.buffer[spt::kOffScsiStatus] = reply.status;
        if (reply.status != 0) {
            std::memcpy(p.buffer + spt::kOffSense, reply.sense.data(), reply.sense.size());
            p.buffer[spt::kOffSenseInfoLength] = reply.senseLength;
        }
        PutLe32(p.buffer + spt::kOffDataTransferLength,
                p.DataIn() ? static_cast<std::uint32_t>(reply.dataInLength) : p.DataLength());
        return 0;
    };
}

}  // namespace qvtest
