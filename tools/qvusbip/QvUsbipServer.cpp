/*
 * Serves USB/IP clients from one poll loop over non-blocking sockets; no lock guards the slots or
 * connections, so calls must not overlap. A round advances the players, waits, handles input, then
 * delivers finished transfers and flushes output. A connection starts with requests: a device list
 * or a refused import ends it, while an accepted import ties it to a slot and a gadget, after
 * which its bytes are URB commands. Replies are queued in the connection's output, and Flush
 * closes a connection marked closing once that output is gone.
 */
#include "QvUsbipServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

#include "QvUsbGadget.h"
#include "QvUsbipWire.h"

namespace qvusbip {

namespace {
// A player that left the bus but whose last status the host never fetched is dropped after this.
constexpr std::uint64_t kLeaveGraceMs = 2000;
// 16 MiB, the longest transfer a submit may ask for; a longer one ends the connection. It also
// bounds the input buffer in ReadFrom.
constexpr std::uint32_t kMaxTransfer = 16u << 20;
// A closing connection whose last bytes the client does not take is dropped after this; until
// then it waits in the poll loop like any other, so it holds up no other connection.
constexpr std::uint64_t kCloseFlushMs = 2000;
}  // namespace

// Held by unique_ptr so that its address stays fixed while m_conns grows, because Slot::importedBy
// points to it. An fd of -1 marks it closed until RunOnce erases it.
struct Server::Connection {
    int fd = -1;
    std::vector<std::uint8_t> in, out;
    bool imported = false;
    std::size_t slot = 0;
    std::unique_ptr<UsbGadget> gadget;
    // When the gadget was first seen off the bus, plus one, so that 0 can mean not yet even at
    // time 0.
    std::uint64_t leftAt = 0;
    bool closing = false;  // close once the output is written
    std::uint64_t closingSince = 0;  // when closing was first seen (0: not yet)
};

Server::Server(std::vector<ServedPlayer> players) {
    // With m_start at 0, NowMs returns the raw steady clock; that reading becomes the origin, so
    // later calls count from about 0.
    m_start = 0;
    m_start = NowMs();
    for (auto& p : players) {
        Slot s;
        s.served = std::move(p);
        if (s.served.player) {
            // A saved player that was re-enumerating arrives now: its clock is not ours.
            s.served.player->FinishPending();
            s.base = s.served.player->Now();
            s.lastChange = s.served.player->ChangeCount();
        }
        m_slots.push_back(std::move(s));
    }
}

Server::~Server() {
    for (auto& c : m_conns)
        if (c->fd >= 0) ::close(c->fd);
    if (m_listen >= 0) ::close(m_listen);
}

// Derived from the slot index alone. Slots are neither added nor removed after construction, so an
// id keeps naming the same device.
std::string Server::BusId(std::size_t index) { return "1-" + std::to_string(index + 1); }

bool Server::CanServe(const Slot& s) { return s.served.stick || (s.served.player && UsbGadget::CanServe(*s.served.player)); }

// Requires CanServe to be true: a slot with neither stick nor player would dereference null here.
// A stick takes precedence when both are set.
std::unique_ptr<UsbGadget> Server::MakeGadget(const Slot& s, std::uint64_t nowMs) {
    if (s.served.stick) return std::make_unique<UsbGadget>(*s.served.stick);
    return std::make_unique<UsbGadget>(*s.served.player, nowMs);
}

std::string Server::ModeOf(const Slot& s) {
    return s.served.player ? qvemu::ModeName(s.served.player->CurrentMode()) : "stick";
}

std::uint64_t Server::NowMs() const {
    using namespace std::chrono;
    const auto real =
        static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    return real - m_start;
}

void Server::Log(const std::string& line) const {
    if (m_log) m_log(line);
}

int Server::Listen(std::uint16_t port) {
    // Non-blocking because Accept keeps accepting until the call fails; a blocking socket would
    // stall the whole loop there.
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_listen < 0) return errno;
    const int one = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // nothing leaves the machine
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_listen, 8) != 0) {
        const int e = errno;
        ::close(m_listen);
        m_listen = -1;
        return e;
    }
    // For port 0 the kernel chose the port, so the real number is read back for Port().
    socklen_t len = sizeof a;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    return 0;
}

