/*
 * Helpers around grid views: hit testing, incremental search, pop-up menu alignment, Excel export,
 * date filter entries, sort order as XML and stored column layouts. A layout is a flat QVariantMap
 * of "Columns/<name>/<property>" and "View/<property>" values, filtered by the view's
 * OnGetStoredProperties handler. It is written under a group of the INI file LayoutFileName, and
 * the group is matched without regard to case. The first load of a layout key also keeps the
 * view's layout as it was before loading, serialized in the TbrDevExpressObjects collection, and
 * ResetProperties reapplies it. Many members first demand a non-blank RegistryKey and throw
 * EmyException without it.
 */
#include "support/gui/brDevExpress.h"

#include "support/brFunc.h"
#include "support/gui/GridExport.h"
#include "support/xml/brDocument.h"

#include <QBuffer>
#include <QCursor>
#include <QDataStream>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QLocale>
#include <QMenu>
#include <QPointer>
#include <QSettings>
#include <QStandardPaths>

namespace {
// Column and view properties of a stored layout, before the view's handler leaves some out.
const QStringList kColumnProperties = {"Visible",   "Width",      "Index",        "SortIndex",
                                       "SortOrder", "GroupIndex", "AlignmentHorz"};
const QStringList kViewProperties = {"Footer", "GroupByBox", "GroupFooters", "NewItemRow"};
// Properties the component leaves out of every stored layout.
const QStringList kLeftOut = {"BandIndex",     "RowIndex",   "LineCount",    "GroupIndex",
                              "AlignmentHorz", "Index",      "Visible",      "WasVisibleBeforeGrouping",
                              "Footer",        "GroupByBox", "GroupFooters", "NewItemRow"};

// Pairs BeginUpdate with EndUpdate for one scope, so the view is released on early returns and
// exceptions too. Copying is disabled so the pair runs exactly once.
class UpdateLock {
public:
    explicit UpdateLock(TbrGridView* v) : v_(v) { v_->BeginUpdate(); }
    ~UpdateLock() { v_->EndUpdate(); }
    UpdateLock(const UpdateLock&) = delete;
    UpdateLock& operator=(const UpdateLock&) = delete;

private:
    TbrGridView* v_;
};

// Starts from every column and view property and lets the view's handler remove some; without a
// handler all of them are stored. The handler that SaveStoredProperties installs removes kLeftOut,
// which leaves only Width, SortIndex and SortOrder.
QStringList StoredPropertiesOf(TbrGridView* view) {
    QStringList props = kColumnProperties + kViewProperties;
    if (view->OnGetStoredProperties)
        view->OnGetStoredProperties(view, props);
    return props;
}

void LeaveOutProperties(QStringList& properties) {
    for (const QString& name : kLeftOut)
        properties.removeOne(name);
}

// Both callers pass only names from kViewProperties, so their dereference never meets nullptr.
bool* ViewOption(TbrGridView* view, const QString& name) {
    if (name == "Footer")
        return &view->Options.Footer;
    if (name == "GroupByBox")
        return &view->Options.GroupByBox;
    if (name == "GroupFooters")
        return &view->Options.GroupFooters;
    if (name == "NewItemRow")
        return &view->Options.NewItemRow;
    return nullptr;
}

QVariant ColumnProperty(TbrGridView* view, TbrGridColumn* c, const QString& name) {
    if (name == "Visible")
        return c->Visible;
    if (name == "Width")
        return c->Width;
    // Saves the visual position of the column's logical section, so reordering columns in the
    // header is what gets stored.
    if (name == "Index")
        return view->horizontalHeader()->visualIndex(c->Index());
    if (name == "SortIndex")
        return c->SortIndex;
    if (name == "SortOrder")
        return static_cast<int>(c->SortOrder);
    if (name == "GroupIndex")
        return c->GroupIndex;
    if (name == "AlignmentHorz")
        return static_cast<int>(c->AlignmentHorz);
    return {};
}

void SetColumnProperty(TbrGridView* view, TbrGridColumn* c, const QString& name, const QVariant& v) {
    if (name == "Visible")
        c->Visible = v.toBool();
    else if (name == "Width")
        c->Width = v.toInt();
    else if (name == "Index")
        view->horizontalHeader()->moveSection(view->horizontalHeader()->visualIndex(c->Index()), v.toInt());
    else if (name == "SortIndex")
        c->SortIndex = v.toInt();
    else if (name == "SortOrder")
        c->SortOrder = static_cast<TdxSortOrder>(std::clamp(v.toInt(), 0, 2));
    else if (name == "GroupIndex")
        c->GroupIndex = v.toInt();
    else if (name == "AlignmentHorz")
        c->AlignmentHorz = static_cast<Qt::Alignment>(v.toInt());
}

// The layout of a view as "Columns/<name>/<property>" and "View/<property>" values.
QVariantMap CaptureLayout(TbrGridView* view) {
    view->SyncFromTable();
    const QStringList props = StoredPropertiesOf(view);
    QVariantMap map;
    for (int i = 0; i < view->ColumnCount(); ++i) {
        TbrGridColumn* c = view->Column(i);
        // Only properties the view still stores are captured.
        for (const QString& p : kColumnProperties)
            if (props.contains(p))
                map.insert("Columns/" + c->Name + "/" + p, ColumnProperty(view, c, p));
    }
    for (const QString& p : kViewProperties)
        if (props.contains(p))
            map.insert("View/" + p, *ViewOption(view, p));
    return map;
}

// Applies what the layout holds to the view's existing columns; no column is created or deleted.
void ApplyLayout(TbrGridView* view, const QVariantMap& map) {
    const QStringList props = StoredPropertiesOf(view);
    for (int i = 0; i < view->ColumnCount(); ++i) {
        TbrGridColumn* c = view->Column(i);
        for (const QString& p : kColumnProperties) {
            // A value is applied only when the map holds it and the property is stored now. Keys
            // of columns the view no longer has are ignored.
            const auto it = map.find("Columns/" + c->Name + "/" + p);
            if (it != map.end() && props.contains(p))
                SetColumnProperty(view, c, p, it.value());
        }
    }
    for (const QString& p : kViewProperties) {
        const auto it = map.find("View/" + p);
        if (it != map.end() && props.contains(p))
            *ViewOption(view, p) = it.value().toBool();
    }
    // The column objects are changed first and pushed to the view in one ApplyColumns call.
    view->ApplyColumns();
}

// Serializes the in-memory default layouts kept in the collection; LayoutFromStream reads them
// back.
QByteArray LayoutToStream(const QVariantMap& map) {
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << map;
    return bytes;
}

QVariantMap LayoutFromStream(const QByteArray& bytes) {
    QVariantMap map;
    QDataStream in(bytes);
    in >> map;
    // A truncated or damaged stream leaves the stream status other than Ok.
    if (in.status() != QDataStream::Ok)
        throw EmyException("Standardlayouten kan inte läsas");
    return map;
}

// The settings group of a layout key. Layout keys match without regard to case: each part of the key takes
// the spelling of a group that the store already holds, so a key keeps the spelling it was first stored with.
QString SettingsGroup(QSettings& s, const QString& key) {
    // Backslashes count as separators. Example: if the store holds "Kund/cxViews", the key
    // "KUND\CXVIEWS\F\g" resolves to "Kund/cxViews/F/g".
    const QStringList parts = QString(key).replace('\\', '/').split('/', Qt::SkipEmptyParts);
    QStringList resolved;
    for (const QString& part : parts) {
        // For the first part the joined path is empty, so the search looks at the top-level
        // groups.
        s.beginGroup(resolved.join('/'));
        const QStringList existing = s.childGroups();
        s.endGroup();
        const auto it = std::find_if(existing.begin(), existing.end(), [&](const QString& g) {
            return g.compare(part, Qt::CaseInsensitive) == 0;
        });
        resolved << (it == existing.end() ? part : *it);
    }
    return resolved.join('/');
}

void CheckSettings(QSettings& s) {
    // sync() runs first so that write errors show up in status().
    s.sync();
    if (s.status() != QSettings::NoError)
        throw EmyException("Vylayouten kan inte sparas i " + s.fileName().toStdString());
}

QVariantMap ReadStoredLayout(QSettings& s, const QString& group) {
    QVariantMap map;
    s.beginGroup(group);
    // Keys are relative to the group. Keys under "settings/" are skipped so the version value
    // never reaches ApplyLayout.
    for (const QString& k : s.allKeys())
        if (!k.startsWith("settings/"))
            map.insert(k, s.value(k));
    s.endGroup();
    return map;
}

QString AsciiLower(const QString& s) {
    QString r = s;
    // Only A to Z are lowered by adding 32; every other character, including Swedish letters,
    // stays as it is.
    for (QChar& c : r)
        if (c >= 'A' && c <= 'Z')
            c = QChar(c.unicode() + 32);
    return r;
}

bool SameTextAsciiQ(const QString& a, const QString& b) {
    return SameTextAscii(a.toStdString(), b.toStdString());
}

// These names are the order texts written to XML; any other value is written as "soNone".
const char* SortOrderName(TdxSortOrder o) {
    switch (o) {
    case soAscending:
        return "soAscending";
    case soDescending:
        return "soDescending";
    default:
        return "soNone";
    }
}

// Keeps a menu right-aligned with a button whenever it is shown.
// One per menu (a child of the menu named kRightAligner); a later call only changes the button.
const char* const kRightAligner = "RightAligner";
class RightAligner : public QObject {
public:
    explicit RightAligner(QMenu* menu) : QObject(menu) {
        setObjectName(QString::fromLatin1(kRightAligner));
        menu->installEventFilter(this);
    }
    void SetButton(QWidget* button) { button_ = button; }
    bool eventFilter(QObject* watched, QEvent* e) override {
        // Returns false so the menu still handles its own Show event after being moved.
        if (e->type() == QEvent::Show && button_)
            TbrDevExpress::ShowSkinnedPopUpMenu(static_cast<QMenu*>(watched), button_);
        return false;
    }

private:
    QPointer<QWidget> button_;
};

const QStringList& DateFilterTexts() {
    // The position matters, because FilterOnDateEntry derives the period from the index: 0 to 2
    // are single days (offsets 0, +1 and -1), 3 to 5 weeks, 6 to 8 months and 9 to 11 years. Each
    // of the last three groups runs current, next, previous.
    static const QStringList texts = {"Idag",          "Imorgon",     "Igår",        "Denna veckan",
                                      "Nästa vecka",   "Förra vecka", "Denna månad", "Nästa månad",
                                      "Förra månaden", "Detta året",  "Nästa år",    "Förra året"};
    return texts;
}

void AddDateFilterValues(TcxDataFilterValueList& valueList) {
    // Each entry is added as a user item with an empty value; only its display text identifies it.
    for (const QString& text : DateFilterTexts())
        valueList.Add(fviUser, QString(), text, true);
}

// Replaces the view's filter by the date entry's condition(s) on the column; an unknown entry changes
// nothing.
void FilterOnDateEntry(TbrGridColumn* sender, const QString& displayText, const QDate& today) {
    const QStringList& texts = DateFilterTexts();
    int entry = -1;
    for (int i = 0; i < texts.size() && entry < 0; ++i)
        if (SameTextAsciiQ(displayText, texts[i]))
            entry = i;
    if (entry < 0)
        return;
    TbrDataFilter& filter = sender->GridView()->DataController()->Filter();
    // Clearing the conditions first makes the entry replace any filter the view already had.
    filter.Conditions.clear();
    auto at = [](QDate d) { return QDateTime(d, QTime(0, 0)); };
    auto endOf = [](QDate d) { return QDateTime(d, QTime(23, 59, 59, 999)); };
    if (entry < 3) {
        static const int offsets[] = {0, 1, -1};
        filter.AddItem(sender, foEqual, at(today.addDays(offsets[entry])), displayText);
    } else {
        QDate first, last;
        // Within a group, position 0 gives step 0, position 1 gives +1 and position 2 gives -1.
        // Example: entry 8 gives (8 - 3) % 3 = 2, so the previous month.
        const int step = (entry - 3) % 3 == 0 ? 0 : ((entry - 3) % 3 == 1 ? 1 : -1);
        if (entry < 6) {
            // Qt numbers Monday 1 to Sunday 7, so first is the Monday of the week. Example: a
            // Wednesday (3) goes back 2 days.
            first = today.addDays(1 - today.dayOfWeek()).addDays(7 * step);
            last = first.addDays(6);
        } else if (entry < 9) {
            first = QDate(today.year(), today.month(), 1).addMonths(step);
            // first plus its month's length minus one gives the month's last day.
            last = first.addDays(first.daysInMonth() - 1);
        } else {
            first = QDate(today.year() + step, 1, 1);
            last = QDate(today.year() + step, 12, 31);
        }
        const QString lower = AsciiLower(displayText);
        filter.BoolOperatorKind = fboAnd;
        // The period runs from midnight of its first day up to 23:59:59.999 of its last, with both
        // conditions joined by AND.
        filter.AddItem(sender, foGreaterEqual, at(first), QStringLiteral("Början på ") + lower);
        filter.AddItem(sender, foLess, endOf(last), QStringLiteral("Slutet på ") + lower);
    }
    sender->GridView()->DataController()->Refresh();
}

QPoint BottomRightOnScreen(QWidget* w) {
    const QRect g = w->geometry();
    const QPoint corner(g.x() + g.width(), g.y() + g.height());
    // The point lies one pixel past the widget's bottom-right corner. Geometry is in parent
    // coordinates and is mapped to global ones; a widget without a parent already has screen
    // coordinates.
    return w->parentWidget() ? w->parentWidget()->mapToGlobal(corner) : corner;
}
} // namespace

