// The update engine against a small scripted world: one player behind the fake storage service
// that leaves the bus on a reset, shows up as a recovery-class or HID device, takes the updater
// image and comes back as an updater-mode drive after a while, all in virtual time. Then the
// update run's settings handling and the folder copy of the data-area services.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../device/msc/MscTestPlayer.h"
#include "device/msc/QvUsbMscDev.h"
#include "engine/QvUpdater.h"

using namespace qvtest;
namespace fs = std::filesystem;

namespace {

// Where the player can be seen at the moment. Hostlink and Updater show as volume E of the storage
// service, Recovery and Hid only through the matching Face, and Off through none of them.
enum class Where { Off, Hostlink, Updater, Recovery, Hid };

// The world: storage, recovery and hid services over one player, and a clock whose sleeps
// let the player's pending mode change happen.
class World : public qvplat::IBackend, public qvplat::IClock {
public:
    World() {
        // Drives 2 and 3 get 16 sectors of 2048 bytes, which is the 0x8000 their table rows state.
        // A table row holds the drive number, the type, the tag and the size in bytes.
        for (std::uint8_t n = 0; n < 6; ++n) m_player.AddDrive(n, n == 1 ? 512 : 2048, n == 2 || n == 3 ? 16 : 64);
        m_player.m_table = {{0, 1, 0x50, 0x10000}, {1, 0, 0x0A, 0x10000}, {2, 2, 0x0B, 0x8000},
                            {3, 2, 0x0C, 0x8000},  {4, 1, 0x60, 0x10000}, {5, 1, 0x70, 0x10000}};
    }
    const char* Name() const override { return "world"; }
    qvplat::IStorage& Storage() override { return m_storage; }
    qvplat::IHid& Hid() override { return m_hid; }
    qvplat::IRecovery& Recovery() override { return m_recovery; }
    // MTP and the shell play no part in this world, so both are passed on to the null backend.
    qvplat::IMtp& Mtp() override { return m_null->Mtp(); }
    qvplat::IShell& Shell() override { return m_null->Shell(); }
    qvplat::IClock& Clock() override { return *this; }

    // clock
    std::uint64_t NowMs() override { return m_now; }
    void SleepMs(std::uint32_t ms) override {
        // A token real pause, so that a command's worker thread runs while its caller polls
        // instead of the caller racing virtual time ahead.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        m_now += ms;
        // A pending time of 0 means that no change is due. It is cleared before Enter so that the
        // change happens once. A long sleep applies the change at its end: with one due in 100 ms,
        // a sleep of 500 enters the new mode at +500.
        if (m_pendingAt && m_now >= m_pendingAt) {
            m_pendingAt = 0;
            Enter(m_pending);
        }
    }

    void Enter(Where where) {
        m_where = where;
        // The old volume goes first in every case, so a player that is off or in its boot ROM has
        // no drive letter. The received count restarts too, so each boot ROM visit needs a whole
        // image of its own.
        m_storage.m_volumes.erase('E');
        m_received = 0;
        if (where == Where::Hostlink || where == Where::Updater) {
            m_player.m_vendor = where == Where::Updater ? "_Generic" : "Quillvex";
            m_player.m_product = where == Where::Updater ? "MSC Recovery    " : "SDK Device      ";
            FakeVolume v;
            // Commands sent to the volume come back into Answer, which lets the world see resets
            // before the player answers them.
            v.device = [this](const PassThrough& p) { return Answer(p); };
            v.usbInstanceId = where == Where::Updater ? "USB\\VID_F05A&PID_3702\\0001" : m_hostlinkId;
            m_storage.m_volumes['E'] = v;
        }
    }
    void After(std::uint32_t ms, Where where) {
        // There is one slot for a pending change, so a second call replaces the first one.
        m_pending = where;
        m_pendingAt = m_now + ms;
    }

    int Answer(const PassThrough& p) {
        const std::uint8_t* c = p.Cdb();
        // Reset commands are recorded whatever the player answers. They only schedule the
        // disappearance; what comes next waits in m_pendingLater until Settle. 0x31 sets nothing
        // there, so after that reset alone the player stays away.
        if (c[0] == 0xC1 && (c[1] == 0x42 || c[1] == 0x44 || c[1] == 0x31)) {
            m_resets.push_back(c[1]);
            // The player leaves the bus once the command has completed.
            After(100, Where::Off);
            if (c[1] == 0x42 && m_recoveryAfterReset) m_pendingLater = m_bootRom;
            if (c[1] == 0x44) m_pendingLater = Where::Updater;
        }
        return m_player.AnswerMsc(p);
    }

