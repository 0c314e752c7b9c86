// The station's board: the workers' protocol lines, the counters and the table in its two forms.
#include <gtest/gtest.h>

#include "engine/QvStation.h"

namespace {

using namespace qvstation;

constexpr std::uint64_t kT0 = 1798711200000ull;  // 2026-12-31T10:00:00Z

TEST(StationBoard, WorkerLinesFillTheRowAndPartialLinesWait) {
    Board b;
    b.Started("1-2", "heron", "logs/1-2.log", kT0);
    EXPECT_FALSE(b.Feed("1-2", "QVP1 op Erasing me"));  // not a whole line yet
    EXPECT_TRUE(b.Feed("1-2", "dia...\nQVP1 overall 3 12\r\nQVP1 mode UPD\n"));
    EXPECT_TRUE(b.Feed("1-2", OperationLine("Writing: Application\nImage 1")));
    EXPECT_TRUE(b.Feed("1-2", FactLine("current", "001.000.000") + FactLine("current", "001.002.000")));
    const PortRow& r = *b.Find("1-2");
    EXPECT_EQ(r.step, "Writing: Application Image 1");
    EXPECT_EQ(r.mode, "UPD");
    EXPECT_EQ(r.Percent(), 25);
    EXPECT_EQ(r.before, "001.000.000");
    EXPECT_EQ(r.after, "001.002.000");
    // A player that gives no version (limited mode) shows zeros: no version at all.
    b.Started("1-3", "heron", "logs/1-3.log", kT0);
    b.Feed("1-3", FactLine("current", "000.000.000"));
    EXPECT_EQ(b.Find("1-3")->before, "");
    b.Feed("1-3", FactLine("current", "001.002.000"));
    EXPECT_EQ(b.Find("1-3")->before, "") << "the version after the update taken for the one before";
    EXPECT_EQ(b.Find("1-3")->after, "001.002.000");
    // Lines that are not the protocol's, or malformed ones, change nothing.
    for (const char* junk : {"QStandardPaths: something\n", "QVP1 overall x 3\n", "QVP1 fact colour red\n",
                             "QVP1 teleport now\n", "QVP2 op other\n"}) {
        EXPECT_FALSE(b.Feed("1-2", junk)) << junk;
    }
    EXPECT_EQ(b.Find("1-2")->step, "Writing: Application Image 1");
}

TEST(StationBoard, CountersAndTheTableInBothForms) {
    Board b;
    b.Started("1-1", "heron", "l1", kT0);
    b.Started("1-2", "osprey", "l2", kT0);
    b.Started("1-3", "finch", "l3", kT0);
    b.Feed("1-1", OverallLine(5, 10) + OperationLine("Verifying...") + ModeLine("UPD"));
    b.Finished("1-2", 0, "success", kT0 + 65000);
    b.Finished("1-3", 23, "The device reported an error.", kT0 + 5000);
    EXPECT_EQ(b.Succeeded(), 1);
    EXPECT_EQ(b.Failed(), 1);
    EXPECT_EQ(b.Running(), 1);

    const auto lines = b.Table(kT0 + 3723000, false);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "QvUpdater station   Passed: 1   Failed: 1   In progress: 1");
    EXPECT_EQ(lines[1].rfind("PORT", 0), 0u);
    EXPECT_NE(lines[2].find("[##########..........]  50%"), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find("Verifying..."), std::string::npos);
    EXPECT_NE(lines[2].find("1:02:03"), std::string::npos) << lines[2];  // a running row counts to now
    EXPECT_NE(lines[3].find("100%"), std::string::npos) << lines[3];
    EXPECT_NE(lines[3].find("1:05 "), std::string::npos) << lines[3];    // a finished row keeps its time
    EXPECT_NE(lines[4].find("FAILED (23) The device reported an error."), std::string::npos) << lines[4];
    // Columns line up: every row puts its progress bar at the same place.
    EXPECT_EQ(lines[2].find('['), lines[3].find('['));
    EXPECT_EQ(lines[2].find('['), lines[4].find('['));
    EXPECT_NE(b.Table(kT0, true)[0].find("stopping"), std::string::npos);

    EXPECT_EQ(b.PlainLine(*b.Find("1-1"), kT0 + 2000), "[1-1] heron UPD 50% 0:02 Verifying...");
    EXPECT_EQ(b.PlainLine(*b.Find("1-3"), kT0 + 9000), "[1-3] finch 0% 0:05 FAILED (23) The device reported an error.");
}

