#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>

#include "ui/QvMessageBox.h"

namespace {

// One application object for the whole test program, on the offscreen platform unless the
// environment chose another one (a screenshot run under Xvfb).
class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "test_ui_message_box";
        static char* argv[] = {name, nullptr};
        m_app = std::make_unique<QApplication>(argc, argv);
    }
    void TearDown() override { m_app.reset(); }

private:
    std::unique_ptr<QApplication> m_app;
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

QvStringLoader MapLoader(std::map<std::uint32_t, std::string> strings) {
    return [strings](std::uint32_t id, std::string& text) {
        auto it = strings.find(id);
        if (it == strings.end())
            return false;
        text = it->second;
        return true;
    };
}

const std::map<std::uint32_t, std::string> kEnglish = {
    {4012, "&Details \u00ab"},
    {4013, "&Details \u00bb"},
    {4014, "&Yes"},
    {4015, "&No"},
    {4016, "&OK"},
    {4017, "Error"},
    {4018, "Warning"},
    {4019, "Information"},
    {4020, "Option"},
};

const std::map<std::uint32_t, std::string> kGerman = {
    {4012, "&Details \u00ab"},
    {4013, "&Details \u00bb"},
    {4014, "&Ja"},
    {4015, "&Nein"},
    {4016, "&OK"},
    {4017, "Fehler"},
    {4018, "Warnung"},
    {4019, "Information"},
    {4020, "Option"},
};

int ScreenLimit() {
    return QGuiApplication::primaryScreen()->geometry().width() / 5 * 3;
}

QPushButton* Button(CQvMessageBox& box, int id) {
    return qobject_cast<QPushButton*>(box.Control(id));
}

// Whether a control is meant to be seen: isVisible() needs a shown box, this does not.
bool Shown(QWidget* w) {
    return w && !w->isHidden();
}

// The label can show all of its text in the room it was given.
void ExpectNotClipped(QLabel* label) {
    ASSERT_NE(label, nullptr);
    EXPECT_LE(label->heightForWidth(label->width()), label->height())
        << label->text().toStdString();
}

// Runs f on the box that becomes modal next.
void WhenModal(std::function<void(QWidget*)> f) {
    QTimer::singleShot(0, [f] {
        QWidget* w = QApplication::activeModalWidget();
        ASSERT_NE(w, nullptr);
        f(w);
    });
}

TEST(TextBlock, SplitsAtNewlinesAndKeepsTabPositions) {
    const QFontMetrics fm(QApplication::font());
    struct Row {
        const char* text;
        int lines;
    } rows[] = {{"", 1},       {"A", 1},      {"A\n", 1}, {"A\nB", 2},
                {"A\n\nB", 3}, {"A\nB\n", 2}, {"\n", 1}};
    for (const Row& r : rows) {
        TextBlock block(r.text, fm, 1000, 800, 0);
        EXPECT_EQ(block.LineCount(), r.lines) << r.text;
        EXPECT_EQ(block.Height(), r.lines * fm.height()) << r.text;
    }

    TextBlock tabs("\ta\tb\n", fm, 1000, 800, 0);
    ASSERT_EQ(tabs.LineCount(), 1);
    EXPECT_EQ(tabs.Lines()[0]->Text(), "ab\n");
    EXPECT_EQ(tabs.Lines()[0]->TabPositions(), (std::vector<int>{0, 2}));
}

TEST(TextBlock, TabsMeasureOneTabStopWhereverTheyStand) {
    const QFontMetrics fm(QApplication::font());
    const int plain = TextBlock("abcd", fm, 2000, 800, 0).Width();
    for (const char* text : {"\tabcd", "ab\tcd", "abcd\t"}) {
        EXPECT_EQ(TextBlock(text, fm, 2000, 800, 0).Width(), plain + TextBlock::TabWidth()) << text;
    }
    EXPECT_EQ(TextBlock("a\tb\tcd", fm, 2000, 800, 0).Width(), plain + 2 * TextBlock::TabWidth());
}

