// qvsim: manage simulated players (the usage text below says everything it does).
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/QvPlatform.h"
#include "emulator/QvEmuRules.h"
#include "platform/sim/QvSimPlayerFolder.h"

namespace {

using qvsim::PlayerFolder;

// Kept apart from the long help so that a wrong command line prints the short form alone.
constexpr const char* kUsage =
    "usage:\n"
    "  qvsim create DIR [--family finch|heron|osprey] [--mode hostlink|limited|updater|mtp|recovery]\n"
    "                   [--protocol M.N] [--firmware FILE] [--updater FILE] [--capacity MIB] [--janus ok|corrupt]\n"
    "                   [--port PATH] [--serial HEX] [--usb-serial TEXT]\n"
    "  qvsim show DIR [--json]\n"
    "  qvsim plug DIR\n"
    "  qvsim unplug DIR\n"
    "  qvsim export DIR --drive TAG FILE\n"
    "  qvsim export DIR --volume N FILE\n"
    "  qvsim import DIR --drive TAG FILE\n"
    "  qvsim import DIR --volume N FILE\n"
    "  qvsim fault DIR add RULE...\n"
    "  qvsim fault DIR list\n"
    "  qvsim fault DIR clear\n"
    "  qvsim --help\n";

constexpr const char* kHelp =
    "\n"
    "A simulated player lives in a folder DIR (a state file and sparse drive images). Run the\n"
    "updater against it with QVUPDATER_SIM=DIR; qvsim and the updater see the same player.\n"
    "\n"
    "create   Makes a new player in DIR (the folder is created when missing).\n"
    "  --family finch|heron|osprey  chip family (default heron); osprey players recover over HID\n"
    "  --mode M        the mode it is found in: hostlink (default), limited, updater, mtp, recovery\n"
    "  --protocol M.N  the vendor protocol version its firmware speaks (default: the family's)\n"
    "  --firmware FILE the firmware on its drives (default: the sample kit's firmware-old.sb)\n"
    "  --updater FILE  the updater image kept for updater mode (default with --mode updater:\n"
    "                  the sample kit's updater.sb)\n"
    "  --capacity MIB  size of its media in MiB\n"
    "  --janus ok|corrupt  state of its protected-content store (default ok)\n"
    "  --port PATH     the USB port path it is plugged into, such as 1-2.3 (default 1-<n> for the\n"
    "                  n-th player folder by name); qvupdater --port PATH binds a run to it\n"
    "  --serial HEX    the chip serial number it answers (1 to 32 bytes in hexadecimal; default:\n"
    "                  made from the folder, so that every new player has its own)\n"
    "  --usb-serial TEXT  the USB serial string it shows on the bus (1 to 64 printable characters;\n"
    "                  default: made from the folder)\n"
    "show     Prints family, mode, protocol, protected store, serial number, USB serial string,\n"
    "         data volume size, the drives with their versions, and the fault rules; --json\n"
    "         prints the same as one JSON object.\n"
    "plug, unplug  Connects or disconnects the player.\n"
    "export   Copies bytes out of the player into FILE: a whole drive by its tag (--drive, e.g.\n"
    "         0x0C for the settings drive), or a data volume by its number from 0 (--volume; its\n"
    "         first partition, or the whole drive when it has no partition table).\n"
    "import   The mirror of export: writes FILE onto the drive or the volume, from its start. The\n"
    "         file may be shorter than the target (the rest stays as it was), never longer.\n"
    "fault    Adds, lists or clears fault rules. A rule fires at the N-th matching event:\n"
    "  error[:OP[/CODE]]@N=0xERR   the command fails with the player's error code ERR\n"
    "  disconnect[:OP[/CODE]]@N    the player leaves the bus during the command (stays off until plug)\n"
    "  corrupt[:OP[/CODE]]@N       a data-in command returns one byte changed\n"
    "  noreturn@N                  after the N-th reset (or run of a downloaded image) the player\n"
    "                              never comes back\n"
    "  download-noreturn@N         the N-th updater image downloaded in recovery mode runs, and the\n"
    "                              player never comes back\n"
    "  recovery-short@N  recovery-never@N  a recovery-class write completes short, or never\n"
    "  hid-short@N  hid-never@N            a HID report completes short, or never\n"
    "  OP is a SCSI opcode (C0 vendor read, C1 vendor write, 28 READ(10), 2A WRITE(10)) or an MTP\n"
    "  operation code, CODE the vendor command code (CDB byte 1); both hexadecimal. \"xT\" after N\n"
    "  makes the rule fire at T matches in a row.\n"
    "\n"
    "Examples:\n"
    "  qvsim create /tmp/player --family osprey --mode mtp\n"
    "  qvsim fault /tmp/player add error:C1/23@3=0x0107 disconnect@40\n"
    "  qvsim fault /tmp/player add error:C0/13@2x3=0x010D\n"
    "  qvsim export /tmp/player --drive 0x0C settings.bin\n"
    "  qvsim import /tmp/player --drive 0x0C settings.bin\n"
    "  qvsim import /tmp/player --volume 0 volume.img\n"
    "  QVUPDATER_SIM=/tmp/player qvupdater /autoall /silent /log run.log\n";

// Exit status 2 means a wrong command line and 1, from Fail, an action that failed, so a script
// can tell them apart. The text goes to the error stream, while Help writes to standard output and
// returns 0.
int Usage() {
    std::fprintf(stderr, "%s", kUsage);
    return 2;
}

int Help() {
    std::printf("%s%s", kUsage, kHelp);
    return 0;
}

// Returns the exit status so that a caller can report and leave in one statement.
int Fail(const std::string& text) {
    std::fprintf(stderr, "qvsim: %s\n", text.c_str());
    return 1;
}

// The monotonic clock does not jump when the time of day is set. On Linux its starting point is
// shared by all processes, so a time stored by one run can be compared in the next until the
// machine restarts. 12 s and 345678901 ns give 12345.
std::uint64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

bool ParseUnsigned(const std::string& text, unsigned long long max, unsigned long long& out) {
    // The empty text is refused first because strtoull would stop at its end at once and the test
    // below would take it for 0. A minus sign is refused because strtoull would wrap the value
    // round.
    if (text.empty() || text[0] == '-') return false;
    char* end = nullptr;
    errno = 0;
    // Base 0 takes 0x0C as 12, but also 010 as 8. The output is written even when the text is then
    // refused, so callers use it on success alone.
    out = std::strtoull(text.c_str(), &end, 0);
    return errno == 0 && *end == 0 && out <= max;
}

// Opens a player for a change; a tool picks the player up as it would be found after a while,
// so transitions still pending from an earlier run are completed first.
bool OpenPlayer(PlayerFolder& folder, const std::string& dir, std::string& error) {
    // Looking first gives a wrong path its own plain message. The folder is not locked here:
    // callers lock it after this returns true and unlock it themselves.
    if (!PlayerFolder::IsPlayerFolder(dir)) {
        error = dir + ": not a simulated player";
        return false;
    }
    if (!folder.Open(dir, error)) return false;
    return true;
}

// The sample kit: beside an installed qvsim (PREFIX/share/qvupdater/kit for PREFIX/bin/qvsim),
// else the one of the build tree (BUILD/kit for BUILD/tools/qvsim/qvsim). Both are found from
// the program's own place, so no build folder is written into the program.
std::string KitDir() {
    char self[4096];
    // One byte is held back, though readlink adds no terminator; the length it returns is what
    // bounds the path. On failure it is -1 and the search is skipped.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string path(self, static_cast<std::size_t>(n));
        const std::size_t slash = path.rfind('/');
        if (slash != std::string::npos) {
            const std::string folder = path.substr(0, slash);
            for (const char* kit : {"/../share/qvupdater/kit", "/../../kit"}) {
                const std::string candidate = folder + kit;
                // A folder counts as the kit when the old firmware can be read there. For
                // /usr/bin/qvsim the first place tried is /usr/bin/../share/qvupdater/kit.
                if (::access((candidate + "/firmware-old.sb").c_str(), R_OK) == 0) return candidate;
            }
        }
    }
    // The last resort is relative to the current directory and is not tested here; a missing file
    // shows when Create reads it.
    return "kit";
}

