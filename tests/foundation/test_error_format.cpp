/*
 * Checks what an error record keeps or overwrites across successive calls, and how the two text
 * formatters convert numbers. The error test uses one object throughout, so its order matters: the
 * later expectations rely on the index, text and name left by earlier calls.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "foundation/QvBase.h"
#include "foundation/QvFormat.h"

namespace {

// Builds an object that already carries a name, an error code and a system error, the source from
// which Record copies.
CQvBase Failing(const char* name, QvResult code, std::int32_t os) {
    CQvBase b(name);
    b.SetLastError(code);
    b.SetSystemError(os);
    return b;
}

TEST(QvError, RecordFormsAndClear) {
    CQvError e;
    EXPECT_EQ(e.GetComponentIndex(), 0xFF);
    EXPECT_EQ(e.GetCode(), 0);

    // The argument's type selects the form of Record: a std::uint8_t sets the component index, a
    // std::string sets the text.
    e.Record(Failing("CQvFwComponent", QV_E_OPEN_FIRMWARE_FILE, 2), std::uint8_t{3});
    EXPECT_EQ(e.GetObjectName(), "CQvFwComponent");
    EXPECT_EQ(e.GetCode(), QV_E_OPEN_FIRMWARE_FILE);
    EXPECT_EQ(e.GetSystemError(), 2);
    EXPECT_EQ(e.GetComponentIndex(), 3);

    // Clear empties everything but the component index, so a later -11 still names the file.
    e.Clear();
    EXPECT_EQ(e.GetObjectName(), "");
    EXPECT_EQ(e.GetCode(), 0);
    EXPECT_EQ(e.GetSystemError(), 0);
    EXPECT_EQ(e.GetText(), "");
    EXPECT_EQ(e.GetComponentIndex(), 3);

    e.Record(Failing("CQvScsi_Nt", QV_E_SCSI_COMMAND, 0), std::string("Sense: 0x70"));
    EXPECT_EQ(e.GetText(), "Sense: 0x70");
    EXPECT_EQ(e.GetCode(), QV_E_SCSI_COMMAND);
    EXPECT_EQ(e.GetComponentIndex(), 3);

    // The plain form overwrites name and codes but keeps text and index.
    e.Record(Failing("CQvByteArray", QV_E_BAD_REQUEST, 0));
    EXPECT_EQ(e.GetObjectName(), "CQvByteArray");
    EXPECT_EQ(e.GetCode(), QV_E_BAD_REQUEST);
    EXPECT_EQ(e.GetText(), "Sense: 0x70");

    // SetStatus replaces the two codes only; the name from the last Record stays.
    e.SetStatus(QV_E_IOCTL_FAILED, 5);
    EXPECT_EQ(e.GetCode(), QV_E_IOCTL_FAILED);
    EXPECT_EQ(e.GetSystemError(), 5);
    EXPECT_EQ(e.GetObjectName(), "CQvByteArray");
}

TEST(QvFormat, PrintfConversions) {
    EXPECT_EQ(QvFormat("%03d", 7), "007");
    // The width 3 is a minimum, so a longer number is not cut.
    EXPECT_EQ(QvFormat("%03d", 1000), "1000");
    EXPECT_EQ(QvFormat("0x%x", 255u), "0xff");
    EXPECT_EQ(QvFormat("%g", 0.5), "0.5");
    EXPECT_EQ(QvFormat("%g", 1e20), "1e+20");
    EXPECT_EQ(QvFormat("%g", 123456789.0), "1.23457e+08");
    // The result is 1001 characters long, so text cut to a small fixed buffer would fail the
    // comparison.
    const std::string longText(1000, 'x');
    EXPECT_EQ(QvFormat("%s!", longText.c_str()), longText + "!");
}

TEST(QvFormat, RuntimeFormatsTake64BitIntegers) {
    // Lies outside the 32-bit range, so a conversion that took only half of the argument would
    // print another number.
    const std::int64_t big = -9000000000LL;
    EXPECT_EQ(QvFormatRuntime("%I64d bytes", big), "-9000000000 bytes");
    EXPECT_EQ(QvFormatRuntime("%12I64d|", static_cast<std::int64_t>(5)), "           5|");
    EXPECT_EQ(QvFormatRuntime("%I64u", static_cast<std::uint64_t>(18446744073709551615ull)), "18446744073709551615");
    EXPECT_EQ(QvFormatRuntime("%I64x", static_cast<std::uint64_t>(0x1234567890ull)), "1234567890");
    // A literal percent before I64 is text, not a conversion.
    EXPECT_EQ(QvFormatRuntime("100%%I64d %d", 3), "100%I64d 3");
    // This is 2 to the power 32, whose low 32 bits are zero; a truncated read would print 0.
    EXPECT_EQ(QvFormatRuntime("%s: %I64d", "Size", static_cast<std::int64_t>(4294967296LL)), "Size: 4294967296");
}

}  // namespace
