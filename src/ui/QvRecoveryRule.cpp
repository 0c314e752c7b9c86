// The device access rule that lets the program reach the player in its recovery modes (the
// recovery-class USB device and the HID recovery device). It is checked at every start and
// installed into the system's rule folder when missing.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "config/QvProduct.h"
#include "foundation/QvFormat.h"
#include "foundation/QvGlobals.h"
#include "platform/QvHostFile.h"
#include "resources/QvBoundResources.h"
#include "ui/QvUpdaterDlg.h"

namespace {

// Resource ids of the rule text among the bound device-access files: one for 64-bit systems
// (OS kinds 4 and 8), one for the others.
constexpr std::uint32_t kRuleResource32 = 161;
constexpr std::uint32_t kRuleResource64 = 164;

bool Is64BitSystem() {
    const int kind = g_globals.GetOsKind();
    return kind == 4 || kind == 8;
}

std::string JoinPath(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Writes the rule readable by all (the device manager reads it), writable by the owner only,
// never through a symbolic link. replace: whatever file is there is replaced; otherwise an
// existing one makes the write fail.
bool WriteRuleFile(const std::string& path, const std::string& data, bool replace) {
    return (replace ? qvhost::Replace(path, data, qvhost::Access::Readable)
                    : qvhost::CreateNew(path, data, qvhost::Access::Readable)) == 0;
}

}  // namespace

std::string CQvUpdaterDlg::RecoveryRuleText() {
    if (qvplat::IResourceStore* store = g_globals.ResourceStore()) {
        std::vector<std::uint8_t> bytes;
        if (store->Find(kQvResTypeRecovery, Is64BitSystem() ? kRuleResource64 : kRuleResource32, 0, bytes) &&
            !bytes.empty())
            return std::string(bytes.begin(), bytes.end());
    }
    using namespace qvproduct;
    std::string text =
        "# Gives the firmware updater access to the player in its recovery modes.\n"
        "# Installed by the updater; it may be removed when no player needs recovering.\n";
    text += QvFormat("SUBSYSTEM==\"usb\", ATTR{idVendor}==\"%04x\", ATTR{idProduct}==\"%04x\", MODE=\"0660\", "
                     "GROUP=\"plugdev\"\n",
                     kRecoveryVendorId, kRecoveryProductId);
    for (std::uint16_t pid : {kHidRecoveryPid1, kHidRecoveryPid2, kHidRecoveryPid3}) {
        text += QvFormat("KERNEL==\"hidraw*\", ATTRS{idVendor}==\"%04x\", ATTRS{idProduct}==\"%04x\", MODE=\"0660\", "
                         "GROUP=\"plugdev\"\n",
                         kRecoveryVendorId, pid);
    }
    return text;
}

bool CQvUpdaterDlg::IsRecoveryDriverInstalled() {
    // The rule counts wherever the device manager reads it from: the package puts it with the
    // distribution's rules, this program into the administrator's folder. The first folder
    // that has the name decides, as for the device manager (a link to /dev/null there masks
    // the rules of that name in the folders after it).
    bool installed = false;
    for (const std::string& folder : g_globals.Shell().GetDriverRuleSearchFolders()) {
        struct stat st {};
        if (folder.empty() || ::lstat(JoinPath(folder, qvproduct::kUdevRuleFile).c_str(), &st) != 0) continue;
        installed = ::stat(JoinPath(folder, qvproduct::kUdevRuleFile).c_str(), &st) == 0 && S_ISREG(st.st_mode);
        break;
    }
    Log(QvFormat("The Player Recovery Device Class drivers are %sinstalled.", installed ? " " : "NOT "));
    return installed;
}

QvResult CQvUpdaterDlg::InstallRecoveryDriver() {
    qvplat::IShell& shell = g_globals.Shell();
    const std::string folder = shell.GetDriverRuleFolder();
    if (folder.empty()) return QV_E_NO_MEMORY;
    const std::string temp = shell.GetTempFolder();
    const std::string text = RecoveryRuleText();
    // The rule is written to the temporary folder first, as a copy for the administrator,
    // then installed without overwriting a rule that is already there.
    if (!temp.empty()) (void)WriteRuleFile(JoinPath(temp, qvproduct::kUdevRuleFile), text, true);
    if (!WriteRuleFile(JoinPath(folder, qvproduct::kUdevRuleFile), text, false)) return QV_E_OPEN_FIRMWARE_FILE;
    return QV_OK;
}
