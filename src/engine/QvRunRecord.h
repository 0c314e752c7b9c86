// One finished update run as a machine-readable record: a JSON object on one line with the
// player, the versions before and after, the options, the exit status with its meaning, the
// times and the log file. The program writes it for --json; a station that updates many
// players appends one line per player to its results file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CQvRunRecord {
public:
    // Text fields left empty are written as null.
    std::string m_port;            // USB port path of the player
    std::string m_slot;            // the production line's name for the port; omitted when empty
    std::string m_family;          // player family
    std::string m_serialNumber;    // the player's serial number, hexadecimal
    std::string m_versionBefore;   // player's product version before the run ("001.000.000")
    std::string m_versionAfter;    // and after it
    std::string m_upgradeVersion;  // product version of the firmware files
    std::vector<std::string> m_arguments;  // the command line's arguments as given
    std::uint16_t m_updateOptions = 0;     // the update options word the run used (0: nothing written)
    int m_status = 0;                      // the process exit status
    std::int32_t m_code = 0;               // the result code the status comes from
    std::string m_meaning;                 // what the status means, in English
    std::int64_t m_startedMs = 0;          // milliseconds since 1970-01-01 UTC
    std::int64_t m_endedMs = 0;
    std::string m_logPath;                 // absolute path of the log file

    // The record as one line of JSON, without a line end.
    std::string ToJson() const;

    // A JSON string literal of text: quotes, backslashes and control characters escaped; bytes
    // that are not UTF-8 become U+FFFD, so the record is always valid JSON.
    static std::string Quote(const std::string& text);
    // "2026-01-02T03:04:05.678Z".
    static std::string FormatTime(std::int64_t msSinceEpoch);
    // The names of the bits set in an update options word, lowest bit first.
    static std::vector<std::string> OptionNames(std::uint16_t updateOptions);
};
