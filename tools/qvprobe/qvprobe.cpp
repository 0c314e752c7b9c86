// qvprobe: prints what the Linux backend sees, the first thing to run when a player is not
// found: disks with their letters, SCSI vendor and product, USB identity and mount points;
// HID, recovery-class and MTP candidates.
//
//   qvprobe [--sysfs DIR] [--mountinfo FILE]
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config/QvProduct.h"
#include "platform/linux/QvLinuxBackend.h"
#include "platform/QvPlatform.h"
#include "platform/linux/QvLinuxStorage.h"

namespace {

// Works from one snapshot, so the disks, letters and mounts printed here belong to the same
// moment. Letters are joined to disks by index, mounts by device number.
void PrintDisks(qvlinux::LinuxStorage& storage) {
    const auto s = storage.TakeSnapshot();
    std::printf("Disks (%zu):\n", s.disks.size());
    for (std::size_t i = 0; i < s.disks.size(); ++i) {
        const auto& d = s.disks[i];
        // The dash stays when no letter points to this disk. If several do, the last one in the
        // list is printed.
        std::string letter = "-";
        for (const auto& l : s.letters)
            if (l.diskIndex == static_cast<int>(i))
                letter = std::string(1, l.letter) + ":";
        // Sizes are counted in sectors of 512 bytes, so 2048 of them make one MiB. The division
        // rounds down: 4095 sectors print as 1 MiB.
        std::printf("  [%zu] %-8s %-3s %s%s size %llu MiB  vendor \"%s\" product \"%s\"\n", i,
                    d.name.c_str(), letter.c_str(), d.removable ? "removable" : "fixed",
                    d.readOnly ? " read-only" : "",
                    static_cast<unsigned long long>(d.sizeSectors / 2048), d.vendor.c_str(),
                    d.model.c_str());
        if (d.usb.present) {
            // Vendor and product must both match. This is the identity of the player as a disk;
            // its other identities are marked in the list of USB devices in main.
            const bool product = d.usb.vendorId == qvproduct::kUsbVendorId &&
                                 d.usb.productId == qvproduct::kUsbProductId;
            std::printf("        USB VID_%04X&PID_%04X serial \"%s\" at %s%s\n", d.usb.vendorId,
                        d.usb.productId, d.usb.serial.c_str(), d.usb.busPort.c_str(),
                        product ? "  <- the player's identity" : "");
        } else {
            std::printf("        not on USB\n");
        }
        // The number of the disk itself goes in first, so that a file system mounted from a disk
        // without partitions is found too.
        std::vector<std::string> devs{d.devNumber};
        for (const auto& p : d.partitions) {
            std::printf("        partition %d %s start %llu size %llu MiB\n", p.number,
                        p.name.c_str(), static_cast<unsigned long long>(p.startSector),
                        static_cast<unsigned long long>(p.sizeSectors / 2048));
            devs.push_back(p.devNumber);
        }
        // Comparing device numbers instead of names finds a mount whatever path its source was
        // given as, and a partition mounted in two places prints two lines.
        for (const auto& m : s.mounts)
            for (const auto& dev : devs)
                if (m.devNumber == dev)
                    std::printf("        mounted %s on %s (%s)\n", m.source.c_str(),
                                m.mountPoint.c_str(), m.fsType.c_str());
    }
    std::printf("Letters:");
    // A letter without a volume name is shown by its device number. The joined text is a temporary
    // that lives until printf returns, so its pointer is valid for the call.
    for (const auto& l : s.letters)
        std::printf(
            " %c:=%s", l.letter,
            l.volumeName.empty() ? ("dev " + l.volumeDevNumber).c_str() : l.volumeName.c_str());
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    qvlinux::LinuxOptions options;
    for (int i = 1; i < argc; ++i) {
        // An option without a value after it fails this test and ends in the usage text.
        if (std::strcmp(argv[i], "--sysfs") == 0 && i + 1 < argc) {
            options.sysfsRoot = argv[++i];
        } else if (std::strcmp(argv[i], "--mountinfo") == 0 && i + 1 < argc) {
            options.mountInfoPath = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--sysfs DIR] [--mountinfo FILE]\n", argv[0]);
            return 2;
        }
    }
    auto backend = qvlinux::CreateLinuxBackend(options);
    // TakeSnapshot is called on the Linux class, hence the cast. It is not checked at run time and
    // relies on the backend having been made by CreateLinuxBackend just above. The reference is
    // good for as long as backend lives.
    auto& storage = static_cast<qvlinux::LinuxStorage&>(backend->Storage());
    std::printf(
        "Player identity: USB VID_%04X&PID_%04X (MTP PID_%04X), recovery VID_%04X&PID_%04X, "
        "HID recovery PID_%04X/%04X/%04X\n",
        qvproduct::kUsbVendorId, qvproduct::kUsbProductId, qvproduct::kMtpProductId,
        qvproduct::kRecoveryVendorId, qvproduct::kRecoveryProductId, qvproduct::kHidRecoveryPid1,
        qvproduct::kHidRecoveryPid2, qvproduct::kHidRecoveryPid3);
    PrintDisks(storage);

    // The port path names a player on a production line: `qvupdater --port PATH`.
    const auto usb = backend->Shell().EnumerateUsbDevices();
    std::printf("USB devices (%zu):\n", usb.size());
    for (const auto& d : usb) {
        using namespace qvproduct;
        // A player changes its USB identity with its mode. The first vendor counts with the disk,
        // the MTP or one of three HID recovery products; the recovery vendor counts with its own
        // product alone, so a mixed pair is not marked.
        const bool player =
            (d.vendorId == kUsbVendorId && (d.productId == kUsbProductId || d.productId == kMtpProductId ||
                                            d.productId == kHidRecoveryPid1 || d.productId == kHidRecoveryPid2 ||
                                            d.productId == kHidRecoveryPid3)) ||
            (d.vendorId == kRecoveryVendorId && d.productId == kRecoveryProductId);
        std::printf("  port %-10s VID_%04X&PID_%04X \"%s\"%s\n", d.port.c_str(), d.vendorId, d.productId,
                    d.description.c_str(), player ? "  <- a player" : "");
    }

    const auto hid = backend->Hid().EnumerateInterfaces();
    std::printf("HID devices (%zu):\n", hid.size());
    for (const auto& p : hid) std::printf("  %s\n", p.c_str());

    const auto rec = backend->Recovery().EnumerateInterfaces();
    std::printf("Recovery-class devices (%zu):\n", rec.size());
    for (const auto& p : rec) std::printf("  %s\n", p.c_str());

    // Without this test a machine where USB access failed would look like one with no MTP device
    // connected.
    if (!backend->Shell().IsMtpCapable()) {
        std::printf("MTP devices: USB access is not available (libusb could not start)\n");
    } else {
        std::vector<qvplat::MtpDeviceEntry> mtp;
        backend->Mtp().Enumerate(mtp);
        std::printf("MTP devices (%zu):\n", mtp.size());
        for (const auto& e : mtp)
            std::printf("  %s manufacturer \"%s\" %s\n", e.id.c_str(), e.manufacturer.c_str(),
                        e.canonicalName.c_str());
    }
    // The privilege is just reported. Missing rights or an empty list do not change the exit
    // status, which is 0 once the options are accepted.
    std::printf("Update privilege (root or CAP_SYS_RAWIO): %s\n",
                backend->Shell().HasUpdatePrivilege() ? "yes" : "no");
    return 0;
}
