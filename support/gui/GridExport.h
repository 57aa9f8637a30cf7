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

// Numbers as numbers, dates as dates (yyyy-mm-dd), booleans as booleans, everything else as text.
// Both throw EmyException when the file cannot be written.
void WriteXlsx(const GridTable& table, const QString& fileName);
void WriteXls(const GridTable& table, const QString& fileName);
