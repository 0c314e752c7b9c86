// Common base of the device classes: the mass-storage player, the recovery-class device and
// the HID recovery device. It only remembers the engine that created it.
#pragma once

#include "foundation/QvBase.h"
#include "foundation/QvOwner.h"

class CQvDevice : public CQvBase {
public:
    CQvDevice(CQvOwner* owner, const char* objectName) : CQvBase(objectName), m_owner(owner) {}
    ~CQvDevice() override = default;
    CQvDevice(const CQvDevice&) = delete;
    CQvDevice& operator=(const CQvDevice&) = delete;

    CQvOwner* GetOwner() const { return m_owner; }

protected:
    CQvOwner* m_owner = nullptr;  // not owned
};
