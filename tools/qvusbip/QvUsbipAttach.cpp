/*
 * Imports the devices a loopback USB/IP server lists and hands them to the local kernel.
 * AttachOffered drives a round: it reads the list over a short-lived connection, then opens a new
 * connection per device, picks a free virtual port from the status text and writes the attach
 * line. That line names the import socket by descriptor number, so the socket has to stay open
 * until the write is done. Only the last port of each bus id is kept between rounds.
 */
#include "QvUsbipAttach.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace qvusbip {

namespace {

// One send may take just part of the buffer, so this loops until all of it is gone. MSG_NOSIGNAL
// makes a closed peer an ordinary error instead of a SIGPIPE that would end the process.
bool SendAll(int fd, const std::vector<std::uint8_t>& b) {
    std::size_t done = 0;
    while (done < b.size()) {
        const ssize_t n = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// TCP keeps no message boundaries: a 12-byte head may arrive as 5 and then 7 bytes. End of stream
// before n bytes is a failure, even when some have arrived.
bool RecvAll(int fd, std::uint8_t* p, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t r = ::recv(fd, p + done, n - done, 0);
        if (r <= 0) {
            if (r < 0 && errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(r);
    }
    return true;
}

}  // namespace

int ConnectLoopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // close may overwrite errno, which callers read for the reason.
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool RequestDeviceList(std::uint16_t port, std::vector<wire::DeviceRecord>& out) {
    out.clear();
    const int fd = ConnectLoopback(port);
    if (fd < 0) return false;
    bool ok = SendAll(fd, wire::EncodeOpHeader({wire::kVersion, wire::kReqDevlist, 0}));
    std::uint8_t head[12];
    ok = ok && RecvAll(fd, head, sizeof head);
    const wire::OpHeader h = wire::DecodeOpHeader(head);
    ok = ok && h.code == wire::kRepDevlist && h.status == 0;
    const std::uint32_t n = ok ? wire::GetBe32(head + 8) : 0;
    // At most 64 records are read, whatever count the server claims; the rest is dropped with the
    // connection.
    for (std::uint32_t i = 0; ok && i < n && i < 64; ++i) {
        std::uint8_t rec[wire::kDeviceRecordSize];
        ok = RecvAll(fd, rec, sizeof rec);
        if (!ok) break;
        wire::DeviceRecord d = wire::DecodeDeviceRecord(rec);
        // Four bytes per interface follow each record and must be consumed, or the next record
        // would be read from the wrong offset. The fourth byte is not kept.
        for (auto& itf : d.interfaces) {
            std::uint8_t b[4];
            ok = ok && RecvAll(fd, b, 4);
            itf = {b[0], b[1], b[2]};
        }
        out.push_back(std::move(d));
    }
    ::close(fd);
    return ok;
}

int RequestImport(std::uint16_t port, const std::string& busid, wire::DeviceRecord& record) {
    const int fd = ConnectLoopback(port);
    if (fd < 0) return -1;
    std::vector<std::uint8_t> req = wire::EncodeOpHeader({wire::kVersion, wire::kReqImport, 0});
    req.resize(req.size() + wire::kBusIdSize, 0);
    // The field was zero-filled and one byte is held back, so even a cut bus id ends in a zero.
    busid.copy(reinterpret_cast<char*>(req.data() + wire::kOpHeaderSize), wire::kBusIdSize - 1);
    std::uint8_t head[wire::kOpHeaderSize];
    if (!SendAll(fd, req) || !RecvAll(fd, head, sizeof head)) {
        ::close(fd);
        return -1;
    }
    const wire::OpHeader h = wire::DecodeOpHeader(head);
    std::uint8_t rec[wire::kDeviceRecordSize];
    // The order matters: a refusal is a header alone, so the record is read only after the status
    // is known to be 0.
    if (h.code != wire::kRepImport || h.status != 0 || !RecvAll(fd, rec, sizeof rec)) {
        ::close(fd);
        return -1;
    }
    record = wire::DecodeDeviceRecord(rec);
    return fd;
}

int FreeHighSpeedPort(const std::string& statusText, int preferred) {
    std::istringstream in(statusText);
    std::string line;
    int first = -1;
    while (std::getline(in, line)) {
        char hub[8] = {};
        int port = -1, status = -1;
        // The column title line has no numbers and is skipped here. With ports 1 and 2 free,
        // preferred 2 gives 2 and preferred -1 gives 1.
        if (std::sscanf(line.c_str(), "%7s %d %d", hub, &port, &status) != 3) continue;
        if (std::strcmp(hub, "hs") != 0 || status != 4) continue;
        if (port == preferred) return port;
        if (first < 0) first = port;
    }
    return first;
}

std::string AttachLine(int port, int sockfd, const wire::DeviceRecord& record) {
    // Bus 1, device 2 gives 65536 + 2 = 65538.
    const std::uint32_t devid = (record.busnum << 16) | (record.devnum & 0xFFFF);
    return std::to_string(port) + " " + std::to_string(sockfd) + " " + std::to_string(devid) + " " +
           std::to_string(record.speed);
}

int AttachOffered(std::uint16_t port, const std::string& vhciDir) {
    // A player that comes back from a reset is plugged into the port it left, as on a real hub,
    // so that its port path names it for the whole run.
    static std::map<std::string, int> s_lastPort;
    std::vector<wire::DeviceRecord> list;
    if (!RequestDeviceList(port, list)) return 0;
    int attached = 0;
    for (const auto& d : list) {
        wire::DeviceRecord rec;
        const int fd = RequestImport(port, d.busid, rec);
        if (fd < 0) continue;
        // Read again for each device, since an attach earlier in this round has taken a port.
        std::ifstream st(vhciDir + "/status");
        std::stringstream text;
        text << st.rdbuf();
        const auto last = s_lastPort.find(d.busid);
        const int vport = FreeHighSpeedPort(text.str(), last == s_lastPort.end() ? -1 : last->second);
        bool ok = false;
        if (vport >= 0) {
            const std::string line = AttachLine(vport, fd, rec);
            const int afd = ::open((vhciDir + "/attach").c_str(), O_WRONLY | O_CLOEXEC);
            if (afd >= 0) {
                // The attach file takes the line as one command, so it goes out in a single write
                // and a short write counts as failure.
                ok = ::write(afd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
                if (!ok) std::fprintf(stderr, "qvusbip: attach %s: %s\n", line.c_str(), std::strerror(errno));
                ::close(afd);
            }
        } else {
            std::fprintf(stderr, "qvusbip: no free high-speed port for %s\n", d.busid.c_str());
        }
        // The kernel holds its own reference to the socket once attached.
        ::close(fd);
        if (ok) {
            s_lastPort[d.busid] = vport;
            std::fprintf(stderr, "qvusbip: attached %s (%04x:%04x) on port %d\n", d.busid.c_str(), rec.idVendor,
                         rec.idProduct, vport);
            ++attached;
        }
    }
    return attached;
}

}  // namespace qvusbip
