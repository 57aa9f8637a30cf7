// A data-bound grid view on QTableView: a dataset of typed fields and records, columns bound to fields by
// name, a data controller that orders (grouping, multi-column sorting) and filters the records.
#pragma once

#include <QAbstractTableModel>
#include <QDateTime>
#include <QPointer>
#include <QTableView>
#include <QVariant>
#include <functional>
#include <memory>
#include <vector>

enum TFieldType { ftUnknown, ftString, ftInteger, ftFloat, ftBoolean, ftDate, ftDateTime };

// What a cell shows for a value: dates as yyyy-MM-dd, date-times as yyyy-MM-dd HH:mm:ss, others unchanged.
QVariant GridDisplayValue(const QVariant& value);

struct TbrField {
    QString FieldName;
    TFieldType DataType = ftString;
};

// Records of typed fields with a current record. Append adds a record in insert state; Post ends it.
class TbrDataSet : public QObject {
    Q_OBJECT
public:
    enum TDataSetState { dsBrowse, dsInsert };
    explicit TbrDataSet(std::vector<TbrField> fields, QObject* parent = nullptr);

    const std::vector<TbrField>& Fields() const { return fields_; }
    // The field of that name, compared without regard to case; nullptr when there is none.
    const TbrField* FindField(const QString& name) const;
    int FieldIndex(const QString& name) const;
    int RecordCount() const { return static_cast<int>(records_.size()); }
    bool IsEmpty() const { return records_.empty(); }
    QVariant Value(int record, int field) const;
    void SetValue(int record, int field, const QVariant& value);
    void AppendRecord(const QVariantList& values);

    int RecNo() const { return recNo_; }
    void SetRecNo(int record);
    // Moves to the first record whose field equals value exactly; false (and no move) when none does.
    bool Locate(const QString& fieldName, const QVariant& value);
    void Append();
    void Post();
    TDataSetState State() const { return state_; }
    bool ReadOnly = false;

signals:
    void RecordsChanged();
    void CurrentChanged(int record);

private:
    std::vector<TbrField> fields_;
    std::vector<QVariantList> records_;
    int recNo_ = -1;
    TDataSetState state_ = dsBrowse;
};

enum TdxSortOrder { soNone, soAscending, soDescending };

enum TcxDataFilterValueListItemKind { fviAll, fviCustom, fviBlanks, fviNonBlanks, fviUser, fviValue };
struct TbrFilterValueItem {
    TcxDataFilterValueListItemKind Kind;
    QVariant Value;
    QString DisplayText;
};
// The entries of a column's filter list.
struct TcxDataFilterValueList {
    std::vector<TbrFilterValueItem> Items;
    bool NoSorting = false;
    void Add(TcxDataFilterValueListItemKind kind, const QVariant& value, const QString& displayText,
             bool noSorting) {
        Items.push_back({kind, value, displayText});
        NoSorting = NoSorting || noSorting;
    }
};

class TbrGridView;

class TbrGridColumn {
public:
    QString Name;
    QString Caption;
    QString FieldName;
    bool Visible = true;
    int Width = 100;
    int SortIndex = -1;
    TdxSortOrder SortOrder = soNone;
    int GroupIndex = -1;
    Qt::Alignment AlignmentHorz = Qt::AlignLeft;
    std::function<void(TbrGridColumn*, TcxDataFilterValueList&)> OnGetFilterValues;
    std::function<void(TbrGridColumn*, const QVariant&, const QString&)> OnUserFiltering;

    TbrGridView* GridView() const { return view_; }
    // Position among all columns of the view, hidden ones included.
    int Index() const { return index_; }
    // The bound field of the view's dataset; nullptr without one.
    const TbrField* Field() const;

private:
    friend class TbrGridView;
    TbrGridView* view_ = nullptr;
    int index_ = 0;
};

enum TcxFilterBoolOperatorKind { fboAnd, fboOr };
enum TcxFilterOperatorKind { foEqual, foNotEqual, foLess, foLessEqual, foGreater, foGreaterEqual };
struct TbrFilterCondition {
    TbrGridColumn* Column;
    TcxFilterOperatorKind Operator;
    QVariant Value;
    QString DisplayValue;
};
struct TbrDataFilter {
    TcxFilterBoolOperatorKind BoolOperatorKind = fboAnd;
    std::vector<TbrFilterCondition> Conditions;
    void Clear() {
        Conditions.clear();
        BoolOperatorKind = fboAnd;
    }
    void AddItem(TbrGridColumn* column, TcxFilterOperatorKind op, const QVariant& value,
                 const QString& displayValue) {
        Conditions.push_back({column, op, value, displayValue});
    }
};