    // recovery and hid: the same boot ROM seen through either service.
    class Face : public qvplat::IRecovery, public qvplat::IHid {
    public:
        Face(World& world, bool hid) : m_world(world), m_isHid(hid) {}
        std::vector<std::string> EnumerateInterfaces() override {
            // Looking for devices is what makes the boot ROM appear. Either face may trigger it,
            // and the player then shows up only in the face that fits its new place.
            m_world.Settle();
            if (m_isHid && m_world.m_where == Where::Hid) return {"\\\\?\\hid#vid_f05a&pid_0b10#7&1a#{4d1e55b2}"};
            if (!m_isHid && m_world.m_where == Where::Recovery) return {"\\\\?\\usb#vid_f05a&pid_3700#1#{a441}"};
            return {};
        }
        int Open(const std::string&, qvplat::Handle& out) override {
            // An open fails unless the player is in this face's place at that moment, even if the
            // path was listed earlier.
            if (m_world.m_where != (m_isHid ? Where::Hid : Where::Recovery)) return ENOENT;
            out = 40;
            return 0;
        }
        int GetCaps(qvplat::Handle, qvplat::HidCaps& out) override {
            out = {1, 0xFF00, 65, 1025, 0};
            return 0;
        }
        int Write(qvplat::Handle, const std::uint8_t* data, std::size_t length, std::uint32_t,
                  std::size_t& written) override {
            written = length;
            if (m_isHid) {
                if (data[0] == 1) return 0;  // command report
                // The first byte of a HID report is its id and not image data, so a report of 1025
                // bytes counts as 1024. The recovery branch has no such byte and counts the full
                // length.
                m_world.m_received += length - 1;
            } else {
                m_world.m_received += length;
            }
            // Once the whole image has arrived, the player returns in updater mode 3 seconds
            // later. A further write after that point would set the 3 seconds anew.
            if (m_world.m_received >= m_world.m_imageSize && !m_world.m_neverReturn) m_world.After(3000, Where::Updater);
            return 0;
        }
        int Close(qvplat::Handle) override { return 0; }

    private:
        World& m_world;
        bool m_isHid;
    };

    // Applies the change that follows "off" (the boot ROM appearing) at once when asked.
    void Settle() {
        // Acts only when the player has really left the bus. Between the reset and the end of its
        // 100 ms the old mode is still in place and stays visible.
        if (m_where == Where::Off && m_pendingLater != Where::Off) {
            Enter(m_pendingLater);
            m_pendingLater = Where::Off;
        }
    }

