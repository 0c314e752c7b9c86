// The log file of a run: one time-stamped entry per call, written with CR LF line ends and
// handed to the kernel at once. Only written when the command line asks for a log.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "foundation/QvBase.h"

class CQvLogger : public CQvBaseToLogger {
public:
    // The name used when the command line gives none.
    static constexpr const char* kDefaultFileName = "updater_log.txt";

    // A file the log may never be, or a folder the log may never be inside: the program reads
    // it or keeps it (firmware files, the settings copy, the protected files). A relative path
    // is relative to the current folder, as the log's own name is.
    struct Kept {
        std::string path;
        std::string what;     // how the refusal names it, e.g. "the firmware file firmware.sb"
        bool folder = false;  // every file inside it, an existing one or a new one
    };

    // When enabled, creates the file anew (a relative name is relative to the current folder).
    // The log is only ever a regular file that is none of the kept ones: anything else (a
    // folder, a named pipe, a device, a symbolic link, a kept file, a file inside a kept
    // folder) is refused before a byte of it changes. The file is opened without following a
    // link and without blocking, created for its owner only and locked exclusively before an
    // existing one is truncated. A file that is refused, cannot
    // be opened or is locked by another writer is left as it is: GetLastError is -11,
    // GetProblem says why and one line on standard error says the same. When not enabled,
    // GetLastError is -11 as well and nothing is ever written.
    // When given, the error record receives a refusal or an open failure (-11, component
    // index 0xFF, the file's path as its text).
    CQvLogger(const std::string& fileName, bool enabled, CQvError* error = nullptr,
              const std::vector<Kept>& kept = {});
    ~CQvLogger() override;
    CQvLogger(const CQvLogger&) = delete;
    CQvLogger& operator=(const CQvLogger&) = delete;

    // One entry: the local time as "%c: " (C locale), the text, the line end. Each "\n" of the
    // text starts a new line. Returns 0, -11 when enabled but the file is not open, or -13
    // when the entry could not be written whole (the first such failure is said once on
    // standard error; it is logged nowhere else).
    QvResult Log(const std::string& text) override;

    bool IsWriting() const override { return m_fd >= 0; }

    bool IsEnabled() const { return m_enabled; }
    bool IsOpen() const { return m_fd >= 0; }
    // The path the log is (or would have been) written to.
    const std::string& GetFileName() const { return m_fileName; }
    // Why an enabled log is not written (the line given on standard error, without the
    // program's name); empty when the log is open or not enabled.
    const std::string& GetProblem() const { return m_problem; }

    // The entry text for a moment, without writing it (also what Log writes).
    static std::string FormatEntry(long long unixTime, const std::string& text);

    // Why an output file of the program (the log, the result record) may not be written at
    // path, or empty when it may: before the file is opened (by its name), and again on the
    // open file itself. Only a regular file that is none of the kept ones may be.
    static std::string CheckPath(const std::string& path, const std::vector<Kept>& kept);
    static std::string CheckOpenFile(int fd, const std::vector<Kept>& kept);

private:
    // Nothing will be logged: says why on standard error and in the error record.
    void Refuse(const std::string& reason, int err, CQvError* error);

    bool m_enabled;
    std::string m_fileName;
    std::string m_problem;
    int m_fd = -1;
    bool m_writeFailed = false;
    std::mutex m_mutex;
};
