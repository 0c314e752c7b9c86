// qvmkfw --layout new|old|rsrc|text --product A.B.C --component A.B.C [--flags 0x100] [--size N]
//        [--kind application|updater] -o FILE
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QvMkfw.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: qvmkfw --layout new|old|rsrc|text --product A.B.C --component A.B.C "
                 "[--flags 0x100] [--size N] [--kind application|updater] -o FILE\n");
    return 2;
}

// Base 0 takes decimal, 0x hexadecimal and leading-zero octal, so 0x100 is 256 and 0100 is 64. A
// minus sign is refused separately because strtoul would wrap the value round and accept it. The
// output may change even when the result is false.
bool ParseNumber(const char* text, unsigned long max, unsigned long& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtoul(text, &end, 0);
    return errno == 0 && end != text && *end == 0 && out <= max && text[0] != '-';
}

}  // namespace

int main(int argc, char** argv) {
    qvmkfw::Spec spec;
    std::string output;
    bool haveLayout = false, haveProduct = false, haveComponent = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Each option takes a value, so a last word standing alone is refused before its name is
        // looked at. When an option is repeated, the later value wins.
        if (i + 1 >= argc) return Usage();
        const char* value = argv[++i];
        unsigned long n = 0;
        if (arg == "--layout") {
            if (!qvmkfw::ParseLayout(value, spec.layout)) return Usage();
            haveLayout = true;
        } else if (arg == "--product") {
            if (!qvmkfw::ParseVersion(value, spec.product)) return Usage();
            haveProduct = true;
        } else if (arg == "--component") {
            if (!qvmkfw::ParseVersion(value, spec.component)) return Usage();
            haveComponent = true;
        } else if (arg == "--flags") {
            // The limit makes the narrowing to 16 bits below lossless.
            if (!ParseNumber(value, 0xFFFF, n)) return Usage();
            spec.flags = static_cast<std::uint16_t>(n);
        } else if (arg == "--size") {
            if (!ParseNumber(value, 0xFFFFFFFFul, n)) return Usage();
            spec.size = static_cast<std::uint32_t>(n);
        } else if (arg == "--kind") {
            if (!qvmkfw::ParseKind(value, spec.kind)) return Usage();
        } else if (arg == "-o") {
            output = value;
        } else {
            return Usage();
        }
    }
    // Layout and versions must be given although Spec has defaults for them; flags, size and kind
    // may be left out.
    if (!haveLayout || !haveProduct || !haveComponent || output.empty()) return Usage();
    std::string error;
    const auto bytes = qvmkfw::Build(spec, error);
    if (bytes.empty()) {
        std::fprintf(stderr, "qvmkfw: %s\n", error.c_str());
        return 1;
    }
    // Replace the file without following a symbolic link at its name.
    const std::string temp = output + ".tmp";
    ::unlink(temp.c_str());
    // O_EXCL makes the open fail if something has appeared at this name since the unlink. The
    // temporary file lies in the folder of the target, so the rename stays within one directory.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "qvmkfw: %s: %s\n", temp.c_str(), std::strerror(errno));
        return 1;
    }
    std::size_t done = 0;
    // A write may take fewer bytes than offered, so the loop goes on from the count reached. An
    // interrupted call is repeated with the same range.
    while (done < bytes.size()) {
        const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            std::fprintf(stderr, "qvmkfw: %s: %s\n", temp.c_str(), std::strerror(errno));
            ::close(fd);
            ::unlink(temp.c_str());
            return 1;
        }
        done += static_cast<std::size_t>(w);
    }
    // Closing can report a write error that came late, so it is checked before the rename. The old
    // output stays in place until a complete file takes over its name in one step.
    if (::close(fd) != 0 || ::rename(temp.c_str(), output.c_str()) != 0) {
        std::fprintf(stderr, "qvmkfw: %s: %s\n", output.c_str(), std::strerror(errno));
        ::unlink(temp.c_str());
        return 1;
    }
    return 0;
}
