// The firmware version dialog: for each firmware component, the version on the player and
// the version the update would write, with the file that holds it.
#pragma once

#include <QDialog>
#include <cstdint>

class CQvConfigInfo;
class CQvResource;
class CQvVersionInfoPtrArray;
class QTreeWidget;

class CQvFwVersionDlg : public QDialog {
    Q_OBJECT
public:
    // Neither record set is owned; either may be null.
    CQvFwVersionDlg(const CQvVersionInfoPtrArray* current, const CQvVersionInfoPtrArray* upgrade,
                    CQvConfigInfo* config, CQvResource* resource, QWidget* parent = nullptr);
    QWidget* Control(int id) const;
    QTreeWidget* CurrentList() const { return m_currentList; }
    QTreeWidget* UpgradeList() const { return m_upgradeList; }

    bool OnInitDialog();
    void AddComponentRow(std::uint8_t entry);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void SizeColumns();

    const CQvVersionInfoPtrArray* m_current;
    const CQvVersionInfoPtrArray* m_upgrade;
    CQvConfigInfo* m_config;
    CQvResource* m_resource;
    QTreeWidget* m_currentList = nullptr;
    QTreeWidget* m_upgradeList = nullptr;
};
