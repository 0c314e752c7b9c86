// An unprivileged start on a display: one question offers the restart with privilege; No ends
// with -58 as before, a silent start asks nothing, and without pkexec a box says what to
// install. The usage text needs no privilege.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QLabel>
#include <filesystem>
#include <fstream>

#include "app/QvUpdaterApp.h"
#include "foundation/QvGlobals.h"
#include "platform/sim/QvSimComputer.h"
#include "resources/QvResource.h"
#include "ui/QvDlgHost.h"

namespace fs = std::filesystem;

namespace {

// pkexec is a stand-in on PATH that records how it was called and ends as a dismissed
// password dialog does (126); without it on PATH no restart is offered and the box says what
// to install.
TEST(PrivilegeOffer, OneQuestionNoGivesFiftyEightSilentAsksNothing) {
    // A platform that shows boxes (nobody sees them here; a timer answers them).
    qputenv("QT_QPA_PLATFORM", "minimal");
    int argc = 1;
    char name[] = "test_app_privilege_offer";
    char* argv[] = {name, nullptr};
    QApplication qt(argc, argv);
    const fs::path folder = fs::temp_directory_path() / ("qv-offer-" + std::to_string(::getpid()));
    fs::create_directories(folder / "bin");
    const fs::path calls = folder / "pkexec-calls.txt";
    {
        std::ofstream fake(folder / "bin" / "pkexec");
        fake << "#!/bin/sh\necho \"$*\" >> '" << calls.string() << "'\nexit 126\n";
    }
    fs::permissions(folder / "bin" / "pkexec", fs::perms::owner_all);
    const QByteArray oldPath = qgetenv("PATH");
    const std::uint16_t en = CQvResource::ResolveTableLanguage(0x0409);
    struct Case {
        const char* line;
        bool pkexec;   // the stand-in is on PATH
        int answer;    // to the restart question
        int status;
        int questions;
        bool called;   // pkexec was started
        bool noPkexecBox;
    };
    const Case cases[] = {
        {"/adv", true, QMessageBox::No, 58, 1, false, false},
        {"/adv", true, QMessageBox::Yes, 58, 1, true, false},
        {"/adv", false, QMessageBox::No, 58, 0, false, true},
        {"/silent", true, QMessageBox::No, 58, 0, false, false},
        {"--help", false, QMessageBox::No, 0, 0, false, false},
        {"/silent -h", true, QMessageBox::No, 0, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.line) + (c.pkexec ? ", with pkexec" : ", without pkexec"));
        const bool help = std::string(c.line).find('h') != std::string::npos;
        qputenv("PATH", c.pkexec ? (folder / "bin").string().c_str() : "/nonexistent");
        fs::remove(calls);
        qvsim::Options options;
        options.privileged = false;
        options.watcher = false;
        g_globals.SetBackend(std::make_unique<qvsim::SimComputer>(folder.string(), options));
        g_exitCode = 0;
        int questions = 0;
        std::string asked;
        std::string shown;
        QTimer answer;
        answer.setInterval(20);
        QObject::connect(&answer, &QTimer::timeout, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal) return;
            if (auto* box = qobject_cast<QMessageBox*>(modal); box && box->button(QMessageBox::No)) {
                ++questions;
                asked = box->text().toStdString();
                box->button(static_cast<QMessageBox::StandardButton>(c.answer))->click();
            } else if (auto* dialog = qobject_cast<QDialog*>(modal)) {
                for (QLabel* l : dialog->findChildren<QLabel*>()) shown += l->text().toStdString() + "\n";
                dialog->reject();  // the -58 report
            }
        });
        answer.start();
        int status = 0;
        testing::internal::CaptureStdout();
        {
            CQvUpdaterApp app(c.line);
            status = app.Run();
        }
        const std::string out = testing::internal::GetCapturedStdout();
        answer.stop();
        EXPECT_EQ(out.find("autoall") != std::string::npos, help) << out;
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(questions, c.questions);
        if (c.questions) {
            EXPECT_NE(asked.find(CQvResource::FindTableString(en, 3629)), std::string::npos) << asked;
            EXPECT_NE(asked.find(CQvResource::FindTableString(en, 3650)), std::string::npos) << asked;
        }
        std::ifstream in(calls);
        std::string call;
        std::getline(in, call);
        EXPECT_EQ(!call.empty(), c.called) << call;
        if (c.called) {
            EXPECT_EQ(call.rfind("--keep-cwd ", 0), 0u) << call;
        }
        EXPECT_EQ(shown.find(CQvResource::FindTableString(en, 3674)) != std::string::npos, c.noPkexecBox) << shown;
    }
    qputenv("PATH", oldPath);
    g_globals.SetBackend(qvplat::CreateNullBackend());
    g_exitCode = 0;
    fs::remove_all(folder);
}

}  // namespace
