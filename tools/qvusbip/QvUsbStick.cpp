/*
 * Emulates a USB mass-storage stick whose medium is an ordinary image file of 512-byte blocks.
 * Open must succeed first, since it sets the descriptor, block count and name the rest works from.
 * HandleScsi then takes one command block at a time, moves sectors directly between the caller's
 * buffers and the file, and returns the reply. A failing command goes through Sense, which puts
 * the error in the reply and also keeps it until REQUEST SENSE fetches it.
 */
#include "QvUsbStick.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace qvusbip {

namespace {
constexpr std::uint32_t kBlock = 512;

std::uint32_t Be32(const std::uint8_t* p) {
    // The top byte is widened first because shifting a promoted int left by 24 could reach its
    // sign bit.
    return (static_cast<std::uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}
void PutBe32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}
std::string Hex(std::uint8_t v) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%02X", v);
    return b;
}
}  // namespace

Stick::~Stick() {
    if (m_fd >= 0) ::close(m_fd);
}

int Stick::Open(const std::string& path) {
    // Stored before the checks below, so a file they reject is still closed by the destructor.
    m_fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (m_fd < 0) return errno;
    struct stat st {};
    if (::fstat(m_fd, &st) != 0) return errno;
    // Ruling out an empty file keeps the last-block calculation in READ CAPACITY from wrapping
    // below zero.
    if (!S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size % kBlock != 0) return EINVAL;
    m_blocks = static_cast<std::uint64_t>(st.st_size) / kBlock;
    m_name = std::filesystem::path(path).filename().string();
    return 0;
}

qvemu::UsbIdentity Stick::Usb() const {
    qvemu::UsbIdentity u;
    u.kind = qvemu::UsbKind::MassStorage;
    u.vendorId = kVendorId;
    u.productId = kProductId;
    std::string serial;
    // Letters are uppercased and other non-alphanumerics become '0': "my-disk.img" gives
    // "MY0DISK0IMG". Images whose names share their first 16 characters get the same serial.
    for (unsigned char c : m_name) serial += std::isalnum(c) ? static_cast<char>(std::toupper(c)) : '0';
    u.serialText = serial.empty() ? "0" : serial.substr(0, 16);
    // The three inquiry strings are padded to exactly 8, 16 and 4 characters, because INQUIRY
    // copies those lengths without checking.
    u.inquiryVendor = "Generic ";
    u.inquiryProduct = "USB Stick       ";
    u.inquiryRevision = "1.00";
    return u;
}

// Fills fixed-format sense data with CHECK CONDITION status. Byte 7 counts the bytes after it: 8 +
// 10 = 18 in total.
void Stick::Sense(qvemu::ScsiReply& r, std::uint8_t key, std::uint8_t asc) {
    r.status = 2;
    r.sense = {};
    r.sense[0] = 0x70;
    r.sense[2] = key;
    r.sense[7] = 10;
    r.sense[12] = asc;
    r.senseLength = 18;
    m_lastSense = r.sense;
}

