#include "platform/linux/QvLinuxUsb.h"

#include <libusb.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/linux/QvLinuxPtp.h"

namespace qvlinux {

int UsbErrno(int e) {
    switch (e) {
        case LIBUSB_SUCCESS:
            return 0;
        case LIBUSB_ERROR_IO:
            return EIO;
        case LIBUSB_ERROR_INVALID_PARAM:
            return EINVAL;
        case LIBUSB_ERROR_ACCESS:
            return EACCES;
        case LIBUSB_ERROR_NO_DEVICE:
            return ENODEV;
        case LIBUSB_ERROR_NOT_FOUND:
            return ENOENT;
        case LIBUSB_ERROR_BUSY:
            return EBUSY;
        case LIBUSB_ERROR_TIMEOUT:
            return ETIMEDOUT;
        case LIBUSB_ERROR_OVERFLOW:
            return EOVERFLOW;
        case LIBUSB_ERROR_PIPE:
            return EPIPE;
        case LIBUSB_ERROR_INTERRUPTED:
            return EINTR;
        case LIBUSB_ERROR_NO_MEM:
            return ENOMEM;
        case LIBUSB_ERROR_NOT_SUPPORTED:
            return ENOTSUP;
        default:
            return EIO;
    }
}

std::string UsbLocation(libusb_device* dev) {
    std::uint8_t ports[8];
    const int n = libusb_get_port_numbers(dev, ports, sizeof ports);
    std::string s = std::to_string(libusb_get_bus_number(dev));
    if (n <= 0)
        return s + "-0";
    for (int i = 0; i < n; ++i) s += (i == 0 ? "-" : ".") + std::to_string(ports[i]);
    return s;
}

std::string FormatRecoveryPath(std::uint16_t vid, std::uint16_t pid, const std::string& location) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "\\\\?\\usb#vid_%04x&pid_%04x#%s#{a441a6e1-ec62-46fb-9989-2cd78f1aaa34}", vid,
                  pid, location.c_str());
    return text;
}

std::string RecoveryLocationOfPath(const std::string& path) {
    const std::size_t a = path.find('#');
    if (a == std::string::npos)
        return {};
    const std::size_t b = path.find('#', a + 1);
    if (b == std::string::npos)
        return {};
    const std::size_t c = path.find('#', b + 1);
    if (c == std::string::npos)
        return {};
    return path.substr(b + 1, c - b - 1);
}

int RecoveryNumberOfPath(const std::string& path) {
    static const char kPrefix[] = "\\\\.\\QvRx3RecDevice";
    const std::size_t n = sizeof kPrefix - 1;
    if (path.size() <= n || path.compare(0, n, kPrefix) != 0)
        return -1;
    int v = 0;
    for (std::size_t i = n; i < path.size(); ++i) {
        if (path[i] < '0' || path[i] > '9' || v > 1000)
            return -1;
        v = v * 10 + (path[i] - '0');
    }
    return v;
}

UsbContext::UsbContext() {
    if (libusb_init(&m_ctx) != 0)
        m_ctx = nullptr;
}
UsbContext::~UsbContext() {
    if (m_ctx)
        libusb_exit(m_ctx);
}

void UsbContext::Refresh() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_open > 0)
        return;
    libusb_context* fresh = nullptr;
    if (libusb_init(&fresh) != 0)
        return;  // keep the old one
    if (m_ctx)
        libusb_exit(m_ctx);
    m_ctx = fresh;
}

namespace {

// Devices of the bus, released when this goes out of scope.
class DeviceList {
public:
    explicit DeviceList(libusb_context* ctx) {
        if (ctx) {
            const ssize_t n = libusb_get_device_list(ctx, &m_list);
            m_count = n > 0 ? static_cast<std::size_t>(n) : 0;
        }
    }
    ~DeviceList() {
        if (m_list)
            libusb_free_device_list(m_list, 1);
    }
    std::size_t size() const { return m_count; }
    libusb_device* operator[](std::size_t i) const { return m_list[i]; }

private:
    libusb_device** m_list = nullptr;
    std::size_t m_count = 0;
};

struct Endpoints {
    int interfaceNumber = -1;
    std::uint8_t bulkIn = 0, bulkOut = 0;
};

// The first interface (alternate setting 0) matching the class test, with its bulk endpoints.
template <typename Match>
Endpoints FindInterface(libusb_device* dev, Match match) {
    Endpoints found;
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(dev, &config) != 0 &&
        libusb_get_config_descriptor(dev, 0, &config) != 0)
        return found;
    for (int i = 0; i < config->bNumInterfaces && found.interfaceNumber < 0; ++i) {
        const libusb_interface& itf = config->interface[i];
        if (itf.num_altsetting < 1)
            continue;
        const libusb_interface_descriptor& alt = itf.altsetting[0];
        if (!match(alt))
            continue;
        Endpoints e;
        for (int k = 0; k < alt.bNumEndpoints; ++k) {
            const libusb_endpoint_descriptor& ep = alt.endpoint[k];
            if ((ep.bmAttributes & 3) != LIBUSB_TRANSFER_TYPE_BULK)
                continue;
            if (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) {
                if (!e.bulkIn)
                    e.bulkIn = ep.bEndpointAddress;
            } else if (!e.bulkOut) {
                e.bulkOut = ep.bEndpointAddress;
            }
        }
        if (e.bulkOut) {
            e.interfaceNumber = alt.bInterfaceNumber;
            found = e;
        }
    }
    libusb_free_config_descriptor(config);
    return found;
}

