// The recovery-class and HID recovery devices against small fakes of the platform's recovery
// and hid services: the pieces and reports that reach the device, the path rules, the
// failures of a write.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "config/QvConfigInfo.h"
#include "config/QvProduct.h"
#include "device/recovery/QvRecoveryDev.h"
#include "foundation/QvGlobals.h"
#include "support/QvFakeStorage.h"
#include "support/QvTestOwner.h"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

struct WriteScript {
    int error = 0;            // returned by the write
    std::size_t shortBy = 0;  // bytes fewer than asked
};

// One fake serving both the recovery and the hid service.
class FakeDevices : public qvplat::IRecovery, public qvplat::IHid {
public:
    std::vector<std::string> m_paths;
    std::vector<std::string> m_unopenable;
    qvplat::HidCaps m_caps{1, 0xFF00, 65, 65, 0};
    int m_capsError = 0;
    std::vector<Bytes> m_writes;
    std::vector<std::uint32_t> m_timeouts;
    std::vector<WriteScript> m_script;  // per write, in order; later writes succeed
    std::vector<std::string> m_opened;
    int m_open = 0;

    std::vector<std::string> EnumerateInterfaces() override { return m_paths; }
    int Open(const std::string& path, qvplat::Handle& out) override {
        for (const auto& p : m_unopenable)
            if (p == path) return EACCES;
        bool known = false;
        for (const auto& p : m_paths) known = known || p == path;
        if (!known) return ENOENT;
        m_opened.push_back(path);
        ++m_open;
        out = 7;
        return 0;
    }
    int GetCaps(qvplat::Handle, qvplat::HidCaps& out) override {
        if (m_capsError) return m_capsError;
        out = m_caps;
        return 0;
    }
    int Write(qvplat::Handle, const std::uint8_t* data, std::size_t length, std::uint32_t timeoutMs,
              std::size_t& written) override {
        m_writes.emplace_back(data, data + length);
        m_timeouts.push_back(timeoutMs);
        const std::size_t i = m_writes.size() - 1;
        const WriteScript s = i < m_script.size() ? m_script[i] : WriteScript{};
        written = s.error ? 0 : length - s.shortBy;
        return s.error;
    }
    int Close(qvplat::Handle) override {
        --m_open;
        return 0;
    }
};

class Backend : public qvplat::IBackend {
public:
    const char* Name() const override { return "fake"; }
    qvplat::IStorage& Storage() override { return m_null->Storage(); }
    qvplat::IHid& Hid() override { return m_devices; }
    qvplat::IRecovery& Recovery() override { return m_devices; }
    qvplat::IMtp& Mtp() override { return m_null->Mtp(); }
    qvplat::IShell& Shell() override { return m_null->Shell(); }
    qvplat::IClock& Clock() override { return m_clock; }
    FakeDevices m_devices;
    qvtest::FakeClock m_clock;
    std::unique_ptr<qvplat::IBackend> m_null = qvplat::CreateNullBackend();
};

// An image that no layout rule recognizes is sent whole.
Bytes Image(std::size_t size) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(0x80 | (i * 7 % 100));
    return b;
}

class RecoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto backend = std::make_unique<Backend>();
        m_backend = backend.get();
        g_globals.SetBackend(std::move(backend));
        m_folder = fs::temp_directory_path() / ("qv_recovery_" + std::to_string(::getpid()));
        fs::create_directories(m_folder);
        m_previous = fs::current_path();
        fs::current_path(m_folder);
        m_owner.m_config = &m_config;
    }
    void TearDown() override {
        fs::current_path(m_previous);
        fs::remove_all(m_folder);
        g_globals.SetBackend(qvplat::CreateNullBackend());
    }
    void WriteUpdater(const Bytes& image) {
        std::ofstream f(m_folder / "updater.sb", std::ios::binary);
        f.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    FakeDevices& Devices() { return m_backend->m_devices; }
    static std::string HidPath(const char* vid, const char* pid, bool upper = false) {
        return upper ? std::string("\\\\?\\HID#VID_") + vid + "&PID_" + pid + "#7&1A2B#{4D1E55B2-F16F-11CF-88CB-001111000030}"
                     : std::string("\\\\?\\hid#vid_") + vid + "&pid_" + pid + "#7&1a2b#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    }

    Backend* m_backend = nullptr;
    CQvConfigInfo m_config;
    CQvTestOwner m_owner;
    fs::path m_folder;
    fs::path m_previous;
};

TEST_F(RecoveryTest, PiecesOf4096WithAShortLastOne) {
    struct Case {
        std::size_t size;
        std::vector<std::size_t> pieces;
    };
    const Case cases[] = {{8192, {4096, 4096}}, {8193, {4096, 4096, 1}}, {100, {100}}, {4096, {4096}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const Bytes image = Image(c.size);
        WriteUpdater(image);
        Devices().m_paths = {"\\\\?\\usb#vid_f05a&pid_3700#1#{a441a6e1-ec62-46fb-9989-2cd78f1aaa34}"};
        Devices().m_writes.clear();
        CQvRecoveryDev device(&m_owner);
        ASSERT_EQ(device.Open(), QV_OK);
        EXPECT_EQ(device.GetDevicePath(), Devices().m_paths[0]);
        ASSERT_EQ(device.Download(), QV_OK);
        ASSERT_EQ(Devices().m_writes.size(), c.pieces.size());
        Bytes sent;
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            EXPECT_EQ(Devices().m_writes[i].size(), c.pieces[i]);
            EXPECT_EQ(Devices().m_timeouts[i], 1000u);
            sent.insert(sent.end(), Devices().m_writes[i].begin(), Devices().m_writes[i].end());
        }
        EXPECT_EQ(sent, image);
    }
}

TEST_F(RecoveryTest, WriteFailures) {
    WriteUpdater(Image(3 * 4096));
    Devices().m_paths = {"\\\\?\\usb#vid_f05a&pid_3700#1#{a441a6e1-ec62-46fb-9989-2cd78f1aaa34}"};
    struct Case {
        WriteScript script;
        QvResult expected;
    };
    const Case cases[] = {{{0, 10}, QV_E_WRITE_FIRMWARE_FILE}, {{ETIMEDOUT, 0}, QV_E_DEVICE_TIMEOUT},
                          {{EIO, 0}, QV_E_WRITE_FIRMWARE_FILE}};
    for (const Case& c : cases) {
        Devices().m_writes.clear();
        Devices().m_script = {{}, c.script};
        CQvRecoveryDev device(&m_owner);
        ASSERT_EQ(device.Open(), QV_OK);
        EXPECT_EQ(device.Download(), c.expected);
        EXPECT_EQ(Devices().m_writes.size(), 2u) << "the failing piece ends the download";
    }
}

TEST_F(RecoveryTest, RecoveryOpenFailures) {
    // No device at all.
    CQvRecoveryDev none(&m_owner);
    EXPECT_EQ(none.Open(), QV_E_NO_RECOVERY_DEVICE);
    // A device but no updater file and no bound copy.
    Devices().m_paths = {"\\\\?\\usb#vid_f05a&pid_3700#1#{a441a6e1-ec62-46fb-9989-2cd78f1aaa34}"};
    CQvRecoveryDev noFile(&m_owner);
    EXPECT_EQ(noFile.Open(), QV_E_OPEN_FIRMWARE_FILE);
    // An updater shorter than its header is refused before anything is sent.
    WriteUpdater(Image(95));
    CQvRecoveryDev shortFile(&m_owner);
    EXPECT_EQ(shortFile.Open(), QV_E_READ_FIRMWARE_FILE);
    EXPECT_TRUE(Devices().m_writes.empty());
    // The first interface that opens is used.
    WriteUpdater(Image(96));
    Devices().m_paths.insert(Devices().m_paths.begin(), "\\\\?\\usb#locked");
    Devices().m_unopenable = {"\\\\?\\usb#locked"};
    CQvRecoveryDev second(&m_owner);
    EXPECT_EQ(second.Open(), QV_OK);
    EXPECT_EQ(second.GetDevicePath(), Devices().m_paths[1]);
}

TEST_F(RecoveryTest, HidReportsFor100ByteImage) {
    const Bytes image = Image(100);
    WriteUpdater(image);
    Devices().m_paths = {HidPath("f05a", "0b11")};
    CQvHidDevice device(&m_owner);
    ASSERT_EQ(device.Open(), QV_OK);
    ASSERT_EQ(device.Download(), QV_OK);
    ASSERT_EQ(Devices().m_writes.size(), 3u);
    for (const Bytes& w : Devices().m_writes) EXPECT_EQ(w.size(), 65u);
    for (std::uint32_t t : Devices().m_timeouts) EXPECT_EQ(t, 5000u);

    Bytes command(65, 0xDB);
    const Bytes block = {1,   'B', 'L', 'T', 'C', 1, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 100,
                         0,   0,   0,   0,   0,   0, 0, 0, 0, 0,   0};
    std::copy(block.begin(), block.end(), command.begin());
    EXPECT_EQ(Devices().m_writes[0], command);

    Bytes first(1, 2);
    first.insert(first.end(), image.begin(), image.begin() + 64);
    EXPECT_EQ(Devices().m_writes[1], first);
    Bytes second(1, 2);
    second.insert(second.end(), image.begin() + 64, image.end());
    second.resize(65, 0xFF);
    EXPECT_EQ(Devices().m_writes[2], second);
}

TEST_F(RecoveryTest, HidCommandReportCarriesSizeBothWays) {
    WriteUpdater(Image(0x12345));
    Devices().m_paths = {HidPath("f05a", "0b10")};
    Devices().m_caps.outputReportByteLength = 1025;
    CQvHidDevice device(&m_owner);
    ASSERT_EQ(device.Open(), QV_OK);
    ASSERT_EQ(device.Download(), QV_OK);
    const Bytes& c = Devices().m_writes.at(0);
    EXPECT_EQ(Bytes(c.begin() + 9, c.begin() + 13), (Bytes{0x45, 0x23, 0x01, 0x00}));
    EXPECT_EQ(Bytes(c.begin() + 17, c.begin() + 21), (Bytes{0x00, 0x01, 0x23, 0x45}));
    EXPECT_EQ(c[32], 0xDB);
    EXPECT_EQ(Devices().m_writes.size(), 1u + (0x12345 + 1023) / 1024);
}

TEST_F(RecoveryTest, HidPathLetterCaseRules) {
    WriteUpdater(Image(96));
    struct Case {
        std::string path;
        bool accepted;
    };
    const Case cases[] = {
        {HidPath("f05a", "0b10"), true},
        {HidPath("F05A", "0B12", true), true},             // all upper case
        {"\\\\?\\hid#vid_F05A&pid_0b10#7&1a2b#{x}", false},  // lower-case prefix, upper-case ID
        {HidPath("f05a", "0b13"), false},                   // not a recovery product
        {HidPath("f05b", "0b10"), false},                   // another vendor
        {"\\\\?\\usb#vid_f05a&pid_0b10#7&1a2b#{x}", false},  // not a HID interface
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Devices().m_paths = {c.path};
        CQvHidDevice device(&m_owner);
        EXPECT_EQ(device.Open(), c.accepted ? QV_OK : QV_E_NO_HID_DEVICE);
    }
}

TEST_F(RecoveryTest, HidOpenFailures) {
    WriteUpdater(Image(96));
    Devices().m_paths = {HidPath("f05a", "0b10")};
    {
        Devices().m_capsError = EIO;
        CQvHidDevice device(&m_owner);
        EXPECT_EQ(device.Open(), QV_E_NO_RECOVERY_DEVICE);
        Devices().m_capsError = 0;
    }
    {
        Devices().m_caps.outputReportByteLength = 31;  // too short for the command report
        CQvHidDevice device(&m_owner);
        EXPECT_EQ(device.Open(), QV_E_NO_RECOVERY_DEVICE);
    }
    EXPECT_EQ(Devices().m_open, 0) << "every handle is closed again";
}

TEST_F(RecoveryTest, HidWriteFailuresStopTheDownload) {
    WriteUpdater(Image(300));
    Devices().m_paths = {HidPath("f05a", "0b10")};
    struct Case {
        std::vector<WriteScript> script;
        QvResult expected;
        std::size_t writes;
    };
    const Case cases[] = {{{{ETIMEDOUT, 0}}, QV_E_DEVICE_TIMEOUT, 1},
                          {{{}, {}, {0, 1}}, QV_E_WRITE_FIRMWARE_FILE, 3},
                          {{{}, {}, {}, {}, {}, {EIO, 0}}, QV_E_WRITE_FIRMWARE_FILE, 6}};
    for (const Case& c : cases) {
        Devices().m_writes.clear();
        Devices().m_script = c.script;
        CQvHidDevice device(&m_owner);
        ASSERT_EQ(device.Open(), QV_OK);
        EXPECT_EQ(device.Download(), c.expected);
        EXPECT_EQ(Devices().m_writes.size(), c.writes);
    }
}

}  // namespace
