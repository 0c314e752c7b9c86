// A static text that can blink: its text and background switch between two colours at a
// set speed. The main window blinks its "do not disconnect" warning with it during a run.
#pragma once

#include <QColor>
#include <QLabel>
#include <QPointer>
#include <QTimer>

class CColorStaticST : public QLabel {
    Q_OBJECT
public:
    static constexpr int kDefaultNotifyMessage = 1024;

    explicit CColorStaticST(QWidget* parent = nullptr);
    ~CColorStaticST() override;

    void SetTextColor(const QColor& color);
    void SetBkColor(const QColor& color);
    void SetBlinkTextColors(const QColor& first, const QColor& second);
    void SetBlinkBkColors(const QColor& first, const QColor& second);
    // speed 0: 2000 ms, 1: 1000 ms, 2: 500 ms, anything else: milliseconds.
    void StartTextBlink(bool start, int speed);
    void StartBkBlink(bool start, int speed);
    // Each tick with a phase on notifies the window (with the control's id).
    void EnableNotify(QObject* target, int message = kDefaultNotifyMessage);

    bool IsTextBlinking() const { return m_textBlink; }
    int BlinkIntervalMs() const { return m_timer.isActive() ? m_timer.interval() : 0; }
    // The colours the control paints with now.
    QColor CurrentTextColor() const;
    QColor CurrentBkColor() const;

    static int SpeedToMs(int speed);

signals:
    void Blinked(int ctlId, int message);

private:
    void Restart(int speed);
    void OnTick();
    void ApplyColors();

    QColor m_textColor;
    QColor m_bkColor;
    QColor m_blinkText[2];
    QColor m_blinkBk[2];
    bool m_textBlink = false;
    bool m_bkBlink = false;
    int m_textPhase = 0;
    int m_bkPhase = 0;
    QTimer m_timer;
    QPointer<QObject> m_notifyTarget;
    int m_notifyMessage = kDefaultNotifyMessage;
};
