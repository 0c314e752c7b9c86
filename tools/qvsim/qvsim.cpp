// qvsim: manage simulated players.
//   qvsim create DIR [--family finch|heron|osprey] [--mode hostlink|limited|updater|mtp|recovery]
//                    [--protocol M.N] [--firmware FILE] [--updater FILE] [--capacity MIB] [--janus ok|corrupt]
//                    [--port PATH]
//   qvsim show DIR [--json]
//   qvsim plug DIR | qvsim unplug DIR
//   qvsim export DIR --drive TAG FILE | qvsim export DIR --volume N FILE
//   qvsim fault DIR add RULE... | qvsim fault DIR list | qvsim fault DIR clear
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/QvPlatform.h"
#include "platform/sim/QvSimPlayerFolder.h"

namespace {

using qvsim::PlayerFolder;

int Usage() {
    std::fprintf(stderr,
                 "usage:\n"
                 "  qvsim create DIR [--family finch|heron|osprey] [--mode hostlink|limited|updater|mtp|recovery]\n"
                 "                   [--protocol M.N] [--firmware FILE] [--updater FILE] [--capacity MIB] [--janus ok|corrupt]\n"
                 "                   [--port PATH]   (USB port path such as 1-2.3; default from the folder's place)\n"
                 "  qvsim show DIR [--json]\n"
                 "  qvsim plug DIR\n"
                 "  qvsim unplug DIR\n"
                 "  qvsim export DIR --drive TAG FILE\n"
                 "  qvsim export DIR --volume N FILE      (N counts the data volumes from 0)\n"
                 "  qvsim fault DIR add RULE...\n"
                 "  qvsim fault DIR list\n"
                 "  qvsim fault DIR clear\n");
    return 2;
}

int Fail(const std::string& text) {
    std::fprintf(stderr, "qvsim: %s\n", text.c_str());
    return 1;
}

std::uint64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

bool ParseUnsigned(const std::string& text, unsigned long long max, unsigned long long& out) {
    if (text.empty() || text[0] == '-') return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtoull(text.c_str(), &end, 0);
    return errno == 0 && *end == 0 && out <= max;
}

// Opens a player for a change; a tool picks the player up as it would be found after a while,
// so transitions still pending from an earlier run are completed first.
bool OpenPlayer(PlayerFolder& folder, const std::string& dir, std::string& error) {
    if (!PlayerFolder::IsPlayerFolder(dir)) {
        error = dir + ": not a simulated player";
        return false;
    }
    if (!folder.Open(dir, error)) return false;
    return true;
}

int Create(const std::string& dir, const std::vector<std::string>& args) {
    qvsim::PlayerSetup setup;
    std::string firmware = std::string(QVSIM_KIT_DIR) + "/firmware-old.sb", updater;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i + 1 >= args.size()) return Usage();
        const std::string& opt = args[i];
        const std::string& val = args[++i];
        unsigned long long n = 0;
        if (opt == "--family") {
            if (!qvemu::ParseFamily(val, setup.family)) return Usage();
        } else if (opt == "--mode") {
            if (val != "hostlink" && val != "limited" && val != "updater" && val != "mtp" && val != "recovery") return Usage();
            qvemu::ParseMode(val, setup.mode);
        } else if (opt == "--protocol") {
            unsigned a = 0, b = 0;
            char tail = 0;
            if (std::sscanf(val.c_str(), "%u.%u%c", &a, &b, &tail) != 2 || a > 255 || b > 255) return Usage();
            setup.protocolGiven = true;
            setup.protocol = {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)};
        } else if (opt == "--firmware") {
            firmware = val;
        } else if (opt == "--updater") {
            updater = val;
        } else if (opt == "--capacity") {
            if (!ParseUnsigned(val, 1u << 20, n) || n == 0) return Usage();
            setup.capacityMiB = n;
        } else if (opt == "--janus") {
            if (val != "ok" && val != "corrupt") return Usage();
            setup.janusCorrupt = val == "corrupt";
        } else if (opt == "--port") {
            if (!qvplat::IsUsbPortPath(val)) return Fail("--port " + val + ": a USB port path is bus-port[.port...], such as 1-2.3");
            setup.port = val;
        } else {
            return Usage();
        }
    }
    if (setup.mode == qvemu::Mode::Updater && updater.empty()) updater = std::string(QVSIM_KIT_DIR) + "/updater.sb";
    std::string error;
    if (!qvsim::ReadWholeFile(firmware, setup.firmwareFile, error)) return Fail(error);
    if (!updater.empty() && !qvsim::ReadWholeFile(updater, setup.updaterFile, error)) return Fail(error);
    if (!qvsim::CreatePlayer(dir, setup, NowMs(), error)) return Fail(error);
    return 0;
}

