// The details panes of the main window: versions, device, media and data area, the File
// System list that depends on the data area's size, and the dump of the details into the log.
#include <QCheckBox>
#include <QCoreApplication>
#include <QComboBox>
#include <QLabel>

#include "config/QvConfigInfo.h"
#include "engine/QvUpdater.h"
#include "foundation/QvByteArray.h"
#include "foundation/QvFormat.h"
#include "foundation/QvGlobals.h"
#include "foundation/QvVersionInfo.h"
#include "resources/QvResource.h"
#include "engine/QvRunObserver.h"
#include "ui/QvUpdaterDlg.h"

namespace {

const char* NandMakerName(std::uint32_t code) {
    switch (code & 0xFF) {
        case 0x07: return "Renesas";
        case 0x20: return "ST Micro";
        case 0x2C: return "Micron";
        case 0x45: return "Sandisk";
        case 0x89: return "Intel";
        case 0x98: return "Toshiba";
        case 0xAD: return "Hynix";
        case 0xEC: return "Samsung";
        default: return "Unknown";
    }
}

const char* MediaTypeName(std::uint8_t type) {
    switch (type) {
        case 0: return "NAND";
        case 1: return "MMC/SD";
        case 2: return "HDD";
        case 3: return "RAM";
        case 4: return "iNAND";
        default: return "Unknown";
    }
}

// Whole MiB, printed with "%g".
std::string MegaBytes(std::uint64_t bytes) {
    return QvFormat("%g(MB)", static_cast<double>(bytes >> 20));
}

}  // namespace

QvResult CQvUpdaterDlg::RefreshVersions() {
    if (!m_updater) return QV_E_DEVICE_STATE_NOT_INITIALIZED;
    CQvVersionInfo current;
    CQvVersionInfo upgrade;
    QvResult r = m_updater->GetProductVersion(current);
    if (r == QV_OK) r = m_updater->GetFileProductVersion(upgrade);
    if (r != QV_OK || m_updater->IsLimitedMode()) {
        current = CQvVersionInfo();
        r = m_updater->GetUpgradeVersion(upgrade);
        if (r != QV_OK) {
            Report(r);
            return r;
        }
    }
    SetCtlText(1015, current.ToText());
    SetCtlText(1016, upgrade.ToText());
    if (m_observer) m_observer->OnVersions(current.ToText(), upgrade.ToText());
    if (OnUiThread()) QCoreApplication::processEvents();
    return QV_OK;
}

void CQvUpdaterDlg::ShowDeviceDetails() {
    if (!m_updater) return;
    std::uint16_t chipId = 0;
    std::uint16_t romRev = 0;
    std::uint32_t externalRam = 0;
    std::uint32_t virtualRam = 0;
    std::string serial;
    if (m_updater->GetChipMajorRevId(chipId) == QV_OK) {
        SetDetail(4, QvFormat("%04X", chipId));
        if (m_observer) m_observer->OnFact("chip", QvFormat("%04X", chipId));
    }
    if (m_updater->GetRomRevId(romRev) == QV_OK) SetDetail(5, QvFormat("0x%X", romRev));
    if (m_advanced) {
        if (m_updater->GetExternalRamSize(externalRam) == QV_OK) SetDetail(6, QvFormat("%d(MB)", externalRam));
        if (m_updater->GetVirtualRamSize(virtualRam) == QV_OK) SetDetail(7, QvFormat("%d(MB)", virtualRam));
        // The command's reply parsing has already taken the length out of the reply's high
        // byte; taking the high byte of it again would make every length 0.
        std::uint16_t size = 0;
        if (m_updater->GetSerialNumberLength(size) == QV_OK) {
            const std::uint32_t length = size;
            if (length > 0) {
                CQvByteArray bytes(length);
                if (bytes.GetLastError() == QV_OK && m_updater->GetSerialNumber(bytes) == QV_OK) {
                    for (std::uint32_t i = 0; i < bytes.GetCount(); ++i) {
                        std::uint8_t b = 0;
                        bytes.GetAt(i, b);
                        serial += QvFormat("%02X", b);
                    }
                    SetDetail(8, serial);
                }
            }
        }
    }
    if (!m_advanced) return;
    if (m_updater->IsHostlinkMode() || m_updater->IsUpdaterMode()) {
        const struct {
            std::uint32_t value;
            int ctl;
            int label;
            int detail;
        } rows[] = {{chipId, 1065, 1085, 4}, {romRev, 1067, 1084, 5}, {externalRam, 1092, 1110, 6}, {virtualRam, 1091, 1109, 7}};
        for (const auto& row : rows) {
            if (row.value == 0) continue;
            SetCtlText(row.ctl, Detail(row.detail));
            EnableCtl(row.label, true);
        }
        if (!serial.empty()) {
            EnableCtl(1122, true);
            SetCtlText(1123, serial);
        }
    } else {
        for (int id : {1065, 1067, 1092, 1091, 1123}) SetCtlText(id, "");
        for (int id : {1085, 1084, 1110, 1109, 1122}) EnableCtl(id, false);
    }
    EnableCtl(1083, true);
    ShowDeviceMode();
}

