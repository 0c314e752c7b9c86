// The progress interface through which the engine, the devices, the drives and the formatter
// report what they are doing without knowing the window. The main window implements it.
#pragma once

#include <cstdint>

class CQvProgress {
public:
    CQvProgress() = default;
    virtual ~CQvProgress() = default;

    virtual void SetOverallSteps(std::int32_t steps) = 0;
    // Per-drive operations: 7, 18, 29, 40, 56. The base does nothing.
    virtual void BeginDriveOperation(std::int32_t operation, std::int32_t range, std::int32_t driveIndex) {
        (void)operation;
        (void)range;
        (void)driveIndex;
    }
    virtual void BeginOperation(std::int32_t operationId, std::int32_t range) = 0;
    virtual void Step(std::int32_t count) = 0;
    virtual void StepOverall() = 0;
    virtual void Notify() {}
    // TRUE when the caller of a command that a device holds must step this progress meanwhile
    // (Step(0), e.g. a window serviced on the caller's thread); the command then runs on a
    // worker thread. FALSE lets the command run on the caller's thread.
    virtual bool NeedsStepsWhileWaiting() const { return true; }
    virtual void ShowDeviceMode() = 0;
    virtual std::int32_t BeginUpdate() {
        m_busy = true;
        return 0;
    }
    virtual void EndUpdate() { m_busy = false; }

    bool IsBusy() const { return m_busy; }

protected:
    std::int32_t m_overallSteps = 0;
    std::int32_t m_range = 0;
    std::int32_t m_operationId = 0;
    bool m_busy = false;
};

// Operation ids (texts in the string tables).
namespace QvOp {
inline constexpr std::int32_t None = 1;
inline constexpr std::int32_t Initializing = 2;
inline constexpr std::int32_t LockingDrives = 3;
inline constexpr std::int32_t Erasing = 4;
inline constexpr std::int32_t AllocatingTable = 5;
inline constexpr std::int32_t Verifying = 6;
inline constexpr std::int32_t DriveEraseHidden = 7;     // per-drive: erase and rewrite a hidden drive
inline constexpr std::int32_t DriveJanusHeader = 18;    // per-drive: write the protected-content header
inline constexpr std::int32_t DriveEraseSystem = 29;    // per-drive: erase a system drive
inline constexpr std::int32_t DriveWriteSystem = 40;    // per-drive: write a system drive
inline constexpr std::int32_t ErasingDataDrive = 51;
inline constexpr std::int32_t Formatting = 52;
inline constexpr std::int32_t WritingMbr = 53;
inline constexpr std::int32_t WritingHiddenSectors = 54;
inline constexpr std::int32_t WritingPbs = 55;
inline constexpr std::int32_t DriveFormatterStep = 56;  // per-drive: a formatter step per area
inline constexpr std::int32_t WritingFatArea1 = 57;
inline constexpr std::int32_t WritingDirectory = 67;
inline constexpr std::int32_t UnlockingDrives = 68;
inline constexpr std::int32_t Closing = 69;
inline constexpr std::int32_t RefreshingRemovable = 70;
inline constexpr std::int32_t Error = 71;
inline constexpr std::int32_t Complete = 72;
inline constexpr std::int32_t LoadingContent = 73;
inline constexpr std::int32_t Initializing74 = 74;
inline constexpr std::int32_t SavingLicense = 75;
inline constexpr std::int32_t RestoringLicense = 76;
inline constexpr std::int32_t Initializing77 = 77;
inline constexpr std::int32_t Ready = 78;
inline constexpr std::int32_t PleaseConnect = 79;
inline constexpr std::int32_t Searching = 80;
// More than one player is connected: the search touched none of them.
inline constexpr std::int32_t SeveralPlayers = 90;
// The end status of a run whose question was declined: nothing was written.
inline constexpr std::int32_t NothingChanged = 85;
// The status of a window that has no firmware kit to send.
inline constexpr std::int32_t NoKit = 86;
}  // namespace QvOp
