// The transport against a fake storage service: the pass-through buffer as handed to the OS,
// the command log, failures, sense texts, the search for the player, volume control and
// positioned sector transfers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "config/QvConfigInfo.h"
#include "transport/ddi/QvDdiCommands.h"
#include "transport/scsi/QvScsi_Nt.h"
#include "foundation/QvFormat.h"
#include "foundation/QvGlobals.h"
#include "support/QvFakePlayer.h"
#include "support/QvFakeStorage.h"
#include "support/QvTestOwner.h"

using qvtest::FakeBackend;
using qvtest::FakePlayer;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Gives each test its own fake backend, installed in g_globals. The transport reaches the fake
// through that global, and the test sets up volumes and reads back what was sent through
// Storage(). Objects local to a test body are gone before TearDown swaps the backend.
class ScsiTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto backend = std::make_unique<FakeBackend>();
        // The plain pointer is taken before ownership moves to g_globals; it is good until
        // TearDown installs another backend.
        m_backend = backend.get();
        g_globals.SetBackend(std::move(backend));
        m_owner.m_config = &m_config;
        m_config.GetUsbVendorId(m_vid);
        m_config.GetUsbProductId(m_pid);
    }
    void TearDown() override { g_globals.SetBackend(qvplat::CreateNullBackend()); }

    qvtest::FakeStorage& Storage() { return m_backend->m_storage; }

    // A removable volume with a player (or another device) behind it.
    void AddVolume(char letter, FakePlayer& player, bool ownIds = true, int disk = -1) {
        // Adding a letter again replaces the volume behind it. With ownIds false the volume
        // carries another device's USB ids, so a player's INQUIRY strings alone can be tried
        // against the search. A disk of -1 means the volume has no known disk.
        qvtest::FakeVolume v;
        v.device = player.AsDevice();
        v.usbInstanceId = ownIds ? QvFormat("USB\\VID_%04X&PID_%04X\\000%c", m_vid, m_pid, letter)
                                 : std::string("USB\\VID_0BDA&PID_0129\\0001");
        v.diskIndex = disk;
        Storage().m_volumes[letter] = v;
    }

    // The 71-byte header and data area the transport must hand over.
    static Bytes ExpectedBuffer(const Bytes& cdb, std::uint32_t dataLength, bool dataIn, std::uint32_t timeout,
                                const Bytes& payload = {}) {
        // The CDB fills bytes 28 to 43, the total size stands at 44, 18 bytes of sense room start
        // at 52 and the data starts at 70. The buffer is one byte longer than header plus data:
        // with 4 data bytes it is 75 long, the data ends at 73 and byte 74 stays zero.
        Bytes b(71 + dataLength, 0);
        // Writes the low n bytes of v, lowest first. The total for one sector, 71 + 512 = 583 or
        // 0x247, becomes 47 02 00 00.
        auto le = [&b](std::size_t at, std::uint32_t v, int n) {
            for (int i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
        };
        le(0, 44, 2);
        b[6] = static_cast<std::uint8_t>(cdb.size());
        b[7] = 18;
        b[8] = dataIn ? 1 : 0;
        le(12, dataLength, 4);
        le(16, timeout, 4);
        le(20, 70, 4);
        le(24, 52, 4);
        std::copy(cdb.begin(), cdb.end(), b.begin() + 28);
        le(44, 71 + dataLength, 4);
        std::copy(payload.begin(), payload.end(), b.begin() + 70);
        return b;
    }

    FakeBackend* m_backend = nullptr;
    CQvTestOwner m_owner;
    CQvConfigInfo m_config;
    std::uint16_t m_vid = 0, m_pid = 0;
};

// Fills the CDB up to 16 bytes with zeros, so a test lists only the leading bytes; head must not
// hold more than 16.
Bytes Cdb16(std::initializer_list<std::uint8_t> head) {
    Bytes cdb(16, 0);
    std::copy(head.begin(), head.end(), cdb.begin());
    return cdb;
}

