// Every text of the windows fits its control, in English, German, Japanese and Chinese; with QV_SHOTS_DIR set
// the windows are also saved as pictures there, for a look by eye.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QPixmap>
#include <QTreeWidget>

#include "QvDlgTestHost.h"
#include "foundation/QvGlobals.h"
#include "resources/QvBoundResources.h"
#include "ui/QvAboutDlg.h"
#include "ui/QvFwVersionDlg.h"
#include "ui/QvMessageBox.h"

namespace {

// Registered during static initialisation, so the environment is in place before the tests run.
// The googletest framework takes ownership of the object, which is why nothing here deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new qvtest::QtEnvironment);

void Save(QWidget* w, const std::string& name) {
    const QByteArray dir = qgetenv("QV_SHOTS_DIR");
    // An unset and an empty variable are treated alike: no folder is made and no picture is taken,
    // so a normal run leaves no files behind.
    if (dir.isEmpty()) return;
    QDir().mkpath(QString::fromLocal8Bit(dir));
    w->grab().save(QString::fromLocal8Bit(dir) + "/" + QString::fromStdString(name) + ".png");
}

// Shown labels and buttons have room for their text.
void ExpectTextsFit(QWidget* window, const std::string& what) {
    // The search is recursive, so a label inside a group box is measured as well as one placed
    // directly on the window.
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(window)) continue;
        if (auto* l = qobject_cast<QLabel*>(w)) {
            // A wrapping label breaks its text over several lines, so its width on one line says
            // nothing about the fit. Such labels are left out, and heights are not measured.
            if (l->text().isEmpty() || l->wordWrap()) continue;
            EXPECT_LE(l->minimumSizeHint().width(), l->width()) << what << ": " << l->text().toStdString();
        } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
            EXPECT_LE(b->minimumSizeHint().width(), b->width()) << what << ": " << b->text().toStdString();
        } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
            // A group box is judged by its title alone: the drawn width of the title against the
            // whole width of the box, without allowance for the frame.
            EXPECT_LE(g->fontMetrics().horizontalAdvance(g->title()), g->width()) << what << ": "
                                                                                  << g->title().toStdString();
        }
    }
}

TEST(UpdaterScreens, WindowsFitTheirTextsInEveryScriptShown) {
    g_globals.SetBackend(qvplat::CreateNullBackend());
    // The store lives on this stack frame while the globals hold its address, so the address is
    // taken back at the end of the test.
    CQvMemoryResourceStore store;
    store.AddSettingsValue(151, 6);
    g_globals.SetResourceStore(&store);
    const std::pair<std::uint16_t, const char*> languages[] = {{0x0409, "en"}, {0x0407, "de"}, {0x0411, "ja"}, {0x0804, "zh"}};
    for (const auto& [lang, tagText] : languages) {
        const std::string tag = tagText;
        CQvConfigInfo config;
        qvtest::TestHost host(&config, lang);
        config.SetResource(&host.m_resource);
        CQvUpdater updater(&config);
        updater.SetResource(&host.m_resource);
        // Indexed by the layout number, which starts at 1; the empty entry fills place 0. Layout 2
        // in German is saved as window-standard-de.
        const char* names[] = {"", "minimal", "standard", "advanced"};
        for (int layout : {1, 2, 3}) {
            CQvUpdaterDlg dlg(layout, &updater, &host);
            // The updater outlives this dialog, which ends with the loop pass, so the pointer is
            // cleared again before the dialog is destroyed.
            updater.SetProgress(&dlg);
            dlg.OnInitDialog();
            dlg.show();
            // The run is started once the scan is over, so the texts are measured in a settled
            // window and not halfway through a scan.
            qvtest::WaitFor([&] { return !dlg.ScanPending(); });
            QTest::qWait(50);
            dlg.BeginUpdate();  // the warning is shown during a run
            QTest::qWait(50);
            ExpectTextsFit(&dlg, tag + " " + names[layout]);
            Save(&dlg, std::string("window-") + names[layout] + "-" + tag);
            dlg.EndUpdate();
            updater.SetProgress(nullptr);
        }
        {
            CAboutDlg about(&config, &host.m_resource);
            about.show();
            QTest::qWait(50);
            ExpectTextsFit(&about, tag + " about");
            Save(&about, "about-" + tag);
        }
        {
            CQvFwVersionDlg versions(nullptr, nullptr, &config, &host.m_resource);
            versions.show();
            QTest::qWait(50);
            ExpectTextsFit(&versions, tag + " versions");
            // The number of entries must not depend on the language, so the same count is expected
            // on each pass.
            EXPECT_EQ(versions.UpgradeList()->topLevelItemCount(), 3);
            Save(&versions, "versions-" + tag);
        }
        {
            CQvResource* res = &host.m_resource;
            // GetString reports success as 0 while the loader reports it as true, so the result is
            // turned round here.
            QvStringLoader loader = [res](std::uint32_t id, std::string& t) { return res->GetString(id, t) == 0; };
            std::string message;
            std::string details;
            res->ErrorText(QV_E_VERIFY_FAILED, message);
            res->GetString(3209, details);
            // A code and a system text are appended to the detail line, so the box is measured
            // with a filled-in message and not just the bare resource text.
            CQvMessageBox box(MsgError, QvMessageCaption(MsgError, loader), message, details + "5 (Input/output error)",
                              nullptr, loader);
            box.OnInitDialog();
            box.show();
            QTest::qWait(50);
            ExpectTextsFit(&box, tag + " message box");
            Save(&box, "messagebox-" + tag);
        }
    }
    g_globals.SetResourceStore(nullptr);
}

}  // namespace