// The view's records in display order: grouping first, then the sorted columns, filtered.
class TbrDataController : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit TbrDataController(TbrGridView* view);
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;

    // Rebuilds the order and filtering of the records.
    void Refresh();
    int RecordCount() const { return static_cast<int>(rows_.size()); }
    int RecordOfRow(int row) const;
    int RowOfRecord(int record) const;
    int FocusedRowIndex() const;
    void SetFocusedRowIndex(int row);
    void GotoFirst();
    // The text the view shows for a record and column.
    QString DisplayText(int row, int column) const;
    // Finds the first row from the top whose text in the item starts with text (case ignored) and focuses it.
    bool IncrementalSearch(int itemIndex, const QString& text);
    void ClearGrouping();
    TbrDataFilter& Filter() { return filter_; }

private:
    bool Passes(int record) const;
    TbrGridView* view_;
    std::vector<int> rows_;
    TbrDataFilter filter_;
};

// Options of the view (the names of the stored layout's view properties).
struct TbrGridViewOptions {
    bool Editing = true;         // data: the records may be edited
    bool GroupBySorting = false; // customize: the first sorted column is also grouped
    bool Footer = false;
    bool GroupByBox = false;
    bool GroupFooters = false;
    bool NewItemRow = false;
};

class TbrGridView : public QTableView {
    Q_OBJECT
public:
    explicit TbrGridView(const QString& name, QWidget* parent = nullptr);
    ~TbrGridView() override;

    TbrGridColumn* CreateColumn(const QString& name, const QString& caption, const QString& fieldName);
    int ColumnCount() const { return static_cast<int>(columns_.size()); }
    TbrGridColumn* Column(int index) const { return columns_.at(static_cast<size_t>(index)).get(); }
    // The first column bound to that field name (case ignored); nullptr when none.
    TbrGridColumn* GetColumnByFieldName(const QString& fieldName) const;
    std::vector<TbrGridColumn*> VisibleColumnsInDisplayOrder() const;
    // The sorted columns in sort order (grouped columns included).
    std::vector<TbrGridColumn*> SortedItems() const;
    void ClearSorting();

    void SetDataSet(TbrDataSet* dataSet);
    TbrDataSet* DataSet() const { return dataSet_; }
    TbrDataController* DataController() const { return controller_; }
    TbrGridViewOptions Options;
    std::function<void(TbrGridView*, QStringList&)> OnGetStoredProperties;

    // Pushes the columns' captions, visibility, widths and order into the table and reorders the records.
    void ApplyColumns();
    // Reads widths and visibility back from the table (after the user changed them).
    void SyncFromTable();
    void BeginUpdate();
    void EndUpdate();
    bool IsUpdateLocked() const { return updateLock_ > 0; }

    int TopRecordIndex() const;
    void SetTopRecordIndex(int row);
    int VisibleRowCount() const;

    // The column's filter list: the handler's entries, then the distinct values.
    TcxDataFilterValueList FilterValues(TbrGridColumn* column) const;
    // A pick in the filter list: a user entry goes to the column's handler, a value filters on it.
    void PickFilterValue(TbrGridColumn* column, const TbrFilterValueItem& item);

    QWidget* CustomizationForm() const { return customization_; }
    void ShowCustomizationForm();

    // The active filter as the user reads it, empty without one: each condition as the column's caption, the
    // operator and the condition's display value, joined by "och" (or "eller").
    QString FilterText() const;
    // Removes every condition of the filter; all records show again.
    void ClearFilter();
    // The bar under the records that shows the active filter and a button that clears it; hidden without one.
    QWidget* FilterBar() const { return filterBar_; }

protected:
    void updateGeometries() override;

private:
    friend class TbrDataController;
    void UpdateFilterBar();
    void PlaceFilterBar();
    void HeaderClicked(int section);
    void HeaderMenu(const QPoint& pos);
    std::vector<std::unique_ptr<TbrGridColumn>> columns_;
    QPointer<TbrDataSet> dataSet_; // the view may outlive it: it then shows no records
    TbrDataController* controller_;
    QWidget* customization_ = nullptr;
    QWidget* filterBar_ = nullptr;
    class QLabel* filterLabel_ = nullptr;
    int filterBarHeight_ = 0;
    int updateLock_ = 0;
    bool syncingCurrent_ = false;
};
