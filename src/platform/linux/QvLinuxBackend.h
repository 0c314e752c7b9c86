// The Linux backend: disks through sysfs, block ioctls and SG_IO, HID through hidraw, the
// recovery-class device and MTP players through libusb-1.0, device changes from libudev.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/QvPlatform.h"

namespace qvlinux {

struct LinuxOptions {
    std::string sysfsRoot = "/sys";
    std::string devRoot = "/dev";
    std::string mountInfoPath = "/proc/self/mountinfo";
    // The folder whose file system is the root disk's when the mount table does not list "/".
    std::string rootPath = "/";
    // Where the instance lock, the raise socket and private mount folders live; empty: the
    // user's runtime folder ($XDG_RUNTIME_DIR), else /run for root, else a private folder in /tmp.
    std::string runtimeDir;
    // Kernel names of disks to treat as removable although sysfs does not say so (loop devices
    // in tests and lab set-ups).
    std::vector<std::string> extraRemovable;
};

// The runtime folder as described for LinuxOptions::runtimeDir (created 0700 when it is the
// private fallback). Empty when no safe folder can be had.
std::string DefaultRuntimeDir();

std::unique_ptr<qvplat::IBackend> CreateLinuxBackend();
std::unique_ptr<qvplat::IBackend> CreateLinuxBackend(const LinuxOptions& options);

}  // namespace qvlinux
