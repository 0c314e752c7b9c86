/*
 * Keeps the option descriptions in one static table and formats part of it as usage text. The
 * table is built on the first call and lives until the program ends, so callers may keep the
 * reference. Row order is also the printed order.
 */
#include "app/QvOptionTable.h"

const std::vector<QvOptionRow>& QvOptionTable() {
    static const std::vector<QvOptionRow> rows = {
        {"--progress", "", "Show the progress of the run on standard error.", true},
        {"--json", "FILE", "Write the result record of the run to FILE (- for standard output).", true},
        {"--kit", "DIR", "Read the firmware kit (firmware.sb, updater.sb) from DIR.", false},
        {"--port", "PATH", "Update only the player on the USB port PATH (such as 1-2.3).", false},
        {"--uninstall-rule", "", "Remove the device access rule this program wrote, then exit.", false},
        {"--station", "", "Run the production-line station: update every player plugged in.", false},
        {"--ports", "A,B,...", "Station: watch only these ports (and the hubs below them); PORT=NAME names a slot.", false},
        {"--logs", "DIR", "Station: one log per update in DIR (default ./logs).", false},
        {"--results", "FILE", "Station: one JSON line per finished player (default DIR/results.jsonl).", false},
        {"--once", "", "Station: update the players plugged in now, then exit.", false},
        {"--expect", "N", "Station, with --once: wait until N players are present.", false},
        {"--wait", "SECONDS", "Station, with --expect: how long to wait for them (default 60).", false},
        {"--slots", "FILE", "Station: slot names, one PORT=NAME a line.", false},
        {"--max-parallel", "N", "Station: at most N updates at once; the others wait in port order.", false},
        {"--retry", "K", "Station: update a failed player that is still connected again, up to K times.", false},
    };
    return rows;
}

std::string QvOptionTableUsage() {
    std::string text;
    for (const QvOptionRow& row : QvOptionTable()) {
        if (row.translated) continue;
        // Padding brings this column to 26 characters: "  --kit DIR" has 11 and gets 15 spaces,
        // then one more separates the summary. A longer left part would get just that one space.
        std::string left = std::string("  ") + row.word;
        // The value is dereferenced, so a row without one needs "", not null.
        if (*row.value) left += std::string(" ") + row.value;
        while (left.size() < 26) left.push_back(' ');
        // The newline goes before each line but the first, so the text has no trailing one.
        if (!text.empty()) text.push_back('\n');
        text += left + " " + row.summary;
    }
    return text;
}
