// The recovery-class device and MTP players through libusb-1.0.
#pragma once

#include <atomic>
#include <mutex>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/QvPlatform.h"
#include "platform/linux/QvLinuxSysfs.h"

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;

namespace qvlinux {

// errno for a libusb error code.
int UsbErrno(int libusbError);

// "<bus>-<port>.<port>..." of a device, the kernel's name for its place on the bus.
std::string UsbLocation(libusb_device* dev);

// The interface-path form of the recovery-class device.
std::string FormatRecoveryPath(std::uint16_t vid, std::uint16_t pid, const std::string& location);
// The location field of a recovery interface path; empty when the path has none.
std::string RecoveryLocationOfPath(const std::string& path);
// n of "\\.\QvRx3RecDevice<n>"; -1 when the path is not a numbered name.
int RecoveryNumberOfPath(const std::string& path);

class UsbContext {
public:
    UsbContext();
    ~UsbContext();
    UsbContext(const UsbContext&) = delete;
    UsbContext& operator=(const UsbContext&) = delete;
    bool Ok() const { return m_ctx != nullptr; }
    libusb_context* Get() const { return m_ctx; }

    // A long-lived context does not always learn of devices that arrived after it was made
    // (no udev daemon to tell it, for one). Before a search, while nothing is open through it,
    // the context is made anew so that the search sees the bus as it is now.
    void Refresh();
    // Open device handles; a context with open handles is kept.
    void Acquire() { ++m_open; }
    void Release() {
        if (m_open > 0) --m_open;
    }

private:
    libusb_context* m_ctx = nullptr;
    std::atomic<int> m_open{0};
    std::mutex m_mutex;
};

class LinuxRecovery final : public qvplat::IRecovery {
public:
    LinuxRecovery(std::shared_ptr<UsbContext> usb, std::uint16_t vid, std::uint16_t pid);
    ~LinuxRecovery() override;
    std::vector<std::string> EnumerateInterfaces() override;
    int Open(const std::string& path, qvplat::Handle& out) override;
    int Write(qvplat::Handle h, const std::uint8_t* data, std::size_t length,
              std::uint32_t timeoutMs, std::size_t& written) override;
    int Close(qvplat::Handle h) override;
    void SetPortFilter(const PortFilter* ports) { m_ports = ports; }

private:
    const PortFilter* m_ports = nullptr;
    struct Dev {
        libusb_device_handle* handle = nullptr;
        int interfaceNumber = -1;
        std::uint8_t endpointOut = 0;
    };
    std::shared_ptr<UsbContext> m_usb;
    std::uint16_t m_vid, m_pid;
    std::mutex m_mutex;
    std::map<qvplat::Handle, Dev> m_open;
    qvplat::Handle m_next = 1;
};

class LinuxMtp final : public qvplat::IMtp {
public:
    explicit LinuxMtp(std::shared_ptr<UsbContext> usb);
    ~LinuxMtp() override;
    int Enumerate(std::vector<qvplat::MtpDeviceEntry>& out) override;
    int Open(const std::string& id, qvplat::Handle& out) override;
    int SendCommand(qvplat::Handle h, const std::uint8_t* command34,
                    std::uint8_t* response30) override;
    int Close(qvplat::Handle h) override;
    void SetPortFilter(const PortFilter* ports) { m_ports = ports; }

    struct Session {
        libusb_device_handle* handle = nullptr;
        int interfaceNumber = -1;
        std::uint8_t endpointIn = 0;
        std::uint8_t endpointOut = 0;
        std::uint32_t transactionId = 0;
        bool sessionOpen = false;
    };

private:
    const PortFilter* m_ports = nullptr;
    std::shared_ptr<UsbContext> m_usb;
    std::mutex m_mutex;
    std::map<qvplat::Handle, Session> m_open;
    qvplat::Handle m_next = 1;
};

}  // namespace qvlinux
