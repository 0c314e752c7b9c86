// Vendor replies and sense data: every command object of the vendor set and the standard SCSI
// commands sent through the transport to a device that answers with the input's bytes (status,
// sense, transferred data), then every getter of the reply and the text of the sense.
#include <algorithm>
#include <memory>

#include "QvFuzzCheck.h"
#include "transport/ddi/QvDdiCommands.h"
#include "transport/scsi/QvScsi_Nt.h"
#include "foundation/QvGlobals.h"
#include "support/QvFakeStorage.h"
#include "support/QvTestOwner.h"

namespace {

namespace spt = qvplat::spt;

// One answer per command: status byte (odd: check condition), the sense count the device
// reports, up to 18 sense bytes, a 16-bit data length and the data.
struct Script {
    // Not owned: it points at the QvFuzzInput on the stack of the current run, which also supplies
    // the command choices and arguments, so answers and commands draw on one stream.
    QvFuzzInput* in = nullptr;
    // Returns 0 when the call itself went through, with the device's verdict written into the
    // pass-through buffer; a nonzero errno value means the call failed and leaves the buffer
    // untouched.
    int Answer(const qvtest::PassThrough& p) {
        const std::uint8_t status = in->Byte();
        // Tested before the odd/even choice, because 0xEE is even and would otherwise count as a
        // good status.
        if (status == 0xEE) return EIO;  // the call itself fails
        if (status & 1) {
            // Check condition: the sense bytes and the count the device reports for them.
            const std::uint8_t reported = in->Byte();
            // The remainder of 19 gives 0 to 18 bytes. The count is drawn separately and may
            // disagree with them: 200 can be reported with only 3 sense bytes filled in, so the
            // reader has to bound the count itself.
            const std::vector<std::uint8_t> sense = in->Bytes(in->Byte() % 19);
            // 2 is the SCSI status CHECK CONDITION.
            p.buffer[spt::kOffScsiStatus] = 2;
            if (!sense.empty()) std::memcpy(p.buffer + spt::kOffSense, sense.data(), sense.size());
            p.buffer[spt::kOffSenseInfoLength] = reported;
            qvtest::PutLe32(p.buffer + spt::kOffDataTransferLength, 0);
            return 0;
        }
        const std::uint32_t n = in->Byte() | (static_cast<std::uint32_t>(in->Byte()) << 8);
        const std::vector<std::uint8_t> reply = in->Bytes(n);
        const std::uint32_t room = p.DataLength();
        // Uses the bytes actually obtained, not n, and cuts them to the command's own data length:
        // a 528-byte reply to a 512-byte request copies 512, and a command without a data phase
        // copies none.
        const std::uint32_t given = std::min<std::uint32_t>(static_cast<std::uint32_t>(reply.size()), room);
        if (given) std::memcpy(p.Data(), reply.data(), given);
        // Reports the copied count, so a short reply reaches the transport as a short transfer
        // with a successful call.
        qvtest::PutLe32(p.buffer + spt::kOffDataTransferLength, given);
        return 0;
    }
};

// Built on the first run and kept for the whole process. g_globals owns the object; the raw
// pointer stays usable only while that backend remains installed.
qvtest::FakeBackend* Backend() {
    static qvtest::FakeBackend* backend = [] {
        auto b = std::make_unique<qvtest::FakeBackend>();
        qvtest::FakeBackend* raw = b.get();
        raw->m_storage.m_recordSent = false;
        raw->m_storage.m_volumes['E'].usbInstanceId = "USB\\VID_F05A&PID_0A01\\1";
        g_globals.SetBackend(std::move(b));
        return raw;
    }();
    return backend;
}

// Sends one command and reads its reply. A command whose constructor already recorded an error is
// never sent. The getters run whatever the send returned, so they must cope with failed, empty and
// short replies, and a reply held by the command may not exceed the response length it declared.
template <class Command, class Check>
void Run(CQvScsi& scsi, Command& command, Check check) {
    if (command.GetLastError() != QV_OK) return;
    const QvResult r = scsi.SendDdiCommand(command);
    QV_FUZZ_CHECK(r <= 0);
    check(command);
    if (const CQvByteArray* reply = command.GetResponse()) QV_FUZZ_CHECK(reply->GetCount() <= command.m_responseLength);
    (void)scsi.DescribeSense();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    QvFuzzInput in(data, size);
    Script script{&in};
    qvtest::FakeBackend* backend = Backend();
    // The hook captures a local by reference while the backend outlives this call, so it has to be
    // removed before returning.
    backend->m_storage.m_volumes['E'].device = [&script](const qvtest::PassThrough& p) { return script.Answer(p); };

    CQvTestOwner owner;
    owner.m_resource.m_deviceTexts[0x0107] = "Write failure";
    CQvScsi_Nt scsi(&owner);
    // Must be the letter whose volume carries the hook, or the commands would not reach the
    // script.
    scsi.m_driveLetter = 'E';

    // Shared targets for the getters. Their values are not checked, but version carries over: what
    // case 3 reads from a reply, a later case 13 sends.
    std::uint8_t u8 = 0;
    std::uint16_t u16 = 0;
    std::uint32_t u32 = 0;
    std::uint64_t u64 = 0;
    bool flag = false;
    CQvVersionInfo version;
    CQvByteArray target(64);
    // Each turn takes at least the selector byte, so the loop ends with the input.
    while (in.Left() > 0) {
        switch (in.Byte() % 16) {
            case 0: {
                CQvGetProtocolVersion c;
                Run(scsi, c, [&](auto& x) { x.GetMajor(u8), x.GetMinor(u8); });
                break;
            }
            case 1: {
                CQvGetChipMajorRevId c;
                Run(scsi, c, [&](auto& x) { x.GetChipMajorRevId(u16); });
                CQvGetROMRevId r;
                Run(scsi, r, [&](auto& x) { x.GetROMRevId(u16); });
                break;
            }
            case 2: {
                CQvGetLogicalMediaInfo c(in.Byte() % 16, in.Byte());
                Run(scsi, c, [&](auto& x) {
                    x.GetCapacity(u64), x.GetMediaType(u8), x.IsSystemMedia(flag), x.GetPageSize(u32);
                    x.GetManufacturer(u32), x.GetNandId(u64), x.GetChipSelects(u32);
                });
                break;
            }
            case 3: {
                CQvGetLogicalDriveInfo c(in.Byte(), in.Byte() % 13, in.Byte());
                Run(scsi, c, [&](auto& x) {
                    x.GetSectorSize(u32), x.GetSectorCount(u64), x.GetComponentVersion(version);
                    x.GetProjectVersion(version);
                });
                break;
            }
            case 4: {
                CQvGetLogicalTable c(static_cast<std::uint16_t>(in.Byte() % 24));
                Run(scsi, c, [&](auto& x) {
                    MediaAllocationTable table;
                    // The entry count is checked only when GetTable accepts the reply; a refused
                    // table promises nothing about it.
                    if (x.GetTable(table) == QV_OK) QV_FUZZ_CHECK(table.m_entryCount <= MediaAllocationTable::kMaxEntries);
                });
                break;
            }
            case 5: {
                // The last argument stays between 0 and 3, so zero is tried as well.
                CQvReadLogicalDriveSector c(in.Byte(), 512, in.U32(), in.Byte() % 4);
                Run(scsi, c, [&](auto& x) { x.GetData(target); });
                break;
            }
            case 6: {
                CQvGetJanusStatus c;
                Run(scsi, c, [&](auto& x) { x.GetStatus(flag); });
                break;
            }
            case 7: {
                CQvGetDeviceProperties c(in.Byte() % 3);
                Run(scsi, c, [&](auto& x) { x.GetValue(u32); });
                break;
            }
            case 8: {
                CQvGetChipSerialNumber c(in.Byte() % 3, in.Byte());
                Run(scsi, c, [&](auto& x) { x.GetSerialNumberLength(u8), x.GetSerialNumber(target); });
                break;
            }
            case 9: {
                CQvScsiInquiry c;
                std::uint8_t buffer[40];
                // Reads the same reply through both overloads; the second must stay within the 40
                // bytes it is told about.
                Run(scsi, c, [&](auto& x) { x.GetData(target), x.GetData(buffer, sizeof buffer); });
                break;
            }
            case 10: {
                CQvReadCapacity c;
                Run(scsi, c, [&](auto& x) { x.GetLastLba(u32), x.GetBlockLength(u32); });
                break;
            }
            case 11: {
                CQvRead c(in.U32(), static_cast<std::uint16_t>(in.Byte() % 4), 512);
                Run(scsi, c, [&](auto& x) { x.GetData(target); });
                break;
            }
            case 12: {
                CQvEraseLogicalMedia c;
                // There is nothing to get here, but Run still checks the result and the reply
                // length.
                Run(scsi, c, [](auto&) {});
                break;
            }
            case 13: {
                CQvSetLogicalDriveInfo c(in.Byte(), in.Byte() % 13);
                c.SetVersion(version);
                Run(scsi, c, [](auto&) {});
                break;
            }
            case 14: {
                // One or two sectors of room: a byte of 5 gives 512 * 2 = 1024 bytes, and the
                // division below turns that back into 2 sectors, so buffer and count agree.
                CQvByteArray out(static_cast<std::uint32_t>(512 * (1 + in.Byte() % 2)));
                (void)scsi.ReadSectors(out, out.GetCount() / 512, in.U32(), 512);
                break;
            }
            default: {
                // The sense kept from the last check condition, read as a device error.
                (void)scsi.DescribeSense();
                break;
            }
        }
    }
    // The destructor of scsi runs only on return, after the hook below is gone, so it is marked
    // closed first.
    scsi.MarkClosed();
    backend->m_storage.m_volumes['E'].device = nullptr;
    return 0;
}
