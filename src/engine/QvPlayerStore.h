// What the program keeps between runs for each player: while an update of a player is
// unfinished (its media erased, its settings and protected files not yet back), the copies of
// its settings drive and protected files and the record of the unfinished run. They belong to
// that player only and are kept in the program's state folder under the player's identity,
// whatever folder a run starts in, so that no other player ever gets them and the player gets
// them back wherever it is updated next.
//
//   <state folder>/players/<identity>/settings.bin       the settings drive, byte for byte
//   <state folder>/players/<identity>/HDS/               the protected files
//   <state folder>/players/<identity>/update.unfinished  the record: this player was erased
//
// The identity is the chip serial number where the player's protocol answers the query, else
// the USB serial string of the device; a player with neither is kept under its chip ID and
// capacity, and gets a copy back only when its own settings drive reads blank. Copies that an
// older version kept in the current folder are found there and honoured by the same rules.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Who a player is, as read at the start of a run.
struct CQvPlayerIdentity {
    std::string chipSerial;   // the chip serial number, upper-case hexadecimal; empty: none
    std::string usbSerial;    // the USB serial string as the device gave it; empty: none
    std::uint16_t chipId = 0;
    std::uint8_t protocolMajor = 0;
    std::uint8_t protocolMinor = 0;
    std::uint64_t capacity = 0;  // media capacity in bytes

    bool Known() const { return !chipSerial.empty() || !usbSerial.empty(); }
    // What records name the player by: the chip serial number, else the USB serial string
    // (printable characters only); empty when it has neither.
    std::string SerialNumber() const;
    // The folder names the player's copies are kept under: the first is where new copies go,
    // the others are where a copy of the same player may already be (its USB serial string
    // when it also has a chip serial number). Each is one safe path component, whatever the
    // device answered.
    std::vector<std::string> Keys() const;
    // One line for the log.
    std::string Describe() const;
    bool operator==(const CQvPlayerIdentity&) const = default;
};

// The record of an unfinished run: what the run that erased the player knew of it, and what it
// had to do after the erase.
struct CQvUnfinishedRecord {
    bool present = false;
    std::string identity;      // the key the copies are kept under; empty: an older version's record
    std::uint16_t chipId = 0;  // 0: not recorded
    std::uint64_t capacity = 0;
    std::uint64_t settingsSize = 0;
    bool formats = false;      // the run formats the data area after its erase
    bool fullErase = false;
};

class CQvPlayerStore {
public:
    // root: the state folder; empty: the backend's (GetStateFolder of the shell service).
    explicit CQvPlayerStore(std::string root = {});

    const std::string& Root() const { return m_root; }
    bool Usable() const { return !m_root.empty(); }

    // The folder kept for a key (not created); empty when the store is not usable.
    std::string FolderOf(const std::string& key) const;
    // Creates the folders down to the one of the key, for the owner only.
    int EnsureFolderOf(const std::string& key, std::string& folder) const;

    static std::string SettingsCopy(const std::string& folder);
    static std::string ProtectedFiles(const std::string& folder);
    static std::string RecordFile(const std::string& folder);

    // TRUE when the folder holds a settings copy, protected files or a record.
    static bool HoldsLeftovers(const std::string& folder);
    static CQvUnfinishedRecord ReadRecord(const std::string& folder);
    static int WriteRecord(const std::string& folder, const CQvUnfinishedRecord& record);

    // Moves every leftover of the folder aside (".unrestored-N"), so that it is kept and never
    // written back; the names they now have are appended to aside.
    static int SetAside(const std::string& folder, std::vector<std::string>& aside);

    // A settings drive that reads blank: every byte as erased flash holds it.
    static bool IsBlank(const std::uint8_t* data, std::size_t size);

private:
    std::string m_root;
};
