// What the fuzz targets share: a check that stops the run loudly (a finding) and a reader that
// takes numbers and pieces from the front of an input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// A property of the parser that must hold for every input; a finding when it does not.
#define QV_FUZZ_CHECK(cond)                                                                 \
    do {                                                                                    \
        if (!(cond)) {                                                                      \
            std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                   \
        }                                                                                   \
    } while (0)

class QvFuzzInput {
public:
    QvFuzzInput(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(data ? size : 0) {}
    std::size_t Left() const { return m_size - m_pos; }
    std::uint8_t Byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    std::uint32_t U32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(Byte()) << (8 * i);
        return v;
    }
    std::vector<std::uint8_t> Bytes(std::size_t n) {
        n = n < Left() ? n : Left();
        std::vector<std::uint8_t> out(m_data + m_pos, m_data + m_pos + n);
        m_pos += n;
        return out;
    }
    std::vector<std::uint8_t> Rest() { return Bytes(Left()); }
    std::string RestText() {
        const auto b = Rest();
        return std::string(b.begin(), b.end());
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};
