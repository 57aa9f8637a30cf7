/*
 * Holds the data behind the console's grid views and shows it: TbrDataSet keeps the fields, the
 * records and the current record number; TbrDataController is the Qt table model that maps view
 * rows to record indices; TbrGridView is the table widget that owns the columns, the controller
 * and a filter bar. Controller::Refresh rebuilds the row list by filtering, then grouping and
 * sorting. It runs when the records change, when columns are applied and when a filter is picked
 * or cleared. The view and the dataset keep their current record in step through signals, and
 * syncingCurrent_ stops each side from echoing the other's change back.
 */
#include "support/gui/brGridView.h"

#include <QCheckBox>
#include <QDialog>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <set>

// Dates become ISO-style text such as 2023-04-05, so display text, incremental search and
// sort-free comparisons of text all see one fixed form whatever the locale.
QVariant GridDisplayValue(const QVariant& value) {
    if (value.typeId() == QMetaType::QDate)
        return value.toDate().toString(QStringLiteral("yyyy-MM-dd"));
    if (value.typeId() == QMetaType::QDateTime)
        return value.toDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    return value;
}

// ---------------------------------------------------------------- dataset

TbrDataSet::TbrDataSet(std::vector<TbrField> fields, QObject* parent)
    : QObject(parent), fields_(std::move(fields)) {}

// The lookup ignores case, as FieldIndex does, and returns a pointer into fields_.
const TbrField* TbrDataSet::FindField(const QString& name) const {
    const int i = FieldIndex(name);
    return i < 0 ? nullptr : &fields_[static_cast<size_t>(i)];
}

int TbrDataSet::FieldIndex(const QString& name) const {
    for (size_t i = 0; i < fields_.size(); ++i)
        if (fields_[i].FieldName.compare(name, Qt::CaseInsensitive) == 0)
            return static_cast<int>(i);
    return -1;
}

// Both indexes are checked with at(), so an out-of-range record or field throws or asserts instead
// of reading past the end.
QVariant TbrDataSet::Value(int record, int field) const {
    return records_.at(static_cast<size_t>(record)).at(field);
}

void TbrDataSet::SetValue(int record, int field, const QVariant& value) {
    records_.at(static_cast<size_t>(record))[field] = value;
    emit RecordsChanged();
}

// Short value lists are padded with null values up to the field count, so every record has a slot
// for each field. The first record added becomes current without a CurrentChanged signal.
void TbrDataSet::AppendRecord(const QVariantList& values) {
    QVariantList rec = values;
    while (rec.size() < static_cast<qsizetype>(fields_.size()))
        rec.push_back(QVariant());
    records_.push_back(rec);
    if (recNo_ < 0)
        recNo_ = 0;
    emit RecordsChanged();
}

void TbrDataSet::SetRecNo(int record) {
    // The same record, a negative number and numbers past the end are ignored, so CurrentChanged
    // fires only on a real move.
    if (record == recNo_ || record < 0 || record >= RecordCount())
        return;
    recNo_ = record;
    emit CurrentChanged(recNo_);
}

bool TbrDataSet::Locate(const QString& fieldName, const QVariant& value) {
    const int f = FieldIndex(fieldName);
    if (f < 0)
        throw std::runtime_error("Fältet " + fieldName.toStdString() + " finns inte");
    for (int r = 0; r < RecordCount(); ++r) {
        const QVariant& v = records_[static_cast<size_t>(r)][f];
        // Null values never match, so locating a null value always returns false.
        if (!v.isNull() && v == value) {
            // recNo_ is reset first so that SetRecNo always emits CurrentChanged, even when the
            // found record is already current; the view then refocuses it.
            recNo_ = -1;
            SetRecNo(r);
            return true;
        }
    }
    return false;
}

void TbrDataSet::Append() {
    if (ReadOnly)
        throw std::runtime_error("Datamängden är skrivskyddad");
    AppendRecord({});
    state_ = dsInsert;
    // As in Locate, clearing recNo_ forces SetRecNo to emit CurrentChanged for the new last
    // record.
    recNo_ = -1;
    SetRecNo(RecordCount() - 1);
}

