// An unprivileged start on a display: the window never restarts itself as root; it asks pkexec
// for the device helper alone (a refused authorization ends with -58 and says so), a silent
// start asks nothing, and without pkexec a box says what to install. The usage text needs no
// privilege.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QLabel>
#include <filesystem>
#include <fstream>

#include "app/QvPrivilege.h"
#include "app/QvUpdaterApp.h"
#include "foundation/QvGlobals.h"
#include "platform/sim/QvSimComputer.h"
#include "resources/QvResource.h"
#include "ui/QvDlgHost.h"

namespace fs = std::filesystem;

namespace {

// pkexec is a stand-in on PATH that records how it was called and ends as a dismissed
// password dialog does (126); without it on PATH nothing is started and the box says what to
// install.
TEST(PrivilegeOffer, OnlyTheDeviceHelperIsAskedForAndARefusalGivesFiftyEight) {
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
        int status;
        int questions;
        bool called;   // pkexec was started
        bool noPkexecBox;
    };
    const Case cases[] = {
        {"/adv", true, 58, 0, true, false},
        {"/adv", false, 58, 0, false, true},
        {"/silent", true, 58, 0, false, false},
        {"--help", false, 0, 0, false, false},
        {"/silent -h", true, 0, 0, false, false},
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
        std::string shown;
        QTimer answer;
        answer.setInterval(20);
        QObject::connect(&answer, &QTimer::timeout, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal) return;
            if (auto* box = qobject_cast<QMessageBox*>(modal); box && box->button(QMessageBox::No)) {
                // No question is ever asked: the window does not offer to restart as root.
                ++questions;
                box->button(QMessageBox::No)->click();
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
        std::ifstream in(calls);
        std::string call;
        std::getline(in, call);
        EXPECT_EQ(!call.empty(), c.called) << call;
        if (c.called) {
            // The program's own path and the helper's option, nothing of the command line.
            EXPECT_EQ(call, CQvPrivilegedRestart::OwnPath() + " --device-helper");
            EXPECT_NE(shown.find("access to the player was not granted"), std::string::npos) << shown;
        }
        EXPECT_EQ(shown.find(CQvResource::FindTableString(en, 3674)) != std::string::npos, c.noPkexecBox) << shown;
    }
    qputenv("PATH", oldPath);
    g_globals.SetBackend(qvplat::CreateNullBackend());
    g_exitCode = 0;
    fs::remove_all(folder);
}

}  // namespace
