// The main window: construction per layout, texts, options, the About entry and the
// progress interface. The device watching, the Start button around the engine's update run and
// the run's questions are in QvUpdaterDlgRun.cpp, the details panes in QvUpdaterDlgDetails.cpp.
#include "ui/QvUpdaterDlg.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFont>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QLocale>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QThread>
#include <QBoxLayout>
#include <QFileDialog>
#include <chrono>
#include <algorithm>
#include <cctype>
#include <cerrno>

#include "config/QvConfigInfo.h"
#include "engine/QvUpdateRun.h"
#include "engine/QvUpdater.h"
#include "foundation/QvFormat.h"
#include "foundation/QvGlobals.h"
#include "resources/QvBoundResources.h"
#include "resources/QvResource.h"
#include "ui/QvAboutDlg.h"
#include "ui/QvAppIcon.h"
#include "ui/QvColorStatic.h"
#include "ui/QvMessageSink.h"
#include "engine/QvRunObserver.h"
#include "ui_QvUpdaterDlgAdv.h"
#include "ui_QvUpdaterDlgMin.h"
#include "ui_QvUpdaterDlgStd.h"

std::atomic<int> g_exitCode{0};

// Sets the flag under the lock and notifies after releasing it, so the woken thread does not run
// straight into a held mutex. The flag stays set when nobody waits, so a signal given before Wait
// is not lost; several Set calls before one Wait count as a single signal.
void CQvAutoResetEvent::Set() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_set = true;
    }
    m_cv.notify_one();
}

void CQvAutoResetEvent::Reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_set = false;
}

// The predicate covers both a spurious wakeup and an event set before the call, which returns at
// once. Clearing the flag under the same lock makes one signal release one waiter.
void CQvAutoResetEvent::Wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [this] { return m_set; });
    m_set = false;
}

