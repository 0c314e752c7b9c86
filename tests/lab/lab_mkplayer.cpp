// Makes the lab's player folders on the host before the machine boots.
//
//   lab_mkplayer [--system-size BYTES] DIR FAMILY MODE FIRMWARE UPDATER [FAULT]
//   lab_mkplayer --settings-kept DIR   exit 0 when the settings drive still holds what was given
//   lab_mkplayer --add-fault DIR RULE  adds a fault rule to an existing player
//     FAMILY finch|heron|osprey, MODE hostlink|mtp|recovery|..., FAULT a fault rule in text form
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/sim/QvSimPlayerFolder.h"

namespace {
std::string SettingsPattern() {
    std::string settings;
    while (settings.size() < 4096) settings += "QVLAB-SETTINGS-0123456789 ";
    settings.resize(4096);
    return settings;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--settings-kept") {
        // Exit 0 when the player's settings drive still begins with the content given to it.
        qvsim::PlayerFolder folder;
        std::string error;
        if (!folder.Open(argv[2], error)) {
            std::fprintf(stderr, "lab_mkplayer: %s\n", error.c_str());
            return 1;
        }
        const std::string want = SettingsPattern();
        std::string have(want.size(), '\0');
        const bool read = folder.Player().ReadDrive(0x0C, 0, reinterpret_cast<std::uint8_t*>(have.data()), have.size()) == 0;
        return read && have == want ? 0 : 1;
    }
    if (argc == 4 && std::string(argv[1]) == "--add-fault") {
        // One more fault rule on an existing player.
        qvsim::PlayerFolder folder;
        qvemu::FaultRule rule;
        std::string error;
        if (!folder.Open(argv[2], error) || !qvemu::ParseFaultRule(argv[3], rule, error)) {
            std::fprintf(stderr, "lab_mkplayer: %s\n", error.c_str());
            return 1;
        }
        folder.Player().AddFault(rule);
        return folder.Save(error) ? 0 : 1;
    }
    // --system-size BYTES: the system drives already have the size a kit of such images asks
    // for (on a larger player), so that the data drive the player keeps leaves room for them.
    std::uint64_t systemBytes = 0;
    if (argc > 2 && std::string(argv[1]) == "--system-size") {
        const std::uint64_t image = std::strtoull(argv[2], nullptr, 10);
        const std::uint64_t configured = 5120 * 1024;
        systemBytes = configured > image ? configured : static_cast<std::uint64_t>(static_cast<double>(image) * 1.15);
        systemBytes = (systemBytes + 2047) / 2048 * 2048;
        argv += 2;
        argc -= 2;
    }
    if (argc < 6) {
        std::fprintf(stderr, "usage: lab_mkplayer [--system-size BYTES] DIR FAMILY MODE FIRMWARE UPDATER [FAULT]\n");
        return 2;
    }
    qvsim::PlayerSetup setup;
    std::string error;
    if (!qvemu::ParseFamily(argv[2], setup.family) || !qvemu::ParseMode(argv[3], setup.mode)) {
        std::fprintf(stderr, "lab_mkplayer: bad family or mode\n");
        return 2;
    }
    if (!qvsim::ReadWholeFile(argv[4], setup.firmwareFile, error) || !qvsim::ReadWholeFile(argv[5], setup.updaterFile, error)) {
        std::fprintf(stderr, "lab_mkplayer: %s\n", error.c_str());
        return 1;
    }
    setup.capacityMiB = 64;
    if (systemBytes) {
        setup.capacityMiB = 128;
        setup.allocation = qvsim::ProductAllocation(!setup.updaterFile.empty(), setup.updaterFile.size());
        for (auto& entry : setup.allocation)
            if (entry.type == 1 && entry.tag != 0xFE) entry.sizeBytes = systemBytes;
    }
    if (!qvsim::CreatePlayer(argv[1], setup, 0, error)) {
        std::fprintf(stderr, "lab_mkplayer: %s\n", error.c_str());
        return 1;
    }
    {
        // The settings drive gets content of its own, so that a run can be seen to keep it.
        qvsim::PlayerFolder folder;
        qvemu::FaultRule rule;
        if (!folder.Open(argv[1], error) || (argc > 6 && !qvemu::ParseFaultRule(argv[6], rule, error))) {
            std::fprintf(stderr, "lab_mkplayer: %s\n", error.c_str());
            return 1;
        }
        const std::string settings = SettingsPattern();
        if (folder.Player().WriteDrive(0x0C, 0, reinterpret_cast<const std::uint8_t*>(settings.data()), settings.size()) != 0) {
            std::fprintf(stderr, "lab_mkplayer: the settings drive cannot be written\n");
            return 1;
        }
        if (argc > 6) folder.Player().AddFault(rule);
        if (!folder.Save(error)) {
            std::fprintf(stderr, "lab_mkplayer: %s\n", error.c_str());
            return 1;
        }
    }
    return 0;
}
