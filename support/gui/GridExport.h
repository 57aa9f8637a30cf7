// Export of a grid view's records to spreadsheet files: XLSX (Office Open XML) and XLS (Excel 97-2003).
#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>
#include <vector>

class TbrGridView;

// The visible columns' captions (in display order) and every record the view shows, in native types.
struct GridTable {
    QStringList Captions;
    std::vector<QVariantList> Rows;
};
GridTable GridTableOf(TbrGridView* view);

// Numbers as numbers, dates and date-times as such with the formats the grid shows (yyyy-mm-dd and
// yyyy-mm-dd hh:mm:ss), booleans as booleans, everything else as text; NaN, infinities and empty values as
// empty cells, dates that a workbook cannot hold (before 1900) as the grid's text. A table that does not fit
// the format (rows, columns, more than 32,767 characters in a cell) is refused before anything is written.
// Both throw EmyException with the reason; the file is then left as it was.
void WriteXlsx(const GridTable& table, const QString& fileName);
void WriteXls(const GridTable& table, const QString& fileName);