// Searches the whole widget tree below parent, not just direct children, for the dynamic property
// ctlId, and the first match wins. The layouts hold different controls, so null is a normal answer
// that callers have to expect.
QWidget* QvFindControl(const QWidget* parent, int id) {
    if (!parent) return nullptr;
    const QList<QWidget*> children = parent->findChildren<QWidget*>();
    for (QWidget* w : children) {
        const QVariant v = w->property("ctlId");
        if (v.isValid() && v.toInt() == id) return w;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Construction

CQvUpdaterDlg::CQvUpdaterDlg(int layout, CQvUpdater* updater, CQvDlgHost* host, QWidget* parent)
    : QDialog(parent),
      m_layout(layout == LayoutMinimal || layout == LayoutAdvanced ? layout : LayoutStandard),
      m_advanced(m_layout == LayoutAdvanced),
      m_minimal(m_layout == LayoutMinimal),
      m_updater(updater),
      m_host(host) {
    // Without an updater there is no run object, so m_run can be null for the whole life of the
    // window.
    if (m_updater) m_run = std::make_unique<CQvUpdateRun>(*m_updater, *this, *this);
    // The form objects are local: setupUi makes the widgets children of the dialog, which owns
    // them from then on. After this block the controls are reached by their ctlId only, whichever
    // layout was built.
    if (m_minimal) {
        Ui::QvUpdaterDlgMinForm form;
        form.setupUi(this);
    } else if (m_advanced) {
        Ui::QvUpdaterDlgAdvForm form;
        form.setupUi(this);
    } else {
        Ui::QvUpdaterDlgStdForm form;
        form.setupUi(this);
    }
    // A title with the system menu and the close button only: the window manager is told to
    // offer no minimize and no maximize button. A window of its own, not a dialog: a dialog
    // without a parent is made transient for a hidden leader window, and desktops then leave
    // it out of the task bar and Alt+Tab.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setWindowIcon(QvAppIcon());

    // These lookups need the widgets that setupUi has just made. A member whose control is missing
    // in the layout stays null, and the code below tests the pointer instead of the layout in many
    // places.
    m_taskProgress = qobject_cast<QProgressBar*>(Control(1011));
    if (!m_minimal) {
        m_formatCheck = qobject_cast<QCheckBox*>(Control(1008));
        m_overallProgress = qobject_cast<QProgressBar*>(Control(1014));
    }
    if (m_advanced) {
        m_fullEraseCheck = qobject_cast<QCheckBox*>(Control(1062));
        m_languageCombo = qobject_cast<QComboBox*>(Control(1060));
        m_fileSystemCombo = qobject_cast<QComboBox*>(Control(1072));
    }
    m_warningText = qobject_cast<CColorStaticST*>(Control(1057));

    // The About entry of the window's menu.
    m_menuBar = new QMenuBar(this);
    if (QLayout* l = this->layout()) l->setMenuBar(m_menuBar);
    QAction* about = m_menuBar->addAction(QStringLiteral("&About"));
    about->setData(kIdmAboutBox);
    connect(about, &QAction::triggered, this, &CQvUpdaterDlg::OnAbout);

    // The firmware kit's button, first in the row of Start and Close.
    m_kitButton = new QPushButton(this);
    m_kitButton->setProperty("ctlId", kIdcKitFolder);
    // A push button in a QDialog is auto-default unless told otherwise, and Enter could then open
    // the folder dialog.
    m_kitButton->setAutoDefault(false);
    connect(m_kitButton, &QPushButton::clicked, this, &CQvUpdaterDlg::OnChooseKit);
    if (QWidget* start = Control(1012)) {
        // indexOf finds only items that lie directly in a layout and gives -1 otherwise, so the
        // loop skips the outer layouts and stops at the row that really holds Start.
        for (QBoxLayout* row : findChildren<QBoxLayout*>()) {
            if (row->indexOf(start) < 0) continue;
            row->insertWidget(0, m_kitButton);
            break;
        }
    }

    if (auto* b = qobject_cast<QPushButton*>(Control(1012))) connect(b, &QPushButton::clicked, this, &CQvUpdaterDlg::OnStart);
    if (auto* b = qobject_cast<QPushButton*>(Control(1))) connect(b, &QPushButton::clicked, this, &CQvUpdaterDlg::OnClose);
    if (auto* b = qobject_cast<QPushButton*>(Control(1017)))
        connect(b, &QPushButton::clicked, this, &CQvUpdaterDlg::OnShowDetails);
    if (auto* b = qobject_cast<QPushButton*>(Control(1102)))
        connect(b, &QPushButton::clicked, this, &CQvUpdaterDlg::OnDownloadDetails);
    // The check boxes are connected by clicked and the lists by activated, which Qt emits for the
    // user's actions only. The setChecked and setCurrentIndex calls in this file therefore do not
    // run the handlers, and a handler can undo a click without calling itself again.
    if (m_formatCheck) connect(m_formatCheck, &QCheckBox::clicked, this, &CQvUpdaterDlg::OnFormatClicked);
    if (m_fullEraseCheck) connect(m_fullEraseCheck, &QCheckBox::clicked, this, &CQvUpdaterDlg::OnFullEraseClicked);
    if (m_languageCombo)
        connect(m_languageCombo, QOverload<int>::of(&QComboBox::activated), this, &CQvUpdaterDlg::OnLanguageChanged);
    if (m_fileSystemCombo)
        connect(m_fileSystemCombo, QOverload<int>::of(&QComboBox::activated), this, &CQvUpdaterDlg::OnFileSystemChanged);

    // While this timer runs, every 600 ms the task bar moves by one and Step services the window.
    // The bar wraps at its end, so it shows activity and not an amount done. After a cancel the
    // ticks do nothing.
    m_scanActivity.setInterval(600);
    connect(&m_scanActivity, &QTimer::timeout, this, [this] {
        if (Cancelled()) return;
        StepTaskBar();
        Step(1);
    });
    m_updateActivity.setInterval(500);
    connect(&m_updateActivity, &QTimer::timeout, this, [this] {
        if (Cancelled()) return;
        StepTaskBar();
    });
}

// The order matters. Device notifications end first, so that no new ones arrive during the
// teardown; then the work is stopped and the events are set, which wakes a thread waiting on one
// of them. Only then is the watch thread joined, because it uses members that are destroyed after
// this body.
CQvUpdaterDlg::~CQvUpdaterDlg() {
    if (m_deviceChangeId) {
        g_globals.Shell().UnregisterDeviceChange(m_deviceChangeId);
        m_deviceChangeId = 0;
    }
    if (m_work) m_work->Stop();
    m_cancelEvent.Set();
    m_quitEvent.Set();
    m_scanRequestEvent.Set();
    JoinWatchThread();
    // The updater was handed in from outside and may still point at this window or its cancel
    // event. Each pointer is cleared only if it is still this window's own, so one that was set by
    // somebody else in the meantime stays.
    if (m_updater) {
        if (m_updater->GetProgress() == this) m_updater->SetProgress(nullptr);
        if (m_updater->GetStopEvent() == &m_cancelEvent) m_updater->SetStopEvent(nullptr);
    }
}

CQvConfigInfo* CQvUpdaterDlg::Config() const { return m_updater ? m_updater->GetConfig() : nullptr; }

// ---------------------------------------------------------------------------------------------
// Small helpers

bool CQvUpdaterDlg::OnUiThread() const { return QThread::currentThread() == thread(); }

// On the window's thread f runs at once and its effect is there on return. From another thread it
// is queued: the caller goes on before f has run, so f must capture values and not references to
// locals. Qt drops the queued call if the window is destroyed first.
void CQvUpdaterDlg::OnUi(std::function<void()> f) {
    if (OnUiThread()) {
        f();
        return;
    }
    QMetaObject::invokeMethod(this, std::move(f), Qt::QueuedConnection);
}

std::string CQvUpdaterDlg::Text(std::uint32_t id) {
    std::string text;
    if (m_host) m_host->Resource().GetString(id, text);
    return text;
}

void CQvUpdaterDlg::Log(const std::string& text) {
    if (m_updater) m_updater->Log(text);
}

// The mutex guards m_detail, so a text can be stored on one thread while Detail copies it on
// another. An index outside 0 to kDetailCount - 1 is ignored here and reads as an empty text
// there.
void CQvUpdaterDlg::SetDetail(int index, const std::string& text) {
    if (index < 0 || index >= kDetailCount) return;
    std::lock_guard<std::mutex> lock(m_detailMutex);
    m_detail[static_cast<std::size_t>(index)] = text;
}

std::string CQvUpdaterDlg::Detail(int index) const {
    if (index < 0 || index >= kDetailCount) return {};
    std::lock_guard<std::mutex> lock(m_detailMutex);
    return m_detail[static_cast<std::size_t>(index)];
}

// The control is looked up inside the lambda, so the widget tree is touched on the window's thread
// only. An id without a control, or a control of another type than these four, is passed over
// silently; InitTexts relies on that for ids which only some layouts have.
void CQvUpdaterDlg::SetCtlText(int id, const std::string& text) {
    OnUi([this, id, text] {
        QWidget* w = Control(id);
        const QString t = QString::fromStdString(text);
        if (auto* l = qobject_cast<QLabel*>(w)) {
            l->setText(t);
        } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
            e->setText(t);
            // setText leaves the cursor at the end, and a text longer than the field would show
            // its tail; position 0 shows its beginning.
            e->setCursorPosition(0);
        } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
            b->setText(t);
        } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
            g->setTitle(t);
        }
    });
}

void CQvUpdaterDlg::EnableCtl(int id, bool enable) {
    OnUi([this, id, enable] {
        if (QWidget* w = Control(id)) w->setEnabled(enable);
    });
}

void CQvUpdaterDlg::ShowCtl(int id, bool show) {
    OnUi([this, id, show] {
        if (QWidget* w = Control(id)) w->setVisible(show);
    });
}

// Reads the widget directly, without OnUi, because a queued call could not return the state. It
// therefore belongs on the window's thread, and a missing control counts as not checked.
bool CQvUpdaterDlg::IsChecked(int id) const {
    auto* b = qobject_cast<QAbstractButton*>(Control(id));
    return b && b->isChecked();
}