// Sends four commands through one transport and compares the raw buffers and the log lines in
// order: data in, data out, no data flagged as out, and no data flagged as in.
TEST_F(ScsiTest, PassThroughBufferAndLogLineOfEachKindOfCommand) {
    FakePlayer player;
    player.AddDrive(3, 512, 64);
    AddVolume('E', player);
    CQvScsi_Nt scsi(&m_owner);
    scsi.m_driveLetter = 'E';

    Bytes payload(512);
    // Neighbouring bytes differ and the pattern repeats only after 256 bytes, so payload copied
    // one byte off would show in the comparison.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);

    // Data in: drive information, 4 bytes back.
    CQvGetLogicalDriveInfo info(3, QvDriveInfo::SectorSize);
    ASSERT_EQ(scsi.SendDdiCommand(info), QV_OK);
    // Data out: one sector of payload after the 16-byte block.
    CQvWriteLogicalDriveSector write(3, 512, 0, 1);
    ASSERT_EQ(write.SetData(CQvByteArray(payload.data(), 512)), QV_OK);
    ASSERT_EQ(scsi.SendDdiCommand(write), QV_OK);
    // No data, sent as data-out.
    CQvEraseLogicalDrive erase(3);
    ASSERT_EQ(scsi.SendDdiCommand(erase), QV_OK);
    // No data, a standard command that is not data-out (TEST UNIT READY, 6 bytes).
    CQvByteArray tur(6);
    CQvByteArray none(0);
    // The false means not data-out, and such a command goes out with the data-in flag set even
    // though its length is 0. The expected buffer for it therefore has dataIn true and a 6-byte
    // CDB.
    ASSERT_EQ(scsi.SendCommand(tur, 6, false, none, 30), QV_OK);

    const auto& sent = Storage().m_sent;
    ASSERT_EQ(sent.size(), 4u);
    // The data area of a data-in command is room for the reply: only its size is handed over.
    const Bytes dataIn = ExpectedBuffer(Cdb16({0xC0, 0x12, 0x03, 0x00}), 4, true, 120);
    ASSERT_EQ(sent[0].size(), dataIn.size());
    // The first 70 bytes are the header, CDB and sense room; what lies in the reply area before
    // the device fills it is left unchecked.
    EXPECT_EQ(Bytes(sent[0].begin(), sent[0].begin() + 70), Bytes(dataIn.begin(), dataIn.begin() + 70));
    // The sector count is in byte 14 of the CDB, here 1; later tests expect 0x80 there for 128
    // sectors and 4 for four.
    EXPECT_EQ(sent[1], ExpectedBuffer(Cdb16({0xC1, 0x23, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 512, false,
                                      120, payload));
    EXPECT_EQ(sent[2], ExpectedBuffer(Cdb16({0xC1, 0x2F, 0x03}), 0, false, 120));
    EXPECT_EQ(sent[3], ExpectedBuffer(Bytes(6, 0), 0, true, 30));

    // Vendor commands are logged with the second CDB byte, in hex and decimal, and a type taken
    // from the third. The standard command is logged with its first byte and has no type.
    EXPECT_EQ(m_owner.Lines(), (std::vector<std::string>{
                                   "    Sending Vendor-Specific SCSI Read cmd: 0x12(18), type: 0x03(3), timeout: 120 seconds.",
                                   "    Sending Vendor-Specific SCSI Write cmd: 0x23(35), type: 0x03(3), timeout: 120 seconds.",
                                   "    Sending Vendor-Specific SCSI Write cmd: 0x2f(47), type: 0x03(3), timeout: 120 seconds.",
                                   "    Sending Formal SCSI cmd: 0x00(0), timeout: 30 seconds.",
                               }));
    std::uint32_t sectorSize = 0;
    EXPECT_EQ(info.GetSectorSize(sectorSize), QV_OK);
    EXPECT_EQ(sectorSize, 512u);
    // The pass-through buffer does not outlive the command, whether it succeeds or, as other tests
    // check, fails.
    EXPECT_EQ(scsi.m_passThrough, nullptr);
}

TEST_F(ScsiTest, OsFailureIsLoggedRecordedAndCleared) {
    FakePlayer player;
    player.m_osError = EIO;
    AddVolume('E', player);
    CQvScsi_Nt scsi(&m_owner);
    scsi.m_driveLetter = 'E';

    CQvGetProtocolVersion cmd;
    EXPECT_EQ(scsi.SendDdiCommand(cmd), QV_E_IOCTL_FAILED);
    EXPECT_EQ(m_owner.Lines().back(), "     FAILED! error: 0x00000005(5)");
    EXPECT_EQ(m_owner.m_error.GetCode(), QV_E_IOCTL_FAILED);
    EXPECT_EQ(m_owner.m_error.GetSystemError(), EIO);
    EXPECT_EQ(m_owner.m_error.GetObjectName(), "CQvScsi_Nt");
    // The failure lives on in the owner's error record, with EIO beside the transport's code,
    // while the transport's own two codes are back to 0. Code that wants the cause after a failed
    // command has to ask the owner.
    EXPECT_EQ(scsi.GetLastError(), 0);
    EXPECT_EQ(scsi.GetSystemError(), 0);
    EXPECT_TRUE(scsi.IsOpen());  // the transport stays usable
}

TEST_F(ScsiTest, OpenFailureKeepsTheOsErrorAndSendsNothing) {
    // No volume Q exists in the fake storage, so the command fails at the open it makes itself.
    // Here the system error stays readable on the transport, unlike after a failed pass-through,
    // and no command line is logged because nothing was sent.
    CQvScsi_Nt scsi(&m_owner);
    scsi.m_driveLetter = 'Q';
    CQvGetProtocolVersion cmd;
    EXPECT_EQ(scsi.SendDdiCommand(cmd), QV_E_INVALID_HANDLE);
    EXPECT_EQ(scsi.GetSystemError(), ENOENT);
    EXPECT_TRUE(m_owner.Lines().empty());
    EXPECT_TRUE(Storage().m_sent.empty());
}

// Reports that no thread could be started, without trying, to reach a path that is hard to provoke
// with real threads.
class NoWorkerScsi : public CQvScsi_Nt {
public:
    using CQvScsi_Nt::CQvScsi_Nt;

protected:
    bool StartWorker(std::thread&, std::function<void()>) override { return false; }
};

TEST_F(ScsiTest, WorkerThatCannotStartGivesMinus25) {
    FakePlayer player;
    AddVolume('E', player);
    NoWorkerScsi scsi(&m_owner);
    scsi.m_driveLetter = 'E';
    CQvGetProtocolVersion cmd;
    EXPECT_EQ(scsi.SendDdiCommand(cmd), QV_E_IOCTL_FAILED);
    // A worker that does not start is reported in the same form as a failed OS call, with EAGAIN
    // as the system error. The device sees nothing, and the buffer prepared for the command is
    // released.
    EXPECT_EQ(m_owner.Lines().back(), QvFormat("     FAILED! error: 0x%08X(%d)", EAGAIN, EAGAIN));
    EXPECT_EQ(m_owner.m_error.GetCode(), QV_E_IOCTL_FAILED);
    EXPECT_TRUE(Storage().m_sent.empty());
    EXPECT_EQ(scsi.m_passThrough, nullptr);
}

TEST_F(ScsiTest, CheckConditionLogsSavesAndDescribesTheSense) {
    FakePlayer player;
    // Fixed-format sense: byte 2 holds sense key 9, the vendor-specific one, and bytes 12 and 13
    // together give the device code 0x0101. Byte 7 says 10 more bytes follow the first 8, which
    // makes 18.
    player.m_senseFor = {0x70, 0, 9, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x01, 0x01, 0, 0, 0, 0};
    player.m_senseReportedLength = 40;  // more than the room: only 18 are sense bytes
    AddVolume('E', player);
    m_owner.m_resource.m_deviceTexts[0x0101] = "Device reported - drive error, invalid drive number";
    CQvScsi_Nt scsi(&m_owner);
    scsi.m_driveLetter = 'E';

    CQvEraseLogicalDrive cmd(7);
    EXPECT_EQ(scsi.SendDdiCommand(cmd), QV_E_SCSI_COMMAND);
    EXPECT_EQ(m_owner.Lines().back(),
              "     SCSI SENSE ERROR! data: 70 00 09 00 00 00 00 0A 00 00 00 00 01 01 00 00 00 00");
    // The sense stays with the transport after the command has failed and its last error has been
    // cleared, so it can still be described later.
    ASSERT_NE(scsi.GetLastSense(), nullptr);
    EXPECT_EQ(scsi.GetLastSense()->GetCount(), 18u);
    EXPECT_EQ(scsi.DescribeSense(), "Device reported - drive error, invalid drive number");
    EXPECT_EQ(m_owner.m_error.GetCode(), QV_E_SCSI_COMMAND);
    EXPECT_EQ(m_owner.m_error.GetText(), "Device reported - drive error, invalid drive number");
    EXPECT_EQ(scsi.GetLastError(), 0);
}

// Feeds sense bytes straight into SaveSense, without a device. A vendor key with a known code
// gives the text; a vendor key with an unknown or absent code gives the fallback line followed by
// the bytes; another key gives the bytes alone.
TEST_F(ScsiTest, SenseTexts) {
    m_owner.m_resource.m_deviceTexts[0x0101] = "drive error, invalid drive number";
    m_owner.m_resource.m_deviceTexts[0x0000] = "nandhal compute ECC successful";
    const Bytes base = {0x70, 0, 9, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x01, 0x01, 0, 0, 0, 0};
    // Copies the base sense and changes one byte, so each case differs from the known one just
    // where it says.
    auto with = [&base](std::size_t at, std::uint8_t v) {
        Bytes b = base;
        b[at] = v;
        return b;
    };
    // The list writes bytes in lower-case hex without padding, so 0x0A appears as 0xa, unlike the
    // two-digit upper-case form of the log line.
    const std::string unknownList = "0x70, 0x0, 0x9, 0x0, 0x0, 0x0, 0x0, 0xa, 0x0, 0x0, 0x0, 0x0, 0x7f, 0x7f, 0x0, 0x0, 0x0, 0x0";
    struct Case {
        const char* what;
        Bytes sense;
        std::string text;
    } cases[] = {
        {"known device code", base, "drive error, invalid drive number"},
        {"unknown device code", [&] { Bytes b = with(12, 0x7F); b[13] = 0x7F; return b; }(),
         "Device reported an undefined sense code\n" + unknownList},
        {"code 0 is in the table", [&] { Bytes b = with(12, 0); b[13] = 0; return b; }(), "nandhal compute ECC successful"},
        {"flag bit in the key byte", with(2, 0x89),
         "0x70, 0x0, 0x89, 0x0, 0x0, 0x0, 0x0, 0xa, 0x0, 0x0, 0x0, 0x0, 0x1, 0x1, 0x0, 0x0, 0x0, 0x0"},
        {"not a vendor key", with(2, 0x05),
         "0x70, 0x0, 0x5, 0x0, 0x0, 0x0, 0x0, 0xa, 0x0, 0x0, 0x0, 0x0, 0x1, 0x1, 0x0, 0x0, 0x0, 0x0"},
        {"vendor key without a code", Bytes(base.begin(), base.begin() + 10),
         "Device reported an undefined sense code\n0x70, 0x0, 0x9, 0x0, 0x0, 0x0, 0x0, 0xa, 0x0, 0x0"},
        {"empty sense", Bytes{}, ""},
    };
    // The whole key byte is compared, not its low four bits: 0x89 ends in 9 but is listed as plain
    // bytes. A fresh transport per case keeps one case's sense out of the next.
    for (const Case& c : cases) {
        CQvScsi_Nt scsi(&m_owner);
        scsi.SaveSense(c.sense.data(), static_cast<std::uint32_t>(c.sense.size()));
        EXPECT_EQ(scsi.DescribeSense(), c.text) << c.what;
    }
    CQvScsi_Nt fresh(&m_owner);
    EXPECT_EQ(fresh.DescribeSense(), "");
}

TEST_F(ScsiTest, ReplyShorterThanAskedReachesTheCommandAsItCame) {
    FakePlayer player;
    AddVolume('E', player);
    CQvScsi_Nt scsi(&m_owner);
    scsi.m_driveLetter = 'E';
    // A 96-byte INQUIRY answered with 20 bytes: the command sees 20, not 96.
    Storage().m_volumes['E'].device = [](const qvtest::PassThrough& p) {
        // This device takes the place of the player and answers with fewer bytes than the command
        // made room for. Passing on the full 96 would show the command bytes the device did not
        // send.
        Bytes d(20, 0xAB);
        p.Reply(d);
        return 0;
    };
    CQvScsiInquiry inquiry;
    ASSERT_EQ(scsi.SendDdiCommand(inquiry), QV_OK);
    ASSERT_NE(inquiry.GetResponse(), nullptr);
    EXPECT_EQ(inquiry.GetResponse()->GetCount(), 20u);
}

// ----- the search -----------------------------------------------------------------------

TEST_F(ScsiTest, SearchTakesTheIndexthPlayerAndPassesOverOthers) {
    // The volumes are C to H in this order: a fixed disk, a stick with other strings, a card slot,
    // a player, a clone with foreign USB ids, and a second player.
    FakePlayer first, second, cardSlot, stick, clone, fixed;
    cardSlot.m_systemMedia = false;
    stick.m_vendor = "Generic ";
    stick.m_product = "Flash Disk      ";
    AddVolume('C', fixed);
    Storage().m_volumes['C'].type = qvplat::DriveType::Fixed;
    AddVolume('D', stick, false);
    AddVolume('E', cardSlot);
    AddVolume('F', first);
    AddVolume('G', clone, false);  // same INQUIRY strings, another USB device
    AddVolume('H', second);

    // Skipping counts INQUIRY matches in letter order: E is 0, F is 1, the clone G is 2 and H is
    // 3. A match at or past the index must then pass the remaining tests, or the search moves on.
    // Index 0 thus passes over E and takes F, index 2 passes over G and takes H, and index 4 runs
    // out of volumes.
    struct Case {
        std::uint16_t index;
        QvResult result;
        char letter;
    } cases[] = {
        {0, QV_OK, 'F'},
        // The card slot counts as a match for skipping; its media test is never made.
        {1, QV_OK, 'F'},
        {2, QV_OK, 'H'},
        {3, QV_OK, 'H'},
        {4, QV_E_DEVICE_NOT_CONNECTED, 0},
    };
    for (const Case& c : cases) {
        CQvScsi_Nt scsi(&m_owner);
        EXPECT_EQ(scsi.FindDriveLetter(c.index, 0), c.result) << c.index;
        EXPECT_EQ(scsi.m_driveLetter, c.letter) << c.index;
        EXPECT_FALSE(scsi.IsOpen());
        EXPECT_EQ(Storage().m_openHandles, 0);
    }
    // Devices that are not the player get the INQUIRY and nothing else; a fixed disk not even that.
    for (FakePlayer* other : {&stick, &clone}) {
        ASSERT_FALSE(other->m_cdbs.empty());
        // Opcode 0x12 is INQUIRY. The clone has matching strings, so its USB ids are what rules it
        // out before any further command reaches it.
        for (const Bytes& cdb : other->m_cdbs) EXPECT_EQ(cdb[0], 0x12);
    }
    EXPECT_TRUE(fixed.m_cdbs.empty());
    EXPECT_EQ(first.m_protocolMajor, 4);
}

// A protocol 2 device is reported by an error code of its own, yet its letter and version are kept
// so that the caller can tell which volume it was. The handle is closed all the same.
TEST_F(ScsiTest, ProtocolTwoPlayerGivesMinus68WithItsLetter) {
    FakePlayer limited;
    limited.m_protocolMajor = 2;
    AddVolume('E', limited);
    CQvScsi_Nt scsi(&m_owner);
    EXPECT_EQ(scsi.FindDriveLetter(0, 0), QV_E_LIMITED_DEVICE);
    EXPECT_EQ(scsi.m_driveLetter, 'E');
    EXPECT_EQ(scsi.m_protocolMajor, 2);
    EXPECT_FALSE(scsi.IsOpen());

    // The next player's version query fails: it is not taken for a limited one.
    FakePlayer next;
    next.m_failProtocolQuery = true;
    // Replaces the volume under E. The same transport searches again, so the version 2 left from
    // the first search must be reset: a failed query leaves 0, and 0 is not taken for a limited
    // device.
    AddVolume('E', next);
    EXPECT_EQ(scsi.FindDriveLetter(0, 0), QV_OK);
    EXPECT_EQ(scsi.m_protocolMajor, 0);
    EXPECT_EQ(scsi.m_driveLetter, 'E');
}

TEST_F(ScsiTest, UpdaterModeMatchesTheRecoveryStringsWithoutUsbIds) {
    FakePlayer updater;
    updater.m_vendor = "_GENERIC";  // compared without case
    updater.m_product = "MSC Recovery    ";
    // A second argument of 1 makes the search compare against the recovery strings and accept
    // foreign USB ids. With 0 the same device is not found, so the two modes do not overlap for
    // it.
    AddVolume('E', updater, false);
    CQvScsi_Nt scsi(&m_owner);
    EXPECT_EQ(scsi.FindDriveLetter(0, 1), QV_OK);
    EXPECT_EQ(scsi.m_driveLetter, 'E');
    EXPECT_EQ(scsi.FindDriveLetter(0, 0), QV_E_DEVICE_NOT_CONNECTED);
}

TEST_F(ScsiTest, PhysicalDriveIsTheDiskOfThePlayersVolume) {
    FakePlayer player, lookalike;
    AddVolume('E', player, true, 1);
    // A search over disks by INQUIRY strings alone would stop at disk 0. The volume on E names
    // disk 1, and that mapping has to win.
    Storage().m_disks[0] = lookalike.AsDevice();  // same INQUIRY strings, first in disk order
    Storage().m_disks[1] = player.AsDevice();
    CQvScsi_Nt scsi(&m_owner);
    scsi.m_driveLetter = 'X';
    ASSERT_EQ(scsi.OpenPhysicalDrive(0, 0), QV_OK);
    EXPECT_TRUE(scsi.IsOpen());
    EXPECT_EQ(Storage().m_opened.back(), "disk 1");
    EXPECT_EQ(scsi.m_driveLetter, 'X');  // the volume search leaves the transport's letter alone

    // Without the volume-to-disk mapping the INQUIRY search over the disks decides.
    Storage().m_volumes['E'].diskIndex = -1;
    // Disk 0 now gets other strings, because without the mapping the lookalike would have matched
    // first. The search then passes over it and arrives at disk 1.
    FakePlayer stick;
    stick.m_vendor = "Generic ";
    Storage().m_disks[0] = stick.AsDevice();
    ASSERT_EQ(scsi.OpenPhysicalDrive(0, 0), QV_OK);
    EXPECT_EQ(Storage().m_opened.back(), "disk 1");

    // No player volume at all.
    Storage().m_volumes.clear();
    // Disk 1 still answers like a player, but with no player volume the call fails and the handle
    // from the earlier open is closed too.
    EXPECT_EQ(scsi.OpenPhysicalDrive(0, 0), QV_E_DEVICE_NOT_CONNECTED);
    EXPECT_FALSE(scsi.IsOpen());
}

// ----- volume services ---------------------------------------------------------------------

TEST_F(ScsiTest, LockUnlockDismountRetryTenTimes100MsApart) {
    FakePlayer player;
    AddVolume('E', player);
    CQvScsi_Nt scsi(&m_owner);
    scsi.m_driveLetter = 'E';
    ASSERT_EQ(scsi.Open(), QV_OK);
    auto& vol = Storage().m_volumes['E'];
    auto& clock = m_backend->m_clock;

    // Each failed try is followed by a 100 ms wait on the fake clock: three failures sleep 300 ms
    // and the fourth try succeeds. Ten failures sleep 1000 ms, so the last failed try is followed
    // by a wait as well.
    vol.lockFailures = 3;
    EXPECT_EQ(scsi.Lock(0), QV_OK);
    EXPECT_EQ(clock.m_slept.load(), 300u);

    clock.m_slept = 0;
    vol.lockFailures = 10;
    EXPECT_EQ(scsi.Lock(0), QV_E_LOCK);
    EXPECT_EQ(clock.m_slept.load(), 1000u);
    vol.unlockFailures = 10;
    EXPECT_EQ(scsi.Unlock(0), QV_E_UNLOCK);
    vol.dismountFailures = 10;
    EXPECT_EQ(scsi.ReleaseVolume(0), QV_E_DISMOUNT);
    // Nine failures are the most a call can absorb; the tenth try is the last one.
    vol.dismountFailures = 9;
    EXPECT_EQ(scsi.Dismount(), QV_OK);
}

TEST_F(ScsiTest, DriveLayoutCarriesTheTypeAndLengthOfTheFileSystem) {
    FakePlayer player;
    AddVolume('E', player);
    CQvScsi_Nt scsi(&m_owner);
    scsi.m_driveLetter = 'E';
    ASSERT_EQ(scsi.Open(), QV_OK);
    qvplat::DiskGeometry g;
    ASSERT_EQ(scsi.GetDriveGeometry(g), QV_OK);

    // The first call names a type and a length in sectors, the second leaves both to their
    // defaults. Each call deletes the old layout once, which gives the two deletes counted below.
    ASSERT_EQ(scsi.SetDriveLayout(g, 63, kQvPartitionFat32, 1000000), QV_OK);
    ASSERT_EQ(scsi.SetDriveLayout(g, 32), QV_OK);
    EXPECT_EQ(Storage().m_layoutDeletes, 2);
    ASSERT_EQ(Storage().m_layoutsSet.size(), 2u);
    for (const auto& layout : Storage().m_layoutsSet) {
        EXPECT_EQ(layout.partitionCount, 4u);
        EXPECT_EQ(layout.signature, 0u);
        ASSERT_EQ(layout.partitions.size(), 4u);
        // The three unused entries are written as empty ones with the rewrite flag set, so
        // whatever the table held there before is replaced too.
        for (std::uint32_t i = 1; i < 4; ++i) {
            EXPECT_EQ(layout.partitions[i].partitionNumber, i + 1);
            EXPECT_TRUE(layout.partitions[i].rewritePartition);
            EXPECT_EQ(layout.partitions[i].partitionType, 0);
            EXPECT_EQ(layout.partitions[i].partitionLength, 0);
        }
    }
    const auto& fat32 = Storage().m_layoutsSet[0].partitions[0];
    EXPECT_EQ(fat32.startingOffset, 63 * 512);
    EXPECT_EQ(fat32.partitionLength, 1000000ll * 512);
    EXPECT_EQ(fat32.hiddenSectors, 63u);
    EXPECT_EQ(fat32.partitionType, 0x0B);
    EXPECT_EQ(fat32.partitionNumber, 1u);
    EXPECT_TRUE(fat32.recognizedPartition && fat32.rewritePartition && !fat32.bootIndicator);
    const auto& whole = Storage().m_layoutsSet[1].partitions[0];
    EXPECT_EQ(whole.partitionType, 0x06);
    // Without a given length the partition runs from its start to the end of the disk: 1000
    // cylinders of 16 heads and 63 sectors make 1,008,000 sectors, less the 32 in front. Type 0x06
    // is FAT16, against 0x0B for FAT32 above.
    EXPECT_EQ(whole.partitionLength, 1000ll * 16 * 63 * 512 - 32 * 512);

    Storage().m_geometryError = EIO;
    EXPECT_EQ(scsi.GetDriveGeometry(g), QV_E_IOCTL_FAILED);
    EXPECT_EQ(m_owner.m_error.GetCode(), QV_E_IOCTL_FAILED);
    EXPECT_EQ(m_owner.m_error.GetSystemError(), EIO);
    EXPECT_EQ(scsi.GetLastError(), 0);
}

TEST_F(ScsiTest, SectorTransfersUse64BitOffsetsAndRejectShortOnes) {
    FakePlayer player;
    AddVolume('E', player);
    CQvScsi_Nt scsi(&m_owner);
    scsi.m_driveLetter = 'E';
    ASSERT_EQ(scsi.Open(), QV_OK);

    CQvByteArray data(1024);
    data.Fill(0x5C);
    // Two sectors from sector 4 on: the offset is 4 * 512 = 2048 and the length 1024.
    ASSERT_EQ(scsi.WriteSectors(data, 2, 4, 512), QV_OK);
    CQvByteArray back(1024);
    ASSERT_EQ(scsi.ReadSectors(back, 2, 4, 512), QV_OK);
    EXPECT_TRUE(back.Equals(data));
    EXPECT_EQ(Storage().m_lastOffset, 2048u);

    // Past 4 GiB.
    ASSERT_EQ(scsi.WriteSectors(data, 2, 0x900000, 512), QV_OK);
    // 0x900000 * 512 is 4,831,838,208. Cut to 32 bits it would be 536,870,912, and the sectors
    // would land in the wrong place on the disk.
    EXPECT_EQ(Storage().m_lastOffset, 0x900000ull * 512);

    // The caller's array is too small for the count.
    CQvByteArray small(512);
    EXPECT_EQ(scsi.ReadSectors(small, 2, 0, 512), QV_E_DATA_TOO_LARGE);
    EXPECT_EQ(scsi.WriteSectors(small, 2, 0, 512), QV_E_DATA_TOO_LARGE);

    // A short read is missing data, not zeros; a short write did not write.
    Storage().m_shortTransferBy = 100;
    // With 924 of 1024 bytes moved the OS reports no error, so the transport has to compare the
    // counts itself. The short read has a code of its own, while the short write shares the code
    // of a failed write.
    EXPECT_EQ(scsi.ReadSectors(back, 2, 4, 512), QV_E_INCOMPLETE_DATA);
    EXPECT_EQ(scsi.WriteSectors(data, 2, 4, 512), QV_E_WRITE_SECTOR);
    EXPECT_EQ(m_owner.m_error.GetCode(), QV_E_WRITE_SECTOR);
    // The shortfall is cleared first so that the next read fails by its system error and not by
    // its length.
    Storage().m_shortTransferBy = 0;
    Storage().m_readError = EIO;
    EXPECT_EQ(scsi.ReadSectors(back, 2, 4, 512), QV_E_READ_SECTOR);
    EXPECT_EQ(m_owner.m_error.GetCode(), QV_E_READ_SECTOR);
    EXPECT_EQ(m_owner.m_error.GetSystemError(), EIO);
}

TEST_F(ScsiTest, MarkClosedClosesTheHandle) {
    FakePlayer player;
    AddVolume('E', player);
    CQvScsi_Nt scsi(&m_owner);
    scsi.m_driveLetter = 'E';
    ASSERT_EQ(scsi.Open(), QV_OK);
    EXPECT_EQ(Storage().m_openHandles, 1);
    scsi.MarkClosed();
    EXPECT_FALSE(scsi.IsOpen());
    EXPECT_EQ(Storage().m_openHandles, 0);
}

}  // namespace

namespace {

// The worker of a transport: made once, reused by every command, on its own thread.
class CountingScsi : public CQvScsi_Nt {
public:
    using CQvScsi_Nt::CQvScsi_Nt;
    int m_started = 0;

protected:
    // Counts the threads asked for, then lets the real transport start them, so the behaviour
    // under test stays the same.
    bool StartWorker(std::thread& worker, std::function<void()> body) override {
        ++m_started;
        return CQvScsi_Nt::StartWorker(worker, std::move(body));
    }
};

// Puts a bare callback behind a letter, without USB ids or INQUIRY answers. Tests using it set
// m_driveLetter themselves instead of searching.
void AddDevice(qvtest::FakeStorage& storage, char letter, qvtest::Device device) {
    qvtest::FakeVolume v;
    v.device = std::move(device);
    storage.m_volumes[letter] = v;
}

TEST_F(ScsiTest, OneWorkerThreadCarriesEveryCommandOfATransport) {
    std::vector<std::thread::id> callers;
    std::mutex mutex;
    AddDevice(Storage(), 'E', [&](const qvtest::PassThrough& p) {
        // The callback runs on the worker while the vector belongs to the test, hence the lock.
        // The checks after the loop read it once the five commands have returned.
        std::lock_guard<std::mutex> lock(mutex);
        callers.push_back(std::this_thread::get_id());
        const std::uint8_t reply[2] = {4, 0};
        p.Reply(reply, 2);
        return 0;
    });
    CountingScsi scsi(&m_owner);
    scsi.m_driveLetter = 'E';
    for (int i = 0; i < 5; ++i) {
        CQvGetProtocolVersion cmd;
        ASSERT_EQ(scsi.SendDdiCommand(cmd), QV_OK);
        std::uint8_t major = 0;
        EXPECT_EQ(cmd.GetMajor(major), QV_OK);
        EXPECT_EQ(major, 4);
    }
    EXPECT_EQ(scsi.m_started, 1);
    ASSERT_EQ(callers.size(), 5u);
    // One start and one thread id for five commands show that the worker is kept between commands;
    // the next check shows that it is not the caller.
    EXPECT_TRUE(std::all_of(callers.begin(), callers.end(), [&](std::thread::id id) { return id == callers[0]; }));
    EXPECT_NE(callers[0], std::this_thread::get_id());
    EXPECT_EQ(scsi.m_passThrough, nullptr);
}

TEST_F(ScsiTest, CallerStepsItsProgressOnATimerWhileTheDeviceHoldsACommand) {
    // A command held for a while: the caller steps its progress with 0 steps now and then
    // (about every 100 ms), not on every look at the worker; a command that returns at once
    // steps nothing.
    AddDevice(Storage(), 'E', [](const qvtest::PassThrough& p) {
        // Only the command whose second CDB byte is 0x41 is held, and by a real sleep. At about
        // 100 ms per step, 450 ms gives around four steps; the limits of 1 and 10 leave room for a
        // slow machine.
        if (p.Cdb()[1] == 0x41) std::this_thread::sleep_for(std::chrono::milliseconds(450));
        return 0;
    });
    CQvScsi_Nt scsi(&m_owner);
    scsi.m_driveLetter = 'E';
    CQvInitializeJanus held;
    ASSERT_EQ(scsi.SendDdiCommand(held), QV_OK);
    const std::uint64_t steps = m_owner.m_progress.ZeroSteps();
    EXPECT_GE(steps, 1u);
    EXPECT_LE(steps, 10u);  // waiting in slices of a few milliseconds would give close to a hundred
    m_owner.m_progress.Clear();
    CQvGetProtocolVersion quick;
    ASSERT_EQ(scsi.SendDdiCommand(quick), QV_OK);
    EXPECT_EQ(m_owner.m_progress.ZeroSteps(), 0u);
}

TEST_F(ScsiTest, ACallThatNeverComesBackEndsPastItsTimeOutAndTheTransportGoesOn) {
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false, returned = false;
    int calls = 0;
    AddDevice(Storage(), 'E', [&](const qvtest::PassThrough&) {
        std::unique_lock<std::mutex> lock(mutex);
        if (++calls == 1) {
            // The device hangs while the clock runs past the command's time-out and more.
            m_backend->m_clock.m_now += 10u * 60u * 1000u;
            // The wait lets go of the mutex, which is what allows the second command's call to
            // enter this callback while the first is still inside.
            cv.wait(lock, [&] { return release; });
            returned = true;
            cv.notify_all();
        }
        return 0;
    });
    CQvScsi_Nt scsi(&m_owner);
    scsi.m_driveLetter = 'E';
    CQvGetProtocolVersion hung;  // time-out 120 s
    EXPECT_EQ(scsi.SendDdiCommand(hung), QV_E_IOCTL_FAILED);
    EXPECT_EQ(m_owner.Lines().back(), QvFormat("     FAILED! error: 0x%08X(%d)", ETIMEDOUT, ETIMEDOUT));
    EXPECT_EQ(m_owner.m_error.GetCode(), QV_E_IOCTL_FAILED);
    EXPECT_EQ(m_owner.m_error.GetSystemError(), ETIMEDOUT);
    // The transport lets go of the buffer together with the stuck worker, so the late call cannot
    // disturb the commands that follow.
    EXPECT_EQ(scsi.m_passThrough, nullptr);
    // The next command is carried by a new worker while the old call still hangs.
    CQvEraseLogicalDrive next(3);
    EXPECT_EQ(scsi.SendDdiCommand(next), QV_OK);
    {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_EQ(calls, 2);
        release = true;
        cv.notify_all();
        // The callback refers to the mutex, the condition variable and the flags of this test by
        // reference. The test must not return before the hung call has finished with them.
        cv.wait(lock, [&] { return returned; });
    }
    // Give the old worker the moment it needs to leave the fake device.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Without a window to service meanwhile, a command runs on the caller's thread, and its data
// goes to the device from the caller's memory and comes back into it: the device still sees
// the one contiguous buffer of the fixed layout.
TEST_F(ScsiTest, WithoutAWindowACommandRunsOnTheCallersThreadStraightFromAndIntoItsMemory) {
    // Says that the owner has no progress to step, which is the switch between running on the
    // caller's thread and using the worker.
    m_owner.m_progress.m_needsSteps = false;
    std::vector<std::thread::id> callers;
    const std::uint32_t sent = 1000;  // the read gets fewer bytes than it has room for
    AddDevice(Storage(), 'E', [&](const qvtest::PassThrough& p) {
        callers.push_back(std::this_thread::get_id());
        if (p.DataIn()) {
            Bytes reply(sent);
            for (std::uint32_t i = 0; i < sent; ++i) reply[i] = static_cast<std::uint8_t>(i * 13 + 1);
            p.Reply(reply);
        }
        return 0;
    });
    CountingScsi scsi(&m_owner);
    scsi.m_driveLetter = 'E';

    CQvByteArray out(65536);
    for (std::uint32_t i = 0; i < out.GetCount(); ++i) out.GetData()[i] = static_cast<std::uint8_t>(i * 7);
    CQvWriteLogicalDriveSector write(3, 0, 0, 128);
    std::uint32_t received = 0;
    // One of the two pointers is null and so gives the direction: this call sends out, the next
    // one reads in. 128 sectors of 512 bytes make the 65536 bytes given.
    ASSERT_EQ(scsi.SendDataCommand(write, out.GetData(), nullptr, 65536, received), QV_OK);

    CQvByteArray in(4096);
    // The fill value marks bytes nobody wrote. The device sends 1000 of the 4096, so bytes 1000 to
    // 4095 must still be 0xEE afterwards.
    std::fill(in.GetData(), in.GetData() + in.GetCount(), 0xEE);
    CQvReadLogicalDriveSector read(3, 512, 0, 8);
    ASSERT_EQ(scsi.SendDataCommand(read, nullptr, in.GetData(), 4096, received), QV_OK);
    EXPECT_EQ(received, sent);
    for (std::uint32_t i = 0; i < sent; ++i) ASSERT_EQ(in.GetData()[i], static_cast<std::uint8_t>(i * 13 + 1)) << i;
    // What the device did not send is left as it was.
    EXPECT_TRUE(std::all_of(in.GetData() + sent, in.GetData() + in.GetCount(), [](std::uint8_t b) { return b == 0xEE; }));

    ASSERT_EQ(Storage().m_direct.size(), 2u);
    // The data address seen by the storage service is the caller's own, so the bytes were not
    // copied on the way in either direction.
    EXPECT_EQ(Storage().m_direct[0].data, out.GetData());
    EXPECT_EQ(Storage().m_direct[1].data, in.GetData());
    ASSERT_EQ(Storage().m_sent.size(), 2u);
    EXPECT_EQ(Storage().m_sent[0], ExpectedBuffer(Cdb16({0xC1, 0x23, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}), 65536,
                                                  false, 120, out.ToVector()));
    EXPECT_EQ(scsi.m_started, 0);
    ASSERT_EQ(callers.size(), 2u);
    EXPECT_EQ(callers[0], std::this_thread::get_id());
    EXPECT_EQ(callers[1], std::this_thread::get_id());
    EXPECT_EQ(scsi.m_passThrough, nullptr);
    // The page-sized arrays a drive moves its sectors through start on a page.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(out.GetData()) % 4096, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(in.GetData()) % 4096, 0u);
}

// A caller that steps a window keeps the worker, whose own data area carries the bytes (a call
// given up on may still write into it); the caller's memory gets what the device sent.
TEST_F(ScsiTest, OnTheWorkerTheDataGoesThroughTheTransportsOwnArea) {
    AddDevice(Storage(), 'E', [](const qvtest::PassThrough& p) {
        if (p.DataIn()) {
            const std::uint8_t reply[3] = {9, 8, 7};
            p.Reply(reply, 3);
        }
        return 0;
    });
    CountingScsi scsi(&m_owner);
    scsi.m_driveLetter = 'E';
    // The read array starts as zeros, so the fourth byte compared below shows that nothing past
    // the three received bytes was copied back.
    Bytes out(2048, 0x5A), in(512, 0);
    CQvWriteLogicalDriveSector write(3, 0, 0, 4);
    CQvReadLogicalDriveSector read(3, 512, 0, 1);
    std::uint32_t received = 0;
    ASSERT_EQ(scsi.SendDataCommand(write, out.data(), nullptr, 2048, received), QV_OK);
    ASSERT_EQ(scsi.SendDataCommand(read, nullptr, in.data(), 512, received), QV_OK);
    EXPECT_EQ(received, 3u);
    EXPECT_EQ(Bytes(in.begin(), in.begin() + 4), (Bytes{9, 8, 7, 0}));
    ASSERT_EQ(Storage().m_direct.size(), 2u);
    for (const auto& call : Storage().m_direct) {
        // The addresses differ from both caller arrays: a call abandoned after its time-out could
        // otherwise write into memory the caller has already freed. Both calls run off the test's
        // thread and share one worker.
        EXPECT_NE(call.data, out.data());
        EXPECT_NE(call.data, in.data());
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(call.data) % 4096, 0u);
        EXPECT_NE(call.thread, std::this_thread::get_id());
    }
    EXPECT_EQ(Storage().m_sent[0], ExpectedBuffer(Cdb16({0xC1, 0x23, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4}), 2048,
                                                  false, 120, out));
    EXPECT_EQ(scsi.m_started, 1);
}

// Without an open log the command lines are not made at all; a failure still reaches the
// logger (its record goes to the error report as well).
TEST_F(ScsiTest, WithoutAnOpenLogOnlyFailuresAreLogged) {
    int calls = 0;
    // The first call succeeds and the later ones fail with EIO, so one transport shows both sides:
    // no line for the good command, then a failure line without the command line that would
    // normally stand before it.
    AddDevice(Storage(), 'E', [&](const qvtest::PassThrough&) { return ++calls == 1 ? 0 : EIO; });
    m_owner.m_logger.m_writing = false;
    CQvScsi_Nt scsi(&m_owner);
    scsi.m_driveLetter = 'E';
    CQvGetProtocolVersion ok;
    ASSERT_EQ(scsi.SendDdiCommand(ok), QV_OK);
    EXPECT_TRUE(m_owner.Lines().empty());
    CQvGetProtocolVersion failing;
    EXPECT_EQ(scsi.SendDdiCommand(failing), QV_E_IOCTL_FAILED);
    EXPECT_EQ(m_owner.Lines(), (std::vector<std::string>{QvFormat("     FAILED! error: 0x%08X(%d)", EIO, EIO)}));
}

}  // namespace
