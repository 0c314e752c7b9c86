// What --progress prints and what --json keeps of a run, fed the calls the window makes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "app/QvTerminalProgress.h"
#include "foundation/QvProgress.h"

namespace {

// Standard error stood in for by a pipe.
class Captured {
public:
    Captured() {
        EXPECT_EQ(::pipe(m_fds), 0);
        ::fcntl(m_fds[0], F_SETFL, O_NONBLOCK);
    }
    ~Captured() {
        ::close(m_fds[0]);
        ::close(m_fds[1]);
    }
    int Fd() const { return m_fds[1]; }
    std::string Take() {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(m_fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        return out;
    }

private:
    int m_fds[2] = {-1, -1};
};

// The calls of a scan and a run of four steps as the window makes them.
void FeedRun(CQvRunObserver& o, bool complete) {
    o.OnOperation(QvOp::Searching, "Searching");
    o.OnOperation(QvOp::Ready, "Ready");
    o.OnRunBegin();
    o.OnOperation(QvOp::Initializing77, "Initializing...");
    o.OnOverallSteps(4);
    o.OnOperation(QvOp::LockingDrives, "Locking drives");
    o.OnOperation(41, "Writing: Application Image 1");
    o.OnOperation(QvOp::None, "");
    o.OnOperation(QvOp::Verifying, "Verifying...");
    o.OnRunEnd(0x0001);
    if (complete) {
        o.OnOperation(QvOp::Complete, "Complete");
    } else {
        o.OnOperation(QvOp::Error, "Error");
    }
}

TEST(TerminalProgress, PlainLinesOnAPipeAndTheResultLast) {
    Captured err;
    CQvTerminalProgress p(err.Fd(), false);
    EXPECT_FALSE(p.RanUpdate());
    FeedRun(p, true);
    EXPECT_EQ(p.Percent(), 100);
    p.Finish(0, "Complete");
    // The idle states do not count; every other step does, the blank one too; "Complete" is
    // 100 however many steps were announced.
    EXPECT_EQ(err.Take(),
              "[  0%] Searching\n"
              "[  0%] Ready\n"
              "[  0%] Initializing...\n"
              "[ 25%] Locking drives\n"
              "[ 50%] Writing: Application Image 1\n"
              "[ 99%] Verifying...\n"
              "[100%] Complete\n"
              "Complete\n");
    EXPECT_TRUE(p.RanUpdate());
}

TEST(TerminalProgress, OneLineRedrawnOnATerminalAndCutToItsWidth) {
    Captured err;
    CQvTerminalProgress p(err.Fd(), true, 20);
    p.OnRunBegin();
    p.OnOverallSteps(2);
    p.OnOperation(QvOp::LockingDrives, "Locking drives");
    p.OnOperation(41, "Schreiben: Anwendungsabbild 1");  // longer than the terminal
    p.OnOperation(41, "Schreiben: Anwendungsabbild 1");  // the same line again draws nothing
    p.OnRunEnd(1);
    p.OnOperation(QvOp::Error, "Fehler");
    p.Finish(57, "Überprüfung fehlgeschlagen.");
    EXPECT_EQ(err.Take(),
              "\r[ 50%] Locking driv\x1b[K"
              "\r[ 99%] Schreiben: A\x1b[K"
              "\r[ 99%] Fehler\x1b[K"
              "\r\x1b[KÜberprüfung fehlgeschlagen. (exit status 57)\n");
    // Cutting counts characters, not bytes.
    EXPECT_EQ(CQvTerminalProgress::FormatLine(5, "Gerät ä", 12), "[  5%] Gerät");
    EXPECT_EQ(CQvTerminalProgress::FormatLine(150, "x", 0), "[100%] x");
}

TEST(TerminalProgress, AFailureBeforeAnyRunStillEndsWithItsResult) {
    Captured err;
    CQvTerminalProgress p(err.Fd(), false);
    p.OnOperation(QvOp::Searching, "Searching");
    p.OnOperation(QvOp::PleaseConnect, "Please connect device");
    p.Finish(53, "The device is not connected to a USB port.");
    EXPECT_EQ(err.Take(),
              "[  0%] Searching\n[  0%] Please connect device\n"
              "The device is not connected to a USB port. (exit status 53)\n");
    EXPECT_FALSE(p.RanUpdate());
}

TEST(RunRecorder, VersionsBeforeAndAfterTheRunAndItsOptions) {
    CQvRunRecorder r;
    EXPECT_FALSE(r.Get().ran);
    r.OnVersions("000.000.000", "001.002.000");  // a first scan
    r.OnVersions("001.000.000", "001.002.000");  // the scan that found the player
    r.OnRunBegin();
    r.OnVersions("001.002.000", "001.002.000");  // refreshed after the update
    r.OnRunEnd(0x01C3);
    r.OnVersions("000.000.000", "001.002.000");  // a later scan is no part of the run
    const CQvRunRecorder::Result got = r.Get();
    EXPECT_TRUE(got.ran);
    EXPECT_EQ(got.versionBefore, "001.000.000");
    EXPECT_EQ(got.versionAfter, "001.002.000");
    EXPECT_EQ(got.upgradeVersion, "001.002.000");
    EXPECT_EQ(got.updateOptions, 0x01C3);

    // A run that ends before the versions are read again has no version after it.
    CQvRunRecorder failed;
    failed.OnVersions("001.000.000", "001.002.000");
    failed.OnRunBegin();
    failed.OnRunEnd(0);
    EXPECT_EQ(failed.Get().versionBefore, "001.000.000");
    EXPECT_EQ(failed.Get().versionAfter, "");
}

}  // namespace
