// HID service on hidraw: the present hidraw nodes with the USB identity of their device, the
// report lengths from the report descriptor, writes of output reports with a time-out.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/QvPlatform.h"
#include "platform/linux/QvLinuxSysfs.h"

namespace qvlinux {

// Report lengths in bytes as the device's reports go over the wire with their leading report
// number byte (hidraw takes that byte in every write, 0 when the device numbers no reports).
// Usage and usage page are those of the first top-level collection. Malformed descriptors give
// EINVAL.
int ParseReportDescriptor(const std::uint8_t* data, std::size_t length, qvplat::HidCaps& out);

// "\\?\hid#vid_xxxx&pid_xxxx#<node>#{4d1e55b2-f16f-11cf-88cb-001111000030}", lower-case hex.
std::string FormatHidPath(std::uint16_t vid, std::uint16_t pid, const std::string& node);
// The hidraw node named by an interface path (or by "/dev/hidrawN"); empty when the path names
// no hidraw node.
std::string HidNodeOfPath(const std::string& path);
// Vendor and product from a HID uevent's HID_ID line ("HID_ID=0003:0000F05A:00000B10").
bool ParseHidId(const std::string& uevent, std::uint16_t& vid, std::uint16_t& pid);

class LinuxHid final : public qvplat::IHid {
public:
    LinuxHid(std::string sysfsRoot, std::string devRoot);
    ~LinuxHid() override;
    std::vector<std::string> EnumerateInterfaces() override;
    int Open(const std::string& path, qvplat::Handle& out) override;
    int GetCaps(qvplat::Handle h, qvplat::HidCaps& out) override;
    int Write(qvplat::Handle h, const std::uint8_t* data, std::size_t length,
              std::uint32_t timeoutMs, std::size_t& written) override;
    int Close(qvplat::Handle h) override;
    void SetPortFilter(const PortFilter* ports) { m_ports = ports; }

private:
    int FdOf(qvplat::Handle h);
    const PortFilter* m_ports = nullptr;
    std::string m_sysfsRoot;
    std::string m_devRoot;
    std::mutex m_mutex;
    std::map<qvplat::Handle, int> m_fds;
    qvplat::Handle m_next = 1;
};

}  // namespace qvlinux
