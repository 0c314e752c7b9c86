// Makes the lab's player folders on the host before the machine boots.
//
//   lab_mkplayer DIR FAMILY MODE FIRMWARE UPDATER [FAULT]
//     FAMILY finch|heron|osprey, MODE hostlink|mtp|recovery|..., FAULT a fault rule in text form
#include <cstdio>
#include <string>

#include "platform/sim/QvSimPlayerFolder.h"

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: lab_mkplayer DIR FAMILY MODE FIRMWARE UPDATER [FAULT]\n");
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
    if (!qvsim::CreatePlayer(argv[1], setup, 0, error)) {
        std::fprintf(stderr, "lab_mkplayer: %s\n", error.c_str());
        return 1;
    }
    if (argc > 6) {
        qvsim::PlayerFolder folder;
        qvemu::FaultRule rule;
        if (!folder.Open(argv[1], error) || !qvemu::ParseFaultRule(argv[6], rule, error)) {
            std::fprintf(stderr, "lab_mkplayer: %s\n", error.c_str());
            return 1;
        }
        folder.Player().AddFault(rule);
        if (!folder.Save(error)) {
            std::fprintf(stderr, "lab_mkplayer: %s\n", error.c_str());
            return 1;
        }
    }
    return 0;
}
