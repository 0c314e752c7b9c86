// Volumes the formatter writes, checked by the system's own FAT tools: fsck.fat must find no
// fault, mtools must read the geometry the layout computed, and sfdisk must read the partition
// table back. Sizes run from the smallest medium that formats to the largest 32-bit count.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <map>
#include <sstream>

#include "formatter_fake.h"

using namespace fatfake;

namespace {

// Holds the result of one tool run. An rc of -1 means there was no exit code to take, because the
// pipe could not be opened or the shell did not exit normally, so it never matches a check for 0.
struct Output {
    int rc = -1;
    std::string text;
};

// Runs the command through the shell and reads until end of file before pclose, so the tool cannot
// block on a full pipe. The appended redirection puts error messages into the same text, in a list
// joined by && only for the last command.
Output RunTool(const std::string& command) {
    Output out;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return out;
    std::array<char, 4096> buffer{};
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.text.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    out.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// Copies the partition's sectors out of the disk image into a file of its own (fsck.fat takes
// no offset), moving only the parts of the sparse image that hold data.
bool ExtractPartition(int diskFd, std::uint64_t start, std::uint64_t length, const std::string& path) {
    const int out = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return false;
    // Setting the full length first makes the whole file read as zeros, so stretches that are
    // holes in the source need no writing.
    bool ok = ::ftruncate(out, static_cast<off_t>(length)) == 0;
    std::vector<std::uint8_t> buffer(1 << 20);
    off_t pos = static_cast<off_t>(start);
    const off_t end = static_cast<off_t>(start + length);
    while (ok && pos < end) {
        // SEEK_DATA fails when no data follows pos. The loop then ends with ok still true, since
        // the rest of the copy already reads as zeros. Walking the data this way keeps the largest
        // image, close to 2 TiB in length, cheap to extract.
        const off_t data = ::lseek(diskFd, pos, SEEK_DATA);
        if (data < 0 || data >= end) break;
        off_t hole = ::lseek(diskFd, data, SEEK_HOLE);
        // A data run may continue past the partition, so it is cut at the partition's end.
        if (hole < 0 || hole > end) hole = end;
        for (off_t p = data; ok && p < hole;) {
            const std::size_t n = static_cast<std::size_t>(std::min<off_t>(hole - p, buffer.size()));
            // A short read or write counts as failure. Offsets in the copy are relative to the
            // partition, hence the subtraction of start.
            ok = ::pread(diskFd, buffer.data(), n, p) == static_cast<ssize_t>(n) &&
                 ::pwrite(out, buffer.data(), n, p - static_cast<off_t>(start)) == static_cast<ssize_t>(n);
            p += static_cast<off_t>(n);
        }
        pos = hole;
    }
    ::close(out);
    return ok;
}

// "name: value" lines of minfo.
std::map<std::string, std::string> Fields(const std::string& text) {
    std::map<std::string, std::string> fields;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // The colon form is tried first, so a line holding both separators is split at the colon.
        // Lines with neither are dropped, and a repeated name keeps its last value.
        const auto colon = line.find(": ");
        const auto equals = line.find('=');
        if (colon != std::string::npos) {
            fields[line.substr(0, colon)] = line.substr(colon + 2);
        } else if (equals != std::string::npos) {
            std::string value = line.substr(equals + 1);
            // Takes the text between the first and last quote: for "FAT16   " with its quotes, the
            // last quote is at index 9, so 8 characters are kept from index 1, padding included.
            if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.rfind('"') - 1);
            fields[line.substr(0, equals)] = value;
        }
    }
    return fields;
}

// Parsing stops at the first character that is not a digit, so "50, size=" gives 50. Empty text
// gives 0.
std::uint64_t Number(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 10); }

// The parameter is the medium's size in sectors of 512 bytes.
class FormatterToolsTest : public ::testing::TestWithParam<std::uint32_t> {
protected:
    void SetUp() override {
        // Skipping here leaves SetUp before the backend is installed, and the test body does not
        // run. TearDown still does.
        if (RunTool("command -v fsck.fat && command -v minfo && command -v sfdisk").rc != 0)
            GTEST_SKIP() << "dosfstools, mtools or fdisk missing";
        InstallKind(4);
    }
    void TearDown() override { g_globals.SetBackend(nullptr); }
};

