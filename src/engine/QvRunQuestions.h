// What the update run needs from whoever drives it: the choices made for the run, the
// questions and notices it may have to put to the user, the error reports that do not end it,
// and a few hooks for what a window shows while it runs. The main window implements it with
// its check boxes and message boxes; a driver without a window gives default answers.
#pragma once

#include <cstdint>

#include "foundation/QvResult.h"

// The choices of a run: the options on screen and the switches of the command line.
struct QvRunChoices {
    // The driver offers a Format Data Area choice. Without one (the minimal window) an erase
    // formats the data area without asking.
    bool formatBox = true;
    bool format = false;     // Format Data Area is chosen (only with formatBox)
    bool fullErase = false;  // Full Media Erase is chosen (the advanced window)
    bool eraseMedia = false; // the command line asks for the whole media to be erased
    // Every question is answered Yes without being asked: an unattended run never waits.
    bool defaultAnswers = false;
    // A format also fills the second data drive from the "recover" folder.
    bool recoverSecondDataDrive = false;
    // The program ends by itself after the run: nobody is left to read a closing notice.
    bool autoQuit = false;
};

// The questions of a run; each value is the id of its text.
enum class QvRunQuestion : std::uint32_t {
    // The protected store is broken and cannot be saved: format the data area?
    FormatBrokenStore = 3640,
    // The update needs an erase, and an erase needs the data area formatted: format?
    FormatForErase = 3161,
};

// The notices of a run; each value is the id of its text.
enum class QvRunNotice : std::uint32_t {
    // A Finch-family player that was formatted or erased initializes its store once it has
    // booted: disconnect it then.
    InitializeStoreAfterBoot = 3636,
};

class CQvRunQuestions {
public:
    virtual ~CQvRunQuestions() = default;

    // The choices, read once the player has been found and prepared for the run.
    virtual QvRunChoices Choices() = 0;
    // A Yes/No question: TRUE for Yes. Not asked when the choices give default answers.
    virtual bool Confirm(QvRunQuestion question) = 0;
    // A notice to read.
    virtual void Inform(QvRunNotice notice) = 0;
    // An error that the run records and reports but that does not end it; the run's own
    // result is reported by whoever started it.
    virtual void Report(QvResult code) = 0;

    // The run chose to format the data area (and, withFullErase, to erase the whole media)
    // after a Yes or on default answers; a window checks its boxes to show it.
    virtual void ShowFormatChosen(bool withFullErase) { (void)withFullErase; }
    // The player has been found for the run; the progress bars start from the beginning.
    virtual void ClearProgress() {}
    // The update has been written; the versions the player holds now are shown again.
    virtual void ShowVersions() {}
    // The run waits for the player to come back; a window keeps its events serviced.
    virtual void WhileWaiting() {}
    // The run is about to pause before it locks the player's volumes; a window paints itself.
    virtual void BeforePause() {}
};