void TbrDataSet::Post() {
    state_ = dsBrowse;
}

// ---------------------------------------------------------------- column

const TbrField* TbrGridColumn::Field() const {
    // nullptr when the column has no view, the view has no dataset, or the column is unbound.
    if (!view_ || !view_->DataSet() || FieldName.isEmpty())
        return nullptr;
    return view_->DataSet()->FindField(FieldName);
}

// ---------------------------------------------------------------- data controller

namespace {
// Nulls order before every other value and two nulls are equal. Values QVariant cannot order, such
// as a string against a number, fall back to a locale-aware comparison of their text.
int CompareValues(const QVariant& a, const QVariant& b) {
    if (a.isNull() || b.isNull())
        return a.isNull() == b.isNull() ? 0 : (a.isNull() ? -1 : 1);
    const QPartialOrdering o = QVariant::compare(a, b);
    if (o == QPartialOrdering::Less)
        return -1;
    if (o == QPartialOrdering::Greater)
        return 1;
    if (o == QPartialOrdering::Equivalent)
        return 0;
    return QString::localeAwareCompare(a.toString(), b.toString());
}

// A date field's value compared as a date-time (00:00 for a date).
QVariant Comparable(const QVariant& v) {
    // This lets a date field be compared with a date-time filter value: a date of 5 becomes 5 at
    // 00:00, so it is equal to a filter of 5 at 00:00 and less than 5 at 12:00.
    if (v.typeId() == QMetaType::QDate)
        return QDateTime(v.toDate(), QTime(0, 0));
    return v;
}
} // namespace

TbrDataController::TbrDataController(TbrGridView* view) : QAbstractTableModel(view), view_(view) {}

int TbrDataController::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TbrDataController::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : view_->ColumnCount();
}

QString TbrDataController::DisplayText(int row, int column) const {
    const QVariant v = data(index(row, column), Qt::DisplayRole);
    return v.toString();
}

// The view row is mapped through rows_ to the record, so sorting and filtering change which record
// each row shows without touching the dataset.
QVariant TbrDataController::data(const QModelIndex& idx, int role) const {
    if (!idx.isValid() || !view_->DataSet())
        return {};
    TbrGridColumn* col = view_->Column(idx.column());
    const int f = view_->DataSet()->FieldIndex(col->FieldName);
    // Columns with no field name or a name unknown to the dataset show as empty cells.
    if (f < 0 || col->FieldName.isEmpty())
        return {};
    const QVariant v = view_->DataSet()->Value(RecordOfRow(idx.row()), f);
    if (role == Qt::DisplayRole)
        return GridDisplayValue(v);
    if (role == Qt::EditRole)
        return v;
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(col->AlignmentHorz | Qt::AlignVCenter);
    return {};
}

QVariant TbrDataController::headerData(int section, Qt::Orientation orientation, int role) const {
    // A carriage return in a caption is a line break: the header grows to show every line.
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section < view_->ColumnCount())
        return QString(view_->Column(section)->Caption).replace('\r', '\n');
    if (orientation == Qt::Vertical && role == Qt::DisplayRole)
        return QString();
    return QAbstractTableModel::headerData(section, orientation, role);
}

Qt::ItemFlags TbrDataController::flags(const QModelIndex& idx) const {
    Qt::ItemFlags f = QAbstractTableModel::flags(idx);
    // Cells are editable only when the view allows editing and a writable dataset is attached.
    if (view_->Options.Editing && view_->DataSet() && !view_->DataSet()->ReadOnly)
        f |= Qt::ItemIsEditable;
    return f;
}

bool TbrDataController::setData(const QModelIndex& idx, const QVariant& value, int role) {
    if (role != Qt::EditRole || !idx.isValid() || !view_->DataSet())
        return false;
    const int f = view_->DataSet()->FieldIndex(view_->Column(idx.column())->FieldName);
    if (f < 0)
        return false;
    view_->DataSet()->SetValue(RecordOfRow(idx.row()), f, value);
    return true;
}

// rows_ holds record indices in display order; out-of-range rows map to -1.
int TbrDataController::RecordOfRow(int row) const {
    return row >= 0 && row < RecordCount() ? rows_[static_cast<size_t>(row)] : -1;
}