void CQvUpdaterDlg::SetChecked(int id, bool checked) {
    if (auto* b = qobject_cast<QAbstractButton*>(Control(id))) b->setChecked(checked);
}

// A bar's range is kept in properties: a range of 0 shows an empty bar (never Qt's busy
// indicator), and stepping past the upper end wraps to the lower one.
void CQvUpdaterDlg::SetBar(QProgressBar* bar, int lo, int hi) {
    if (!bar) return;
    OnUi([bar, lo, hi] {
        // The wanted range goes into the properties because Qt's own may differ. For SetBar(bar,
        // 0, 0) Qt gets 0 to 1 with the value 0, while qvHi stays 0; SetBarPos and StepBar see hi
        // <= lo there and hold the bar at its lower end.
        bar->setProperty("qvLo", lo);
        bar->setProperty("qvHi", hi);
        bar->setRange(lo, hi > lo ? hi : lo + 1);
        bar->setValue(lo);
    });
}

void CQvUpdaterDlg::SetBarPos(QProgressBar* bar, int pos) {
    if (!bar) return;
    OnUi([bar, pos] {
        // A bar that never went through SetBar has no properties yet, and the range from its form
        // is used instead.
        const int lo = bar->property("qvLo").isValid() ? bar->property("qvLo").toInt() : bar->minimum();
        const int hi = bar->property("qvHi").isValid() ? bar->property("qvHi").toInt() : bar->maximum();
        bar->setValue(hi > lo ? std::clamp(pos, lo, hi) : lo);
    });
}

void CQvUpdaterDlg::StepBar(QProgressBar* bar) {
    if (!bar) return;
    OnUi([bar] {
        const int lo = bar->property("qvLo").isValid() ? bar->property("qvLo").toInt() : bar->minimum();
        const int hi = bar->property("qvHi").isValid() ? bar->property("qvHi").toInt() : bar->maximum();
        if (hi <= lo) {
            bar->setValue(lo);
            return;
        }
        // With a range of 0 to 16 a bar at 15 goes to 16, and the next step would be 17 and shows
        // 0.
        int next = bar->value() + 1;
        if (next > hi) next = lo;
        bar->setValue(next);
    });
}

void CQvUpdaterDlg::StepTaskBar() { StepBar(m_taskProgress); }

void CQvUpdaterDlg::PaintNow() {
    if (!OnUiThread() || !isVisible()) return;
    // User input is left out so that a click cannot start a handler in the middle of the caller's
    // work. Qt keeps those events and delivers them with the next full event processing.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    repaint();
}

// One code says by itself that the player is gone. The two general ones count only when the
// recorded system error is one that a vanished device gives: ENODEV, ENXIO or ENOENT. Without an
// updater or an error record the error is 0 and the answer for them is false.
bool CQvUpdaterDlg::PlayerLeft(QvResult code) const {
    if (code == QV_E_DEVICE_NOT_CONNECTED) return true;
    if (code != QV_E_IOCTL_FAILED && code != QV_E_INVALID_HANDLE) return false;
    const CQvError* record = m_updater ? m_updater->GetError() : nullptr;
    const int e = record ? record->GetSystemError() : 0;
    return e == ENODEV || e == ENXIO || e == ENOENT;
}

// Starts the watch thread anew after it has ended; with a live thread or a closed window nothing
// happens. The quit event is reset and the scan request set before the start, so the new thread
// meets no old quit signal and finds a scan waiting. m_scanPending = 1 marks that scan as already
// requested.
void CQvUpdaterDlg::WatchForPlayerAgain() {
    if (m_closed || m_watchThreadAlive) return;
    m_quitEvent.Reset();
    m_scanPending = 1;
    m_scanRequestEvent.Set();
    StartWatchThread();
}

// Without a host nobody can be asked, and the answer is No, so a question that was not shown never
// counts as consent.
int CQvUpdaterDlg::Ask(std::uint32_t stringId) {
    if (!m_host) return kMsgResultNo;
    return m_host->Messages().ShowMessage(MsgOption, Text(stringId), this);
}

void CQvUpdaterDlg::Inform(std::uint32_t stringId) {
    if (m_host) m_host->Messages().ShowMessage(MsgInformation, Text(stringId), this);
}

// ---------------------------------------------------------------------------------------------
// Initialization

void CQvUpdaterDlg::ReadSettingsResources() {
    // Settings bound to the program take precedence over the configuration. For the switch method,
    // erase and format the configuration's value is read first, replaced only if a bound value
    // exists, and written back, so later readers of the configuration see the result.
    CQvConfigInfo* config = Config();
    std::uint32_t value = 0;
    if (QvReadSettingsValue(kResAllowDiskFiles, value)) m_allowDiskFiles = value != 0;
    m_boundResourceCount = 0;
    m_languageCount = 0;
    m_languageTable.clear();
    if (QvReadSettingsValue(kResBoundCount, value) && value != 0) {
        m_boundResourceCount = value;
        if (QvReadSettingsValue(kResLanguageCount, value) && value != 0) {
            std::vector<std::uint16_t> words;
            if (QvReadSettingsWords(kResLanguageTable, words)) {
                // The count and the table are separate resources and may disagree. A count of 3
                // with 5 words keeps the first 3; a count of 5 with 3 words keeps those 3, and
                // m_languageCount follows the table, so it never exceeds the entries that are
                // there.
                if (words.size() > value) words.resize(value);
                m_languageTable = std::move(words);
                m_languageCount = static_cast<std::uint32_t>(m_languageTable.size());
            }
        }
    }
    if (!config) return;
    // The bound setting can only forbid disk files. When it allows them, the configuration keeps
    // what it has.
    if (!m_allowDiskFiles) config->SetUseDiskFiles(false);
    std::int32_t method = config->GetSwitchMethod();
    if (QvReadSettingsValue(kResSwitchMethod, value)) method = static_cast<std::int32_t>(value);
    config->SetSwitchMethod(method);
    bool erase = false;
    config->GetEraseByDefault(erase);
    if (QvReadSettingsValue(kResEraseByDefault, value)) erase = value != 0;
    config->SetEraseByDefault(erase);
    bool format = false;
    config->GetFormatByDefault(format);
    if (QvReadSettingsValue(kResFormatByDefault, value)) format = value != 0;
    config->SetFormatByDefault(format);
}