void CQvUpdaterDlg::GatherNandDetails() {
    struct Shown {
        int label;
        std::uint32_t labelId;  // 0: the literal "NAND ID:"
        int value;
        int detail;
    };
    std::uint32_t chipSelects = 0;
    std::uint32_t maker = 0;
    std::uint64_t nandId = 0;
    std::uint64_t capacity = 0;
    std::uint32_t pageSize = 0;
    bool ok = m_updater->GetChipSelects(chipSelects) == QV_OK;
    const std::string chipText = QvFormat("%d", chipSelects);
    if (ok) {
        ok = m_updater->GetNandManufacturer(maker) == QV_OK;
        SetDetail(12, chipText);
        if (ok) SetDetail(13, NandMakerName(maker));
    }
    if (ok) {
        ok = m_updater->GetNandId(nandId) == QV_OK;
        if (!ok) nandId = 0;
        const std::uint32_t h = static_cast<std::uint32_t>(nandId >> 32);
        const std::uint32_t l = static_cast<std::uint32_t>(nandId);
        SetDetail(15, QvFormat("%x.%x.%x%x%x%x", h >> 24, (h >> 16) & 0xFF, (h >> 8) & 0xFF, h & 0xFF, l >> 24,
                               (l >> 16) & 0xFF));
        const std::uint32_t c = (h >> 10) & 3;
        SetDetail(14, c == 0 ? std::string("SLC") : QvFormat("MLC<%d>", 2 * c));
    }
    if (ok) {
        ok = m_updater->GetMediaCapacity(capacity) == QV_OK;
        if (ok) {
            SetDetail(16, QvFormat("%d(MB)", static_cast<int>(capacity >> 20)));
            if (capacity > 0x10000000ull) m_largeNand = true;
        }
    }
    if (ok) {
        ok = m_updater->GetPageSize(pageSize) == QV_OK;
        if (ok) SetDetail(17, QvFormat("%d", pageSize));
    }
    const Shown shown[] = {{1132, 1160, 1134, 12}, {1117, 1158, 1120, 13}, {1126, 1159, 1129, 14},
                           {1081, 0, 1075, 15},    {1079, 1146, 1097, 16}, {1077, 1145, 1099, 17}};
    for (const Shown& s : shown) {
        const std::string value = Detail(s.detail);
        if (value.empty()) continue;
        SetCtlText(s.label, s.labelId ? Text(s.labelId) : std::string("NAND ID:"));
        EnableCtl(s.label, true);
        EnableCtl(s.value, true);
        SetCtlText(s.value, value);
        ShowCtl(s.label, true);
    }
}

void CQvUpdaterDlg::ShowMediaDetails() {
    if (!m_advanced || !m_updater) return;
    std::uint8_t type = 0;
    if (m_updater->GetMediaType(type) != QV_OK) {
        EnableCtl(1082, false);
        SetCtlText(1073, "");
        return;
    }
    const std::string name = MediaTypeName(type);
    if (type == 0) GatherNandDetails();
    EnableCtl(1082, true);
    SetCtlText(1073, name);
    SetDetail(11, name);
}