// This is a linear search, so the cost grows with the number of shown rows.
int TbrDataController::RowOfRecord(int record) const {
    const auto it = std::find(rows_.begin(), rows_.end(), record);
    return it == rows_.end() ? -1 : static_cast<int>(it - rows_.begin());
}

// A condition on an unknown field or a null value is never met. For AND the first unmet condition
// rejects the record; for OR the first met one accepts it. After the loop AND means every
// condition held and OR means none did. Example: OR with a value of 3 against = 5 and < 4 fails
// the first and passes the second, so the record is kept.
bool TbrDataController::Passes(int record) const {
    if (filter_.Conditions.empty())
        return true;
    TbrDataSet* ds = view_->DataSet();
    for (const TbrFilterCondition& c : filter_.Conditions) {
        const int f = ds->FieldIndex(c.Column->FieldName);
        bool ok = false;
        if (f >= 0) {
            const QVariant v = Comparable(ds->Value(record, f));
            const int cmp = CompareValues(v, Comparable(c.Value));
            if (!v.isNull()) {
                switch (c.Operator) {
                case foEqual:
                    ok = cmp == 0;
                    break;
                case foNotEqual:
                    ok = cmp != 0;
                    break;
                case foLess:
                    ok = cmp < 0;
                    break;
                case foLessEqual:
                    ok = cmp <= 0;
                    break;
                case foGreater:
                    ok = cmp > 0;
                    break;
                case foGreaterEqual:
                    ok = cmp >= 0;
                    break;
                }
            }
        }
        if (filter_.BoolOperatorKind == fboAnd && !ok)
            return false;
        if (filter_.BoolOperatorKind == fboOr && ok)
            return true;
    }
    return filter_.BoolOperatorKind == fboAnd;
}

void TbrDataController::Refresh() {
    // The focused record is saved before the reset, because beginResetModel drops the current
    // index.
    const int focusedRecord = RecordOfRow(FocusedRowIndex());
    beginResetModel();
    rows_.clear();
    TbrDataSet* ds = view_->DataSet();
    if (ds) {
        for (int r = 0; r < ds->RecordCount(); ++r)
            if (Passes(r))
                rows_.push_back(r);
        // Grouped columns first (by group index), then the sorted ones (by sort index).
        std::vector<TbrGridColumn*> keys;
        // A grouped column sorts ascending unless its SortOrder is descending, even when it has no
        // sort order of its own.
        for (int i = 0; i < view_->ColumnCount(); ++i)
            if (view_->Column(i)->GroupIndex >= 0)
                keys.push_back(view_->Column(i));
        std::stable_sort(keys.begin(), keys.end(),
                         [](TbrGridColumn* a, TbrGridColumn* b) { return a->GroupIndex < b->GroupIndex; });
        // Grouped columns are skipped here because they are already keys, so no column is compared
        // twice.
        for (TbrGridColumn* c : view_->SortedItems())
            if (c->GroupIndex < 0)
                keys.push_back(c);
        std::vector<std::pair<int, bool>> fieldKeys;
        for (TbrGridColumn* c : keys)
            if (const int f = ds->FieldIndex(c->FieldName); f >= 0)
                fieldKeys.push_back({f, c->SortOrder == soDescending});
        // Columns without a known field are dropped from the keys. The stable sort keeps record
        // order among rows whose keys are all equal, so unsorted views show records as stored.
        std::stable_sort(rows_.begin(), rows_.end(), [&](int a, int b) {
            for (auto [f, desc] : fieldKeys) {
                const int cmp = CompareValues(ds->Value(a, f), ds->Value(b, f));
                if (cmp != 0)
                    return desc ? cmp > 0 : cmp < 0;
            }
            return false;
        });
    }
    endResetModel();
    view_->UpdateFilterBar();
    // If the focused record was filtered out, focus falls back to the dataset's current record.
    // When neither is shown, no row gets focus.
    int row = RowOfRecord(focusedRecord);
    if (row < 0 && ds)
        row = RowOfRecord(ds->RecNo());
    if (row >= 0)
        SetFocusedRowIndex(row);
}