bool IsStillImage(const libusb_interface_descriptor& alt) {
    return alt.bInterfaceClass == LIBUSB_CLASS_IMAGE && alt.bInterfaceSubClass == 1 &&
           alt.bInterfaceProtocol == 1;
}

int OpenAndClaim(libusb_device* dev, int interfaceNumber, libusb_device_handle*& handle) {
    handle = nullptr;
    int r = libusb_open(dev, &handle);
    if (r != 0)
        return UsbErrno(r);
    libusb_set_auto_detach_kernel_driver(handle, 1);
    r = libusb_claim_interface(handle, interfaceNumber);
    if (r != 0) {
        libusb_close(handle);
        handle = nullptr;
        return UsbErrno(r);
    }
    return 0;
}

void ReleaseAndClose(libusb_device_handle*& handle, int interfaceNumber) {
    if (!handle)
        return;
    libusb_release_interface(handle, interfaceNumber);
    libusb_close(handle);
    handle = nullptr;
}

constexpr unsigned kCommandTimeoutMs = 5000;
constexpr unsigned kResponseTimeoutMs = 10000;

int BulkOut(libusb_device_handle* h, std::uint8_t ep, const std::vector<std::uint8_t>& bytes) {
    int done = 0;
    const int r = libusb_bulk_transfer(h, ep, const_cast<std::uint8_t*>(bytes.data()),
                                       static_cast<int>(bytes.size()), &done, kCommandTimeoutMs);
    if (r != 0)
        return UsbErrno(r);
    return done == static_cast<int>(bytes.size()) ? 0 : EIO;
}

// One bulk IN read of a whole container (a data container may span several reads).
int ReadContainer(libusb_device_handle* h, std::uint8_t ep, PtpContainer& out) {
    std::vector<std::uint8_t> buf(16384);
    std::vector<std::uint8_t> all;
    for (int zeroReads = 0;;) {
        int got = 0;
        const int r = libusb_bulk_transfer(h, ep, buf.data(), static_cast<int>(buf.size()), &got,
                                           kResponseTimeoutMs);
        if (r != 0)
            return UsbErrno(r);
        if (got == 0) {  // a zero-length packet ending the previous data phase
            if (++zeroReads > 2)
                return EPROTO;
            continue;
        }
        all.insert(all.end(), buf.begin(), buf.begin() + got);
        if (all.size() < ptp::kHeaderSize)
            return EPROTO;
        const std::uint32_t length =
            all[0] | (all[1] << 8) | (all[2] << 16) | (static_cast<std::uint32_t>(all[3]) << 24);
        if (length < ptp::kHeaderSize || all.size() > length)
            return EPROTO;
        if (all.size() == length)
            break;
        if (length > (64u << 20))
            return EPROTO;
    }
    return ParsePtpContainer(all.data(), all.size(), out) ? 0 : EPROTO;
}

