// A USB/IP client for the server's tests: the device list, an import, and URBs submitted and
// answered one by one, as the kernel's virtual host controller sends them.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "QvUsbipAttach.h"
#include "QvUsbipServer.h"
#include "QvUsbipWire.h"

namespace usbiptest {

using namespace qvusbip;

struct Ret {
    wire::UrbHeader header;
    std::vector<std::uint8_t> data;
    std::int32_t Status() const { return static_cast<std::int32_t>(header.word[0]); }
    std::uint32_t Actual() const { return header.word[1]; }
};

// The server on its own thread, on a free port.
class ServerThread {
public:
    explicit ServerThread(std::vector<ServedPlayer> players) : m_server(std::move(players)) {
        EXPECT_EQ(m_server.Listen(0), 0);
        m_thread = std::thread([this] { m_server.Run(m_stop); });
    }
    ~ServerThread() {
        m_stop = true;
        m_thread.join();
    }
    std::uint16_t Port() const { return m_server.Port(); }

private:
    Server m_server;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

class Client {
public:
    ~Client() {
        if (m_fd >= 0) ::close(m_fd);
    }
    bool Import(std::uint16_t port, const std::string& busid) {
        m_fd = RequestImport(port, busid, m_record);
        return m_fd >= 0;
    }
    const wire::DeviceRecord& Record() const { return m_record; }

    // splitAt: send the first splitAt bytes of the submit, then the rest a moment later.
    std::uint32_t Submit(std::uint8_t ep, bool in, std::uint32_t length, std::array<std::uint8_t, 8> setup = {},
                         const std::vector<std::uint8_t>& out = {}, std::size_t splitAt = 0) {
        wire::UrbHeader h;
        h.command = wire::kCmdSubmit;
        h.seqnum = ++m_seq;
        h.devid = (m_record.busnum << 16) | m_record.devnum;
        h.direction = in ? 1 : 0;
        h.ep = ep;
        h.word[1] = in ? length : static_cast<std::uint32_t>(out.size());
        h.word[3] = 0xFFFFFFFFu;
        h.setup = setup;
        auto b = wire::EncodeUrbHeader(h);
        b.insert(b.end(), out.begin(), out.end());
        if (splitAt > 0 && splitAt < b.size()) {
            // The stream as a busy socket delivers it: the rest of the OUT data comes later.
            Send({b.begin(), b.begin() + static_cast<std::ptrdiff_t>(splitAt)});
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            Send({b.begin() + static_cast<std::ptrdiff_t>(splitAt), b.end()});
        } else {
            Send(b);
        }
        m_dirIn[h.seqnum] = in;
        return h.seqnum;
    }
    std::uint32_t Unlink(std::uint32_t seq) {
        wire::UrbHeader h;
        h.command = wire::kCmdUnlink;
        h.seqnum = ++m_seq;
        h.word[0] = seq;
        Send(wire::EncodeUrbHeader(h));
        return h.seqnum;
    }
    // The next return; false when none came in time or the connection ended.
    bool Next(Ret& r, int timeoutMs = 3000) {
        std::uint8_t head[wire::kUrbHeaderSize];
        if (!Recv(head, sizeof head, timeoutMs)) return false;
        r.header = wire::DecodeUrbHeader(head);
        r.data.clear();
        if (r.header.command == wire::kRetSubmit && m_dirIn[r.header.seqnum]) {
            r.data.resize(r.header.word[1]);
            if (!r.data.empty() && !Recv(r.data.data(), r.data.size(), timeoutMs)) return false;
        }
        return true;
    }
    // Submits and waits for its return.
    Ret Transfer(std::uint8_t ep, bool in, std::uint32_t length, std::array<std::uint8_t, 8> setup = {},
                 const std::vector<std::uint8_t>& out = {}) {
        const std::uint32_t seq = Submit(ep, in, length, setup, out);
        Ret r;
        EXPECT_TRUE(Next(r)) << "no return for URB " << seq;
        EXPECT_EQ(r.header.seqnum, seq);
        return r;
    }
    Ret Control(std::uint8_t type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                std::uint16_t length, const std::vector<std::uint8_t>& out = {}) {
        std::array<std::uint8_t, 8> s = {type, request, static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                         static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8),
                                         static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8)};
        return Transfer(0, (type & 0x80) != 0, length, s, out);
    }
    // True when the server ended the connection (the device left the bus).
    bool Closed(int timeoutMs = 3000) {
        std::uint8_t b;
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        return ::recv(m_fd, &b, 1, 0) == 0;
    }

private:
    void Send(const std::vector<std::uint8_t>& b) {
        ASSERT_EQ(::send(m_fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
    }
    bool Recv(std::uint8_t* p, std::size_t n, int timeoutMs) {
        std::size_t done = 0;
        while (done < n) {
            pollfd pf{m_fd, POLLIN, 0};
            if (::poll(&pf, 1, timeoutMs) <= 0) return false;
            const ssize_t r = ::recv(m_fd, p + done, n - done, 0);
            if (r <= 0) return false;
            done += static_cast<std::size_t>(r);
        }
        return true;
    }
    int m_fd = -1;
    wire::DeviceRecord m_record;
    std::uint32_t m_seq = 0;
    std::map<std::uint32_t, bool> m_dirIn;
};

}  // namespace usbiptest
