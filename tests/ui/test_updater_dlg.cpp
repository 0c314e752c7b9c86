// The main window without a player: its layouts, texts, controls, option handlers, the
// Language and File System lists and the details dump.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QDialogButtonBox>
#include <QImage>
#include <QMenu>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QTimer>
#include <QProgressBar>
#include <QPushButton>
#include <map>
#include <set>

#include "resources/QvBoundResources.h"
#include "ui/QvColorStatic.h"
#include "ui/QvAutoPlayReject.h"
#include "ui/QvQtTranslations.h"
#include "ui/QvDlgHost.h"
#include "foundation/QvFormat.h"
#include "foundation/QvGlobals.h"
#include "QvDlgTestHost.h"

namespace {

// Initialising this constant registers the environment before main runs the tests. GoogleTest owns
// the object from then on and deletes it, so nothing here may free it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new qvtest::QtEnvironment);

constexpr std::uint16_t kEnglish = 0x0409;
constexpr std::uint16_t kGerman = 0x0407;

// The window over a computer without players and the product's settings resources.
class DlgFixture {
public:
    // Builds a ready window in the order its parts depend on each other. Both callbacks run before
    // the window is created, settings into the store and options into the host, so a test can
    // change what the window reads while it is constructed and in OnInitDialog.
    explicit DlgFixture(int layout, std::uint16_t lang = kEnglish,
                        const std::function<void(CQvMemoryResourceStore&)>& settings = {},
                        const std::function<void(QvDlgOptions&)>& options = {})
        : m_host(&m_config, lang) {
        g_globals.SetBackend(qvplat::CreateNullBackend());
        // A test's own values come first: the store answers with the first entry of an id.
        if (settings) settings(m_store);
        // Defaults the tests rely on: 152 is the number of bound languages, here none, 171
        // preselects Full Media Erase, and 172 is the format default that the minimal layout
        // dumps.
        m_store.AddSettingsValue(151, 6);
        m_store.AddSettingsValue(152, 0);
        m_store.AddSettingsValue(170, 1);
        m_store.AddSettingsValue(171, 0);
        m_store.AddSettingsValue(172, 0);
        // The global keeps a plain pointer to a member of this fixture, which is why the
        // destructor has to clear it again.
        g_globals.SetResourceStore(&m_store);
        if (options) options(m_host.m_options);
        m_config.SetResource(&m_host.m_resource);
        m_updater.SetResource(&m_host.m_resource);
        m_updater.SetLogger(&m_log);
        m_host.m_logger = &m_log;
        m_dlg = std::make_unique<CQvUpdaterDlg>(layout, &m_updater, &m_host);
        m_updater.SetProgress(m_dlg.get());
        m_dlg->SetModal(true);
        m_dlg->OnInitDialog();
        // The first scan finds nothing.
        qvtest::WaitFor([this] { return !m_dlg->ScanPending(); });
        // Runs the event loop a little longer, so that events still queued when the scan ended are
        // handled before the test body starts.
        QTest::qWait(20);
    }
    // The window goes first, while the updater, host and store it was built on still exist. The
    // global store pointer is cleared next, before m_store itself is destroyed.
    ~DlgFixture() {
        m_dlg.reset();
        g_globals.SetResourceStore(nullptr);
    }

    // Gives null both when the layout lacks the id and when the control has another type, so tests
    // can use it to ask whether a layout has a box.
    template <class T>
    T* Ctl(int id) {
        return qobject_cast<T*>(m_dlg->Control(id));
    }
    // Tries the widget types that carry text one after the other. An absent control, or one of
    // another type, gives a marker such as "<missing 1013>", so a comparison fails with the id in
    // its message instead of crashing on a null pointer.
    std::string TextOf(int id) {
        QWidget* w = m_dlg->Control(id);
        if (auto* l = qobject_cast<QLabel*>(w)) return l->text().toStdString();
        if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text().toStdString();
        if (auto* g = qobject_cast<QGroupBox*>(w)) return g->title().toStdString();
        if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text().toStdString();
        return "<missing " + std::to_string(id) + ">";
    }

