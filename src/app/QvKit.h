// Where the firmware kit (the files of the drive table: firmware.sb, updater.sb) is read from:
// the folder --kit names, else the first of the current folder, the folder last chosen in the
// window, the user's data folder ($XDG_DATA_HOME/qvupdater/kit) and the package's data folder
// that holds every file of the kit.
#pragma once

#include <string>
#include <vector>

class CQvConfigInfo;

struct QvKitSearch {
    std::string folder;               // "" for the current folder
    bool found = false;               // every file of the kit is there
    std::vector<std::string> looked;  // the folders looked in, in order
};

// True when every firmware file of the drive table is a regular file in folder.
bool QvIsKitFolder(const CQvConfigInfo& config, const std::string& folder);
// named: the folder of --kit (then only it counts); remembered: the window's last choice.
QvKitSearch QvFindKit(const CQvConfigInfo& config, const std::string& named, const std::string& remembered);
// The package's data folder for kits (a vendor's firmware package installs its kit there).
const char* QvPackageKitFolder();
