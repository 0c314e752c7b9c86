#include "config/QvConfigInfo.h"

#include <utility>

#include "config/QvProduct.h"
#include "foundation/QvFormat.h"

namespace {

constexpr const char* kCompanyName = "Quillvex";
constexpr const char* kScsiVendor = "Quillvex";
constexpr const char* kScsiProduct = "SDK Device      ";
constexpr const char* kRecoverFolder = "recover";

constexpr const char* kVolumeLabel = "";
constexpr std::int32_t kDefaultDialogLayout = 2;
constexpr double kSizeFactor = 1.15;

constexpr std::uint8_t kTypeData = 0;
constexpr std::uint8_t kTypeSystem = 1;
constexpr std::uint8_t kTypeHidden = 2;

constexpr std::uint8_t kTagFirstSystem = 0x50;
constexpr std::uint8_t kTagUpdater = 0xFF;
constexpr std::uint8_t kTagUpdaterAlt = 0xFE;

constexpr std::uint32_t kIdNotice = 4002;
constexpr std::uint32_t kIdCaption = 4003;
constexpr std::uint32_t kIdAbout = 4004;
constexpr std::uint32_t kIdAboutLine = 4005;

}  // namespace

const std::vector<QvDriveTableEntry>& CQvConfigInfo::ProductDriveTable() {
    static const std::vector<QvDriveTableEntry> table = {
        {"", "Data Drive", kTypeData, 0x0A, 0},
        {"", "Janus Drive", kTypeHidden, 0x0B, 0},
        {"", "Persistent Data", kTypeHidden, 0x0C, 0},
        {"firmware.sb", "Application Image 1", kTypeSystem, 0x50, 5120},
        {"firmware.sb", "Application Image 2", kTypeSystem, 0x60, 5120},
        {"firmware.sb", "Application Image 3", kTypeSystem, 0x70, 5120},
        {"updater.sb", "Updater", kTypeSystem, 0xFF, 0},
    };
    return table;
}

CQvConfigInfo::CQvConfigInfo() : CQvConfigInfo(ProductDriveTable()) {}

CQvConfigInfo::CQvConfigInfo(std::vector<QvDriveTableEntry> table)
    : CQvBase("CQvConfigInfo"), m_table(std::move(table)) {
    // The index of an entry is an 8-bit value; 0xFF means "none".
    if (m_table.size() > 0xFF) m_table.resize(0xFF);
}

QvResult CQvConfigInfo::GetDriveCount(std::uint8_t& count) const {
    count = static_cast<std::uint8_t>(m_table.size());
    return QV_OK;
}

QvResult CQvConfigInfo::CountDataDrives(std::uint8_t& count) const {
    std::uint8_t n = 0;
    for (const QvDriveTableEntry& e : m_table)
        if (e.type == kTypeData) ++n;
    count = n;
    return QV_OK;
}

QvResult CQvConfigInfo::CountSystemDrives(std::uint8_t& count) const {
    std::uint8_t n = 0;
    for (const QvDriveTableEntry& e : m_table)
        if (e.type == kTypeSystem && e.tag != kTagUpdater) ++n;
    count = n;
    return QV_OK;
}

QvResult CQvConfigInfo::CountHiddenDataDrives(std::uint8_t& count) const {
    std::uint8_t n = 0;
    for (const QvDriveTableEntry& e : m_table)
        if (e.type == kTypeHidden) ++n;
    count = n;
    return QV_OK;
}

QvResult CQvConfigInfo::GetDriveType(std::uint8_t index, std::uint32_t& type) const {
    if (index >= m_table.size()) return QV_E_BAD_DRIVE_INFO_REQUEST;
    type = m_table[index].type;
    return QV_OK;
}

QvResult CQvConfigInfo::GetDriveTag(std::uint8_t index, std::uint8_t& tag) const {
    if (index >= m_table.size()) return QV_E_BAD_DRIVE_INFO_REQUEST;
    tag = m_table[index].tag;
    return QV_OK;
}

QvResult CQvConfigInfo::GetDriveSize(std::uint8_t index, std::uint64_t& bytes) const {
    if (index >= m_table.size()) return QV_E_BAD_DRIVE_INFO_REQUEST;
    // In 64 bits: a 32-bit product would turn 4 GiB into 0 (and the size would follow the image).
    bytes = static_cast<std::uint64_t>(m_table[index].sizeKiB) * 1024u;
    return QV_OK;
}

QvResult CQvConfigInfo::GetDriveFileName(std::uint8_t index, std::string& fileName) const {
    if (index >= m_table.size()) return QV_E_BAD_DRIVE_INFO_REQUEST;
    const QvDriveTableEntry& e = m_table[index];
    if (e.type != kTypeSystem && e.type != kTypeHidden) return QV_E_BAD_DRIVE_TYPE;
    fileName = e.fileName;
    return QV_OK;
}

QvResult CQvConfigInfo::GetDriveFilePath(std::uint8_t index, std::string& path) const {
    std::string name;
    const QvResult rc = GetDriveFileName(index, name);
    if (rc != QV_OK) return rc;
    if (m_kitFolder.empty() || name.empty() || name.front() == '/')
        path = name;
    else
        path = m_kitFolder.back() == '/' ? m_kitFolder + name : m_kitFolder + "/" + name;
    return QV_OK;
}

