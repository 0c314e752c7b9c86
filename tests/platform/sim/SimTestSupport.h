// A simulated computer in a temporary folder with players created from the sample kit, and a
// pass-through helper that fills the transport's buffer.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/sim/QvSimComputer.h"
#include "platform/sim/QvSimPlayerFolder.h"

namespace simtest {

namespace fs = std::filesystem;

inline std::string KitFile(const char* name) {
#ifdef QV_KIT_DIR
    return std::string(QV_KIT_DIR) + "/" + name;
#else
    const char* bin = std::getenv("QV_BINARY_DIR");
    return std::string(bin ? bin : ".") + "/kit/" + name;
#endif
}

inline std::vector<std::uint8_t> Kit(const char* name) {
    std::vector<std::uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(qvsim::ReadWholeFile(KitFile(name), bytes, error)) << error;
    return bytes;
}

struct TempDir {
    std::string path;
    TempDir() {
        char t[] = "/tmp/qvsim-test-XXXXXX";
        path = ::mkdtemp(t);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Creates a player folder under root/name from the kit's older firmware.
inline void MakePlayer(const std::string& dir, qvemu::Family family = qvemu::Family::Heron,
                       qvemu::Mode mode = qvemu::Mode::Hostlink) {
    qvsim::PlayerSetup setup;
    setup.family = family;
    setup.mode = mode;
    setup.firmwareFile = Kit("firmware-old.sb");
    if (mode == qvemu::Mode::Updater) setup.updaterFile = Kit("updater.sb");
    std::string error;
    ASSERT_TRUE(qvsim::CreatePlayer(dir, setup, 0, error)) << error;
}

struct PassThrough {
    int os = 0;
    std::uint8_t status = 0;
    std::vector<std::uint8_t> sense;
    std::vector<std::uint8_t> data;
    std::uint32_t transferred = 0;
    std::uint16_t DeviceError() const {
        return sense.size() >= 14 && sense[2] == 9 ? static_cast<std::uint16_t>(sense[12] << 8 | sense[13]) : 0;
    }
};

// One command as the transport sends it: the 71-byte header and the data area.
inline PassThrough Send(qvplat::IStorage& s, qvplat::Handle h, std::vector<std::uint8_t> cdb, std::size_t dataInLength,
                        const std::vector<std::uint8_t>& dataOut = {}, std::uint32_t timeoutSeconds = 60) {
    namespace spt = qvplat::spt;
    const std::size_t L = dataOut.empty() ? dataInLength : dataOut.size();
    std::vector<std::uint8_t> b(L + spt::kHeaderSize, 0);
    b[0] = 44;
    b[spt::kOffCdbLength] = static_cast<std::uint8_t>(cdb.size());
    b[spt::kOffSenseInfoLength] = 18;
    // Data-out unless the command moves data from the device: the transport sends the vendor
    // write group (0xC1) and WRITE(10) as data-out commands, with or without a payload.
    const bool out = !dataOut.empty() || (!cdb.empty() && (cdb[0] == 0xC1 || cdb[0] == 0x2A));
    b[spt::kOffDataIn] = out ? 0 : 1;
    auto put32 = [&](std::size_t off, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    put32(spt::kOffDataTransferLength, static_cast<std::uint32_t>(L));
    put32(spt::kOffTimeOut, timeoutSeconds);
    put32(spt::kOffDataBufferOffset, spt::kOffData);
    put32(spt::kOffSenseInfoOffset, spt::kOffSense);
    put32(spt::kOffTotalLength, static_cast<std::uint32_t>(b.size()));
    std::memcpy(&b[spt::kOffCdb], cdb.data(), cdb.size());
    if (!dataOut.empty()) std::memcpy(&b[spt::kOffData], dataOut.data(), L);
    PassThrough r;
    r.os = s.ScsiPassThrough(h, b.data(), b.size());
    r.status = b[spt::kOffScsiStatus];
    r.sense.assign(b.begin() + spt::kOffSense, b.begin() + spt::kOffSense + b[spt::kOffSenseInfoLength]);
    r.transferred = b[12] | (b[13] << 8) | (b[14] << 16) | (std::uint32_t{b[15]} << 24);
    if (dataOut.empty()) r.data.assign(b.begin() + spt::kOffData, b.begin() + spt::kOffData + dataInLength);
    return r;
}

inline std::vector<std::uint8_t> Vendor(std::uint8_t op, std::uint8_t code, std::uint8_t b2 = 0) {
    std::vector<std::uint8_t> cdb(16, 0);
    cdb[0] = op;
    cdb[1] = code;
    cdb[2] = b2;
    return cdb;
}

inline std::vector<char> Letters(std::uint32_t mask) {
    std::vector<char> out;
    for (int i = 0; i < 26; ++i) {
        if (mask & (1u << i)) out.push_back(static_cast<char>('A' + i));
    }
    return out;
}

inline qvsim::Options QuietOptions() {
    qvsim::Options o;
    o.watcher = false;  // time moves only through the clock and the calls of the test
    return o;
}

}  // namespace simtest
