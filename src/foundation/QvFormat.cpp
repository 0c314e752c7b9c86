#include "foundation/QvFormat.h"

#include <cstdio>
#include <string_view>
#include <vector>

namespace {

std::string RewriteI64(const char* format) {
    std::string out;
    for (const char* p = format; *p; ++p) {
        out.push_back(*p);
        if (*p != '%') continue;
        // Copy flags, width and precision, then look for the I64 length prefix.
        const char* q = p + 1;
        if (*q == '%') {
            out.push_back('%');
            p = q;
            continue;
        }
        while (*q && std::string_view("-+ #0123456789.*").find(*q) != std::string_view::npos) {
            out.push_back(*q);
            ++q;
        }
        if (q[0] == 'I' && q[1] == '6' && q[2] == '4') {
            out += "ll";
            q += 3;
        }
        p = q - 1;
    }
    return out;
}

}  // namespace

std::string QvFormatV(const char* format, va_list args) {
    if (!format) return {};
    va_list copy;
    va_copy(copy, args);
    char small[256];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
    std::vector<char> big(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), format, args);
#pragma GCC diagnostic pop
    return std::string(big.data(), static_cast<std::size_t>(n));
}

std::string QvFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string s = QvFormatV(format, args);
    va_end(args);
    return s;
}

std::string QvFormatRuntime(const char* format, ...) {
    if (!format) return {};
    const std::string rewritten = RewriteI64(format);
    va_list args;
    va_start(args, format);
    std::string s = QvFormatV(rewritten.c_str(), args);
    va_end(args);
    return s;
}