// ---------------------------------------------------------------- collection

TbrDevExpressObject* TbrDevExpressObjects::Add() {
    items_.push_back(std::make_unique<TbrDevExpressObject>());
    return items_.back().get();
}

TbrDevExpressObject* TbrDevExpressObjects::Insert(int index) {
    // An index below 0 inserts at the front, one above Count at the end.
    const auto pos = items_.begin() + std::clamp(index, 0, Count());
    return items_.insert(pos, std::make_unique<TbrDevExpressObject>())->get();
}

TbrDevExpressObject* TbrDevExpressObjects::FindByName(const QString& AName) const {
    TbrDevExpressObject* found = nullptr;
    // The loop does not stop at a match, so with duplicate names the last one wins.
    for (const auto& item : items_)
        if (SameTextAsciiQ(item->Name, AName))
            found = item.get();
    return found;
}

void TbrDevExpressObjects::Assign(const TbrDevExpressObjects& source) {
    // Without this guard, clearing items_ would destroy the source's items before they are copied.
    if (&source == this)
        return;
    items_.clear();
    // Each item is rebuilt as a new object through Assign, so the two collections share no items.
    for (const auto& item : source.items_)
        Add()->Assign(*item);
}

// ---------------------------------------------------------------- component

TbrDevExpress::TbrDevExpress(QObject* owner) : QObject(owner) {
    // Default store under the user's configuration directory. Now can be replaced to give
    // DateUserFiltering another clock.
    LayoutFileName = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                     QStringLiteral("/Pendrix/vylayouter.ini");
    Now = [] { return QDateTime::currentDateTime(); };
}

