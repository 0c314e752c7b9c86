// The USB/IP messages as the kernel documents them (all fields big-endian): the device list and
// import requests and replies, then the 48-byte headers of URB submit and unlink and their
// returns.
#pragma once

#include <array>
#include <cstring>
#include <cstdint>
#include <string>
#include <vector>

namespace qvusbip::wire {

// Sent as the default version of each OpHeader, high byte first: 01 then 11 on the wire.
inline constexpr std::uint16_t kVersion = 0x0111;
// A request code is its reply code with the top bit set, 0x8005 against 0x0005, and the import
// pair follows the same pattern.
inline constexpr std::uint16_t kReqDevlist = 0x8005, kRepDevlist = 0x0005;
inline constexpr std::uint16_t kReqImport = 0x8003, kRepImport = 0x0003;
inline constexpr std::uint32_t kCmdSubmit = 1, kCmdUnlink = 2, kRetSubmit = 3, kRetUnlink = 4;
inline constexpr std::size_t kOpHeaderSize = 8, kBusIdSize = 32, kPathSize = 256;
// The sum is 256 + 32 + 3 * 4 + 3 * 2 + 6 = 312, and the offsets written out in AppendDeviceRecord
// and DecodeDeviceRecord depend on it.
inline constexpr std::size_t kDeviceRecordSize = 312;  // path, busid, numbers, descriptor fields
// Five 32-bit fields, five command-specific words and 8 setup bytes: 20 + 20 + 8 = 48.
inline constexpr std::size_t kUrbHeaderSize = 48;
inline constexpr std::uint32_t kSpeedHigh = 3;

inline void PutBe16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
inline void PutBe32(std::uint8_t* p, std::uint32_t v) {
    // The shifts run 24, 16, 8, 0, so 0x00000138 is stored as 00 00 01 38 whatever the host byte
    // order.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
inline std::uint16_t GetBe16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t GetBe32(const std::uint8_t* p) {
    // The first byte is widened before its shift, because a value of 0x80 or more moved up 24 bits
    // would not fit the int it is promoted to. The other three bytes stay within int range.
    return (static_cast<std::uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

struct OpHeader {
    std::uint16_t version = kVersion;
    std::uint16_t code = 0;
    std::uint32_t status = 0;
};
inline std::vector<std::uint8_t> EncodeOpHeader(const OpHeader& h) {
    std::vector<std::uint8_t> b(kOpHeaderSize);
    PutBe16(b.data(), h.version);
    PutBe16(b.data() + 2, h.code);
    PutBe32(b.data() + 4, h.status);
    return b;
}
// Reads exactly kOpHeaderSize bytes and checks neither version nor code, so the caller must have
// the full 8 bytes in hand and judge the values itself.
inline OpHeader DecodeOpHeader(const std::uint8_t* p) { return {GetBe16(p), GetBe16(p + 2), GetBe32(p + 4)}; }

struct InterfaceInfo {
    std::uint8_t cls = 0, subClass = 0, protocol = 0;
};
struct DeviceRecord {
    std::string path, busid;
    std::uint32_t busnum = 0, devnum = 0, speed = kSpeedHigh;
    std::uint16_t idVendor = 0, idProduct = 0, bcdDevice = 0;
    std::uint8_t deviceClass = 0, deviceSubClass = 0, deviceProtocol = 0;
    std::uint8_t configurationValue = 1, numConfigurations = 1;
    std::vector<InterfaceInfo> interfaces;
};

// The 312-byte device record; withInterfaces adds the 4 bytes per interface of the device list.
inline void AppendDeviceRecord(std::vector<std::uint8_t>& out, const DeviceRecord& d, bool withInterfaces) {
    // The start is kept as an index, since the resize may move the buffer; the pointer is taken
    // only afterwards.
    const std::size_t at = out.size();
    // The zero fill supplies the string terminators and the padding behind short strings.
    out.resize(at + kDeviceRecordSize, 0);
    std::uint8_t* p = out.data() + at;
    // std::string::copy adds no terminator, so the limit of 255 keeps the last byte zero. A longer
    // path is cut without notice, and the same holds for busid at 31.
    d.path.copy(reinterpret_cast<char*>(p), kPathSize - 1);
    d.busid.copy(reinterpret_cast<char*>(p + 256), kBusIdSize - 1);
    PutBe32(p + 288, d.busnum);
    PutBe32(p + 292, d.devnum);
    PutBe32(p + 296, d.speed);
    PutBe16(p + 300, d.idVendor);
    PutBe16(p + 302, d.idProduct);
    PutBe16(p + 304, d.bcdDevice);
    p[306] = d.deviceClass;
    p[307] = d.deviceSubClass;
    p[308] = d.deviceProtocol;
    p[309] = d.configurationValue;
    p[310] = d.numConfigurations;
    // The count is written even without withInterfaces, so an import reply still tells how many
    // interfaces there are.
    p[311] = static_cast<std::uint8_t>(d.interfaces.size());
    // These inserts may reallocate, so p must not be used from here on. The fourth byte of each
    // entry is padding.
    if (withInterfaces)
        for (const auto& i : d.interfaces) out.insert(out.end(), {i.cls, i.subClass, i.protocol, 0});
}
inline DeviceRecord DecodeDeviceRecord(const std::uint8_t* p) {
    DeviceRecord d;
    // strnlen stops at the field size, so a string that fills its field without a terminator does
    // not run into the next one.
    d.path.assign(reinterpret_cast<const char*>(p), ::strnlen(reinterpret_cast<const char*>(p), kPathSize));
    d.busid.assign(reinterpret_cast<const char*>(p + 256), ::strnlen(reinterpret_cast<const char*>(p + 256), kBusIdSize));
    d.busnum = GetBe32(p + 288);
    d.devnum = GetBe32(p + 292);
    d.speed = GetBe32(p + 296);
    d.idVendor = GetBe16(p + 300);
    d.idProduct = GetBe16(p + 302);
    d.bcdDevice = GetBe16(p + 304);
    d.deviceClass = p[306];
    d.deviceSubClass = p[307];
    d.deviceProtocol = p[308];
    d.configurationValue = p[309];
    d.numConfigurations = p[310];
    // Only the number of interfaces is known here, and the entries stay zero. When reading a
    // device list, the caller has to fill them from the 4-byte entries that follow the record.
    d.interfaces.resize(p[311]);
    return d;
}

// The common 48-byte URB header; which fields mean what depends on the command.
struct UrbHeader {
    std::uint32_t command = 0, seqnum = 0, devid = 0, direction = 0, ep = 0;
    // CMD_SUBMIT: transfer_flags, transfer_buffer_length, start_frame, number_of_packets, interval.
    // RET_SUBMIT: status, actual_length, start_frame, number_of_packets, error_count.
    // CMD_UNLINK: unlink_seqnum in word 0. RET_UNLINK: status in word 0.
    std::array<std::uint32_t, 5> word{};
    std::array<std::uint8_t, 8> setup{};
};
inline std::vector<std::uint8_t> EncodeUrbHeader(const UrbHeader& h) {
    std::vector<std::uint8_t> b(kUrbHeaderSize, 0);
    PutBe32(b.data(), h.command);
    PutBe32(b.data() + 4, h.seqnum);
    PutBe32(b.data() + 8, h.devid);
    PutBe32(b.data() + 12, h.direction);
    PutBe32(b.data() + 16, h.ep);
    for (int i = 0; i < 5; ++i) PutBe32(b.data() + 20 + 4 * i, h.word[i]);
    // The setup packet is copied byte for byte, not swapped, because USB defines its multi-byte
    // fields as little-endian.
    for (int i = 0; i < 8; ++i) b[40 + i] = h.setup[i];
    return b;
}
inline UrbHeader DecodeUrbHeader(const std::uint8_t* p) {
    UrbHeader h;
    h.command = GetBe32(p);
    h.seqnum = GetBe32(p + 4);
    h.devid = GetBe32(p + 8);
    h.direction = GetBe32(p + 12);
    h.ep = GetBe32(p + 16);
    // The words sit at offsets 20, 24, 28, 32 and 36, which leaves setup at 40. They come back
    // unsigned, so a negative status has to be cast to a signed type by the reader.
    for (int i = 0; i < 5; ++i) h.word[i] = GetBe32(p + 20 + 4 * i);
    for (int i = 0; i < 8; ++i) h.setup[i] = p[40 + i];
    return h;
}

}  // namespace qvusbip::wire
