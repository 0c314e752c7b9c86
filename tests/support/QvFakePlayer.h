// A scripted player behind a fake volume: standard INQUIRY, the protocol version, the system
// media flag and the drive commands (information, versions, sector reads and writes, erase),
// with a few faults a test can turn on. It records every command block it receives.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QvFakeStorage.h"

namespace qvtest {

class FakePlayer {
public:
    struct Drive {
        std::uint32_t sectorSize = 512;
        std::uint64_t sectors = 0;
        std::vector<std::uint8_t> data;  // sectors x sectorSize bytes, erased = 0xFF
        std::uint16_t version[2][3] = {};  // [0] component (type 7), [1] product (type 8)
        // A hostile drive: when set, the drive information reports these instead of the real
        // geometry, every sector read in range of the reported count answers count x the
        // reported size of filler bytes (1 MiB at most), and writes are only counted.
        bool hostile = false;
        std::uint64_t reportedSectors = 0;
        std::uint32_t reportedSectorSize = 0;
        std::uint64_t hostileWriteBytes = 0;
    };

    std::string m_vendor = "Quillvex";
    std::string m_product = "SDK Device      ";
    std::uint8_t m_peripheralType = 0;
    std::uint8_t m_protocolMajor = 4;
    std::uint8_t m_protocolMinor = 1;
    bool m_systemMedia = true;
    std::uint64_t m_capacityBytes = 1ull << 30;  // media capacity (media info type 1)
    std::map<std::uint8_t, Drive> m_drives;

    // Faults.
    int m_failAtWrite = -1;                 // the n-th sector write (0-based) ends in a check condition
    std::vector<std::uint8_t> m_failSense = {0x70, 0, 9, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x01, 0x07, 0, 0, 0, 0};
    bool m_corruptReads = false;            // sector reads answer one flipped byte
    std::uint32_t m_shortReadBy = 0;        // sector reads transfer this many bytes fewer
    std::vector<std::uint8_t> m_senseFor;   // when set: every command answers this sense
    std::uint8_t m_senseReportedLength = 0xFF;
    int m_osError = 0;                      // every command fails with this OS error
    bool m_failProtocolQuery = false;       // the protocol version query ends in a check condition

    std::vector<std::vector<std::uint8_t>> m_cdbs;
    bool m_recordCdbs = true;
    std::uint32_t m_holdMs = 0;  // every command takes this long (real time)
    int m_sectorWrites = 0;

    Drive& AddDrive(std::uint8_t number, std::uint32_t sectorSize, std::uint64_t sectors) {
        Drive& d = m_drives[number];
        d.sectorSize = sectorSize;
        d.sectors = sectors;
        d.data.assign(static_cast<std::size_t>(sectorSize * sectors), 0xFF);
        return d;
    }

    Device AsDevice() {
        return [this](const PassThrough& p) { return Answer(p); };
    }