TbrDevExpress::~TbrDevExpress() = default;

void TbrDevExpress::EnsureRegistryKey() const {
    if (IsBlank(RegistryKey.toStdString()))
        throw EmyException("RegistryKey inte angiven i " + objectName().toStdString());
}

// ---------------------------------------------------------------- grid helpers

TcxCustomGridHitTest TbrDevExpress::HitTestAt(QTableView* view, const QPoint& g) {
    TcxCustomGridHitTest hit;
    if (!view)
        return hit;
    QHeaderView* top = view->horizontalHeader();
    QHeaderView* left = view->verticalHeader();
    const QPoint inView = view->mapFromGlobal(g);
    const bool topShown = !top->isHidden(), leftShown = !left->isHidden();
    // A point in the corner where both headers meet counts as the header row indicator.
    if (topShown && leftShown && inView.x() >= view->frameWidth() && inView.y() >= view->frameWidth() &&
        inView.x() < left->geometry().right() + 1 && inView.y() < top->geometry().bottom() + 1) {
        hit.HitTestCode = htHeaderRowIndicator;
        return hit;
    }
    if (topShown && top->rect().contains(top->mapFromGlobal(g))) {
        hit.ColumnIndex = top->logicalIndexAt(top->mapFromGlobal(g));
        // logicalIndexAt gives -1 past the last section, which counts as grid area.
        hit.HitTestCode = hit.ColumnIndex >= 0 ? htColumnHeader : htGridArea;
        return hit;
    }
    if (leftShown && left->rect().contains(left->mapFromGlobal(g))) {
        hit.RowIndex = left->logicalIndexAt(left->mapFromGlobal(g));
        hit.HitTestCode = hit.RowIndex >= 0 ? htRowIndicator : htGridArea;
        return hit;
    }
    const QPoint p = view->viewport()->mapFromGlobal(g);
    if (view->viewport()->rect().contains(p)) {
        const QModelIndex idx = view->indexAt(p);
        if (idx.isValid()) {
            hit.HitTestCode = htRecordCell;
            hit.RowIndex = idx.row();
            hit.ColumnIndex = idx.column();
        } else {
            hit.HitTestCode = htGridArea;
        }
    }
    // Points outside the headers and the viewport keep the default-constructed hit.
    return hit;
}

