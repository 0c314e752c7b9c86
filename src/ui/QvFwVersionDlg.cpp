#include "ui/QvFwVersionDlg.h"

#include <QDir>
#include <QGroupBox>
#include <QHeaderView>
#include <QPushButton>
#include <QScrollBar>
#include <QShowEvent>
#include <QStyle>
#include <QTreeWidget>

#include "config/QvConfigInfo.h"
#include "foundation/QvFormat.h"
#include "foundation/QvVersionInfo.h"
#include "resources/QvResource.h"
#include "ui/QvUpdaterDlg.h"
#include "ui_QvFwVersionDlg.h"

CQvFwVersionDlg::CQvFwVersionDlg(const CQvVersionInfoPtrArray* current, const CQvVersionInfoPtrArray* upgrade,
                                 CQvConfigInfo* config, CQvResource* resource, QWidget* parent)
    : QDialog(parent), m_current(current), m_upgrade(upgrade), m_config(config), m_resource(resource) {
    Ui::QvFwVersionDlgForm form;
    form.setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    m_currentList = qobject_cast<QTreeWidget*>(Control(1052));
    m_upgradeList = qobject_cast<QTreeWidget*>(Control(1053));
    if (auto* ok = qobject_cast<QPushButton*>(Control(1))) connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    resize(610, 380);
    OnInitDialog();
}

QWidget* CQvFwVersionDlg::Control(int id) const { return QvFindControl(this, id); }

bool CQvFwVersionDlg::OnInitDialog() {
    auto text = [this](std::uint32_t id) {
        std::string t;
        if (m_resource) m_resource->GetString(id, t);
        return QString::fromStdString(t);
    };
    setWindowTitle(text(3154));
    if (auto* g = qobject_cast<QGroupBox*>(Control(1051))) g->setTitle(text(3148));
    if (auto* g = qobject_cast<QGroupBox*>(Control(1054))) g->setTitle(text(3151));
    if (auto* ok = qobject_cast<QPushButton*>(Control(1))) ok->setText(text(3155));
    for (QTreeWidget* list : {m_currentList, m_upgradeList}) {
        if (!list) continue;
        list->setRootIsDecorated(false);
        list->setSortingEnabled(false);
        list->setSelectionBehavior(QAbstractItemView::SelectRows);
        list->setAllColumnsShowFocus(true);
        list->header()->setSectionsClickable(false);
        list->header()->setStretchLastSection(false);
        list->setEnabled(true);
    }
    if (m_currentList) m_currentList->setHeaderLabels({text(1161), text(1162)});
    if (m_upgradeList) m_upgradeList->setHeaderLabels({text(1161), text(1162), text(1163)});
    SizeColumns();

    std::uint8_t count = 0;
    std::uint8_t first = 0;
    if (m_config) {
        m_config->CountSystemDrives(count);
        m_config->FindFirstSystemEntry(first);
    }
    for (std::uint8_t i = 0; i < count; ++i) AddComponentRow(static_cast<std::uint8_t>(first + i));
    return true;
}

void CQvFwVersionDlg::SizeColumns() {
    const int scroll = style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    if (m_currentList) {
        const int w = m_currentList->viewport()->width();
        const int c0 = static_cast<int>(w * 0.5);
        m_currentList->setColumnWidth(0, c0);
        m_currentList->setColumnWidth(1, w - c0 - scroll);
    }
    if (m_upgradeList) {
        const int w2 = m_upgradeList->viewport()->width();
        const int c0 = static_cast<int>(w2 * 0.27);
        const int c1 = static_cast<int>(w2 * 0.2);
        m_upgradeList->setColumnWidth(0, c0);
        m_upgradeList->setColumnWidth(1, c1);
        m_upgradeList->setColumnWidth(2, w2 - c0 - c1 - scroll);
    }
}

void CQvFwVersionDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The lists know their real width only once the dialog is laid out.
    SizeColumns();
}

void CQvFwVersionDlg::AddComponentRow(std::uint8_t entry) {
    std::string currentText = "0.0.0";
    std::string upgradeText = "0.0.0";
    const std::string dir = QDir::currentPath().toStdString();
    std::string fileName;
    std::string description;
    std::uint8_t first = 0;
    if (m_config) {
        m_config->GetDriveFileName(entry, fileName);
        m_config->GetDriveDescription(entry, description);
        m_config->FindFirstSystemEntry(first);
    }
    const std::uint32_t index = static_cast<std::uint8_t>(entry - first);
    const CQvVersionInfo* current = m_current ? m_current->Get(index) : nullptr;
    const CQvVersionInfo* upgrade = m_upgrade ? m_upgrade->Get(index) : nullptr;
    std::string path = dir + "/" + fileName;
    if (current) currentText = current->ToText();
    if (upgrade) upgradeText = upgrade->ToText();
    if (upgrade && upgrade->GetBoundImage() != 0) path = QvFormat("< %s >", fileName.c_str());
    if (m_currentList)
        new QTreeWidgetItem(m_currentList, {QString::fromStdString(description), QString::fromStdString(currentText)});
    if (m_upgradeList)
        new QTreeWidgetItem(m_upgradeList, {QString::fromStdString(description), QString::fromStdString(upgradeText),
                                            QString::fromStdString(path)});
}