TEST(TextBlock, LongLineWrapsIntoHeightNotWidth) {
    const QFontMetrics fm(QApplication::font());
    const std::string word = "Unable to open the firmware file. ";
    std::string longLine;
    while (fm.horizontalAdvance(QString::fromStdString(longLine)) < 1500) longLine += word;
    const int screen = 1000;
    const int limit = screen / 5 * 3;
    for (int reserve : {0, 32}) {
        TextBlock block(longLine + "\nshort", fm, screen, 800, reserve);
        EXPECT_EQ(block.Width(), limit - (reserve + 45));
        const int measured = fm.horizontalAdvance(QString::fromStdString(longLine));
        const int rows = (measured + block.Width() - 1) / block.Width();
        EXPECT_GE(block.Height(), (rows + 1) * fm.height());
    }
}

struct KindCase {
    std::uint8_t kind;
    bool details;
    std::vector<int> row;  // visible buttons, left to right
    QStyle::StandardPixmap icon;
};

class MessageBoxKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(MessageBoxKinds, ButtonsAndIconByKind) {
    const KindCase& c = GetParam();
    CQvMessageBox box(c.kind, "Caption", "Message text.", c.details ? "Details text." : "", nullptr,
                      MapLoader(kEnglish));
    box.OnInitDialog();
    std::vector<int> shown;
    for (int id : {1, 6, 7, 1008, 1009}) {
        QWidget* b = box.Control(id);
        ASSERT_NE(b, nullptr) << id;
        if (Shown(b)) {
            EXPECT_TRUE(b->isEnabled()) << id;
            shown.push_back(id);
        }
    }
    std::sort(shown.begin(), shown.end(),
              [&](int a, int b) { return box.Control(a)->x() < box.Control(b)->x(); });
    EXPECT_EQ(shown, c.row);

    // The row is centred in the box, buttons 4 pixels apart.
    const int w = box.Control(c.row.front())->width();
    const int n = static_cast<int>(c.row.size());
    EXPECT_EQ(box.Control(c.row.front())->x(), (box.width() - n * (w + 4) + 4) / 2);
    for (int i = 1; i < n; ++i) {
        EXPECT_EQ(box.Control(c.row[i])->x(), box.Control(c.row[i - 1])->x() + w + 4);
    }

    auto* icon = qobject_cast<QLabel*>(box.Control(1000));
    ASSERT_NE(icon, nullptr);
    const QImage expected =
        box.style()->standardIcon(c.icon, nullptr, &box).pixmap(icon->size()).toImage();
    EXPECT_EQ(icon->pixmap().toImage().convertToFormat(QImage::Format_ARGB32),
              expected.convertToFormat(QImage::Format_ARGB32));
    EXPECT_EQ(box.windowTitle(), "Caption");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, MessageBoxKinds,
    ::testing::Values(KindCase{MsgError, true, {1, 1009}, QStyle::SP_MessageBoxCritical},
                      KindCase{MsgError, false, {1}, QStyle::SP_MessageBoxCritical},
                      KindCase{MsgInformation, true, {1, 1009}, QStyle::SP_MessageBoxInformation},
                      KindCase{MsgWarning, false, {1}, QStyle::SP_MessageBoxWarning},
                      KindCase{MsgOption, true, {6, 7, 1009}, QStyle::SP_MessageBoxQuestion},
                      KindCase{MsgOption, false, {6, 7}, QStyle::SP_MessageBoxQuestion},
                      KindCase{9, true, {1, 1009}, QStyle::SP_MessageBoxCritical}));