int TbrDataController::FocusedRowIndex() const {
    const QModelIndex i = view_->currentIndex();
    return i.isValid() ? i.row() : -1;
}

void TbrDataController::SetFocusedRowIndex(int row) {
    if (row < 0 || row >= RecordCount())
        return;
    // The current column is kept. Without one, focus goes to the first visible column in display
    // order, or to column 0 when no column is visible.
    int column = view_->currentIndex().isValid() ? view_->currentIndex().column() : -1;
    if (column < 0) {
        const auto visible = view_->VisibleColumnsInDisplayOrder();
        column = visible.empty() ? 0 : visible.front()->Index();
    }
    view_->setCurrentIndex(index(row, column));
}

void TbrDataController::GotoFirst() {
    SetFocusedRowIndex(0);
}

// The first row in display order whose display text starts with text (ignoring case) gets focus
// and becomes the only selected row. Dates match by their yyyy-MM-dd form.
bool TbrDataController::IncrementalSearch(int itemIndex, const QString& text) {
    for (int row = 0; row < RecordCount(); ++row)
        if (DisplayText(row, itemIndex).startsWith(text, Qt::CaseInsensitive)) {
            view_->setCurrentIndex(index(row, itemIndex));
            view_->selectionModel()->select(index(row, itemIndex),
                                            QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
            return true;
        }
    return false;
}

// Only group indexes are cleared; the caller must Refresh or ApplyColumns to re-sort the rows.
void TbrDataController::ClearGrouping() {
    for (int i = 0; i < view_->ColumnCount(); ++i)
        view_->Column(i)->GroupIndex = -1;
}

// ---------------------------------------------------------------- view

TbrGridView::TbrGridView(const QString& name, QWidget* parent)
    : QTableView(parent), controller_(new TbrDataController(this)) {
    setObjectName(name);
    setModel(controller_);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    verticalHeader()->setMinimumWidth(16);
    // Columns can be moved, so visual order may differ from column index;
    // VisibleColumnsInDisplayOrder reads the header to recover it.
    horizontalHeader()->setSectionsMovable(true);
    horizontalHeader()->setSectionsClickable(true);
    horizontalHeader()->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(horizontalHeader(), &QHeaderView::sectionClicked, this, &TbrGridView::HeaderClicked);
    connect(horizontalHeader(), &QHeaderView::customContextMenuRequested, this, &TbrGridView::HeaderMenu);
    // The filter bar is a child of the view, placed by PlaceFilterBar in a bottom viewport margin,
    // and hidden until a filter exists.
    filterBar_ = new QFrame(this);
    filterBar_->setObjectName(QStringLiteral("FilterBar"));
    static_cast<QFrame*>(filterBar_)->setFrameShape(QFrame::StyledPanel);
    auto* clear = new QToolButton(filterBar_);
    clear->setObjectName(QStringLiteral("FilterClear"));
    clear->setText(QStringLiteral("✕"));
    clear->setToolTip(QStringLiteral("Rensa filtret"));
    clear->setAutoRaise(true);
    connect(clear, &QToolButton::clicked, this, &TbrGridView::ClearFilter);
    filterLabel_ = new QLabel(filterBar_);
    filterLabel_->setObjectName(QStringLiteral("FilterText"));
    filterLabel_->setTextFormat(Qt::PlainText);
    auto* bar = new QHBoxLayout(filterBar_);
    bar->setContentsMargins(2, 1, 2, 1);
    bar->addWidget(clear);
    bar->addWidget(filterLabel_, 1);
    filterBar_->hide();
    // A row change made by the user moves the dataset's record. syncingCurrent_ is set while the
    // dataset drives the view, which keeps that echo from calling SetRecNo again.
    connect(selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current) {
                if (dataSet_ && current.isValid() && !syncingCurrent_)
                    dataSet_->SetRecNo(controller_->RecordOfRow(current.row()));
            });
}

TbrGridView::~TbrGridView() = default;

