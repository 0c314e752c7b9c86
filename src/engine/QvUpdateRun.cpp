#include "engine/QvUpdateRun.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "config/QvProduct.h"
#include "engine/QvUpdater.h"
#include "foundation/QvBase.h"
#include "foundation/QvGlobals.h"
#include "foundation/QvProgress.h"
#include "platform/QvHostFile.h"
#include "platform/QvPlatform.h"

// The updater's answers to the choice of options.
class CQvUpdateRun::UpdaterSource : public CQvOptionsSource {
public:
    explicit UpdaterSource(CQvUpdater& updater) : m_updater(updater) {}
    QvResult GetJanusStatus(bool& corrupt) override { return m_updater.GetJanusStatus(corrupt); }
    QvResult IsAllocationNeeded(int& needed) override { return m_updater.IsAllocationNeeded(needed); }
    CQvPlayerFacts GetPlayerFacts() override { return m_updater.GetPlayerFacts(); }

private:
    CQvUpdater& m_updater;
};

CQvUpdateRun::CQvUpdateRun(CQvUpdater& updater, CQvRunQuestions& questions, CQvProgress& progress)
    : m_updater(&updater), m_questions(&questions), m_progress(&progress) {}

bool CQvUpdateRun::StopRequested() const {
    const qvplat::QvEvent* stop = m_updater->GetStopEvent();
    return stop && stop->IsSet();
}

QvResult CQvUpdateRun::Run() {
    Begin();
    const QvResult r = RunUpdate();
    if (r != QV_OK) m_questions->Report(r);
    const QvResult end = Finish(r);
    if (end != r) m_questions->Report(end);
    return end;
}

void CQvUpdateRun::Begin() {
    m_progress->BeginUpdate();
    m_options = 0;
    m_declined = false;
}

QvResult CQvUpdateRun::RunUpdate() {
    // Errors are reported once, by the caller.
    const QvResult err = DecideUpdateOptions();
    if (err != QV_OK) return err;
    if (m_options == 0) return QV_OK;
    return PerformUpdate(m_options);
}

QvResult CQvUpdateRun::DecideUpdateOptions() {
    m_options = 0;
    // A failed search is an error; a stopped one ends quietly.
    const QvResult r = m_updater->FindAndPrepareDevice(1);
    if (StopRequested()) return QV_OK;
    if (r != QV_OK) return r;
    m_questions->ClearProgress();
    if (!m_updater->HasUsableDevice()) return QV_E_RECONNECT_TO_UPDATE;
    const QvResult prep = m_updater->PrepareAllocationSizes();
    if (prep != QV_OK) return prep;
    UpdaterSource player(*m_updater);
    std::uint16_t options = 0;
    const QvResult chosen = ChooseOptions(m_questions->Choices(), player, *m_questions, options);
    if (chosen != QV_OK) return chosen;
    m_options = options;
    // A chosen word always holds the firmware: none left means a question was declined.
    m_declined = options == 0;
    return QV_OK;
}

QvResult CQvUpdateRun::ChooseOptions(const QvRunChoices& choices, CQvOptionsSource& player,
                                     CQvRunQuestions& questions, std::uint16_t& out) {
    using namespace QvUpdateOption;
    out = 0;
    std::uint16_t options = Firmware;
    bool formatChecked = choices.formatBox && choices.format;
    // Default answers say Yes without asking.
    auto yes = [&](QvRunQuestion question) { return choices.defaultAnswers || questions.Confirm(question); };

    // Erase.
    if (choices.eraseMedia || choices.fullErase) {
        options |= FullErase | EraseRequired;
    } else {
        bool corrupt = false;
        player.GetJanusStatus(corrupt);
        if (corrupt) {
            options |= FullErase | EraseRequired;
            if (!formatChecked) {
                if (!yes(QvRunQuestion::FormatBrokenStore)) return QV_OK;
                questions.ShowFormatChosen(true);
                formatChecked = true;
            }
        } else {
            int needed = 0;
            const QvResult a = player.IsAllocationNeeded(needed);
            if (a != QV_OK) return a;
            if (needed) options |= EraseRequired;
        }
    }
    // Format: an erase needs one, without a Format choice it comes without asking.
    if (options & (FullErase | EraseRequired)) {
        if (!choices.formatBox || formatChecked) {
            options |= Format;
        } else if (yes(QvRunQuestion::FormatForErase)) {
            questions.ShowFormatChosen(false);
            options |= Format;
        } else {
            return QV_OK;
        }
    } else if (formatChecked) {
        options |= Format;
    }
    if ((options & Format) && choices.recoverSecondDataDrive) options |= SecondDataDrive;

    // The protected store.
    const CQvPlayerFacts facts = player.GetPlayerFacts();
    if (facts.RunInitializesStores()) {
        // Either erase bit counts, and the two additions combine: a full erase (which also
        // formats) initializes both the protected store and the DataStore.
        if (options & (FullErase | EraseRequired)) options |= KeepHds | JanusInit;
        if (options & Format) options |= KeepHds | DataStoreInit;
    } else if (facts.KeepsProtectedFiles()) {
        options |= KeepHds;
    }
    out = options;
    return QV_OK;
}