TcxCustomGridHitTest TbrDevExpress::GetClicked(QObject* sender) {
    QTableView* view = qobject_cast<QTableView*>(sender);
    // The sender may be a child of the view, such as its viewport.
    if (!view && sender)
        view = qobject_cast<QTableView*>(sender->parent());
    return HitTestAt(view, QCursor::pos());
}

TbrDataSet* TbrDevExpress::GetParentDataSet(QObject* sender) {
    auto* w = qobject_cast<QWidget*>(sender);
    if (!w || !w->parentWidget())
        return nullptr;
    auto* view = qobject_cast<TbrGridView*>(w->parentWidget()->parentWidget());
    // Only a widget that sits directly in a grid view's viewport, such as an in-place editor,
    // yields a data set.
    if (!view || view->viewport() != w->parentWidget())
        return nullptr;
    return view->DataSet();
}

QString TbrDevExpress::GetFirstSortedColumn(TbrGridView* view, int32_t& index) {
    EnsureRegistryKey();
    for (TbrGridColumn* c : view->VisibleColumnsInDisplayOrder())
        if (c->SortIndex == 0 && c->SortOrder != soNone) {
            index = c->Index();
            const TbrField* f = c->Field();
            return f ? f->FieldName : QString();
        }
    return {};
}

QString TbrDevExpress::GetFirstSortedColumn(TbrGridView* view) {
    int32_t ignored = -1;
    return GetFirstSortedColumn(view, ignored);
}

