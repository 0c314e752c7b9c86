#include "platform/linux/QvLinuxBackend.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "config/QvProduct.h"
#include "platform/linux/QvLinuxHid.h"
#include "platform/linux/QvLinuxShell.h"
#include "platform/linux/QvLinuxStorage.h"
#include "platform/linux/QvLinuxUsb.h"

namespace qvlinux {

namespace {

bool IsPrivateDir(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

class LinuxClock final : public qvplat::IClock {
public:
    std::uint64_t NowMs() override {
        using namespace std::chrono;
        return static_cast<std::uint64_t>(
            duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    }
    void SleepMs(std::uint32_t ms) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
};

class LinuxBackend final : public qvplat::IBackend {
public:
    explicit LinuxBackend(const LinuxOptions& o)
        : m_usb(std::make_shared<UsbContext>()),
          m_storage(o),
          m_hid(o.sysfsRoot, o.devRoot),
          m_recovery(m_usb, qvproduct::kRecoveryVendorId, qvproduct::kRecoveryProductId),
          m_mtp(m_usb),
          m_shell(o.runtimeDir, m_usb->Ok()) {
        m_storage.SetPortFilter(&m_ports);
        m_hid.SetPortFilter(&m_ports);
        m_recovery.SetPortFilter(&m_ports);
        m_mtp.SetPortFilter(&m_ports);
        m_shell.SetUsbDevices(o.sysfsRoot, &m_ports);
    }
    const char* Name() const override { return "linux"; }
    qvplat::IStorage& Storage() override { return m_storage; }
    qvplat::IHid& Hid() override { return m_hid; }
    qvplat::IRecovery& Recovery() override { return m_recovery; }
    qvplat::IMtp& Mtp() override { return m_mtp; }
    qvplat::IShell& Shell() override { return m_shell; }
    qvplat::IClock& Clock() override { return m_clock; }
    int BindToPort(const std::string& port) override {
        if (!qvplat::IsUsbPortPath(port))
            return EINVAL;
        m_ports.port = port;
        return 0;
    }
    std::string BoundPort() const override { return m_ports.port; }

private:
    PortFilter m_ports;
    std::shared_ptr<UsbContext> m_usb;
    LinuxStorage m_storage;
    LinuxHid m_hid;
    LinuxRecovery m_recovery;
    LinuxMtp m_mtp;
    LinuxShell m_shell;
    LinuxClock m_clock;
};

}  // namespace

std::string DefaultRuntimeDir() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg && xdg[0] == '/' && IsPrivateDir(xdg))
        return xdg;
    if (::geteuid() == 0 && ::access("/run", W_OK) == 0)
        return "/run";
    const std::string fallback = "/tmp/qvupdater-" + std::to_string(::geteuid());
    if (::mkdir(fallback.c_str(), 0700) != 0 && !IsPrivateDir(fallback))
        return {};
    return IsPrivateDir(fallback) ? fallback : std::string();
}

std::unique_ptr<qvplat::IBackend> CreateLinuxBackend() {
    return CreateLinuxBackend(LinuxOptions{});
}

std::unique_ptr<qvplat::IBackend> CreateLinuxBackend(const LinuxOptions& options) {
    return std::make_unique<LinuxBackend>(options);
}

}  // namespace qvlinux