QvResult CQvConfigInfo::GetDriveDescription(std::uint8_t index, std::string& description) const {
    if (index >= m_table.size()) return QV_E_BAD_DRIVE_INFO_REQUEST;
    const QvDriveTableEntry& e = m_table[index];
    if (e.type != kTypeSystem && e.type != kTypeHidden) return QV_E_BAD_DRIVE_TYPE;
    description = e.description;
    return QV_OK;
}

QvResult CQvConfigInfo::FindFirstSystemEntry(std::uint8_t& index) const {
    const std::uint8_t i = FindEntryByTag(kTagFirstSystem);
    if (i == 0xFF) return QV_E_BAD_DRIVE_TYPE;
    index = i;
    return QV_OK;
}

QvResult CQvConfigInfo::FindUpdaterEntry(std::uint8_t& index) const {
    for (std::size_t i = 0; i < m_table.size(); ++i) {
        if (m_table[i].tag == kTagUpdater || m_table[i].tag == kTagUpdaterAlt) {
            index = static_cast<std::uint8_t>(i);
            return QV_OK;
        }
    }
    return QV_E_BAD_DRIVE_TYPE;
}

QvResult CQvConfigInfo::FindTaglessEntry(std::uint8_t& index) const {
    const std::uint8_t i = FindEntryByTag(0);
    if (i == 0xFF) return QV_E_BAD_DRIVE_TYPE;
    index = i;
    return QV_OK;
}

std::uint8_t CQvConfigInfo::FindEntryByTag(std::uint8_t tag) const {
    for (std::size_t i = 0; i < m_table.size(); ++i)
        if (m_table[i].tag == tag) return static_cast<std::uint8_t>(i);
    return 0xFF;
}

std::string CQvConfigInfo::GetDriveTypeName(std::int32_t type) {
    switch (type) {
        case 0: return "Data_t,       ";
        case 1: return "System_t,     ";
        case 2: return "HiddenData_t, ";
        case 3: return "NonVolatile_t,";
        case -1: return "Invalid_t,    ";
        default: return "Unknown_t,    ";
    }
}

QvResult CQvConfigInfo::DumpDriveTable(std::string& text) const {
    std::string out = QvFormat("gDriveArray[%d]\n\n", static_cast<int>(m_table.size()));
    for (const QvDriveTableEntry& e : m_table) {
        std::string size;
        if (e.sizeKiB != 0) {
            size = QvFormat("0x%X KB", e.sizeKiB);
        } else if (e.type == kTypeData || (e.type == kTypeHidden && e.fileName.empty())) {
            size = "0";
        } else {
            size = "file_size";
        }
        out += QvFormat("[0x%02X] %s \"%s\", <%s>, <%s>\n", e.tag, GetDriveTypeName(e.type).c_str(),
                        e.description.c_str(), e.fileName.c_str(), size.c_str());
    }
    text = std::move(out);
    return QV_OK;
}

QvResult CQvConfigInfo::GetCompanyName(std::string& name) const {
    name = kCompanyName;
    return QV_OK;
}

QvResult CQvConfigInfo::GetUsbVendorId(std::uint16_t& vid) const {
    vid = qvproduct::kUsbVendorId;
    return QV_OK;
}

QvResult CQvConfigInfo::GetUsbProductId(std::uint16_t& pid) const {
    pid = qvproduct::kUsbProductId;
    return QV_OK;
}

QvResult CQvConfigInfo::GetScsiVendor(std::string& vendor) const {
    vendor = kScsiVendor;
    return QV_OK;
}

QvResult CQvConfigInfo::GetScsiProduct(std::string& product) const {
    product = kScsiProduct;
    return QV_OK;
}

QvResult CQvConfigInfo::GetAppFileName(std::string& name) const {
    name = qvproduct::kExeName;
    return QV_OK;
}

QvResult CQvConfigInfo::GetRecoverFolderName(std::string& name) const {
    name = kRecoverFolder;
    return QV_OK;
}

QvResult CQvConfigInfo::GetBaseSdkText(std::string& text) const {
    text = m_baseSdkText;
    return 1;
}

bool CQvConfigInfo::IsSdk3() const {
    return m_baseSdkText.find("SDK3.") != std::string::npos;
}

QvResult CQvConfigInfo::GetVolumeLabel(std::string& label) const {
    label = kVolumeLabel;
    return label.empty() ? QV_E_NOT_SUPPORTED : QV_OK;
}

std::int32_t CQvConfigInfo::GetDefaultDialogLayout() const { return kDefaultDialogLayout; }

double CQvConfigInfo::GetSizeFactor() const { return kSizeFactor; }

QvResult CQvConfigInfo::ProductText(std::uint32_t id, std::string& text) const {
    if (!m_resource) return QV_E_LOAD_STRING;
    return m_resource->GetString(id, text);
}

QvResult CQvConfigInfo::GetNoticeText(std::string& text) const { return ProductText(kIdNotice, text); }
QvResult CQvConfigInfo::GetCaptionText(std::string& text) const { return ProductText(kIdCaption, text); }
QvResult CQvConfigInfo::GetAboutText(std::string& text) const { return ProductText(kIdAbout, text); }
QvResult CQvConfigInfo::GetAboutLine(std::string& text) const { return ProductText(kIdAboutLine, text); }