std::string Version(const qvemu::Version3& v) {
    char text[32];
    std::snprintf(text, sizeof text, "%03u.%03u.%03u", v.major, v.minor, v.revision);
    return text;
}

const char* TypeName(std::uint8_t type) {
    return type == 0 ? "data" : type == 1 ? "system" : type == 2 ? "hidden" : "unknown";
}

// Size in bytes of the volume on a data drive: its first partition, or the whole drive.
std::uint64_t VolumeBytes(qvemu::Player& p, const qvemu::DriveRecord& d, std::uint64_t* startSector = nullptr) {
    std::vector<std::uint8_t> s0(d.sectorSize);
    std::uint64_t start = 0, count = d.sectors;
    if (d.sectorSize >= 512 && p.ReadDrive(d.tag, 0, s0.data(), s0.size()) == 0) {
        std::uint64_t ps = 0, pc = 0;
        if (qvsim::ParsePartitionTable(s0.data(), d.sectors, ps, pc)) {
            start = ps;
            count = pc;
        }
    }
    if (startSector) *startSector = start;
    return count * d.sectorSize;
}

std::string Json(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) continue;
        out += c;
    }
    return out + "\"";
}

int Show(const std::string& dir, bool json) {
    PlayerFolder folder;
    std::string error;
    if (!OpenPlayer(folder, dir, error)) return Fail(error);
    folder.Lock();
    qvemu::Player& p = folder.Player();
    p.FinishPending();
    folder.SaveIfChanged(error);
    const auto proto = p.CurrentProtocol();
    const auto& id = p.Identity();
    std::uint64_t dataBytes = 0;
    for (const auto& d : p.Drives()) {
        if (d.type == 0) {
            dataBytes = VolumeBytes(p, d);
            break;
        }
    }
    if (json) {
        std::printf("{\"family\": %s, \"mode\": %s, \"plugged\": %s, \"protocol\": \"%u.%u\", \"janus\": %s, "
                    "\"dataVolumeBytes\": %llu, \"drives\": [",
                    Json(qvemu::FamilyName(id.family)).c_str(), Json(qvemu::ModeName(p.CurrentMode())).c_str(),
                    p.IsPlugged() ? "true" : "false", proto.major, proto.minor, p.JanusValid() ? "\"ok\"" : "\"corrupt\"",
                    static_cast<unsigned long long>(dataBytes));
        bool first = true;
        for (const auto& d : p.Drives()) {
            std::printf("%s{\"number\": %u, \"type\": %s, \"tag\": \"0x%02X\", \"sectorSize\": %u, \"sectors\": %llu, "
                        "\"bytes\": %llu, \"component\": %s, \"product\": %s}",
                        first ? "" : ", ", d.number, Json(TypeName(d.type)).c_str(), d.tag, d.sectorSize,
                        static_cast<unsigned long long>(d.sectors), static_cast<unsigned long long>(d.SizeBytes()),
                        Json(Version(d.componentVersion)).c_str(), Json(Version(d.productVersion)).c_str());
            first = false;
        }
        std::printf("], \"faults\": [");
        first = true;
        for (const auto& f : p.Faults()) {
            std::printf("%s%s", first ? "" : ", ", Json(qvemu::FormatFaultRule(f)).c_str());
            first = false;
        }
        std::printf("]}\n");
    } else {
        std::printf("family:      %s\n", qvemu::FamilyName(id.family));
        std::printf("mode:        %s%s\n", qvemu::ModeName(p.CurrentMode()), p.IsPlugged() ? "" : " (unplugged)");
        std::printf("protocol:    %u.%u\n", proto.major, proto.minor);
        std::printf("janus:       %s\n", p.JanusValid() ? "ok" : "corrupt");
        std::printf("data volume: %llu bytes\n", static_cast<unsigned long long>(dataBytes));
        std::printf("drives:\n  no type    tag   sector  sectors     bytes        component    product\n");
        for (const auto& d : p.Drives()) {
            std::printf("  %2u %-7s 0x%02X  %6u  %-10llu  %-11llu  %s  %s\n", d.number, TypeName(d.type), d.tag,
                        d.sectorSize, static_cast<unsigned long long>(d.sectors),
                        static_cast<unsigned long long>(d.SizeBytes()), Version(d.componentVersion).c_str(),
                        Version(d.productVersion).c_str());
        }
        for (const auto& f : p.Faults()) std::printf("fault:       %s\n", qvemu::FormatFaultRule(f).c_str());
    }
    folder.Unlock();
    return 0;
}