TEST(MessageBoxLayout, OneLineMessageCentredOnIconAndDetailsFold) {
    CQvMessageBox box(MsgError, "Error", "Unable to lock the drive.",
                      "Operating system reported error: Device or resource busy", nullptr,
                      MapLoader(kEnglish));
    box.OnInitDialog();
    const QFontMetrics fm(box.font());
    QWidget* icon = box.Control(1000);
    QWidget* message = box.Control(1001);
    QWidget* details = box.Control(1010);
    QWidget* separator = box.Control(1013);
    QWidget* ok = box.Control(1);
    EXPECT_EQ(icon->pos(), QPoint(15, 15));
    EXPECT_EQ(message->x(), icon->x() + icon->width() + 15);
    EXPECT_EQ(message->y(), (icon->height() - fm.height()) / 2 + 15);
    const int contentBottom =
        std::max(icon->y() + icon->height(), message->y() + message->height());
    EXPECT_EQ(ok->y(), contentBottom + 15);
    EXPECT_EQ(separator->y(), ok->height() + contentBottom + 30);
    EXPECT_EQ(separator->height(), 1);
    EXPECT_EQ(details->pos(), QPoint(15, ok->height() + contentBottom + 46));

    // Folded: the box ends at the separator, the details are out of sight.
    EXPECT_EQ(box.height(), separator->y() + 1);
    EXPECT_FALSE(Shown(details));
    EXPECT_FALSE(box.DetailsShown());
    const int width = box.width();

    QTest::mouseClick(Button(box, 1009), Qt::LeftButton);
    EXPECT_TRUE(box.DetailsShown());
    EXPECT_EQ(box.height(), details->y() + details->height() + 15);
    EXPECT_EQ(box.width(), width);
    EXPECT_TRUE(Shown(details));
    EXPECT_TRUE(Shown(box.Control(1008)) && box.Control(1008)->isEnabled());
    EXPECT_FALSE(Shown(box.Control(1009)) || box.Control(1009)->isEnabled());
    EXPECT_EQ(box.Control(1008)->geometry(), box.Control(1009)->geometry());

    QTest::mouseClick(Button(box, 1008), Qt::LeftButton);
    EXPECT_FALSE(box.DetailsShown());
    EXPECT_EQ(box.height(), separator->y() + 1);
    EXPECT_TRUE(Shown(box.Control(1009)));
    EXPECT_FALSE(Shown(box.Control(1008)));
    ExpectNotClipped(qobject_cast<QLabel*>(message));
    ExpectNotClipped(qobject_cast<QLabel*>(details));
}

TEST(MessageBoxLayout, TwoLineMessageStartsAtTop) {
    CQvMessageBox box(MsgWarning, "Warning", "First line\nSecond line", "d", nullptr);
    box.OnInitDialog();
    EXPECT_EQ(box.Control(1001)->y(), 15);
    EXPECT_EQ(box.Control(1001)->height(), 2 * QFontMetrics(box.font()).height());
}

TEST(MessageBoxLayout, WideMessageGrowsInHeightOnly) {
    std::string text;
    while (static_cast<int>(text.size()) < 600)
        text += "The device is not connected to a USB port. ";
    std::string details;
    while (static_cast<int>(details.size()) < 900)
        details += "Operating system reported error: I/O error ";
    CQvMessageBox box(MsgError, "Error", text, details, nullptr, MapLoader(kEnglish));
    box.OnInitDialog();
    EXPECT_LE(box.width(), ScreenLimit());
    EXPECT_GT(box.Control(1001)->height(), 3 * QFontMetrics(box.font()).height());
    EXPECT_EQ(box.Control(1001)->y(), 15);
    QTest::mouseClick(Button(box, 1009), Qt::LeftButton);
    EXPECT_LE(box.width(), ScreenLimit());
    ExpectNotClipped(qobject_cast<QLabel*>(box.Control(1001)));
    ExpectNotClipped(qobject_cast<QLabel*>(box.Control(1010)));
    // Everything lies inside the box.
    for (int id : {1001, 1010, 1, 1009}) {
        EXPECT_LE(box.Control(id)->geometry().right(), box.width()) << id;
    }
}

