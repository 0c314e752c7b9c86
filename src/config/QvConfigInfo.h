// The product configuration: the identity the program looks for on the USB and SCSI level,
// the table of logical drives the player is to have with the firmware file of each, the
// label of the firmware kit, and the run-time switches that the command line, the dialog,
// the bound settings and the firmware files set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/QvBase.h"

// One row of the configured drive table.
struct QvDriveTableEntry {
    std::string fileName;     // firmware file of the drive; empty for drives without an image
    std::string description;  // display name, used in progress texts and in the log
    std::uint8_t type;        // 0 data, 1 system, 2 hidden data
    std::uint8_t tag;         // tag given to the drive and by which it is found on the player
    std::uint32_t sizeKiB;    // size to request in KiB; 0: the size follows from the image
};

// The firmware kit this product was built for.
inline constexpr const char* kQvBaseSdkText = "SDK5.000 (Persistent Data, 3x firmware, no resources)";

class CQvConfigInfo : public CQvBase {
public:
    // The product's own drive table.
    CQvConfigInfo();
    // Another product's table (tests, product variants); the identity values stay.
    explicit CQvConfigInfo(std::vector<QvDriveTableEntry> table);
    ~CQvConfigInfo() override = default;

    // The drive table of this product, in configuration-index order.
    static const std::vector<QvDriveTableEntry>& ProductDriveTable();

    // ---- drive table --------------------------------------------------------------------
    QvResult GetDriveCount(std::uint8_t& count) const;
    QvResult CountDataDrives(std::uint8_t& count) const;        // entries of type 0
    QvResult CountSystemDrives(std::uint8_t& count) const;      // type 1 with a tag other than 0xFF
    QvResult CountHiddenDataDrives(std::uint8_t& count) const;  // entries of type 2
    // -9 when index >= count.
    QvResult GetDriveType(std::uint8_t index, std::uint32_t& type) const;
    QvResult GetDriveTag(std::uint8_t index, std::uint8_t& tag) const;
    QvResult GetDriveSize(std::uint8_t index, std::uint64_t& bytes) const;  // KiB x 1024, in 64 bits
    // -9 when index >= count; -4 when the entry is neither a system nor a hidden data drive.
    QvResult GetDriveFileName(std::uint8_t index, std::string& fileName) const;
    QvResult GetDriveDescription(std::uint8_t index, std::string& description) const;
    // The firmware kit's folder ("" for the current folder) and the path a drive's file is
    // opened by: its file name in that folder.
    void SetKitFolder(std::string folder) { m_kitFolder = std::move(folder); }
    const std::string& GetKitFolder() const { return m_kitFolder; }
    QvResult GetDriveFilePath(std::uint8_t index, std::string& path) const;
    QvResult FindFirstSystemEntry(std::uint8_t& index) const;  // tag 0x50; -4 when none
    QvResult FindUpdaterEntry(std::uint8_t& index) const;      // tag 0xFF or 0xFE; -4 when none
    QvResult FindTaglessEntry(std::uint8_t& index) const;      // tag 0; -4 when none
    std::uint8_t FindEntryByTag(std::uint8_t tag) const;       // 0xFF when none
    // "Data_t,       ", "System_t,     ", ... (fixed width, for the dump).
    static std::string GetDriveTypeName(std::int32_t type);
    QvResult DumpDriveTable(std::string& text) const;

    // ---- identity -----------------------------------------------------------------------
    QvResult GetCompanyName(std::string& name) const;
    QvResult GetUsbVendorId(std::uint16_t& vid) const;
    QvResult GetUsbProductId(std::uint16_t& pid) const;
    QvResult GetScsiVendor(std::string& vendor) const;    // 8 characters
    QvResult GetScsiProduct(std::string& product) const;  // 16 characters, space-padded
    QvResult GetAppFileName(std::string& name) const;     // the program file's name
    QvResult GetRecoverFolderName(std::string& name) const;
    QvResult GetBaseSdkText(std::string& text) const;  // returns 1
    bool IsSdk3() const;
    // The firmware kit a differently configured product was built for (the Finch family's
    // kits are "SDK3.x"); the product's own text is the default.
    void SetBaseSdkText(const std::string& text) { m_baseSdkText = text; }
    // Sets the configured label; -5 when it is empty (no label configured).
    QvResult GetVolumeLabel(std::string& label) const;
    std::int32_t GetDefaultDialogLayout() const;
    double GetSizeFactor() const;

    // ---- product texts (strings 4002..4005 in the UI language); -28 without a text layer --
    QvResult GetNoticeText(std::string& text) const;   // 4002
    QvResult GetCaptionText(std::string& text) const;  // 4003
    QvResult GetAboutText(std::string& text) const;    // 4004
    QvResult GetAboutLine(std::string& text) const;    // 4005
    void SetResource(CQvBaseToResource* resource) { m_resource = resource; }

    // ---- run-time switches --------------------------------------------------------------
    std::uint8_t GetFileSystemChoice() const { return m_fileSystemChoice; }
    void SetFileSystemChoice(std::uint8_t choice) { m_fileSystemChoice = choice; }
    bool GetUseDiskFiles() const { return m_useDiskFiles; }
    void SetUseDiskFiles(bool use) { m_useDiskFiles = use; }
    std::int32_t GetSwitchMethod() const { return m_switchMethod; }
    void SetSwitchMethod(std::int32_t method) {
        m_switchMethod = method;
        m_switchMethodSet = true;
    }
    bool IsSwitchMethodSet() const { return m_switchMethodSet; }
    QvResult GetEraseByDefault(bool& erase) const {
        erase = m_eraseByDefault;
        return QV_OK;
    }
    void SetEraseByDefault(bool erase) { m_eraseByDefault = erase; }
    QvResult GetFormatByDefault(bool& format) const {
        format = m_formatByDefault;
        return QV_OK;
    }
    void SetFormatByDefault(bool format) { m_formatByDefault = format; }
    void SetRecoverToDataDrive(bool recover) { m_recoverToDataDrive = recover; }
    bool GetRecoverToDataDrive() const { return m_recoverToDataDrive; }
    void SetRecoverImagePath(const std::string& path) { m_recoverImagePath = path; }
    QvResult GetRecoverImagePath(std::string& path) const {
        path = m_recoverImagePath;
        return QV_OK;
    }

    bool m_recoverToDataDrive = false;
    bool m_recoverImageGiven = false;  // set by the command line together with the path
    std::string m_recoverImagePath;
    CQvBaseToResource* m_resource = nullptr;  // not owned
    std::uint8_t m_fileSystemChoice = 0;      // 0 automatic, 1 FAT16, 2 FAT32
    bool m_useDiskFiles = true;
    bool m_switchMethodSet = true;
    std::int32_t m_switchMethod = 1;
    bool m_eraseByDefault = false;
    bool m_formatByDefault = false;

private:
    QvResult ProductText(std::uint32_t id, std::string& text) const;

    std::vector<QvDriveTableEntry> m_table;
    std::string m_baseSdkText = kQvBaseSdkText;
    std::string m_kitFolder;
};