    // Members are built in this order and destroyed in reverse. The updater and the host take the
    // address of m_config, so it has to stand before them, and the window stays last because it
    // uses all the others.
    CQvMemoryResourceStore m_store;
    CQvConfigInfo m_config;
    CQvUpdater m_updater{&m_config};
    qvtest::MemoryLogger m_log;
    qvtest::TestHost m_host;
    std::unique_ptr<CQvUpdaterDlg> m_dlg;
};

// The three lists build on each other: the standard window has the minimal ids plus its own, and
// the advanced window has all three groups. An id belongs in the list of the smallest layout that
// shows it.
const std::vector<int> kMinimalIds = {1012, 1, 1010, 1001, 1015, 1016, 1011, 1013, 1057};
const std::vector<int> kStandardIds = {1018, 1017, 1007, 1008, 1014};
const std::vector<int> kAdvancedIds = {
    1102, 1062, 1061, 1060, 1071, 1072, 1069, 1089, 1063, 1086, 1064, 1111, 1112, 1087, 1068, 1004,
    1085, 1065, 1084, 1067, 1110, 1092, 1109, 1091, 1122, 1123, 1083, 1066, 1164, 1165, 1070, 1082,
    1073, 1132, 1134, 1117, 1120, 1126, 1129, 1081, 1075, 1079, 1097, 1077, 1099, 1019, 1100, 1101,
    1113, 1114, 1093, 1003, 1095, 1005, 1094, 1006};

// Expectation for one layout: every id of the present groups must be found, and every id of the
// absent groups must give null.
struct LayoutCase {
    int layout;
    std::vector<std::vector<int>> present;
    std::vector<std::vector<int>> absent;
};

TEST(UpdaterDlgLayout, EachLayoutHoldsItsControlsWithTheirIds) {
    const LayoutCase cases[] = {
        {CQvUpdaterDlg::LayoutMinimal, {kMinimalIds}, {kStandardIds, kAdvancedIds}},
        {CQvUpdaterDlg::LayoutStandard, {kMinimalIds, kStandardIds}, {kAdvancedIds}},
        {CQvUpdaterDlg::LayoutAdvanced, {kMinimalIds, kStandardIds, kAdvancedIds}, {}},
    };
    for (const LayoutCase& c : cases) {
        DlgFixture f(c.layout);
        std::set<int> seen;
        for (const auto& ids : c.present) {
            for (int id : ids) {
                EXPECT_NE(f.m_dlg->Control(id), nullptr) << "layout " << c.layout << " id " << id;
                // Checks the tables above rather than the window: an id entered in two lists would
                // otherwise go unnoticed.
                EXPECT_TRUE(seen.insert(id).second) << "id listed twice: " << id;
            }
        }
        for (const auto& ids : c.absent)
            for (int id : ids) EXPECT_EQ(f.m_dlg->Control(id), nullptr) << "layout " << c.layout << " id " << id;
        // No two controls share an id.
        std::map<int, int> count;
        // Control(id) hands back a single widget and cannot reveal a second one with the same id,
        // so this counts the ctlId property over all descendants. Widgets without the property are
        // Qt's own helpers or plain decoration and do not count.
        for (QWidget* w : f.m_dlg->findChildren<QWidget*>())
            if (w->property("ctlId").isValid()) ++count[w->property("ctlId").toInt()];
        for (const auto& [id, n] : count) EXPECT_EQ(n, 1) << "id " << id;
        EXPECT_NE(f.Ctl<CColorStaticST>(1057), nullptr);
        // The warning exists from the start but stays hidden until BeginUpdate shows it.
        EXPECT_TRUE(f.m_dlg->Control(1057)->isHidden());
        EXPECT_FALSE(f.m_dlg->Control(1012)->isEnabled()) << "Start waits for a player";
    }
}

// The texts come from the string table of the user's language, not from the forms.
TEST(UpdaterDlgLayout, TextsComeFromTheStringTableInEnglishAndGerman) {
    // Ties a control to the string table entry it must show.
    struct Text {
        int ctl;
        std::uint32_t id;
        // Number of the smallest layout that has the control. With 2 the row is skipped in layout
        // 1 and checked in 2 and 3; with 0, as for control 1077, it is never checked.
        int fromLayout;
    };
    const Text texts[] = {
        {1012, 3146, 1}, {1, 3147, 1},    {1010, 3141, 1}, {1001, 3142, 1}, {1057, 3637, 1},
        {1008, 3145, 2}, {1007, 1153, 2}, {1018, 3154, 2}, {1017, 3143, 2}, {1062, 1155, 3},
        {1061, 1154, 3}, {1071, 1149, 3}, {1069, 1127, 3}, {1089, 1130, 3}, {1085, 1137, 3},
        {1077, 1145, 0}, {1004, 1136, 3}, {1070, 1142, 3}, {1019, 1148, 3}, {1094, 1150, 3},
    };
    for (std::uint16_t lang : {kEnglish, kGerman}) {
        for (int layout : {1, 2, 3}) {
            DlgFixture f(layout, lang);
            std::string caption;
            f.m_config.GetCaptionText(caption);
            EXPECT_EQ(f.m_dlg->windowTitle().toStdString(), caption);
            EXPECT_FALSE(caption.empty());
            for (const Text& t : texts) {
                if (t.fromLayout == 0 || layout < t.fromLayout) continue;
                // The table language is resolved from the user's language first, and a text that
                // table lacks is expected in English. The assertion that follows stops the test
                // before a null pointer is compared as a string.
                const char* expected = CQvResource::FindTableString(CQvResource::ResolveTableLanguage(lang), t.id);
                if (!expected) expected = CQvResource::FindTableString(kEnglish, t.id);
                ASSERT_NE(expected, nullptr) << t.id;
                EXPECT_EQ(f.TextOf(t.ctl), expected) << "layout " << layout << " lang " << lang << " ctl " << t.ctl;
            }
            if (layout == 3) {
                // The Spanish template texts are replaced like every other label.
                EXPECT_EQ(f.TextOf(1085), f.m_host.Str(1137));
                // These two show values rather than labels, and the details dump writes the same
                // values to the log.
                EXPECT_EQ(f.TextOf(1112), "F05A_0A01");
                EXPECT_EQ(f.TextOf(1068), "6");
                EXPECT_TRUE(f.m_dlg->Control(1102)->isHidden());
            }
        }
    }
    // The German table really is another text.
    EXPECT_STRNE(CQvResource::FindTableString(kGerman, 3146), CQvResource::FindTableString(kEnglish, 3146));
}

TEST(UpdaterDlgOptions, StandardLayoutAsksBeforeFormatting) {
    for (int answer : {kMsgResultNo, kMsgResultYes}) {
        DlgFixture f(CQvUpdaterDlg::LayoutStandard);
        auto* format = f.Ctl<QCheckBox>(1008);
        ASSERT_NE(format, nullptr);
        // The click below only checks the box, and so only raises the question, if the box starts
        // unchecked.
        ASSERT_FALSE(format->isChecked());
        // QAbstractButton::click does nothing on a disabled button, so the options have to be
        // enabled before any click.
        f.m_dlg->EnableOptions(true);
        // Scripts the reply in advance, because the question is asked and answered inside click().
        f.m_host.Answer(3162, answer);
        format->click();
        EXPECT_TRUE(f.m_host.WasAsked(3162));
        // Yes leaves the box checked, while No has to take the check mark back again.
        EXPECT_EQ(format->isChecked(), answer == kMsgResultYes);
        // Unchecking asks nothing.
        if (format->isChecked()) {
            f.m_host.m_asked.clear();
            format->click();
            EXPECT_TRUE(f.m_host.m_asked.empty());
            EXPECT_FALSE(format->isChecked());
        }
    }
}

TEST(UpdaterDlgOptions, AdvancedLayoutKeepsEraseFormatAndFileSystemTogether) {
    DlgFixture f(CQvUpdaterDlg::LayoutAdvanced);
    auto* format = f.Ctl<QCheckBox>(1008);
    auto* erase = f.Ctl<QCheckBox>(1062);
    auto* fs = f.Ctl<QComboBox>(1072);
    ASSERT_TRUE(format && erase && fs);
    f.m_dlg->EnableOptions(true);
    // Starts from the disabled state, so that finding the list enabled later proves that the click
    // did it.
    fs->setEnabled(false);

    // Full Media Erase checks Format Data Area without a question and enables File System.
    erase->click();
    EXPECT_TRUE(erase->isChecked());
    EXPECT_TRUE(format->isChecked());
    EXPECT_TRUE(fs->isEnabled());
    // Unlike the standard layout, this one raises no question when formatting is switched on,
    // neither through the erase box nor directly.
    EXPECT_TRUE(f.m_host.m_asked.empty());

    // Unchecking Format Data Area unchecks Full Media Erase and disables File System.
    format->click();
    EXPECT_FALSE(format->isChecked());
    EXPECT_FALSE(erase->isChecked());
    EXPECT_FALSE(fs->isEnabled());

    // Checking it again enables File System only.
    format->click();
    EXPECT_TRUE(format->isChecked());
    EXPECT_FALSE(erase->isChecked());
    EXPECT_TRUE(fs->isEnabled());
    EXPECT_TRUE(f.m_host.m_asked.empty());

    // The File System choice reaches the configuration.
    fs->setCurrentIndex(fs->findData(2));
    // Calls the handler directly, since setCurrentIndex does not emit the activated signal that a
    // user's choice would. The result then does not depend on which signal the window is connected
    // to.
    f.m_dlg->OnFileSystemChanged(fs->currentIndex());
    EXPECT_EQ(f.m_config.GetFileSystemChoice(), 2);
}

TEST(UpdaterDlgOptions, CommandLineAndSettingsPreselectTheBoxes) {
    // Start conditions and the boxes they must give. Erase implies format, so the third row checks
    // both boxes although only erase is set, and setting 171 with the value 1 has the same effect
    // as the erase option.
    struct Case {
        bool format;
        bool erase;
        std::uint32_t eraseByDefault;
        bool expectFormat;
        bool expectErase;
    } cases[] = {
        {false, false, 0, false, false},
        {true, false, 0, true, false},
        {false, true, 0, true, true},
        {false, false, 1, true, true},
    };
    for (const Case& c : cases) {
        // The callback adds its 171 before the fixture adds its own 0, and the first entry of an
        // id wins.
        DlgFixture f(
            CQvUpdaterDlg::LayoutAdvanced, kEnglish, [&](CQvMemoryResourceStore& s) { s.AddSettingsValue(171, c.eraseByDefault); },
            [&](QvDlgOptions& o) {
                o.m_format = c.format;
                o.m_eraseMedia = c.erase;
            });
        EXPECT_EQ(f.Ctl<QCheckBox>(1008)->isChecked(), c.expectFormat);
        EXPECT_EQ(f.Ctl<QCheckBox>(1062)->isChecked(), c.expectErase);
    }
}

// Both handlers run here without boxes 1008 and 1062 in the window, so they have to cope with null
// controls and must not ask anything.
TEST(UpdaterDlgOptions, MinimalLayoutHasNoOptionsToHandle) {
    DlgFixture f(CQvUpdaterDlg::LayoutMinimal);
    f.m_dlg->EnableOptions(true);
    f.m_dlg->OnFormatClicked();
    f.m_dlg->OnFullEraseClicked();
    EXPECT_TRUE(f.m_host.m_asked.empty());
}

// The window's side of the update run: the choices it hands the run follow its boxes and the
// command line, a format the run chose shows on the boxes, and the run's questions are Option
// boxes with their texts.
TEST(UpdaterDlgRunQuestions, ChoicesBoxesAndQuestions) {
    struct Case {
        int layout;
        bool check;  // check every box the layout has
        // formatBox says whether the layout has a format box at all; format and fullErase say what
        // the boxes hold. The minimal layout therefore expects three times false, even with check
        // set.
        bool formatBox, format, fullErase;
    } cases[] = {
        {CQvUpdaterDlg::LayoutMinimal, true, false, false, false},
        {CQvUpdaterDlg::LayoutStandard, false, true, false, false},
        {CQvUpdaterDlg::LayoutStandard, true, true, true, false},
        {CQvUpdaterDlg::LayoutAdvanced, false, true, false, false},
        {CQvUpdaterDlg::LayoutAdvanced, true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QvFormat("layout %d, boxes %s", c.layout, c.check ? "checked" : "unchecked"));
        DlgFixture f(c.layout, kEnglish, {}, [](QvDlgOptions& o) {
            o.m_default = true;
            o.m_recover2dd = true;
            o.m_autoQuit = true;
        });
        // Boxes the layout lacks are passed over. setChecked emits no clicked signal, so this sets
        // a state and does not imitate a user's click.
        for (int id : {1008, 1062})
            if (auto* box = f.Ctl<QCheckBox>(id)) box->setChecked(c.check);
        QvRunChoices choices = f.m_dlg->Choices();
        EXPECT_EQ(choices.formatBox, c.formatBox);
        EXPECT_EQ(choices.format, c.format);
        EXPECT_EQ(choices.fullErase, c.fullErase);
        // Remains false even in the advanced case with every box checked: the box is reported as
        // fullErase, and eraseMedia stays separate from it.
        EXPECT_FALSE(choices.eraseMedia);
        EXPECT_TRUE(choices.defaultAnswers);
        EXPECT_TRUE(choices.recoverSecondDataDrive);
        EXPECT_TRUE(choices.autoQuit);

        // A format chosen by the run (with a full erase after a broken store) checks the boxes.
        for (int id : {1008, 1062})
            if (auto* box = f.Ctl<QCheckBox>(id)) box->setChecked(false);
        f.m_dlg->ShowFormatChosen(false);
        choices = f.m_dlg->Choices();
        // Only a layout with a format box can show the choice, so the minimal window still reports
        // false.
        EXPECT_EQ(choices.format, c.formatBox);
        EXPECT_FALSE(choices.fullErase);
        if (auto* fs = f.Ctl<QComboBox>(1072)) {
            EXPECT_TRUE(fs->isEnabled());
        }
        f.m_dlg->ShowFormatChosen(true);
        // The full erase box exists only in the advanced layout, so the standard one keeps
        // reporting false.
        EXPECT_EQ(f.m_dlg->Choices().fullErase, c.layout == CQvUpdaterDlg::LayoutAdvanced);
    }

    DlgFixture f(CQvUpdaterDlg::LayoutStandard);
    EXPECT_FALSE(f.m_dlg->Choices().defaultAnswers);
    // Only 3161 gets a scripted No, which makes the first question fail. 3640 has no script, and
    // the host's reply to it counts as consent.
    f.m_host.Answer(3161, kMsgResultNo);
    EXPECT_FALSE(f.m_dlg->Confirm(QvRunQuestion::FormatForErase));
    EXPECT_TRUE(f.m_dlg->Confirm(QvRunQuestion::FormatBrokenStore));
    EXPECT_TRUE(f.m_host.WasAsked(3161));
    EXPECT_TRUE(f.m_host.WasAsked(3640));
    f.m_dlg->Inform(QvRunNotice::InitializeStoreAfterBoot);
    EXPECT_TRUE(f.m_host.WasAsked(3636));
}

// The Language list offers the bound LANGIDs and selects the last one that matches.
TEST(UpdaterDlgLanguage, SelectionRule) {
    // A match goes by the primary language, the low ten bits of a LANGID: 0x0407 and 0x0807 both
    // give 0x007, so a German user gets the later entry 0x0807. The override in the third row has
    // to match the whole value.
    struct Case {
        std::vector<std::uint16_t> table;
        std::uint16_t user;
        std::uint16_t override;
        int selected;            // -1: none
        std::uint16_t firmware;  // language the updater is given
    } cases[] = {
        {{0x0409, 0x0407, 0x0807}, kGerman, 0, 2, 0x0807},   // two German entries: the second
        {{0x0409, 0x0407, 0x0807}, 0x040C, 0, 0, 0x0409},    // no match: the first
        {{0x0409, 0x0407, 0x0807}, kGerman, 0x0409, 0, 0x0409},  // the override, exactly
        {{0x0409, 0x0407, 0x0000}, kGerman, 0, -1, 0},  // last entry 0: no selection
    };
    for (const Case& c : cases) {
        DlgFixture f(
            CQvUpdaterDlg::LayoutAdvanced, c.user,
            [&](CQvMemoryResourceStore& s) {
                // Setting 152 holds the number of entries and resource 150 the entries themselves,
                // so the two must agree. This 152 is added before the fixture's 0 and therefore
                // wins.
                s.AddSettingsValue(152, static_cast<std::uint32_t>(c.table.size()));
                std::vector<std::uint8_t> bytes;
                for (std::uint16_t id : c.table) {
                    // Each LANGID is stored as two bytes, low byte first: 0x0807 becomes 07 08.
                    bytes.push_back(static_cast<std::uint8_t>(id & 0xFF));
                    bytes.push_back(static_cast<std::uint8_t>(id >> 8));
                }
                s.Add(kQvResTypeSettings, 150, kQvResLangSettings, bytes);
            },
            [&](QvDlgOptions& o) { o.m_languageOverride = c.override; });
        auto* combo = f.Ctl<QComboBox>(1060);
        ASSERT_NE(combo, nullptr);
        EXPECT_EQ(combo->count(), static_cast<int>(c.table.size()));
        EXPECT_EQ(combo->currentIndex(), c.selected);
        if (c.selected >= 0) {
            EXPECT_EQ(f.m_updater.GetFirmwareLanguage(), c.firmware);
        } else {
            // With nothing selected the row's firmware value is not looked at, and the updater
            // stays on the user's default language.
            EXPECT_EQ(f.m_updater.GetFirmwareLanguage(), CQvResource::GetUserDefaultLangId());
        }
        EXPECT_FALSE(combo->isHidden());
        f.m_dlg->EnableOptions(true);
        QTest::qWait(1);
        EXPECT_TRUE(combo->isEnabled());
        // Choosing another entry gives its LANGID to the updater at once.
        combo->setCurrentIndex(1);
        f.m_dlg->OnLanguageChanged(1);
        // Index 1 is 0x0407 in every row, which differs from the language selected at the start.
        EXPECT_EQ(f.m_updater.GetFirmwareLanguage(), c.table[1]);
    }
}

// Leaves setting 152 at the fixture's 0, so there is no language to offer.
TEST(UpdaterDlgLanguage, WithoutBoundLanguagesTheListStaysHiddenAndDisabled) {
    DlgFixture f(CQvUpdaterDlg::LayoutAdvanced, kGerman);
    auto* combo = f.Ctl<QComboBox>(1060);
    EXPECT_TRUE(combo->isHidden());
    EXPECT_TRUE(f.m_dlg->Control(1061)->isHidden());
    f.m_dlg->EnableOptions(true);
    QTest::qWait(1);
    EXPECT_FALSE(combo->isEnabled());
    // Shows that EnableOptions did take effect for the other controls, so the list is disabled for
    // want of languages and not because the call did nothing.
    EXPECT_TRUE(f.Ctl<QCheckBox>(1008)->isEnabled());
    // Without a selection the firmware language is not changed.
    EXPECT_EQ(f.m_updater.GetFirmwareLanguage(), CQvResource::GetUserDefaultLangId());
}

// Reads the data values instead of the texts, which depend on the language. As the cases below
// show, 0 is Default, 1 is FAT and 2 is FAT32.
std::vector<int> FileSystemItems(QComboBox* combo) {
    std::vector<int> items;
    for (int i = 0; i < combo->count(); ++i) items.push_back(combo->itemData(i).toInt());
    return items;
}

// Free space above 2 GiB removes FAT and turns even Default into FAT32. A small data area removes
// FAT32 and moves a choice of FAT32 to FAT, but leaves Default alone.
TEST(UpdaterDlgFileSystem, ListFollowsTheDataArea) {
    constexpr std::uint64_t MiB = 1024ull * 1024;
    struct Case {
        const char* what;
        std::uint64_t freeBytes, capacity;
        std::uint32_t sectorSize;
        // Counted in sectors of sectorSize. One MiB is 2048 sectors of 512 bytes, so 600 * 2048
        // stands for 600 MiB. It decides when the capacity is 0, meaning unknown.
        std::uint64_t sectors;
        std::uint8_t choiceBefore;
        std::vector<int> items;
        std::uint8_t choiceAfter;
    } cases[] = {
        {"3 GiB free forces FAT32", 3072 * MiB, 3900 * MiB, 512, 3900 * 2048, 0, {0, 2}, 2},
        {"100 MB turns FAT32 into FAT", 90 * MiB, 100 * MiB, 512, 100 * 2048, 2, {0, 1}, 1},
        {"100 MB keeps Default", 90 * MiB, 100 * MiB, 512, 100 * 2048, 0, {0, 1}, 0},
        {"1 GiB offers all three", 100 * MiB, 1024 * MiB, 512, 1024 * 2048, 2, {0, 1, 2}, 2},
        {"unknown capacity, large sectors count", 100 * MiB, 0, 512, 600 * 2048, 1, {0, 1, 2}, 1},
        {"exactly 2 GiB free is not above it", 2048 * MiB, 2048 * MiB, 512, 2048 * 2048, 1, {0, 1, 2}, 1},
    };
    // One window serves all cases, so entries dropped by one case have to come back in the next:
    // the list goes from {0, 2} to {0, 1} and later to {0, 1, 2}.
    DlgFixture f(CQvUpdaterDlg::LayoutAdvanced);
    auto* combo = f.Ctl<QComboBox>(1072);
    for (const Case& c : cases) {
        f.m_config.SetFileSystemChoice(c.choiceBefore);
        // Repeated scans neither duplicate nor lose items.
        for (int scan = 0; scan < 3; ++scan) {
            f.m_dlg->SetFileSystemList(c.freeBytes, c.capacity, c.sectorSize, c.sectors);
            EXPECT_EQ(FileSystemItems(combo), c.items) << c.what << " scan " << scan;
        }
        EXPECT_EQ(f.m_config.GetFileSystemChoice(), c.choiceAfter) << c.what;
        // The list and the configuration must agree after a choice was changed, otherwise the
        // window would show one file system and the run would use another.
        EXPECT_EQ(combo->currentData().toInt(), c.choiceAfter) << c.what;
    }
}

// Runs the same dump with and without the log option. Each line has to appear exactly when logging
// is on, so the flag itself is the expected value.
TEST(UpdaterDlgDetails, DumpOnlyWithLogging) {
    for (bool logging : {false, true}) {
        DlgFixture f(CQvUpdaterDlg::LayoutAdvanced, kEnglish, {}, [&](QvDlgOptions& o) { o.m_log = logging; });
        f.m_dlg->DumpDetails(true);
        EXPECT_EQ(f.m_log.Has("Dumping Updater/Device details."), logging);
        EXPECT_EQ(f.m_log.Has(" USB VID_PID:  F05A_0A01"), logging);
        EXPECT_EQ(f.m_log.Has(" " + f.m_host.Str(1135) + "6"), logging);
        // Built from the box's own text, so it follows the string table. The box is unchecked by
        // default, hence "No".
        const std::string formatLine = " " + f.Ctl<QCheckBox>(1008)->text().toStdString() + ": No";
        EXPECT_EQ(f.m_log.Has(formatLine), logging);
    }
}

TEST(UpdaterDlgDetails, MinimalLayoutDumpsTheConfiguredFormatDefault) {
    DlgFixture f(
        CQvUpdaterDlg::LayoutMinimal, kEnglish, [](CQvMemoryResourceStore& s) { s.AddSettingsValue(172, 1); },
        [](QvDlgOptions& o) { o.m_log = true; });
    f.m_dlg->DumpDetails(true);
    // This layout has no format box to read, so the label comes from string 3145 and the "Yes"
    // from setting 172.
    EXPECT_TRUE(f.m_log.Has(" " + f.m_host.Str(3145) + ": Yes"));
}

TEST(UpdaterDlgWatch, NoPlayerShowsPleaseConnectAndKeepsStartDisabled) {
    DlgFixture f(CQvUpdaterDlg::LayoutStandard);
    std::string connect;
    f.m_host.m_resource.GetOperationText(79, connect);
    // The status text can arrive after the fixture's own wait, so this polls instead of comparing
    // once.
    EXPECT_TRUE(qvtest::WaitFor([&] { return f.TextOf(1013) == connect; })) << f.TextOf(1013);
    EXPECT_FALSE(f.m_dlg->Control(1012)->isEnabled());
    EXPECT_TRUE(f.m_dlg->Control(1017)->isEnabled()) << "Show Details comes back after the scan";
    EXPECT_TRUE(f.m_log.Has("*Searching"));
}

TEST(UpdaterDlgProgress, OperationTextsAndBusyFlag) {
    DlgFixture f(CQvUpdaterDlg::LayoutAdvanced);
    // An id without a text shows an empty status.
    f.m_dlg->BeginOperation(999, 4);
    EXPECT_EQ(f.TextOf(1013), "");
    // Per-drive operations: system drives are counted from the first system entry.
    std::uint8_t first = 0;
    f.m_config.FindFirstSystemEntry(first);
    // The drive after the first system entry is the second system drive, so its text is 40 + 2 =
    // 42, whatever number the first entry has. Below, drive 2 gives 7 + 2 = 9.
    f.m_dlg->BeginDriveOperation(40, 5, first + 1);
    EXPECT_EQ(f.m_dlg->CurrentOperation(), 42);
    f.m_dlg->BeginDriveOperation(7, 1, 2);
    EXPECT_EQ(f.m_dlg->CurrentOperation(), 9);
    // A range of 0 shows an empty bar, never the busy indicator.
    f.m_dlg->BeginOperation(79, 0);
    auto* task = f.Ctl<QProgressBar>(1011);
    // QProgressBar turns into a busy indicator when minimum and maximum are both 0, so an empty
    // bar needs a real range with the value at its start.
    EXPECT_GT(task->maximum(), task->minimum());
    EXPECT_EQ(task->value(), task->minimum());

    EXPECT_FALSE(f.m_dlg->IsBusy());
    // BeginUpdate and EndUpdate form a pair: the first locks button 1 and shows the blinking
    // warning, and the second has to undo both.
    f.m_dlg->BeginUpdate();
    EXPECT_TRUE(f.m_dlg->IsBusy());
    EXPECT_FALSE(f.m_dlg->Control(1)->isEnabled());
    EXPECT_FALSE(f.m_dlg->Control(1057)->isHidden());
    auto* warning = f.Ctl<CColorStaticST>(1057);
    EXPECT_TRUE(warning->IsTextBlinking());
    EXPECT_EQ(warning->BlinkIntervalMs(), 500);
    const QColor before = warning->CurrentTextColor();
    // Longer than one blink interval of 500 ms but shorter than two, so the colour has changed
    // once. After a second change it would be the starting colour again.
    QTest::qWait(600);
    EXPECT_NE(warning->CurrentTextColor(), before);
    EXPECT_TRUE(warning->CurrentTextColor() == QColor(128, 0, 0) || warning->CurrentTextColor() == QColor(255, 0, 0));
    // Esc while busy is ignored.
    f.m_dlg->OnCancel();
    EXPECT_FALSE(f.m_dlg->IsClosed());
    f.m_dlg->EndUpdate();
    EXPECT_FALSE(f.m_dlg->IsBusy());
    EXPECT_TRUE(f.m_dlg->Control(1)->isEnabled());
    EXPECT_TRUE(f.m_dlg->Control(1057)->isHidden());
    EXPECT_FALSE(warning->IsTextBlinking());
}

TEST(UpdaterDlgClose, EscStopsTheWatchThreadBeforeTheWindowGoes) {
    DlgFixture f(CQvUpdaterDlg::LayoutStandard);
    EXPECT_TRUE(f.m_dlg->WatchThreadRunning());
    // Closing has to wait for the thread: both checks below run right after OnCancel returns, with
    // no event loop in between.
    f.m_dlg->OnCancel();
    EXPECT_TRUE(f.m_dlg->IsClosed());
    EXPECT_FALSE(f.m_dlg->WatchThreadRunning());
}

TEST(UpdaterDlgAbout, MenuEntryOpensTheAboutBox) {
    DlgFixture f(CQvUpdaterDlg::LayoutMinimal);
    ASSERT_NE(f.m_dlg->WindowMenu(), nullptr);
    std::string about;
    f.m_config.GetAboutText(about);
    ASSERT_FALSE(f.m_dlg->WindowMenu()->actions().isEmpty());
    EXPECT_EQ(f.m_dlg->WindowMenu()->actions().front()->text().toStdString(), "&" + about);
    bool seen = false;
    // Queued before the menu entry is triggered, because trigger() blocks in the box's modal loop.
    // The timer then fires inside that loop, where the box is the active modal widget.
    QTimer::singleShot(0, [&] {
        QWidget* box = QApplication::activeModalWidget();
        ASSERT_NE(box, nullptr);
        std::string version;
        f.m_host.m_resource.GetVersionText(version);
        // Searched from the box and not through the window's Control, because the main window uses
        // the id 1016 as well.
        QLabel* line = qobject_cast<QLabel*>(QvFindControl(box, 1016));
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(line->text().toStdString(), version);
        EXPECT_EQ(box->windowTitle().toStdString(), f.m_host.Str(4004));
        seen = true;
        // Ends the modal loop, which lets trigger() return to the test.
        qobject_cast<QDialog*>(box)->accept();
    });
    f.m_dlg->WindowMenu()->actions().front()->trigger();
    // Without this check the test would pass even if no box opened and the timer's checks never
    // ran on it.
    EXPECT_TRUE(seen);
}

// The title offers no minimize or maximize button, the window is a top-level one of one size only, and the
// About box shows a picture of its own (32 × 32, not empty).
TEST(UpdaterDlgWindow, TitleButtonsFixedSizeAndIcons) {
    for (int layout : {1, 2, 3}) {
        DlgFixture f(layout);
        const Qt::WindowFlags flags = f.m_dlg->windowFlags();
        // With this flag Qt adds no title bar buttons by itself, so the close button has to be
        // asked for explicitly.
        EXPECT_TRUE(flags.testFlag(Qt::CustomizeWindowHint)) << layout;
        EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint)) << layout;
        EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint)) << layout;
        EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint)) << layout;
        // A top-level window of its own (the task bar and Alt+Tab list it), not a dialog.
        EXPECT_EQ(f.m_dlg->windowType(), Qt::Window) << layout;
        EXPECT_EQ(f.m_dlg->parentWidget(), nullptr);
        // Equal minimum and maximum sizes are what keeps the user from resizing the window.
        EXPECT_EQ(f.m_dlg->minimumSize(), f.m_dlg->maximumSize()) << layout;
        EXPECT_FALSE(f.m_dlg->windowIcon().isNull());
    }
    DlgFixture f(CQvUpdaterDlg::LayoutStandard);
    bool seen = false;
    QTimer::singleShot(0, [&] {
        QWidget* box = QApplication::activeModalWidget();
        ASSERT_NE(box, nullptr);
        auto* icon = qobject_cast<QLabel*>(QvFindControl(box, 1005));
        ASSERT_NE(icon, nullptr);
        const QImage picture = icon->pixmap().toImage();
        EXPECT_EQ(picture.size(), QSize(32, 32));
        // Counts fully opaque pixels and their distinct colours. More than 341 of the 1024 pixels
        // and more than three colours rule out a transparent or single-coloured placeholder.
        int opaque = 0;
        std::set<QRgb> colours;
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x)
                if (qAlpha(picture.pixel(x, y)) == 255) {
                    ++opaque;
                    colours.insert(picture.pixel(x, y));
                }
        EXPECT_GT(opaque, 32 * 32 / 3);
        EXPECT_GT(colours.size(), 3u);
        seen = true;
        qobject_cast<QDialog*>(box)->accept();
    });
    f.m_dlg->WindowMenu()->actions().front()->trigger();
    EXPECT_TRUE(seen);
}

