// The command line, as the program's arguments joined, and the options it reads from it.
#include "QvFuzzCheck.h"
#include "app/QvCmdLineProcessor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    CQvCmdLineProcessor line(text, nullptr);
    QV_FUZZ_CHECK(line.GetLastError() == QV_OK || line.GetLastError() == QV_E_BAD_REQUEST);
    if (line.m_log) (void)line.m_logFileName.size();

    // The same text as separate arguments (split at NUL bytes) is joined the way main joins it.
    std::vector<std::string> args = {"qvupdater"};
    std::string current;
    for (char c : text) {
        if (c == '\0') {
            args.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    args.push_back(current);
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    const std::string joined = CQvCmdLineProcessor::JoinArguments(static_cast<int>(argv.size()), argv.data());
    CQvCmdLineProcessor again(joined, nullptr);
    (void)again.GetLastError();
    return 0;
}