TEST(StationBoard, ARowStartedAgainForgetsTheEarlierRunButCountsIt) {
    Board b;
    b.Started("1-4", "heron", "first.log", kT0);
    b.Feed("1-4", FactLine("current", "001.000.000"));
    b.Finished("1-4", 22, "not connected", kT0 + 1000);
    b.Started("1-4", "heron", "second.log", kT0 + 60000);
    const PortRow& r = *b.Find("1-4");
    EXPECT_EQ(r.runs, 2);
    EXPECT_EQ(r.before, "");
    EXPECT_EQ(r.logPath, "second.log");
    EXPECT_EQ(r.phase, Phase::Running);
    EXPECT_EQ(b.Failed(), 1);
}

TEST(StationBoard, PortsSortByTheirNumbers) {
    const PortLess less;
    const char* ordered[] = {"1-1", "1-2", "1-2.1", "1-2.2", "1-2.10", "1-10", "2-1", "10-1"};
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        EXPECT_TRUE(less(ordered[i], ordered[i + 1])) << ordered[i] << " before " << ordered[i + 1];
        EXPECT_FALSE(less(ordered[i + 1], ordered[i])) << ordered[i + 1] << " after " << ordered[i];
    }
    EXPECT_FALSE(less("1-3", "1-3"));
    Board b;
    for (const char* port : {"1-10", "1-2", "1-1"}) b.Started(port, "heron", "l", kT0);
    const auto lines = b.Table(kT0, false);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[2].rfind("1-1 ", 0), 0u);
    EXPECT_EQ(lines[3].rfind("1-2 ", 0), 0u);
    EXPECT_EQ(lines[4].rfind("1-10 ", 0), 0u);
}

// A table for a small terminal: every line short of the last column, at most the lines the
// terminal has, the running and failed rows shown before the finished ones, the others summed up.
TEST(StationBoard, TheTableKeepsWithinTheTerminal) {
    Board b;
    for (int n = 1; n <= 32; ++n) {
        const std::string port = "1-" + std::to_string(n);
        b.Started(port, "heron", "l", kT0);
        b.Feed(port, OperationLine("Writing: Application Image 1 with a long step text") + ModeLine("UPD"));
        if (n != 7 && n != 20) b.Finished(port, n == 30 ? 22 : 0, "The device is not connected.", kT0 + 9000);
    }
    b.Feed("1-30", FactLine("player", "lost"));
    const struct {
        std::size_t width, height;
    } sizes[] = {{80, 24}, {60, 10}, {132, 40}, {200, 100}};
    for (const auto& size : sizes) {
        const auto lines = b.Table(kT0 + 10000, true, {"001.002.000", 61000, 0, 32}, size.width, size.height);
        EXPECT_LE(lines.size(), size.height) << size.width << "x" << size.height;
        for (const auto& l : lines) EXPECT_LT(l.size(), size.width) << l;
        const std::string all = [&] {
            std::string t;
            for (const auto& l : lines) t += l + "\n";
            return t;
        }();
        // The rows that need an eye are never the ones left out.
        EXPECT_NE(all.find("\n1-7 "), std::string::npos) << all;
        EXPECT_NE(all.find("\n1-20 "), std::string::npos) << all;
        EXPECT_NE(all.find("\n1-30 "), std::string::npos) << all;
        EXPECT_EQ(all.find("not connected"), std::string::npos) << all;
        if (size.height < 34) {
            EXPECT_NE(lines.back().find("more ports: "), std::string::npos) << lines.back();
            EXPECT_NE(lines.back().find(" OK"), std::string::npos) << lines.back();
        } else {
            EXPECT_EQ(lines.size(), 34u);
        }
    }
    const auto wide = b.Table(kT0 + 10000, false, {"001.002.000", 3600000, 40, 32});
    EXPECT_EQ(wide[0], "QvUpdater station   kit 001.002.000   Passed: 29   Failed: 1   In progress: 2   Players: 32 of 40   1:00:00   29/h");
    EXPECT_NE(wide[31].find("FAILED (22) player disconnected"), std::string::npos) << wide[31];
    EXPECT_EQ(b.FailedPorts(), 1);
}

TEST(StationBoard, ALastResultCountsPerPortAndAWaitingPlayerShowsNoOldResult) {
    Board b;
    b.Started("1-1", "heron", "a.log", kT0);
    b.Finished("1-1", 23, "The device reported an error.", kT0 + 1000);
    EXPECT_EQ(b.FailedPorts(), 1);
    b.Waiting("1-1", "osprey");
    EXPECT_EQ(b.Find("1-1")->phase, Phase::Waiting);
    EXPECT_EQ(b.Table(kT0, false)[2].find("FAILED"), std::string::npos);
    EXPECT_EQ(b.FailedPorts(), 1) << "the failure counts until the port has a new result";
    b.Started("1-1", "osprey", "b.log", kT0 + 2000);
    b.Finished("1-1", 0, "success", kT0 + 3000);
    EXPECT_EQ(b.FailedPorts(), 0);
    EXPECT_EQ(b.Failed(), 1);
    EXPECT_EQ(b.Succeeded(), 1);
}

}  // namespace
