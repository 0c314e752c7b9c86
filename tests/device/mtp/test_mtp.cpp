// MTP device control against a fake of the platform's mtp service: which device is kept, the
// command records that reach it and how responses are read.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/mtp/QvMtpDevice.h"
#include "foundation/QvGlobals.h"
#include "foundation/QvVersionInfo.h"

using Bytes = std::vector<std::uint8_t>;

namespace {

class FakeMtp : public qvplat::IMtp {
public:
    std::vector<qvplat::MtpDeviceEntry> m_devices;
    std::string m_openedId;
    std::vector<Bytes> m_commands;
    Bytes m_response = Bytes(30, 0);  // answered to every command (code at 0)
    int m_sendError = 0;
    int m_open = 0;

    int Enumerate(std::vector<qvplat::MtpDeviceEntry>& out) override {
        out = m_devices;
        return 0;
    }
    int Open(const std::string& id, qvplat::Handle& out) override {
        m_openedId = id;
        ++m_open;
        out = 9;
        return 0;
    }
    int SendCommand(qvplat::Handle, const std::uint8_t* command34, std::uint8_t* response30) override {
        m_commands.emplace_back(command34, command34 + 34);
        for (int i = 0; i < 30; ++i) EXPECT_EQ(response30[i], 0) << "the response record is zeroed first";
        std::copy(m_response.begin(), m_response.end(), response30);
        return m_sendError;
    }
    int Close(qvplat::Handle) override {
        --m_open;
        return 0;
    }
    void RespondOk(std::vector<std::uint32_t> params = {}) {
        m_response.assign(30, 0);
        m_response[0] = 0x01;
        m_response[1] = 0x20;
        m_response[2] = static_cast<std::uint8_t>(params.size());
        for (std::size_t i = 0; i < params.size(); ++i)
            for (int b = 0; b < 4; ++b) m_response[6 + 4 * i + b] = static_cast<std::uint8_t>(params[i] >> (8 * b));
    }
};

class Backend : public qvplat::IBackend {
public:
    const char* Name() const override { return "fake"; }
    qvplat::IStorage& Storage() override { return m_null->Storage(); }
    qvplat::IHid& Hid() override { return m_null->Hid(); }
    qvplat::IRecovery& Recovery() override { return m_null->Recovery(); }
    qvplat::IMtp& Mtp() override { return m_mtp; }
    qvplat::IShell& Shell() override { return m_null->Shell(); }
    qvplat::IClock& Clock() override { return m_null->Clock(); }
    FakeMtp m_mtp;
    std::unique_ptr<qvplat::IBackend> m_null = qvplat::CreateNullBackend();
};

class MtpTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto backend = std::make_unique<Backend>();
        m_mtp = &backend->m_mtp;
        g_globals.SetBackend(std::move(backend));
    }
    void TearDown() override { g_globals.SetBackend(qvplat::CreateNullBackend()); }
    static qvplat::MtpDeviceEntry Entry(std::string id, std::string maker, std::string name, bool vendor = true) {
        return {std::move(id), std::move(maker), std::move(name), vendor};
    }
    FakeMtp* m_mtp = nullptr;
};

