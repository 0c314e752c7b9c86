// Report lengths from HID report descriptors, and the interface-path form of hidraw nodes.
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "platform/linux/QvLinuxHid.h"

using namespace qvlinux;

namespace {
qvplat::HidCaps Parse(const std::vector<std::uint8_t>& d, int expectedResult = 0) {
    qvplat::HidCaps caps;
    EXPECT_EQ(ParseReportDescriptor(d.data(), d.size(), caps), expectedResult);
    return caps;
}
}  // namespace

TEST(ReportDescriptor, NumberedReportsTakeTheLongestPlusTheIdByte) {
    // Vendor page; output report 1 of 31 bytes, output report 2 of 64 bytes, input report 3 of 4.
    const std::vector<std::uint8_t> d = {
        0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,                    //
        0x85, 0x01, 0x75, 0x08, 0x95, 0x1F, 0x09, 0x01, 0x91, 0x02,  //
        0x85, 0x02, 0x75, 0x08, 0x95, 0x40, 0x09, 0x01, 0x91, 0x02,  //
        0x85, 0x03, 0x75, 0x08, 0x95, 0x04, 0x09, 0x01, 0x81, 0x02,  //
        0xC0};
    const auto caps = Parse(d);
    EXPECT_EQ(caps.usagePage, 0xFF00);
    EXPECT_EQ(caps.usage, 0x01);
    EXPECT_EQ(caps.outputReportByteLength, 65);
    EXPECT_EQ(caps.inputReportByteLength, 5);
    EXPECT_EQ(caps.featureReportByteLength, 0);
}

TEST(ReportDescriptor, UnnumberedReportsStillCountTheLeadingByte) {
    // A keyboard: 8 modifier bits + 1 reserved byte in, 5 LED bits + 3 padding out.
    const std::vector<std::uint8_t> d = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x75,
                                         0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08,
                                         0x81, 0x01, 0x95, 0x05, 0x75, 0x01, 0x05, 0x08, 0x91,
                                         0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0xC0};
    const auto caps = Parse(d);
    EXPECT_EQ(caps.usagePage, 0x01);  // the page in force at the top-level collection
    EXPECT_EQ(caps.usage, 0x06);
    EXPECT_EQ(caps.inputReportByteLength, 3);
    EXPECT_EQ(caps.outputReportByteLength, 2);
}

TEST(ReportDescriptor, PushPopLongItemsAndOddBitCounts) {
    const std::vector<std::uint8_t> d = {
        0x06, 0x00, 0xFF, 0x09, 0x02, 0xA1, 0x01,  //
        0x75, 0x08, 0x95, 0x02, 0xA4,              // size 8, count 2, push
        0x75, 0x10, 0x95, 0x01, 0x81, 0x02,        // 16 bits
        0xB4, 0x81, 0x02,                          // pop: 2 x 8 bits
        0xFE, 0x02, 0x10, 0xAA, 0xBB,              // a long item is skipped whole
        0x75, 0x03, 0x95, 0x01, 0xB1, 0x02,        // a 3-bit feature report still takes a byte
        0xC0};
    const auto caps = Parse(d);
    EXPECT_EQ(caps.usage, 0x02);
    EXPECT_EQ(caps.inputReportByteLength, 5);
    EXPECT_EQ(caps.featureReportByteLength, 2);
    EXPECT_EQ(caps.outputReportByteLength, 0);
}

TEST(ReportDescriptor, MalformedDescriptorsAreRefused) {
    const std::vector<std::vector<std::uint8_t>> bad = {
        {0x06, 0x00},                    // item cut short
        {0xC0},                          // end of a collection never opened
        {0xA1, 0x01, 0x85, 0x00, 0xC0},  // report id 0
        {0xB4},                          // pop without push
        {0xFE, 0x05, 0x00, 0x01},        // long item longer than the descriptor
    };
    for (const auto& d : bad) Parse(d, EINVAL);
}

TEST(HidPath, FormatAndNodeLookup) {
    EXPECT_EQ(FormatHidPath(0xF05A, 0x0B10, "hidraw3"),
              "\\\\?\\hid#vid_f05a&pid_0b10#hidraw3#{4d1e55b2-f16f-11cf-88cb-001111000030}");
    struct Case {
        const char* path;
        const char* node;
    };
    const Case cases[] = {
        {"\\\\?\\hid#vid_f05a&pid_0b10#hidraw3#{4d1e55b2-f16f-11cf-88cb-001111000030}", "hidraw3"},
        {"\\\\?\\HID#VID_F05A&PID_0B10#hidraw12#{4D1E55B2-F16F-11CF-88CB-001111000030}",
         "hidraw12"},
        {"/dev/hidraw0", "hidraw0"},
        // Anything that is not a plain hidraw node name is refused, so no other file is opened.
        {"\\\\?\\hid#vid_f05a&pid_0b10#../sda#{x}", ""},
        {"\\\\?\\hid#vid_f05a&pid_0b10#hidraw#{x}", ""},
        {"/dev/sda", ""},
        {"hidraw0", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(HidNodeOfPath(c.path), c.node) << c.path;
}

TEST(HidPath, HidIdOfUevent) {
    std::uint16_t vid = 0, pid = 0;
    ASSERT_TRUE(
        ParseHidId("DRIVER=hid-generic\nHID_ID=0003:0000F05A:00000B11\nHID_NAME=x\n", vid, pid));
    EXPECT_EQ(vid, 0xF05A);
    EXPECT_EQ(pid, 0x0B11);
    EXPECT_FALSE(ParseHidId("HID_NAME=x\n", vid, pid));
    EXPECT_FALSE(ParseHidId("HID_ID=0003:0001F05A:00000B11\n", vid, pid));
}
