// The choice of the update options word, without a window and without a player: every state
// the window's options can be in, with every command-line switch that steers the choice,
// against every answer a player can give and every answer the user can give. Then the player
// facts the run and the device decide by, against the emulated player's own rule table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RunTestQuestions.h"
#include "emulator/QvEmuRules.h"
#include "engine/QvUpdateRun.h"
#include "engine/QvUpdater.h"
#include "foundation/QvFormat.h"

namespace {

using namespace QvUpdateOption;

// The option states the window can be in when Start is pressed. The minimal layout has no
// boxes; the standard one the Format Data Area box; the advanced one also Full Media Erase,
// which cannot be checked without Format Data Area (checking it checks Format, unchecking
// Format unchecks it).
struct WindowState {
    const char* name;
    bool formatBox;
    bool format;
    bool fullErase;
};
constexpr WindowState kWindowStates[] = {
    {"minimal", false, false, false},
    {"standard", true, false, false},
    {"standard, format", true, true, false},
    {"advanced", true, false, false},
    {"advanced, format", true, true, false},
    {"advanced, format, full erase", true, true, true},
};

enum class Store { Intact, NeedsAllocation, AllocationQueryFails, Broken };
const char* StoreName(Store s) {
    switch (s) {
        case Store::Intact: return "intact";
        case Store::NeedsAllocation: return "allocation needed";
        case Store::AllocationQueryFails: return "allocation query fails";
        case Store::Broken: return "store broken";
    }
    return "?";
}

// A player as the choice sees it, answering what the case says and counting what it was asked.
class FakePlayer : public CQvOptionsSource {
public:
    FakePlayer(Store store, CQvPlayerFacts facts) : m_store(store), m_facts(facts) {}
    QvResult GetJanusStatus(bool& corrupt) override {
        m_asked.push_back("janus");
        corrupt = m_store == Store::Broken;
        return QV_OK;
    }
    QvResult IsAllocationNeeded(int& needed) override {
        m_asked.push_back("allocation");
        needed = m_store == Store::NeedsAllocation ? 1 : 0;
        return m_store == Store::AllocationQueryFails ? QV_E_DEVICE_NOT_CONNECTED : QV_OK;
    }
    CQvPlayerFacts GetPlayerFacts() override { return m_facts; }

