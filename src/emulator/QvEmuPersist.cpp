// Saving and loading a player's state as text (one "key value" line each), the text form of the
// fault rules, and the firmware file reader for tools.
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <istream>
#include <limits>
#include <map>
#include <ostream>
#include <sstream>

#include "emulator/QvEmuPlayer.h"
#include "emulator/QvEmuPlayerState.h"

namespace qvemu {

namespace {

// LoadState compares the whole first line with this, so changing the number makes it refuse states
// saved before.
constexpr const char* kMagic = "qvemu-player 1";

// The result has no blanks, line breaks or bare inner quotes: a b" becomes "a\x20b\"". The loop
// variable is unsigned so that bytes from 0x80 up reach the hex branch and print as two digits.
std::string Quote(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c <= 0x20 || c >= 0x7F) {  // blanks too: a drive line is split on them
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Reverses Quote. Besides \xHH, a backslash stands for the character after it. `out` is cleared
// early, so after a failure it may hold part of the text.
bool Unquote(const std::string& s, std::string& out) {
    if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
    out.clear();
    for (std::size_t i = 1; i + 1 < s.size(); ++i) {
        char c = s[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        // The escaped character must come before the closing quote; a lone backslash between
        // quotes is refused instead of taking that quote as its character.
        if (i + 2 >= s.size()) return false;
        c = s[++i];
        if (c == 'x') {
            if (i + 3 >= s.size()) return false;
            unsigned v = 0;
            auto res = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
            // from_chars stops quietly at a character that is no digit, so the end pointer is what
            // proves that both digits were read.
            if (res.ec != std::errc() || res.ptr != s.data() + i + 3) return false;
            out += static_cast<char>(v);
            i += 2;
        } else {
            out += c;
        }
    }
    return true;
}

std::string Hex(const std::uint8_t* p, std::size_t n) {
    std::string out;
    char buf[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", p[i]);
        out += buf;
    }
    // A dash stands for no bytes, which keeps the value from being blank; Unhex turns it back into
    // an empty vector.
    return out.empty() ? "-" : out;
}

bool Unhex(const std::string& s, std::vector<std::uint8_t>& out) {
    out.clear();
    if (s == "-") return true;
    if (s.size() % 2) return false;
    for (std::size_t i = 0; i < s.size(); i += 2) {
        unsigned v = 0;
        auto res = std::from_chars(s.data() + i, s.data() + i + 2, v, 16);
        if (res.ec != std::errc() || res.ptr != s.data() + i + 2) return false;
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return true;
}

// Reads decimal, or hex after 0x, and demands that the whole string be used up: "0x1F" gives 31,
// while "12a", "-1" and the empty string fail. The value is parsed wide and then compared with the
// maximum of T, so "256" is refused for an 8-bit field instead of wrapping to 0. `out` is written
// on success.
template <class T>
bool ParseNumber(const std::string& s, T& out) {
    unsigned long long v = 0;
    const char* b = s.data();
    const char* e = b + s.size();
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        b += 2;
        base = 16;
    }
    auto res = std::from_chars(b, e, v, base);
    if (res.ec != std::errc() || res.ptr != e || b == e) return false;
    if (v > static_cast<unsigned long long>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(v);
    return true;
}

// Overload resolution prefers this one for bool fields, so the field macros can call ParseNumber
// without regard to type. Values other than 0 and 1 are refused.
bool ParseNumber(const std::string& s, bool& out) {
    unsigned v = 0;
    if (!ParseNumber(s, v) || v > 1) return false;
    out = v != 0;
    return true;
}

std::string VersionText(const Version3& v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.revision);
}

bool ParseVersion(const std::string& s, Version3& v) {
    const auto a = s.find('.');
    const auto b = a == std::string::npos ? a : s.find('.', a + 1);
    if (b == std::string::npos) return false;
    return ParseNumber(s.substr(0, a), v.major) && ParseNumber(s.substr(a + 1, b - a - 1), v.minor) &&
           ParseNumber(s.substr(b + 1), v.revision);
}

std::string ProtoText(const ProtocolVersion& p) { return std::to_string(p.major) + "." + std::to_string(p.minor); }

bool ParseProto(const std::string& s, ProtocolVersion& p) {
    const auto a = s.find('.');
    return a != std::string::npos && ParseNumber(s.substr(0, a), p.major) && ParseNumber(s.substr(a + 1), p.minor);
}

}  // namespace

// Fields saved one per line. Numbers in decimal; strings quoted; byte strings in hex.
#define QVEMU_ID_NUMBERS(X)                                                                      \
    X(chipMajorRevId) X(romRevId) X(externalRamMb) X(virtualRamMb) X(mediaType) X(systemMedia)  \
    X(capacityBytes) X(pageSize) X(nandManufacturer) X(chipSelects) X(systemSectorSize)          \
    X(dataSectorSize) X(janusCorrupt) X(usbVendorId) X(usbProductId) X(mtpProductId)             \
    X(recoveryVendorId) X(recoveryProductId) X(hidProductId) X(hidOutputReportLength)            \
    X(hidInputReportLength)
// SaveState and LoadState expand the same lists with different definitions of X, so a name added
// here is written and read under one key. LoadState requires the keys of this list; adding a name
// makes it refuse files saved without it. The rate and later lists are the ones it treats as
// optional.
#define QVEMU_ID_STRINGS(X) \
    X(inquiryVendor) X(inquiryProduct) X(inquiryRevision) X(mtpManufacturer) X(mtpCanonicalName)
#define QVEMU_ID_PROTOCOLS(X) X(firmwareProtocol) X(limitedProtocol) X(updaterProtocol)
#define QVEMU_TIMINGS(X) X(reenumerationMs) X(recoveryIdleRunMs) X(janusInitMs) X(dataStoreInitMs) X(eraseMediaMs)
// Bus rates: a state saved before they were kept loads with the defaults.
#define QVEMU_RATES(X) X(massStorageBytesPerSec) X(recoveryBytesPerSec) X(hidBytesPerSec)
// Came later as well: a state without them loads with the defaults.
#define QVEMU_LATER_TIMINGS(X) X(resetLeaveMs)
// leaveNext is a Pending value kept as a plain number, so LoadState checks its range separately
// after parsing.
#define QVEMU_LATER_STATE_NUMBERS(X) X(leaveAt) X(leaveNext)
#define QVEMU_STATE_NUMBERS(X) X(plugged) X(hung) X(pendingAt) X(now) X(imageSerial) X(janusOk) X(lunCount)

// Writes the state but not the contents of the drives: a drive line carries the image id, and the
// bytes stay with the backing. A state is therefore useful together with the backing that holds
// those images.
void Player::SaveState(std::ostream& out) const {
    const State& s = *m_state;
    const PlayerIdentity& id = s.id;
    out << kMagic << "\n";
    out << "family " << FamilyName(id.family) << "\n";
    out << "personality " << static_cast<unsigned>(id.personality) << "\n";
// The unary plus promotes 8-bit fields to int; without it the stream would print them as
// characters.
#define X(f) out << "id." #f " " << +id.f << "\n";
    QVEMU_ID_NUMBERS(X)
#undef X
#define X(f) out << "id." #f " " << Quote(id.f) << "\n";
    QVEMU_ID_STRINGS(X)
#undef X
#define X(f) out << "id." #f " " << ProtoText(id.f) << "\n";
    QVEMU_ID_PROTOCOLS(X)
#undef X
    out << "id.serial " << Hex(id.serial.data(), id.serial.size()) << "\n";
    out << "id.usbSerial " << Quote(id.usbSerial) << "\n";
    out << "id.nandId " << Hex(id.nandId.data(), id.nandId.size()) << "\n";
#define X(f) out << "timing." #f " " << s.timing.f << "\n";
    QVEMU_TIMINGS(X)
    QVEMU_RATES(X)
    QVEMU_LATER_TIMINGS(X)
#undef X
#define X(f) out << "state." #f " " << +s.f << "\n";
    QVEMU_STATE_NUMBERS(X)
    QVEMU_LATER_STATE_NUMBERS(X)
#undef X
    out << "state.mode " << ModeName(s.mode) << "\n";
    out << "state.protocol " << ProtoText(s.protocol) << "\n";
    // Pending, like the personality and the running image's kind, is saved as its number, so the
    // order of the enumerators is part of the file format. Family and mode are saved by name.
    out << "state.pending " << static_cast<unsigned>(s.pending) << "\n";
    for (const auto& d : s.drives) {
        // The order matches the extraction in LoadState, which splits on blanks. Quote turns
        // blanks in the image id into \x20, so the id remains one word.
        out << "drive " << +d.number << " " << +d.type << " " << +d.tag << " " << d.sectorSize << " " << d.sectors
            << " " << Quote(d.imageId) << " " << VersionText(d.componentVersion) << " "
            << VersionText(d.productVersion) << "\n";
    }
    // The count of matches seen so far goes last, so that a rule picks up where it was after
    // loading.
    for (const auto& f : s.faults) out << "fault " << FormatFaultRule(f) << " " << f.seen << "\n";
    out << "state.imageCheck " << (s.imageCheck ? 1 : 0) << "\n";
    out << "state.running " << (s.running.running ? 1 : 0) << " " << (s.running.fromRam ? 1 : 0) << " "
        << static_cast<unsigned>(s.running.kind) << " " << VersionText(s.running.product) << " "
        << VersionText(s.running.component) << "\n";
    // Tells LoadState that the file is complete.
    out << "end\n";
}

// Builds a separate State and installs it once everything has been accepted; on failure the player
// keeps its current state and `error` says why. Drive and fault lines are collected as they come,
// while other lines go into a map, so their order is free, a repeated key takes its last value and
// an unknown key is ignored.
bool Player::LoadState(std::istream& in, std::string& error) {
    std::string line;
    if (!std::getline(in, line) || line != kMagic) {
        error = "not a player state file";
        return false;
    }
    auto fresh = std::make_unique<State>();
    State& s = *fresh;
    // These two are not in the file: the new state must use this player's own storage and change
    // counter.
    s.backing = &m_backing;
    s.changes = &m_changeCount;
    std::map<std::string, std::string> values;
    bool ended = false;
    // The first line has already been read, so the loop's first line counts as 2 in messages.
    int lineNo = 1;
    while (std::getline(in, line)) {
        ++lineNo;
        if (line.empty()) continue;
        if (line == "end") {
            ended = true;
            break;
        }
        const auto sp = line.find(' ');
        const std::string key = line.substr(0, sp);
        const std::string value = sp == std::string::npos ? "" : line.substr(sp + 1);
        if (key == "drive") {
            std::istringstream ls(value);
            // Read as unsigned because extraction into an 8-bit field would take a single
            // character, not a number. The range test comes before the narrowing below.
            unsigned number = 0, type = 0, tag = 0;
            DriveRecord d;
            std::string image, comp, prod;
            if (!(ls >> number >> type >> tag >> d.sectorSize >> d.sectors >> image >> comp >> prod) || number > 255 ||
                type > 255 || tag > 255 || d.sectorSize == 0 || !Unquote(image, d.imageId) ||
                !ParseVersion(comp, d.componentVersion) || !ParseVersion(prod, d.productVersion)) {
                error = "bad drive line " + std::to_string(lineNo);
                return false;
            }
            d.number = static_cast<std::uint8_t>(number);
            d.type = static_cast<std::uint8_t>(type);
            d.tag = static_cast<std::uint8_t>(tag);
            s.drives.push_back(d);
        } else if (key == "fault") {
            // The last blank separates the rule from its count: "error:28@3=0x1234 2" is the rule
            // up to the blank, with 2 matches seen.
            const auto sp2 = value.rfind(' ');
            FaultRule f;
            std::string why;
            if (sp2 == std::string::npos || !ParseFaultRule(value.substr(0, sp2), f, why) ||
                !ParseNumber(value.substr(sp2 + 1), f.seen)) {
                error = "bad fault line " + std::to_string(lineNo);
                return false;
            }
            s.faults.push_back(f);
        } else {
            values[key] = value;
        }
    }
    if (!ended) {
        error = "state file is truncated";
        return false;
    }
    // Fetches a required value, or sets the error; `bad` sets the error for a value that is
    // present but does not parse, and returns false so that it can end the load in one statement.
    auto need = [&](const std::string& key, std::string& v) {
        auto it = values.find(key);
        if (it == values.end()) {
            error = "missing " + key;
            return false;
        }
        v = it->second;
        return true;
    };
    auto bad = [&](const std::string& key) {
        error = "bad value of " + key;
        return false;
    };
    std::string v;
    if (!need("family", v)) return false;
    if (!ParseFamily(v, s.id.family)) return bad("family");
    {
        unsigned p = 0;
        if (!need("personality", v)) return false;
        // The limit guards the cast below; a personality numbered above 2 would need it raised
        // before its states could load.
        if (!ParseNumber(v, p) || p > 2) return bad("personality");
        s.id.personality = static_cast<FirmwarePersonality>(p);
    }
// X is redefined for each group to pair the right parser with its fields. Required groups go
// through need(); the optional ones look in the map themselves, leave the field at its default
// when the key is absent, and still refuse a value that does not parse.
#define X(f)                                                      \
    if (!need("id." #f, v)) return false;                         \
    if (!ParseNumber(v, s.id.f)) return bad("id." #f);
    QVEMU_ID_NUMBERS(X)
#undef X
#define X(f)                                                      \
    if (!need("id." #f, v)) return false;                         \
    if (!Unquote(v, s.id.f)) return bad("id." #f);
    QVEMU_ID_STRINGS(X)
#undef X
#define X(f)                                                      \
    if (!need("id." #f, v)) return false;                         \
    if (!ParseProto(v, s.id.f)) return bad("id." #f);
    QVEMU_ID_PROTOCOLS(X)
#undef X
#define X(f)                                                      \
    if (!need("timing." #f, v)) return false;                     \
    if (!ParseNumber(v, s.timing.f)) return bad("timing." #f);
    QVEMU_TIMINGS(X)
#undef X
#define X(f)                                                                                   \
    if (auto it = values.find("timing." #f); it != values.end() && !ParseNumber(it->second, s.timing.f)) \
        return bad("timing." #f);
    QVEMU_RATES(X)
    QVEMU_LATER_TIMINGS(X)
#undef X
#define X(f)                                                      \
    if (!need("state." #f, v)) return false;                      \
    if (!ParseNumber(v, s.f)) return bad("state." #f);
    QVEMU_STATE_NUMBERS(X)
#undef X
#define X(f)                                                                                   \
    if (auto it = values.find("state." #f); it != values.end() && !ParseNumber(it->second, s.f)) \
        return bad("state." #f);
    QVEMU_LATER_STATE_NUMBERS(X)
#undef X
    if (s.leaveNext > static_cast<unsigned>(Pending::UpdaterFromRam)) return bad("state.leaveNext");
    if (!need("id.serial", v)) return false;
    if (!Unhex(v, s.id.serial)) return bad("id.serial");
    // A state saved before players had a USB serial string of their own shows the chip serial.
    if (auto it = values.find("id.usbSerial"); it != values.end() && !Unquote(it->second, s.id.usbSerial))
        return bad("id.usbSerial");
    {
        std::vector<std::uint8_t> nand;
        if (!need("id.nandId", v)) return false;
        // Exactly eight bytes are demanded because the copy below has a fixed length.
        if (!Unhex(v, nand) || nand.size() != 8) return bad("id.nandId");
        std::memcpy(s.id.nandId.data(), nand.data(), 8);
    }
    if (!need("state.mode", v)) return false;
    if (!ParseMode(v, s.mode)) return bad("state.mode");
    if (!need("state.protocol", v)) return false;
    if (!ParseProto(v, s.protocol)) return bad("state.protocol");
    {
        unsigned p = 0;
        if (!need("state.pending", v)) return false;
        if (!ParseNumber(v, p) || p > static_cast<unsigned>(Pending::UpdaterFromRam)) return bad("state.pending");
        s.pending = static_cast<Pending>(p);
    }
    // Zero parses as a number, so it has to be refused separately; drive lines get the same test
    // for their own sector size.
    if (s.id.systemSectorSize == 0 || s.id.dataSectorSize == 0) return bad("sector size");
    // The image check and the running firmware came later; a state without them checks images.
    if (auto it = values.find("state.imageCheck"); it != values.end() && !ParseNumber(it->second, s.imageCheck))
        return bad("state.imageCheck");
    if (auto it = values.find("state.running"); it != values.end()) {
        std::istringstream ls(it->second);
        unsigned on = 0, ram = 0, kind = 0;
        std::string prod, comp;
        // Flags, kind and versions are checked before they are used, since the kind is cast to its
        // enumeration below.
        if (!(ls >> on >> ram >> kind >> prod >> comp) || on > 1 || ram > 1 ||
            kind > static_cast<unsigned>(ImageKind::Updater) || !ParseVersion(prod, s.running.product) ||
            !ParseVersion(comp, s.running.component))
            return bad("state.running");
        s.running.running = on != 0;
        s.running.fromRam = ram != 0;
        s.running.kind = static_cast<ImageKind>(kind);
    }
    // A download in progress does not survive a reload: its idle run has nothing to run.
    if (s.pending == Pending::RunDownload) s.pending = Pending::None;
    // Up to here nothing in the player has changed. The load itself counts as one change.
    m_state = std::move(fresh);
    ++m_changeCount;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Fault rule text

namespace {

struct KindName {
    FaultKind kind;
    const char* name;
    // ParseFaultRule refuses a filter on a kind where this is false, instead of silently ignoring
    // it.
    bool filter;  // takes an opcode/code filter
};
// Serves both directions: ParseFaultRule looks up the name, FormatFaultRule the kind. A kind
// without a row could be neither entered as text nor written back under a name. Renaming one makes
// saved states that use the old name fail to load.
constexpr KindName kKindNames[] = {
    {FaultKind::DeviceError, "error", true},
    {FaultKind::Disconnect, "disconnect", true},
    {FaultKind::CorruptRead, "corrupt", true},
    {FaultKind::NoReturnAfterReset, "noreturn", false},
    {FaultKind::RecoveryWriteShort, "recovery-short", false},
    {FaultKind::RecoveryWriteNever, "recovery-never", false},
    {FaultKind::HidWriteShort, "hid-short", false},
    {FaultKind::HidWriteNever, "hid-never", false},
    {FaultKind::NoReturnAfterDownload, "download-noreturn", false},
    {FaultKind::NeverCompletes, "hang", true},
};

// Takes one to four bare hex digits. "0x28" is refused, because parsing stops at the x before the
// end of the text.
bool ParseHexInt(const std::string& s, int& out, int max) {
    if (s.empty() || s.size() > 4) return false;
    unsigned v = 0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    if (res.ec != std::errc() || res.ptr != s.data() + s.size() || v > static_cast<unsigned>(max)) return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

// The form is kind[:opcode[/code]]@N[xTIMES][=CODE]. From "error:28/05@3x2=0x1234" come opcode
// 0x28, command code 0x05, nth 3, times 2 and error code 0x1234. The text is cut at its separators
// first and the parts are checked afterwards; `out` is assigned once they all pass.
bool ParseFaultRule(const std::string& text, FaultRule& out, std::string& error) {
    FaultRule rule;
    const auto at = text.find('@');
    if (at == std::string::npos) {
        error = "a rule needs @N";
        return false;
    }
    std::string head = text.substr(0, at);
    std::string tail = text.substr(at + 1);
    std::string filter;
    if (const auto colon = head.find(':'); colon != std::string::npos) {
        filter = head.substr(colon + 1);
        head = head.substr(0, colon);
    }
    const KindName* kind = nullptr;
    for (const auto& k : kKindNames) {
        if (head == k.name) kind = &k;
    }
    if (!kind) {
        error = "unknown fault kind '" + head + "'";
        return false;
    }
    rule.kind = kind->kind;
    // A colon with nothing after it counts as no filter.
    if (!filter.empty()) {
        if (!kind->filter) {
            error = std::string(kind->name) + " takes no command filter";
            return false;
        }
        const auto slash = filter.find('/');
        // Without a slash the position is npos, and substr then takes the whole filter as the
        // opcode.
        const std::string op = filter.substr(0, slash);
        // Opcodes are SCSI opcodes (one byte) or MTP operation codes (two bytes).
        if (!ParseHexInt(op, rule.opcode, 0xFFFF) ||
            (slash != std::string::npos && !ParseHexInt(filter.substr(slash + 1), rule.commandCode, 0xFF))) {
            error = "bad command filter '" + filter + "'";
            return false;
        }
    }
    std::string errorCode;
    // The code has to be cut off before the search for x, because it may contain one itself: in
    // "3=0x1234" the x would otherwise be taken for the repeat mark.
    if (const auto eq = tail.find('='); eq != std::string::npos) {
        errorCode = tail.substr(eq + 1);
        tail = tail.substr(0, eq);
    }
    std::string times;
    // As x is the repeat mark, the occurrence has to be decimal: "0x3" splits into 0 and 3 and is
    // refused, because occurrences count from 1.
    if (const auto x = tail.find('x'); x != std::string::npos) {
        times = tail.substr(x + 1);
        tail = tail.substr(0, x);
    }
    if (!ParseNumber(tail, rule.nth) || rule.nth == 0 || (!times.empty() && (!ParseNumber(times, rule.times) || rule.times == 0))) {
        error = "bad occurrence '" + text.substr(at + 1) + "'";
        return false;
    }
    if (rule.kind == FaultKind::DeviceError) {
        // ParseNumber also takes decimal here, so =18 and =0x12 mean the same code.
        if (errorCode.empty() || !ParseNumber(errorCode, rule.errorCode)) {
            error = "an error rule needs =0xCODE";
            return false;
        }
    } else if (!errorCode.empty()) {
        error = "only error rules take a code";
        return false;
    }
    out = rule;
    return true;
}

// Writes the form that ParseFaultRule reads, which is what lets SaveState store a rule as one word
// without blanks.
std::string FormatFaultRule(const FaultRule& rule) {
    std::string text;
    for (const auto& k : kKindNames) {
        if (k.kind == rule.kind) text = k.name;
    }
    char buf[32];
    // A negative opcode means no filter, and the command code is written only behind an opcode.
    // %02X is a minimum width: 0x28 gives ":28" and 0x97F3 gives ":97F3", both within the four
    // digits that ParseHexInt takes.
    if (rule.opcode >= 0) {
        std::snprintf(buf, sizeof buf, ":%02X", rule.opcode);
        text += buf;
        if (rule.commandCode >= 0) {
            std::snprintf(buf, sizeof buf, "/%02X", rule.commandCode);
            text += buf;
        }
    }
    text += "@" + std::to_string(rule.nth);
    // A count of 1 is left out, so the usual rule stays as short as "hang@1".
    if (rule.times != 1) text += "x" + std::to_string(rule.times);
    if (rule.kind == FaultKind::DeviceError) {
        std::snprintf(buf, sizeof buf, "=0x%04X", rule.errorCode);
        text += buf;
    }
    return text;
}

// ---------------------------------------------------------------------------------------------
// Firmware files

namespace {

// A version word of a firmware file holds four decimal digits stored big-endian: the first
// byte has the two high digits. Read as a little-endian word the digits come out as W X Y Z
// (nibbles from the top), and the number is Y Z W X.
std::uint16_t Bcd(std::uint16_t v) {
    // Bytes 12 34 (hex) arrive as the word 0x3412, and the nibbles are weighted as 1000 + 200 + 30
    // + 4 = 1234.
    return static_cast<std::uint16_t>(((v >> 4) & 0xF) * 1000 + (v & 0xF) * 100 + ((v >> 12) & 0xF) * 10 +
                                      ((v >> 8) & 0xF));
}

Version3 BcdVersion(const std::uint8_t* p, std::size_t a, std::size_t b, std::size_t c) {
    return {Bcd(GetLe16(p + a)), Bcd(GetLe16(p + b)), Bcd(GetLe16(p + c))};
}

bool TextVersion(const std::string& text, const char* label, Version3& v) {
    const auto pos = text.find(label);
    if (pos == std::string::npos) return false;
    // Three numbers as "%u.%u.%u" reads them; one that does not fit 16 bits is no version.
    const std::string rest = text.substr(pos + std::strlen(label), 40);
    // from_chars parses straight into 16 bits and reports a range error for a number such as
    // 70000.
    std::uint16_t parts[3] = {0, 0, 0};
    std::size_t i = 0;
    for (int k = 0; k < 3; ++k) {
        // The dot must follow the number directly, while blanks may come after it: "1. 2.3" is
        // accepted and "1 .2.3" is not.
        if (k > 0 && (i >= rest.size() || rest[i++] != '.')) return false;
        while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
        // from_chars does not accept a plus sign, so one is skipped by hand.
        if (i < rest.size() && rest[i] == '+') ++i;
        const auto res = std::from_chars(rest.data() + i, rest.data() + rest.size(), parts[k]);
        if (res.ec != std::errc()) return false;
        i = static_cast<std::size_t>(res.ptr - rest.data());
    }
    v = {parts[0], parts[1], parts[2]};
    return true;
}

}  // namespace

// Tells the formats apart by content. A file with a boot header is the image as it stands, and so
// is one without any version line; a text-prefixed file gives up the part behind its marker. The
// result is false in one case: a version line was found but no marker follows the text. Versions
// that are not found stay at their cleared values.
bool ParseFirmwareFile(std::span<const std::uint8_t> file, std::vector<std::uint8_t>& image, Version3& product,
                       Version3& component) {
    product = {};
    component = {};
    const std::uint8_t* p = file.data();
    // The size test comes first so that the reads below stay inside the file; the furthest, the
    // word at 84, ends at byte 86.
    if (file.size() >= 96 && std::memcmp(p + 20, "QVRX", 4) == 0) {
        if (std::memcmp(p + 52, "kvrz", 4) == 0) {
            product = BcdVersion(p, 64, 68, 72);
            component = BcdVersion(p, 76, 80, 84);
        } else {
            product = BcdVersion(p, 24, 28, 32);
            component = BcdVersion(p, 36, 40, 44);
        }
        image.assign(file.begin(), file.end());
        return true;
    }
    if (file.size() >= 96 && std::memcmp(p + 20, "RSRC", 4) == 0) {
        product = BcdVersion(p, 24, 28, 32);
        component = BcdVersion(p, 36, 40, 44);
        image.assign(file.begin(), file.end());
        return true;
    }
    // Text-prefixed: version lines, then the image after the 0x1A "QVRX" marker.
    static const std::uint8_t marker[5] = {0x1A, 'Q', 'V', 'R', 'X'};
    // Built with an explicit length, so zero bytes in a binary file do not end the search early.
    const std::string text(reinterpret_cast<const char*>(p), file.size());
    const bool hasProduct = TextVersion(text, "Product Version:", product);
    const bool hasComponent = TextVersion(text, "Component Version:", component);
    if (!hasProduct && !hasComponent) {
        image.assign(file.begin(), file.end());
        return true;
    }
    // Written as i + 5 <= size because size - 5 would wrap for a file shorter than the marker.
    for (std::size_t i = 0; i + 5 <= file.size(); ++i) {
        if (std::memcmp(p + i, marker, 5) == 0) {
            // The first marker counts and is not part of the image: found at offset 120, the image
            // begins at 125.
            image.assign(file.begin() + static_cast<std::ptrdiff_t>(i + 5), file.end());
            return true;
        }
    }
    return false;
}

}  // namespace qvemu
