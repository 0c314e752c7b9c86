#include "foundation/QvOwner.h"

#include <cstdarg>

void CQvOwner::LogF(const char* format, ...) {
    CQvBaseToLogger* logger = GetLogger();
    if (!logger) return;
    va_list args;
    va_start(args, format);
    std::string text = QvFormatV(format, args);
    va_end(args);
    logger->Log(text);
}