QvResult CQvUpdateRun::PerformUpdate(std::uint16_t options) {
    using namespace QvUpdateOption;
    m_options = options;
    qvplat::IShell& shell = g_globals.Shell();
    const char letter = static_cast<char>(m_updater->GetDriveLetter());
    if (letter) shell.NotifyMediaRemoved(letter);
    m_questions->BeforePause();
    g_globals.Clock().SleepMs(1000);

    // Nothing is erased when the volumes cannot be locked.
    m_updater->SetOverallSteps(m_options);
    QvResult r = m_updater->LockVolumes();
    if (r != QV_OK) {
        if (letter) shell.NotifyMediaInserted(letter);
        m_updater->UnlockVolumes();
        return r;
    }
    r = m_updater->UpdateDevice(m_options);

    // The failing step's error record is what gets reported, not what the version refresh
    // may leave behind.
    if (letter) shell.NotifyMediaInserted(letter);
    CQvError saved;
    if (CQvError* record = m_updater->GetError()) saved = *record;
    m_questions->ShowVersions();
    if (CQvError* record = m_updater->GetError()) *record = saved;

    if (r != QV_OK) {
        m_updater->UnlockVolumes();
        return r;
    }
    const bool formatted = (m_options & Format) != 0;

    // Either erase bit counts: 0x0008 alone is an erase the player asked for.
    if ((m_options & (FullErase | EraseRequired)) != 0 && m_updater->GetPlayerFacts().KeepsProtectedFiles())
        r = SecondPass();

    m_updater->UnlockVolumes();

    // The settings file the player left on the data volume goes, unless the volume was
    // formatted anyway.
    if (!formatted && letter) RemoveSettingsFile(letter);
    return r;
}

QvResult CQvUpdateRun::SecondPass() {
    using namespace QvUpdateOption;
    QvResult r = QV_OK;
    m_updater->ResetToUpdater();
    qvplat::IClock& clock = g_globals.Clock();
    const std::uint64_t start = clock.NowMs();
    while (!m_updater->IsUpdaterMode()) {
        clock.SleepMs(500);
        m_questions->WhileWaiting();
        if (StopRequested()) {
            r = QV_OK;
            break;
        }
        if (clock.NowMs() - start > kSecondPassWaitMs) {
            r = QV_E_DEVICE_TIMEOUT;
            break;
        }
        r = m_updater->FindAndPrepareDevice(1);
    }
    if (m_updater->IsUpdaterMode() && m_updater->GetPlayerFacts().TakesSecondPass()) {
        m_options = JanusInit | DataStoreInit;
        r = m_updater->UpdateDevice(m_options);
    }
    return r;
}

void CQvUpdateRun::RemoveSettingsFile(char letter) {
    namespace fs = std::filesystem;
    qvplat::IStorage& storage = g_globals.Storage();
    std::string host;
    // A volume that cannot be reached is left alone.
    if (storage.MapVolumePath(std::string(1, letter) + ":\\SETTINGS.DAT", host) == 0 && !host.empty()) {
        std::error_code ec;
        if (fs::exists(host, ec)) {
            storage.SetFileAttributes(host, 0);
            // Only the file goes: a folder of that name is an error, not something to remove.
            const int e = qvhost::Remove(host);
            if (e != 0) {
                if (CQvError* record = m_updater->GetError()) record->SetStatus(QV_E_DELETE_SETTINGS_DAT, e);
                m_questions->Report(QV_E_DELETE_SETTINGS_DAT);
            }
        }
    }
    storage.ReleaseVolumePaths(letter);
}

QvResult CQvUpdateRun::Finish(QvResult result) {
    using namespace QvUpdateOption;
    // The chip ID decides the notice below; it is read while the player still answers.
    std::uint16_t chipId = 0xFFFF;
    if (m_updater->GetChipMajorRevId(chipId) != QV_OK) chipId = 0xFFFF;
    if (m_options != 0) {
        // A reset the player refused left it in updater mode: the run is not complete. (One it
        // did not answer at all is logged by the updater and passes: the README's late steps.)
        const QvResult reset = m_updater->ChipReset();
        if (reset != QV_OK && result == QV_OK) result = reset;
    } else if (m_declined && m_updater->SwitchedIntoUpdaterMode()) {
        // Nothing was written: the player goes back to the firmware it runs, as it was found.
        // A reset that fails leaves it in updater mode, which the next run takes as it is.
        m_updater->Log("  Nothing was changed; the player is reset back to its firmware.");
        (void)m_updater->ChipReset();
    }
    m_progress->EndUpdate();

    if (result == QV_OK && m_declined) {
        m_progress->BeginOperation(QvOp::NothingChanged, 1);
        m_progress->Step(1);
    } else if (result == QV_OK) {
        m_progress->BeginOperation(QvOp::Complete, 1);
        m_progress->Step(1);
        if (chipId < qvproduct::kHeronLowestChipId && !m_questions->Choices().autoQuit &&
            (m_options & (Format | FullErase | EraseRequired)))
            m_questions->Inform(QvRunNotice::InitializeStoreAfterBoot);
    } else if (result != QV_E_NEEDS_RECOVERY_MODE) {
        m_progress->BeginOperation(QvOp::Error, 1);
        m_progress->Step(1);
    }
    return result;
}