// Runs once; later calls return at once. The rule check comes before the installation that depends
// on it, the bound settings before the texts and lists that show them, and the watch thread starts
// last, when the controls are filled and the stop event is set.
bool CQvUpdaterDlg::OnInitDialog() {
    if (m_initialized) return true;
    m_initialized = true;
    QApplication::setOverrideCursor(Qt::WaitCursor);

    CQvConfigInfo* config = Config();
    std::string about;
    if (config && config->GetAboutText(about) == QV_OK && !about.empty()) {
        // Alt types a Latin letter: a text that begins with another script gets "(&A)".
        const unsigned char first = static_cast<unsigned char>(about.front());
        const bool latin = first < 0x80 && std::isalnum(first);
        // The constructor made About the only entry of the menu bar, so front() is that entry. A
        // text "About" becomes "&About", while one whose first byte is 0x80 or higher keeps its
        // text and gets "(&A)" behind it.
        m_menuBar->actions().front()->setText(QString::fromStdString(latin ? "&" + about : about + "(&A)"));
    }

    for (int i = 0; i < kDetailCount; ++i) SetDetail(i, {});
    m_driverInstalled = IsRecoveryDriverInstalled();
    ReadSettingsResources();
    // The result is dropped on purpose: without write access to the rule folder the window still
    // has to open. m_driverInstalled keeps the answer from before the attempt.
    if (!m_driverInstalled) (void)InstallRecoveryDriver();
    InitTexts();
    QApplication::restoreOverrideCursor();

    // The watch thread: the request event starts signalled, so the first scan runs at once.
    if (m_updater) m_updater->SetStopEvent(&m_cancelEvent);
    QPointer<CQvUpdaterDlg> self(this);
    // The notification is passed on as a queued call, so OnDeviceChange runs later on the window's
    // thread and not inside the shell's callback. The second test of self covers a window that
    // went away while the call was queued.
    m_deviceChangeId = g_globals.Shell().RegisterDeviceChange([self](qvplat::DeviceChange change) {
        if (!self) return;
        QMetaObject::invokeMethod(
            self.data(), [self, change] { if (self) self->OnDeviceChange(change); }, Qt::QueuedConnection);
    });
    StartWatchThread();
    return true;
}

// Has to run on the window's thread, where OnUi carries out each change at once: later steps read
// what earlier ones set, such as the Format box deciding about the file system list. FixWindowSize
// comes last because it measures the texts put in here.
void CQvUpdaterDlg::InitTexts() {
    CQvConfigInfo* config = Config();
    const QvDlgOptions opts = m_host ? m_host->Options() : QvDlgOptions{};
    std::uint16_t lang = m_host ? m_host->Resource().GetUserLanguage() : kQvLangEnglishUs;

    // 1.
    bool formatByDefault = false;
    bool eraseByDefault = false;
    if (config) {
        config->GetFormatByDefault(formatByDefault);
        config->GetEraseByDefault(eraseByDefault);
    }

    // 2. Caption, versions, buttons and the warning.
    std::string caption;
    if (config) config->GetCaptionText(caption);
    setWindowTitle(QString::fromStdString(caption));
    SetCtlText(1010, Text(3141));
    SetCtlText(1001, Text(3142));
    SetCtlText(1012, Text(3146));
    SetCtlText(1, Text(3147));
    SetCtlText(kIdcKitFolder, Text(kIdKitButton));
    // No scan has run yet, since the watch thread starts after this method, so there is no player
    // that Start could work on.
    EnableCtl(1012, false);
    if (m_warningText) {
        m_warningText->setText(QString::fromStdString(Text(3637)));
        QFont font = m_warningText->font();
        font.setPixelSize(12);
        font.setWeight(QFont::DemiBold);
        m_warningText->setFont(font);
        // Only the look is prepared here. BeginUpdate shows the warning and starts the blinking,
        // EndUpdate stops and hides it.
        m_warningText->SetBlinkTextColors(QColor(128, 0, 0), QColor(255, 0, 0));
        m_warningText->hide();
    }

    // 3. The options.
    if (!m_minimal) {
        SetCtlText(1008, Text(3145));
        SetCtlText(1007, Text(1153));
        // Erasing includes formatting, so either wish ticks the Format box: with eraseByDefault
        // alone both boxes end up ticked. OnFormatClicked and OnFullEraseClicked keep the same
        // rule for the user's clicks.
        const bool format = formatByDefault || eraseByDefault || opts.m_format || opts.m_eraseMedia;
        if (m_formatCheck) m_formatCheck->setChecked(format);
        if (m_fileSystemCombo && format) m_fileSystemCombo->setEnabled(true);
        if (m_fullEraseCheck) m_fullEraseCheck->setChecked(eraseByDefault || opts.m_eraseMedia);
        SetCtlText(1018, Text(3154));
        SetCtlText(1017, Text(3143));
        // Show Details waits for the first scan.
        EnableCtl(1017, false);
    }

    // 4. The advanced panes.
    if (m_advanced) {
        ShowCtl(1102, false);
        ClearDeviceDetails();
        static const std::pair<int, std::uint32_t> kLabels[] = {
            {1069, 1127}, {1089, 1130}, {1086, 1133}, {1087, 1135}, {1004, 1136}, {1085, 1137},
            {1084, 1138}, {1110, 1139}, {1109, 1140}, {1122, 1147}, {1083, 1141}, {1164, 1166},
            {1070, 1142}, {1082, 1143}, {1019, 1148}, {1113, 1152}, {1093, 1149}, {1095, 1151},
            {1094, 1150}, {1062, 1155}, {1061, 1154}, {1071, 1149},
        };
        for (const auto& [id, sid] : kLabels) SetCtlText(id, Text(sid));
        std::string text;
        if (m_host) m_host->Resource().GetAppVersion(text);
        SetCtlText(1063, text);
        SetDetail(0, text);
        text.clear();
        if (config) config->GetBaseSdkText(text);
        SetCtlText(1064, text);
        SetDetail(1, text);
        std::uint16_t vid = 0;
        std::uint16_t pid = 0;
        if (config) {
            config->GetUsbVendorId(vid);
            config->GetUsbProductId(pid);
        }
        // Four upper-case hex digits each, padded with zeros: the ids 0x0A1B and 0x2 read
        // "0A1B_0002". Without a configuration both are 0 and the text is "0000_0000".
        text = QvFormat("%04X_%04X", vid, pid);
        SetCtlText(1112, text);
        SetDetail(2, text);
        text = QvFormat("%u", m_boundResourceCount);
        SetCtlText(1068, text);
        SetDetail(3, text);
        for (int id : {1132, 1117, 1126, 1081, 1079, 1077}) ShowCtl(id, false);
        if (opts.m_eraseMedia && m_fullEraseCheck) m_fullEraseCheck->setChecked(true);
        if (m_fileSystemCombo) {
            m_fileSystemCombo->clear();
            // The item data equals the position in the list, 0 to 2. setCurrentIndex below takes
            // the stored choice as a position, while OnFileSystemChanged stores the item data, so
            // a new entry must keep the two equal.
            m_fileSystemCombo->addItem(QString::fromStdString(Text(1156)), 0);
            m_fileSystemCombo->addItem(QStringLiteral("FAT"), 1);
            m_fileSystemCombo->addItem(QStringLiteral("FAT32"), 2);
            m_fileSystemCombo->setCurrentIndex(config ? config->GetFileSystemChoice() : 0);
            if (!m_formatCheck || !m_formatCheck->isChecked()) m_fileSystemCombo->setEnabled(false);
        }
        // This range only holds until SetOverallSteps gives the bar the step count of a run.
        SetBar(m_overallProgress, 0, 16);
    }

    // The Language list (advanced layout) and the firmware language.
    bool haveSelection = false;
    if (m_advanced) FillLanguageCombo(lang, haveSelection);
    // Overrides the enabled states set above: in the advanced layout every option starts disabled,
    // whatever its default value is.
    if (m_advanced) EnableOptions(false);

    // 5. Without a selection the firmware language stays as the updater has it.
    if (haveSelection && m_updater) m_updater->SetFirmwareLanguage(lang);

    FixWindowSize();
}

