// The devices that are not mass storage, against platform services whose answers the input
// chooses: the recovery-class download and the HID download of the updater image (the image
// itself from the input, the HID capabilities, each write's result and the count it reports
// written), and the MTP session (the device list and every 30-byte response record). Checked:
// no write hands the service more bytes than the device's report or piece can hold, and each
// byte handed over is readable (the copy below is what a sanitizer watches).
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "QvFuzzCheck.h"
#include "config/QvConfigInfo.h"
#include "device/mtp/QvMtpDevice.h"
#include "device/recovery/QvRecoveryDev.h"
#include "firmware/QvFwComponent.h"
#include "foundation/QvGlobals.h"
#include "foundation/QvVersionInfo.h"
#include "support/QvFakeStorage.h"
#include "support/QvTestOwner.h"

namespace {

class Services : public qvplat::IRecovery, public qvplat::IHid, public qvplat::IMtp {
public:
    QvFuzzInput* in = nullptr;
    qvplat::HidCaps caps;
    bool hid = false;

    // recovery and hid
    std::vector<std::string> EnumerateInterfaces() override {
        if (hid) return {"\\\\?\\hid#vid_f05a&pid_0b10#7&1a2b#{4d1e55b2-f16f-11cf-88cb-001111000030}"};
        return {"\\\\?\\usb#vid_f05a&pid_3700#1#{a441a6e1-ec62-46fb-9989-2cd78f1aaa34}"};
    }
    int Open(const std::string&, qvplat::Handle& out) override {
        out = 7;
        return in->Byte() == 0xEE ? EACCES : 0;
    }
    int GetCaps(qvplat::Handle, qvplat::HidCaps& out) override {
        out = caps;
        return 0;
    }
    int Write(qvplat::Handle, const std::uint8_t* data, std::size_t length, std::uint32_t, std::size_t& written) override {
        QV_FUZZ_CHECK(length <= (hid ? caps.outputReportByteLength : 4096u));
        m_last.assign(data, data + length);
        const std::uint8_t how = in->Byte();
        if (how == 0xEE) return EIO;
        if (how == 0xED) return ETIMEDOUT;
        // The count the device reports: mostly all of it, else whatever it says.
        written = how < 0xC0 ? length : in->U32();
        return 0;
    }
    int Close(qvplat::Handle) override { return 0; }

    // mtp
    int Enumerate(std::vector<qvplat::MtpDeviceEntry>& out) override {
        out.clear();
        const std::uint8_t n = in->Byte() % 3;
        for (std::uint8_t i = 0; i < n; ++i) {
            const std::vector<std::uint8_t> maker = in->Bytes(in->Byte() % 24);
            out.push_back({std::to_string(i), std::string(maker.begin(), maker.end()),
                           i == 0 ? "usb#vid_f05a&pid_3701#1" : "usb#vid_f05a&pid_3702#2", (in->Byte() & 1) != 0});
        }
        return 0;
    }
    int SendCommand(qvplat::Handle, const std::uint8_t* command34, std::uint8_t* response30) override {
        m_last.assign(command34, command34 + 34);
        const std::vector<std::uint8_t> r = in->Bytes(30);
        std::copy(r.begin(), r.end(), response30);
        return in->Byte() == 0xEE ? -1 : 0;
    }

private:
    std::vector<std::uint8_t> m_last;
};

class Backend : public qvplat::IBackend {
public:
    const char* Name() const override { return "fuzz"; }
    qvplat::IStorage& Storage() override { return m_null->Storage(); }
    qvplat::IHid& Hid() override { return m_services; }
    qvplat::IRecovery& Recovery() override { return m_services; }
    qvplat::IMtp& Mtp() override { return m_services; }
    qvplat::IShell& Shell() override { return m_null->Shell(); }
    qvplat::IClock& Clock() override { return m_clock; }
    Services m_services;
    qvtest::FakeClock m_clock;
    std::unique_ptr<qvplat::IBackend> m_null = qvplat::CreateNullBackend();
};

// The updater image lives in a folder of this process; the current folder (the fuzzer's
// paths) stays as it is.
std::filesystem::path Folder() {
    return std::filesystem::temp_directory_path() / ("qv_fuzz_usb_" + std::to_string(::getpid()));
}

const std::vector<QvDriveTableEntry>& Table() {
    static const std::vector<QvDriveTableEntry> table = [] {
        std::vector<QvDriveTableEntry> t = CQvConfigInfo::ProductDriveTable();
        for (QvDriveTableEntry& e : t)
            if (!e.fileName.empty()) e.fileName = (Folder() / e.fileName).string();
        return t;
    }();
    return table;
}

Backend* Install() {
    static Backend* backend = [] {
        std::filesystem::create_directories(Folder());
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(Folder(), ec);
        });
        auto b = std::make_unique<Backend>();
        Backend* raw = b.get();
        g_globals.SetBackend(std::move(b));
        return raw;
    }();
    return backend;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Backend* backend = Install();
    QvFuzzInput in(data, size);
    Services& s = backend->m_services;
    s.in = &in;
    const std::uint8_t what = in.Byte() % 3;
    if (what < 2) {
        // The updater image: its length, then its bytes (a pattern past the input's end).
        const std::uint32_t length = (in.Byte() | static_cast<std::uint32_t>(in.Byte()) << 8) * 2u;
        std::vector<std::uint8_t> image = in.Bytes(length);
        for (std::size_t i = image.size(); i < length; ++i) image.push_back(static_cast<std::uint8_t>(i * 13));
        CQvFwComponent::ForgetLoadedFiles();
        std::ofstream(Folder() / "updater.sb", std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        s.hid = what == 1;
        s.caps.inputReportByteLength = static_cast<std::uint16_t>(in.Byte() | in.Byte() << 8);
        s.caps.outputReportByteLength = static_cast<std::uint16_t>(in.Byte() | in.Byte() << 8);
        s.caps.usagePage = 0xFF00;
        s.caps.usage = 1;
        CQvConfigInfo config(Table());
        CQvTestOwner owner;
        owner.m_config = &config;
        if (s.hid) {
            CQvHidDevice device(&owner);
            if (device.Open() == QV_OK) (void)device.Download();
            (void)device.Close();
        } else {
            CQvRecoveryDev device(&owner);
            if (device.Open() == QV_OK) (void)device.Download();
            (void)device.Close();
        }
    } else {
        CQvMtpDevice device("Quillvex", 0xF05A, 0x3701);
        CQvVersionInfo version;
        while (in.Left() > 0 && device.IsConnected()) {
            switch (in.Byte() % 4) {
                case 0:
                    (void)device.GetUpdaterVersion(version);
                    break;
                case 1:
                    (void)device.ResetToUpdater();
                    break;
                case 2:
                    (void)device.ResetToRecovery();
                    break;
                default:
                    (void)device.EraseBootManagerAndReset();
                    break;
            }
        }
    }
    s.in = nullptr;
    return 0;
}
