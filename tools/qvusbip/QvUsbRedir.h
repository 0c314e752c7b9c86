// The usbredir front end: emulated players served as the device side of usbredir connections,
// such as the chardev sockets of a virtual machine's usb-redir devices. Each connection is one
// port of the machine (a root port of its host controller, or a port of a hub); a player is
// plugged into a port and unplugged from it on request, so that it arrives only when the machine
// is ready for it.
//
// The device model is the USB/IP server's (UsbGadget): the same descriptors, control requests,
// bulk-only transport, recovery and HID downloads and PTP containers. What differs is the bus:
// - the other side answers SET_ADDRESS itself and sends SET/GET_CONFIGURATION and
//   SET/GET_INTERFACE as packets of their own;
// - a port reset arrives as reset packets, often two to four for one reset: the first resets the
//   device's function (pending transfers dropped, the transport back to its idle state), the
//   rest until the next transfer are the same reset;
// - a player that leaves the bus (a mode switch, a reset to recovery) is disconnected, and is
//   connected again, with the interfaces and endpoints of its new mode, when it is back;
// - a transfer the player has no answer for yet is held until it has one, or until the other
//   side cancels it (answered as cancelled);
// - interrupt IN endpoints send their reports on their own once the other side starts
//   receiving on them.
// Single-threaded: RunOnce polls the sockets and moves the players' clocks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QvUsbipServer.h"  // ServedPlayer

namespace qvusbip {

class RedirServer {
public:
    explicit RedirServer(std::vector<ServedPlayer> players);
    ~RedirServer();
    RedirServer(const RedirServer&) = delete;
    RedirServer& operator=(const RedirServer&) = delete;

    // Adds a port served on a connected stream socket (owned from now on). A full-speed port
    // announces the device at full speed with full-speed packet sizes (a port behind a USB 1.1
    // hub); otherwise at high speed. Returns the port's number (1, 2, ...).
    std::size_t AddPort(int fd, bool fullSpeed);
    // Connects to a Unix socket (a listening chardev) and adds it as a port; 0 with a reason on
    // failure.
    std::size_t ConnectPort(const std::string& path, bool fullSpeed, std::string& error);
    // A line-oriented control connection (owned): "plug PORT NAME", "unplug PORT", "status",
    // each answered with one line, "ok ..." or "error ...".
    void SetControl(int fd);

    // Plugs the named player into a port (it connects once the player is on the bus and the
    // other side has greeted us); a player whose cable was pulled is plugged in again.
    bool Plug(std::size_t port, const std::string& name, std::string& error);
    // Disconnects the port's player (it stays in its mode, unplugged from this port).
    bool Unplug(std::size_t port, std::string& error);
    // One line per port: "PORT NAME MODE connected|waiting|empty resets=N reset-packets=M".
    std::string Status() const;
    // Port resets the port's devices took (a burst of reset packets counts once).
    std::uint32_t Resets(std::size_t port) const;
    // True while the port's player is connected to the other side.
    bool Connected(std::size_t port) const;

    // One round: waits at most timeoutMs for something to do.
    void RunOnce(int timeoutMs);
    // Until stop becomes true or every port's socket has closed.
    void Run(const std::atomic<bool>& stop);
    bool AllClosed() const;

    void SetLog(std::function<void(const std::string&)> log) { m_log = std::move(log); }

    struct Port;

private:
    struct Slot {
        ServedPlayer served;
        std::uint64_t base = 0;
        std::uint64_t lastChange = 0;
        Port* pluggedInto = nullptr;
    };

    void Tick();
    void ServicePort(Port& p);
    void Control(const std::string& line);
    std::uint64_t NowMs() const;
    void Log(const std::string& line) const;
    Port* FindPort(std::size_t number, std::string& error);

    std::vector<Slot> m_slots;
    std::vector<std::unique_ptr<Port>> m_ports;
    int m_control = -1;
    std::string m_controlIn, m_controlOut;
    std::uint64_t m_start = 0;
    std::function<void(const std::string&)> m_log;

    friend struct PortAccess;
};

}  // namespace qvusbip
