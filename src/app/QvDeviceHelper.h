// The device helper (`qvupdater --device-helper`): the part of the program that needs
// privilege, for a window that runs as the desktop user. The window starts it once through
// pkexec and speaks to it over its standard input and output (engine/QvHelperProtocol.h): it
// scans for the player, reads its details and runs the update, and reports every step back.
// It opens no path the window names: the kit's files arrive as bytes and are kept in a
// private folder of its own, the log's lines go back to the window.
#pragma once

#include <string>

// TRUE for the helper's command line: exactly "--device-helper".
bool QvIsDeviceHelperCommand(int argc, char** argv);

// Serves one window: requests read from inFd, reports written to outFd, until "quit", the end
// of the input or a line that breaks the protocol. kitParent: where the private kit folder is
// made ("" for the temporary folder). The process exit status: 0 after a quit or the end of
// the input, 2 after a broken line, 58 without the privilege the device work needs.
int QvRunDeviceHelper(int inFd, int outFd, const std::string& kitParent = {});