TEST_P(FormatterToolsTest, ToolsReadTheVolumeAsTheLayoutSays) {
    const std::uint32_t t = GetParam();
    for (std::uint8_t pref : {0, 1, 2}) {
        SCOPED_TRACE(testing::Message() << "T " << t << " preference " << int(pref));
        // This layout is computed apart from the formatter's run and supplies the expected values.
        // A FAT16 preference can still end as FAT32, so later checks ask GetFatType and not pref.
        CQvSDisk layout(t, 512, pref);
        ASSERT_EQ(layout.GetLastError(), 0);
        // Both values are 64 bits wide so that the byte offsets and lengths made from them, such
        // as u * 512, do not wrap on large media.
        const std::uint64_t s = layout.GetHiddenSectors();
        const std::uint64_t u = layout.GetPartitionSectors();

        TempDir dir;
        const std::string disk = dir.path() + "/disk.img";
        const std::string part = dir.path() + "/part.img";
        TestOwner owner;
        ImageLink link(disk, t, 512);
        ASSERT_TRUE(link.ok());
        link.choice = pref;
        CQvFormatter formatter(&owner, &link);
        ASSERT_EQ(formatter.Format(false, nullptr, 0, 0), 0);

        // The partition table.
        Output table = RunTool("sfdisk -d '" + disk + "'");
        ASSERT_EQ(table.rc, 0) << table.text;
        EXPECT_NE(table.text.find("label: dos"), std::string::npos) << table.text;
        const auto entry = table.text.find(disk + "1 :");
        ASSERT_NE(entry, std::string::npos) << table.text;
        const std::string line = table.text.substr(entry, table.text.find('\n', entry) - entry);
        // Returns everything after "key=" to the end of the line; callers cut off what they need.
        auto value = [&](const std::string& key) {
            const auto at = line.find(key + "=");
            return at == std::string::npos ? std::string() : line.substr(at + key.size() + 1);
        };
        EXPECT_EQ(Number(value("start").substr(value("start").find_first_not_of(' '))), s) << line;
        EXPECT_EQ(Number(value("size").substr(value("size").find_first_not_of(' '))), u) << line;
        EXPECT_EQ(value("type").substr(0, 1), layout.GetFatType() == CQvSDisk::kFat16 ? "6" : "b") << line;
        EXPECT_NE(line.find("bootable"), std::string::npos) << line;

        // The file system itself.
        ASSERT_TRUE(ExtractPartition(link.fd(), s * 512, u * 512, part));
        Output fsck = RunTool("fsck.fat -n '" + part + "'");
        // FSInfo's free count 0xFFFFFFFF means "unknown"; fsck.fat offers to fill it in and
        // then ends with 1. That is its only allowed remark.
        const std::string freeUnknown = "Free cluster summary uninitialized";
        std::istringstream lines(fsck.text);
        std::string l;
        int remarks = 0;
        bool sawFree = false;
        while (std::getline(lines, l)) {
            if (l.rfind("fsck.fat ", 0) == 0 || l.empty() || l.find("Leaving filesystem unchanged") != std::string::npos ||
                l.find(part + ": 0 files") == 0)
                continue;
            // Only FAT32 has an FSInfo sector, so the same message on a FAT16 volume counts as a
            // remark.
            if (l.find(freeUnknown) == 0 && layout.GetFatType() == CQvSDisk::kFat32) {
                sawFree = true;
                continue;
            }
            ++remarks;
        }
        EXPECT_EQ(remarks, 0) << fsck.text;
        EXPECT_EQ(fsck.rc, 0) << fsck.text;
        EXPECT_EQ(sawFree, layout.GetFatType() == CQvSDisk::kFat32) << fsck.text;
        EXPECT_NE(fsck.text.find(part + ": 0 files"), std::string::npos) << fsck.text;
        std::ostringstream clusters;
        // The leading slash pins the start of the number, so a count of 5621 cannot match inside
        // 15621.
        clusters << "/" << layout.GetClusterCount() << " clusters";
        EXPECT_NE(fsck.text.find(clusters.str()), std::string::npos) << fsck.text;

        // Geometry as mtools reads it through the partition's offset on the disk. mtools sums
        // the end of the cluster area in 32 bits, which wraps for volumes ending within one
        // cluster of 2^32 sectors; those are checked by fsck.fat alone.
        const std::uint64_t clusterEnd = layout.GetReservedSectors() + 2ull * layout.GetFatSectors() +
                                         (layout.GetFatType() == CQvSDisk::kFat16 ? 64 : 0) +
                                         std::uint64_t(layout.GetClusterCount() + 1) * layout.GetClusterSize();
        // Leaves out only the mtools checks for this preference; the loop goes on with the next
        // one.
        if (clusterEnd > 0xFFFFFFFFull) continue;
        // mtools takes the number after @@ as a byte offset into the image.
        const std::string mimage = "'" + disk + "@@" + std::to_string(s * 512) + "'";
        Output info = RunTool("MTOOLS_SKIP_CHECK=1 minfo -i " + mimage + " ::");
        ASSERT_EQ(info.rc, 0) << info.text;
        // Looking up a name that minfo did not print yields empty text and so 0, which fails
        // against any nonzero expectation.
        auto f = Fields(info.text);
        EXPECT_EQ(Number(f["sector size"]), 512u);
        EXPECT_EQ(Number(f["cluster size"]), layout.GetClusterSize()) << info.text;
        EXPECT_EQ(Number(f["reserved (boot) sectors"]), layout.GetReservedSectors());
        EXPECT_EQ(Number(f["fats"]), 2u);
        const std::uint64_t fatLength =
            layout.GetFatType() == CQvSDisk::kFat32 ? Number(f["Big fatlen"]) : Number(f["sectors per fat"]);
        EXPECT_EQ(fatLength, layout.GetFatSectors()) << info.text;
        if (layout.GetFatType() == CQvSDisk::kFat32) {
            EXPECT_EQ(Number(f["rootCluster"]), 2u);
        } else {
            // 1024 entries of 32 bytes fill the 64 root sectors counted in clusterEnd.
            EXPECT_EQ(Number(f["max available root directory slots"]), 1024u);
        }
        EXPECT_EQ(Number(f["hidden sectors"]), s);
        EXPECT_EQ(Number(f["heads"]), layout.GetGeometry().heads);
        EXPECT_EQ(Number(f["sectors per track"]), layout.GetGeometry().sectorsPerTrack);
        // The 16-bit total is zero when the 32-bit one is in use. A medium of 65535 sectors stores
        // 65472 in the small field, while one of 1000000 stores 999950 in the big field.
        const std::uint64_t total = Number(f["small size"]) ? Number(f["small size"]) : Number(f["big size"]);
        EXPECT_EQ(total, u);
        EXPECT_NE(f["disk type"].find(layout.GetFatType() == CQvSDisk::kFat16 ? "FAT16" : "FAT32"),
                  std::string::npos)
            << info.text;
        Output dirList = RunTool("MTOOLS_SKIP_CHECK=1 mdir -i " + mimage + " ::");
        EXPECT_EQ(dirList.rc, 0) << dirList.text;
        EXPECT_NE(dirList.text.find("No files"), std::string::npos) << dirList.text;
    }
}

// Several sizes sit on either side of a limit: 65535 and 65536 around the 16-bit count, 4194303 to
// 4194305 around 2 GiB, and 16515071 and 16515072 (0xFC0000) where the geometry search gives way
// to a fixed geometry.
INSTANTIATE_TEST_SUITE_P(Sizes, FormatterToolsTest,
                         ::testing::Values(8000u, 8192u, 16384u, 65535u, 65536u, 100000u, 131072u, 200000u,
                                           524288u, 1000000u, 1048576u, 2000000u, 4194303u, 4194304u, 4194305u,
                                           7864320u, 8388608u, 16515071u, 16515072u, 33554432u, 268435456u,
                                           1073741824u, 4000000000u, 0xFFFFFFFFu));

}  // namespace