bool TbrDevExpress::SearchColumn(TbrGridView* view, const QVariant& str) noexcept {
    try {
        EnsureRegistryKey();
        int32_t index = -1;
        GetFirstSortedColumn(view, index);
        if (index < 0)
            return false;
        return SearchColumn(view, index, str);
    } catch (...) {
        return false;
    }
}

bool TbrDevExpress::SearchColumn(TbrGridView* view, int32_t colIndex, const QVariant& str) {
    bool result = false;
    EnsureRegistryKey();
    UpdateLock lock(view);
    TbrDataController* dc = view->DataController();
    // The first record is focused before the text is checked, so blank text still leaves the first
    // record focused.
    dc->GotoFirst();
    const QString text = str.isNull() ? QString() : str.toString();
    if (IsBlank(text.toStdString()))
        return false;
    TbrGridColumn* column = view->Column(colIndex);
    const TbrField* field = column->Field();
    bool located = false;
    // Integer and float fields are tried with Locate first. Any other field, or a failed Locate,
    // falls back to incremental search on the column.
    if (field && field->DataType == ftInteger) {
        located = view->DataSet()->Locate(field->FieldName, LenientStrToInt(text.toStdString()));
    } else if (field && field->DataType == ftFloat) {
        bool ok = false;
        // Parsed with the Swedish locale, so "3,5" reads as 3.5; unparsable text looks for 0.0.
        double value = QLocale(QLocale::Swedish, QLocale::Sweden).toDouble(text, &ok);
        located = view->DataSet()->Locate(field->FieldName, ok ? value : 0.0);
    }
    result = located || dc->IncrementalSearch(colIndex, text);

    const int visibleRows = view->VisibleRowCount();
    if (visibleRows > 0) {
        const int focused = dc->FocusedRowIndex();
        const int lastVisible = view->TopRecordIndex() + visibleRows - 1;
        // When the match lands on the last record or the last visible row, the view scrolls by
        // half a page. Example: top 10 with 20 visible rows makes row 29 the last visible, and
        // focusing it moves the top to 20.
        if (focused + 1 == dc->RecordCount() || focused == lastVisible)
            view->SetTopRecordIndex(view->TopRecordIndex() + visibleRows / 2);
    }
    return result;
}

TbrGridColumn* TbrDevExpress::ColumnByCaption(TbrGridView* view, const QString& caption) {
    // Exact, case-sensitive comparison; the first column in logical order wins.
    for (int i = 0; i < view->ColumnCount(); ++i)
        if (view->Column(i)->Caption == caption)
            return view->Column(i);
    return nullptr;
}

int32_t TbrDevExpress::GetColumnIndex(TbrGridView* view, const QString& fieldName) {
    EnsureRegistryKey();
    TbrGridColumn* c = view->GetColumnByFieldName(fieldName);
    if (!c)
        throw EmyException(QStringLiteral("Fältet \"%1\" finns inte i \"%2\"!")
                               .arg(fieldName, view->objectName())
                               .toStdString());
    return c->Index();
}

