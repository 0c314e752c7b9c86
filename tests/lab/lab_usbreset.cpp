// Resets a USB device's port from inside the lab machine, as a program with usbfs access can.
//
//   lab_usbreset NAME    NAME: the device's name under /sys/bus/usb/devices (e.g. 1-1.2)
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2 || std::strchr(argv[1], '/') != nullptr) {
        std::fprintf(stderr, "usage: lab_usbreset NAME\n");
        return 2;
    }
    const std::string dir = std::string("/sys/bus/usb/devices/") + argv[1];
    int bus = 0, dev = 0;
    std::ifstream(dir + "/busnum") >> bus;
    std::ifstream(dir + "/devnum") >> dev;
    if (bus <= 0 || dev <= 0) {
        std::fprintf(stderr, "lab_usbreset: no USB device %s\n", argv[1]);
        return 1;
    }
    char node[64];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", bus, dev);
    const int fd = ::open(node, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "lab_usbreset: %s: %s\n", node, std::strerror(errno));
        return 1;
    }
    const int r = ::ioctl(fd, USBDEVFS_RESET, 0);
    const int e = errno;
    ::close(fd);
    if (r != 0) {
        std::fprintf(stderr, "lab_usbreset: reset of %s: %s\n", argv[1], std::strerror(e));
        return 1;
    }
    return 0;
}
