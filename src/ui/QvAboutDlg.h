// The About box: the product's caption, its about line and notice, and the version.
#pragma once

#include <QDialog>

class CQvConfigInfo;
class CQvResource;

class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    CAboutDlg(CQvConfigInfo* config, CQvResource* resource, QWidget* parent = nullptr);
    QWidget* Control(int id) const;
};
