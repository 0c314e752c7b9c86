#include "ui/QvMessageBox.h"

#include <QApplication>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTextOption>
#include <algorithm>

#include "resources/QvResource.h"
#include "ui_QvMessageBox.h"

namespace {

constexpr int kMargin = 15;

QString ToQ(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// Sets a control's text from the string table; a missing string keeps the form's text.
void LoadButtonText(QPushButton* button, std::uint32_t id, const QvStringLoader& loader) {
    if (!button || !loader)
        return;
    std::string text;
    if (loader(id, text))
        button->setText(ToQ(text));
}

QStyle::StandardPixmap IconOfKind(std::uint8_t kind) {
    switch (kind) {
        case MsgInformation:
            return QStyle::SP_MessageBoxInformation;
        case MsgWarning:
            return QStyle::SP_MessageBoxWarning;
        case MsgOption:
            return QStyle::SP_MessageBoxQuestion;
        default:
            return QStyle::SP_MessageBoxCritical;  // MsgError and any unknown kind
    }
}

void Place(QWidget* w, int x, int y, int width, int height) {
    w->setGeometry(x, y, width, height);
}

void HideAndDisable(QWidget* w) {
    w->hide();
    w->setEnabled(false);
}

void ShowAndEnable(QWidget* w) {
    w->setEnabled(true);
    w->show();
}

}  // namespace

QvStringLoader QvTableStringLoader(std::uint16_t langId) {
    return [langId](std::uint32_t id, std::string& text) {
        const char* s = CQvResource::FindTableString(CQvResource::ResolveTableLanguage(langId), id);
        std::size_t count = 0;
        const std::uint16_t english = CQvResource::TableLanguages(count)[0];
        if (!s)
            s = CQvResource::FindTableString(english, id);
        if (!s)
            return false;
        text = s;
        return true;
    };
}

std::string QvMessageCaption(std::uint8_t kind, const QvStringLoader& loader) {
    std::uint32_t id = 0;
    switch (kind) {
        case MsgError:
            id = qvmsgid::kCaptionError;
            break;
        case MsgInformation:
            id = qvmsgid::kCaptionInformation;
            break;
        case MsgWarning:
            id = qvmsgid::kCaptionWarning;
            break;
        case MsgOption:
            id = qvmsgid::kCaptionOption;
            break;
        default:
            return {};
    }
    std::string caption;
    if (loader && loader(id, caption))
        return caption;
    // Without the string tables the English captions serve.
    switch (kind) {
        case MsgError:
            return "Error";
        case MsgInformation:
            return "Information";
        case MsgWarning:
            return "Warning";
        default:
            return "Option";
    }
}

// ---------------------------------------------------------------------------------------------

CQvLine::CQvLine(const std::string& line) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\t') {
            m_tabs.push_back(static_cast<int>(i));
        } else {
            m_text.push_back(line[i]);
        }
    }
}

int TextBlock::TabWidth() {
    // The text controls expand a tab to the next stop of this distance; a tab is never wider.
    return static_cast<int>(QTextOption().tabStopDistance());
}

TextBlock::TextBlock(const std::string& text, const QFontMetrics& metrics, int screenWidth,
                     int screenHeight, int reserve)
    : m_screenWidth(screenWidth), m_screenHeight(screenHeight), m_reserve(reserve) {
    // Lines end after each newline, which stays with its line; a newline at the very end opens
    // no new line, and an empty text is one empty line.
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            m_lines.push_back(std::make_unique<CQvLine>(text.substr(start, i + 1 - start)));
            start = i + 1;
        }
    }
    if (start < text.size() || m_lines.empty()) {
        m_lines.push_back(std::make_unique<CQvLine>(text.substr(start)));
    }

    const int limit = m_screenWidth / 5 * 3;
    for (const auto& line : m_lines) {
        std::string shown = line->Text();
        if (!shown.empty() && shown.back() == '\n')
            shown.pop_back();
        const QString q = ToQ(shown);
        int width = metrics.horizontalAdvance(q) +
                    static_cast<int>(line->TabPositions().size()) * TabWidth();
        int height = metrics.height();
        if (width > limit) {
            // A long line wraps: it takes the reduced width and as many line heights as the
            // measured width needs.
            const int reduced = std::max(1, limit - (m_reserve + 45));
            const int rows = (width + reduced - 1) / reduced;
            width = reduced;
            height *= rows;
        }
        m_width = std::max(m_width, width);
        m_height += height;
    }
}