// Takes two digits for each byte, so 0A1F gives 0x0A and 0x1F, and the limit of 64 characters is
// 32 bytes. After a refusal the output may hold the bytes read so far.
bool ParseSerial(const std::string& text, std::vector<std::uint8_t>& out) {
    out.clear();
    if (text.empty() || text.size() % 2 != 0 || text.size() > 64) return false;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned v = 0;
        const auto r = std::from_chars(text.data() + i, text.data() + i + 2, v, 16);
        // The end position matters as much as the error code: for 1G the conversion succeeds on
        // the 1 and stops early. A 0x prefix is refused in the same way.
        if (r.ec != std::errc() || r.ptr != text.data() + i + 2) return false;
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return true;
}

// Accepts 0x21 to 0x7E, which leaves out blanks, control characters and bytes beyond ASCII.
bool UsbSerialText(const std::string& text) {
    if (text.empty() || text.size() > 64) return false;
    for (unsigned char c : text)
        if (c <= 0x20 || c >= 0x7F) return false;
    return true;
}

// Leading zeros are kept, so 5 becomes 05 and ParseSerial can read the result back. The buffer
// holds two digits and the terminator.
std::string HexText(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    char b[3];
    for (std::uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%02X", v);
        out += b;
    }
    return out;
}

// Reads the whole option list and then the image files before CreatePlayer is called, so a bad
// option or an unreadable file is reported before a player is made.
int Create(const std::string& dir, const std::vector<std::string>& args) {
    qvsim::PlayerSetup setup;
    const std::string kit = KitDir();
    std::string firmware = kit + "/firmware-old.sb", updater;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Options come in pairs, so a word without a partner is refused whatever it is.
        if (i + 1 >= args.size()) return Usage();
        const std::string& opt = args[i];
        const std::string& val = args[++i];
        unsigned long long n = 0;
        if (opt == "--family") {
            if (!qvemu::ParseFamily(val, setup.family)) return Usage();
        } else if (opt == "--mode") {
            // The names are checked here, so the result of ParseMode needs no test. The list is
            // narrower than the Mode type, which also has Hid: a player reaches that through its
            // family, not by request.
            if (val != "hostlink" && val != "limited" && val != "updater" && val != "mtp" && val != "recovery") return Usage();
            qvemu::ParseMode(val, setup.mode);
        } else if (opt == "--protocol") {
            unsigned a = 0, b = 0;
            char tail = 0;
            // Exactly two conversions must succeed, so 1.2x and 1 are refused. The limit of 255
            // lets both parts fit into a byte.
            if (std::sscanf(val.c_str(), "%u.%u%c", &a, &b, &tail) != 2 || a > 255 || b > 255) return Usage();
            // Marks the version as given, since a value alone could not be told from one left at
            // its default.
            setup.protocolGiven = true;
            setup.protocol = {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)};
        } else if (opt == "--firmware") {
            firmware = val;
        } else if (opt == "--updater") {
            updater = val;
        } else if (opt == "--capacity") {
            // The upper limit is 1048576 MiB, which is 1 TiB. Zero is refused; leaving the option
            // out keeps the default of the setup.
            if (!ParseUnsigned(val, 1u << 20, n) || n == 0) return Usage();
            setup.capacityMiB = n;
        } else if (opt == "--janus") {
            if (val != "ok" && val != "corrupt") return Usage();
            setup.janusCorrupt = val == "corrupt";
        } else if (opt == "--serial") {
            if (!ParseSerial(val, setup.serial))
                return Fail("--serial " + val + ": 1 to 32 bytes in hexadecimal, such as 0123456789ABCDEF");
        } else if (opt == "--usb-serial") {
            if (!UsbSerialText(val)) return Fail("--usb-serial: 1 to 64 printable characters without blanks");
            setup.usbSerial = val;
        } else if (opt == "--port") {
            if (!qvplat::IsUsbPortPath(val)) return Fail("--port " + val + ": a USB port path is bus-port[.port...], such as 1-2.3");
            setup.port = val;
        } else {
            return Usage();
        }
    }
    // Decided after the loop because --mode and --updater may come in either order. In other modes
    // an updater image is optional and the name may stay empty.
    if (setup.mode == qvemu::Mode::Updater && updater.empty()) updater = kit + "/updater.sb";
    std::string error;
    if (!qvsim::ReadWholeFile(firmware, setup.firmwareFile, error)) return Fail(error);
    // An empty name means that no updater image was asked for, so nothing is read.
    if (!updater.empty() && !qvsim::ReadWholeFile(updater, setup.updaterFile, error)) return Fail(error);
    if (!qvsim::CreatePlayer(dir, setup, NowMs(), error)) return Fail(error);
    // A firmware image the boot code refuses leaves the new player in recovery mode: say so.
    PlayerFolder folder;
    // The player exists by now, so this part can add a note but does not change the result. A
    // player asked for in recovery mode is left out, as its mode is no surprise.
    if (setup.mode != qvemu::Mode::Recovery && folder.Open(dir, error)) {
        qvemu::Player& p = folder.Player();
        // From here to the end of the block the name is a flag and hides the file name of the same
        // spelling above.
        const bool updater = setup.mode == qvemu::Mode::Updater;
        // Checks the drive the chosen mode should start from: 0xFE for the updater, 0x50
        // otherwise.
        const qvemu::ImageFacts facts = p.CheckDriveImage(updater ? 0xFE : 0x50);
        // Both modes count as recovery, because an osprey player recovers over HID.
        if (p.CurrentMode() == qvemu::Mode::Recovery || p.CurrentMode() == qvemu::Mode::Hid) {
            // An intact image that still did not start is of the wrong kind, so the text names the
            // kind expected. For a damaged one the broken rule supplies the text.
            const char* why = facts.intact ? (updater ? "the updater drive holds no updater image"
                                                      : "drive 0x50 holds no application image")
                                           : qvemu::rules::RuleOf(facts.why).what;
            std::fprintf(stderr, "qvsim: the player does not boot its firmware (%s): it starts in recovery mode\n",
                         why);
        }
    }
    return 0;
}