void CQvUpdaterDlg::SetFileSystemList(std::uint64_t freeBytes, std::uint64_t capacityBytes, std::uint32_t sectorSize,
                                      std::uint64_t sectorCount) {
    CQvConfigInfo* config = Config();
    if (!m_advanced || !config) return;
    bool offerFat = true;
    bool offerFat32 = false;
    if (freeBytes > 0x80000000ull) {
        offerFat = false;
        offerFat32 = true;
        if (config->GetFileSystemChoice() != 2) config->SetFileSystemChoice(2);
    } else {
        offerFat32 = capacityBytes >= 256ull * 1024 * 1024 || (capacityBytes == 0 && m_largeNand) ||
                     static_cast<std::uint64_t>(sectorSize) * sectorCount >= 0x10000000ull;
        if (!offerFat32 && config->GetFileSystemChoice() == 2) config->SetFileSystemChoice(1);
    }
    const std::uint8_t choice = config->GetFileSystemChoice();
    const std::string defaultText = Text(1156);
    OnUi([this, offerFat, offerFat32, choice, defaultText] {
        if (!m_fileSystemCombo) return;
        m_fileSystemCombo->clear();
        m_fileSystemCombo->addItem(QString::fromStdString(defaultText), 0);
        if (offerFat) m_fileSystemCombo->addItem(QStringLiteral("FAT"), 1);
        if (offerFat32) m_fileSystemCombo->addItem(QStringLiteral("FAT32"), 2);
        m_fileSystemCombo->setCurrentIndex(m_fileSystemCombo->findData(choice));
    });
}

void CQvUpdaterDlg::ShowDataAreaDetails() {
    if (!m_updater || m_updater->IsMtpMode() || m_updater->IsRecoveryMode() || m_updater->IsHidMode()) return;
    std::uint64_t sectorCount = 0;
    std::uint32_t sectorSize = 0;
    std::string drive;
    std::string fileSystem;
    m_updater->GetDataDriveGeometry(0, sectorCount, sectorSize, drive, fileSystem);
    if (fileSystem.size() > 16) fileSystem.resize(16);
    std::uint64_t total = 0;
    std::uint64_t freeBytes = 0;
    std::string deviceNode;
    std::string mountPoint;
    if (!drive.empty()) {
        qvplat::VolumeInfo info;
        if (g_globals.Storage().GetVolumeInfo(drive[0], info) == 0) {
            total = info.totalBytes;
            freeBytes = info.freeBytes;
        }
        g_globals.Storage().DescribeVolume(drive[0], deviceNode, mountPoint);
    }
    const std::string capacity = MegaBytes(total);
    const std::string freeText = MegaBytes(freeBytes);
    if (m_advanced) {
        SetFileSystemList(freeBytes, total, sectorSize, sectorCount);
        for (int id : {1113, 1093, 1095, 1094}) EnableCtl(id, true);
        SetCtlText(1100, drive);
        std::string tip;
        if (!deviceNode.empty()) tip = deviceNode;
        if (!mountPoint.empty()) tip += (tip.empty() ? "" : " \xE2\x80\x94 ") + mountPoint;
        OnUi([this, tip] {
            if (QWidget* w = Control(1100)) w->setToolTip(QString::fromStdString(tip));
        });
    }
    SetDetail(18, drive);
    SetDetail(21, fileSystem);
    SetDetail(22, QvFormat("%d", sectorSize));
    SetDetail(23, QvFormat("0x%X", static_cast<unsigned>(sectorCount)));
    SetDetail(19, capacity);
    SetDetail(20, freeText);
    if (m_advanced) {
        SetCtlText(1003, Detail(21));
        SetCtlText(1005, Detail(22));
        SetCtlText(1006, Detail(23));
        SetCtlText(1101, capacity);
        SetCtlText(1114, freeText);
    }
}

void CQvUpdaterDlg::RefreshDataAreaAfterUpdate() {
    const std::string drive = Detail(18);
    if (!drive.empty()) {
        qvplat::VolumeInfo info;
        if (g_globals.Storage().GetVolumeInfo(drive[0], info) == 0 && info.bytesPerSector != 0) {
            std::string fileSystem = info.fileSystemName;
            if (fileSystem.size() > 16) fileSystem.resize(16);
            SetDetail(21, fileSystem);
            SetDetail(19, MegaBytes(info.totalBytes));
            SetDetail(20, MegaBytes(info.freeBytes));
            SetDetail(22, QvFormat("%d", info.bytesPerSector));
            SetDetail(23, QvFormat("0x%x", info.sectorsPerCluster * info.totalNumberOfClusters));
            if (m_advanced) {
                SetCtlText(1003, Detail(21));
                SetCtlText(1101, Detail(19));
                SetCtlText(1114, Detail(20));
                SetCtlText(1005, Detail(22));
                SetCtlText(1006, Detail(23));
            }
            DumpDetails(false);
        }
    }
    if (!m_advanced || drive.empty()) return;
    // The values stay visible, greyed.
    for (int id : {1085, 1065, 1084, 1067, 1110, 1092, 1109, 1091, 1122, 1123, 1083, 1066, 1164, 1165, 1082, 1073, 1132,
                   1134, 1117, 1120, 1126, 1129, 1081, 1075, 1079, 1097, 1077, 1099, 1100, 1101, 1113, 1114, 1093, 1003,
                   1095, 1005, 1094, 1006})
        EnableCtl(id, false);
}

