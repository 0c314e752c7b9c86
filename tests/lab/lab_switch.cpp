// Run inside the lab machine: moves a served player through its modes over the real kernel with
// the Linux backend's services, the way the update engine does: reset to recovery (SCSI through
// sg/sd, or the MTP operation through usbfs), the updater image to the recovery-class device
// (libusb bulk pieces) or the HID device (hidraw reports), and the updater-mode drive found.
// Prints "CHECK <name>: PASS|FAIL <detail>"; the exit status is the number of failures.
//
//   lab_switch msc|hid|mtp UPDATER-FILE
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "config/QvConfigInfo.h"
#include "config/QvProduct.h"
#include "transport/ddi/QvDdiCommands.h"
#include "transport/scsi/QvScsi_Nt.h"
#include "emulator/QvEmuPlayer.h"
#include "foundation/QvGlobals.h"
#include "platform/linux/QvLinuxBackend.h"
#include "support/QvTestOwner.h"

namespace {
int g_failed = 0;
bool Check(const std::string& name, bool ok, const std::string& detail = "") {
    std::printf("CHECK %s: %s %s\n", name.c_str(), ok ? "PASS" : "FAIL", detail.c_str());
    std::fflush(stdout);
    if (!ok) ++g_failed;
    return ok;
}
void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

template <typename F>
bool WaitFor(int seconds, F ready) {
    for (int i = 0; i < seconds * 4; ++i) {
        if (ready()) return true;
        Sleep(250);
    }
    return false;
}

void Le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string how = argv[1];
    std::vector<std::uint8_t> file, image;
    if (FILE* f = std::fopen(argv[2], "rb")) {
        std::uint8_t buf[65536];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) file.insert(file.end(), buf, buf + n);
        std::fclose(f);
    }
    qvemu::Version3 pv, cv;
    if (!Check("updater-image", qvemu::ParseFirmwareFile(file, image, pv, cv) && !image.empty())) return g_failed;

    g_globals.SetBackend(qvlinux::CreateLinuxBackend());
    CQvConfigInfo config;
    CQvTestOwner owner;
    owner.m_config = &config;
    owner.m_resourceEnabled = false;
    qvplat::IBackend& os = g_globals.Backend();

    if (how == "mtp") {
        std::vector<qvplat::MtpDeviceEntry> list;
        WaitFor(20, [&] { return os.Mtp().Enumerate(list) == 0 && !list.empty(); });
        if (!Check("mtp-found", !list.empty())) return g_failed;
        Check("mtp-manufacturer", list[0].manufacturer.rfind("Quillvex", 0) == 0, "\"" + list[0].manufacturer + "\"");
        Check("mtp-canonical-name", list[0].canonicalName.find(QvFormat("vid_%04x&pid_%04x", qvproduct::kUsbVendorId, qvproduct::kUsbProductId)) != std::string::npos, list[0].canonicalName);
        qvplat::Handle h = qvplat::kInvalidHandle;
        if (!Check("mtp-open-session", os.Mtp().Open(list[0].id, h) == 0)) return g_failed;
        auto op = [&](std::uint16_t code, std::vector<std::uint32_t> params, std::uint8_t* resp) {
            std::uint8_t cmd[34] = {};
            cmd[0] = static_cast<std::uint8_t>(code);
            cmd[1] = static_cast<std::uint8_t>(code >> 8);
            Le32(cmd + 2, static_cast<std::uint32_t>(params.size()));
            for (std::size_t i = 0; i < params.size(); ++i) Le32(cmd + 6 + 4 * i, params[i]);
            Le32(cmd + 26, 3);
            return os.Mtp().SendCommand(h, cmd, resp);
        };
        std::uint8_t resp[30];
        const int e = op(0x97F5, {0xFE, 7}, resp);
        Check("mtp-updater-version", e == 0 && resp[0] == 0x01 && resp[1] == 0x20,
              QvFormat("err %d code 0x%02x%02x", e, resp[1], resp[0]));
        const int r = op(0x97F3, {}, resp);
        Check("mtp-reset-to-recovery", r == 0 && resp[0] == 0x01 && resp[1] == 0x20, QvFormat("err %d", r));
        os.Mtp().Close(h);
    } else {
        CQvScsi_Nt scsi(&owner);
        const QvResult found = scsi.FindDriveLetter(0, 0);
        if (!Check("hostlink-found", found == 0, QvFormat("%d", found))) return g_failed;
        CQvResetToRecovery reset;
        const QvResult r = scsi.SendDdiCommand(reset);
        Check("reset-to-recovery-command", r == 0, QvFormat("%d", r));
        scsi.Close();
    }

    if (how == "hid") {
        std::vector<std::string> paths;
        WaitFor(20, [&] {
            paths = os.Hid().EnumerateInterfaces();
            for (const auto& p : paths)
                if (p.find(QvFormat("vid_%04x&pid_%04x", qvproduct::kUsbVendorId, qvproduct::kHidRecoveryPid1)) != std::string::npos)
                    return true;
            return false;
        });
        std::string path;
        for (const auto& p : paths)
            if (p.find("hid#vid_") != std::string::npos) path = p;
        if (!Check("hid-found", !path.empty(), path)) return g_failed;
        qvplat::Handle h = qvplat::kInvalidHandle;
        if (!Check("hid-open", os.Hid().Open(path, h) == 0)) return g_failed;
        qvplat::HidCaps caps;
        os.Hid().GetCaps(h, caps);
        const std::size_t L = caps.outputReportByteLength;
        Check("hid-output-report-length", L == 1025, QvFormat("%d", static_cast<int>(L)));
        if (L < 32) return g_failed;
        std::vector<std::uint8_t> report(L, 0xDB);
        report[0] = 1;
        std::memcpy(report.data() + 1, "BLTC", 4);
        Le32(report.data() + 1 + 4, 1);
        Le32(report.data() + 1 + 8, static_cast<std::uint32_t>(image.size()));
        std::memset(report.data() + 1 + 12, 0, 4);
        report[1 + 15] = 0x02;
        for (int i = 0; i < 4; ++i) report[1 + 16 + i] = static_cast<std::uint8_t>(image.size() >> (24 - 8 * i));
        std::memset(report.data() + 1 + 20, 0, 11);
        std::size_t written = 0;
        int e = os.Hid().Write(h, report.data(), L, 5000, written);
        bool ok = e == 0 && written == L;
        for (std::size_t off = 0; ok && off < image.size(); off += L - 1) {
            std::fill(report.begin(), report.end(), 0xFF);
            report[0] = 2;
            const std::size_t n = std::min(L - 1, image.size() - off);
            std::memcpy(report.data() + 1, image.data() + off, n);
            e = os.Hid().Write(h, report.data(), L, 5000, written);
            ok = e == 0 && written == L;
        }
        Check("hid-download", ok, QvFormat("err %d written %d", e, static_cast<int>(written)));
        os.Hid().Close(h);
    } else {
        std::vector<std::string> paths;
        WaitFor(20, [&] {
            paths = os.Recovery().EnumerateInterfaces();
            return !paths.empty();
        });
        if (!Check("recovery-found", !paths.empty())) return g_failed;
        qvplat::Handle h = qvplat::kInvalidHandle;
        if (!Check("recovery-open", os.Recovery().Open(paths[0], h) == 0, paths[0])) return g_failed;
        bool ok = true;
        int e = 0;
        std::size_t written = 0;
        for (std::size_t off = 0; ok && off < image.size(); off += 4096) {
            const std::size_t n = std::min<std::size_t>(4096, image.size() - off);
            e = os.Recovery().Write(h, image.data() + off, n, 1000, written);
            ok = e == 0 && written == n;
        }
        Check("recovery-download", ok, QvFormat("err %d written %d", e, static_cast<int>(written)));
        os.Recovery().Close(h);
    }

    CQvScsi_Nt scsi(&owner);
    QvResult u = -22;
    WaitFor(30, [&] { return (u = scsi.FindDriveLetter(0, 1)) == 0; });
    Check("updater-drive-found", u == 0, QvFormat("%d", u));
    return g_failed;
}
