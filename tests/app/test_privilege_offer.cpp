// An unprivileged start on a display: one question offers the restart with privilege; No ends
// with -58 as before, and a silent start asks nothing. The usage text needs no privilege.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <filesystem>

#include "app/QvUpdaterApp.h"
#include "foundation/QvGlobals.h"
#include "platform/sim/QvSimComputer.h"
#include "resources/QvResource.h"
#include "ui/QvDlgHost.h"

namespace fs = std::filesystem;

namespace {

TEST(PrivilegeOffer, OneQuestionNoGivesFiftyEightSilentAsksNothing) {
    // A platform that shows boxes (nobody sees them here; a timer answers them).
    qputenv("QT_QPA_PLATFORM", "minimal");
    int argc = 1;
    char name[] = "test_app_privilege_offer";
    char* argv[] = {name, nullptr};
    QApplication qt(argc, argv);
    const fs::path folder = fs::temp_directory_path() / ("qv-offer-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    for (const char* line : {"/adv", "/silent", "--help", "/silent -h"}) {
        const bool help = std::string(line).find('h') != std::string::npos;
        qvsim::Options options;
        options.privileged = false;
        options.watcher = false;
        g_globals.SetBackend(std::make_unique<qvsim::SimComputer>(folder.string(), options));
        g_exitCode = 0;
        int questions = 0;
        std::string asked;
        QTimer answer;
        answer.setInterval(20);
        QObject::connect(&answer, &QTimer::timeout, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal) return;
            if (auto* box = qobject_cast<QMessageBox*>(modal); box && box->button(QMessageBox::No)) {
                ++questions;
                asked = box->text().toStdString();
                box->button(QMessageBox::No)->click();
            } else if (auto* dialog = qobject_cast<QDialog*>(modal)) {
                dialog->reject();  // the -58 report
            }
        });
        answer.start();
        int status = 0;
        testing::internal::CaptureStdout();
        {
            CQvUpdaterApp app(line);
            status = app.Run();
        }
        const std::string out = testing::internal::GetCapturedStdout();
        answer.stop();
        EXPECT_EQ(out.find("autoall") != std::string::npos, help) << line << "\n" << out;
        EXPECT_EQ(status, help ? 0 : 58) << line;
        if (help || std::string(line) == "/silent") {
            EXPECT_EQ(questions, 0);
        } else {
            EXPECT_EQ(questions, 1);
            const std::uint16_t en = CQvResource::ResolveTableLanguage(0x0409);
            EXPECT_NE(asked.find(CQvResource::FindTableString(en, 3629)), std::string::npos) << asked;
            EXPECT_NE(asked.find(CQvResource::FindTableString(en, 3650)), std::string::npos) << asked;
        }
    }
    g_globals.SetBackend(qvplat::CreateNullBackend());
    g_exitCode = 0;
    fs::remove_all(folder);
}

}  // namespace