    std::vector<std::string> m_asked;

private:
    Store m_store;
    CQvPlayerFacts m_facts;
};

struct Expected {
    QvResult result = QV_OK;
    std::uint16_t word = 0;
    std::vector<QvRunQuestion> asked;
    std::vector<std::string> shown;
    std::vector<std::string> playerAsked;
};

// The options word as the rules of the choice give it, one bit at a time.
Expected Describe(const WindowState& w, bool eraseMedia, bool defaults, bool recover2dd, Store store,
                  std::uint8_t major, bool flag, bool yes3640, bool yes3161) {
    Expected e;
    const bool formatChecked = w.formatBox && w.format;
    const bool eraseChosen = eraseMedia || w.fullErase;
    // The player is asked about its store only when no erase was chosen, and about the
    // allocation only when the store is intact.
    if (!eraseChosen) e.playerAsked.push_back("janus");
    const bool broken = !eraseChosen && store == Store::Broken;
    if (!eraseChosen && !broken) e.playerAsked.push_back("allocation");
    if (!eraseChosen && !broken && store == Store::AllocationQueryFails) {
        e.result = QV_E_DEVICE_NOT_CONNECTED;
        return e;
    }
    // A broken store means a full erase, and asks for the format unless it is checked.
    if (broken && !formatChecked) {
        if (!defaults) e.asked.push_back(QvRunQuestion::FormatBrokenStore);
        if (!defaults && !yes3640) return e;
        e.shown.push_back("format+erase");
    }
    const bool fullErase = eraseChosen || broken;
    const bool eraseRequired = fullErase || (!eraseChosen && store == Store::NeedsAllocation);
    // An erase asks for the format when the window has an unchecked Format box.
    const bool formatAsked = eraseRequired && w.formatBox && !formatChecked && !broken;
    if (formatAsked) {
        if (!defaults) e.asked.push_back(QvRunQuestion::FormatForErase);
        if (!defaults && !yes3161) return e;
        e.shown.push_back("format");
    }
    const bool format = eraseRequired || formatChecked;
    std::uint16_t word = Firmware;
    if (fullErase) word |= FullErase;
    if (eraseRequired) word |= EraseRequired;
    if (format) word |= Format;
    if (format && recover2dd) word |= SecondDataDrive;
    if (major < 6) {
        if (eraseRequired) word |= JanusInit | KeepHds;
        if (format) word |= DataStoreInit | KeepHds;
    } else if (flag) {
        word |= KeepHds;
    }
    e.word = word;
    return e;
}

std::string Names(const std::vector<QvRunQuestion>& asked) {
    std::string s;
    for (QvRunQuestion q : asked) s += std::to_string(static_cast<std::uint32_t>(q)) + " ";
    return s;
}

struct Case {
    const WindowState* window;
    bool eraseMedia, defaults, recover2dd;
    std::uint8_t major;
    bool flag;
    Store store;
    bool yes3640, yes3161;
};

// Every window state with every switch, against every player and every pair of answers.
std::vector<Case> AllCases() {
    std::vector<Case> cases;
    for (const WindowState& w : kWindowStates)
        for (int switches = 0; switches < 8; ++switches)
            for (std::uint8_t major : {3, 4, 5, 6, 7})
                for (bool flag : {false, true})
                    for (Store store : {Store::Intact, Store::NeedsAllocation, Store::AllocationQueryFails, Store::Broken})
                        for (int answers = 0; answers < 4; ++answers) {
                            // Only protocols 4 and 5 can say their store is broken.
                            if (store == Store::Broken && major != 4 && major != 5) continue;
                            cases.push_back({&w, (switches & 1) != 0, (switches & 2) != 0, (switches & 4) != 0, major,
                                             flag, store, (answers & 1) != 0, (answers & 2) != 0});
                        }
    return cases;
}

TEST(UpdateOptionsChoice, EveryWindowStateAgainstEveryPlayerAndAnswer) {
    const std::vector<Case> cases = AllCases();
    EXPECT_EQ(cases.size(), 6u * 8 * (5 * 2 * 3 + 2 * 2 * 1) * 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(QvFormat("%s, erasemedia %d, default %d, recover2dd %d, protocol %d, flag %d, %s, 3640 %s, "
                              "3161 %s",
                              c.window->name, c.eraseMedia, c.defaults, c.recover2dd, c.major, c.flag,
                              StoreName(c.store), c.yes3640 ? "Yes" : "No", c.yes3161 ? "Yes" : "No"));
        QvRunChoices choices;
        choices.formatBox = c.window->formatBox;
        choices.format = c.window->format;
        choices.fullErase = c.window->fullErase;
        choices.eraseMedia = c.eraseMedia;
        choices.defaultAnswers = c.defaults;
        choices.recoverSecondDataDrive = c.recover2dd;
        CQvTestRunQuestions questions;
        questions.m_answers[QvRunQuestion::FormatBrokenStore] = c.yes3640;
        questions.m_answers[QvRunQuestion::FormatForErase] = c.yes3161;
        FakePlayer player(c.store, CQvPlayerFacts(c.major, 0, c.flag ? 0x0100 : 0));
        std::uint16_t word = 0xFFFF;
        const QvResult r = CQvUpdateRun::ChooseOptions(choices, player, questions, word);

        const Expected e = Describe(*c.window, c.eraseMedia, c.defaults, c.recover2dd, c.store, c.major, c.flag,
                                    c.yes3640, c.yes3161);
        EXPECT_EQ(r, e.result);
        EXPECT_EQ(word, e.word) << QvFormat("0x%04X, expected 0x%04X", word, e.word);
        EXPECT_EQ(Names(questions.m_asked), Names(e.asked));
        EXPECT_EQ(questions.m_shown, e.shown);
        EXPECT_EQ(player.m_asked, e.playerAsked);
        EXPECT_TRUE(questions.m_informed.empty());
        EXPECT_TRUE(questions.m_reported.empty());
        if (HasFailure()) return;
    }
}

// A few words worked out by hand, so that the rules above are themselves checked.
TEST(UpdateOptionsChoice, WordsWorkedOutByHand) {
    struct Case {
        const char* what;
        QvRunChoices choices;
        Store store;
        std::uint8_t major;
        std::uint16_t flags;
        std::uint16_t word;
    };
    auto choice = [](bool box, bool format, bool erase, bool eraseMedia, bool defaults, bool recover) {
        QvRunChoices c;
        c.formatBox = box;
        c.format = format;
        c.fullErase = erase;
        c.eraseMedia = eraseMedia;
        c.defaultAnswers = defaults;
        c.recoverSecondDataDrive = recover;
        return c;
    };
    const Case cases[] = {
        {"firmware only", choice(true, false, false, false, false, false), Store::Intact, 4, 0, 0x0001},
        {"format checked, protocol 4", choice(true, true, false, false, false, false), Store::Intact, 4, 0, 0x0183},
        {"format checked, protocol 6", choice(true, true, false, false, false, false), Store::Intact, 6, 0, 0x0003},
        {"format checked, protocol 6, store flag", choice(true, true, false, false, false, false), Store::Intact, 6,
         0x0100, 0x0103},
        {"format checked, second data drive", choice(true, true, false, false, false, true), Store::Intact, 6, 0,
         0x0013},
        {"second data drive needs a format", choice(true, false, false, false, false, true), Store::Intact, 6, 0,
         0x0001},
        {"full erase, protocol 5", choice(true, true, true, false, false, false), Store::Intact, 5, 0, 0x01CF},
        {"full erase, protocol 6, store flag", choice(true, true, true, false, false, false), Store::Intact, 6,
         0x0100, 0x010F},
        {"erase the player asks for, minimal", choice(false, false, false, false, false, false),
         Store::NeedsAllocation, 4, 0, 0x01CB},
        {"erase the player asks for, protocol 6", choice(true, true, false, false, false, false),
         Store::NeedsAllocation, 6, 0, 0x000B},
        {"broken store, default answers", choice(true, false, false, false, true, false), Store::Broken, 4, 0,
         0x01CF},
        {"/erasemedia, standard layout, box unchecked, default answers", choice(true, false, false, true, true, false),
         Store::Intact, 3, 0, 0x01CF},
        {"store flag below protocol 6 changes nothing", choice(true, false, false, false, false, false), Store::Intact,
         5, 0x0100, 0x0001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CQvTestRunQuestions questions;
        FakePlayer player(c.store, CQvPlayerFacts(c.major, 0, c.flags));
        std::uint16_t word = 0;
        ASSERT_EQ(CQvUpdateRun::ChooseOptions(c.choices, player, questions, word), QV_OK);
        EXPECT_EQ(word, c.word) << QvFormat("0x%04X", word);
    }
}

// The protocol gates of the program agree with the rules the emulated player answers by, for
// every protocol major a player could give.
TEST(PlayerFacts, CommandGatesMatchThePlayersRules) {
    namespace r = qvemu::rules;
    for (int major = 0; major < 256; ++major) {
        SCOPED_TRACE(major);
        const auto m = static_cast<std::uint8_t>(major);
        const CQvPlayerFacts facts(m, 0, 0);
        EXPECT_EQ(facts.TakesResetCommands(), r::IsOffered(r::Offered::MajorAtLeast3, m));
        EXPECT_EQ(facts.OffersNandDetails(), r::IsOffered(r::Offered::Major3OrAtLeast5, m));
        EXPECT_EQ(facts.OffersSerialNumber(), r::IsOffered(r::Offered::Major3OrAtLeast5, m));
        EXPECT_EQ(facts.ReportsJanusStatus(), r::IsOffered(r::Offered::Major4Or5, m));
        EXPECT_EQ(facts.TakesStoreCommands(), r::IsOffered(r::Offered::MajorAbove3, m));
    }
}

// What the run does with the protected store, by protocol and the firmware's store flag.
TEST(PlayerFacts, StoreHandlingByProtocolAndFirmwareFlag) {
    struct Case {
        std::uint8_t major;
        std::uint16_t flags;
        bool runInitializes, keepsFiles, writesJanus, countsSteps, formatRewritesHidden;
    };
    const Case cases[] = {
        {3, 0, true, false, true, false, true},       {3, 0x0100, true, false, true, false, true},
        {4, 0, true, false, true, true, false},       {5, 0x0100, true, false, true, true, false},
        {6, 0, false, false, false, false, false},    {6, 0x0100, false, true, true, true, false},
        {6, 0xFEFF, false, false, false, false, false}, {9, 0x0101, false, true, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QvFormat("protocol %d, flags 0x%04X", c.major, c.flags));
        const CQvPlayerFacts facts(c.major, 0, c.flags);
        EXPECT_EQ(facts.RunInitializesStores(), c.runInitializes);
        EXPECT_EQ(facts.KeepsProtectedFiles(), c.keepsFiles);
        EXPECT_EQ(facts.WritesJanusDrive(), c.writesJanus);
        EXPECT_EQ(facts.CountsStoreSteps(), c.countsSteps);
        EXPECT_EQ(facts.FormatRewritesHiddenDrives(), c.formatRewritesHidden);
    }
    EXPECT_TRUE(CQvPlayerFacts(6, 1, 0).TakesSecondPass());
    EXPECT_FALSE(CQvPlayerFacts(6, 0, 0x0100).TakesSecondPass());
    EXPECT_FALSE(CQvPlayerFacts(6, 2, 0x0100).TakesSecondPass());
}

}  // namespace
