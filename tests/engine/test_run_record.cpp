// The result record: the JSON line a run leaves for --json (and a station for each player).
#include <gtest/gtest.h>

#include <string>

#include "engine/QvRunRecord.h"
#include "engine/QvUpdater.h"

namespace {

TEST(RunRecordQuote, EscapesWhatJsonRequiresAndKeepsUtf8) {
    const std::pair<std::string, std::string> rows[] = {
        {"", "\"\""},
        {"plain text", "\"plain text\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\HDS", "\"C:\\\\HDS\""},
        {"a\nb\r\tc\b\f", "\"a\\nb\\r\\tc\\b\\f\""},
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
        {"\x01\x1f\x7f", "\"\\u0001\\u001F\\u007F\""},
        // Well-formed UTF-8 stays as it is: two, three and four bytes.
        {"Gerät 中 \xF0\x9F\x98\x80", "\"Gerät 中 \xF0\x9F\x98\x80\""},
        // Anything else becomes U+FFFD, one per byte that is not part of a character.
        {"\x80", "\"\\uFFFD\""},
        {"a\xC3", "\"a\\uFFFD\""},                       // cut short at the end
        {"\xC0\xAF", "\"\\uFFFD\\uFFFD\""},              // overlong '/'
        {"\xE0\x80\xAF", "\"\\uFFFD\\uFFFD\\uFFFD\""},   // overlong, three bytes
        {"\xED\xA0\x80", "\"\\uFFFD\\uFFFD\\uFFFD\""},   // a UTF-16 surrogate
        {"\xF4\x90\x80\x80", "\"\\uFFFD\\uFFFD\\uFFFD\\uFFFD\""},  // above U+10FFFF
        {"\xE4\xB8x", "\"\\uFFFD\\uFFFDx\""},           // a continuation missing
        {"\xFF\xFE", "\"\\uFFFD\\uFFFD\""},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(CQvRunRecord::Quote(in), out) << out;
}

TEST(RunRecordTime, UtcWithMilliseconds) {
    EXPECT_EQ(CQvRunRecord::FormatTime(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(CQvRunRecord::FormatTime(951782399999), "2000-02-28T23:59:59.999Z");
    EXPECT_EQ(CQvRunRecord::FormatTime(1709251199001), "2024-02-29T23:59:59.001Z");
    EXPECT_EQ(CQvRunRecord::FormatTime(4102444800000), "2100-01-01T00:00:00.000Z");
}

TEST(RunRecordOptions, NamesEveryBitOfTheWord) {
    using namespace QvUpdateOption;
    EXPECT_TRUE(CQvRunRecord::OptionNames(0).empty());
    const std::vector<std::string> all = {"firmware",  "format",        "fullErase",    "eraseRequired",
                                          "secondDataDrive", "janusInit", "dataStoreInit", "keepProtectedFiles"};
    EXPECT_EQ(CQvRunRecord::OptionNames(Firmware | Format | FullErase | EraseRequired | SecondDataDrive | JanusInit |
                                        DataStoreInit | KeepHds),
              all);
    // A bit without a name is still listed.
    EXPECT_EQ(CQvRunRecord::OptionNames(0x8021), (std::vector<std::string>{"firmware", "0x0020", "0x8000"}));
}

TEST(RunRecordJson, OneLineWithEveryFieldAndNullForWhatIsNotKnown) {
    CQvRunRecord r;
    r.m_versionBefore = "001.000.000";
    r.m_versionAfter = "001.002.000";
    r.m_upgradeVersion = "001.002.000";
    r.m_arguments = {"/autoall", "/log", "run \"1\".log"};
    r.m_updateOptions = QvUpdateOption::Firmware | QvUpdateOption::Format;
    r.m_status = 0;
    r.m_code = 0;
    r.m_meaning = "success";
    r.m_startedMs = 1767225600000;  // 2026-01-01T00:00:00Z
    r.m_endedMs = 1767225601234;
    r.m_logPath = "/tmp/run \"1\".log";
    EXPECT_EQ(r.ToJson(),
              "{\"port\": null, \"family\": null, \"serialNumber\": null, \"versionBefore\": \"001.000.000\", "
              "\"versionAfter\": \"001.002.000\", \"upgradeVersion\": \"001.002.000\", \"options\": {\"arguments\": "
              "[\"/autoall\", \"/log\", \"run \\\"1\\\".log\"], \"update\": \"0x0003\", \"steps\": [\"firmware\", "
              "\"format\"]}, \"status\": 0, \"code\": 0, \"meaning\": \"success\", \"started\": "
              "\"2026-01-01T00:00:00.000Z\", \"ended\": \"2026-01-01T00:00:01.234Z\", \"seconds\": 1.234, \"log\": "
              "\"/tmp/run \\\"1\\\".log\"}");

    // A station's record: port, family and serial number; a failed run.
    CQvRunRecord s;
    s.m_port = "1-2.3";
    s.m_family = "osprey";
    s.m_serialNumber = "0123456789ABCDEF";
    s.m_status = 22;
    s.m_code = -22;
    s.m_meaning = "The device was disconnected during the update.";
    s.m_startedMs = 5000;
    s.m_endedMs = 4000;  // a clock that went back gives 0 seconds, never a negative number
    const std::string json = s.ToJson();
    EXPECT_NE(json.find("\"port\": \"1-2.3\", \"family\": \"osprey\", \"serialNumber\": \"0123456789ABCDEF\", "
                        "\"versionBefore\": null"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"options\": {\"arguments\": [], \"update\": \"0x0000\", \"steps\": []}"), std::string::npos);
    EXPECT_NE(json.find("\"status\": 22, \"code\": -22,"), std::string::npos);
    EXPECT_NE(json.find("\"seconds\": 0.000, \"log\": null}"), std::string::npos);
    EXPECT_EQ(json.find('\n'), std::string::npos);
}

}  // namespace