// Qt's own texts follow the user's language: the context menu of a text field and a
// standard button, from Qt's translations installed on the machine.
TEST(UpdaterDlgWindow, QtsOwnTextsInTheUserLanguage) {
    // Returns false when the translation cannot be loaded. That depends on the machine and not on
    // the program, so the test is skipped instead of failed.
    if (!QvInstallQtTranslations(kGerman))
        GTEST_SKIP() << "Qt's German translation (qtbase_de.qm, package qt6-translations-l10n) is not installed";
    DlgFixture f(CQvUpdaterDlg::LayoutMinimal, kGerman);
    auto* edit = f.Ctl<QLineEdit>(1013);
    ASSERT_NE(edit, nullptr);
    // Qt hands ownership of this menu to the caller, hence the unique_ptr.
    std::unique_ptr<QMenu> menu(edit->createStandardContextMenu());
    QStringList texts;
    // Qt appends the shortcut to the text after a tab, so only the part before the tab is
    // compared.
    for (QAction* a : menu->actions()) texts << a->text().section('\t', 0, 0);  // without the shortcut
    EXPECT_TRUE(texts.contains(QStringLiteral("&Kopieren"))) << texts.join('|').toStdString();
    EXPECT_TRUE(texts.contains(QStringLiteral("Alles auswählen"))) << texts.join('|').toStdString();
    // The shortcut is translated too: the German key name is Strg, not Ctrl.
    EXPECT_NE(menu->actions().front()->text().indexOf(QStringLiteral("Strg+")), -1);
    QDialogButtonBox buttons(QDialogButtonBox::Cancel);
    EXPECT_EQ(buttons.button(QDialogButtonBox::Cancel)->text().toStdString(), "Abbrechen");
    // English needs no translation, and takes the German one away again.
    EXPECT_FALSE(QvInstallQtTranslations(kEnglish));
    // A new menu is needed, because the first one keeps the texts it was created with.
    std::unique_ptr<QMenu> english(edit->createStandardContextMenu());
    EXPECT_EQ(english->actions().front()->text().toStdString().find("Kopieren"), std::string::npos);
    QDialogButtonBox again(QDialogButtonBox::Cancel);
    EXPECT_EQ(again.button(QDialogButtonBox::Cancel)->text().toStdString(), "Cancel");
    // Regions collapse to the translations Qt has: 0x0404 and 0x0C04 share zh_TW, 0x0804 gives
    // zh_CN and 0x0807 plain de. Dutch, 0x0413, is not among the program's languages and falls
    // back to en.
    EXPECT_EQ(QvQtLocaleName(0x0404).toStdString(), "zh_TW");
    EXPECT_EQ(QvQtLocaleName(0x0C04).toStdString(), "zh_TW");
    EXPECT_EQ(QvQtLocaleName(0x0804).toStdString(), "zh_CN");
    EXPECT_EQ(QvQtLocaleName(0x0807).toStdString(), "de");
    EXPECT_EQ(QvQtLocaleName(0x0413).toStdString(), "en");
}

