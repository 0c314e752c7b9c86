// The player in boot-ROM recovery mode: the recovery-class device (older families) and the
// HID recovery device (newest family). Both are given the updater firmware image.
#pragma once

#include <memory>
#include <string>

#include "device/QvDevice.h"

class CQvRecoveryDev : public CQvDevice {
public:
    explicit CQvRecoveryDev(CQvOwner* owner);
    ~CQvRecoveryDev() override;

    // Finds and opens the device and loads the image; 0 when ready for Download.
    QvResult Open();
    QvResult Download();
    QvResult Close();
    std::string GetDevicePath() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

class CQvHidDevice : public CQvDevice {
public:
    explicit CQvHidDevice(CQvOwner* owner);
    ~CQvHidDevice() override;

    // 0, -70 when no HID recovery device is present, -14 when it cannot be used.
    QvResult Open();
    QvResult Download();
    QvResult Close();
    std::string GetDevicePath() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
