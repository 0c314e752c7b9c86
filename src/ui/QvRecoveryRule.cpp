// The device access rule that lets the program reach the player in its recovery modes (the
// recovery-class USB device and the HID recovery device). It is checked at every start; when
// no rule is found, the program writes one of its own into the administrator's rule folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
    // uaccess: the user at the seat may open the devices as well as the plugdev group.
    std::string text = QvFormat(
        "# Gives the firmware updater access to the player in its recovery modes.\n"
        "# Written by %s because no rule of the package was found; the package's own rule\n"
        "# (%s) makes it unneeded. Remove it with: %s --uninstall-rule\n",
        kExeName, kUdevRuleFile, kExeName);
    text += QvFormat("SUBSYSTEM==\"usb\", ATTR{idVendor}==\"%04x\", ATTR{idProduct}==\"%04x\", MODE=\"0660\", "
                     "GROUP=\"plugdev\", TAG+=\"uaccess\"\n",
                     kRecoveryVendorId, kRecoveryProductId);
    for (std::uint16_t pid : {kHidRecoveryPid1, kHidRecoveryPid2, kHidRecoveryPid3}) {
        text += QvFormat("KERNEL==\"hidraw*\", ATTRS{idVendor}==\"%04x\", ATTRS{idProduct}==\"%04x\", MODE=\"0660\", "
                         "GROUP=\"plugdev\", TAG+=\"uaccess\"\n",
                         kRecoveryVendorId, pid);
    }
    return text;
}

bool CQvUpdaterDlg::IsRecoveryDriverInstalled() {
    // The package puts its rule with the distribution's rules; the administrator may copy it,
    // override it or mask it (a link to /dev/null) in /etc. Whatever any folder has under the
    // package's name is the administrator's or the package's choice, and the program adds
    // nothing beside it. Only the rule the program wrote itself counts otherwise.
    qvplat::IShell& shell = g_globals.Shell();
    bool installed = false;
    bool masked = false;
    for (const std::string& folder : shell.GetDriverRuleSearchFolders()) {
        struct stat st {};
        if (folder.empty() || ::lstat(JoinPath(folder, qvproduct::kUdevRuleFile).c_str(), &st) != 0) continue;
        installed = true;
        masked = ::stat(JoinPath(folder, qvproduct::kUdevRuleFile).c_str(), &st) != 0 || !S_ISREG(st.st_mode);
        break;
    }
    if (!installed) {
        struct stat st {};
        const std::string own = JoinPath(shell.GetDriverRuleFolder(), qvproduct::kUdevOwnRuleFile);
        installed = !shell.GetDriverRuleFolder().empty() && ::lstat(own.c_str(), &st) == 0;
    }
    Log(QvFormat("The Player Recovery Device Class drivers are %sinstalled.", installed ? " " : "NOT "));
    if (masked)
        Log(QvFormat("  The access rule %s is masked in a rule folder; no rule is written in its place.",
                     qvproduct::kUdevRuleFile));
    return installed;
}

QvResult CQvUpdaterDlg::InstallRecoveryDriver() {
    const std::string folder = g_globals.Shell().GetDriverRuleFolder();
    if (folder.empty()) return QV_E_NO_MEMORY;
    // Under the program's own name, never over a file that is there.
    if (!WriteRuleFile(JoinPath(folder, qvproduct::kUdevOwnRuleFile), RecoveryRuleText(), false))
        return QV_E_OPEN_FIRMWARE_FILE;
    Log(QvFormat("  The access rule was written to %s.", JoinPath(folder, qvproduct::kUdevOwnRuleFile).c_str()));
    return QV_OK;
}

int CQvUpdaterDlg::UninstallOwnRule(std::string& message) {
    const std::string folder = g_globals.Shell().GetDriverRuleFolder();
    const std::string path = JoinPath(folder, qvproduct::kUdevOwnRuleFile);
    struct stat st {};
    if (folder.empty() || ::lstat(path.c_str(), &st) != 0) {
        message = QvFormat("There is no access rule of %s in %s: nothing to remove.", qvproduct::kExeName,
                           folder.c_str());
        return 0;
    }
    if (::unlink(path.c_str()) != 0) {
        const int e = errno;
        message = QvFormat("The access rule %s could not be removed: %s.", path.c_str(),
                           g_globals.Shell().GetOsErrorText(e).c_str());
        return e;
    }
    message = QvFormat("The access rule %s was removed.", path.c_str());
    return 0;
}
