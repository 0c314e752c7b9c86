// Reads or sets the FAT attribute byte of a file on a vfat mount inside the lab machine, through
// the kernel's FAT attribute ioctls (the hidden bit is what the protected-file save selects).
//
//   lab_fatattr get FILE         prints the attributes as two hex digits
//   lab_fatattr set FILE HEX     sets them
// Exit status 0 on success, 1 when the kernel refused (for example: not a vfat file).
#include <fcntl.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3 || (std::string(argv[1]) == "set" && argc < 4)) {
        std::fprintf(stderr, "usage: lab_fatattr get FILE | set FILE HEX\n");
        return 2;
    }
    const int fd = ::open(argv[2], O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        std::fprintf(stderr, "lab_fatattr: %s: %s\n", argv[2], std::strerror(errno));
        return 1;
    }
    std::uint32_t a = 0;
    int rc = 0;
    if (std::string(argv[1]) == "set") {
        a = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 16));
        rc = ::ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &a);
    } else {
        rc = ::ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &a);
        if (rc == 0) std::printf("%02x\n", a);
    }
    if (rc != 0) std::fprintf(stderr, "lab_fatattr: %s: %s\n", argv[2], std::strerror(errno));
    ::close(fd);
    return rc == 0 ? 0 : 1;
}