TEST(AutoPlayReject, RefusesDataDrivesAndRestoresTheSwitch) {
    g_globals.SetBackend(qvplat::CreateNullBackend());
    EXPECT_TRUE(CAutoPlayReject::AllowAutoPlay("C:\\"));
    // Before any registration a default set of drives applies, which contains E but not C.
    EXPECT_FALSE(CAutoPlayReject::AllowAutoPlay("E:\\"));
    CAutoPlayReject reject;
    reject.RegisterAutoplayRejection("Q");
    // Registering replaces the set instead of adding to it: with only "Q" given, E is allowed
    // again. The static AllowAutoPlay sees what the object registered, so the state is shared.
    EXPECT_TRUE(CAutoPlayReject::AllowAutoPlay("E:\\"));
    EXPECT_FALSE(CAutoPlayReject::AllowAutoPlay("Q:\\"));
    reject.RegisterAutoplayRejection("DEFGHIJKLMNOPQRSTUVWXYZ");
    EXPECT_TRUE(reject.IsRegistered());
}

}  // namespace

namespace {

// The access key of a text: the character after a single '&', or 0.
QChar AccessKey(const QString& text) {
    // Stops one short of the end, so a trailing '&' gives no key and text[i + 1] stays in range.
    for (int i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != QLatin1Char('&')) continue;
        // A doubled '&' is a literal ampersand. This step and the loop's own skip both characters,
        // so "R&&D &Go" gives G and not D.
        if (text[i + 1] == QLatin1Char('&')) {
            ++i;
            continue;
        }
        // Alt ignores case, so "&s" and "&S" have to count as the same key.
        return text[i + 1].toUpper();
    }
    return QChar();
}