// The window is measured once, for the longest texts of the language: every label already has
// its text, each value of the panes is given room for the widest text it can show, and what is
// hidden now and shown later (the warning, the optional media labels) keeps its room while
// hidden. Nothing that a scan or a run shows afterwards moves a button.
void CQvUpdaterDlg::FixWindowSize() {
    // Only ever raises the minimum width, so a wider minimum from the form survives. An id without
    // a control is skipped.
    auto reserve = [this](int id, const QString& widest) {
        if (QWidget* w = Control(id)) w->setMinimumWidth(std::max(w->minimumWidth(), w->fontMetrics().horizontalAdvance(widest)));
    };
    auto keepRoom = [this](int id) {
        if (QWidget* w = Control(id)) {
            // sizePolicy returns a copy, so the changed policy has to be set again to take effect.
            // By default a layout gives a hidden widget no room at all.
            QSizePolicy policy = w->sizePolicy();
            policy.setRetainSizeWhenHidden(true);
            w->setSizePolicy(policy);
        }
    };
    keepRoom(1057);
    // The status line fits the longest operation text of the language.
    if (m_host) {
        QString widest;
        QWidget* status = Control(1013);
        // The ids 1 to 80 cover the operations whose texts are measured. An operation with a
        // higher id would not be, and its text could be cut off in the fixed window. The loop does
        // not run at all without a status control.
        for (std::int32_t op = 1; op <= 80 && status; ++op) {
            std::string text;
            m_host->Resource().GetOperationText(op, text, false);
            const QString t = QString::fromStdString(text);
            if (status->fontMetrics().horizontalAdvance(t) > status->fontMetrics().horizontalAdvance(widest)) widest = t;
        }
        if (status) reserve(1013, widest + QStringLiteral("MM"));
    }
    if (m_advanced) {
        static const std::pair<int, const char*> kWidest[] = {
            {1065, "FFFF"},          {1067, "0xFFFF"},      {1092, "65536(MB)"},
            {1091, "65536(MB)"},     {1123, "0123456789ABCDEF0123456789ABCDEF"},
            {1066, "MTP"},           {1165, "255.255"},     {1073, "Unknown"},
            {1134, "8"},             {1120, "ST Micro"},    {1129, "MLC<6>"},
            {1075, "ff.ff.ffffffff"}, {1097, "1048576(MB)"}, {1099, "16384"},
            {1100, "W:"},            {1101, "1.04858e+06(MB)"}, {1114, "1.04858e+06(MB)"},
            {1003, "FAT32"},         {1005, "4096"},        {1006, "0xFFFFFFFF"},
        };
        // These samples are measured and never displayed. If a value can become wider than its
        // sample, the sample must grow with it, because the window cannot be resized afterwards.
        for (const auto& [id, text] : kWidest) reserve(id, QString::fromLatin1(text));
        // The optional media labels get their texts now, hidden, as they will read when shown.
        static const std::pair<int, std::uint32_t> kOptional[] = {
            {1132, 1160}, {1117, 1158}, {1126, 1159}, {1081, 0}, {1079, 1146}, {1077, 1145},
        };
        for (const auto& [id, sid] : kOptional) {
            // A string id of 0 marks the label whose text is fixed and not in the string tables.
            // The texts must be in place before sizeHint is taken, as the room kept for a hidden
            // label is that of its current text.
            SetCtlText(id, sid ? Text(sid) : std::string("NAND ID:"));
            keepRoom(id);
        }
    }
    if (QLayout* l = layout()) {
        l->setSizeConstraint(QLayout::SetDefaultConstraint);
        // Makes the layout take in the new minimum widths and policies now; otherwise sizeHint
        // below could still give the size from before them.
        l->activate();
    }
    setFixedSize(sizeHint());
}

