#include "platform/linux/QvLinuxHid.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/linux/QvLinuxSysfs.h"

namespace fs = std::filesystem;

namespace qvlinux {

int ParseReportDescriptor(const std::uint8_t* data, std::size_t length, qvplat::HidCaps& out) {
    out = qvplat::HidCaps{};
    struct Globals {
        std::uint32_t usagePage = 0, reportSize = 0, reportCount = 0, reportId = 0;
    };
    Globals g;
    std::vector<Globals> stack;
    std::map<std::uint32_t, std::uint64_t> bits[3];  // input, output, feature: bits per report id
    bool usesIds = false;
    std::uint32_t firstUsage = 0;
    bool haveUsage = false, haveTop = false;
    int depth = 0;
    std::size_t i = 0;
    while (i < length) {
        const std::uint8_t prefix = data[i++];
        if (prefix == 0xFE) {  // long item: size, tag, data
            if (i + 2 > length)
                return EINVAL;
            const std::size_t size = data[i];
            i += 2 + size;
            if (i > length)
                return EINVAL;
            continue;
        }
        std::size_t size = prefix & 3;
        if (size == 3)
            size = 4;
        if (i + size > length)
            return EINVAL;
        std::uint32_t value = 0;
        for (std::size_t k = 0; k < size; ++k)
            value |= static_cast<std::uint32_t>(data[i + k]) << (8 * k);
        i += size;
        const int type = (prefix >> 2) & 3;
        const int tag = prefix >> 4;
        if (type == 0) {  // main
            switch (tag) {
                case 0x8:
                    bits[0][g.reportId] += static_cast<std::uint64_t>(g.reportSize) * g.reportCount;
                    break;
                case 0x9:
                    bits[1][g.reportId] += static_cast<std::uint64_t>(g.reportSize) * g.reportCount;
                    break;
                case 0xB:
                    bits[2][g.reportId] += static_cast<std::uint64_t>(g.reportSize) * g.reportCount;
                    break;
                case 0xA:
                    if (depth == 0 && !haveTop) {
                        haveTop = true;
                        out.usagePage = static_cast<std::uint16_t>(
                            haveUsage && firstUsage > 0xFFFF ? firstUsage >> 16 : g.usagePage);
                        out.usage = static_cast<std::uint16_t>(firstUsage & 0xFFFF);
                    }
                    ++depth;
                    break;
                case 0xC:
                    if (depth == 0)
                        return EINVAL;
                    --depth;
                    break;
                default:
                    break;
            }
            haveUsage = false;  // local items end with each main item
            firstUsage = 0;
        } else if (type == 1) {  // global
            switch (tag) {
                case 0x0:
                    g.usagePage = value;
                    break;
                case 0x7:
                    g.reportSize = value;
                    break;
                case 0x8:
                    if (value == 0 || value > 255)
                        return EINVAL;
                    g.reportId = value;
                    usesIds = true;
                    break;
                case 0x9:
                    g.reportCount = value;
                    break;
                case 0xA:
                    stack.push_back(g);
                    break;
                case 0xB:
                    if (stack.empty())
                        return EINVAL;
                    g = stack.back();
                    stack.pop_back();
                    break;
                default:
                    break;
            }
        } else if (type == 2) {  // local
            if (tag == 0x0 && !haveUsage) {
                firstUsage = size == 4 ? value : value & 0xFFFF;
                haveUsage = true;
            }
        }
    }
    (void)usesIds;
    std::uint16_t* lengths[3] = {&out.inputReportByteLength, &out.outputReportByteLength,
                                 &out.featureReportByteLength};
    for (int t = 0; t < 3; ++t) {
        std::uint64_t longest = 0;
        for (const auto& [id, n] : bits[t]) longest = std::max(longest, (n + 7) / 8);
        if (longest == 0)
            continue;
        longest += 1;  // the report number byte
        *lengths[t] = static_cast<std::uint16_t>(std::min<std::uint64_t>(longest, 0xFFFF));
    }
    return 0;
}

std::string FormatHidPath(std::uint16_t vid, std::uint16_t pid, const std::string& node) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "\\\\?\\hid#vid_%04x&pid_%04x#%s#{4d1e55b2-f16f-11cf-88cb-001111000030}", vid,
                  pid, node.c_str());
    return text;
}

