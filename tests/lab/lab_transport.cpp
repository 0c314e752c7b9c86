// Run inside the lab machine against a player served through the kernel: the transport's
// search finds the player's volume, its allocation table reads through SG_IO, and a vendor
// command that the player fails gives the device error text built from the sense bytes the
// kernel handed back. Prints one "CHECK <name>: PASS|FAIL <detail>" line per check; the exit
// status is the number of failed checks.
//
//   lab_transport EXPECTED-ERROR-CODE (hex; the fault the player was given for C0 13)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/QvConfigInfo.h"
#include "transport/ddi/QvDdiCommands.h"
#include "transport/scsi/QvScsi_Nt.h"
#include "foundation/QvGlobals.h"
#include "platform/linux/QvLinuxBackend.h"
#include "resources/QvResource.h"
#include "support/QvTestOwner.h"

namespace {
int g_failed = 0;
void Check(const char* name, bool ok, const std::string& detail) {
    std::printf("CHECK %s: %s %s\n", name, ok ? "PASS" : "FAIL", detail.c_str());
    if (!ok) ++g_failed;
}
}  // namespace

// The test owner with the program's own text layer, so that sense texts are the real ones.
class LabOwner : public CQvTestOwner {
public:
    CQvBaseToResource* GetResource() override { return m_texts; }
    CQvBaseToResource* m_texts = nullptr;
};

int main(int argc, char** argv) {
    const unsigned expected = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 16)) : 0x0107;
    g_globals.SetBackend(qvlinux::CreateLinuxBackend());
    CQvConfigInfo config;
    CQvResource texts(&config, 0x0409);
    LabOwner owner;
    owner.m_config = &config;
    owner.m_texts = &texts;

    CQvScsi_Nt scsi(&owner);
    const QvResult found = scsi.FindDriveLetter(0, 0);
    const std::uint16_t letter = scsi.GetDriveLetter();
    Check("transport-search", found == 0, QvFormat("FindDriveLetter -> %d, letter %c", found, letter ? static_cast<char>(letter) : '-'));
    if (found == 0) {
        CQvGetLogicalTable table;
        const QvResult t = scsi.SendDdiCommand(table);
        MediaAllocationTable mat;
        const bool parsed = t == 0 && table.GetTable(mat) == 0;
        Check("allocation-table", parsed && mat.m_entryCount > 0,
              QvFormat("result %d, %d entries", t, parsed ? static_cast<int>(mat.m_entryCount) : -1));

        // The player was told to fail the chip-id query with a device error code.
        CQvGetChipMajorRevId chip;
        const QvResult c = scsi.SendDdiCommand(chip);
        std::string want;
        texts.GetDeviceErrorText(static_cast<std::uint16_t>(expected), want);
        const std::string described = scsi.DescribeSense();
        Check("vendor-command-check-condition", c == -23, QvFormat("result %d", c));
        Check("device-error-text", !want.empty() && described == want,
              "\n  sense text: " + described + "\n  expected:   " + want);
        scsi.Close();
    }
    for (const std::string& line : owner.Lines()) std::printf("  log: %s\n", line.c_str());
    return g_failed;
}