void CQvUpdaterDlg::ClearDeviceDetails() {
    if (!m_advanced) return;
    for (int id : {1065, 1067, 1066, 1092, 1091, 1123, 1165}) SetCtlText(id, "");
    for (int id : {1085, 1084, 1083, 1110, 1109, 1122, 1164}) EnableCtl(id, false);
    for (int id : {1073, 1134, 1120, 1129, 1075, 1097, 1099}) SetCtlText(id, "");
    for (int id : {1082, 1132, 1117, 1126, 1081, 1079, 1077}) EnableCtl(id, false);
    for (int id : {1132, 1117, 1126, 1081, 1079, 1077}) ShowCtl(id, false);
    for (int id : {1100, 1101, 1114, 1003, 1005, 1006}) SetCtlText(id, "");
    for (int id : {1113, 1093, 1095, 1094}) EnableCtl(id, false);
}

void CQvUpdaterDlg::DumpDetails(bool all) {
    if (!m_host || !m_host->Options().m_log) return;
    auto line = [this](const std::string& text) { Log(text); };
    auto label = [this](std::uint32_t id) { return Text(id); };
    line("Dumping Updater/Device details.");
    if (all) {
        line(QvFormat(" %s%s", label(1130).c_str(), Detail(0).c_str()));
        line(QvFormat(" %s %s", label(1133).c_str(), Detail(1).c_str()));
        line(QvFormat(" USB VID_PID:  %s", Detail(2).c_str()));
        line(QvFormat(" %s%s", label(1135).c_str(), Detail(3).c_str()));
        const std::pair<std::uint32_t, int> device[] = {{1137, 4}, {1138, 5}, {1139, 6}, {1140, 7}};
        for (const auto& [id, d] : device) line(QvFormat(" %s%s", label(id).c_str(), Detail(d).c_str()));
        line(QvFormat(" %s  %s", label(1147).c_str(), Detail(8).c_str()));
        line(QvFormat(" %s%s", label(1141).c_str(), Detail(9).c_str()));
        const std::pair<std::uint32_t, int> media[] = {{1143, 11}, {1160, 12}, {1158, 13}, {1159, 14},
                                                        {0, 15},    {1146, 16}, {1145, 17}};
        for (const auto& [id, d] : media)
            line(QvFormat(" %s  %s", id ? label(id).c_str() : "NAND ID:", Detail(d).c_str()));
        auto yesNo = [](bool b) { return b ? std::string(": Yes") : std::string(": No"); };
        if (m_minimal) {
            bool format = false;
            if (CQvConfigInfo* config = Config()) config->GetFormatByDefault(format);
            line(QvFormat(" %s", (label(3145) + yesNo(format)).c_str()));
        } else if (m_formatCheck) {
            line(QvFormat(" %s", (m_formatCheck->text().toStdString() + yesNo(m_formatCheck->isChecked())).c_str()));
        }
        if (m_advanced) {
            if (m_fullEraseCheck)
                line(QvFormat(" %s",
                              (m_fullEraseCheck->text().toStdString() + yesNo(m_fullEraseCheck->isChecked())).c_str()));
            if (m_languageCombo && m_languageCombo->isEnabled())
                line(QvFormat(" %s", (label(1154) + ": " + m_languageCombo->currentText().toStdString()).c_str()));
        }
    }
    line(QvFormat(" %s  %s", Detail(18).c_str(), Detail(19).c_str()));
    const std::pair<std::uint32_t, int> area[] = {{1152, 20}, {1149, 21}, {1151, 22}, {1150, 23}};
    for (const auto& [id, d] : area) line(QvFormat(" %s  %s", label(id).c_str(), Detail(d).c_str()));
}