TbrGridColumn* TbrGridView::CreateColumn(const QString& name, const QString& caption,
                                         const QString& fieldName) {
    auto col = std::make_unique<TbrGridColumn>();
    col->Name = name;
    col->Caption = caption;
    col->FieldName = fieldName;
    col->view_ = this;
    // index_ is the column's position in columns_ and therefore its logical model column.
    col->index_ = ColumnCount();
    columns_.push_back(std::move(col));
    // Each new column refreshes the model at once, so adding many columns refreshes many times.
    ApplyColumns();
    return columns_.back().get();
}

// The first column bound to the field is returned; the match ignores case.
TbrGridColumn* TbrGridView::GetColumnByFieldName(const QString& fieldName) const {
    for (const auto& c : columns_)
        if (c->FieldName.compare(fieldName, Qt::CaseInsensitive) == 0)
            return c.get();
    return nullptr;
}

std::vector<TbrGridColumn*> TbrGridView::VisibleColumnsInDisplayOrder() const {
    std::vector<TbrGridColumn*> v;
    for (int visual = 0; visual < horizontalHeader()->count(); ++visual) {
        const int logical = horizontalHeader()->logicalIndex(visual);
        if (logical >= 0 && logical < ColumnCount() && Column(logical)->Visible)
            v.push_back(Column(logical));
    }
    return v;
}

// Only columns with both a sort index and a sort order count. The stable sort keeps column order
// among equal indexes.
std::vector<TbrGridColumn*> TbrGridView::SortedItems() const {
    std::vector<TbrGridColumn*> v;
    for (const auto& c : columns_)
        if (c->SortIndex >= 0 && c->SortOrder != soNone)
            v.push_back(c.get());
    std::stable_sort(v.begin(), v.end(),
                     [](TbrGridColumn* a, TbrGridColumn* b) { return a->SortIndex < b->SortIndex; });
    return v;
}

// Groups are cleared as well. Nothing is refreshed here; ApplyColumns must follow.
void TbrGridView::ClearSorting() {
    for (const auto& c : columns_) {
        c->SortIndex = -1;
        c->SortOrder = soNone;
        c->GroupIndex = -1;
    }
}

void TbrGridView::SetDataSet(TbrDataSet* dataSet) {
    // The old dataset's connections to this view are dropped, so a replaced dataset no longer
    // drives it.
    if (dataSet_)
        disconnect(dataSet_, nullptr, this, nullptr);
    dataSet_ = dataSet;
    if (dataSet_) {
        connect(dataSet_, &TbrDataSet::RecordsChanged, this, [this] {
            // Record changes made inside BeginUpdate/EndUpdate do not refresh the rows; the caller
            // must refresh afterwards.
            if (!IsUpdateLocked())
                controller_->Refresh();
        });
        connect(dataSet_, &TbrDataSet::CurrentChanged, this, [this](int record) {
            syncingCurrent_ = true;
            controller_->SetFocusedRowIndex(controller_->RowOfRecord(record));
            syncingCurrent_ = false;
        });
        connect(dataSet_, &QObject::destroyed, this, [this] { controller_->Refresh(); });
    }
    controller_->Refresh();
}

void TbrGridView::ApplyColumns() {
    // A column without a sort order loses its sort index, so SortedItems and the header indicator
    // agree.
    for (const auto& c : columns_)
        if (c->SortOrder == soNone)
            c->SortIndex = -1;
    // The refresh resets the model first, so the header knows the current column count before the
    // hidden flags and widths are set.
    controller_->Refresh();
    for (const auto& c : columns_) {
        setColumnHidden(c->index_, !c->Visible);
        if (c->Visible)
            setColumnWidth(c->index_, c->Width);
    }
    const auto sorted = SortedItems();
    horizontalHeader()->setSortIndicatorShown(!sorted.empty());
    // The header shows only the first sort key; further keys sort rows but have no indicator.
    if (!sorted.empty())
        horizontalHeader()->setSortIndicator(sorted.front()->Index(),
                                             sorted.front()->SortOrder == soDescending ? Qt::DescendingOrder
                                                                                       : Qt::AscendingOrder);
}

// This copies the table's state back into the columns after the user resizes or hides them. Hidden
// columns keep their last stored width.
void TbrGridView::SyncFromTable() {
    for (const auto& c : columns_) {
        c->Visible = !isColumnHidden(c->index_);
        if (c->Visible)
            c->Width = columnWidth(c->index_);
    }
}

