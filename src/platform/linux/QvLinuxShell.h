// Shell service: device-change events from a libudev monitor, the single-instance lock with
// its raise socket, the privilege check, the desktop's automount switch, folders, error texts.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/QvPlatform.h"
#include "platform/linux/QvLinuxSysfs.h"

namespace qvlinux {

// DeviceChange for a udev action; false for actions that are no device change ("bind", ...).
bool MapUdevAction(const std::string& action, qvplat::DeviceChange& out);
// A lock or socket name reduced to characters safe in a file name.
std::string SafeFileName(const std::string& name);

// Runs a program (absolute path, fixed argv, no shell), returns its exit status (or -1 when it
// could not run or did not end within timeoutMs, then it is killed) and its standard output.
int RunProgram(const std::vector<std::string>& argv, std::string& output, int timeoutMs = 5000);

class LinuxShell final : public qvplat::IShell {
public:
    LinuxShell(std::string runtimeDir, bool usbAvailable);
    ~LinuxShell() override;

    int GetOsKind() override { return 4; }
    bool IsMtpCapable() override { return m_usbAvailable; }
    bool HasUpdatePrivilege() override;
    int RegisterDeviceChange(std::function<void(qvplat::DeviceChange)> callback) override;
    void UnregisterDeviceChange(int id) override;
    void NotifyMediaRemoved(char) override {}
    void NotifyMediaInserted(char) override {}
    int SaveAndDisableAutomount() override;
    int RestoreAutomount() override;
    int AcquireInstanceLock(const std::string& name) override;
    void ReleaseInstanceLock() override;
    int RaiseOtherInstance(const std::string& name) override;
    void SetRaiseHandler(std::function<void()> handler) override;
    std::string GetTempFolder() override;
    std::string GetDriverRuleFolder() override { return "/etc/udev/rules.d"; }
    // udev's rule folders (the administrator's, the runtime one, the packages' in both places
    // distributions put them) and the folder the build installs its rule into.
    std::vector<std::string> GetDriverRuleSearchFolders() override;
    std::string GetOsErrorText(int error) override;
    std::string GetStateFolder() override;
    std::vector<qvplat::UsbDeviceEntry> EnumerateUsbDevices() override;
    void SetUsbDevices(std::string sysfsRoot, const PortFilter* ports) {
        m_sysfsRoot = std::move(sysfsRoot);
        m_ports = ports;
    }

private:
    void MonitorLoop(int wakeFd);
    void ListenLoop(int listenFd, int wakeFd);
    std::string RuntimeDir();
    void StopMonitor();
    void StopListener();

    std::string m_runtimeDir;
    bool m_usbAvailable;
    std::string m_sysfsRoot = "/sys";
    const PortFilter* m_ports = nullptr;

    std::mutex m_mutex;
    std::map<int, std::function<void(qvplat::DeviceChange)>> m_callbacks;
    int m_nextId = 1;
    std::thread m_monitor;
    int m_monitorWake = -1;

    int m_lockFd = -1;
    std::string m_socketPath;
    std::thread m_listener;
    int m_listenerWake = -1;
    std::function<void()> m_raiseHandler;

    struct SavedSetting {
        std::string key;
        std::string value;
    };
    std::vector<SavedSetting> m_savedAutomount;
    std::string m_gsettings;
};

}  // namespace qvlinux