namespace {

// The language's own name for a LANGID of the string tables; the LANGID as text otherwise.
QString LanguageName(std::uint16_t langId) {
    struct Entry {
        std::uint16_t langId;
        QLocale::Language language;
        QLocale::Territory territory;
    };
    static const Entry kEntries[] = {
        {0x0409, QLocale::English, QLocale::UnitedStates}, {0x0809, QLocale::English, QLocale::UnitedKingdom},
        {0x040A, QLocale::Spanish, QLocale::Spain},        {0x0C0A, QLocale::Spanish, QLocale::Spain},
        {0x0404, QLocale::Chinese, QLocale::Taiwan},       {0x0804, QLocale::Chinese, QLocale::China},
        {0x0407, QLocale::German, QLocale::Germany},       {0x040C, QLocale::French, QLocale::France},
        {0x0410, QLocale::Italian, QLocale::Italy},        {0x0411, QLocale::Japanese, QLocale::Japan},
        {0x0412, QLocale::Korean, QLocale::SouthKorea},
    };
    // The whole LANGID has to match, not just the primary language. 0x040A and 0x0C0A both give
    // Spanish as written in Spain, and an id that is not listed, say 0x0416, is shown as "0x0416".
    for (const Entry& e : kEntries) {
        if (e.langId != langId) continue;
        QLocale locale(e.language, e.territory);
        QString name = locale.nativeLanguageName() + QStringLiteral(" (") + locale.nativeTerritoryName() +
                       QStringLiteral(")");
        return name.left(64);
    }
    return QString::asprintf("0x%04X", langId);
}

}  // namespace

// Fills the list and picks a first entry. lang is written only together with haveSelection = true;
// on the early returns it keeps the caller's value, and InitTexts then leaves the updater's
// language alone.
void CQvUpdaterDlg::FillLanguageCombo(std::uint16_t& lang, bool& haveSelection) {
    haveSelection = false;
    if (!m_languageCombo) return;
    m_languageCombo->clear();
    if (m_languageCount == 0 || m_languageTable.empty()) {
        ShowCtl(1060, false);
        ShowCtl(1061, false);
        m_languageCombo->setEnabled(false);
        return;
    }
    const std::uint16_t override = m_host ? m_host->Options().m_languageOverride : 0;
    const std::uint16_t user = m_host ? m_host->Resource().GetUserLanguage() : kQvLangEnglishUs;
    int selected = 0;
    for (std::size_t i = 0; i < m_languageTable.size(); ++i) {
        const std::uint16_t id = m_languageTable[i];
        m_languageCombo->addItem(LanguageName(id), id);
        // An override has to match exactly, while the user's language matches by its primary part,
        // so a user of 0x0C07 gets an entry 0x0407. A later match replaces an earlier one, and
        // without a match the first entry stays selected.
        const bool match = override != 0 ? override == id : QvPrimaryLang(id) == QvPrimaryLang(user);
        if (match) selected = static_cast<int>(i);
    }
    // A table that ends in 0 asks for no preselection: {0x0409, 0x0407, 0} leaves the list without
    // a current entry until the user chooses one.
    if (m_languageTable.back() == 0) {
        m_languageCombo->setCurrentIndex(-1);
        return;
    }
    m_languageCombo->setCurrentIndex(selected);
    lang = m_languageTable[static_cast<std::size_t>(selected)];
    haveSelection = true;
}

// ---------------------------------------------------------------------------------------------
// Options

void CQvUpdaterDlg::EnableOptions(bool enable) {
    if (m_minimal) return;
    OnUi([this, enable] {
        if (m_formatCheck) m_formatCheck->setEnabled(enable);
        if (!m_advanced) return;
        for (int id : {1062, 1071, 1072}) {
            if (QWidget* w = Control(id)) w->setEnabled(enable);
        }
        // Without languages the Language list stays hidden and disabled.
        if (m_languageCount != 0) {
            for (int id : {1061, 1060}) {
                if (QWidget* w = Control(id)) w->setEnabled(enable);
            }
        }
    });
}

void CQvUpdaterDlg::OnFormatClicked() {
    if (m_minimal || !m_formatCheck) return;
    // The box has already changed when clicked arrives. The standard layout asks only now, so any
    // answer but Yes has to take the tick back; the advanced layout does not ask and opens the
    // file system list instead.
    if (m_formatCheck->isChecked()) {
        if (m_advanced) {
            if (m_fileSystemCombo) m_fileSystemCombo->setEnabled(true);
        } else if (Ask(3162) != kMsgResultYes) {
            m_formatCheck->setChecked(false);
        }
    } else if (m_advanced) {
        if (m_fileSystemCombo) m_fileSystemCombo->setEnabled(false);
        // Erasing without formatting is not offered, so removing Format removes the full erase as
        // well.
        if (m_fullEraseCheck) m_fullEraseCheck->setChecked(false);
    }
}

void CQvUpdaterDlg::OnFullEraseClicked() {
    if (!m_advanced || !m_fullEraseCheck || !m_formatCheck) return;
    // The other half of that rule: ticking the full erase ticks Format and opens the file system
    // list, as OnFormatClicked would have done for a click on Format itself.
    if (m_fullEraseCheck->isChecked() && !m_formatCheck->isChecked()) {
        m_formatCheck->setChecked(true);
        if (m_fileSystemCombo) m_fileSystemCombo->setEnabled(true);
    }
}

void CQvUpdaterDlg::OnFileSystemChanged(int index) {
    if (!m_advanced || !m_fileSystemCombo || index < 0) return;
    if (CQvConfigInfo* config = Config())
        config->SetFileSystemChoice(static_cast<std::uint8_t>(m_fileSystemCombo->itemData(index).toUInt()));
}

