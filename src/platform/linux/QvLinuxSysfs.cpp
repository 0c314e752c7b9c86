#include "platform/linux/QvLinuxSysfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace qvlinux {

std::string Trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

std::string ReadKernelFile(const std::string& path) {
    // Plain reads: a device that leaves while its attributes are read makes read() fail with
    // ENODEV, which the C++ stream buffers turn into an exception.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

std::string ReadAttribute(const std::string& path) { return Trim(ReadKernelFile(path)); }

namespace {

std::uint64_t ToU64(const std::string& s) {
    if (s.empty())
        return 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    return end && *end == '\0' ? v : 0;
}

bool ParseHex16(const std::string& s, std::uint16_t& out) {
    if (s.empty() || s.size() > 4)
        return false;
    char* end = nullptr;
    const unsigned long v = std::strtoul(s.c_str(), &end, 16);
    if (!end || *end != '\0')
        return false;
    out = static_cast<std::uint16_t>(v);
    return true;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

namespace {

// The family of a name: the first two characters of its leading run of non-digits ("sd" of
// "sdaa", "nv" of "nvme0n1", "a" of "a01b", "" of a name that starts with a digit).
std::string KernelNameFamily(const std::string& name) {
    std::size_t n = 0;
    while (n < name.size() && n < 2 && !IsDigit(name[n])) ++n;
    return name.substr(0, n);
}

// -1, 0 or 1: the names as runs of digits (by value) and runs of other characters (by length,
// then alphabetically); a digit run comes before another run.
int CompareRuns(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = IsDigit(a[i]), db = IsDigit(b[j]);
        if (da != db)
            return da ? -1 : 1;
        std::size_t ie = i, je = j;
        while (ie < a.size() && IsDigit(a[ie]) == da) ++ie;
        while (je < b.size() && IsDigit(b[je]) == db) ++je;
        if (da) {
            // By value without converting: leading zeros dropped, then by length and digits.
            std::size_t za = i, zb = j;
            while (za + 1 < ie && a[za] == '0') ++za;
            while (zb + 1 < je && b[zb] == '0') ++zb;
            if (ie - za != je - zb)
                return ie - za < je - zb ? -1 : 1;
            if (const int c = a.compare(za, ie - za, b, zb, je - zb))
                return c < 0 ? -1 : 1;
        } else {
            if (ie - i != je - j)
                return ie - i < je - j ? -1 : 1;
            if (const int c = a.compare(i, ie - i, b, j, je - j))
                return c < 0 ? -1 : 1;
        }
        i = ie;
        j = je;
    }
    const std::size_t ra = a.size() - i, rb = b.size() - j;
    return ra == rb ? 0 : ra < rb ? -1 : 1;
}

}  // namespace

bool CompareKernelNames(const std::string& a, const std::string& b) {
    // A strict weak order for std::sort: by family, then by runs within the family (runs of
    // letters by length first, so that sdz comes before sdaa), and, where the runs are equal
    // in value ("sda1" and "sda01"), by the plain text.
    const std::string fa = KernelNameFamily(a), fb = KernelNameFamily(b);
    if (fa != fb)
        return fa < fb;
    if (const int c = CompareRuns(a, b))
        return c < 0;
    return a < b;
}

bool PortFilter::Allows(const std::string& devicePort) const {
    return port.empty() || qvplat::IsBelowPort(devicePort, port);
}

std::vector<qvplat::UsbDeviceEntry> EnumerateUsbDevices(const std::string& sysfsRoot) {
    std::vector<qvplat::UsbDeviceEntry> out;
    std::error_code ec;
    for (fs::directory_iterator it(fs::path(sysfsRoot) / "bus" / "usb" / "devices", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!qvplat::IsUsbPortPath(name))
            continue;
        qvplat::UsbDeviceEntry e;
        e.port = name;
        const std::string dir = it->path().string();
        if (!ParseHex16(ReadAttribute(dir + "/idVendor"), e.vendorId) ||
            !ParseHex16(ReadAttribute(dir + "/idProduct"), e.productId))
            continue;
        e.description = ReadAttribute(dir + "/product");
        out.push_back(e);
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.port < b.port; });
    return out;
}

UsbIdentity FindUsbParent(const std::string& sysfsDevicePath) {
    UsbIdentity id;
    std::error_code ec;
    fs::path p = fs::weakly_canonical(sysfsDevicePath, ec);
    if (ec)
        return id;
    for (; !p.empty() && p != p.root_path(); p = p.parent_path()) {
        if (!fs::exists(p / "idVendor", ec) || !fs::exists(p / "idProduct", ec))
            continue;
        if (!ParseHex16(ReadAttribute((p / "idVendor").string()), id.vendorId))
            return {};
        if (!ParseHex16(ReadAttribute((p / "idProduct").string()), id.productId))
            return {};
        id.serial = ReadAttribute((p / "serial").string());
        id.busPort = p.filename().string();
        id.present = true;
        return id;
    }
    return id;
}

std::vector<DiskEntry> EnumerateDisks(const std::string& sysfsRoot) {
    std::vector<DiskEntry> disks;
    std::error_code ec;
    const fs::path blockDir = fs::path(sysfsRoot) / "block";
    for (fs::directory_iterator it(blockDir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path dir = it->path();
        DiskEntry d;
        d.name = dir.filename().string();
        d.devNumber = ReadAttribute((dir / "dev").string());
        d.removable = ReadAttribute((dir / "removable").string()) == "1";
        d.readOnly = ReadAttribute((dir / "ro").string()) == "1";
        d.sizeSectors = ToU64(ReadAttribute((dir / "size").string()));
        if (fs::exists(dir / "device", ec)) {
            d.vendor = ReadAttribute((dir / "device" / "vendor").string());
            d.model = ReadAttribute((dir / "device" / "model").string());
            d.usb = FindUsbParent((dir / "device").string());
        }
        if (d.devNumber.empty())
            continue;
        if (d.sizeSectors == 0 && !d.IsLetterCandidate())
            continue;
        for (fs::directory_iterator pit(dir, ec), pend; !ec && pit != pend; pit.increment(ec)) {
            const fs::path pdir = pit->path();
            if (!fs::is_directory(pdir, ec))
                continue;
            const std::string number = ReadAttribute((pdir / "partition").string());
            if (number.empty())
                continue;
            PartitionEntry pe;
            pe.name = pdir.filename().string();
            pe.number = static_cast<int>(ToU64(number));
            pe.devNumber = ReadAttribute((pdir / "dev").string());
            pe.startSector = ToU64(ReadAttribute((pdir / "start").string()));
            pe.sizeSectors = ToU64(ReadAttribute((pdir / "size").string()));
            d.partitions.push_back(pe);
        }
        ec.clear();
        std::sort(
            d.partitions.begin(), d.partitions.end(),
            [](const PartitionEntry& x, const PartitionEntry& y) { return x.number < y.number; });
        disks.push_back(std::move(d));
    }
    std::sort(disks.begin(), disks.end(), [](const DiskEntry& x, const DiskEntry& y) {
        return CompareKernelNames(x.name, y.name);
    });
    return disks;
}

std::string UnescapeMountField(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' &&
            field[i + 1] <= '3' && field[i + 2] >= '0' && field[i + 2] <= '7' &&
            field[i + 3] >= '0' && field[i + 3] <= '7') {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

std::vector<MountEntry> ParseMountInfo(const std::string& text) {
    // id parent major:minor root mountpoint options [optional fields...] - fstype source superopts
    std::vector<MountEntry> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::vector<std::string> fields;
        std::string w;
        while (f >> w) fields.push_back(w);
        if (fields.size() < 7)
            continue;
        std::size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-") ++dash;
        if (dash + 1 >= fields.size())
            continue;
        MountEntry m;
        m.devNumber = fields[2];
        m.mountPoint = UnescapeMountField(fields[4]);
        m.fsType = fields[dash + 1];
        if (dash + 2 < fields.size())
            m.source = UnescapeMountField(fields[dash + 2]);
        out.push_back(std::move(m));
    }
    return out;
}

MountEntry RootMount(const std::vector<MountEntry>& mounts, const std::string& rootDevNumber) {
    MountEntry root;
    bool listed = false;
    for (const auto& m : mounts)
        if (m.mountPoint == "/") {
            root = m;  // the last mount on "/" is the visible one
            listed = true;
        }
    if (listed || rootDevNumber.empty())
        return root;
    root.devNumber = rootDevNumber;
    root.mountPoint = "/";
    for (const auto& m : mounts)
        if (m.devNumber == rootDevNumber) {
            root.fsType = m.fsType;
            root.source = m.source;
            break;
        }
    return root;
}

std::vector<LetterEntry> AssignLetters(const std::vector<DiskEntry>& disks,
                                       const std::string& rootDevNumber) {
    std::vector<LetterEntry> out;
    LetterEntry root;
    root.letter = 'C';
    int rootDisk = -1;
    for (std::size_t i = 0; i < disks.size() && rootDisk < 0; ++i) {
        if (disks[i].devNumber == rootDevNumber) {
            rootDisk = static_cast<int>(i);
            root.volumeName = disks[i].name;
        }
        for (const auto& p : disks[i].partitions) {
            if (p.devNumber == rootDevNumber) {
                rootDisk = static_cast<int>(i);
                root.volumeName = p.name;
            }
        }
    }
    root.diskIndex = rootDisk;
    root.volumeDevNumber = rootDevNumber;
    out.push_back(root);
    char next = 'D';
    for (std::size_t i = 0; i < disks.size() && next <= 'Z'; ++i) {
        const DiskEntry& d = disks[i];
        if (static_cast<int>(i) == rootDisk || !d.IsLetterCandidate())
            continue;
        LetterEntry e;
        e.letter = next++;
        e.diskIndex = static_cast<int>(i);
        if (d.partitions.empty()) {
            e.volumeName = d.name;
            e.volumeDevNumber = d.devNumber;
        } else {
            e.volumeName = d.partitions.front().name;
            e.volumeDevNumber = d.partitions.front().devNumber;
        }
        out.push_back(e);
    }
    return out;
}

}  // namespace qvlinux