// Pads each part to three digits, so 5.10.200 becomes 005.010.200 and the columns of the table
// line up. A longer part is printed in full.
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
    // Starts from the whole drive and narrows to the first partition when the first sector can be
    // read and holds a table. A failed read therefore gives the size of the drive, not an error.
    std::vector<std::uint8_t> s0(d.sectorSize);
    std::uint64_t start = 0, count = d.sectors;
    // ParsePartitionTable gets no length, so the buffer must be large enough for a 512-byte boot
    // sector; smaller sectors skip the test.
    if (d.sectorSize >= 512 && p.ReadDrive(d.tag, 0, s0.data(), s0.size()) == 0) {
        // Separate variables keep start and count at the whole drive if the parser refuses the
        // sector after writing to its outputs.
        std::uint64_t ps = 0, pc = 0;
        if (qvsim::ParsePartitionTable(s0.data(), d.sectors, ps, pc)) {
            start = ps;
            count = pc;
        }
    }
    // The start is handed out in sectors but the size is returned in bytes: a partition at sector
    // 63 with 1000 sectors of 2048 bytes gives 63 and 2048000.
    if (startSector) *startSector = start;
    return count * d.sectorSize;
}

// Quotes and backslashes get a backslash before them. Control characters are dropped instead of
// escaped, so the result stays valid but may be shorter than the text. Bytes from 0x80 up pass
// unchanged.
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
    // Held until the last line is printed, so that the output describes one state of the player.
    folder.Lock();
    qvemu::Player& p = folder.Player();
    // Transitions still under way are completed and saved before anything is printed, so showing a
    // player can change its state file.
    p.FinishPending();
    folder.SaveIfChanged(error);
    const auto proto = p.CurrentProtocol();
    const auto& id = p.Identity();
    std::uint64_t dataBytes = 0;
    // The first data drive decides the size. Without one it stays 0.
    for (const auto& d : p.Drives()) {
        if (d.type == 0) {
            dataBytes = VolumeBytes(p, d);
            break;
        }
    }
    // Whether the boot code would run the image on each system drive.
    auto intact = [&p](const qvemu::DriveRecord& d) -> const char* {
        // Null means that the question does not apply: the table prints a dash for it and the JSON
        // a null, apart from yes and no.
        if (d.type != 1) return nullptr;
        return p.CheckDriveImage(d.tag).intact ? "yes" : "no";
    };
    // A player without a USB serial string of its own is shown with its chip serial number in
    // hexadecimal.
    const std::string usbSerial = id.usbSerial.empty() ? HexText(id.serial) : id.usbSerial;
    const qvemu::RunningFirmware run = p.Running();
    std::string running = "none";
    if (run.running) {
        // The component version comes first and the product version second, the same order as in
        // the drive table.
        running = std::string(qvemu::ImageKindName(run.kind)) + (run.fromRam ? " (downloaded)" : "") + " " +
                  Version(run.component) + " " + Version(run.product);
    }
    if (json) {
        // The object is put together by hand over several calls, so commas and brackets must match
        // across them. Texts that vary go through Json, and those temporary strings live until the
        // call has ended.
        std::printf("{\"family\": %s, \"mode\": %s, \"plugged\": %s, \"protocol\": \"%u.%u\", \"janus\": %s, "
                    "\"serial\": %s, \"usbSerial\": %s, \"dataVolumeBytes\": %llu, \"imageCheck\": %s, \"running\": ",
                    Json(qvemu::FamilyName(id.family)).c_str(), Json(qvemu::ModeName(p.CurrentMode())).c_str(),
                    p.IsPlugged() ? "true" : "false", proto.major, proto.minor, p.JanusValid() ? "\"ok\"" : "\"corrupt\"",
                    Json(HexText(id.serial)).c_str(), Json(usbSerial).c_str(), static_cast<unsigned long long>(dataBytes), p.ImageCheck() ? "true" : "false");
        if (run.running) {
            std::printf("{\"kind\": %s, \"downloaded\": %s, \"component\": %s, \"product\": %s}",
                        Json(qvemu::ImageKindName(run.kind)).c_str(), run.fromRam ? "true" : "false",
                        Json(Version(run.component)).c_str(), Json(Version(run.product)).c_str());
        } else {
            std::printf("null");
        }
        std::printf(", \"drives\": [");
        // The comma is written before an element unless it is the first, so an empty list prints
        // as a bare pair of brackets. The flag is set again before the fault rules.
        bool first = true;
        for (const auto& d : p.Drives()) {
            const char* ok = intact(d);
            // The answer of intact is a word, so its first letter is enough to tell true from
            // false once null is ruled out.
            std::printf("%s{\"number\": %u, \"type\": %s, \"tag\": \"0x%02X\", \"sectorSize\": %u, \"sectors\": %llu, "
                        "\"bytes\": %llu, \"component\": %s, \"product\": %s, \"intact\": %s}",
                        first ? "" : ", ", d.number, Json(TypeName(d.type)).c_str(), d.tag, d.sectorSize,
                        static_cast<unsigned long long>(d.sectors), static_cast<unsigned long long>(d.SizeBytes()),
                        Json(Version(d.componentVersion)).c_str(), Json(Version(d.productVersion)).c_str(),
                        ok ? (ok[0] == 'y' ? "true" : "false") : "null");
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
        std::printf("serial:      %s\n", HexText(id.serial).c_str());
        std::printf("usb serial:  %s\n", usbSerial.c_str());
        std::printf("data volume: %llu bytes\n", static_cast<unsigned long long>(dataBytes));
        std::printf("running:     %s\n", running.c_str());
        // The table mentions the image check when it is off; the JSON gives its state in both
        // cases.
        if (!p.ImageCheck()) std::printf("image check: off\n");
        std::printf("drives:\n  no type    tag   sector  sectors     bytes        component    product      intact\n");
        for (const auto& d : p.Drives()) {
            const char* ok = intact(d);
            std::printf("  %2u %-7s 0x%02X  %6u  %-10llu  %-11llu  %s  %s  %s\n", d.number, TypeName(d.type), d.tag,
                        d.sectorSize, static_cast<unsigned long long>(d.sectors),
                        static_cast<unsigned long long>(d.SizeBytes()), Version(d.componentVersion).c_str(),
                        Version(d.productVersion).c_str(), ok ? ok : "-");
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
    // Brings the player up to the present before the change, so that what has come due is handled
    // under the old connection state. The clock is the one Create uses.
    folder.Player().Advance(NowMs());
    if (plug) folder.Player().Plug();
    else folder.Player().Unplug();
    // The result is kept so that the folder is unlocked before a failure is reported.
    const bool ok = folder.SaveIfChanged(error);
    folder.Unlock();
    return ok ? 0 : Fail(error);
}

// Copies a range of a drive through a buffer of 1 MiB, so the size of the drive does not decide
// how much memory is used. The range is in bytes, and the caller must hold the folder lock.
int WriteOut(const std::string& path, qvemu::Player& p, std::uint8_t tag, std::uint64_t offset, std::uint64_t bytes) {
    ::unlink(path.c_str());
    // The name was removed just before, so O_EXCL demands a new file: an existing link is
    // replaced, not written through.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return Fail(path + ": " + std::strerror(errno));
    std::vector<std::uint8_t> buf(1 << 20);
    std::uint64_t done = 0;
    while (done < bytes) {
        // The last piece is cut to what is left: 2.5 MiB are copied as 1, 1 and 0.5.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), bytes - done));
        if (p.ReadDrive(tag, offset + done, buf.data(), n) != 0) {
            ::close(fd);
            return Fail("reading the drive failed");
        }
        std::size_t w = 0;
        // The outer count moves on after the whole piece is written, so a short write continues
        // within the buffer and the drive is not read again for it.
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
    // A write error may come to light at closing, so its result decides the exit status.
    return ::close(fd) == 0 ? 0 : Fail(path + ": " + std::strerror(errno));
}

// The bytes `--drive TAG` or `--volume N` name on a player: the drive, and where on it and how
// long the target is (a volume is its first partition, or the whole data drive). Null with the
// reason when there is no such target.
const qvemu::DriveRecord* FindTarget(qvemu::Player& p, const std::string& kind, unsigned long long n,
                                     std::uint64_t& offset, std::uint64_t& bytes, std::string& error) {
    offset = 0;
    bytes = 0;
    if (kind == "--drive") {
        // The callers limit the number to 255, so the cast keeps its value.
        const qvemu::DriveRecord* d = p.FindDriveByTag(static_cast<std::uint8_t>(n));
        if (!d) error = "no drive with that tag";
        else bytes = d->SizeBytes();
        return d;
    }
    const qvemu::DriveRecord* found = nullptr;
    unsigned long long k = 0;
    for (const auto& d : p.Drives()) {
        // The counter moves for data drives alone, because the right side is skipped for other
        // types. With the types system, data, data, number 1 picks the third drive.
        if (d.type == 0 && k++ == n) found = &d;
    }
    if (!found) {
        error = "no data volume with that number";
        return nullptr;
    }
    std::uint64_t start = 0;
    bytes = VolumeBytes(p, *found, &start);
    // VolumeBytes gives the start in sectors, but drive access here takes bytes: sector 63 at 2048
    // bytes is offset 129024.
    offset = start * found->sectorSize;
    return found;
}

int Export(const std::string& dir, const std::vector<std::string>& args) {
    if (args.size() != 3 || (args[0] != "--drive" && args[0] != "--volume")) return Usage();
    unsigned long long n = 0;
    // Tags and volume numbers share the limit of one byte. A tag may be given as 0x0C or as 12.
    if (!ParseUnsigned(args[1], 255, n)) return Usage();
    PlayerFolder folder;
    std::string error;
    if (!OpenPlayer(folder, dir, error)) return Fail(error);
    folder.Lock();
    qvemu::Player& p = folder.Player();
    std::uint64_t offset = 0, bytes = 0;
    const qvemu::DriveRecord* target = FindTarget(p, args[0], n, offset, bytes, error);
    // Both outcomes end in rc instead of returning, so the unlock below is reached after a failure
    // too. On success the pointer and the byte range from FindTarget belong together.
    const int rc = target ? WriteOut(args[2], p, target->tag, offset, bytes) : Fail(error);
    folder.Unlock();
    return rc;
}

// The bytes of a file, at most limit + 1 of them (one more tells that it is too long).
bool ReadUpTo(const std::string& path, std::uint64_t limit, std::vector<std::uint8_t>& out, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    // Cleared once the file is open; if opening fails, the old content stays.
    out.clear();
    std::vector<std::uint8_t> buf(1 << 20);
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out.insert(out.end(), buf.begin(), buf.begin() + n);
        // Tested after a whole piece has been added, so the result can pass the limit by up to one
        // buffer. The caller learns from a size above the limit that the file is too long.
        if (out.size() > limit) break;
    }
    ::close(fd);
    return true;
}

// Each step runs while rc is still 0, so the first failure decides the result, the later steps are
// skipped and the unlock at the end is reached.
int Import(const std::string& dir, const std::vector<std::string>& args) {
    if (args.size() != 3 || (args[0] != "--drive" && args[0] != "--volume")) return Usage();
    unsigned long long n = 0;
    if (!ParseUnsigned(args[1], 255, n)) return Usage();
    PlayerFolder folder;
    std::string error;
    if (!OpenPlayer(folder, dir, error)) return Fail(error);
    folder.Lock();
    qvemu::Player& p = folder.Player();
    int rc = 0;
    std::uint64_t offset = 0, room = 0;
    const qvemu::DriveRecord* target = FindTarget(p, args[0], n, offset, room, error);
    // A missing target sets rc, which keeps the later lines from using the null pointer.
    if (!target) rc = Fail(error);
    std::vector<std::uint8_t> bytes;
    if (rc == 0 && !ReadUpTo(args[2], room, bytes, error)) rc = Fail(error);
    // The length is compared before writing, so a file that is too long leaves the player as it
    // was. One of exactly the size of the target is accepted.
    if (rc == 0 && bytes.size() > room)
        rc = Fail(args[2] + " is longer than the " + std::to_string(room) + " bytes of the target; nothing written");
    // An empty file writes nothing and counts as success.
    if (rc == 0 && !bytes.empty() && p.WriteDrive(target->tag, offset, bytes.data(), bytes.size()) != 0)
        rc = Fail("writing the drive failed");
    if (rc == 0 && !folder.SaveIfChanged(error)) rc = Fail(error);
    folder.Unlock();
    return rc;
}

// Adds, lists or clears the fault rules of a player. The three actions meet again at the save and
// the unlock below.
int Fault(const std::string& dir, const std::vector<std::string>& args) {
    if (args.empty()) return Usage();
    PlayerFolder folder;
    std::string error;
    if (!OpenPlayer(folder, dir, error)) return Fail(error);
    folder.Lock();
    qvemu::Player& p = folder.Player();
    int rc = 0;
    if (args[0] == "add" && args.size() > 1) {
        // Rules are collected first and added when all have been read, so one bad rule among
        // several leaves the player unchanged.
        std::vector<qvemu::FaultRule> rules;
        for (std::size_t i = 1; i < args.size() && rc == 0; ++i) {
            qvemu::FaultRule rule;
            if (!qvemu::ParseFaultRule(args[i], rule, error)) rc = Fail(args[i] + ": " + error);
            // A rule that failed to parse is pushed as well, but rc then ends the loop and the
            // list is dropped.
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
        // Reached for an unknown action, for add without a rule, and for list or clear with extra
        // words.
        rc = Usage();
    }
    // List passes through here too, while a failed action skips the save.
    if (rc == 0 && !folder.SaveIfChanged(error)) rc = Fail(error);
    folder.Unlock();
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    // Help is looked for before anything else and at any position, so the word help is not usable
    // as a folder name or an option value.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h" || a == "help") return Help();
    }
    // Each command needs a folder, so two words after the program name are the least accepted.
    if (argc < 3) return Usage();
    const std::string command = argv[1], dir = argv[2];
    const std::vector<std::string> rest(argv + 3, argv + argc);
    if (command == "create") return Create(dir, rest);
    if (command == "show") {
        if (rest.size() > 1 || (rest.size() == 1 && rest[0] != "--json")) return Usage();
        return Show(dir, rest.size() == 1);
    }
    // With extra words this test fails and control falls through to the usage text at the end, as
    // for an unknown command.
    if (command == "plug" && rest.empty()) return PlugOrUnplug(dir, true);
    if (command == "unplug" && rest.empty()) return PlugOrUnplug(dir, false);
    if (command == "export") return Export(dir, rest);
    if (command == "import") return Import(dir, rest);
    if (command == "fault") return Fault(dir, rest);
    return Usage();
}