void CQvUpdaterDlg::OnLanguageChanged(int index) {
    if (!m_advanced || !m_languageCombo || index < 0) return;
    if (m_updater) m_updater->SetFirmwareLanguage(static_cast<std::uint16_t>(m_languageCombo->itemData(index).toUInt()));
}

void CQvUpdaterDlg::OnAbout() {
    // A modal box opened from inside a run would hold the run's thread until it is closed.
    if (IsBusy() || m_inStart) return;
    CAboutDlg about(Config(), m_host ? &m_host->Resource() : nullptr, this);
    about.exec();
}

// ---------------------------------------------------------------------------------------------
// Progress interface

void CQvUpdaterDlg::SetOverallSteps(std::int32_t steps) {
    // The counts are kept in every layout and also outside a run, since StepOverall reports them
    // to the observer. Only the bar depends on a run and on a layout that has one.
    m_overallSteps = steps;
    m_overallDone = 0;
    if (m_observer) m_observer->OnOverallProgress(0, steps);
    if (IsBusy() && !m_minimal) SetBar(m_overallProgress, 0, steps);
    if (IsBusy() && m_observer) m_observer->OnOverallSteps(steps);
}

void CQvUpdaterDlg::BeginDriveOperation(std::int32_t operation, std::int32_t range, std::int32_t driveIndex) {
    // Turns a drive operation into the numbered operation with a text of its own for each drive. A
    // formatter step on drive 2 becomes 56 + 2 = 58. System drives are counted from the first
    // system entry: with first = 3, erasing drive 4 becomes 30 + 1 = 31. Other operations pass
    // through unchanged.
    const std::uint8_t drive = static_cast<std::uint8_t>(driveIndex);
    std::uint8_t first = 0;
    if (CQvConfigInfo* config = Config()) config->FindFirstSystemEntry(first);
    std::int32_t op = operation;
    switch (operation) {
        case QvOp::DriveEraseHidden: op = 7 + drive; break;
        case QvOp::DriveJanusHeader: op = 18 + drive; break;
        case QvOp::DriveEraseSystem: op = 30 + (drive - first); break;
        case QvOp::DriveWriteSystem: op = 41 + (drive - first); break;
        case QvOp::DriveFormatterStep: op = 56 + drive; break;
        default: break;
    }
    BeginOperation(op, range);
}

void CQvUpdaterDlg::BeginOperation(std::int32_t operationId, std::int32_t range) {
    // The operation and its range are recorded even after a cancel; the window, the log and the
    // observer hear of it only if the run goes on.
    m_currentOp = operationId;
    m_currentRange = range;
    m_operationId = operationId;
    m_range = range;
    if (Cancelled()) return;

    // During a run the animation owns the task bar's range; only its position is reset.
    OnUi([this, range] {
        if (m_runActive) {
            SetBarPos(m_taskProgress, 0);
        } else {
            SetBar(m_taskProgress, 0, static_cast<std::uint16_t>(range));
        }
    });

    std::string text;
    std::string logText;
    if (m_host) {
        // The text is fetched twice because the log has its own form of it, chosen by the last
        // argument; the status line and the observer get the first one.
        m_host->Resource().GetOperationText(operationId, text, false);
        m_host->Resource().GetOperationText(operationId, logText, true);
    }
    SetCtlText(1013, text);
    Log("*" + logText);
    if (m_observer) m_observer->OnOperation(operationId, text);
    // Lets the new status appear before the operation starts, as it may then occupy this thread
    // for some time.
    if (OnUiThread()) QCoreApplication::processEvents();

    if (!m_minimal) {
        // The ids 77 to 80 are no steps of a run, so they leave the overall count and bar where
        // they are.
        const bool idle = operationId == 77 || operationId == 78 || operationId == 79 || operationId == 80;
        if (!idle) StepOverall();
        if (operationId == QvOp::Error || operationId == QvOp::Complete) {
            QProgressBar* bar = m_overallProgress;
            OnUi([this, bar] {
                if (!bar) return;
                const int hi = bar->property("qvHi").isValid() ? bar->property("qvHi").toInt() : bar->maximum();
                // Puts the bar at its end for a finished or failed run. This must follow
                // StepOverall, whose step may just have wrapped a full bar to its lower end.
                SetBarPos(bar, hi);
            });
        }
    }
}

void CQvUpdaterDlg::Step(std::int32_t count) {
    (void)count;
    // Events may be processed only on the window's own thread; a step reported from another thread
    // does nothing here.
    if (Cancelled() || !OnUiThread()) return;
    // A drive steps once per transfer command, hundreds of times a second: the window is
    // serviced at most every 20 ms, which keeps it as alive as every time would.
    const auto now = std::chrono::steady_clock::now();
    // With a command every 5 ms, the steps 5, 10 and 15 ms after the last service return here and
    // the one at 20 ms gets through. The steady clock keeps this right when the system time is
    // changed.
    if (now - m_lastServiced < std::chrono::milliseconds(20)) return;
    m_lastServiced = now;
    QCoreApplication::processEvents();
}

bool CQvUpdaterDlg::NeedsStepsWhileWaiting() const { return OnUiThread() && isVisible() && !Cancelled(); }

// Counts one finished step. The observer hears of it in the minimal layout too, which has no
// overall bar to move.
void CQvUpdaterDlg::StepOverall() {
    if (Cancelled()) return;
    ++m_overallDone;
    if (m_observer) m_observer->OnOverallProgress(m_overallDone, m_overallSteps);
    if (m_minimal) return;
    StepBar(m_overallProgress);
}

