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

}  // namespace
