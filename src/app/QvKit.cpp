/*
 * Decides which folder supplies the firmware files by checking folders against the drive table of
 * the configuration. The check asks for the status of each named file, and the search applies it
 * to an ordered list of candidates, stopping at the first that passes. An explicitly named folder
 * bypasses the list, so a wrong choice fails instead of being replaced by another kit. Files are
 * never opened here.
 */
#include "app/QvKit.h"

#include <sys/stat.h>

#include <cstdlib>

#include "config/QvConfigInfo.h"

#ifndef QV_PACKAGE_KIT_DIR
#define QV_PACKAGE_KIT_DIR "/usr/share/qvupdater/firmware"
#endif

namespace {

std::string Join(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// $XDG_DATA_HOME/qvupdater/kit, with the variable's default (~/.local/share); "" without a home.
std::string UserKitFolder() {
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data && data[0] == '/') return Join(data, "qvupdater/kit");
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return Join(home, ".local/share/qvupdater/kit");
    return {};
}

}  // namespace

const char* QvPackageKitFolder() { return QV_PACKAGE_KIT_DIR; }

bool QvIsKitFolder(const CQvConfigInfo& config, const std::string& folder) {
    std::uint8_t count = 0;
    config.GetDriveCount(count);
    bool any = false;
    for (std::uint8_t i = 0; i < count; ++i) {
        std::string name;
        // Entries without a name are skipped, not counted as missing; if none has a name, `any`
        // stays false and no folder qualifies.
        if (config.GetDriveFileName(i, name) != 0 || name.empty()) continue;
        struct stat st {};
        if (::stat(Join(folder, name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
        any = true;
    }
    return any;
}

QvKitSearch QvFindKit(const CQvConfigInfo& config, const std::string& named, const std::string& remembered) {
    QvKitSearch search;
    if (!named.empty()) {
        search.folder = named;
        search.looked = {named};
        search.found = QvIsKitFolder(config, named);
        return search;
    }
    const std::vector<std::string> candidates = {"", remembered, UserKitFolder(), QvPackageKitFolder()};
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const std::string& folder = candidates[i];
        // Only the first candidate may be empty, meaning the current folder; an empty later one is
        // an unset choice or home.
        if (i > 0 && folder.empty()) continue;
        search.looked.push_back(folder.empty() ? std::string(".") : folder);
        if (QvIsKitFolder(config, folder.empty() ? std::string(".") : folder)) {
            search.folder = folder;
            search.found = true;
            return search;
        }
    }
    // None: the files are looked for in the current folder, and the error names them there.
    return search;
}
