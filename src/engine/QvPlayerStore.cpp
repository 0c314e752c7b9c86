/*
 * Maps a player's identity to a folder below the state folder and handles what an unfinished run
 * leaves there. Keys() turns the identity into folder names, FolderOf and EnsureFolderOf turn a
 * name into a path, and the static functions work on that path alone. EnsureFolderOf is the step
 * that makes the folder, so it belongs before the first write for a new player. The only state is
 * the root, settled in the constructor; the functions returning int give 0 for success and
 * otherwise an error code.
 */
#include "engine/QvPlayerStore.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "foundation/QvGlobals.h"
#include "platform/QvHostFile.h"
#include "platform/QvPlatform.h"

namespace {

// These names are the layout on disk: with a changed name, copies left by an earlier run would no
// longer be found. WriteRecord also spells out the first two in its text.
constexpr const char* kSettingsCopy = "settings.bin";
constexpr const char* kProtectedFiles = "HDS";
constexpr const char* kRecord = "update.unfinished";
// A key longer than this is replaced by a hash of it: path components have a limit.
constexpr std::size_t kMaxKeyText = 96;

// The unsigned loop variable matters: a plain char above 0x7F could be sign-extended and print as
// more than two digits.
std::string Hex(const std::string& bytes) {
    std::string out;
    char b[3];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, "%02X", c);
        out += b;
    }
    return out;
}

