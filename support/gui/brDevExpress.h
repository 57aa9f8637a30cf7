// TbrDevExpress: helpers for the console's grid views (hit test, column lookups, search, empty records,
// popup menus, export), stored view layouts, ready-made date filters and the sort order as XML.
#pragma once

#include "support/gui/brGridView.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QPoint>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QMenu;
class QPushButton;

// Hit-test codes of a point in a grid view.
enum TcxGridHitTestCode {
    htNone = 0,
    htGridArea = 100,           // the empty area of the view (below or beside the rows)
    htColumnHeader = 106,       // a column header
    htRecordCell = 107,         // a data cell
    htRowIndicator = 111,       // the indicator to the left of a row
    htHeaderRowIndicator = 112, // the cell above the row indicators
};

struct TcxCustomGridHitTest {
    int HitTestCode = htNone;
    int RowIndex = -1;
    int ColumnIndex = -1;
};

// One stored default layout: the layout key and the layout bytes.
class TbrDevExpressObject {
public:
    QString Name;
    QByteArray AStream;
    // Copies Name and the bytes of AStream.
    void Assign(const TbrDevExpressObject& source) {
        Name = source.Name;
        AStream = source.AStream;
    }
};

class TbrDevExpressObjects {
public:
    TbrDevExpressObject* Add();
    TbrDevExpressObject* Insert(int index);
    // The LAST item whose name equals AName without regard to ASCII case; nullptr when none.
    TbrDevExpressObject* FindByName(const QString& AName) const;
    TbrDevExpressObject* Tables(int index) const { return items_.at(static_cast<size_t>(index)).get(); }
    void SetTables(int index, const TbrDevExpressObject& item) { Tables(index)->Assign(item); }
    int Count() const { return static_cast<int>(items_.size()); }
    void Assign(const TbrDevExpressObjects& source);
    void Clear() { items_.clear(); }

private:
    std::vector<std::unique_ptr<TbrDevExpressObject>> items_;
};

struct TbrDevGridSettings {
    int32_t Version = 1;
};

class TbrDevExpress : public QObject {
    Q_OBJECT
public:
    explicit TbrDevExpress(QObject* owner = nullptr);
    ~TbrDevExpress() override;

    // Names the per-user layout store of this component (see LayoutFileName); empty after creation.
    QString RegistryKey;
    // The per-user INI file that holds the stored layouts. Default: <user config
    // folder>/Pendrix/vylayouter.ini.
    QString LayoutFileName;
    // The clock of the date filters (the current local date and time by default).
    std::function<QDateTime()> Now;

    TbrDevExpressObjects& DevExpressObjects() { return objects_; }
    void SetDevExpressObjects(const TbrDevExpressObjects& objects) { objects_.Assign(objects); }

    // --- grid helpers ---
    static TcxCustomGridHitTest GetClicked(QObject* sender);
    // The hit test of a point in screen coordinates.
    static TcxCustomGridHitTest HitTestAt(QTableView* view, const QPoint& globalPos);
    static TbrDataSet* GetParentDataSet(QObject* sender);
    QString GetFirstSortedColumn(TbrGridView* view, int32_t& index);
    QString GetFirstSortedColumn(TbrGridView* view);
    bool SearchColumn(TbrGridView* view, const QVariant& str) noexcept;
    bool SearchColumn(TbrGridView* view, int32_t colIndex, const QVariant& str);
    static TbrGridColumn* ColumnByCaption(TbrGridView* view, const QString& caption);
    int32_t GetColumnIndex(TbrGridView* view, const QString& fieldName);
    static void AddEmptyLine(TbrGridView* view);
    void AddEmptyPost(TbrDataSet* dataSet);
    static void ShowCustomization(TbrGridView* view);
    // Aligns a shown menu's right edge with the button's right edge.
    static void ShowSkinnedPopUpMenu(QMenu* menu, QWidget* button);
    // Keeps a menu right-aligned with the button every time it is shown.
    static void AlignPopUpMenuWith(QMenu* menu, QWidget* button);
    // From a mouse event of sender: opens the menu at sender's bottom-right corner (modal, own loop).
    static void PopUpSkinnedMenu(QWidget* sender, Qt::MouseButton button, Qt::KeyboardModifiers shift, int x,
                                 int y, QMenu* menu);
    // Asks for a file name and exports the view's records: .xlsx as XLSX, anything else as XLS.
    void ExportToExcel(TbrGridView* grid);

    // --- stored layouts ---
    void SaveStoredProperties(TbrGridView* view) noexcept;
    void SaveStoredProperties(TbrGridView* view, const QString& formName) noexcept;
    void SaveStoredProperties(TbrGridView* view, const TbrDevGridSettings& settings);
    void SaveStoredProperties(TbrGridView* view, const QString& formName, const TbrDevGridSettings& settings);
    void LoadStoredProperties(TbrGridView* view);
    void LoadStoredProperties(TbrGridView* view, TbrDevGridSettings& settings);
    void LoadStoredProperties(TbrGridView* view, const QString& formName);
    void LoadStoredProperties(TbrGridView* view, const QString& formName, TbrDevGridSettings& settings);
    void ResetProperties(TbrGridView* view);
    void ResetProperties(TbrGridView* view, const QString& formName);
    void GetStoredProperties(TbrGridView* sender, QStringList& properties);
    // The layout key of a view: RegistryKey\cxViews\<normalised form name>\<view name>.
    QString LayoutKey(TbrGridView* view, const QString& formName) const;
    static QString NormalizeFormName(const QString& name);
    // The name of the window that holds the view (empty when there is none).
    static QString FormNameOf(TbrGridView* view);

    // --- date filters ---
    void InitGridView(TbrGridView* view);
    void DateGetFilterValues(TbrGridColumn* sender, TcxDataFilterValueList& valueList);
    void DateUserFiltering(TbrGridColumn* sender, const QVariant& value, const QString& displayText);
    static const QStringList& DateFilterTexts();

    // --- sort order as XML ---
    QString ViewSortToXML(TbrGridView* view);
    void SetViewSortFromXML(TbrGridView* view, const QString& xmlText);

private:
    void EnsureRegistryKey() const;

    TbrDevExpressObjects objects_;
};