// Every layout in every language: each access key of the window (its buttons, boxes, the
// group boxes and the About entry) is a letter or digit Alt can type, and no two share one.
TEST(UpdaterDlgAccessKeys, UniquePerWindowInEveryLayoutAndLanguage) {
    const std::uint16_t languages[] = {0x0409, 0x0407, 0x040C, 0x0410, 0x0C0A, 0x0411, 0x0412, 0x0804, 0x0404};
    for (int layout : {CQvUpdaterDlg::LayoutMinimal, CQvUpdaterDlg::LayoutStandard, CQvUpdaterDlg::LayoutAdvanced}) {
        for (std::uint16_t lang : languages) {
            SCOPED_TRACE(QvFormat("layout %d, language 0x%04x", layout, lang));
            DlgFixture f(layout, lang);
            // Maps each key to the first text that uses it, so a clash can name both texts.
            std::map<QChar, QString> seen;
            auto take = [&](const QString& text) {
                const QChar key = AccessKey(text);
                if (key.isNull()) return;
                // isLetterOrNumber alone would also accept accented letters and CJK characters, so
                // the ASCII limit is needed as well.
                EXPECT_TRUE(key.unicode() < 0x80 && key.isLetterOrNumber()) << text.toStdString();
                auto [it, fresh] = seen.emplace(key, text);
                EXPECT_TRUE(fresh) << "Alt+" << QString(key).toStdString() << ": " << it->second.toStdString()
                                   << " and " << text.toStdString();
            };
            for (QWidget* w : f.m_dlg->findChildren<QWidget*>()) {
                // Asks whether the control would show once the window does. Hidden controls, such
                // as the warning or an empty language list, take no part in the comparison.
                if (!w->isVisibleTo(f.m_dlg.get())) continue;
                if (auto* b = qobject_cast<QAbstractButton*>(w)) take(b->text());
                if (auto* g = qobject_cast<QGroupBox*>(w)) take(g->title());
                // Qt acts on a label's access key only if the label has a buddy to focus, so other
                // labels cannot clash.
                if (auto* l = qobject_cast<QLabel*>(w); l && l->buddy()) take(l->text());
            }
            for (QAction* a : f.m_dlg->WindowMenu()->actions()) take(a->text());
            // Guards against a pass in which no key was found and nothing was compared.
            EXPECT_FALSE(seen.empty());
        }
    }
}

}  // namespace