void TbrDevExpress::AddEmptyLine(TbrGridView* view) {
    TbrDataSet* ds = view->DataSet();
    // A blank row is added only to an empty, writable, editable data set.
    if (!ds || !ds->IsEmpty() || !view->Options.Editing || ds->ReadOnly)
        return;
    ds->Append();
    // Opens an editor on the new row so typing starts at once.
    view->edit(view->currentIndex());
}

void TbrDevExpress::AddEmptyPost(TbrDataSet* dataSet) {
    EnsureRegistryKey();
    if (!dataSet->IsEmpty())
        return;
    dataSet->Append();
    dataSet->Post();
}

void TbrDevExpress::ShowCustomization(TbrGridView* view) {
    // The customization form opens only when the row indicator column is shown and the corner
    // button is enabled.
    if (view->verticalHeader()->isHidden() || !view->isCornerButtonEnabled())
        return;
    view->ShowCustomizationForm();
}

void TbrDevExpress::ShowSkinnedPopUpMenu(QMenu* menu, QWidget* button) {
    menu->ensurePolished();
    // Before the menu has been shown its width is not final, so the size hint stands in.
    const int width = menu->isVisible() ? menu->width() : menu->sizeHint().width();
    const QPoint p = BottomRightOnScreen(button);
    const int left = p.x() - width;
    // The menu is moved only when its left edge would stay above 0; its vertical position is kept.
    if (left > 0)
        menu->move(left, menu->y());
}

void TbrDevExpress::AlignPopUpMenuWith(QMenu* menu, QWidget* button) {
    // The static_cast depends on only RightAligner objects carrying this name among the menu's
    // direct children.
    auto* aligner = static_cast<RightAligner*>(
        menu->findChild<QObject*>(QString::fromLatin1(kRightAligner), Qt::FindDirectChildrenOnly));
    if (!aligner)
        aligner = new RightAligner(menu);
    aligner->SetButton(button);
}

void TbrDevExpress::PopUpSkinnedMenu(QWidget* sender, Qt::MouseButton, Qt::KeyboardModifiers, int x, int y,
                                     QMenu* menu) {
    QRect r = sender->rect();
    // The test rectangle still spans the sender's full width, so any point inside the sender opens
    // the menu.
    r.setLeft(r.right() + 1 - sender->width());
    if (r.contains(x, y))
        menu->exec(BottomRightOnScreen(sender));
}

void TbrDevExpress::ExportToExcel(TbrGridView* grid) {
    QFileDialog dialog(grid ? grid->window() : nullptr);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setOption(QFileDialog::HideNameFilterDetails);
    dialog.setDefaultSuffix(QStringLiteral("xlsx"));
    // The description shows the entry's text; the pattern in the last parentheses is its mask.
    dialog.setNameFilters({QStringLiteral("Excel-arbetsbok (*.xslx) (*.xlsx)"),
                           QStringLiteral("Excel 97-2003-arbetsbok (*.xsl) (*.xls)"),
                           QStringLiteral("Alla filer (*.*) (*)")});
    // Nothing is exported when the dialog is cancelled.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    const QString file = dialog.selectedFiles().first();
    const GridTable table = GridTableOf(grid);
    // Any suffix other than xlsx, in any case, writes the XLS format, including names chosen under
    // the all-files entry. Errors from the writers propagate to the caller.
    if (QFileInfo(file).suffix().compare(QStringLiteral("xlsx"), Qt::CaseInsensitive) == 0)
        WriteXlsx(table, file);
    else
        WriteXls(table, file);
}

// ---------------------------------------------------------------- stored layouts

QString TbrDevExpress::NormalizeFormName(const QString& name) {
    // Example: "Kund_Form_2" becomes "KundForm" when the last part gives a value above 0 through
    // LenientStrToInt; otherwise the name is returned unchanged.
    const QStringList parts = name.split('_', Qt::SkipEmptyParts);
    if (parts.size() <= 1)
        return name;
    if (LenientStrToInt(parts.last().toStdString()) > 0)
        return parts.mid(0, parts.size() - 1).join(QString());
    return name;
}

QString TbrDevExpress::FormNameOf(TbrGridView* view) {
    QWidget* form = view ? view->window() : nullptr;
    // Empty when there is no view or the view is its own window.
    return form && form != view ? form->objectName() : QString();
}