int PlugOrUnplug(const std::string& dir, bool plug) {
    PlayerFolder folder;
    std::string error;
    if (!OpenPlayer(folder, dir, error)) return Fail(error);
    folder.Lock();
    folder.Player().Advance(NowMs());
    if (plug) folder.Player().Plug();
    else folder.Player().Unplug();
    const bool ok = folder.SaveIfChanged(error);
    folder.Unlock();
    return ok ? 0 : Fail(error);
}

int WriteOut(const std::string& path, qvemu::Player& p, std::uint8_t tag, std::uint64_t offset, std::uint64_t bytes) {
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return Fail(path + ": " + std::strerror(errno));
    std::vector<std::uint8_t> buf(1 << 20);
    std::uint64_t done = 0;
    while (done < bytes) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), bytes - done));
        if (p.ReadDrive(tag, offset + done, buf.data(), n) != 0) {
            ::close(fd);
            return Fail("reading the drive failed");
        }
        std::size_t w = 0;
        while (w < n) {
            const ssize_t r = ::write(fd, buf.data() + w, n - w);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                ::close(fd);
                return Fail(path + ": " + std::strerror(errno));
            }
            w += static_cast<std::size_t>(r);
        }
        done += n;
    }
    return ::close(fd) == 0 ? 0 : Fail(path + ": " + std::strerror(errno));
}

int Export(const std::string& dir, const std::vector<std::string>& args) {
    if (args.size() != 3 || (args[0] != "--drive" && args[0] != "--volume")) return Usage();
    unsigned long long n = 0;
    if (!ParseUnsigned(args[1], 255, n)) return Usage();
    PlayerFolder folder;
    std::string error;
    if (!OpenPlayer(folder, dir, error)) return Fail(error);
    folder.Lock();
    qvemu::Player& p = folder.Player();
    int rc = 0;
    if (args[0] == "--drive") {
        const qvemu::DriveRecord* d = p.FindDriveByTag(static_cast<std::uint8_t>(n));
        rc = d ? WriteOut(args[2], p, d->tag, 0, d->SizeBytes()) : Fail("no drive with that tag");
    } else {
        const qvemu::DriveRecord* found = nullptr;
        unsigned long long k = 0;
        for (const auto& d : p.Drives()) {
            if (d.type == 0 && k++ == n) found = &d;
        }
        if (!found) {
            rc = Fail("no data volume with that number");
        } else {
            std::uint64_t start = 0;
            const std::uint64_t bytes = VolumeBytes(p, *found, &start);
            rc = WriteOut(args[2], p, found->tag, start * found->sectorSize, bytes);
        }
    }
    folder.Unlock();
    return rc;
}

int Fault(const std::string& dir, const std::vector<std::string>& args) {
    if (args.empty()) return Usage();
    PlayerFolder folder;
    std::string error;
    if (!OpenPlayer(folder, dir, error)) return Fail(error);
    folder.Lock();
    qvemu::Player& p = folder.Player();
    int rc = 0;
    if (args[0] == "add" && args.size() > 1) {
        std::vector<qvemu::FaultRule> rules;
        for (std::size_t i = 1; i < args.size() && rc == 0; ++i) {
            qvemu::FaultRule rule;
            if (!qvemu::ParseFaultRule(args[i], rule, error)) rc = Fail(args[i] + ": " + error);
            rules.push_back(rule);
        }
        if (rc == 0) {
            for (const auto& r : rules) p.AddFault(r);
        }
    } else if (args[0] == "list" && args.size() == 1) {
        for (const auto& f : p.Faults()) std::printf("%s\n", qvemu::FormatFaultRule(f).c_str());
    } else if (args[0] == "clear" && args.size() == 1) {
        p.ClearFaults();
    } else {
        rc = Usage();
    }
    if (rc == 0 && !folder.SaveIfChanged(error)) rc = Fail(error);
    folder.Unlock();
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return Usage();
    const std::string command = argv[1], dir = argv[2];
    const std::vector<std::string> rest(argv + 3, argv + argc);
    if (command == "create") return Create(dir, rest);
    if (command == "show") {
        if (rest.size() > 1 || (rest.size() == 1 && rest[0] != "--json")) return Usage();
        return Show(dir, rest.size() == 1);
    }
    if (command == "plug" && rest.empty()) return PlugOrUnplug(dir, true);
    if (command == "unplug" && rest.empty()) return PlugOrUnplug(dir, false);
    if (command == "export") return Export(dir, rest);
    if (command == "fault") return Fault(dir, rest);
    return Usage();
}