// ---------------------------------------------------------------------------------------------

CQvMessageBox::CQvMessageBox(std::uint8_t kind, const std::string& caption,
                             const std::string& message, const std::string& details,
                             QWidget* parent, QvStringLoader loader)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      m_ui(std::make_unique<Ui::QvMessageBoxForm>()),
      m_kind(kind),
      m_caption(caption),
      m_message(message),
      m_details(details),
      m_loader(std::move(loader)) {
    m_ui->setupUi(this);
    // The separator is a one-pixel rule in the text colour.
    m_ui->separator->setFrameShape(QFrame::NoFrame);
    m_ui->separator->setAutoFillBackground(true);
    QPalette rule = m_ui->separator->palette();
    rule.setColor(QPalette::Window, rule.color(QPalette::WindowText));
    m_ui->separator->setPalette(rule);
    connect(m_ui->okButton, &QPushButton::clicked, this, &CQvMessageBox::OnOk);
    connect(m_ui->yesButton, &QPushButton::clicked, this, &CQvMessageBox::OnYes);
    connect(m_ui->noButton, &QPushButton::clicked, this, &CQvMessageBox::OnNo);
    connect(m_ui->detailsLessButton, &QPushButton::clicked, this, &CQvMessageBox::OnDetailsLess);
    connect(m_ui->detailsMoreButton, &QPushButton::clicked, this, &CQvMessageBox::OnDetailsMore);
}

CQvMessageBox::~CQvMessageBox() = default;

QWidget* CQvMessageBox::Control(int ctlId) const {
    const auto children = findChildren<QWidget*>();
    for (QWidget* w : children) {
        const QVariant id = w->property("ctlId");
        if (id.isValid() && id.toInt() == ctlId)
            return w;
    }
    return nullptr;
}

int CQvMessageBox::ScreenWidth() const {
    const QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    return s ? s->geometry().width() : 1024;
}

int CQvMessageBox::ScreenHeight() const {
    const QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    return s ? s->geometry().height() : 768;
}

