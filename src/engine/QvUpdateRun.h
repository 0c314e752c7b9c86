// One update run from Start to its end status: the options word decided from the choices and
// what the player says (with the questions this may need), the volumes locked, the update,
// the versions shown again, the second pass that initializes the protected store after a full
// erase, the settings file the player left behind removed, the chip reset and the end status.
// It works through the updater, asks through CQvRunQuestions and shows through CQvProgress,
// so that the window and a driver without a window run the same steps.
#pragma once

#include <cstdint>

#include "device/msc/QvPlayerFacts.h"
#include "engine/QvRunQuestions.h"
#include "foundation/QvResult.h"

class CQvUpdater;
class CQvProgress;

// What the choice of the options word asks the player, in the order it asks. In a run the
// updater answers.
class CQvOptionsSource {
public:
    virtual ~CQvOptionsSource() = default;
    // TRUE: the protected store cannot be kept. An error leaves the store taken as intact.
    virtual QvResult GetJanusStatus(bool& corrupt) = 0;
    // Non-zero: the player's media must be erased for the new allocation.
    virtual QvResult IsAllocationNeeded(int& needed) = 0;
    virtual CQvPlayerFacts GetPlayerFacts() = 0;
};

class CQvUpdateRun {
public:
    // How long the second pass waits for the player to come back in updater mode.
    static constexpr std::uint64_t kSecondPassWaitMs = 180000;

    CQvUpdateRun(CQvUpdater& updater, CQvRunQuestions& questions, CQvProgress& progress);
    CQvUpdateRun(const CQvUpdateRun&) = delete;
    CQvUpdateRun& operator=(const CQvUpdateRun&) = delete;

    // The whole run in one call, for a driver that has nothing to do between its parts:
    // Begin, RunUpdate, the report of a failure, Finish. The run's result.
    QvResult Run();

    // The parts, in their order. Begin: the progress enters its update state, the options
    // word starts at 0.
    void Begin();
    // The options decided, then the update with them. 0 (also when the user declined and
    // nothing was written) or the code the run failed with, which is not reported yet.
    QvResult RunUpdate();
    // Finds and prepares the player and fills the options word; 0 or an error. Every early
    // return, a declined question included, leaves the word 0.
    QvResult DecideUpdateOptions();
    // The update with an options word already decided: media notices, lock, update, versions,
    // second pass, unlock, the settings file. The run's result.
    QvResult PerformUpdate(std::uint16_t options);
    // After the run: the chip reset (when anything was to be written, or when a declined
    // question leaves a player in the updater mode the program switched it into), the end of
    // the update state and the end status with its notice ("Nothing was changed" after a
    // declined question). The run's end result: `result`, or the chip
    // reset's failure when the run had succeeded.
    QvResult Finish(QvResult result);

    // The options word of the run; after a second pass, the word of that pass.
    std::uint16_t UpdateOptions() const { return m_options; }

    // The choice of the options word proper, from the choices and the player's answers,
    // asking where the choices leave it open. 0 with `options` filled, 0 with `options` 0
    // when the user declined, or the error of a player's answer.
    static QvResult ChooseOptions(const QvRunChoices& choices, CQvOptionsSource& player, CQvRunQuestions& questions,
                                  std::uint16_t& options);

private:
    class UpdaterSource;

    bool StopRequested() const;
    // The second pass: the player reset to updater mode and, once back, its stores initialized.
    QvResult SecondPass();
    // Removes the settings file the player left on its data volume.
    void RemoveSettingsFile(char letter);

    CQvUpdater* m_updater;
    CQvRunQuestions* m_questions;
    CQvProgress* m_progress;
    std::uint16_t m_options = 0;
    bool m_declined = false;  // a question of the options was answered No: nothing was written
};
