// Result codes. 0 is success; the program's own codes run from -1 to -60, each with a message
// in the string table; -62 to -70 pass between the program's parts and have no message.
// Codes reported by the player itself (16-bit, from sense data) have a table of their own.
#pragma once

#include <cstdint>

using QvResult = std::int32_t;

inline constexpr QvResult QV_OK = 0;
inline constexpr QvResult QV_E_NO_MEMORY = -1;
inline constexpr QvResult QV_E_BAD_POSITION = -2;
inline constexpr QvResult QV_E_BAD_REQUEST = -3;
inline constexpr QvResult QV_E_BAD_DRIVE_TYPE = -4;
inline constexpr QvResult QV_E_NOT_SUPPORTED = -5;
inline constexpr QvResult QV_E_INCOMPLETE_DATA = -6;
inline constexpr QvResult QV_E_RESPONSE_NOT_INITIALIZED = -7;
inline constexpr QvResult QV_E_BAD_MEDIA_INFO_REQUEST = -8;
inline constexpr QvResult QV_E_BAD_DRIVE_INFO_REQUEST = -9;
inline constexpr QvResult QV_E_DATA_TOO_LARGE = -10;
inline constexpr QvResult QV_E_OPEN_FIRMWARE_FILE = -11;
inline constexpr QvResult QV_E_READ_FIRMWARE_FILE = -12;
inline constexpr QvResult QV_E_WRITE_FIRMWARE_FILE = -13;
inline constexpr QvResult QV_E_NO_RECOVERY_DEVICE = -14;
inline constexpr QvResult QV_E_CREATE_EVENT = -15;
inline constexpr QvResult QV_E_DEVICE_TIMEOUT = -16;
inline constexpr QvResult QV_E_OPEN_REGISTRY_KEY = -17;
inline constexpr QvResult QV_E_NO_DRIVE_LETTER_IN_REGISTRY = -18;
inline constexpr QvResult QV_E_LOAD_ASPI = -19;
inline constexpr QvResult QV_E_ASPI_FUNCTION = -20;
inline constexpr QvResult QV_E_INIT_ASPI = -21;
inline constexpr QvResult QV_E_DEVICE_NOT_CONNECTED = -22;
inline constexpr QvResult QV_E_SCSI_COMMAND = -23;
inline constexpr QvResult QV_E_INVALID_HANDLE = -24;
inline constexpr QvResult QV_E_IOCTL_FAILED = -25;
inline constexpr QvResult QV_E_DEVICE_STATE_NOT_INITIALIZED = -26;
inline constexpr QvResult QV_E_OS_NOT_SUPPORTED = -27;
inline constexpr QvResult QV_E_LOAD_STRING = -28;
inline constexpr QvResult QV_E_NULL_DRIVE = -29;
inline constexpr QvResult QV_E_DRIVE_NOT_IN_TABLE = -30;
inline constexpr QvResult QV_E_LOCK = -31;
inline constexpr QvResult QV_E_UNLOCK = -32;
inline constexpr QvResult QV_E_BAD_GEOMETRY = -33;
inline constexpr QvResult QV_E_CALC_GEOMETRY = -34;
inline constexpr QvResult QV_E_CALC_GEOMETRY_2 = -35;
inline constexpr QvResult QV_E_READ_SECTOR = -36;
inline constexpr QvResult QV_E_WRITE_SECTOR = -37;
inline constexpr QvResult QV_E_UNKNOWN = -38;
inline constexpr QvResult QV_E_BAD_FILE_SYSTEM = -39;
inline constexpr QvResult QV_E_DISMOUNT = -40;
inline constexpr QvResult QV_E_LOAD_ICON = -41;
inline constexpr QvResult QV_E_LOG_FILENAME_MISSING = -42;
inline constexpr QvResult QV_E_MEDIA_STATE_NOT_INITIALIZED = -43;
inline constexpr QvResult QV_E_LOAD_SETUPAPI = -44;
inline constexpr QvResult QV_E_SETUPAPI_VERSION = -45;
inline constexpr QvResult QV_E_LOAD_CFGMGR = -46;
inline constexpr QvResult QV_E_CFGMGR_VERSION = -47;
inline constexpr QvResult QV_E_CLASS_DEVS = -48;
inline constexpr QvResult QV_E_DEVICE_PROPERTY = -49;
inline constexpr QvResult QV_E_CONFIG_MANAGER = -50;
inline constexpr QvResult QV_E_CREATE_MUTEX = -51;
inline constexpr QvResult QV_E_RAISE_OTHER_INSTANCE = -52;
inline constexpr QvResult QV_E_RECONNECT_TO_UPDATE = -53;
inline constexpr QvResult QV_E_RECONNECT_TO_READ_VERSIONS = -54;
inline constexpr QvResult QV_E_DRIVE_MAP = -55;
inline constexpr QvResult QV_E_BAD_DISK_INFO = -56;
inline constexpr QvResult QV_E_VERIFY_FAILED = -57;
inline constexpr QvResult QV_E_NOT_ADMIN = -58;
inline constexpr QvResult QV_E_DELETE_SETTINGS_DAT = -59;
inline constexpr QvResult QV_E_NEEDS_RECOVERY_MODE = -60;

// Internal codes without a message.
inline constexpr QvResult QV_E_NO_MESSAGE = -62;           // no message exists for the code asked for
inline constexpr QvResult QV_E_ANOTHER_INSTANCE = -64;     // another instance holds the lock
inline constexpr QvResult QV_E_UNKNOWN_DEVICE_CODE = -65;  // device code not in the device error table
inline constexpr QvResult QV_E_LIMITED_DEVICE = -68;       // player answered with protocol major 2
inline constexpr QvResult QV_E_NO_FILE_NAME = -69;         // component has no configured file name
inline constexpr QvResult QV_E_NO_HID_DEVICE = -70;        // no HID recovery device present

inline constexpr QvResult QV_FIRST_PROGRAM_CODE = 0;
inline constexpr QvResult QV_LAST_PROGRAM_CODE = -60;
