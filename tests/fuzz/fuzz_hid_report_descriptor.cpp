// HID report descriptors as hidraw hands them over, and the HID_ID line of a uevent.
#include <cerrno>

#include "QvFuzzCheck.h"
#include "platform/linux/QvLinuxHid.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qvplat::HidCaps caps;
    const int r = qvlinux::ParseReportDescriptor(data, size, caps);
    QV_FUZZ_CHECK(r == 0 || r == EINVAL);
    std::uint16_t vid = 0, pid = 0;
    (void)qvlinux::ParseHidId(std::string(reinterpret_cast<const char*>(data), size), vid, pid);
    (void)qvlinux::HidNodeOfPath(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