void Server::Run(const std::atomic<bool>& stop) {
    while (!stop.load()) RunOnce(100);
}

void Server::Tick() {
    const std::uint64_t now = NowMs();
    for (auto& s : m_slots) {
        if (!s.served.player) continue;
        // Maps server time onto the player's own clock: with base 5000 and now 120, the player
        // advances to 5120.
        s.served.player->Advance(s.base + now);
        // Several changes since the last tick lead to one save.
        if (s.served.player->ChangeCount() != s.lastChange) {
            s.lastChange = s.served.player->ChangeCount();
            if (s.served.save) s.served.save();
        }
    }
}

void Server::RunOnce(int timeoutMs) {
    Tick();
    std::uint64_t now = NowMs();
    // Wake for the earliest player transition or delayed completion.
    std::uint64_t due = std::numeric_limits<std::uint64_t>::max();
    for (auto& s : m_slots) {
        if (!s.served.player) continue;
        const std::uint64_t e = s.served.player->NextEventMs();
        // Back from the player's clock to server time: an event at 5300 with base 5000 is due at
        // 300. One before base is left out, as the unsigned subtraction would wrap to a huge
        // value.
        if (e != std::numeric_limits<std::uint64_t>::max() && e >= s.base) due = std::min(due, e - s.base);
    }
    for (auto& c : m_conns)
        if (c->gadget) {
            const std::uint64_t d = c->gadget->NextDueMs();
            if (d != std::numeric_limits<std::uint64_t>::max()) due = std::min(due, d);
        }
    // With due 300, now 250 and a timeout of 100 the wait is 50; if due has passed it is 0, and
    // with nothing due it is the full 100.
    int wait = timeoutMs;
    if (due != std::numeric_limits<std::uint64_t>::max())
        wait = due <= now ? 0 : static_cast<int>(std::min<std::uint64_t>(due - now, static_cast<std::uint64_t>(timeoutMs)));

    std::vector<pollfd> fds;
    if (m_listen >= 0) fds.push_back({m_listen, POLLIN, 0});
    // POLLOUT is asked for only while output is queued. An idle socket is nearly always writable,
    // so asking every time would turn the loop into a busy one.
    for (auto& c : m_conns) fds.push_back({c->fd, static_cast<short>(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
    ::poll(fds.data(), fds.size(), wait);
    std::size_t k = 0;
    if (m_listen >= 0) {
        if (fds[0].revents & POLLIN) Accept();
        k = 1;
    }
    // Taken after Accept, which may have appended connections that have no pollfd yet. They sit at
    // the end, so the existing indexes still match, and the bound on fds.size() leaves the new
    // ones for the next round.
    const std::size_t count = m_conns.size();
    for (std::size_t i = 0; i < count && k + i < fds.size(); ++i) {
        Connection& c = *m_conns[i];
        const short ev = fds[k + i].revents;
        // Hang-ups and errors also go through ReadFrom, whose read reports the end of the
        // connection.
        if (ev & (POLLIN | POLLHUP | POLLERR)) {
            if (!ReadFrom(c) || !HandleInput(c)) {
                Close(c);
                continue;
            }
        }
    }
    // Time has passed in poll and requests may have changed a player; this saves such changes
    // before Flush sends the answers.
    Tick();
    // Deliver comes before Flush so that completions leave in the same round and a closing mark it
    // sets takes effect at once.
    for (auto& c : m_conns)
        if (c->fd >= 0) Deliver(*c);
    for (auto& c : m_conns)
        if (c->fd >= 0) Flush(*c);
    // Closed connections are erased only here, because the loops above still walk m_conns by index
    // and iterator.
    m_conns.erase(std::remove_if(m_conns.begin(), m_conns.end(), [](const auto& c) { return c->fd < 0; }),
                  m_conns.end());
}

void Server::Accept() {
    for (;;) {
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Serve(fd);
    }
}

void Server::Serve(int fd) {
    if (fd < 0) return;
    // A descriptor passed in from outside may be blocking, and one blocking read would hold up
    // every connection and player.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    m_conns.push_back(std::move(c));
}

// Returns false when the peer has closed or the read failed, true when there is just nothing more
// to read now. The limit leaves room for a header plus the largest OUT transfer, so HandleUrb
// never waits for bytes that this function declines to read.
bool Server::ReadFrom(Connection& c) {
    std::uint8_t buf[65536];
    // At most one largest request is held: the rest waits in the socket until it is handled.
    while (c.in.size() <= kMaxTransfer + wire::kUrbHeaderSize) {
        const ssize_t n = ::read(c.fd, buf, sizeof buf);
        if (n > 0) {
            c.in.insert(c.in.end(), buf, buf + n);
            continue;
        }
        if (n == 0) return false;  // the host closed the connection (detach)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
    return true;
}

void Server::Flush(Connection& c) {
    while (!c.out.empty()) {
        const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n > 0) {
            c.out.erase(c.out.begin(), c.out.begin() + n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The rest goes out when the socket can take it (the poll loop waits for that); a
            // closing connection whose client does not read gets a bounded time for it.
            if (c.closing) {
                const std::uint64_t now = NowMs();
                // The time runs from the first stall and is not restarted by progress. A stall
                // first seen at 500 stores 501, and the connection is dropped from 2501 on.
                if (c.closingSince == 0) c.closingSince = now + 1;
                if (now + 1 > c.closingSince + kCloseFlushMs) {
                    Log("dropped a closing connection whose client took no more data");
                    Close(c);
                }
            }
            return;
        }
        // Any other error means the output cannot be delivered, so it is discarded. A connection
        // not marked closing is left for the read side to end.
        c.out.clear();
        break;
    }
    if (c.closing) Close(c);
}

// Can be called twice: the second call sees fd -1 and returns. It frees the slot, so the device
// can be listed and imported again, and drops the gadget with whatever it still held. The
// Connection object itself stays, since callers may still hold a reference to it.
void Server::Close(Connection& c) {
    if (c.fd < 0) return;
    if (c.imported && c.slot < m_slots.size() && m_slots[c.slot].importedBy == &c) m_slots[c.slot].importedBy = nullptr;
    ::shutdown(c.fd, SHUT_RDWR);
    ::close(c.fd);
    c.fd = -1;
    c.gadget.reset();
}

// Handles as many complete requests as the buffer holds. True means wait for more bytes or for the
// flush; false makes RunOnce close at once, without sending queued output.
bool Server::HandleInput(Connection& c) {
    while (!c.closing) {
        if (!c.imported) {
            if (c.in.size() < wire::kOpHeaderSize) return true;
            const wire::OpHeader h = wire::DecodeOpHeader(c.in.data());
            if (h.code == wire::kReqDevlist) {
                c.in.clear();
                std::vector<std::uint8_t> reply = wire::EncodeOpHeader({wire::kVersion, wire::kRepDevlist, 0});
                std::vector<std::uint8_t> records;
                std::uint32_t n = 0;
                for (std::size_t i = 0; i < m_slots.size(); ++i) {
                    Slot& s = m_slots[i];
                    if (s.importedBy || !CanServe(s)) continue;
                    // A temporary gadget, made only to read its summary; listing does not import
                    // the device.
                    const DeviceSummary sum = MakeGadget(s, 0)->Summary();
                    wire::DeviceRecord r;
                    r.path = "/qvsim/" + s.served.name;
                    r.busid = BusId(i);
                    r.busnum = 1;
                    // Slot 0 is listed as bus id 1-1 with device number 2. The import reply below
                    // uses the same formula and must agree with it.
                    r.devnum = static_cast<std::uint32_t>(i + 2);
                    r.idVendor = sum.vendorId;
                    r.idProduct = sum.productId;
                    r.bcdDevice = sum.bcdDevice;
                    for (const auto& itf : sum.interfaces) r.interfaces.push_back({itf.cls, itf.subClass, itf.protocol});
                    wire::AppendDeviceRecord(records, r, true);
                    ++n;
                }
                // The count follows the 8-byte header and is known only after the loop, which is
                // why the records were gathered separately.
                reply.resize(reply.size() + 4);
                wire::PutBe32(reply.data() + 8, n);
                reply.insert(reply.end(), records.begin(), records.end());
                c.out.insert(c.out.end(), reply.begin(), reply.end());
                c.closing = true;
                return true;
            }
            if (h.code == wire::kReqImport) {
                if (c.in.size() < wire::kOpHeaderSize + wire::kBusIdSize) return true;
                const char* p = reinterpret_cast<const char*>(c.in.data() + wire::kOpHeaderSize);
                // The field may be filled to its last byte with no terminating zero, so the length
                // is bounded.
                const std::string busid(p, ::strnlen(p, wire::kBusIdSize));
                // Only this request is removed: URB commands may already follow it in the buffer,
                // and the loop goes on to them.
                c.in.erase(c.in.begin(), c.in.begin() + wire::kOpHeaderSize + wire::kBusIdSize);
                std::size_t index = m_slots.size();
                for (std::size_t i = 0; i < m_slots.size(); ++i)
                    if (BusId(i) == busid) index = i;
                // Unknown, taken and unavailable devices get the same answer: status 1 and no
                // record.
                if (index == m_slots.size() || m_slots[index].importedBy || !CanServe(m_slots[index])) {
                    auto reply = wire::EncodeOpHeader({wire::kVersion, wire::kRepImport, 1});
                    c.out.insert(c.out.end(), reply.begin(), reply.end());
                    c.closing = true;
                    return true;
                }
                Slot& s = m_slots[index];
                c.gadget = MakeGadget(s, NowMs());
                c.imported = true;
                c.slot = index;
                s.importedBy = &c;
                ++s.enumerations;
                const DeviceSummary sum = c.gadget->Summary();
                wire::DeviceRecord r;
                r.path = "/qvsim/" + s.served.name;
                r.busid = busid;
                r.busnum = 1;
                r.devnum = static_cast<std::uint32_t>(index + 2);
                r.idVendor = sum.vendorId;
                r.idProduct = sum.productId;
                r.bcdDevice = sum.bcdDevice;
                // The import reply carries no interface entries, so only their number has to be
                // right.
                r.interfaces.resize(sum.interfaces.size());
                auto reply = wire::EncodeOpHeader({wire::kVersion, wire::kRepImport, 0});
                wire::AppendDeviceRecord(reply, r, false);
                c.out.insert(c.out.end(), reply.begin(), reply.end());
                Log("import " + busid + " (" + s.served.name + ", " + ModeOf(s) + ")");
                continue;
            }
            return false;  // not a request of this protocol
        }
        if (c.in.size() < wire::kUrbHeaderSize) return true;
        // HandleUrb leaves the buffer untouched when data is missing, while a handled command
        // removes at least its header. An unchanged size therefore means wait, and without this
        // test the loop would spin.
        const std::size_t before = c.in.size();
        if (!HandleUrb(c)) return false;
        // A submit whose OUT data has not all arrived stays in place: wait for more bytes.
        if (c.in.empty() || c.in.size() == before) return true;
    }
    return true;
}

// One command from the imported connection; false on a malformed stream. Leaves the bytes in
// place while a submit's OUT data is still on its way.
bool Server::HandleUrb(Connection& c) {
    const wire::UrbHeader h = wire::DecodeUrbHeader(c.in.data());
    const std::uint64_t now = NowMs();
    if (h.command == wire::kCmdSubmit) {
        const std::uint32_t length = h.word[1];
        // Checked before waiting for data, so an oversized length ends the connection instead of
        // filling the buffer.
        if (length > kMaxTransfer) return false;
        const bool in = h.direction == 1;
        // For IN, length is what the host wants back and nothing follows the header. An OUT of 512
        // bytes needs the header plus 512.
        const std::size_t need = wire::kUrbHeaderSize + (in ? 0 : length);
        if (c.in.size() < need) return true;
        Urb u;
        u.seq = h.seqnum;
        u.endpoint = static_cast<std::uint8_t>(h.ep & 0x0F);
        u.in = in;
        u.length = length;
        u.setup = h.setup;
        if (!in) u.out.assign(c.in.begin() + wire::kUrbHeaderSize, c.in.begin() + need);
        c.in.erase(c.in.begin(), c.in.begin() + need);
        // word[3] is the packet count of an isochronous transfer; others carry 0 or all ones.
        // Isochronous submits are answered here and never reach the gadget.
        const bool iso = h.word[3] != 0xFFFFFFFFu && h.word[3] != 0;
        if (iso) {
            wire::UrbHeader r;
            r.command = wire::kRetSubmit;
            r.seqnum = h.seqnum;
            // Errors travel as negative errno values in two's complement: -22 becomes 0xFFFFFFEA.
            r.word[0] = static_cast<std::uint32_t>(-EINVAL);
            const auto b = wire::EncodeUrbHeader(r);
            c.out.insert(c.out.end(), b.begin(), b.end());
            return true;
        }
        // No answer is queued here; Deliver collects the result once the gadget has completed it.
        if (c.gadget) c.gadget->Submit(std::move(u), now);
        return true;
    }
    if (h.command == wire::kCmdUnlink) {
        c.in.erase(c.in.begin(), c.in.begin() + wire::kUrbHeaderSize);
        // Completions already made go out before the answer, so the host sees each URB once.
        Deliver(c);
        // word[0] is the sequence number of the URB to cancel, whereas h.seqnum is the unlink's
        // own and is echoed in the answer. The answer is -ECONNRESET if the URB was still pending,
        // and 0 if the gadget no longer held it.
        const bool pending = c.gadget && c.gadget->Unlink(h.word[0]);
        wire::UrbHeader r;
        r.command = wire::kRetUnlink;
        r.seqnum = h.seqnum;
        r.word[0] = pending ? static_cast<std::uint32_t>(-ECONNRESET) : 0;
        const auto b = wire::EncodeUrbHeader(r);
        c.out.insert(c.out.end(), b.begin(), b.end());
        return true;
    }
    return false;
}

void Server::Deliver(Connection& c) {
    if (!c.gadget || c.closing) return;
    const std::uint64_t now = NowMs();
    for (Completion& done : c.gadget->TakeCompletions(now)) {
        wire::UrbHeader r;
        r.command = wire::kRetSubmit;
        r.seqnum = done.seq;
        r.word[0] = static_cast<std::uint32_t>(done.status);
        r.word[1] = done.actual;
        const auto b = wire::EncodeUrbHeader(r);
        c.out.insert(c.out.end(), b.begin(), b.end());
        // The data follows its header directly, so for an IN transfer word[1] must equal the
        // number of bytes appended, or the client loses its place in the stream.
        c.out.insert(c.out.end(), done.in.begin(), done.in.end());
    }
    // Tested after the completions were taken, so that Drained takes them into account. A leave
    // seen at 1000 stores 1001, and from 3002 on the connection closes even if the host never
    // fetched the last status. Flush still sends what is queued first, and Close then frees the
    // slot for a new import.
    if (c.gadget->LeftBus()) {
        if (c.leftAt == 0) {
            c.leftAt = now + 1;
            Log("leave " + BusId(c.slot) + " (" + m_slots[c.slot].served.name + ", now " + ModeOf(m_slots[c.slot]) +
                ")");
        }
        // The player is off the bus: once the host has its last status, the cable is pulled.
        if (c.gadget->Drained() || now > c.leftAt + kLeaveGraceMs) c.closing = true;
    }
}

}  // namespace qvusbip