    FakeStorage m_storage;
    Face m_recovery{*this, false};
    Face m_hid{*this, true};
    MscPlayer m_player;
    Where m_where = Where::Off;
    Where m_pending = Where::Off;
    Where m_pendingLater = Where::Off;
    Where m_bootRom = Where::Recovery;
    std::uint64_t m_pendingAt = 0;
    // Starts above zero, so that a due time computed from it can never be the 0 that stands for no
    // pending change.
    std::atomic<std::uint64_t> m_now{1000};
    std::uint64_t m_received = 0;
    // Equal to the size of the updater.sb that the fixture writes. If one changes without the
    // other, the switch to updater mode comes too early or not at all.
    std::uint64_t m_imageSize = 4096;
    bool m_recoveryAfterReset = true;
    bool m_neverReturn = false;
    std::vector<std::uint8_t> m_resets;
    std::string m_hostlinkId;
    std::unique_ptr<qvplat::IBackend> m_null = qvplat::CreateNullBackend();
};

using WorldBackend = World;

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto world = std::make_unique<WorldBackend>();
        // The globals take ownership of the world. This plain pointer stays valid until TearDown
        // installs another backend.
        m_world = world.get();
        g_globals.SetBackend(std::move(world));
        std::uint16_t vid = 0;
        std::uint16_t pid = 0;
        m_config.GetUsbVendorId(vid);
        m_config.GetUsbProductId(pid);
        // Built from the ids in the configuration, so the Hostlink volume carries the ids the
        // updater is set up with.
        m_world->m_hostlinkId = QvFormat("USB\\VID_%04X&PID_%04X\\0001", vid, pid);
        m_folder.Write("firmware.sb", 8192);
        m_folder.Write("updater.sb", 4096);
        m_updater = std::make_unique<CQvUpdater>(&m_config);
        m_updater->SetLogger(&m_logger);
        m_updater->SetProgress(&m_progress);
        m_updater->SetStopEvent(&m_stop);
    }
    void TearDown() override {
        // The updater goes first, while the world it works on still exists; replacing the backend
        // then destroys that world.
        m_updater.reset();
        g_globals.SetBackend(qvplat::CreateNullBackend());
    }
    // The engine's own lines, without the transport's command lines.
    std::vector<std::string> Lines() {
        std::vector<std::string> out;
        // Drops lines that begin with four blanks, or with three blanks and "Getting". Result
        // lines such as "  Done. (PASS)" have two blanks and stay.
        for (const std::string& l : m_logger.Lines())
            if (l.rfind("    ", 0) != 0 && l.rfind("   Getting", 0) != 0) out.push_back(l);
        return out;
    }
    // TRUE when `wanted` appears in the lines in this order (other lines may come between).
    static ::testing::AssertionResult InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
        // The index of the next wanted line. Each log line can satisfy one wanted line at most,
        // and lines that come too early are passed over: A then B is found in B, A, C, B. If the
        // log ends first, wanted[at] is the first line that was not found in its turn.
        std::size_t at = 0;
        for (const std::string& l : lines)
            if (at < wanted.size() && l == wanted[at]) ++at;
        if (at == wanted.size()) return ::testing::AssertionSuccess();
        std::string all;
        for (const std::string& l : lines) all += "\n  " + l;
        return ::testing::AssertionFailure() << "missing \"" << wanted[at] << "\" in:" << all;
    }

    ScratchFolder m_folder{"qv_engine"};
    WorldBackend* m_world = nullptr;
    CQvConfigInfo m_config;
    CQvTestLogger m_logger;
    CQvTestProgress m_progress;
    qvplat::QvEvent m_stop;
    std::unique_ptr<CQvUpdater> m_updater;
};

TEST_F(EngineTest, UpdaterModePlayerWithMethod0IsUsedAsItIs) {
    m_world->Enter(Where::Updater);
    m_config.SetSwitchMethod(0);
    EXPECT_EQ(m_updater->FindAndPrepareDevice(0), QV_OK);
    EXPECT_EQ(m_updater->GetDeviceMode(), DeviceModeUpdater);
    // The world records each reset it is sent, so an empty list shows that the player was not
    // restarted.
    EXPECT_TRUE(m_world->m_resets.empty());
    EXPECT_TRUE(InOrder(Lines(), {"Looking for any QVRX MSC, MTP, HID, or Recovery device.", "Found Updater MSC device.",
                                  "Found an UPDATER MSC device or a Hostlink MSC device that supports updating cmds."}));
}