// One transaction without a data-out phase: command, optional data in, response.
int Transact(LinuxMtp::Session& s, std::uint16_t code, const std::vector<std::uint32_t>& params,
             std::uint32_t tid, PtpContainer& response, std::vector<std::uint8_t>* dataIn) {
    if (int err = BulkOut(s.handle, s.endpointOut, BuildPtpCommand(code, tid, params)))
        return err;
    for (int i = 0; i < 2; ++i) {
        PtpContainer c;
        if (int err = ReadContainer(s.handle, s.endpointIn, c))
            return err;
        if (c.type == ptp::kTypeData) {
            if (dataIn)
                *dataIn = std::move(c.payload);
            continue;
        }
        if (c.type != ptp::kTypeResponse || c.transactionId != tid)
            return EPROTO;
        response = std::move(c);
        return 0;
    }
    return EPROTO;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

LinuxRecovery::LinuxRecovery(std::shared_ptr<UsbContext> usb, std::uint16_t vid, std::uint16_t pid)
    : m_usb(std::move(usb)), m_vid(vid), m_pid(pid) {}

LinuxRecovery::~LinuxRecovery() {
    for (auto& [h, d] : m_open) {
        ReleaseAndClose(d.handle, d.interfaceNumber);
        m_usb->Release();
    }
}

std::vector<std::string> LinuxRecovery::EnumerateInterfaces() {
    std::vector<std::string> out;
    if (!m_usb->Ok())
        return out;
    m_usb->Refresh();
    DeviceList list(m_usb->Get());
    for (std::size_t i = 0; i < list.size(); ++i) {
        libusb_device_descriptor d{};
        if (libusb_get_device_descriptor(list[i], &d) != 0)
            continue;
        if (d.idVendor != m_vid || d.idProduct != m_pid)
            continue;
        if (m_ports && !m_ports->Allows(UsbLocation(list[i])))
            continue;
        out.push_back(FormatRecoveryPath(d.idVendor, d.idProduct, UsbLocation(list[i])));
    }
    return out;
}

int LinuxRecovery::Open(const std::string& path, qvplat::Handle& out) {
    out = qvplat::kInvalidHandle;
    if (!m_usb->Ok())
        return ENODEV;
    const int number = RecoveryNumberOfPath(path);
    const std::string location = number < 0 ? RecoveryLocationOfPath(path) : std::string();
    if (number < 0 && location.empty())
        return ENOENT;
    m_usb->Refresh();
    DeviceList list(m_usb->Get());
    int seen = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        libusb_device_descriptor d{};
        if (libusb_get_device_descriptor(list[i], &d) != 0)
            continue;
        if (d.idVendor != m_vid || d.idProduct != m_pid)
            continue;
        if (number >= 0 ? seen++ != number : UsbLocation(list[i]) != location)
            continue;
        const Endpoints e =
            FindInterface(list[i], [](const libusb_interface_descriptor&) { return true; });
        if (e.interfaceNumber < 0)
            return ENODEV;
        Dev dev;
        dev.interfaceNumber = e.interfaceNumber;
        dev.endpointOut = e.bulkOut;
        if (int err = OpenAndClaim(list[i], e.interfaceNumber, dev.handle))
            return err;
        m_usb->Acquire();
        std::lock_guard<std::mutex> lock(m_mutex);
        out = m_next++;
        m_open[out] = dev;
        return 0;
    }
    return ENOENT;
}

int LinuxRecovery::Write(qvplat::Handle h, const std::uint8_t* data, std::size_t length,
                         std::uint32_t timeoutMs, std::size_t& written) {
    written = 0;
    Dev dev;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_open.find(h);
        if (it == m_open.end())
            return EBADF;
        dev = it->second;
    }
    if (length > 0x7FFFFFFF)
        return EINVAL;
    int done = 0;
    // libusb cancels the transfer when the time-out passes.
    const int r = libusb_bulk_transfer(dev.handle, dev.endpointOut, const_cast<std::uint8_t*>(data),
                                       static_cast<int>(length), &done, timeoutMs);
    written = done > 0 ? static_cast<std::size_t>(done) : 0;
    return UsbErrno(r);
}

int LinuxRecovery::Close(qvplat::Handle h) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_open.find(h);
    if (it == m_open.end())
        return EBADF;
    ReleaseAndClose(it->second.handle, it->second.interfaceNumber);
    m_open.erase(it);
    m_usb->Release();
    return 0;
}

// ---------------------------------------------------------------------------------------------

LinuxMtp::LinuxMtp(std::shared_ptr<UsbContext> usb) : m_usb(std::move(usb)) {}

LinuxMtp::~LinuxMtp() {
    for (auto& [h, s] : m_open) {
        if (s.sessionOpen) {
            PtpContainer resp;
            Transact(s, ptp::kOpCloseSession, {}, ++s.transactionId, resp, nullptr);
        }
        ReleaseAndClose(s.handle, s.interfaceNumber);
        m_usb->Release();
    }
}