void CQvUpdaterDlg::ShowDeviceMode() {
    // Done elsewhere, the mode comes with the scan's details and the observer hears it there.
    if (m_work) return;
    // The observer is told before the test for the advanced layout, so it learns the mode whatever
    // the window can show.
    if (m_observer && m_updater) m_observer->OnMode(ModeCode());
    if (!m_advanced || Cancelled() || !m_updater) return;
    // A protocol version is shown only in these two modes; in the others the field is emptied and
    // its label disabled, so no version from an earlier player stays behind.
    if (m_updater->IsHostlinkMode() || m_updater->IsUpdaterMode()) {
        EnableCtl(1164, true);
        std::uint8_t major = 0;
        std::uint8_t minor = 0;
        m_updater->GetProtocolVersion(major, minor);
        SetCtlText(1165, QvFormat("%d.%d", major, minor));
        Log(QvFormat("Protocol version: %d.%d", major, minor));
    } else {
        SetCtlText(1165, "");
        EnableCtl(1164, false);
    }
    SetCtlText(1066, "");
    EnableCtl(1083, true);
    const char* mode = ModeCode();
    if (!*mode) mode = nullptr;
    // The mode code is also what the dump's "Mode:" line shows.
    SetDetail(9, mode ? mode : "");
    if (mode) {
        SetCtlText(1066, mode);
    } else {
        EnableCtl(1083, false);
    }
}

// The tests run in a fixed order and the first one that holds decides, so the order matters if
// several hold at once. The result is a string literal or "", never null, and can be kept or
// passed on without a check.
const char* CQvUpdaterDlg::ModeCode() const {
    if (!m_updater) return "";
    if (m_updater->IsMtpMode()) return "MTP";
    if (m_updater->IsRecoveryMode()) return "RCV";
    if (m_updater->IsHidMode()) return "HID";
    if (m_updater->IsLimitedMode()) return "LIM";
    if (m_updater->IsHostlinkMode()) return "MSC";
    if (m_updater->IsUpdaterMode()) return "UPD";
    return "";
}

// Puts the window into its run state, which EndUpdate takes back in part. m_busy comes first
// because SetOverallSteps touches the overall bar only during a run.
std::int32_t CQvUpdaterDlg::BeginUpdate() {
    m_busy = true;
    // A run done elsewhere tells the observer its beginning and end (with its options) itself.
    if (m_observer && !m_work) m_observer->OnRunBegin();
    EnableAbout(false);
    std::string started;
    if (m_host) m_host->Resource().LoadText(3207, started, true);
    Log(started);
    SetCtlText(1013, "");
    SetBarPos(m_taskProgress, 0);
    const QvDlgOptions opts = m_host ? m_host->Options() : QvDlgOptions{};
    if (opts.m_languageOverride != 0 && m_updater) m_updater->SetFirmwareLanguage(opts.m_languageOverride);
    if (m_warningText) {
        m_warningText->show();
        m_warningText->StartTextBlink(true, 500);
    }
    if (!m_minimal) {
        if (m_formatCheck) m_formatCheck->setEnabled(false);
        if (m_fullEraseCheck) m_fullEraseCheck->setEnabled(false);
        SetBarPos(m_overallProgress, 0);
        EnableCtl(1017, false);
        // This choice is made after the override above and so replaces it. It also has to be read
        // before EnableOptions(false) below, which disables the list: the isEnabled test would
        // then fail and the user's language would be ignored.
        if (m_advanced && m_languageCombo && m_languageCombo->isEnabled() && m_languageCombo->currentIndex() >= 0 &&
            m_updater)
            m_updater->SetFirmwareLanguage(static_cast<std::uint16_t>(m_languageCombo->currentData().toUInt()));
    }
    EnableOptions(false);
    EnableCtl(1012, false);
    EnableCtl(1, false);
    return 0;
}

// Gives back Close, Show Details and About. Start and the options stay disabled, as nothing here
// turns them on again.
void CQvUpdaterDlg::EndUpdate() {
    if (m_warningText) {
        m_warningText->StartTextBlink(false, 500);
        m_warningText->hide();
    }
    if (!m_minimal) EnableCtl(1017, true);
    EnableCtl(1, true);
    setFocus();
    // Cleared before the observer hears of the end, so an observer that starts something at once
    // no longer meets a busy window.
    m_busy = false;
    EnableAbout(true);
    if (m_observer && !m_work) m_observer->OnRunEnd(UpdateOptions());
}

void CQvUpdaterDlg::EnableAbout(bool enable) {
    OnUi([this, enable] {
        if (m_menuBar && !m_menuBar->actions().isEmpty()) m_menuBar->actions().front()->setEnabled(enable);
    });
}

// ---------------------------------------------------------------------------------------------
// The firmware kit

void CQvUpdaterDlg::SetKitState(bool found, const std::string& description) {
    m_kitMissing = !found;
    if (m_kitButton) m_kitButton->setToolTip(QString::fromStdString(description));
}

std::string CQvUpdaterDlg::AskKitFolder() {
    QString title = QString::fromStdString(Text(kIdKitButton));
    // The button's text marks its access key with "&", which a dialog title would show as a plain
    // character.
    title.remove(QLatin1Char('&'));
    // A cancelled dialog gives an empty text, which OnChooseKit takes as no choice.
    return QFileDialog::getExistingDirectory(this, title, QString(), QFileDialog::ShowDirsOnly).toStdString();
}

void CQvUpdaterDlg::OnChooseKit() {
    if (InRun() || m_closed || !m_host) return;
    const std::string folder = AskKitFolder();
    if (folder.empty()) return;
    std::string problem;
    // A folder that is refused changes nothing in the window: the tooltip and m_kitMissing keep
    // their values, and the reason goes to the log and to the user.
    if (!m_host->UseKitFolder(folder, problem)) {
        Log("The folder " + folder + " was not taken as the firmware kit: " + problem);
        m_host->Messages().ShowMessage(MsgError, problem, this);
        return;
    }
    Log("Firmware kit chosen: " + folder);
    m_kitMissing = false;
    if (m_kitButton) m_kitButton->setToolTip(QString::fromStdString(folder));
    // The kit's versions and the player are looked at again with it.
    int expected = 0;
    // Requests a scan only if none is pending: the exchange turns 0 into 1 and the event is set
    // once. If the value is already 1, that scan is still to come and no second one is needed.
    // Without a live watch thread nothing is requested.
    if (m_watchThreadAlive && m_scanPending.compare_exchange_strong(expected, 1)) m_scanRequestEvent.Set();
}
