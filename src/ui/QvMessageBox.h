// Message boxes: the plain box for questions and messages without details, and CQvMessageBox,
// which shows a message beside the kind's icon and, below a separator, a details text that
// the user can fold away. CQvMessageBox sizes itself to its texts: it measures every line in
// the dialog's font and lets long lines grow the box in height, never wider than three fifths
// of the screen.
#pragma once

#include <QDialog>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/QvMessageSink.h"

class QLabel;
class QPushButton;
class QFrame;
class QFontMetrics;
class QScreen;

namespace Ui {
class QvMessageBoxForm;
}

// Loads a string of the application's tables by id in the user's language; false when the
// string does not exist (the caller then keeps its own text).
using QvStringLoader = std::function<bool(std::uint32_t id, std::string& text)>;

// The loader over the program's string tables for a user language: the string of the table
// that language uses, else the English one.
QvStringLoader QvTableStringLoader(std::uint16_t langId);

// String ids of the box texts.
namespace qvmsgid {
inline constexpr std::uint32_t kDetailsLess = 4012;  // "&Details «"
inline constexpr std::uint32_t kDetailsMore = 4013;  // "&Details »"
inline constexpr std::uint32_t kYes = 4014;
inline constexpr std::uint32_t kNo = 4015;
inline constexpr std::uint32_t kOk = 4016;
inline constexpr std::uint32_t kCaptionError = 4017;
inline constexpr std::uint32_t kCaptionWarning = 4018;
inline constexpr std::uint32_t kCaptionInformation = 4019;
inline constexpr std::uint32_t kCaptionOption = 4020;
}  // namespace qvmsgid

// The caption of a kind ("" for a kind without one).
std::string QvMessageCaption(std::uint8_t kind, const QvStringLoader& loader);

// One line of a text: its characters without tabs, and where the tabs stood.
class CQvLine {
public:
    explicit CQvLine(const std::string& line);
    const std::string& Text() const { return m_text; }
    const std::vector<int>& TabPositions() const { return m_tabs; }

private:
    std::string m_text;
    std::vector<int> m_tabs;
};

// The lines of a text and their measured extent.
class TextBlock {
public:
    // reserve: the width kept for the icon (the message block) or 0 (the details block).
    TextBlock(const std::string& text, const QFontMetrics& metrics, int screenWidth,
              int screenHeight, int reserve);

    int Width() const { return m_width; }
    int Height() const { return m_height; }
    int LineCount() const { return static_cast<int>(m_lines.size()); }
    const std::vector<std::unique_ptr<CQvLine>>& Lines() const { return m_lines; }

    // Width of one tab character at the default tab stops of the text controls.
    static int TabWidth();

private:
    std::vector<std::unique_ptr<CQvLine>> m_lines;
    int m_width = 0;
    int m_height = 0;
    int m_screenWidth;
    int m_screenHeight;
    int m_reserve;
};

class CQvMessageBox : public QDialog {
    Q_OBJECT
public:
    CQvMessageBox(std::uint8_t kind, const std::string& caption, const std::string& message,
                  const std::string& details, QWidget* parent = nullptr,
                  QvStringLoader loader = {});
    ~CQvMessageBox() override;

    // Runs the box modally; 1 (OK, or closed), 6 (Yes) or 7 (No).
    int DoModal();
    int Result() const { return m_result; }

    // Places the controls and sizes the box (done before the box is first shown; public so
    // that the layout can be inspected without running the box).
    void OnInitDialog();

    bool DetailsShown() const { return m_detailsShown; }
    QWidget* Control(int ctlId) const;

public slots:
    void OnOk();
    void OnYes();
    void OnNo();
    void OnDetailsLess();
    void OnDetailsMore();

protected:
    void reject() override;  // Esc and the close box: the result stays as it is
    void showEvent(QShowEvent* event) override;

private:
    int ScreenWidth() const;
    int ScreenHeight() const;

    std::unique_ptr<Ui::QvMessageBoxForm> m_ui;
    std::uint8_t m_kind;
    std::string m_caption;
    std::string m_message;
    std::string m_details;
    QvStringLoader m_loader;
    std::unique_ptr<TextBlock> m_messageBlock;
    std::unique_ptr<TextBlock> m_detailsBlock;
    int m_result = kMsgResultOk;
    bool m_initialized = false;
    bool m_detailsShown = false;
    int m_foldedHeight = 0;
    int m_unfoldedHeight = 0;
};

// The plain box of the kind; returns the button code.
int ShowMessage(std::uint8_t kind, const std::string& message, QWidget* owner,
                const QvStringLoader& loader = {});
// With empty details the plain box, else CQvMessageBox with the kind's caption.
int ShowMessageWithDetails(std::uint8_t kind, const std::string& message,
                           const std::string& details, QWidget* owner,
                           const QvStringLoader& loader = {});

// The boxes as the rest of the program reaches them.
class CQvMessageBoxes : public CQvMessageSink {
public:
    explicit CQvMessageBoxes(QvStringLoader loader = {}) : m_loader(std::move(loader)) {}
    int ShowMessage(std::uint8_t kind, const std::string& message, QWidget* parent) override;
    int ShowMessageWithDetails(std::uint8_t kind, const std::string& message,
                               const std::string& details, QWidget* parent) override;

private:
    QvStringLoader m_loader;
};