    int Answer(const PassThrough& p) {
        if (m_holdMs) std::this_thread::sleep_for(std::chrono::milliseconds(m_holdMs));
        std::lock_guard<std::mutex> lock(m_mutex);
        const std::uint8_t* c = p.Cdb();
        if (m_recordCdbs) m_cdbs.emplace_back(c, c + p.CdbLength());
        if (m_osError) return m_osError;
        if (!m_senseFor.empty()) {
            p.Sense(m_senseFor, m_senseReportedLength);
            return 0;
        }
        if (c[0] == 0x12) {
            std::vector<std::uint8_t> inq(96, ' ');
            inq[0] = m_peripheralType;
            std::memcpy(&inq[8], m_vendor.data(), std::min<std::size_t>(8, m_vendor.size()));
            std::memcpy(&inq[16], m_product.data(), std::min<std::size_t>(16, m_product.size()));
            p.Reply(inq);
            return 0;
        }
        if (c[0] == 0xC0 && c[1] == 0x00 && m_failProtocolQuery) {
            p.Sense({0x70, 0, 5, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x20, 0x00, 0, 0, 0, 0});
            return 0;
        }
        if (c[0] == 0xC0 && c[1] == 0x00) {
            const std::uint8_t v[2] = {m_protocolMajor, m_protocolMinor};
            p.Reply(v, 2);
            return 0;
        }
        if (c[0] == 0xC0 && c[1] == 0x02 && c[2] == 9) {
            const std::uint8_t v = m_systemMedia ? 1 : 0;
            p.Reply(&v, 1);
            return 0;
        }
        if (c[0] == 0xC0 && c[1] == 0x02 && c[2] == 1) {
            std::uint8_t v[8];
            for (int i = 0; i < 8; ++i) v[i] = static_cast<std::uint8_t>(m_capacityBytes >> (8 * (7 - i)));
            p.Reply(v, 8);
            return 0;
        }
        if (c[0] == 0xC0 && c[1] == 0x12) return DriveInfo(p, c[2], c[3]);
        if (c[0] == 0xC1 && c[1] == 0x20) {
            Drive* d = Find(p, c[2]);
            if (!d) return 0;
            const int k = c[3] == 7 ? 0 : 1;
            for (int i = 0; i < 3; ++i) d->version[k][i] = static_cast<std::uint16_t>(c[4 + 2 * i] << 8 | c[5 + 2 * i]);
            return 0;
        }
        if (c[0] == 0xC1 && c[1] == 0x2F) {
            Drive* d = Find(p, c[2]);
            if (d) std::fill(d->data.begin(), d->data.end(), 0xFF);
            return 0;
        }
        if ((c[0] == 0xC0 && c[1] == 0x13) || (c[0] == 0xC1 && c[1] == 0x23)) return Sectors(p, c);
        // Anything else is carried without data.
        p.Reply(nullptr, 0);
        return 0;
    }

private:
    Drive* Find(const PassThrough& p, std::uint8_t number) {
        auto it = m_drives.find(number);
        if (it == m_drives.end()) {
            p.Sense({0x70, 0, 9, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x01, 0x01, 0, 0, 0, 0});
            return nullptr;
        }
        return &it->second;
    }
    static std::uint64_t Be(const std::uint8_t* p, int n) {
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) v = v << 8 | p[i];
        return v;
    }
    int DriveInfo(const PassThrough& p, std::uint8_t number, std::uint8_t type) {
        Drive* d = Find(p, number);
        if (!d) return 0;
        std::vector<std::uint8_t> r;
        auto be = [&r](std::uint64_t v, int n) {
            for (int i = n - 1; i >= 0; --i) r.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        };
        if (type == 0) be(d->hostile ? d->reportedSectorSize : d->sectorSize, 4);
        else if (type == 4) be(d->hostile ? d->reportedSectors : d->sectors, 8);
        else if (type == 7 || type == 8) {
            const int k = type == 7 ? 0 : 1;
            for (int i = 0; i < 3; ++i) be(d->version[k][i], 2);
            r.resize(52, 0);
        }
        p.Reply(r);
        return 0;
    }
    int Sectors(const PassThrough& p, const std::uint8_t* c) {
        Drive* d = Find(p, c[2]);
        if (!d) return 0;
        const std::uint64_t start = Be(c + 3, 8);
        const std::uint64_t count = Be(c + 11, 4);
        if (d->hostile) {
            if (c[0] == 0xC1) {
                d->hostileWriteBytes += p.DataLength();
                return 0;
            }
            const std::uint64_t bytes = std::min<std::uint64_t>(count * d->reportedSectorSize, 1u << 20);
            p.Reply(std::vector<std::uint8_t>(static_cast<std::size_t>(bytes), 0xA5));
            return 0;
        }
        if (start + count > d->sectors) {
            p.Sense({0x70, 0, 9, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x01, 0x06, 0, 0, 0, 0});
            return 0;
        }
        const std::size_t offset = static_cast<std::size_t>(start * d->sectorSize);
        const std::size_t bytes = static_cast<std::size_t>(count * d->sectorSize);
        if (c[0] == 0xC1) {
            if (m_sectorWrites++ == m_failAtWrite) {
                p.Sense(m_failSense);
                return 0;
            }
            std::memcpy(d->data.data() + offset, p.Data(), std::min<std::size_t>(bytes, p.DataLength()));
            return 0;
        }
        std::vector<std::uint8_t> out(d->data.begin() + offset, d->data.begin() + offset + bytes);
        if (m_corruptReads && !out.empty()) out[out.size() / 2] ^= 0x5A;
        out.resize(out.size() > m_shortReadBy ? out.size() - m_shortReadBy : 0);
        p.Reply(out);
        return 0;
    }
    std::mutex m_mutex;
};

}  // namespace qvtest