TEST_F(MtpTest, DeviceMatch) {
    struct Case {
        const char* what;
        std::vector<qvplat::MtpDeviceEntry> devices;
        std::string kept;  // empty: no player
    };
    const std::string name = "\\\\?\\usb#vid_f05a&pid_3701#0001#{6ac27878-a6fa-4155-ba85-f98f491d4f33}";
    const Case cases[] = {
        {"exact", {Entry("a", "Quillvex", name)}, "a"},
        {"trailing blanks and case", {Entry("a", "QUILLVEX   ", name)}, "a"},
        {"leading blank does not match", {Entry("a", " Quillvex", name)}, ""},
        {"Vid/Pid in upper case", {Entry("a", "Quillvex", "\\\\?\\USB#VID_F05A&PID_3701#0001")}, "a"},
        {"other product passed over",
         {Entry("a", "Quillvex", "usb#vid_f05a&pid_3702#1"), Entry("b", "Quillvex", name), Entry("c", "Quillvex", name)},
         "b"},
        {"other maker passed over", {Entry("a", "Other", name), Entry("b", "quillvex", name)}, "b"},
        {"maker's device without vendor commands ends the search",
         {Entry("a", "Quillvex", name, false), Entry("b", "Quillvex", name)}, ""},
        {"unreadable names are empty", {Entry("a", "", ""), Entry("b", "Quillvex", "")}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_mtp->m_devices = c.devices;
        m_mtp->m_openedId.clear();
        {
            CQvMtpDevice device("Quillvex", 0xF05A, 0x3701);
            EXPECT_EQ(device.IsConnected(), !c.kept.empty());
            EXPECT_EQ(m_mtp->m_openedId, c.kept);
        }
        EXPECT_EQ(m_mtp->m_open, 0) << "the destructor closes the device";
    }
}

TEST_F(MtpTest, CommandRecordsAndResponses) {
    m_mtp->m_devices = {Entry("a", "Quillvex", "usb#vid_f05a&pid_3701#1")};
    CQvMtpDevice device("Quillvex", 0xF05A, 0x3701);
    ASSERT_TRUE(device.IsConnected());

    m_mtp->RespondOk();
    EXPECT_EQ(device.ResetToRecovery(), QV_OK);
    EXPECT_EQ(device.ResetToUpdater(), QV_OK);
    m_mtp->RespondOk({3, 10, 7});
    CQvVersionInfo version;
    EXPECT_EQ(device.GetUpdaterVersion(version), QV_OK);
    EXPECT_EQ(version.GetMajor(), 3);
    EXPECT_EQ(version.GetMinor(), 10);
    EXPECT_EQ(version.GetRevision(), 7);

    auto record = [](std::uint16_t op, std::vector<std::uint32_t> params) {
        Bytes r(34, 0);
        r[0] = static_cast<std::uint8_t>(op);
        r[1] = static_cast<std::uint8_t>(op >> 8);
        r[2] = static_cast<std::uint8_t>(params.size());
        for (std::size_t i = 0; i < params.size(); ++i)
            for (int b = 0; b < 4; ++b) r[6 + 4 * i + b] = static_cast<std::uint8_t>(params[i] >> (8 * b));
        r[26] = 3;
        return r;
    };
    ASSERT_EQ(m_mtp->m_commands.size(), 3u);
    EXPECT_EQ(m_mtp->m_commands[0], record(0x97F3, {}));
    EXPECT_EQ(m_mtp->m_commands[1], record(0x97F4, {0}));
    EXPECT_EQ(m_mtp->m_commands[2], record(0x97F5, {0xFE, 7}));
}

TEST_F(MtpTest, FailedOperations) {
    m_mtp->m_devices = {Entry("a", "Quillvex", "usb#vid_f05a&pid_3701#1")};
    CQvMtpDevice device("Quillvex", 0xF05A, 0x3701);
    CQvVersionInfo version;
    version.SetMajor(1, false);

    m_mtp->m_response.assign(30, 0);
    m_mtp->m_response[0] = 0x19;  // 0x2019: busy
    m_mtp->m_response[1] = 0x20;
    EXPECT_EQ(device.ResetToRecovery(), QV_E_NOT_SUPPORTED);
    EXPECT_EQ(device.GetUpdaterVersion(version), QV_E_NOT_SUPPORTED);
    EXPECT_EQ(version.GetMajor(), 1) << "a failed query leaves the record alone";

    m_mtp->RespondOk();
    m_mtp->m_sendError = -5;  // the call itself failed
    EXPECT_EQ(device.ResetToUpdater(), QV_E_NOT_SUPPORTED);
    m_mtp->m_commands.clear();
    EXPECT_EQ(device.EraseBootManagerAndReset(), 1);
    ASSERT_EQ(m_mtp->m_commands.size(), 2u);
    EXPECT_EQ(m_mtp->m_commands[0][0] | m_mtp->m_commands[0][1] << 8, 0x97F2);
    EXPECT_EQ(m_mtp->m_commands[1][0] | m_mtp->m_commands[1][1] << 8, 0x97F1);
}

TEST_F(MtpTest, NoPlayerSendsNothing) {
    CQvMtpDevice device("Quillvex", 0xF05A, 0x3701);
    EXPECT_FALSE(device.IsConnected());
    EXPECT_EQ(device.ResetToUpdater(), QV_E_NOT_SUPPORTED);
    EXPECT_EQ(device.ResetToRecovery(), QV_E_NOT_SUPPORTED);
    EXPECT_EQ(device.EraseBootManagerAndReset(), 1);
    EXPECT_TRUE(m_mtp->m_commands.empty());
}

}  // namespace