void CQvMessageBox::OnInitDialog() {
    if (m_initialized)
        return;
    m_initialized = true;
    Ui::QvMessageBoxForm& ui = *m_ui;

    // Button texts, screen, the two measured blocks.
    LoadButtonText(ui.okButton, qvmsgid::kOk, m_loader);
    LoadButtonText(ui.yesButton, qvmsgid::kYes, m_loader);
    LoadButtonText(ui.noButton, qvmsgid::kNo, m_loader);
    LoadButtonText(ui.detailsLessButton, qvmsgid::kDetailsLess, m_loader);
    LoadButtonText(ui.detailsMoreButton, qvmsgid::kDetailsMore, m_loader);

    const QFontMetrics fm(font());
    const int iconSize = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    m_messageBlock =
        std::make_unique<TextBlock>(m_message, fm, ScreenWidth(), ScreenHeight(), iconSize);
    m_detailsBlock = std::make_unique<TextBlock>(m_details, fm, ScreenWidth(), ScreenHeight(), 0);
    const TextBlock& M = *m_messageBlock;
    const TextBlock& D = *m_detailsBlock;

    // Buttons by kind; first, so that the sizes below see the final default button.
    const bool hasDetails = !m_details.empty();
    std::vector<QPushButton*> row;
    if (m_kind == MsgOption) {
        HideAndDisable(ui.okButton);
        ui.okButton->setDefault(false);
        ShowAndEnable(ui.yesButton);
        ShowAndEnable(ui.noButton);
        ui.yesButton->setDefault(true);
        row = {ui.yesButton, ui.noButton};
    } else {
        HideAndDisable(ui.yesButton);
        HideAndDisable(ui.noButton);
        ShowAndEnable(ui.okButton);
        ui.okButton->setDefault(true);
        row = {ui.okButton};
    }
    HideAndDisable(ui.detailsLessButton);
    if (hasDetails) {
        ShowAndEnable(ui.detailsMoreButton);
        row.push_back(ui.detailsMoreButton);
    } else {
        HideAndDisable(ui.detailsMoreButton);
    }

    // All buttons share one size, large enough for the longest of their texts.
    int buttonWidth = 75;
    int buttonHeight = 23;
    for (QPushButton* b :
         {ui.okButton, ui.yesButton, ui.noButton, ui.detailsLessButton, ui.detailsMoreButton}) {
        buttonWidth = std::max(buttonWidth, b->sizeHint().width());
        buttonHeight = std::max(buttonHeight, b->sizeHint().height());
    }
    for (QPushButton* b :
         {ui.okButton, ui.yesButton, ui.noButton, ui.detailsLessButton, ui.detailsMoreButton}) {
        b->resize(buttonWidth, buttonHeight);
    }

    // Icon.
    const QIcon icon = style()->standardIcon(IconOfKind(m_kind), nullptr, this);
    ui.iconLabel->setPixmap(icon.pixmap(iconSize, iconSize));
    Place(ui.iconLabel, kMargin, kMargin, iconSize, iconSize);
    const int iconRight = kMargin + iconSize;
    const int iconBottom = kMargin + iconSize;

    // Message beside the icon; one line of text is centred on it.
    const int lineHeight = fm.height();  // one line, as "W" measures
    const int messageX = iconRight + kMargin;
    int messageY = kMargin;
    if (M.Height() == lineHeight)
        messageY = (iconSize - lineHeight) / 2 + kMargin;
    // The control gets a few pixels more than measured so that rounding in its own layout
    // never wraps a line that fits.
    constexpr int kSlack = 4;
    // Word breaks can make the control's own wrapping need more lines than the measure
    // counts; the box then reserves the height the control needs.
    ui.messageLabel->setText(ToQ(m_message));
    ui.detailsLabel->setText(ToQ(m_details));
    const int messageHeight =
        std::max(M.Height(), ui.messageLabel->heightForWidth(M.Width() + kSlack));
    const int detailsHeight =
        std::max(D.Height(), ui.detailsLabel->heightForWidth(D.Width() + kSlack));
    Place(ui.messageLabel, messageX, messageY, M.Width() + kSlack, messageHeight);
    const int messageRight = messageX + M.Width();
    const int messageBottom = messageY + messageHeight;
    const int contentBottom = std::max(iconBottom, messageBottom);

    // Details below the separator.
    const int detailsY = buttonHeight + contentBottom + 46;
    Place(ui.detailsLabel, kMargin, detailsY, D.Width() + kSlack, detailsHeight);
    const int detailsRight = kMargin + D.Width();
    const int detailsBottom = detailsY + detailsHeight;

    // Separator.
    const int separatorY = buttonHeight + contentBottom + 30;
    const int separatorWidth = std::max(messageRight, detailsRight) + kMargin;
    Place(ui.separator, 0, separatorY, separatorWidth, 1);
    const int separatorBottom = separatorY + 1;

    // The row, centred.
    const int n = static_cast<int>(row.size());
    const int w = buttonWidth;
    const int rowWidth = n * (w + 4);
    const int boxWidth = std::max({rowWidth + 26, messageRight + kMargin, detailsRight + kMargin});
    int x = (boxWidth - rowWidth + 4) / 2;
    const int buttonY = contentBottom + kMargin;
    for (QPushButton* b : row) {
        Place(b, x, buttonY, w, buttonHeight);
        x += w + 4;
    }
    ui.detailsLessButton->setGeometry(ui.detailsMoreButton->geometry());

    // Folded size; the position stays.
    m_foldedHeight = separatorBottom;
    m_unfoldedHeight = detailsBottom + kMargin;
    ui.detailsLabel->hide();
    m_detailsShown = false;
    setFixedSize(boxWidth, m_foldedHeight);

    // Texts.
    setWindowTitle(ToQ(m_caption));
    ui.messageLabel->setText(ToQ(m_message));
    ui.detailsLabel->setText(ToQ(m_details));
    if (!row.empty())
        row.front()->setFocus();
}