TEST(MessageBoxTexts, ButtonTextsFromStringsOrTemplate) {
    CQvMessageBox german(MsgOption, "Option", "Frage?", "Details", nullptr, MapLoader(kGerman));
    german.OnInitDialog();
    EXPECT_EQ(Button(german, 6)->text(), "&Ja");
    EXPECT_EQ(Button(german, 7)->text(), "&Nein");
    EXPECT_EQ(Button(german, 1009)->text(), QString::fromUtf8("&Details \u00bb"));

    // Missing strings keep the form's texts.
    CQvMessageBox bare(MsgOption, "", "Question?", "Details", nullptr, MapLoader({{4014, "&Oui"}}));
    bare.OnInitDialog();
    EXPECT_EQ(Button(bare, 6)->text(), "&Oui");
    EXPECT_EQ(Button(bare, 7)->text(), "&No");
    EXPECT_EQ(Button(bare, 1009)->text(), "&Details >>");
    EXPECT_EQ(Button(bare, 1008)->text(), "&Details <<");
    // Every button is wide enough for its text.
    for (int id : {1, 6, 7, 1008, 1009}) {
        EXPECT_GE(bare.Control(id)->width(), bare.Control(id)->sizeHint().width()) << id;
    }
}

TEST(MessageBoxResult, ButtonsEscapeAndClose) {
    struct Row {
        std::uint8_t kind;
        std::function<void(QWidget*)> act;
        int result;
    } rows[] = {
        {MsgOption,
         [](QWidget* w) {
             QTest::mouseClick(
                 qobject_cast<CQvMessageBox*>(w)->findChild<QPushButton*>("yesButton"),
                 Qt::LeftButton);
         },
         6},
        {MsgOption,
         [](QWidget* w) {
             QTest::mouseClick(qobject_cast<CQvMessageBox*>(w)->findChild<QPushButton*>("noButton"),
                               Qt::LeftButton);
         },
         7},
        {MsgOption, [](QWidget* w) { QTest::keyClick(w, Qt::Key_Escape); }, 1},
        {MsgOption, [](QWidget* w) { w->close(); }, 1},
        {MsgError,
         [](QWidget* w) {
             QTest::mouseClick(qobject_cast<CQvMessageBox*>(w)->findChild<QPushButton*>("okButton"),
                               Qt::LeftButton);
         },
         1},
        {MsgError, [](QWidget* w) { QTest::keyClick(w, Qt::Key_Escape); }, 1},
    };
    for (const Row& r : rows) {
        WhenModal(r.act);
        CQvMessageBox box(r.kind, "c", "Question?", "details", nullptr, MapLoader(kEnglish));
        EXPECT_EQ(box.DoModal(), r.result);
        EXPECT_EQ(box.Result(), r.result);
    }
}

TEST(MessageBoxPlain, EmptyDetailsGivePlainBox) {
    struct Row {
        std::uint8_t kind;
        const char* caption;
        QMessageBox::Icon icon;
        QMessageBox::StandardButton press;
        int result;
    } rows[] = {
        {MsgError, "Error", QMessageBox::Critical, QMessageBox::Ok, 1},
        {MsgInformation, "Information", QMessageBox::Information, QMessageBox::Ok, 1},
        {MsgWarning, "Warning", QMessageBox::Warning, QMessageBox::Ok, 1},
        {MsgOption, "Option", QMessageBox::Question, QMessageBox::Yes, 6},
        {MsgOption, "Option", QMessageBox::Question, QMessageBox::No, 7},
        {5, "", QMessageBox::NoIcon, QMessageBox::Ok, 1},
    };
    for (const Row& r : rows) {
        bool seen = false;
        WhenModal([&](QWidget* w) {
            auto* mb = qobject_cast<QMessageBox*>(w);
            ASSERT_NE(mb, nullptr) << "not the plain box";
            seen = true;
            EXPECT_EQ(mb->windowTitle(), r.caption);
            EXPECT_EQ(mb->icon(), r.icon);
            EXPECT_EQ(mb->text(), "The text.");
            EXPECT_EQ(mb->button(QMessageBox::Ok) != nullptr, r.kind != MsgOption);
            EXPECT_EQ(mb->button(QMessageBox::Yes) != nullptr, r.kind == MsgOption);
            mb->button(r.press)->click();
        });
        CQvMessageBoxes sink(MapLoader(kEnglish));
        EXPECT_EQ(sink.ShowMessageWithDetails(r.kind, "The text.", "", nullptr), r.result);
        EXPECT_TRUE(seen);
    }
}