void TbrGridView::BeginUpdate() {
    // Nested calls are counted, and only the outermost pair switches painting off and on again.
    if (updateLock_++ == 0)
        setUpdatesEnabled(false);
}

void TbrGridView::EndUpdate() {
    // An unmatched EndUpdate is ignored, so the counter never goes below zero.
    if (updateLock_ > 0 && --updateLock_ == 0) {
        setUpdatesEnabled(true);
        viewport()->update();
    }
}

int TbrGridView::TopRecordIndex() const {
    const int row = rowAt(0);
    return row < 0 ? 0 : row;
}

void TbrGridView::SetTopRecordIndex(int row) {
    // The view scrolls per item, so the scroll bar value is a row number.
    verticalScrollBar()->setValue(row);
}

int TbrGridView::VisibleRowCount() const {
    const int top = rowAt(0);
    if (top < 0)
        return 0;
    // Fully visible rows only: a row cut off at the bottom edge does not count.
    int bottom = rowAt(viewport()->height() - 1);
    if (bottom < 0)
        bottom = controller_->RecordCount() - 1;
    else if (rowViewportPosition(bottom) + rowHeight(bottom) > viewport()->height() && bottom > top)
        --bottom;
    return bottom - top + 1;
}

TcxDataFilterValueList TbrGridView::FilterValues(TbrGridColumn* column) const {
    TcxDataFilterValueList list;
    // Items from the column's handler come first. After them come the distinct non-null values of
    // every record, including filtered-out ones, in record order and matched by their text.
    if (column->OnGetFilterValues)
        column->OnGetFilterValues(column, list);
    std::set<QString> seen;
    if (dataSet_)
        if (const int f = dataSet_->FieldIndex(column->FieldName); f >= 0)
            for (int r = 0; r < dataSet_->RecordCount(); ++r) {
                const QVariant v = dataSet_->Value(r, f);
                if (!v.isNull() && seen.insert(v.toString()).second)
                    list.Items.push_back({fviValue, v, v.toString()});
            }
    return list;
}

void TbrGridView::PickFilterValue(TbrGridColumn* column, const TbrFilterValueItem& item) {
    // A user item leaves the filter to the column's handler. A value item replaces the whole
    // filter with one equality condition, and any other kind clears it.
    if (item.Kind == fviUser) {
        if (column->OnUserFiltering)
            column->OnUserFiltering(column, item.Value, item.DisplayText);
    } else if (item.Kind == fviValue) {
        controller_->Filter().Clear();
        controller_->Filter().AddItem(column, foEqual, item.Value, item.DisplayText);
    } else {
        controller_->Filter().Clear();
    }
    controller_->Refresh();
}

void TbrGridView::ShowCustomizationForm() {
    // The form and its check boxes are built only on the first call from the columns that exist
    // then; later calls show the same form again.
    if (!customization_) {
        auto* form = new QDialog(this, Qt::Tool);
        form->setObjectName(QStringLiteral("CustomizationForm"));
        form->setWindowTitle(QStringLiteral("Anpassa"));
        auto* layout = new QVBoxLayout(form);
        for (const auto& c : columns_) {
            auto* box = new QCheckBox(c->Caption, form);
            box->setObjectName(c->Name);
            box->setChecked(c->Visible);
            TbrGridColumn* col = c.get();
            connect(box, &QCheckBox::toggled, this, [this, col](bool on) {
                col->Visible = on;
                ApplyColumns();
            });
            layout->addWidget(box);
        }
        customization_ = form;
    }
    customization_->show();
    customization_->raise();
}

QString TbrGridView::FilterText() const {
    // The symbols are chosen by position from the condition's operator value.
    static const char* const operators[] = {"=", "<>", "<", "<=", ">", ">="};
    const TbrDataFilter& filter = controller_->Filter();
    QStringList parts;
    // Example: the conditions Antal = 5 and Namn <> x under AND become "Antal = 5 och Namn <> x".
    // A line break in a caption becomes a space.
    for (const TbrFilterCondition& c : filter.Conditions)
        parts << QStringLiteral("%1 %2 %3")
                     .arg(QString(c.Column->Caption).replace('\r', ' '),
                          QString::fromLatin1(operators[c.Operator]), c.DisplayValue);
    return parts.join(filter.BoolOperatorKind == fboAnd ? QStringLiteral(" och ")
                                                        : QStringLiteral(" eller "));
}