int LinuxMtp::Enumerate(std::vector<qvplat::MtpDeviceEntry>& out) {
    out.clear();
    if (!m_usb->Ok())
        return ENODEV;
    m_usb->Refresh();
    DeviceList list(m_usb->Get());
    for (std::size_t i = 0; i < list.size(); ++i) {
        libusb_device_descriptor d{};
        if (libusb_get_device_descriptor(list[i], &d) != 0)
            continue;
        if (m_ports && !m_ports->Allows(UsbLocation(list[i])))
            continue;
        const Endpoints e = FindInterface(list[i], IsStillImage);
        if (e.interfaceNumber < 0 || !e.bulkIn)
            continue;
        qvplat::MtpDeviceEntry entry;
        const std::string location = UsbLocation(list[i]);
        entry.id = location + ":" + std::to_string(e.interfaceNumber);
        char name[160];
        std::snprintf(name, sizeof name,
                      "\\\\?\\usb#vid_%04x&pid_%04x#%s#{6ac27878-a6fa-4155-ba85-f98f491d4f33}",
                      d.idVendor, d.idProduct, location.c_str());
        entry.canonicalName = name;
        // GetDeviceInfo may be asked outside a session (transaction id 0).
        Session s;
        s.interfaceNumber = e.interfaceNumber;
        s.endpointIn = e.bulkIn;
        s.endpointOut = e.bulkOut;
        if (OpenAndClaim(list[i], e.interfaceNumber, s.handle) == 0) {
            PtpContainer resp;
            std::vector<std::uint8_t> info;
            if (Transact(s, ptp::kOpGetDeviceInfo, {}, 0, resp, &info) == 0 &&
                resp.code == ptp::kRespOk)
                ParseDeviceInfoManufacturer(info, entry.manufacturer);
            ReleaseAndClose(s.handle, s.interfaceNumber);
        }
        out.push_back(std::move(entry));
    }
    return 0;
}

int LinuxMtp::Open(const std::string& id, qvplat::Handle& out) {
    out = qvplat::kInvalidHandle;
    if (!m_usb->Ok())
        return ENODEV;
    m_usb->Refresh();
    DeviceList list(m_usb->Get());
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Endpoints e = FindInterface(list[i], IsStillImage);
        if (e.interfaceNumber < 0 || !e.bulkIn)
            continue;
        if (UsbLocation(list[i]) + ":" + std::to_string(e.interfaceNumber) != id)
            continue;
        Session s;
        s.interfaceNumber = e.interfaceNumber;
        s.endpointIn = e.bulkIn;
        s.endpointOut = e.bulkOut;
        if (int err = OpenAndClaim(list[i], e.interfaceNumber, s.handle))
            return err;
        PtpContainer resp;
        const int err = Transact(s, ptp::kOpOpenSession, {1}, 0, resp, nullptr);
        if (err != 0 || (resp.code != ptp::kRespOk && resp.code != ptp::kRespSessionAlreadyOpen)) {
            ReleaseAndClose(s.handle, s.interfaceNumber);
            return err ? err : EPROTO;
        }
        s.sessionOpen = true;
        m_usb->Acquire();
        std::lock_guard<std::mutex> lock(m_mutex);
        out = m_next++;
        m_open[out] = s;
        return 0;
    }
    return ENOENT;
}

int LinuxMtp::SendCommand(qvplat::Handle h, const std::uint8_t* command34,
                          std::uint8_t* response30) {
    std::memset(response30, 0, ptp::kResponseRecordSize);
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_open.find(h);
    if (it == m_open.end())
        return EBADF;
    MtpCommand cmd;
    if (int err = ParseMtpCommandRecord(command34, cmd))
        return err;
    // Only operations without a data phase are carried.
    if (cmd.nextPhase != ptp::kNoDataPhase || cmd.dataSize != 0)
        return ENOTSUP;
    Session& s = it->second;
    PtpContainer resp;
    if (int err = Transact(s, cmd.code, cmd.params, ++s.transactionId, resp, nullptr))
        return err;
    FillMtpResponseRecord(resp, response30);
    return 0;
}

int LinuxMtp::Close(qvplat::Handle h) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_open.find(h);
    if (it == m_open.end())
        return EBADF;
    Session& s = it->second;
    if (s.sessionOpen) {
        PtpContainer resp;
        Transact(s, ptp::kOpCloseSession, {}, ++s.transactionId, resp,
                 nullptr);  // the player may be gone
    }
    ReleaseAndClose(s.handle, s.interfaceNumber);
    m_open.erase(it);
    m_usb->Release();
    return 0;
}

}  // namespace qvlinux
