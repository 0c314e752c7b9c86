#include "media/QvDriveArrays.h"

#include <new>

CQvSystemDrivePtrArray::CQvSystemDrivePtrArray(std::uint32_t count, std::uint16_t firmwareLanguage)
    : CQvPtrArray<CQvSystemDrive>(count, "CQvSystemDrivePtrArray") {
    CreateElements([&](std::uint32_t) { return new (std::nothrow) CQvSystemDrive(firmwareLanguage, "CQvSystemDrive"); });
}

CQvDataDrivePtrArray::CQvDataDrivePtrArray(std::uint32_t count) : CQvPtrArray<CQvDataDrive>(count, "CQvDataDrivePtrArray") {
    CreateElements([](std::uint32_t) { return new (std::nothrow) CQvDataDrive("CQvDataDrive"); });
}

CQvHiddenDataDrivePtrArray::CQvHiddenDataDrivePtrArray(std::uint32_t count, std::uint16_t)
    : CQvPtrArray<CQvHiddenDataDrive>(count, "CQvHiddenDataDrivePtrArray") {
    CreateElements([](std::uint32_t) { return new (std::nothrow) CQvHiddenDataDrive("CQvHiddenDataDrive"); });
}
