// The line protocol between the window, which always runs as the desktop user, and the device
// helper (`qvupdater --device-helper`), which the window starts once through pkexec and which
// does the work that needs privilege: the device scan, the device's details and the update run.
//
// The helper's standard input carries the window's requests, its standard output the
// helper's reports; both are lines of ASCII ending in "\n":
//
//     verb field field ...
//
// One blank between fields, no blank at either end, at most kMaxLine bytes with the newline.
// Every verb has a fixed number of fields of fixed kinds (the table kVerbs below is the whole
// protocol); a line that breaks any rule is refused whole and ends the conversation, since
// after it neither side can trust the other's state.
//
// Field kinds:
//   i  a signed 32-bit decimal number, no leading zeros, no "+" and no "-0"
//   u  an unsigned 32-bit decimal number, no leading zeros
//   t  text: bytes 0x21..0x7E except "%" stand for themselves, every other byte is "%XX"
//      (two upper-case hex digits); the empty text is "-", and the text "-" is "%2D". Only
//      the shortest spelling is accepted, so every text has exactly one line.
//   n  a kit file name: 1..64 bytes of A-Z a-z 0-9 . _ -, not beginning with "."
//   h  bytes as lower-case hex, 1..kKitChunk bytes
//
// The conversation. The helper begins with "hello <version> <pid>". The window may send the
// kit first: "kit <name> <size>" then "kit-data" lines holding exactly size bytes, answered by
// "kit-ok <name>"; the helper keeps the files in a private folder of its own and reads the
// kit from there (it never opens a path the window names). Then any number of requests, one at
// a time:
//   scan             search and prepare the player as a window's scan does; the progress, the
//                    versions and the details, then "scanned <result> <usable> <several>".
//   run <choices>    one update run; the progress and the observer's events, the questions
//                    ("ask" / "inform", each answered by one "answer"), then
//                    "done <result> <options>".
//   stop             the stop event of the run is set: searches and waits end, the update
//                    proper runs to its next safe point. Allowed while a request runs.
//   quit             the helper stops what runs, removes its kit folder and ends.
// A request while another runs, or a kit line during a request, is answered by
// "refused <why>" and changes nothing. The end of the helper's input is a quit: a question
// that is open then is answered No. The log's lines come as "log <text>"; the window writes
// them into the log it opened as its user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvhelper {

inline constexpr std::uint32_t kVersion = 1;
// The longest line, newline included. A kit-data line is the longest one.
inline constexpr std::size_t kMaxLine = 65536;
// Bytes of a kit file per kit-data line.
inline constexpr std::size_t kKitChunk = 16384;
// The largest kit file, and the most kit files, the helper takes.
inline constexpr std::uint64_t kMaxKitFileBytes = 64ull << 20;
inline constexpr std::size_t kMaxKitFiles = 8;
inline constexpr std::size_t kMaxNameLength = 64;

// Who sends a verb.
enum class From { Window, Helper };

enum class Verb {
    // window -> helper
    Kit,
    KitData,
    Scan,
    Run,
    Answer,
    Stop,
    Quit,
    // helper -> window
    Hello,
    KitOk,
    Refused,
    Log,
    Operation,       // CQvProgress::BeginOperation
    DriveOperation,  // CQvProgress::BeginDriveOperation
    OverallSteps,    // CQvProgress::SetOverallSteps
    Step,            // CQvProgress::Step
    StepOverall,     // CQvProgress::StepOverall
    DeviceMode,      // CQvProgress::ShowDeviceMode, with the mode's three-letter code
    Busy,            // CQvProgress::BeginUpdate (1) and EndUpdate (0)
    RunBegin,        // CQvRunObserver::OnRunBegin
    RunEnd,          // CQvRunObserver::OnRunEnd
    Versions,        // CQvRunObserver::OnVersions: current and upgrade
    Fact,            // CQvRunObserver::OnFact
    Detail,          // a detail of the player the window shows: key, value
    Ask,             // CQvRunQuestions::Confirm; answered by "answer 1" (Yes) or "answer 0"
    Inform,          // CQvRunQuestions::Inform; answered by "answer 1" once read
    Report,          // CQvRunQuestions::Report: an error that does not end the run
    FormatChosen,    // CQvRunQuestions::ShowFormatChosen
    ClearProgress,   // CQvRunQuestions::ClearProgress
    ShowVersions,    // CQvRunQuestions::ShowVersions
    Scanned,         // the end of a scan: result, usable device (1/0), several players (1/0)
    Done,            // the end of a run: result, options word
};

struct VerbInfo {
    Verb verb;
    const char* word;
    From from;
    const char* fields;  // one kind letter per field
};