void TbrGridView::ClearFilter() {
    controller_->Filter().Clear();
    controller_->Refresh();
}

void TbrGridView::UpdateFilterBar() {
    if (!filterBar_)
        return;
    const QString text = FilterText();
    filterLabel_->setText(text);
    filterLabel_->setToolTip(text);
    filterBar_->setVisible(!text.isEmpty());
    // Only a change of height triggers updateGeometries; when the height is unchanged the bar is
    // just re-placed.
    const int height = text.isEmpty() ? 0 : filterBar_->sizeHint().height();
    if (height != filterBarHeight_) {
        filterBarHeight_ = height;
        updateGeometries();
    }
    PlaceFilterBar();
}

// The bar takes its room from the bottom of the records' area: a viewport margin below the records.
void TbrGridView::updateGeometries() {
    QTableView::updateGeometries(); // sets the margins of the headers and no bottom margin
    // The bottom margin is set again only when it differs, so the margin is not reset when it
    // already matches.
    QMargins m = viewportMargins();
    if (m.bottom() != filterBarHeight_) {
        m.setBottom(filterBarHeight_);
        setViewportMargins(m);
    }
    PlaceFilterBar();
}

void TbrGridView::PlaceFilterBar() {
    if (!filterBar_ || filterBarHeight_ == 0)
        return;
    const QRect records = viewport()->geometry();
    const QRect inside = contentsRect();
    // The bar starts one pixel below the records' area and spans the full inner width, which
    // covers the space the bottom margin leaves free.
    filterBar_->setGeometry(inside.left(), records.bottom() + 1, inside.width(), filterBarHeight_);
}

void TbrGridView::HeaderClicked(int section) {
    if (section < 0 || section >= ColumnCount())
        return;
    TbrGridColumn* col = Column(section);
    // A column that is descending or unsorted next sorts ascending; an ascending one turns
    // descending.
    const TdxSortOrder next = col->SortOrder == soAscending ? soDescending : soAscending;
    // A plain click makes the column the only non-grouped sort key. Shift-click on an unsorted
    // column adds it after the existing keys, and Shift-click on a sorted one only flips its
    // direction. Example: with A ascending at index 0, Shift-clicking B gives B index 1 ascending;
    // a plain click on A then drops B and turns A descending.
    if (!(QGuiApplication::keyboardModifiers() & Qt::ShiftModifier) || col->SortOrder == soNone) {
        const bool adding = QGuiApplication::keyboardModifiers() & Qt::ShiftModifier;
        if (!adding)
            for (const auto& c : columns_)
                if (c.get() != col && c->GroupIndex < 0) {
                    c->SortIndex = -1;
                    c->SortOrder = soNone;
                }
        if (col->SortOrder == soNone) {
            const auto sorted = SortedItems();
            col->SortIndex = sorted.empty() ? 0 : sorted.back()->SortIndex + 1;
        }
    }
    col->SortOrder = next;
    ApplyColumns();
}

void TbrGridView::HeaderMenu(const QPoint& pos) {
    const int section = horizontalHeader()->logicalIndexAt(pos);
    if (section < 0 || section >= ColumnCount())
        return;
    TbrGridColumn* col = Column(section);
    QMenu menu(this);
    // "(Alla)" clears the filter. The other entries come from FilterValues and are passed to
    // PickFilterValue when chosen.
    menu.addAction(QStringLiteral("(Alla)"), this, [this, col] { PickFilterValue(col, {fviAll, {}, {}}); });
    const TcxDataFilterValueList list = FilterValues(col);
    for (const TbrFilterValueItem& item : list.Items)
        menu.addAction(item.DisplayText, this, [this, col, item] { PickFilterValue(col, item); });
    // The menu runs its own modal loop at the clicked header position, and the picked action's
    // handler runs before exec returns.
    menu.exec(horizontalHeader()->mapToGlobal(pos));
}