TEST_F(EngineTest, Method1SendsAHostlinkPlayerThroughRecovery) {
    struct Case {
        Where bootRom;
        const char* found;
        const char* download;
    };
    const Case cases[] = {
        {Where::Recovery, "Found Player Recovery Class device.", "Downloading firmware to a Player Recovery Class device..."},
        {Where::Hid, "Found HID device.", "Downloading firmware to a HID device..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.found);
        // Both cases share one world and one logger, so the lines and resets of the first must not
        // count for the second.
        m_logger.Clear();
        m_world->m_resets.clear();
        m_world->m_bootRom = c.bootRom;
        // The path from here: reset 0x42, off after 100 ms, the boot ROM at the next device
        // search, 4096 image bytes written, and 3 seconds later volume E again in updater mode.
        m_world->Enter(Where::Hostlink);
        m_config.SetSwitchMethod(1);
        EXPECT_EQ(m_updater->FindAndPrepareDevice(0), QV_OK);
        EXPECT_EQ(m_updater->GetDeviceMode(), DeviceModeUpdater);
        EXPECT_EQ(m_world->m_resets, std::vector<std::uint8_t>{0x42});
        EXPECT_TRUE(InOrder(Lines(), {"Looking for any QVRX MSC, MTP, HID, or Recovery device.",
                                      "Found Hostlink MSC device.", "Trying to Reset To Recovery.",
                                      "Sending ResetToRecovery(0x42) cmd to MSC device. (PASS)",
                                      "Waiting for a Player Recovery Class device or a HID device...", c.found,
                                      c.download, "  Done. (PASS)", "Waitng for up to 2 minutes for a new Drive to mount...",
                                      "A new Drive mounted. Wait 10 seconds for it to stablize...",
                                      "Waiting for an UPDATER MSC device...", "Found Updater MSC device.",
                                      "The device should now be in a mode that supports updating."}));
        m_updater->CloseDevices();
    }
}

TEST_F(EngineTest, WaitForNewDriveLimitsAndStop) {
    // Taken while the player is off, so that volume E counts as new when it appears later in this
    // test.
    const std::uint32_t mask = g_globals.Storage().GetLogicalDrives();
    const std::uint64_t start = m_world->NowMs();
    m_updater->WaitForNewDrive(mask, true);
    EXPECT_EQ(Lines().back(), "No drive showed up after 3 minutes, so quit waiting.");
    EXPECT_GE(m_world->NowMs() - start, 180000u);
    // The upper bound leaves 2 seconds of virtual time beyond the 3 minutes for the last polling
    // step.
    EXPECT_LT(m_world->NowMs() - start, 182000u);

    // The event stays set for both remaining calls. With no drive the first wait ends; with a new
    // drive present, the wait for it to settle ends instead. The last log line tells the two
    // apart.
    m_stop.Set();
    m_updater->WaitForNewDrive(mask, false);
    EXPECT_EQ(Lines().back(), "Quit waiting for a new Drive to mount.");

    m_world->Enter(Where::Updater);
    m_updater->WaitForNewDrive(mask, false);
    EXPECT_EQ(Lines().back(), "Quit waiting for Drive to stablize.");
}

TEST_F(EngineTest, StopEventEndsTheSearch) {
    m_world->m_neverReturn = true;
    m_world->m_recoveryAfterReset = false;  // the player never shows up after the reset
    m_world->Enter(Where::Hostlink);
    m_config.SetSwitchMethod(1);
    m_stop.Set();
    // A search that was stopped is not an error: the result is QV_OK although nothing was found,
    // so the log line has to tell the difference.
    EXPECT_EQ(m_updater->FindAndPrepareDevice(0), QV_OK);
    EXPECT_EQ(Lines().back(), "Failed to find QVRX device connected.");
}

TEST_F(EngineTest, WaitMode1GivesUpAfterTenMinutesRetryingTheReset) {
    // A limited player takes the boot-drive erase and chip reset, and never comes back.
    m_world->m_player.m_protocolMajor = 2;
    m_world->Enter(Where::Hostlink);
    const std::uint64_t start = m_world->NowMs();
    EXPECT_EQ(m_updater->FindAndPrepareDevice(1), QV_E_DEVICE_NOT_CONNECTED);
    // Virtual time, so the ten minutes pass quickly. The bound of 800000 leaves room for a last
    // round of waiting that began before the limit.
    const std::uint64_t took = m_world->NowMs() - start;
    EXPECT_GE(took, 600000u);
    EXPECT_LT(took, 800000u);
    // The 0x42 attempt failed without reaching the player, as the world would have recorded it.
    // The later tries add nothing either, because after 0x31 the player is gone. In the last log
    // line below, 0xFFFFFFEA is the same 32-bit value as -22.
    EXPECT_EQ(m_world->m_resets, std::vector<std::uint8_t>{0x31});
    EXPECT_TRUE(InOrder(Lines(), {"Found Limited MSC device (SDK2.6xx).", "Trying to Reset To Recovery.",
                                  "Sending ResetToRecovery(0x42) cmd to MSC device. (FAIL)",
                                  "Trying to Erase BootManager and Reset Chip to force Recovery mode on Finch.",
                                  "Sending EraseLogicalDrive(BootManager) and ChipReset cmds to MSC device.",
                                  "Sending the ChipReset(0x31) command).",
                                  "Waiting for a Player Recovery Class device or a HID device...",
                                  "FAILED ResetToRecovery. Trying again...",
                                  "ERROR! Failed to InitializeDeviceInterface(). error: 0xFFFFFFEA(-22)"}));
}

// The scan's refused reset ends it with that code at once; the player stays open for the
// window to show.
TEST_F(EngineTest, LimitedPlayerStaysOpenInTheScan) {
    m_world->m_player.m_protocolMajor = 2;
    m_world->Enter(Where::Hostlink);
    // The same player as in the test before, but with wait mode 0: the refusal is returned at
    // once, and the erase and chip reset of wait mode 1 are not tried.
    EXPECT_EQ(m_updater->FindAndPrepareDevice(0), QV_E_NOT_SUPPORTED);
    EXPECT_EQ(m_updater->GetDeviceMode(), DeviceModeLimited);
    EXPECT_TRUE(m_updater->HasUsableDevice());
    EXPECT_TRUE(m_world->m_resets.empty());
}

TEST_F(EngineTest, NoDeviceAtAll) {
    EXPECT_EQ(m_updater->FindAndPrepareDevice(0), QV_OK);
    EXPECT_EQ(Lines().back(), "Failed to find QVRX device connected.");
    // Since the search returns QV_OK even with nothing connected, a caller has to ask this to know
    // whether there is a device.
    EXPECT_FALSE(m_updater->HasUsableDevice());
}

TEST_F(EngineTest, MissingFirmwareFileIsNotNoDevice) {
    // SetUp wrote this file, and a player is present, so the expected code can only be about the
    // missing file.
    fs::remove(m_folder.Path() / "firmware.sb");
    m_world->Enter(Where::Updater);
    EXPECT_EQ(m_updater->FindDevice(0), QV_E_OPEN_FIRMWARE_FILE);
}

// ---------------------------------------------------------------------------------------------
// The update run

class RunTest : public EngineTest {
protected:
    void SetUp() override {
        // The base has to run first, as it creates the world and the updater. With method 0 the
        // updater-mode player is taken without a reset, and clearing the log leaves only the lines
        // of the run itself.
        EngineTest::SetUp();
        m_world->Enter(Where::Updater);
        m_config.SetSwitchMethod(0);
        m_updater->SetStateFolder((m_folder.Path() / "state").string());
        ASSERT_EQ(m_updater->FindAndPrepareDevice(0), QV_OK);
        m_logger.Clear();
    }
    FakePlayer::Drive& Settings() { return m_world->m_player.m_drives[3]; }
    // The folder the player's copies are kept in (a run that does nothing finds it).
    fs::path Kept() {
        // No step is selected, but the run still identifies the player and so sets the kept
        // folder. The log is cleared afterwards, which means a test must look at its lines before
        // it calls this or SettingsFile.
        EXPECT_EQ(m_updater->UpdateDevice(0), QV_OK);
        EXPECT_FALSE(m_updater->KeptFolder().empty());
        m_logger.Clear();
        return m_updater->KeptFolder();
    }
    fs::path SettingsFile() { return Kept() / "settings.bin"; }
    // The lines of the run after the one that names the player.
    std::vector<std::string> RunLines() {
        std::vector<std::string> out;
        for (const std::string& l : Lines())
            if (l.rfind("Player identity:", 0) != 0) out.push_back(l);
        return out;
    }
};

TEST_F(RunTest, FirmwareOnlyWritesNoSettingsFile) {
    ASSERT_EQ(m_updater->UpdateDevice(0x0001), QV_OK);
    // Copied before SettingsFile is called below, because that call makes a run of its own and
    // clears the log.
    const auto lines = Lines();
    for (const std::string& l : lines) {
        EXPECT_NE(l, "Saving the Settings Drive to a file.");
        EXPECT_NE(l, "  FAIL");
        EXPECT_NE(l, " PASS");
    }
    EXPECT_FALSE(fs::exists(SettingsFile()));
    EXPECT_EQ(m_world->m_player.m_mediaErases, 0);
}

TEST_F(RunTest, SettingsSaveFailureStopsBeforeTheErase) {
    // Something in the way of the new file.
    const fs::path kept = Kept();
    // A folder that is not empty stands where the temporary file should go. It can neither be
    // opened for writing nor be removed by a plain remove.
    fs::create_directories(kept / "settings.bin.part" / "x");
    EXPECT_EQ(m_updater->UpdateDevice(0x0002), QV_E_WRITE_FIRMWARE_FILE);
    EXPECT_TRUE(InOrder(Lines(), {"Saving the Settings Drive to a file.", "  FAIL"}));
    EXPECT_EQ(m_world->m_player.m_mediaErases, 0);
}

TEST_F(RunTest, SettingsComeBackAfterTheErase) {
    // The pattern takes all 256 byte values before it repeats, so a drive left erased or filled
    // with one value cannot pass the comparison. The expected bytes are copied because the run
    // changes the drive itself.
    for (std::size_t i = 0; i < Settings().data.size(); ++i) Settings().data[i] = static_cast<std::uint8_t>(i * 3);
    const std::vector<std::uint8_t> before = Settings().data;
    ASSERT_EQ(m_updater->UpdateDevice(0x0004), QV_OK);
    EXPECT_EQ(Settings().data, before);
    EXPECT_FALSE(fs::exists(m_updater->KeptFolder() + "/settings.bin"));
    EXPECT_TRUE(InOrder(Lines(), {"Saving the Settings Drive to a file.", "Erasing entire media INCLUDING the Janus drive.",
                                  "Setting Allocation Table.", "Restoring the Settings Drive from a file."}));
}

TEST_F(RunTest, LeftoverSettingsFileIsTheLastGoodCopy) {
    // A run of an older version stopped after the erase: the drive is blank, the file beside
    // the kit holds the settings, and the record of the erase (which names no player) is beside
    // it. The player has no serial number: the blank drive of the copy's size makes it its own.
    std::ofstream(m_folder.Path() / "update.unfinished") << "erased";
    // The saved bytes differ from the 0xFF of the blank drive. If the run saved the drive first,
    // as it usually does, it would replace the only good copy with blanks, and the comparison
    // would fail.
    std::vector<char> saved(Settings().data.size());
    for (std::size_t i = 0; i < saved.size(); ++i) saved[i] = static_cast<char>(i * 7);
    {
        std::ofstream f(m_folder.Path() / "settings.bin", std::ios::binary);
        f.write(saved.data(), static_cast<std::streamsize>(saved.size()));
    }
    std::fill(Settings().data.begin(), Settings().data.end(), 0xFF);
    ASSERT_EQ(m_updater->UpdateDevice(0x0004), QV_OK);
    EXPECT_EQ(Settings().data, std::vector<std::uint8_t>(saved.begin(), saved.end()));
    EXPECT_FALSE(fs::exists(m_folder.Path() / "settings.bin"));
    EXPECT_FALSE(fs::exists(m_folder.Path() / "update.unfinished")) << "cleared once the copy is back";

    // A leftover of another size cannot be this drive's copy: it is never written back, it is
    // kept under another name, and the run saves and restores the drive as usual.
    const fs::path file = SettingsFile();
    {
        std::ofstream f(file, std::ios::binary);
        f.write(saved.data(), 100);
    }
    const std::vector<std::uint8_t> current = Settings().data;
    EXPECT_EQ(m_updater->UpdateDevice(0x0004), QV_OK);
    EXPECT_EQ(Settings().data, current);
    EXPECT_FALSE(fs::exists(file));
    const std::string aside = file.string() + ".unrestored-1";
    ASSERT_TRUE(fs::exists(aside));
    EXPECT_EQ(fs::file_size(aside), 100u);
    fs::remove(aside);
}

TEST_F(RunTest, StoreInitializationLines) {
    // Only the second of the two commands is refused, so the log has to show a pass followed by a
    // failure. The mask 0x00C0 is the two bits 0x40 and 0x80, one for each step.
    m_world->m_player.m_rejectOps = {0x43};
    EXPECT_NE(m_updater->UpdateDevice(0x00C0), QV_OK);
    // Compared as a whole and not with InOrder, so an additional line would fail as well.
    EXPECT_EQ(RunLines(), (std::vector<std::string>{"Sending Janus Init command.", " PASS",
                                                    "Sending DataStore Init command.", " FAIL"}));
}

TEST_F(RunTest, CopyFileTreeCountsWhatArrived) {
    CQvUsbMscDev* device = m_updater->GetMscDevice();
    ASSERT_NE(device, nullptr);
    const fs::path src = m_folder.Path() / "recover";
    const fs::path dst = m_folder.Path() / "out";
    fs::create_directories(src / "music");
    fs::create_directories(dst);
    std::ofstream(src / "a.txt") << "a";
    std::ofstream(src / "music" / "b.mp3") << "b";
    // The name alone is a legal file name, but joined to the target folder it makes a path too
    // long for the copy. That is why counting finds 3 files and copying reports 2.
    std::ofstream(src / "music" / std::string(240, 'n')) << "c";
    const std::uint32_t all = 0xFFFFFFFFu;
    const std::uint32_t counted = device->CopyFileTree(src.string(), dst.string(), "*.*", true, true, all);
    EXPECT_EQ(counted, 3u);
    const std::uint32_t copied = device->CopyFileTree(src.string(), dst.string(), "*.*", false, true, all);
    EXPECT_EQ(copied, 2u) << "the name that would overflow the path is not copied";
    EXPECT_TRUE(fs::exists(dst / "a.txt"));
    EXPECT_TRUE(fs::exists(dst / "music" / "b.mp3"));
    EXPECT_EQ(device->CopyFileTree(src.string(), dst.string(), "*.*", false, true, all), 0u)
        << "existing files are not overwritten";
    EXPECT_EQ(device->CopyFileTree(src.string(), dst.string(), "*.*", true, true, 0), 0u) << "mask 0 selects nothing";
    EXPECT_EQ(device->DeleteFiles(dst.string(), "*.txt"), 1u);
    // A folder that does not exist gives a count of 0.
    EXPECT_EQ(device->DeleteFiles((dst / "none").string(), "*.*"), 0u);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// A player whose table or drive replies describe drives it cannot have: the run stops with the
// refusal before anything is erased, or before a drive it does not list is touched.

class HostileRunTest : public RunTest {
protected:
    // The player's new table, read again the way a run's scan reads it.
    void Reopen(const std::vector<TableRow>& table) {
        m_world->m_player.m_table = table;
        // The device is closed and found again so that the new table is read. The recorded
        // commands are cleared after that scan, so DriveCommands counts only what the run sends. A
        // failed ASSERT leaves just this helper, not the test that called it.
        m_updater->CloseDevices();
        ASSERT_EQ(m_updater->FindAndPrepareDevice(0), QV_OK);
        m_logger.Clear();
        m_world->m_player.m_cdbs.clear();
    }
    int DriveCommands(std::uint8_t op, std::uint8_t drive) {
        int n = 0;
        // The length is checked first, so that the drive number in the third byte can be read.
        // Each match adds 1.
        for (const auto& c : m_world->m_player.m_cdbs) n += c.size() > 2 && c[0] == 0xC1 && c[1] == op && c[2] == drive;
        return n;
    }
};

TEST_F(HostileRunTest, SettingsDriveOfAnImpossibleSizeStopsTheRunBeforeTheErase) {
    // The first two sizes look harmless once multiplied in 64 bits: 0x4000000000000001 times 4
    // wraps to 4, and 0x0080000000000001 times 512 wraps to 512. They have to be refused by the
    // reported values, before the product is used. The third has a real geometry, but its table
    // size of 1 GiB is above the 16 MiB limit for a copy.
    struct Case {
        const char* what;
        std::uint64_t tableSize;        // the table's size of the settings drive
        std::uint64_t reportedSectors;  // 0: the drive reports its real geometry
        std::uint32_t reportedSize;
        const char* line;
    } cases[] = {
        {"sector count 0x4000000000000001 of 4 bytes", 0x4000, 0x4000000000000001ull, 4,
         "  Logical Drive 3 reports a sector size of 0x4(4); refused."},
        {"a count whose bytes wrap to 512", 0x4000, 0x0080000000000001ull, 512,
         "  Logical Drive 3 reports a sector count of 0x80000000000001(36028797018963969); refused."},
        {"a 1 GiB settings drive in the table", 0x40000000, 0, 0,
         "  The player's table gives the drive tagged 0x0c 0x40000000(1073741824) bytes, more than the "
         "0x1000000(16777216) a copy may take; refused, nothing was erased."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reopen({{0, 1, 0x50, 0x10000}, {1, 0, 0x0A, 0x10000}, {2, 2, 0x0B, 0x8000}, {3, 2, 0x0C, c.tableSize},
                {4, 1, 0x60, 0x10000}, {5, 1, 0x70, 0x10000}});
        m_world->m_player.m_capacityBytes = 8ull << 30;  // the media itself has the room
        FakePlayer::Drive& settings = Settings();
        // Set after Reopen, so the scan still met the real geometry and the run is the first to
        // see the false one.
        settings.hostile = c.reportedSectors != 0;
        settings.reportedSectors = c.reportedSectors;
        settings.reportedSectorSize = c.reportedSize;
        EXPECT_EQ(m_updater->UpdateDevice(0x0004), QV_E_BAD_DISK_INFO);
        EXPECT_TRUE(InOrder(Lines(), {c.line, "  FAIL"}));
        // Both counts matter: no erase of the media and no sector write to the settings drive.
        EXPECT_EQ(m_world->m_player.m_mediaErases, 0);
        EXPECT_EQ(DriveCommands(0x23, 3), 0);
        EXPECT_FALSE(fs::exists(SettingsFile()));
        // The drives outlive the case, so the false geometry is switched off before the next
        // Reopen scans the player.
        settings.hostile = false;
    }
}

TEST_F(HostileRunTest, ADriveTheTableDoesNotListIsNeitherErasedNorWritten) {
    const std::vector<TableRow> withoutJanus = {{0, 1, 0x50, 0x10000}, {1, 0, 0x0A, 0x10000}, {3, 2, 0x0C, 0x8000},
                                                {4, 1, 0x60, 0x10000}, {5, 1, 0x70, 0x10000}};
    struct Case {
        const char* what;
        std::vector<TableRow> atOpen;
        std::vector<TableRow> afterAllocation;
        // In the second case drive 1 was the Janus drive when the player was opened and is missing
        // from the table after the allocation. 0xFF in the first case names no listed drive, as
        // there was never a number to keep.
        std::uint8_t staleDrive;  // the drive number a kept record would name
    } cases[] = {
        {"the table never lists the Janus drive", withoutJanus, withoutJanus, 0xFF},
        {"the new table drops the Janus drive 1",
         {{0, 1, 0x50, 0x10000}, {1, 2, 0x0B, 0x8000}, {2, 0, 0x0A, 0x10000}, {3, 2, 0x0C, 0x8000},
          {4, 1, 0x60, 0x10000}, {5, 1, 0x70, 0x10000}},
         {{0, 1, 0x50, 0x10000}, {2, 0, 0x0A, 0x10000}, {3, 2, 0x0C, 0x8000}, {4, 1, 0x60, 0x10000},
          {5, 1, 0x70, 0x10000}},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reopen(c.atOpen);
        // The player switches to this table when the run sets the allocation, so drive numbers
        // remembered from the scan may be out of date from then on.
        m_world->m_player.m_tableAfterAllocation = c.afterAllocation;
        // The refusal comes after the allocation step, when the media has already been erased. The
        // saved settings file is then the only copy of the settings, which is why it must still
        // exist below.
        EXPECT_EQ(m_updater->UpdateDevice(0x0004), QV_E_DRIVE_NOT_IN_TABLE);
        const auto lines = Lines();
        EXPECT_TRUE(InOrder(lines, {"Setting Allocation Table.",
                                    "  The player's allocation table lists no drive tagged 0x0b (type 2); it is not "
                                    "touched."}));
        EXPECT_EQ(std::count(lines.begin(), lines.end(), QvFormat(" Erasing Logical Drive %d.", c.staleDrive)), 0);
        EXPECT_EQ(DriveCommands(0x2F, c.staleDrive), 0) << "no drive erase";
        EXPECT_EQ(DriveCommands(0x23, c.staleDrive), 0) << "no sector write";
        // The settings copy stays for the next run, which puts it back.
        const fs::path kept = m_updater->KeptFolder();
        ASSERT_FALSE(kept.empty());
        EXPECT_TRUE(fs::exists(kept / "settings.bin"));
        // Without this cleanup the next case would start with the changed table setting, and its
        // run would find a leftover copy and the record of an unfinished update.
        m_world->m_player.m_tableAfterAllocation.clear();
        fs::remove(kept / "settings.bin");
        fs::remove(kept / "update.unfinished");
    }
}
