// The owning arrays of drive objects: they create their drives at construction and delete
// every drive they still hold when they go.
#pragma once

#include <cstdint>

#include "foundation/QvArray.h"
#include "media/QvDataDrive.h"
#include "media/QvHiddenDataDrive.h"
#include "media/QvSystemDrive.h"

class CQvSystemDrivePtrArray : public CQvPtrArray<CQvSystemDrive> {
public:
    CQvSystemDrivePtrArray(std::uint32_t count, std::uint16_t firmwareLanguage);
};

class CQvDataDrivePtrArray : public CQvPtrArray<CQvDataDrive> {
public:
    explicit CQvDataDrivePtrArray(std::uint32_t count);
    // Deletes every drive; every element becomes none.
    QvResult DeleteDrives() { return ZeroAll(); }
};

class CQvHiddenDataDrivePtrArray : public CQvPtrArray<CQvHiddenDataDrive> {
public:
    // The language is not passed on: hidden drives load no language-specific images.
    CQvHiddenDataDrivePtrArray(std::uint32_t count, std::uint16_t firmwareLanguage);
};
