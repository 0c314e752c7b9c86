#include "ui/QvAboutDlg.h"

#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QStyle>

#include "config/QvConfigInfo.h"
#include "resources/QvResource.h"
#include "ui/QvAppIcon.h"
#include "ui/QvUpdaterDlg.h"
#include "ui_QvAboutDlg.h"

CAboutDlg::CAboutDlg(CQvConfigInfo* config, CQvResource* resource, QWidget* parent) : QDialog(parent) {
    Ui::QvAboutDlgForm form;
    form.setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    std::string text;
    if (resource && resource->GetString(4004, text) == QV_OK) setWindowTitle(QString::fromStdString(text));
    auto set = [this](int id, const std::string& t) {
        if (auto* l = qobject_cast<QLabel*>(Control(id))) l->setText(QString::fromStdString(t));
    };
    if (config) {
        text.clear();
        config->GetAboutLine(text);
        set(1007, text);
        text.clear();
        config->GetNoticeText(text);
        set(1006, text);
    }
    if (resource) {
        text.clear();
        resource->GetVersionText(text);
        set(1016, text);
    }
    if (auto* icon = qobject_cast<QLabel*>(Control(1005)))
        icon->setPixmap(QvPaintAppIcon(32));
    if (auto* l = qobject_cast<QLabel*>(Control(1006))) l->setWordWrap(true);
    if (auto* ok = qobject_cast<QPushButton*>(Control(1))) {
        if (resource && resource->GetString(3155, text) == QV_OK) ok->setText(QString::fromStdString(text));
        connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    }
    if (QLayout* l = layout()) l->setSizeConstraint(QLayout::SetFixedSize);
}

QWidget* CAboutDlg::Control(int id) const { return QvFindControl(this, id); }
