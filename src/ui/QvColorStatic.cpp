#include "ui/QvColorStatic.h"

#include <QApplication>
#include <QPalette>

CColorStaticST::CColorStaticST(QWidget* parent) : QLabel(parent) {
    const QPalette& pal = QApplication::palette();
    m_textColor = pal.color(QPalette::ButtonText);
    m_bkColor = pal.color(QPalette::Button);
    m_blinkText[0] = m_blinkText[1] = m_textColor;
    m_blinkBk[0] = m_blinkBk[1] = m_bkColor;
    setAutoFillBackground(true);
    connect(&m_timer, &QTimer::timeout, this, &CColorStaticST::OnTick);
    ApplyColors();
}

CColorStaticST::~CColorStaticST() { m_timer.stop(); }

void CColorStaticST::SetTextColor(const QColor& color) {
    m_textColor = color;
    ApplyColors();
}

void CColorStaticST::SetBkColor(const QColor& color) {
    m_bkColor = color;
    ApplyColors();
}

void CColorStaticST::SetBlinkTextColors(const QColor& first, const QColor& second) {
    m_blinkText[0] = first;
    m_blinkText[1] = second;
    ApplyColors();
}

void CColorStaticST::SetBlinkBkColors(const QColor& first, const QColor& second) {
    m_blinkBk[0] = first;
    m_blinkBk[1] = second;
    ApplyColors();
}

int CColorStaticST::SpeedToMs(int speed) {
    switch (speed) {
        case 0: return 2000;
        case 1: return 1000;
        case 2: return 500;
        default: return speed;
    }
}

void CColorStaticST::Restart(int speed) {
    m_timer.stop();
    if (m_textBlink || m_bkBlink) m_timer.start(SpeedToMs(speed));
}

void CColorStaticST::StartTextBlink(bool start, int speed) {
    m_textBlink = start;
    if (!start) m_textPhase = 0;
    Restart(speed);
    ApplyColors();
}

void CColorStaticST::StartBkBlink(bool start, int speed) {
    m_bkBlink = start;
    if (!start) m_bkPhase = 0;
    Restart(speed);
    ApplyColors();
}

void CColorStaticST::EnableNotify(QObject* target, int message) {
    m_notifyTarget = target;
    m_notifyMessage = message;
}

QColor CColorStaticST::CurrentTextColor() const { return m_textBlink ? m_blinkText[m_textPhase] : m_textColor; }

QColor CColorStaticST::CurrentBkColor() const { return m_bkBlink ? m_blinkBk[m_bkPhase] : m_bkColor; }

void CColorStaticST::OnTick() {
    if (m_textBlink) m_textPhase ^= 1;
    if (m_bkBlink) m_bkPhase ^= 1;
    ApplyColors();
    if (m_notifyTarget && ((m_textBlink && m_textPhase) || (m_bkBlink && m_bkPhase)))
        emit Blinked(property("ctlId").toInt(), m_notifyMessage);
}

void CColorStaticST::ApplyColors() {
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, CurrentTextColor());
    pal.setColor(QPalette::Window, CurrentBkColor());
    setPalette(pal);
    update();
}