QString TbrDevExpress::LayoutKey(TbrGridView* view, const QString& formName) const {
    return QStringLiteral("%1\\cxViews\\%2\\%3")
        .arg(RegistryKey, NormalizeFormName(formName), view->objectName());
}

void TbrDevExpress::SaveStoredProperties(TbrGridView* view) noexcept {
    // These noexcept overloads swallow every exception, including a blank RegistryKey and a failed
    // write.
    try {
        SaveStoredProperties(view, FormNameOf(view), TbrDevGridSettings{});
    } catch (...) {
    }
}

void TbrDevExpress::SaveStoredProperties(TbrGridView* view, const QString& formName) noexcept {
    try {
        SaveStoredProperties(view, formName, TbrDevGridSettings{});
    } catch (...) {
    }
}

void TbrDevExpress::SaveStoredProperties(TbrGridView* view, const TbrDevGridSettings& settings) {
    SaveStoredProperties(view, FormNameOf(view), settings);
}

void TbrDevExpress::SaveStoredProperties(TbrGridView* view, const QString& formName,
                                         const TbrDevGridSettings& settings) {
    EnsureRegistryKey();
    // The handler is installed once. The QPointer lets it keep working with LeaveOutProperties
    // after the component has been deleted.
    if (!view->OnGetStoredProperties)
        view->OnGetStoredProperties = [self = QPointer<TbrDevExpress>(this)](TbrGridView* v, QStringList& p) {
            if (self)
                self->GetStoredProperties(v, p);
            else
                LeaveOutProperties(p);
        };
    const QVariantMap layout = CaptureLayout(view);
    QDir().mkpath(QFileInfo(LayoutFileName).absolutePath());
    QSettings s(LayoutFileName, QSettings::IniFormat);
    const QString group = SettingsGroup(s, LayoutKey(view, formName));
    // The whole group is removed first, so properties no longer stored do not survive from older
    // saves.
    s.remove(group);
    for (auto it = layout.begin(); it != layout.end(); ++it)
        s.setValue(group + "/" + it.key(), it.value());
    // Stored under "settings/", which ReadStoredLayout skips when it reads the layout back.
    s.setValue(group + "/settings/version", settings.Version);
    CheckSettings(s);
}

void TbrDevExpress::LoadStoredProperties(TbrGridView* view) {
    TbrDevGridSettings ignored;
    LoadStoredProperties(view, FormNameOf(view), ignored);
}

void TbrDevExpress::LoadStoredProperties(TbrGridView* view, TbrDevGridSettings& settings) {
    LoadStoredProperties(view, FormNameOf(view), settings);
}

void TbrDevExpress::LoadStoredProperties(TbrGridView* view, const QString& formName) {
    TbrDevGridSettings ignored;
    LoadStoredProperties(view, formName, ignored);
}

void TbrDevExpress::LoadStoredProperties(TbrGridView* view, const QString& formName,
                                         TbrDevGridSettings& settings) {
    EnsureRegistryKey();
    const QString key = LayoutKey(view, formName);
    // Only the first load of a key keeps a snapshot of the view's current layout as its default;
    // later loads keep that first snapshot.
    if (!objects_.FindByName(key)) {
        TbrDevExpressObject* item = objects_.Add();
        item->Name = key;
        item->AStream = LayoutToStream(CaptureLayout(view));
    }
    QSettings s(LayoutFileName, QSettings::IniFormat);
    if (s.status() != QSettings::NoError)
        throw EmyException("Vylayouten kan inte läsas från " + LayoutFileName.toStdString());
    const QString group = SettingsGroup(s, key);
    ApplyLayout(view, ReadStoredLayout(s, group));
    // A layout saved without a version reads as version 1.
    settings.Version = s.value(group + "/settings/version", 1).toInt();
}

void TbrDevExpress::ResetProperties(TbrGridView* view) {
    ResetProperties(view, FormNameOf(view));
}

void TbrDevExpress::ResetProperties(TbrGridView* view, const QString& formName) {
    EnsureRegistryKey();
    const QString key = LayoutKey(view, formName);
    const TbrDevExpressObject* item = objects_.FindByName(key);
    // Nothing can be reset before LoadStoredProperties has run for this key.
    if (!item)
        return;
    UpdateLock lock(view);
    QSettings s(LayoutFileName, QSettings::IniFormat);
    // The stored layout is applied first and the defaults after it. Where both hold a value the
    // default wins, and stored keys missing from the snapshot stay applied.
    ApplyLayout(view, ReadStoredLayout(s, SettingsGroup(s, key)));
    ApplyLayout(view, LayoutFromStream(item->AStream));
}

