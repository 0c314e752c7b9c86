// The line protocol between the window and the device helper: what one side encodes the other
// decodes to the same values, and a line that breaks a rule is refused whole, whoever sent it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/QvHelperProtocol.h"

using namespace qvhelper;

namespace {

Message MustDecode(const std::string& line, From from) {
    Message m;
    std::string why;
    EXPECT_TRUE(Decode(line, from, m, why)) << line << ": " << why;
    return m;
}

}  // namespace

TEST(HelperProtocol, WhatIsEncodedDecodesToTheSameValues) {
    struct Case {
        Verb verb;
        std::vector<std::string> fields;
        const char* line;  // the exact line (without its newline)
    };
    const std::vector<Case> cases = {
        {Verb::Hello, {"1", "4242"}, "hello 1 4242"},
        {Verb::Operation, {"80", "0"}, "op 80 0"},
        {Verb::Report, {"-2147483648"}, "report -2147483648"},
        {Verb::Done, {"0", "4294967295"}, "done 0 4294967295"},
        {Verb::Versions, {"", "001.002.003"}, "versions - 001.002.003"},
        {Verb::Fact, {"-", "a b%c"}, "fact %2D a%20b%25c"},
        {Verb::Log, {"  Erasing entire media\t\xc3\xa9\n"}, "log %20%20Erasing%20entire%20media%09%C3%A9%0A"},
        {Verb::Kit, {"firmware.sb", "123"}, "kit firmware.sb 123"},
        {Verb::KitData, {std::string("\x00\xff\x10", 3)}, "kit-data 00ff10"},
        {Verb::StepOverall, {}, "step-overall"},
    };
    for (const Case& c : cases) {
        const std::string line = Encode(c.verb, c.fields);
        EXPECT_EQ(line, std::string(c.line) + "\n");
        const Message m = MustDecode(line, Info(c.verb).from);
        EXPECT_EQ(m.verb, c.verb) << c.line;
        if (c.verb == Verb::KitData) {
            EXPECT_EQ(std::string(m.bytes.begin(), m.bytes.end()), c.fields[0]);
        } else {
            EXPECT_EQ(m.fields, c.fields) << c.line;
        }
    }
    EXPECT_EQ(MustDecode("report -58", From::Helper).Number(0), -58);
    EXPECT_EQ(MustDecode("done 0 4294967295", From::Helper).Number(1), 4294967295LL);
}

TEST(HelperProtocol, EveryByteOfATextSurvivesTheTrip) {
    std::string all;
    for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
    all += '\0';
    const std::string line = Encode(Verb::Log, {all});
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(MustDecode(line, From::Helper).Text(0), all);
}

TEST(HelperProtocol, LinesThatBreakARuleAreRefused) {
    struct Case {
        const char* line;
        From from;
    };
    const std::vector<Case> cases = {
        {"", From::Window},
        {"scan ", From::Window},             // blank at the end
        {" scan", From::Window},             // blank at the start
        {"run  1", From::Window},            // two blanks
        {"dance", From::Window},             // unknown verb
        {"SCAN", From::Window},              // verbs are lower case
        {"scan\r", From::Window},            // a control byte
        {"log caf\xc3\xa9", From::Helper},   // raw non-ASCII
        {"ask 3640", From::Window},          // the helper's verb from the window
        {"scan", From::Helper},              // the window's verb from the helper
        {"run", From::Window},               // a field missing
        {"run 1 2", From::Window},           // a field too many
        {"run -1", From::Window},            // unsigned
        {"run 4294967296", From::Window},    // past 32 bits
        {"run 07", From::Window},            // leading zero
        {"run +7", From::Window},
        {"run 0x10", From::Window},
        {"report -0", From::Helper},
        {"report 2147483648", From::Helper},
        {"log %4", From::Helper},            // escape cut short
        {"log %zz", From::Helper},
        {"log %0a", From::Helper},           // lower-case escape
        {"log %41", From::Helper},           // 'A' needs no escape
        {"kit ../etc/passwd 1", From::Window},
        {"kit .hidden 1", From::Window},
        {"kit a/b 1", From::Window},
        {"kit %41 1", From::Window},
        {"kit-data 0", From::Window},        // half a byte
        {"kit-data 0G", From::Window},
        {"kit-data 0A", From::Window},       // upper-case hex
    };
    for (const Case& c : cases) {
        Message m;
        std::string why;
        EXPECT_FALSE(Decode(c.line, c.from, m, why)) << "accepted: \"" << c.line << "\"";
        EXPECT_FALSE(why.empty()) << c.line;
    }
}

TEST(HelperProtocol, LengthsAreBounded) {
    const std::string longName(kMaxNameLength + 1, 'a');
    EXPECT_EQ(Encode(Verb::Kit, {longName, "1"}), "");
    EXPECT_NE(Encode(Verb::Kit, {longName.substr(1), "1"}), "");
    // A kit chunk is at most kKitChunk bytes; one more is refused both ways.
    const std::string chunk(kKitChunk, 'x');
    const std::string line = Encode(Verb::KitData, {chunk});
    ASSERT_FALSE(line.empty());
    EXPECT_LE(line.size(), kMaxLine);
    EXPECT_EQ(MustDecode(line, From::Window).bytes.size(), kKitChunk);
    EXPECT_EQ(Encode(Verb::KitData, {chunk + "x"}), "");
    Message m;
    std::string why;
    EXPECT_FALSE(Decode("kit-data " + std::string(2 * kKitChunk + 2, 'a'), From::Window, m, why));
    // A text that escapes to more than a line holds is never encoded.
    EXPECT_EQ(Encode(Verb::Log, {std::string(kMaxLine / 3, '\x01')}), "");
    // A field count that does not fit the verb is never encoded.
    EXPECT_EQ(Encode(Verb::Scan, {"1"}), "");
    EXPECT_EQ(Encode(Verb::Run, {"x"}), "");
}

TEST(HelperProtocol, TheSplitterNeverHoldsMoreThanALine) {
    LineSplitter s;
    std::string line;
    // Lines cut anywhere by the pipe come out whole.
    const std::string input = "scan\nrun 17\nquit\n";
    for (char c : input) s.Feed(&c, 1);
    std::vector<std::string> got;
    while (s.Next(line) == LineSplitter::Got::Line) got.push_back(line);
    EXPECT_EQ(got, (std::vector<std::string>{"scan", "run 17", "quit"}));
    EXPECT_EQ(s.Next(line), LineSplitter::Got::Nothing);
    // A line without end is dropped once it passes the bound, and reported at its newline; the
    // next line is whole again.
    const std::string huge(3 * kMaxLine, 'a');
    s.Feed(huge.data(), huge.size());
    EXPECT_EQ(s.Next(line), LineSplitter::Got::Nothing);
    s.Feed("\nstop\n", 6);
    EXPECT_EQ(s.Next(line), LineSplitter::Got::Overlong);
    EXPECT_EQ(s.Next(line), LineSplitter::Got::Line);
    EXPECT_EQ(line, "stop");
    // The longest line that fits is taken.
    const std::string longest(kMaxLine - 1, 'b');
    s.Feed(longest.data(), longest.size());
    s.Feed("\n", 1);
    EXPECT_EQ(s.Next(line), LineSplitter::Got::Line);
    EXPECT_EQ(line.size(), kMaxLine - 1);
}
