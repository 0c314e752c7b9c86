// printf-style formatting into std::string. Compile-time checked for literal formats; formats
// that come from the string tables may use "%I64d"/"%I64u"/"%I64x" (a 64-bit integer), which is
// rewritten to the C library's "ll" form before formatting.
#pragma once

#include <cstdarg>
#include <string>

std::string QvFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string QvFormatV(const char* format, va_list args);
// For run-time formats (string-table texts): no compile-time check, %I64 rewritten.
std::string QvFormatRuntime(const char* format, ...);