void CQvMessageBox::showEvent(QShowEvent* event) {
    OnInitDialog();
    QDialog::showEvent(event);
}

int CQvMessageBox::DoModal() {
    OnInitDialog();
    exec();
    return m_result;
}

void CQvMessageBox::OnOk() {
    m_result = kMsgResultOk;
    done(m_result);
}

void CQvMessageBox::OnYes() {
    m_result = kMsgResultYes;
    done(m_result);
}

void CQvMessageBox::OnNo() {
    m_result = kMsgResultNo;
    done(m_result);
}

void CQvMessageBox::reject() {
    done(m_result);
}

void CQvMessageBox::OnDetailsMore() {
    Ui::QvMessageBoxForm& ui = *m_ui;
    ui.detailsLabel->show();
    setFixedSize(width(), m_unfoldedHeight);
    ShowAndEnable(ui.detailsLessButton);
    ui.detailsLessButton->setFocus();
    HideAndDisable(ui.detailsMoreButton);
    m_detailsShown = true;
}

void CQvMessageBox::OnDetailsLess() {
    Ui::QvMessageBoxForm& ui = *m_ui;
    setFixedSize(width(), m_foldedHeight);
    ui.detailsLabel->hide();
    ShowAndEnable(ui.detailsMoreButton);
    ui.detailsMoreButton->setFocus();
    HideAndDisable(ui.detailsLessButton);
    m_detailsShown = false;
}

// ---------------------------------------------------------------------------------------------

int ShowMessage(std::uint8_t kind, const std::string& message, QWidget* owner,
                const QvStringLoader& loader) {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    switch (kind) {
        case MsgError:
            icon = QMessageBox::Critical;
            break;
        case MsgInformation:
            icon = QMessageBox::Information;
            break;
        case MsgWarning:
            icon = QMessageBox::Warning;
            break;
        case MsgOption:
            icon = QMessageBox::Question;
            buttons = QMessageBox::Yes | QMessageBox::No;
            break;
        default:
            break;
    }
    QMessageBox box(icon, ToQ(QvMessageCaption(kind, loader)), ToQ(message), buttons, owner);
    box.setTextFormat(Qt::PlainText);
    if (QAbstractButton* b = box.button(QMessageBox::Ok)) {
        std::string t;
        if (loader && loader(qvmsgid::kOk, t))
            b->setText(ToQ(t));
    }
    if (QAbstractButton* b = box.button(QMessageBox::Yes)) {
        std::string t;
        if (loader && loader(qvmsgid::kYes, t))
            b->setText(ToQ(t));
        box.setDefaultButton(QMessageBox::Yes);
    }
    if (QAbstractButton* b = box.button(QMessageBox::No)) {
        std::string t;
        if (loader && loader(qvmsgid::kNo, t))
            b->setText(ToQ(t));
    }
    box.exec();
    QAbstractButton* clicked = box.clickedButton();
    if (clicked && clicked == box.button(QMessageBox::Yes))
        return kMsgResultYes;
    if (clicked && clicked == box.button(QMessageBox::No))
        return kMsgResultNo;
    return kMsgResultOk;
}

int ShowMessageWithDetails(std::uint8_t kind, const std::string& message,
                           const std::string& details, QWidget* owner,
                           const QvStringLoader& loader) {
    if (details.empty())
        return ShowMessage(kind, message, owner, loader);
    CQvMessageBox box(kind, QvMessageCaption(kind, loader), message, details, owner, loader);
    return box.DoModal();
}

int CQvMessageBoxes::ShowMessage(std::uint8_t kind, const std::string& message, QWidget* parent) {
    return ::ShowMessage(kind, message, parent, m_loader);
}

int CQvMessageBoxes::ShowMessageWithDetails(std::uint8_t kind, const std::string& message,
                                            const std::string& details, QWidget* parent) {
    return ::ShowMessageWithDetails(kind, message, details, parent, m_loader);
}
