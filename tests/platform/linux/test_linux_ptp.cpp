// PTP containers and the MTP command/response records, byte for byte.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/linux/QvLinuxPtp.h"
#include "platform/linux/QvLinuxUsb.h"

using namespace qvlinux;
using Bytes = std::vector<std::uint8_t>;

TEST(PtpContainer, CommandBytes) {
    EXPECT_EQ(BuildPtpCommand(0x97F5, 7, {0xFE, 7}),
              (Bytes{0x14, 0, 0,    0, 0x01, 0x00, 0xF5, 0x97, 0x07, 0,
                     0,    0, 0xFE, 0, 0,    0,    0x07, 0,    0,    0}));
    EXPECT_EQ(BuildPtpCommand(0x1002, 0, {1}),
              (Bytes{0x10, 0, 0, 0, 1, 0, 0x02, 0x10, 0, 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(BuildPtpCommand(0x97F1, 3, {}), (Bytes{0x0C, 0, 0, 0, 1, 0, 0xF1, 0x97, 3, 0, 0, 0}));
    // More than five parameters do not fit a container: the first five go.
    EXPECT_EQ(BuildPtpCommand(0x9000, 1, {1, 2, 3, 4, 5, 6}).size(), 32u);
}

TEST(PtpContainer, ResponseAndDataParse) {
    const Bytes resp = {0x18, 0, 0, 0, 3,  0, 0x01, 0x20, 9, 0, 0, 0,
                        3,    0, 0, 0, 10, 0, 0,    0,    7, 0, 0, 0};
    PtpContainer c;
    ASSERT_TRUE(ParsePtpContainer(resp.data(), resp.size(), c));
    EXPECT_EQ(c.type, ptp::kTypeResponse);
    EXPECT_EQ(c.code, 0x2001);
    EXPECT_EQ(c.transactionId, 9u);
    EXPECT_EQ(c.params, (std::vector<std::uint32_t>{3, 10, 7}));

    const Bytes data = {0x0F, 0, 0, 0, 2, 0, 0x01, 0x10, 1, 0, 0, 0, 0xAA, 0xBB, 0xCC};
    ASSERT_TRUE(ParsePtpContainer(data.data(), data.size(), c));
    EXPECT_EQ(c.type, ptp::kTypeData);
    EXPECT_EQ(c.payload, (Bytes{0xAA, 0xBB, 0xCC}));
    EXPECT_TRUE(ParsePtpContainer(data.data(), 13, c, true));  // first part of a longer transfer

    const Bytes shortHeader = {0x0C, 0, 0, 0, 3, 0};
    Bytes wrongLength = resp;
    wrongLength[0] = 0x1C;
    Bytes oddParams = {0x0E, 0, 0, 0, 3, 0, 0x01, 0x20, 1, 0, 0, 0, 1, 2};
    EXPECT_FALSE(ParsePtpContainer(shortHeader.data(), shortHeader.size(), c));
    EXPECT_FALSE(ParsePtpContainer(wrongLength.data(), wrongLength.size(), c));
    EXPECT_FALSE(ParsePtpContainer(oddParams.data(), oddParams.size(), c));
}

namespace {
void PutString(Bytes& b, const std::u16string& s) {
    if (s.empty()) {
        b.push_back(0);
        return;
    }
    b.push_back(static_cast<std::uint8_t>(s.size() + 1));
    for (char16_t ch : s) {
        b.push_back(static_cast<std::uint8_t>(ch));
        b.push_back(static_cast<std::uint8_t>(ch >> 8));
    }
    b.push_back(0);
    b.push_back(0);
}
void PutArray(Bytes& b, std::initializer_list<std::uint16_t> codes) {
    const std::uint32_t n = static_cast<std::uint32_t>(codes.size());
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    for (auto c : codes) {
        b.push_back(static_cast<std::uint8_t>(c));
        b.push_back(static_cast<std::uint8_t>(c >> 8));
    }
}
Bytes DeviceInfo(const std::u16string& manufacturer) {
    Bytes b = {100, 0, 6, 0, 0, 0, 100, 0};
    PutString(b, u"microsoft.com: 1.0");
    b.push_back(0);
    b.push_back(0);
    PutArray(b, {0x1001, 0x1002, 0x97F1});
    PutArray(b, {0x4002});
    PutArray(b, {});
    PutArray(b, {0x3000});
    PutArray(b, {0x3009, 0x300B});
    PutString(b, manufacturer);
    PutString(b, u"Player");
    PutString(b, u"1.0");
    PutString(b, u"0001");
    return b;
}
}  // namespace

TEST(PtpDeviceInfo, ManufacturerAsTheDeviceReportsIt) {
    std::string m;
    ASSERT_TRUE(ParseDeviceInfoManufacturer(DeviceInfo(u"Quillvex  "), m));
    EXPECT_EQ(m, "Quillvex  ");  // trailing blanks are the caller's to remove
    ASSERT_TRUE(ParseDeviceInfoManufacturer(DeviceInfo(u"M\u00FCller \u20AC"), m));
    EXPECT_EQ(m, "M\xC3\xBCller \xE2\x82\xAC");
    ASSERT_TRUE(ParseDeviceInfoManufacturer(DeviceInfo(u""), m));
    EXPECT_EQ(m, "");

    Bytes cut = DeviceInfo(u"Quillvex");
    cut.resize(40);
    EXPECT_FALSE(ParseDeviceInfoManufacturer(cut, m));
    Bytes hugeArray = {100, 0, 6, 0, 0, 0, 100, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F};
    EXPECT_FALSE(ParseDeviceInfoManufacturer(hugeArray, m));
}

TEST(MtpRecords, CommandRecordInResponseRecordOut) {
    // GetUpdaterNandVersion(0xFE, 7), no data phase.
    std::uint8_t cmd[34] = {0xF5, 0x97, 2, 0, 0, 0, 0xFE, 0, 0, 0, 7, 0, 0, 0};
    cmd[26] = 3;
    MtpCommand c;
    ASSERT_EQ(ParseMtpCommandRecord(cmd, c), 0);
    EXPECT_EQ(c.code, 0x97F5);
    EXPECT_EQ(c.params, (std::vector<std::uint32_t>{0xFE, 7}));
    EXPECT_EQ(c.nextPhase, 3u);
    EXPECT_EQ(c.dataSize, 0u);
    // The command goes out as the container of this transaction.
    EXPECT_EQ(BuildPtpCommand(c.code, 5, c.params),
              (Bytes{0x14, 0, 0, 0, 1, 0, 0xF5, 0x97, 5, 0, 0, 0, 0xFE, 0, 0, 0, 7, 0, 0, 0}));

    std::uint8_t tooMany[34] = {0xF5, 0x97, 6};
    EXPECT_EQ(ParseMtpCommandRecord(tooMany, c), EINVAL);

    PtpContainer resp;
    resp.type = ptp::kTypeResponse;
    resp.code = 0x2001;
    resp.params = {3, 10, 7};
    std::uint8_t out[30];
    std::fill(std::begin(out), std::end(out), 0xEE);
    FillMtpResponseRecord(resp, out);
    const Bytes expected = {0x01, 0x20, 3, 0, 0, 0, 3, 0, 0, 0, 10, 0, 0, 0, 7,
                            0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0};
    EXPECT_EQ(Bytes(out, out + 30), expected);
}

TEST(RecoveryPath, FormsAndNumberedNames) {
    const std::string p = FormatRecoveryPath(0xF05A, 0x0B00, "1-1.2");
    EXPECT_EQ(p, "\\\\?\\usb#vid_f05a&pid_0b00#1-1.2#{a441a6e1-ec62-46fb-9989-2cd78f1aaa34}");
    EXPECT_EQ(RecoveryLocationOfPath(p), "1-1.2");
    EXPECT_EQ(RecoveryLocationOfPath("nothing here"), "");
    EXPECT_EQ(RecoveryNumberOfPath("\\\\.\\QvRx3RecDevice0"), 0);
    EXPECT_EQ(RecoveryNumberOfPath("\\\\.\\QvRx3RecDevice42"), 42);
    EXPECT_EQ(RecoveryNumberOfPath("\\\\.\\QvRx3RecDevice"), -1);
    EXPECT_EQ(RecoveryNumberOfPath("\\\\.\\QvRx3RecDevice1x"), -1);
    EXPECT_EQ(RecoveryNumberOfPath(p), -1);
}