namespace {
bool IsHidrawName(const std::string& s) {
    if (s.size() <= 6 || s.compare(0, 6, "hidraw") != 0)
        return false;
    return std::all_of(s.begin() + 6, s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
}  // namespace

std::string HidNodeOfPath(const std::string& path) {
    if (path.rfind("/dev/", 0) == 0) {
        const std::string name = path.substr(5);
        return IsHidrawName(name) ? name : std::string();
    }
    // The third '#'-separated field.
    std::vector<std::string> fields;
    std::string cur;
    for (char c : path) {
        if (c == '#') {
            fields.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    fields.push_back(cur);
    if (fields.size() < 4)
        return {};
    return IsHidrawName(fields[2]) ? fields[2] : std::string();
}

bool ParseHidId(const std::string& uevent, std::uint16_t& vid, std::uint16_t& pid) {
    std::istringstream in(uevent);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("HID_ID=", 0) != 0)
            continue;
        unsigned bus = 0;
        unsigned long v = 0, p = 0;
        if (std::sscanf(line.c_str() + 7, "%x:%lx:%lx", &bus, &v, &p) != 3)
            return false;
        if (v > 0xFFFF || p > 0xFFFF)
            return false;
        vid = static_cast<std::uint16_t>(v);
        pid = static_cast<std::uint16_t>(p);
        return true;
    }
    return false;
}

LinuxHid::LinuxHid(std::string sysfsRoot, std::string devRoot)
    : m_sysfsRoot(std::move(sysfsRoot)), m_devRoot(std::move(devRoot)) {}

LinuxHid::~LinuxHid() {
    for (auto& [h, fd] : m_fds) ::close(fd);
}

std::vector<std::string> LinuxHid::EnumerateInterfaces() {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(fs::path(m_sysfsRoot) / "class" / "hidraw", ec), end;
         !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end(), CompareKernelNames);
    std::vector<std::string> out;
    for (const auto& name : names) {
        const std::string uevent = ReadKernelFile(m_sysfsRoot + "/class/hidraw/" + name + "/device/uevent");
        std::uint16_t vid = 0, pid = 0;
        if (!IsHidrawName(name) || !ParseHidId(uevent, vid, pid))
            continue;
        if (m_ports && !m_ports->port.empty() &&
            !m_ports->Allows(FindUsbParent(m_sysfsRoot + "/class/hidraw/" + name + "/device").busPort))
            continue;
        out.push_back(FormatHidPath(vid, pid, name));
    }
    return out;
}

int LinuxHid::Open(const std::string& path, qvplat::Handle& out) {
    out = qvplat::kInvalidHandle;
    const std::string node = HidNodeOfPath(path);
    if (node.empty())
        return ENOENT;
    const int fd = ::open((m_devRoot + "/" + node).c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return errno;
    std::lock_guard<std::mutex> lock(m_mutex);
    out = m_next++;
    m_fds[out] = fd;
    return 0;
}

int LinuxHid::FdOf(qvplat::Handle h) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_fds.find(h);
    return it == m_fds.end() ? -1 : it->second;
}

int LinuxHid::GetCaps(qvplat::Handle h, qvplat::HidCaps& out) {
    out = qvplat::HidCaps{};
    const int fd = FdOf(h);
    if (fd < 0)
        return EBADF;
    int size = 0;
    if (::ioctl(fd, HIDIOCGRDESCSIZE, &size) != 0)
        return errno;
    if (size <= 0 || size > HID_MAX_DESCRIPTOR_SIZE)
        return EINVAL;
    hidraw_report_descriptor desc{};
    desc.size = static_cast<__u32>(size);
    if (::ioctl(fd, HIDIOCGRDESC, &desc) != 0)
        return errno;
    return ParseReportDescriptor(desc.value, desc.size, out);
}

int LinuxHid::Write(qvplat::Handle h, const std::uint8_t* data, std::size_t length,
                    std::uint32_t timeoutMs, std::size_t& written) {
    written = 0;
    const int fd = FdOf(h);
    if (fd < 0)
        return EBADF;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left < 0)
            return ETIMEDOUT;
        pollfd p{fd, POLLOUT, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return errno;
        if (r == 0)
            return ETIMEDOUT;
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL))
            return ENODEV;
        const ssize_t w = ::write(fd, data, length);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno == EAGAIN) {
            ::usleep(1000);  // the device's queue is full; try again shortly
            continue;
        }
        if (w < 0)
            return errno;
        written = static_cast<std::size_t>(w);
        return 0;
    }
}

int LinuxHid::Close(qvplat::Handle h) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_fds.find(h);
    if (it == m_fds.end())
        return EBADF;
    ::close(it->second);
    m_fds.erase(it);
    return 0;
}

}  // namespace qvlinux