qvemu::ScsiReply Stick::HandleScsi(std::span<const std::uint8_t> cdb, std::span<const std::uint8_t> dataOut,
                                   std::span<std::uint8_t> dataIn) {
    qvemu::ScsiReply r;
    if (cdb.empty()) {
        Sense(r, 0x05, 0x20);
        return r;
    }
    const std::uint8_t op = cdb[0];
    // Clips a reply to the host's buffer and records the length actually copied.
    auto give = [&](const std::uint8_t* p, std::size_t n) {
        n = std::min(n, dataIn.size());
        std::memcpy(dataIn.data(), p, n);
        r.dataInLength = n;
    };
    // Subtracting instead of adding avoids overflow. With 2048 blocks, 8 blocks at 2040 fit and 9
    // do not.
    auto range = [&](std::uint64_t lba, std::uint64_t count) { return lba <= m_blocks && count <= m_blocks - lba; };
    switch (op) {
        case 0x00:  // TEST UNIT READY
        case 0x1B:  // START STOP UNIT
        case 0x1E:  // PREVENT ALLOW MEDIUM REMOVAL
        case 0x35:  // SYNCHRONIZE CACHE(10)
            return r;
        case 0x03: {  // REQUEST SENSE
            std::array<std::uint8_t, 18> s = m_lastSense;
            // With no error pending, a valid "no sense" header is returned instead of zeros.
            if (s[0] == 0) {
                s[0] = 0x70;
                s[7] = 10;
            }
            give(s.data(), std::min<std::size_t>(s.size(), cdb.size() > 4 ? cdb[4] : 18));
            // Sense is reported once; the next request finds none.
            m_lastSense = {};
            return r;
        }
        case 0x12: {  // INQUIRY
            if (cdb.size() > 1 && (cdb[1] & 1)) break;  // no vital product data pages
            // The additional length is 31 because it leaves out the first five of the 36 bytes.
            std::uint8_t d[36] = {0x00, 0x80, 0x04, 0x02, 31};
            const auto u = Usb();
            std::memcpy(d + 8, u.inquiryVendor.data(), 8);
            std::memcpy(d + 16, u.inquiryProduct.data(), 16);
            std::memcpy(d + 32, u.inquiryRevision.data(), 4);
            give(d, std::min<std::size_t>(sizeof d, cdb.size() > 4 ? cdb[4] : 36));
            return r;
        }
        case 0x1A:    // MODE SENSE(6)
        case 0x5A: {  // MODE SENSE(10)
            std::uint8_t d[8] = {};
            if (op == 0x1A) {
                d[0] = 3;
                give(d, 4);
            } else {
                d[1] = 6;
                give(d, 8);
            }
            return r;
        }
        case 0x23: {  // READ FORMAT CAPACITIES
            std::uint8_t d[12] = {0, 0, 0, 8};
            PutBe32(d + 4, static_cast<std::uint32_t>(m_blocks));
            // Bytes 9 to 11 hold the block length, so 512 is stored as 00 02 00.
            d[8] = 0x02;  // formatted media
            d[10] = kBlock >> 8;
            give(d, sizeof d);
            return r;
        }
        case 0x25: {  // READ CAPACITY(10)
            std::uint8_t d[8];
            // The host expects the last block's address, not the count: 2048 blocks give 2047.
            PutBe32(d, static_cast<std::uint32_t>(m_blocks - 1));
            PutBe32(d + 4, kBlock);
            give(d, sizeof d);
            return r;
        }
        case 0x28:    // READ(10)
        case 0x2A: {  // WRITE(10)
            if (cdb.size() < 10) break;
            const std::uint64_t lba = Be32(cdb.data() + 2);
            const std::uint64_t count = (cdb[7] << 8) | cdb[8];
            if (!range(lba, count)) {
                Sense(r, 0x05, 0x21);
                return r;
            }
            const std::size_t bytes = static_cast<std::size_t>(count * kBlock);
            if (op == 0x28) {
                // Checked before reading, as pread would otherwise run past the buffer.
                if (dataIn.size() < bytes) {
                    Sense(r, 0x05, 0x24);
                    return r;
                }
                if (::pread(m_fd, dataIn.data(), bytes, static_cast<off_t>(lba * kBlock)) != static_cast<ssize_t>(bytes)) {
                    Sense(r, 0x03, 0x11);
                    return r;
                }
                r.dataInLength = bytes;
                return r;
            }
            // Counts every in-range write, including one that then fails.
            ++m_writes;
            Log("stick " + m_name + ": WRITE(10) of " + std::to_string(count) + " block(s) at " + std::to_string(lba));
            if (dataOut.size() < bytes ||
                ::pwrite(m_fd, dataOut.data(), bytes, static_cast<off_t>(lba * kBlock)) != static_cast<ssize_t>(bytes)) {
                Sense(r, 0x03, 0x0C);
                return r;
            }
            return r;
        }
        default: break;
    }
    // Unknown commands, vital product data requests and too-short READ/WRITE blocks all end here.
    ++m_refused;
    Log("stick " + m_name + ": refused command " + Hex(op) +
        (op == 0xC0 || op == 0xC1 ? " (a vendor command)" : ""));
    Sense(r, 0x05, 0x20);
    return r;
}

}  // namespace qvusbip
