// The USB/IP request stream: the bytes a client sends (device list, import, URBs with their
// command blocks, containers, reports and pieces) reach the server over one connection, with a
// player in hostlink, recovery-class, HID or MTP mode behind it. The server must neither fail
// nor hold on to the connection once the client has gone.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "QvFuzzCheck.h"
#include "QvUsbipServer.h"
#include "emulator/QvEmuBacking.h"
#include "emulator/QvEmuPlayer.h"

namespace {

void MakePlayer(qvemu::Player& player, std::uint8_t which) {
    using namespace qvemu;
    const Family family = which % 4 == 2 ? Family::Osprey : Family::Heron;
    PlayerIdentity id = DefaultIdentity(family);
    if (which % 4 == 3) id.personality = FirmwarePersonality::Mtp;
    player.Create(id, 0);
    Timing t = player.Timings();
    t.reenumerationMs = 1;
    t.recoveryIdleRunMs = 1;
    t.eraseMediaMs = 0;
    player.SetTimings(t);
    constexpr std::uint64_t kMiB = 1024 * 1024;
    (void)player.Allocate({{1, 0x50, kMiB}, {0, 0x0A, 0}, {2, 0x0B, 0}, {2, 0x0C, 0}, {1, 0xFE, kMiB}});
    std::vector<std::uint8_t> boot(4096, 0x5A);
    std::memcpy(boot.data() + 20, "QVRX", 4);
    (void)player.WriteDrive(0x50, 0, boot.data(), boot.size());
    player.BootNow(which % 4 == 0 || which % 4 == 3 ? Player::BootSource::Application : Player::BootSource::Recovery);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    QvFuzzInput in(data, size);
    qvemu::MemoryBacking backing;
    qvemu::Player player(backing);
    MakePlayer(player, in.Byte());
    const std::vector<std::uint8_t> stream = in.Rest();

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    {
        qvusbip::Server server({{"p0", &player, {}}});
        server.Serve(fds[0]);
        std::size_t sent = 0;
        bool clientShut = false;
        // The client sends everything, takes whatever comes back, and then hangs up; the server
        // gets a bounded number of rounds to finish with it.
        for (int round = 0; round < 400; ++round) {
            if (sent < stream.size()) {
                const ssize_t n = ::send(fds[1], stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL);
                if (n > 0) sent += static_cast<std::size_t>(n);
            } else if (!clientShut) {
                ::shutdown(fds[1], SHUT_WR);
                clientShut = true;
            }
            server.RunOnce(0);
            std::uint8_t buf[65536];
            bool closed = false;
            for (;;) {
                const ssize_t n = ::recv(fds[1], buf, sizeof buf, 0);
                if (n > 0) continue;
                closed = n == 0;
                break;
            }
            if (closed) break;
        }
    }
    ::close(fds[1]);
    return 0;
}