namespace {

// Every character the window shows in Japanese, Korean and Chinese has a glyph in one of the
// installed fonts (the package recommends one that has them; DejaVu alone shows empty boxes).
TEST(UpdaterDlgFonts, EveryCharacterOfTheCjkWindowsHasAGlyph) {
    const QStringList families = QFontDatabase::families();
    std::vector<QFontMetrics> fonts;
    // One metrics object per installed family, so each font is asked for itself.
    for (const QString& family : families) fonts.emplace_back(QFont(family));
    // Remembers the answer for each character, because the same ones recur in many texts and
    // asking every font again would be slow.
    std::map<char32_t, bool> known;
    auto covered = [&](char32_t c) {
        auto it = known.find(c);
        if (it != known.end()) return it->second;
        bool any = false;
        // Once one font has the glyph, the short circuit spares the remaining lookups.
        for (const QFontMetrics& m : fonts) any = any || m.inFontUcs4(c);
        return known[c] = any;
    };
    for (std::uint16_t lang : {std::uint16_t(0x0411), std::uint16_t(0x0412), std::uint16_t(0x0804), std::uint16_t(0x0404)}) {
        SCOPED_TRACE(QvFormat("language 0x%04x", lang));
        DlgFixture f(CQvUpdaterDlg::LayoutAdvanced, lang);
        QStringList texts;
        for (QWidget* w : f.m_dlg->findChildren<QWidget*>()) {
            // Hidden controls are included here, unlike in the access key test, since they may
            // become visible later.
            if (auto* b = qobject_cast<QAbstractButton*>(w)) texts << b->text();
            if (auto* g = qobject_cast<QGroupBox*>(w)) texts << g->title();
            if (auto* l = qobject_cast<QLabel*>(w)) texts << l->text();
        }
        for (QAction* a : f.m_dlg->WindowMenu()->actions()) texts << a->text();
        int cjk = 0;
        for (const QString& text : texts) {
            // Works on whole code points, so a character outside the basic plane counts once and
            // not as two surrogates.
            for (char32_t c : text.toUcs4()) {
                if (c < 0x2E80) continue;  // Latin, digits and punctuation: DejaVu has them
                ++cjk;
                EXPECT_TRUE(covered(c)) << "U+" << std::hex << static_cast<unsigned>(c) << " in "
                                        << text.toStdString();
            }
        }
        // If the language fell back to English, no character would reach the check and the test
        // would pass without having tested anything.
        EXPECT_GT(cjk, 0) << "the window shows no text of this language";
    }
}

}  // namespace
