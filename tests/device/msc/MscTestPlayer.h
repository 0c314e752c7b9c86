// A scripted player for the mass-storage device tests: the transport's fake player plus the
// allocation table, the identity queries, the media erase and allocation, and the long store
// commands, behind one removable volume of the fake storage service.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/QvConfigInfo.h"
#include "transport/ddi/QvMediaAllocation.h"
#include "foundation/QvFormat.h"
#include "foundation/QvGlobals.h"
#include "support/QvFakePlayer.h"
#include "support/QvFakeStorage.h"
#include "support/QvTestOwner.h"

namespace qvtest {

struct TableRow {
    std::uint8_t drive, type, tag;
    std::uint64_t size;
};

class MscPlayer : public FakePlayer {
public:
    std::vector<TableRow> m_table;
    bool m_failTable = false;
    std::uint16_t m_chipId = 0x3700;
    std::uint16_t m_romId = 2;
    std::vector<std::uint8_t> m_rejectOps;  // vendor opcodes (byte 1) answered with a check condition
    std::vector<TableRow> m_allocated;      // the last allocation request
    std::vector<TableRow> m_tableAfterAllocation;  // when set: the table an allocation leaves
    int m_mediaErases = 0;

    Device AsMscDevice() {
        return [this](const PassThrough& p) { return AnswerMsc(p); };
    }

    int AnswerMsc(const PassThrough& p) {
        const std::uint8_t* c = p.Cdb();
        if (c[0] == 0xC0 || c[0] == 0xC1) {
            for (std::uint8_t op : m_rejectOps)
                if (c[1] == op) {
                    m_cdbs.emplace_back(c, c + p.CdbLength());
                    p.Sense({0x70, 0, 5, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x20, 0x00, 0, 0, 0, 0});
                    return 0;
                }
        }
        if (c[0] == 0xC0 && c[1] == 0x05) {
            m_cdbs.emplace_back(c, c + p.CdbLength());
            if (m_failTable) {
                p.Sense({0x70, 0, 5, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x20, 0x00, 0, 0, 0, 0});
                return 0;
            }
            std::vector<std::uint8_t> r = {0, static_cast<std::uint8_t>(m_table.size())};
            for (const TableRow& row : m_table) {
                r.push_back(row.drive);
                r.push_back(row.type);
                r.push_back(row.tag);
                for (int i = 7; i >= 0; --i) r.push_back(static_cast<std::uint8_t>(row.size >> (8 * i)));
            }
            p.Reply(r);
            return 0;
        }
        if (c[0] == 0xC0 && (c[1] == 0x30 || c[1] == 0x37)) {
            m_cdbs.emplace_back(c, c + p.CdbLength());
            const std::uint16_t v = c[1] == 0x30 ? m_chipId : m_romId;
            const std::uint8_t b[2] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
            p.Reply(b, 2);
            return 0;
        }
        if (c[0] == 0xC1 && c[1] == 0x06) {
            m_cdbs.emplace_back(c, c + p.CdbLength());
            m_allocated.clear();
            if (!m_tableAfterAllocation.empty()) m_table = m_tableAfterAllocation;
            const std::uint8_t* payload = c + 16;  // the data-out bytes follow the 16-byte block
            (void)payload;
            return Plain(p);
        }
        if (c[0] == 0xC1 && c[1] == 0x07) {
            ++m_mediaErases;
        }
        return Answer(p);
    }

private:
    int Plain(const PassThrough& p) {
        p.Reply(nullptr, 0);
        return 0;
    }
};

// A test folder with the component files, made the current folder for the test's life.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& name) {
        m_path = std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()));
        std::filesystem::remove_all(m_path);
        std::filesystem::create_directories(m_path);
        m_previous = std::filesystem::current_path();
        std::filesystem::current_path(m_path);
    }
    ~ScratchFolder() {
        std::filesystem::current_path(m_previous);
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    void Write(const std::string& name, std::size_t size, std::uint8_t seed = 0x80) {
        std::vector<char> b(size);
        for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<char>(seed | (i * 13 % 100));
        std::ofstream f(m_path / name, std::ios::binary);
        f.write(b.data(), static_cast<std::streamsize>(b.size()));
    }
    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
    std::filesystem::path m_previous;
};

}  // namespace qvtest
