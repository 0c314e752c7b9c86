// The emulated player's state file and its fault rules: whatever loads is saved so that it
// loads again as the same text, and every rule that parses is written back to the same rule.
#include <sstream>

#include "QvFuzzCheck.h"
#include "emulator/QvEmuBacking.h"
#include "emulator/QvEmuPlayer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qvemu;
    const std::string text(reinterpret_cast<const char*>(data), size);
    MemoryBacking backing;
    {
        Player player(backing);
        std::istringstream in(text);
        std::string error;
        if (player.LoadState(in, error)) {
            std::ostringstream saved;
            player.SaveState(saved);
            Player again(backing);
            std::istringstream back(saved.str());
            QV_FUZZ_CHECK(again.LoadState(back, error));
            std::ostringstream resaved;
            again.SaveState(resaved);
            QV_FUZZ_CHECK(resaved.str() == saved.str());
        }
    }
    // Each line as a fault rule.
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        FaultRule rule;
        std::string why;
        if (!ParseFaultRule(line, rule, why)) continue;
        const std::string formatted = FormatFaultRule(rule);
        FaultRule back;
        QV_FUZZ_CHECK(ParseFaultRule(formatted, back, why));
        QV_FUZZ_CHECK(FormatFaultRule(back) == formatted);
    }
    return 0;
}
