// The importing side, run inside the machine whose kernel gets the devices: asks the server for
// its device list, imports each offered device and hands the connected socket to the kernel's
// virtual host controller through its attach file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "QvUsbipWire.h"

namespace qvusbip {

// Connects to 127.0.0.1:port; -1 with errno on failure.
int ConnectLoopback(std::uint16_t port);
// The device list; false on a connection or protocol failure.
bool RequestDeviceList(std::uint16_t port, std::vector<wire::DeviceRecord>& out);
// Imports busid on a new connection; on success returns the connected socket and the record.
int RequestImport(std::uint16_t port, const std::string& busid, wire::DeviceRecord& record);

// A free high-speed port in the text of a vhci status file ("hub port sta ..." lines; status 4
// is free): preferred when it is free, else the first free one; -1 when none.
int FreeHighSpeedPort(const std::string& statusText, int preferred = -1);
// The line the attach file takes: "<port> <sockfd> <devid> <speed>".
std::string AttachLine(int port, int sockfd, const wire::DeviceRecord& record);

// One round: imports and attaches every device the server offers. Returns how many were
// attached; messages go to stderr.
int AttachOffered(std::uint16_t port, const std::string& vhciDir);

}  // namespace qvusbip