inline constexpr VerbInfo kVerbs[] = {
    {Verb::Kit, "kit", From::Window, "nu"},
    {Verb::KitData, "kit-data", From::Window, "h"},
    {Verb::Scan, "scan", From::Window, ""},
    {Verb::Run, "run", From::Window, "u"},
    {Verb::Answer, "answer", From::Window, "u"},
    {Verb::Stop, "stop", From::Window, ""},
    {Verb::Quit, "quit", From::Window, ""},
    {Verb::Hello, "hello", From::Helper, "uu"},
    {Verb::KitOk, "kit-ok", From::Helper, "n"},
    {Verb::Refused, "refused", From::Helper, "t"},
    {Verb::Log, "log", From::Helper, "t"},
    {Verb::Operation, "op", From::Helper, "ii"},
    {Verb::DriveOperation, "drive-op", From::Helper, "iii"},
    {Verb::OverallSteps, "steps", From::Helper, "i"},
    {Verb::Step, "step", From::Helper, "i"},
    {Verb::StepOverall, "step-overall", From::Helper, ""},
    {Verb::DeviceMode, "mode", From::Helper, "t"},
    {Verb::Busy, "busy", From::Helper, "u"},
    {Verb::RunBegin, "run-begin", From::Helper, ""},
    {Verb::RunEnd, "run-end", From::Helper, "u"},
    {Verb::Versions, "versions", From::Helper, "tt"},
    {Verb::Fact, "fact", From::Helper, "tt"},
    {Verb::Detail, "detail", From::Helper, "tt"},
    {Verb::Ask, "ask", From::Helper, "u"},
    {Verb::Inform, "inform", From::Helper, "u"},
    {Verb::Report, "report", From::Helper, "i"},
    {Verb::FormatChosen, "format-chosen", From::Helper, "u"},
    {Verb::ClearProgress, "clear-progress", From::Helper, ""},
    {Verb::ShowVersions, "show-versions", From::Helper, ""},
    {Verb::Scanned, "scanned", From::Helper, "iuu"},
    {Verb::Done, "done", From::Helper, "iu"},
};

// The bits of "run <choices>" (QvRunChoices).
namespace Choice {
inline constexpr std::uint32_t FormatBox = 0x01;
inline constexpr std::uint32_t Format = 0x02;
inline constexpr std::uint32_t FullErase = 0x04;
inline constexpr std::uint32_t EraseMedia = 0x08;
inline constexpr std::uint32_t DefaultAnswers = 0x10;
inline constexpr std::uint32_t RecoverSecondDataDrive = 0x20;
inline constexpr std::uint32_t AutoQuit = 0x40;
inline constexpr std::uint32_t All = 0x7F;
}  // namespace Choice

// A line taken apart: its verb and its fields, texts unescaped, numbers checked.
struct Message {
    Verb verb = Verb::Quit;
    std::vector<std::string> fields;
    std::vector<std::int64_t> numbers;  // per field: its value for i and u, else 0
    std::vector<std::uint8_t> bytes;    // the bytes of an h field

    std::int64_t Number(std::size_t index) const { return index < numbers.size() ? numbers[index] : 0; }
    const std::string& Text(std::size_t index) const;
};

const VerbInfo& Info(Verb verb);

// The line for a verb, newline included; fields are given as their values (numbers in
// decimal, texts as they are, bytes as bytes in an h field's string). Empty when a field does
// not fit its kind or the count is wrong: such a line is never sent.
std::string Encode(Verb verb, const std::vector<std::string>& fields = {});
std::string Number(std::int64_t value);
std::string Bytes(const std::uint8_t* data, std::size_t size);  // the value of an h field

// Takes one line (with or without its newline) that `from` sent. False, with the reason, for
// a line that breaks any rule above; out is then unspecified.
bool Decode(std::string_view line, From from, Message& out, std::string& why);

// True for a name an n field may hold.
bool IsKitName(std::string_view name);

// Cuts what a pipe delivers into lines without ever holding more than kMaxLine bytes: a line
// that grows past it is reported as overlong (and the rest of it dropped up to its newline).
class LineSplitter {
public:
    void Feed(const char* data, std::size_t size);
    enum class Got { Nothing, Line, Overlong };
    // The next whole line (without its newline) when there is one.
    Got Next(std::string& line);

private:
    std::string m_partial;   // the line begun, never longer than kMaxLine
    bool m_dropping = false; // the line begun is overlong: its bytes are dropped
    std::deque<std::pair<Got, std::string>> m_ready;
};

}  // namespace qvhelper