TEST(MessageBoxPlain, DetailsGiveTheFoldingBox) {
    bool seen = false;
    WhenModal([&](QWidget* w) {
        auto* box = qobject_cast<CQvMessageBox*>(w);
        ASSERT_NE(box, nullptr);
        seen = true;
        EXPECT_EQ(box->windowTitle(), "Warnung");
        QTest::keyClick(box, Qt::Key_Escape);
    });
    CQvMessageBoxes sink(MapLoader(kGerman));
    EXPECT_EQ(sink.ShowMessageWithDetails(MsgWarning, "Text", "Details", nullptr), 1);
    EXPECT_TRUE(seen);
}

TEST(MessageBoxTexts, TablesOfTheUserLanguage) {
    // The program's own tables; a string the language lacks comes from English.
    for (std::uint16_t lang : {0x0409, 0x0407, 0x0411, 0x7FFF}) {
        const QvStringLoader loader = QvTableStringLoader(lang);
        for (std::uint32_t id = qvmsgid::kDetailsLess; id <= qvmsgid::kCaptionOption; ++id) {
            std::string text;
            EXPECT_TRUE(loader(id, text)) << lang << " " << id;
            EXPECT_FALSE(text.empty()) << lang << " " << id;
        }
        std::string none;
        EXPECT_FALSE(loader(99999, none));
    }
    std::string ok;
    ASSERT_TRUE(QvTableStringLoader(0x0409)(qvmsgid::kOk, ok));
    EXPECT_EQ(ok, "&OK");
    EXPECT_EQ(QvMessageCaption(MsgWarning, QvTableStringLoader(0x0409)), "Warning");
    EXPECT_EQ(QvMessageCaption(7, QvTableStringLoader(0x0409)), "");
}

// Writes pictures of the box for a look by eye when QV_SCREENSHOT_DIR names a folder.
TEST(MessageBoxPicture, Screenshots) {
    const QString dir = qEnvironmentVariable("QV_SCREENSHOT_DIR");
    if (dir.isEmpty())
        GTEST_SKIP() << "QV_SCREENSHOT_DIR not set";
    struct Shot {
        const char* name;
        const std::map<std::uint32_t, std::string>* strings;
        std::uint8_t kind;
        const char* message;
        const char* details;
    } shots[] = {
        {"msgbox_en", &kEnglish, MsgError, "Unable to lock the drive.",
         "Operating system reported error: Device or resource busy"},
        {"msgbox_de", &kGerman, MsgOption,
         "Das Ger\u00e4t ist nicht mit einem USB-Anschluss verbunden. Bitte schlie\u00dfen Sie das "
         "Ger\u00e4t erneut an und klicken Sie auf Start, um die Firmware zu aktualisieren. "
         "Dieser Text ist absichtlich lang, damit er umbrochen wird.",
         "Vom Betriebssystem gemeldeter Fehler: Eingabe-/Ausgabefehler\n\tzweite Zeile"},
    };
    for (const Shot& s : shots) {
        // The program's own tables for the language, where they have the texts.
        const QvStringLoader loader = QvTableStringLoader(s.strings == &kGerman ? 0x0407 : 0x0409);
        CQvMessageBox box(s.kind, QvMessageCaption(s.kind, loader), s.message, s.details, nullptr,
                          loader);
        box.show();
        QTest::mouseClick(box.findChild<QPushButton*>("detailsMoreButton"), Qt::LeftButton);
        QApplication::processEvents();
        EXPECT_TRUE(box.grab().save(dir + "/" + s.name + ".png"));
    }
}

}  // namespace
