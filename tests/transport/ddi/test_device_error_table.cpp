/*
 * Checks the table that turns a 16-bit device sense code into a message id, and the English text
 * kept for that id. The first test looks up chosen codes and then sweeps the whole code space
 * through the shared table instance; the second goes from ids to texts. Both rest on one id range,
 * 3223 to 3421, with 3621 standing for a code the table does not know.
 */
#include <gtest/gtest.h>

#include <set>

#include "transport/ddi/QvDeviceErrorTable.h"

namespace {

TEST(DeviceErrorTable, RunsMapToConsecutiveIds) {
    const DeviceErrorTable& t = DeviceErrorTable::Instance();
    EXPECT_EQ(t.GetCount(), 199u);
    struct Case {
        std::uint16_t code;
        QvResult result;
        std::uint32_t id;
    };
    // Mostly the ends of each run of codes, plus codes just outside some runs. Ids go on without a
    // gap where the codes jump: 0x020D is 3251 and the run at 0x0210 starts with 3252. Code 0x0000
    // has its id between those of 0x0515 and 0x0516.
    const Case cases[] = {
        {0x0101, 0, 3223},  {0x010F, 0, 3237},  {0x0110, QV_E_UNKNOWN_DEVICE_CODE, 3621},
        {0x0100, QV_E_UNKNOWN_DEVICE_CODE, 3621},
        {0x0200, 0, 3238},  {0x020D, 0, 3251},  {0x020E, QV_E_UNKNOWN_DEVICE_CODE, 3621},
        {0x0210, 0, 3252},  {0x0301, 0, 3253},  {0x0303, 0, 3255},  {0x0401, 0, 3256},  {0x0428, 0, 3295},
        {0x0429, QV_E_UNKNOWN_DEVICE_CODE, 3621},
        {0x0500, 0, 3296},  {0x0515, 0, 3317},  {0x0000, 0, 3318},  {0x0516, 0, 3319},  {0x051A, 0, 3323},
        {0x0600, 0, 3324},  {0x060D, 0, 3337},  {0x0700, 0, 3338},  {0x0704, 0, 3342},  {0x0800, 0, 3343},
        {0x0805, 0, 3348},  {0x0810, 0, 3349},  {0x0813, 0, 3352},  {0x0820, 0, 3353},  {0x0824, 0, 3357},
        {0x0830, 0, 3358},  {0x0849, 0, 3383},  {0x0850, 0, 3384},  {0x0855, 0, 3389},  {0x0860, 0, 3390},
        {0x0879, 0, 3415},  {0x0880, 0, 3416},  {0x0885, 0, 3421},  {0x0886, QV_E_UNKNOWN_DEVICE_CODE, 3621},
        {0xFFFF, QV_E_UNKNOWN_DEVICE_CODE, 3621},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        std::uint32_t id = 0;
        EXPECT_EQ(t.Lookup(c.code, id), c.result);
        EXPECT_EQ(id, c.id);
    }

    // Every id from 3223 to 3421 is reached exactly once.
    std::multiset<std::uint32_t> ids;
    // The counter is wider than a code because a 16-bit one would wrap from 0xFFFF to 0 and the
    // loop would not end.
    for (std::uint32_t code = 0; code <= 0xFFFF; ++code) {
        std::uint32_t id = 0;
        if (t.Lookup(static_cast<std::uint16_t>(code), id) == 0) ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 199u);
    for (std::uint32_t id = 3223; id <= 3421; ++id) EXPECT_EQ(ids.count(id), 1u) << id;
}

TEST(DeviceErrorTable, EnglishTexts) {
    EXPECT_EQ(QvDeviceErrorEnglishText(3223), "Device reported - drive error, invalid drive number");
    EXPECT_EQ(QvDeviceErrorEnglishText(3252), "Device reported - media error, drive type not supported");
    EXPECT_EQ(QvDeviceErrorEnglishText(3295), "Device reported - nand data drive error, invalid relative sector");
    EXPECT_EQ(QvDeviceErrorEnglishText(3318), "Device reported - nandhal compute ECC successful");
    EXPECT_EQ(QvDeviceErrorEnglishText(3335), "Device reported - mmc data drive error, spec version not found");
    EXPECT_EQ(QvDeviceErrorEnglishText(3358), "Device reported - mmc hal error, failed cmd0");
    EXPECT_EQ(QvDeviceErrorEnglishText(3383), "Device reported - mmc hal error, failed cmd59");
    EXPECT_EQ(QvDeviceErrorEnglishText(3390), "Device reported - mmc hal error, failed response cmd0");
    EXPECT_EQ(QvDeviceErrorEnglishText(3421), "Device reported - mmc hal error, failed response acmd51");
    EXPECT_EQ(QvDeviceErrorEnglishText(3621), "Device reported an undefined sense code");
    // The ids next to either end of the range give an empty text, not the fallback text of 3621.
    EXPECT_EQ(QvDeviceErrorEnglishText(3222), "");
    EXPECT_EQ(QvDeviceErrorEnglishText(3422), "");
}

}  // namespace
