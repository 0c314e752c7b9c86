// The USB/IP server: offers every player that is on the bus (and not imported yet) in the device
// list, serves one imported player per connection, and ends that connection when the player
// leaves the bus. Listens on 127.0.0.1 only. Single-threaded: one poll loop drives the sockets,
// the players' clocks and the delayed completions.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emulator/QvEmuPlayer.h"

namespace qvusbip {

class UsbGadget;

class Stick;

// A player the server carries, with the way to keep its state where it came from; or a plain
// USB stick (player empty), which is always on the bus.
struct ServedPlayer {
    std::string name;                       // shown in the device list path
    qvemu::Player* player = nullptr;        // not owned
    std::function<void()> save;             // called when the player's state changed; may be empty
    Stick* stick = nullptr;                 // not owned
};

class Server {
public:
    explicit Server(std::vector<ServedPlayer> players);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds 127.0.0.1:port (0: any free port). Returns 0 or an errno.
    int Listen(std::uint16_t port);
    std::uint16_t Port() const { return m_port; }

    // Serves a connected stream socket (a client that reached us otherwise, or one end of a
    // socket pair) as a connection of its own; the server owns and closes it.
    void Serve(int fd);

    // Runs until stop becomes true (checked at least every 100 ms).
    void Run(const std::atomic<bool>& stop);
    // One round of the loop: waits at most timeoutMs for something to do.
    void RunOnce(int timeoutMs);

    // The bus id under which the i-th player is offered ("1-<i+1>").
    static std::string BusId(std::size_t index);

    // Log lines (connections, imports, a player leaving the bus); empty by default.
    void SetLog(std::function<void(const std::string&)> log) { m_log = std::move(log); }

private:
    struct Connection;
    void Accept();
    bool ReadFrom(Connection& c);
    bool HandleInput(Connection& c);
    bool HandleUrb(Connection& c);
    void Flush(Connection& c);
    void Close(Connection& c);
    void Deliver(Connection& c);
    void Tick();
    std::uint64_t NowMs() const;
    void Log(const std::string& line) const;

    struct Slot;
    static bool CanServe(const Slot& s);
    static std::unique_ptr<UsbGadget> MakeGadget(const Slot& s, std::uint64_t nowMs);
    static std::string ModeOf(const Slot& s);

    struct Slot {
        ServedPlayer served;
        std::uint64_t base = 0;        // the player's time when the server started
        std::uint64_t lastChange = 0;
        Connection* importedBy = nullptr;
        std::uint32_t enumerations = 0;
    };
    std::vector<Slot> m_slots;
    std::vector<std::unique_ptr<Connection>> m_conns;
    int m_listen = -1;
    std::uint16_t m_port = 0;
    std::uint64_t m_start = 0;
    std::function<void(const std::string&)> m_log;
};

}  // namespace qvusbip