// 64-bit FNV-1a with the seed mixed into the start value, so two seeds give two different hashes
// of one text. The multiplication is meant to wrap. The results name folders on disk, so the
// constants must stay as they are.
std::uint64_t Fnv(const std::string& text, std::uint64_t seed) {
    std::uint64_t h = 14695981039346656037ull ^ seed;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// Spelled out as ranges so that the locale has no say. Neither '.' nor '/' passes, which keeps a
// device's answer from forming ".." or a deeper path.
bool SafeChar(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_';
}

// One path component that stands for the text and for no other: the text itself when it is
// short and made of letters, digits, '-' and '_' only (never "." or ".."), else its bytes in
// hexadecimal, else (too long) two hashes of it.
std::string Component(const std::string& prefix, const std::string& text) {
    bool safe = !text.empty() && text.size() <= kMaxKeyText;
    for (unsigned char c : text) safe = safe && SafeChar(c);
    if (safe) return prefix + "-" + text;
    const std::string hex = Hex(text);
    // The added "x" keeps the two spellings apart: the USB text "A.1" becomes "usbx-412E31", while
    // the plain text "412E31" becomes "usb-412E31". Hex doubles the length, so this branch takes
    // texts of up to 48 bytes.
    if (hex.size() <= kMaxKeyText) return prefix + "x-" + hex;
    char h[40];
    std::snprintf(h, sizeof h, "%016llX%016llX", static_cast<unsigned long long>(Fnv(text, 0)),
                  static_cast<unsigned long long>(Fnv(text, 0x9E3779B97F4A7C15ull)));
    return prefix + "h-" + h;
}

// Any failure to get the status counts as not there. The kind is written only when the result is
// true, so test the result first, as HoldsLeftovers does.
bool Exists(const std::string& path, qvhost::Kind* kind = nullptr) {
    qvhost::Status st;
    if (qvhost::GetStatus(path, st) != 0) return false;
    if (kind) *kind = st.kind;
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Identity

std::string CQvPlayerIdentity::SerialNumber() const {
    if (!chipSerial.empty()) return chipSerial;
    std::string out;
    // One '?' per byte that is blank, a control or not ASCII. Two different serials can look alike
    // afterwards, which is why Keys() uses the raw string.
    for (unsigned char c : usbSerial) out += (c > 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    return out;
}

std::vector<std::string> CQvPlayerIdentity::Keys() const {
    std::vector<std::string> keys;
    if (!chipSerial.empty()) keys.push_back(Component("chip", chipSerial));
    if (!usbSerial.empty()) keys.push_back(Component("usb", usbSerial));
    // This key is shared by all players with the same chip ID and capacity, for instance
    // "unknown-12AB-4000000000", so it does not prove that a copy belongs to the player at hand.
    if (keys.empty()) {
        char text[64];
        std::snprintf(text, sizeof text, "unknown-%04X-%llu", chipId, static_cast<unsigned long long>(capacity));
        keys.push_back(text);
    }
    return keys;
}

std::string CQvPlayerIdentity::Describe() const {
    char facts[96];
    std::snprintf(facts, sizeof facts, "chip ID %04X, protocol %u.%u, capacity %llu bytes", chipId, protocolMajor,
                  protocolMinor, static_cast<unsigned long long>(capacity));
    std::string who;
    if (!chipSerial.empty())
        who = "serial number " + chipSerial;
    else if (!usbSerial.empty())
        who = "USB serial " + SerialNumber();
    else
        who = "no serial number";
    return "Player identity: " + who + ", " + facts + ".";
}

// ---------------------------------------------------------------------------------------------
// Store

CQvPlayerStore::CQvPlayerStore(std::string root) : m_root(std::move(root)) {
    // If the shell service gives nothing usable either, the root stays empty, Usable() is false
    // and every FolderOf is empty.
    if (m_root.empty()) m_root = g_globals.Shell().GetStateFolder();
    // Only an absolute folder: a relative one would follow the current folder again.
    if (!m_root.empty() && m_root[0] != '/') m_root.clear();
    while (m_root.size() > 1 && m_root.back() == '/') m_root.pop_back();
}

std::string CQvPlayerStore::FolderOf(const std::string& key) const {
    // The key is appended unchecked, so it has to be one that Keys() made.
    if (!Usable() || key.empty()) return {};
    return m_root + "/players/" + key;
}

int CQvPlayerStore::EnsureFolderOf(const std::string& key, std::string& folder) const {
    folder = FolderOf(key);
    if (folder.empty()) return ENOENT;
    // Parents that are missing (a user's first run) are made; existing ones are taken as they
    // are (a parent may be a link). The state folder and those below it must be real folders.
    for (std::size_t at = m_root.find('/', 1); at != std::string::npos; at = m_root.find('/', at + 1)) {
        const std::string parent = m_root.substr(0, at);
        if (Exists(parent)) continue;
        const int e = qvhost::EnsureFolder(parent, qvhost::Access::Owner);
        if (e != 0) return e;
    }
    if (const int e = qvhost::EnsureFolder(m_root, qvhost::Access::Owner); e != 0) return e;
    int e = qvhost::EnsureFolder(m_root + "/players", qvhost::Access::Owner);
    if (e == 0) e = qvhost::EnsureFolder(folder, qvhost::Access::Owner);
    return e;
}

std::string CQvPlayerStore::SettingsCopy(const std::string& folder) { return folder + "/" + kSettingsCopy; }
std::string CQvPlayerStore::ProtectedFiles(const std::string& folder) { return folder + "/" + kProtectedFiles; }
std::string CQvPlayerStore::RecordFile(const std::string& folder) { return folder + "/" + kRecord; }

bool CQvPlayerStore::HoldsLeftovers(const std::string& folder) {
    // The kind has to match as well: a folder that happens to be called settings.bin is no copy to
    // put back.
    qvhost::Kind kind;
    return (Exists(SettingsCopy(folder), &kind) && kind == qvhost::Kind::Regular) ||
           (Exists(RecordFile(folder), &kind) && kind == qvhost::Kind::Regular) ||
           (Exists(ProtectedFiles(folder), &kind) && kind == qvhost::Kind::Folder);
}

CQvUnfinishedRecord CQvPlayerStore::ReadRecord(const std::string& folder) {
    CQvUnfinishedRecord r;
    std::string text;
    if (qvhost::ReadFile(RecordFile(folder), text) != 0) return r;
    // Set before any line is read, so even an empty or damaged record still says that the player
    // was erased; fields that are missing keep their defaults.
    r.present = true;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // The line splits at its first blank, so the key keeps its colon. The opening sentence of
        // the record yields the key "An", which matches nothing and is skipped.
        const auto blank = line.find(' ');
        if (blank == std::string::npos) continue;
        const std::string key = line.substr(0, blank);
        const std::string value = line.substr(blank + 1);
        // Base 0 takes both spellings WriteRecord uses, "0x12AB" for the chip and plain decimal
        // for the sizes. Text values such as "yes" give 0 here, which their branches ignore.
        const unsigned long long n = std::strtoull(value.c_str(), nullptr, 0);
        if (key == "identity:") r.identity = value;
        else if (key == "chip:") r.chipId = static_cast<std::uint16_t>(n & 0xFFFF);
        else if (key == "capacity:") r.capacity = n;
        else if (key == "settings:") r.settingsSize = n;
        else if (key == "formats:") r.formats = value == "yes";
        else if (key == "full-erase:") r.fullErase = value == "yes";
    }
    return r;
}

int CQvPlayerStore::WriteRecord(const std::string& folder, const CQvUnfinishedRecord& r) {
    char text[512];
    // The words before the colons must match those ReadRecord compares, and each value must stay
    // on one line. The longest key from Keys() is about a hundred characters, so the text fits the
    // buffer.
    std::snprintf(text, sizeof text,
                  "An update run erased this player; settings.bin and the HDS folder beside this file are the "
                  "copies it puts back.\n"
                  "identity: %s\nchip: 0x%04X\ncapacity: %llu\nsettings: %llu\nformats: %s\nfull-erase: %s\n",
                  r.identity.c_str(), r.chipId, static_cast<unsigned long long>(r.capacity),
                  static_cast<unsigned long long>(r.settingsSize), r.formats ? "yes" : "no",
                  r.fullErase ? "yes" : "no");
    return qvhost::Replace(RecordFile(folder), std::string(text), qvhost::Access::Owner);
}

int CQvPlayerStore::SetAside(const std::string& folder, std::vector<std::string>& aside) {
    // The record goes last: if moving a copy fails, the record is still in place and the player
    // still counts as unfinished. Names already moved stay in aside, and a repeated call passes
    // over what is gone. Unlike HoldsLeftovers, this takes an entry of whatever kind.
    for (const std::string& path : {SettingsCopy(folder), ProtectedFiles(folder), RecordFile(folder)}) {
        if (!Exists(path)) continue;
        std::string to;
        const int e = qvhost::MoveAside(path, ".unrestored-", to);
        if (e != 0) return e;
        aside.push_back(to);
    }
    return 0;
}

bool CQvPlayerStore::IsBlank(const std::uint8_t* data, std::size_t size) {
    // A size of 0 gives true, so a caller has to make sure it really read something.
    for (std::size_t i = 0; i < size; ++i)
        if (data[i] != 0xFF) return false;
    return true;
}
