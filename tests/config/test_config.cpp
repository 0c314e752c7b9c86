/*
 * Checks the drive table and the product settings that CQvConfigInfo answers for. Most tests use
 * the built-in table of seven rows; where it lacks a case, such as a huge size or a row without a
 * tag, the test passes rows of its own to the constructor. Many getters fill an output argument
 * and return a status, so the tests load the output with a marker first and see whether a failing
 * call left it alone. Row positions, tags and the exact dump text are all pinned here, so a change
 * to the built-in table has to be followed in several tests.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/QvConfigInfo.h"
#include "config/QvProduct.h"

namespace {

TEST(ConfigInfo, CountsAndLookupsOfTheProductTable) {
    CQvConfigInfo config;
    EXPECT_EQ(config.GetObjectName(), "CQvConfigInfo");
    std::uint8_t n = 0;
    config.GetDriveCount(n);
    // The seven rows are one data drive, two hidden ones, three system images and the updater,
    // which the counts below leave out.
    EXPECT_EQ(n, 7);
    config.CountSystemDrives(n);
    EXPECT_EQ(n, 3);  // the updater entry's tag 0xFF keeps it out
    config.CountHiddenDataDrives(n);
    EXPECT_EQ(n, 2);
    config.CountDataDrives(n);
    EXPECT_EQ(n, 1);

    // A marker that is no row's position; the -4 case further down must leave it untouched.
    std::uint8_t index = 0x77;
    EXPECT_EQ(config.FindFirstSystemEntry(index), 0);
    EXPECT_EQ(index, 3);
    EXPECT_EQ(config.FindUpdaterEntry(index), 0);
    EXPECT_EQ(index, 6);
    index = 0x77;
    EXPECT_EQ(config.FindTaglessEntry(index), -4);
    EXPECT_EQ(index, 0x77);
    // This lookup returns the position itself, not a status, and 0xFF when no row has the tag.
    EXPECT_EQ(config.FindEntryByTag(0x0C), 2);
    EXPECT_EQ(config.FindEntryByTag(0x01), 0xFF);
}

TEST(ConfigInfo, DriveSizesOf4GiBAndMoreDoNotWrap) {
    // The last column is in KB. 0x400000 KB is 0x100000000 bytes, one more than 32 bits can hold,
    // so 32-bit arithmetic would give 0.
    CQvConfigInfo config({{"firmware.sb", "4 GiB", 1, 0x50, 0x400000},
                          {"", "Largest", 0, 0x0A, 0xFFFFFFFFu},
                          {"", "One KiB", 2, 0x0C, 1}});
    const std::uint64_t expected[] = {0x100000000ull, 0xFFFFFFFFull * 1024, 1024};
    for (std::uint8_t i = 0; i < 3; ++i) {
        std::uint64_t bytes = 0;
        EXPECT_EQ(config.GetDriveSize(i, bytes), QV_OK);
        EXPECT_EQ(bytes, expected[i]) << int(i);
    }
}

TEST(ConfigInfo, IndexedOperationsAndTheirErrors) {
    CQvConfigInfo config;
    struct Row {
        std::uint8_t index;
        // Expected from both the file name and the description: row 0 refuses its description too,
        // although the dump prints one for it.
        QvResult fileRc;
        const char* file;
        const char* description;
        QvResult sizeRc;
        std::uint32_t size;
    } rows[] = {
        {0, -4, "unchanged", "unchanged", 0, 0},  // a data drive has no file
        {1, 0, "", "Janus Drive", 0, 0},
        {2, 0, "", "Persistent Data", 0, 0},
        {3, 0, "firmware.sb", "Application Image 1", 0, 5242880},
        {6, 0, "updater.sb", "Updater", 0, 0},
        {7, -9, "unchanged", "unchanged", -9, 0xDEAD},
        {255, -9, "unchanged", "unchanged", -9, 0xDEAD},
    };
    for (const Row& r : rows) {
        std::string file = "unchanged";
        std::string description = "unchanged";
        std::uint64_t size = 0xDEAD;
        EXPECT_EQ(config.GetDriveFileName(r.index, file), r.fileRc) << int(r.index);
        EXPECT_EQ(file, r.file) << int(r.index);
        EXPECT_EQ(config.GetDriveDescription(r.index, description), r.fileRc) << int(r.index);
        EXPECT_EQ(description, r.description) << int(r.index);
        EXPECT_EQ(config.GetDriveSize(r.index, size), r.sizeRc) << int(r.index);
        EXPECT_EQ(size, r.size) << int(r.index);
    }
    std::uint32_t type = 99;
    std::uint8_t tag = 99;
    EXPECT_EQ(config.GetDriveType(7, type), -9);
    EXPECT_EQ(config.GetDriveTag(7, tag), -9);
    EXPECT_EQ(type, 99u);
    EXPECT_EQ(tag, 99);
    EXPECT_EQ(config.GetDriveType(1, type), 0);
    EXPECT_EQ(type, 2u);
    EXPECT_EQ(config.GetDriveTag(4, tag), 0);
    EXPECT_EQ(tag, 0x60);
}

TEST(ConfigInfo, DumpOfTheDriveTable) {
    CQvConfigInfo config;
    std::string dump;
    EXPECT_EQ(config.DumpDriveTable(dump), 0);
    // A size of 0 prints as <0> for data and hidden rows without a file, and as <file_size> for
    // the updater.
    EXPECT_EQ(dump,
              "gDriveArray[7]\n\n"
              "[0x0A] Data_t,        \"Data Drive\", <>, <0>\n"
              "[0x0B] HiddenData_t,  \"Janus Drive\", <>, <0>\n"
              "[0x0C] HiddenData_t,  \"Persistent Data\", <>, <0>\n"
              "[0x50] System_t,      \"Application Image 1\", <firmware.sb>, <0x1400 KB>\n"
              "[0x60] System_t,      \"Application Image 2\", <firmware.sb>, <0x1400 KB>\n"
              "[0x70] System_t,      \"Application Image 3\", <firmware.sb>, <0x1400 KB>\n"
              "[0xFF] System_t,      \"Updater\", <updater.sb>, <file_size>\n");

    // A hidden drive with an image and no configured size takes its size from the file.
    CQvConfigInfo other({{"janus.bin", "Janus", 2, 0x0B, 0}, {"", "Odd", 5, 0x00, 0}});
    // The string still holds the first dump, so the comparison also shows that a dump replaces the
    // text instead of adding to it.
    other.DumpDriveTable(dump);
    EXPECT_EQ(dump,
              "gDriveArray[2]\n\n"
              "[0x0B] HiddenData_t,  \"Janus\", <janus.bin>, <file_size>\n"
              "[0x00] Unknown_t,     \"Odd\", <>, <file_size>\n");
    std::uint8_t index = 0;
    // A tag of 0x00 counts as no tag, which makes the second row the match.
    EXPECT_EQ(other.FindTaglessEntry(index), 0);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(other.FindFirstSystemEntry(index), -4);
    EXPECT_EQ(other.FindUpdaterEntry(index), -4);
}

// The comma and padding belong to the name, and the equal width keeps the dump's columns aligned.
// -1 has a name of its own; other values outside 0 to 3, here 4 and -7, share the unknown one.
TEST(ConfigInfo, TypeNamesAreFixedWidth) {
    const std::pair<int, const char*> rows[] = {{0, "Data_t,       "},  {1, "System_t,     "},
                                                {2, "HiddenData_t, "},  {3, "NonVolatile_t,"},
                                                {-1, "Invalid_t,    "}, {4, "Unknown_t,    "},
                                                {-7, "Unknown_t,    "}};
    for (const auto& [type, name] : rows) {
        EXPECT_EQ(CQvConfigInfo::GetDriveTypeName(type), name);
        EXPECT_EQ(std::string(name).size(), 14u);
    }
}

TEST(ConfigInfo, IdentityAndSwitches) {
    CQvConfigInfo config;
    std::string s;
    config.GetCompanyName(s);
    EXPECT_EQ(s, "Quillvex");
    config.GetScsiVendor(s);
    EXPECT_EQ(s, "Quillvex");
    config.GetScsiProduct(s);
    // Padded with spaces to 16 characters, the width of the product field in a SCSI inquiry
    // answer.
    EXPECT_EQ(s, "SDK Device      ");
    config.GetAppFileName(s);
    EXPECT_EQ(s, "qvupdater");
    config.GetRecoverFolderName(s);
    EXPECT_EQ(s, "recover");
    EXPECT_EQ(config.GetBaseSdkText(s), 1);
    EXPECT_EQ(s, "SDK5.000 (Persistent Data, 3x firmware, no resources)");
    EXPECT_FALSE(config.IsSdk3());
    // A kit of the first family is recognized by its text.
    CQvConfigInfo finch;
    finch.SetBaseSdkText("SDK3.120 (Finch)");
    EXPECT_TRUE(finch.IsSdk3());
    EXPECT_EQ(finch.GetBaseSdkText(s), 1);
    EXPECT_EQ(s, "SDK3.120 (Finch)");
    // Unlike the drive lookups, this failing call clears its output, which the old text makes
    // visible.
    s = "old";
    EXPECT_EQ(config.GetVolumeLabel(s), -5);
    EXPECT_EQ(s, "");
    EXPECT_EQ(config.GetDefaultDialogLayout(), 2);
    EXPECT_DOUBLE_EQ(config.GetSizeFactor(), 1.15);
    std::uint16_t vid = 0, pid = 0;
    config.GetUsbVendorId(vid);
    config.GetUsbProductId(pid);
    EXPECT_EQ(vid, qvproduct::kUsbVendorId);
    EXPECT_EQ(pid, qvproduct::kUsbProductId);

    // Product texts need the text layer.
    EXPECT_EQ(config.GetCaptionText(s), -28);
    EXPECT_EQ(config.GetNoticeText(s), -28);

    // Switches start as configured and the switch-method setter marks the method as set.
    EXPECT_TRUE(config.GetUseDiskFiles());
    EXPECT_TRUE(config.IsSwitchMethodSet());
    EXPECT_EQ(config.GetSwitchMethod(), 1);
    // Cleared directly, because the flag starts out set and the setter's effect on it would not
    // show.
    config.m_switchMethodSet = false;
    config.SetSwitchMethod(0);
    EXPECT_TRUE(config.IsSwitchMethodSet());
    EXPECT_EQ(config.GetSwitchMethod(), 0);
    // Starts as the opposite of the expected answer, so a getter that wrote nothing would fail the
    // check.
    bool b = true;
    config.GetEraseByDefault(b);
    EXPECT_FALSE(b);
    config.SetFormatByDefault(true);
    config.GetFormatByDefault(b);
    EXPECT_TRUE(b);
    EXPECT_EQ(config.GetFileSystemChoice(), 0);
    EXPECT_FALSE(config.GetRecoverToDataDrive());
}

}  // namespace