void TbrDevExpress::GetStoredProperties(TbrGridView*, QStringList& properties) {
    EnsureRegistryKey();
    LeaveOutProperties(properties);
}

// ---------------------------------------------------------------- date filters

const QStringList& TbrDevExpress::DateFilterTexts() {
    return ::DateFilterTexts();
}

void TbrDevExpress::InitGridView(TbrGridView* view) {
    EnsureRegistryKey();
    for (TbrGridColumn* c : view->VisibleColumnsInDisplayOrder()) {
        // '~' in a caption becomes a line break.
        c->Caption.replace('~', QChar('\r'));
        const TbrField* f = c->Field();
        if (f && (f->DataType == ftDate || f->DataType == ftDateTime)) {
            // The view may outlive the component: without it the entries keep working on the system clock.
            c->OnGetFilterValues = [](TbrGridColumn*, TcxDataFilterValueList& l) { AddDateFilterValues(l); };
            c->OnUserFiltering = [self = QPointer<TbrDevExpress>(this)](TbrGridColumn* s, const QVariant& v,
                                                                        const QString& t) {
                if (self)
                    self->DateUserFiltering(s, v, t);
                else
                    FilterOnDateEntry(s, t, QDate::currentDate());
            };
        }
    }
    // Updates the header texts of all columns; std::max keeps the range valid for a view without
    // columns.
    view->DataController()->headerDataChanged(Qt::Horizontal, 0, std::max(0, view->ColumnCount() - 1));
}

void TbrDevExpress::DateGetFilterValues(TbrGridColumn*, TcxDataFilterValueList& valueList) {
    AddDateFilterValues(valueList);
}

void TbrDevExpress::DateUserFiltering(TbrGridColumn* sender, const QVariant&, const QString& displayText) {
    // Reads today's date from Now, so the clock can be replaced.
    FilterOnDateEntry(sender, displayText, Now().date());
}

// ---------------------------------------------------------------- sort order as XML

QString TbrDevExpress::ViewSortToXML(TbrGridView* view) {
    TbrXMLDocument doc;
    doc.SetActive(true);
    pugi::xml_node root = doc.AddChild({}, "viewsettings");
    pugi::xml_node orders = doc.AddChild(root, "sortorders");
    for (TbrGridColumn* c : view->SortedItems()) {
        pugi::xml_node entry = doc.AddChild(orders, "sortorder");
        // The element names must match those that SetViewSortFromXML reads.
        doc.AddChild(entry, "columname").text() = c->FieldName.toStdString().c_str();
        doc.AddChild(entry, "order").text() = SortOrderName(c->SortOrder);
    }
    return QString::fromStdString(doc.XML());
}

void TbrDevExpress::SetViewSortFromXML(TbrGridView* view, const QString& xmlText) {
    TbrXMLDocument doc;
    doc.SetXML(xmlText.toStdString());
    doc.SetActive(true);
    pugi::xml_node orders = TbrXMLDocument::ChildNode(doc.DocumentElement(), "sortorders");
    // Existing sorting and grouping are cleared before the XML is read, so the view ends with only
    // what the XML names.
    view->ClearSorting();
    view->DataController()->ClearGrouping();
    const size_t count = TbrXMLDocument::ChildCount(orders);
    for (size_t i = 0; i < count; ++i) {
        pugi::xml_node entry = TbrXMLDocument::ChildAt(orders, i);
        const std::string field = TbrXMLDocument::GetNodeText(TbrXMLDocument::ChildNode(entry, "columname"));
        const std::string order = TbrXMLDocument::GetNodeText(TbrXMLDocument::ChildNode(entry, "order"));
        TbrGridColumn* c = view->GetColumnByFieldName(QString::fromStdString(field));
        // A field the view lacks is skipped, but its position is still used, so later entries keep
        // their XML position as SortIndex.
        if (!c)
            continue;
        // An order text that names no sort direction leaves the column unsorted; its position stays used.
        const TdxSortOrder o =
            order == "soAscending" ? soAscending : (order == "soDescending" ? soDescending : soNone);
        c->SortOrder = o;
        c->SortIndex = o == soNone ? -1 : static_cast<int>(i);
        // Only the first entry, if it has a direction, becomes the grouping column, and only when
        // the view groups by sorting.
        if (i == 0 && o != soNone && view->Options.GroupBySorting)
            c->GroupIndex = 0;
    }
    view->ApplyColumns();
}
