#include "platform/linux/QvLinuxPtp.h"

#include <cerrno>
#include <cstring>

#include "platform/linux/QvLinuxBlock.h"

namespace qvlinux {

std::vector<std::uint8_t> BuildPtpCommand(std::uint16_t code, std::uint32_t transactionId,
                                          const std::vector<std::uint32_t>& params) {
    const std::size_t n = params.size() > 5 ? 5 : params.size();
    std::vector<std::uint8_t> out(ptp::kHeaderSize + 4 * n, 0);
    PutLe32(out.data(), static_cast<std::uint32_t>(out.size()));
    PutLe16(out.data() + 4, ptp::kTypeCommand);
    PutLe16(out.data() + 6, code);
    PutLe32(out.data() + 8, transactionId);
    for (std::size_t i = 0; i < n; ++i) PutLe32(out.data() + 12 + 4 * i, params[i]);
    return out;
}

bool ParsePtpContainer(const std::uint8_t* data, std::size_t length, PtpContainer& out,
                       bool partial) {
    out = PtpContainer{};
    if (length < ptp::kHeaderSize)
        return false;
    out.length = GetLe32(data);
    out.type = GetLe16(data + 4);
    out.code = GetLe16(data + 6);
    out.transactionId = GetLe32(data + 8);
    if (out.length < ptp::kHeaderSize)
        return false;
    if (partial ? length > out.length : length != out.length)
        return false;
    if (out.type == ptp::kTypeData) {
        out.payload.assign(data + ptp::kHeaderSize, data + length);
        return true;
    }
    const std::size_t body = length - ptp::kHeaderSize;
    if (body % 4 != 0 || body > 20)
        return false;
    for (std::size_t i = 0; i < body / 4; ++i) out.params.push_back(GetLe32(data + 12 + 4 * i));
    return true;
}

std::string Utf16LeToUtf8(const std::uint8_t* data, std::size_t units) {
    std::string out;
    for (std::size_t i = 0; i < units; ++i) {
        std::uint32_t c = GetLe16(data + 2 * i);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units) {
            const std::uint32_t lo = GetLe16(data + 2 * (i + 1));
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
                ++i;
            } else {
                c = 0xFFFD;
            }
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

namespace {

class Reader {
public:
    explicit Reader(const std::vector<std::uint8_t>& d) : m_d(d) {}
    bool Skip(std::size_t n) {
        if (m_pos + n > m_d.size())
            return false;
        m_pos += n;
        return true;
    }
    bool U32(std::uint32_t& v) {
        if (m_pos + 4 > m_d.size())
            return false;
        v = GetLe32(m_d.data() + m_pos);
        m_pos += 4;
        return true;
    }
    bool Array16() {
        std::uint32_t n = 0;
        return U32(n) && n <= (m_d.size() - m_pos) / 2 && Skip(2 * static_cast<std::size_t>(n));
    }
    // A PTP string: a count of UTF-16 units including the terminator, then the units.
    bool String(std::string* text) {
        if (m_pos + 1 > m_d.size())
            return false;
        const std::size_t n = m_d[m_pos++];
        if (m_pos + 2 * n > m_d.size())
            return false;
        if (text)
            text->assign(Utf16LeToUtf8(m_d.data() + m_pos, n ? n - 1 : 0));
        m_pos += 2 * n;
        return true;
    }

private:
    const std::vector<std::uint8_t>& m_d;
    std::size_t m_pos = 0;
};

}  // namespace

bool ParseDeviceInfoManufacturer(const std::vector<std::uint8_t>& dataset,
                                 std::string& manufacturer) {
    manufacturer.clear();
    Reader r(dataset);
    // StandardVersion, VendorExtensionID, VendorExtensionVersion, VendorExtensionDesc,
    // FunctionalMode, five arrays of codes, then Manufacturer.
    if (!r.Skip(2 + 4 + 2) || !r.String(nullptr) || !r.Skip(2))
        return false;
    for (int i = 0; i < 5; ++i)
        if (!r.Array16())
            return false;
    std::string text;
    if (!r.String(&text))
        return false;
    // A terminator inside the count ends the text.
    const std::size_t nul = text.find('\0');
    manufacturer = nul == std::string::npos ? text : text.substr(0, nul);
    return true;
}

int ParseMtpCommandRecord(const std::uint8_t* record34, MtpCommand& out) {
    out = MtpCommand{};
    out.code = GetLe16(record34);
    const std::uint32_t n = GetLe32(record34 + 2);
    if (n > 5)
        return EINVAL;
    for (std::uint32_t i = 0; i < n; ++i) out.params.push_back(GetLe32(record34 + 6 + 4 * i));
    out.nextPhase = GetLe32(record34 + 26);
    out.dataSize = GetLe32(record34 + 30);
    return 0;
}

void FillMtpResponseRecord(const PtpContainer& response, std::uint8_t* record30) {
    std::memset(record30, 0, ptp::kResponseRecordSize);
    PutLe16(record30, response.code);
    const std::size_t n = response.params.size() > 5 ? 5 : response.params.size();
    PutLe32(record30 + 2, static_cast<std::uint32_t>(n));
    for (std::size_t i = 0; i < n; ++i) PutLe32(record30 + 6 + 4 * i, response.params[i]);
    PutLe32(record30 + 26, 0);
}

}  // namespace qvlinux
