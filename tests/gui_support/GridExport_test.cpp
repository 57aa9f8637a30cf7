// Exports read back through real spreadsheet readers (openpyxl for XLSX, xlrd for XLS).
#include "GridFixture.h"
#include "GuiTestUtil.h"
#include "TestEnv.h"
#include "support/gui/GridExport.h"

#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QProcess>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace {
using Writer = void (*)(const GridTable&, const QString&);

// Pairs a label, the file suffix and the writer so each test runs the same checks over both
// formats. The suffix matters beyond naming, because the reader script picks its reader by the
// file name.
struct Format {
    const char* name;
    const char* suffix;
    Writer write;
};
const Format kXlsx{"xlsx", "xlsx", WriteXlsx};
const Format kXls{"xls", "xls", WriteXls};

// The sheet as the reader sees it: the row count and the asked rows (all without any).
struct Sheet {
    // Counts the caption row, so a table with n records reads back as n + 1.
    int Rows = 0;
    // Keyed by the sheet's 0-based row index, so the caption row is 0 and record i is i + 1. Only
    // the asked rows are here, or every row when none were asked.
    std::map<int, QJsonArray> Cells;
};

// Runs the script with python3, passing the file and then the wanted row numbers. It parses
// standard output as {"rows": n, "cells": [[index, [cell, ...]], ...]}. If the script fails, the
// EXPECTs record it but do not stop the test. Empty output then parses to an empty object, so Rows
// is 0 and the caller's ASSERT on the row count stops it.
Sheet ReadSheet(const QString& file, const QStringList& rows = {}) {
    QProcess py;
    py.start("/usr/bin/python3",
             QStringList{QStringLiteral(PENDRIX_SOURCE_DIR "/tests/gui_support/read_sheet.py"), file} + rows);
    // Two minutes, because the largest tables have 65535 and 65536 rows.
    EXPECT_TRUE(py.waitForFinished(120000));
    EXPECT_EQ(py.exitCode(), 0) << py.readAllStandardError().toStdString();
    const QJsonObject out = QJsonDocument::fromJson(py.readAllStandardOutput()).object();
    Sheet sheet;
    sheet.Rows = out["rows"].toInt();
    for (const QJsonValue& row : out["cells"].toArray())
        sheet.Cells[row.toArray()[0].toInt()] = row.toArray()[1].toArray();
    return sheet;
}

// Each cell comes from the reader as a JSON array [type, value(, number format)]. It is serialised
// compactly here so it can be compared with a literal such as ["n",42].
QString Cell(const QJsonArray& row, int column) {
    return QString::fromUtf8(QJsonDocument(row[column].toArray()).toJson(QJsonDocument::Compact));
}

// Builds the path with std::filesystem inside the temporary folder, which deletes the files with
// it.
QString PathIn(const testenv::TempDir& dir, const QString& name) {
    return QString::fromStdString((dir.path() / name.toStdString()).string());
}

// One table has a row per case, with the case name in column 0 and the value in column 1. It is
// written in both formats and each cell is read back with its type. Non-finite numbers and empty
// text come back as empty cells, and a date before 1900 comes back as text.
TEST(GridExport, ValuesComeBackInTheirOwnTypes) {
    const QString swedish = QString("Åsa & <Öberg> \"AB\"; räksmörgås");
    // 32767 characters is the most a cell takes; the refusal test below uses 32768. The last
    // character differs from the rest, so a text cut short at its end or changed there fails the
    // comparison.
    QString longest = QString(32767, QChar(0x00C5));
    longest[longest.size() - 1] = 'z';
    QString emoji;
    for (int i = 0; i < 10000; ++i)
        emoji += QString::fromUtf8("\xF0\x9F\x98\x80");
    struct Case {
        const char* name;
        QVariant value;
        QString expected; // the reader's [type, value(, number format)]
    };
    // The expected strings are JSON, so the quotes inside the Swedish text are escaped to match
    // the reader's output.
    const std::vector<Case> cases = {
        {"heltal", 42, R"(["n",42])"},
        {"decimaltal", -1.25, R"(["n",-1.25])"},
        {"stort heltal", qlonglong(1234567890123), R"(["n",1234567890123])"},
        {"NaN", std::numeric_limits<double>::quiet_NaN(), R"(["e",null])"},
        {"oändligt", std::numeric_limits<double>::infinity(), R"(["e",null])"},
        {"minus oändligt", -std::numeric_limits<double>::infinity(), R"(["e",null])"},
        {"datum", QDate(2021, 10, 1), R"(["d","2021-10-01 00:00:00","yyyy-mm-dd"])"},
        {"tidpunkt", QDateTime(QDate(2021, 10, 4), QTime(15, 30, 45)),
         R"(["d","2021-10-04 15:30:45","yyyy-mm-dd hh:mm:ss"])"},
        {"före 1900", QDate(1899, 12, 31), R"(["s","1899-12-31"])"},
        {"sant", true, R"(["b",true])"},
        {"falskt", false, R"(["b",false])"},
        {"text", swedish, "[\"s\",\"" + QString(swedish).replace("\"", "\\\"") + "\"]"},
        {"längsta text", longest, "[\"s\",\"" + longest + "\"]"},
        {"emoji", emoji, "[\"s\",\"" + emoji + "\"]"},
        {"tom text", QString(""), R"(["e",null])"},
        {"inget värde", QVariant(), R"(["e",null])"},
    };
    GridTable table;
    table.Captions = {"Fall", "Värde"};
    for (const auto& c : cases)
        table.Rows.push_back({QString::fromUtf8(c.name), c.value});
    testenv::TempDir dir;
    for (const Format& f : {kXlsx, kXls}) {
        SCOPED_TRACE(f.name);
        const QString file = PathIn(dir, QString("alla.") + f.suffix);
        f.write(table, file);
        const Sheet sheet = ReadSheet(file);
        // One more than the cases because of the caption row.
        ASSERT_EQ(sheet.Rows, static_cast<int>(cases.size()) + 1);
        EXPECT_EQ(Cell(sheet.Cells.at(0), 0), R"(["s","Fall"])");
        EXPECT_EQ(Cell(sheet.Cells.at(0), 1), R"(["s","Värde"])");
        for (size_t i = 0; i < cases.size(); ++i) {
            const QJsonArray& row = sheet.Cells.at(static_cast<int>(i) + 1);
            EXPECT_EQ(Cell(row, 0), "[\"s\",\"" + QString::fromUtf8(cases[i].name) + "\"]");
            const QString got = Cell(row, 1);
            // EXPECT_TRUE on a comparison rather than EXPECT_EQ. This way a failure prints only
            // the first 200 characters of the cell instead of a text of up to 32767 characters.
            EXPECT_TRUE(got == cases[i].expected) << cases[i].name << ": " << got.left(200).toStdString();
        }
    }
}
// Before each write, the target file holds earlier content. The writer must throw EmyException
// with the exact message and leave those bytes as they were. Any other exception escapes and fails
// the test.
TEST(GridExport, WhatAFormatCannotHoldIsRefusedAndTheFileKept) {
    // Builds count records, each with the same single value under the caption "Nr".
    auto rows = [](int count, const QVariant& value) {
        GridTable t;
        t.Captions = {"Nr"};
        t.Rows.assign(static_cast<size_t>(count), QVariantList{value});
        return t;
    };
    // 257 captions and no records: one column more than XLS holds.
    GridTable wide;
    for (int c = 0; c < 257; ++c)
        wide.Captions << QString("K%1").arg(c);
    // The caption holds a carriage return, and the expected message shows it as a space. Rows[1]
    // is reported as "rad 2" because the message counts records from 1.
    GridTable longText = rows(2, "kort");
    longText.Captions = {"Fakturans\rtext"};
    longText.Rows[1][0] = QString(32768, 'x');
    struct Case {
        const char* name;
        Format format;
        GridTable table;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"65 536 rader i xls", kXls, rows(65536, 1),
         "Tabellen har 65536 rader men Excel 97-2003-arbetsboken (*.xls) rymmer högst 65535 rader under "
         "rubrikraden. Spara som Excel-arbetsbok (*.xlsx) för att få med alla. Ingenting sparades."},
        {"257 kolumner i xls", kXls, wide,
         "Tabellen har 257 kolumner men Excel 97-2003-arbetsboken (*.xls) rymmer högst 256 kolumner. "
         "Ingenting sparades."},
        {"för lång text i xls", kXls, longText,
         "Texten på rad 2 i kolumnen \"Fakturans text\" har 32768 tecken men en cell rymmer högst 32767 "
         "tecken. Ingenting sparades."},
        {"för lång text i xlsx", kXlsx, longText,
         "Texten på rad 2 i kolumnen \"Fakturans text\" har 32768 tecken men en cell rymmer högst 32767 "
         "tecken. Ingenting sparades."},
    };
    testenv::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = PathIn(dir, QString("gammal.") + c.format.suffix);
        testenv::WriteFile(file.toStdString(), "den förra exporten");
        try {
            c.format.write(c.table, file);
            // Reached only when the writer returned without refusing.
            ADD_FAILURE() << "not refused";
        } catch (const EmyException& e) {
            EXPECT_EQ(QString::fromUtf8(e.what()), QString::fromUtf8(c.message));
        }
        EXPECT_EQ(testenv::ReadFile(file.toStdString()), "den förra exporten");
    }
}

TEST(GridExport, TheLargestTablesComeBackWhole) {
    // XLS: every row it can hold, more than the header's 109 allocation sectors of the compound file.
    GridTable xls;
    xls.Captions = {"Nr", "Text", "A", "B", "C", "D", "E", "F"};
    for (int r = 0; r < 65535; ++r)
        xls.Rows.push_back({r + 1, QString("Rad %1").arg(r + 1, 5, 10, QChar('0')), r * 0.5, r * 1.5, r * 2.5,
                            r * 3.5, r * 4.5, QDate(2000, 1, 1).addDays(r % 10000)});
    // XLSX: one row more than XLS holds.
    GridTable xlsx;
    xlsx.Captions = {"Nr", "Text"};
    for (int r = 0; r < 65536; ++r)
        xlsx.Rows.push_back({r + 1, QString("Rad %1").arg(r + 1, 5, 10, QChar('0'))});
    testenv::TempDir dir;
    // The tables are passed by pointer so the 65535-row and 65536-row tables are not copied into
    // the pairs.
    for (const auto& [format, table] : {std::pair{kXls, &xls}, std::pair{kXlsx, &xlsx}}) {
        SCOPED_TRACE(format.name);
        const QString file = PathIn(dir, QString("stor.") + format.suffix);
        format.write(*table, file);
        // 65535 for XLS and 65536 for XLSX. The reader is asked only for rows 1, 4465 and the
        // last, which keeps its JSON output small.
        const int last = static_cast<int>(table->Rows.size());
        // Row 4465 is where a 16-bit row number used to wrap back to.
        const Sheet sheet = ReadSheet(file, {"1", "4465", QString::number(last)});
        ASSERT_EQ(sheet.Rows, last + 1);
        for (int r : {1, 4465, last}) {
            EXPECT_EQ(Cell(sheet.Cells.at(r), 0), QString("[\"n\",%1]").arg(r)) << r;
            EXPECT_EQ(Cell(sheet.Cells.at(r), 1), QString("[\"s\",\"Rad %1\"]").arg(r, 5, 10, QChar('0')))
                << r;
        }
    }
}

// Chooses the file name in the export's save dialog.
void ChooseFile(const QString& path) {
    // The handler gets the modal widget that ExportToExcel opens. It checks that the widget is the
    // save dialog, with XLSX as the default suffix and three name filters, then types the path and
    // accepts.
    guitest::OnModal([path](QWidget* w) {
        auto* dlg = qobject_cast<QFileDialog*>(w);
        ASSERT_NE(dlg, nullptr);
        EXPECT_EQ(dlg->defaultSuffix(), "xlsx");
        EXPECT_EQ(dlg->nameFilters().size(), 3);
        // Typed into the name field, as a user would.
        auto* name = dlg->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_NE(name, nullptr);
        name->setText(path);
        // The slot is called by name, so the dialog takes the typed name as if the user had
        // confirmed it.
        QMetaObject::invokeMethod(dlg, "accept");
    });
}

// An upper-case .XLSX name must still give an XLSX file. A .csv name gives XLS, so the extension
// alone does not decide the format.
TEST(GridExport, ExportToExcelWritesXlsxOrXlsByTheChosenExtension) {
    guitest::GridFixture f(3);
    f.colGuid->Visible = false;
    f.view->ApplyColumns();
    testenv::TempDir dir;
    // The loop body builds its expectations from the fixture's three records: Nr, the name, the
    // amount, the date and the field-less column.
    for (const QString name : {"rapport.XLSX", "rapport.csv"}) {
        SCOPED_TRACE(name.toStdString());
        const QString file = PathIn(dir, name);
        ChooseFile(file);
        f.dx.ExportToExcel(f.view);
        // The reader is chosen by the name: a .csv file must be read as XLS.
        const QString copy = PathIn(dir, name.endsWith("csv") ? "kopia.xls" : "kopia.xlsx");
        ASSERT_TRUE(QFile::copy(file, copy));
        const Sheet sheet = ReadSheet(copy);
        QFile::remove(copy);
        // Three records plus the caption row.
        ASSERT_EQ(sheet.Rows, 4);
        QStringList header, second;
        // Five columns: the hidden GUID column is left out of the six the fixture creates.
        for (int c = 0; c < 5; ++c) {
            header << Cell(sheet.Cells.at(0), c);
            second << Cell(sheet.Cells.at(2), c);
        }
        // The hidden column is left out, the one without a field is empty.
        EXPECT_EQ(header.join(' '), R"(["s","Nr"] ["s","Namn"] ["s","Belopp"] ["s","Fakturans~datum"] )"
                                    R"(["s","Utan fält"])");
        // Record 2 is i = 1 in the fixture: Nr 2, "Bertil 02", 2 × 1.5 = 3, and 2021-10-01 plus
        // one day. The column without a field gives an empty cell. The caption keeps its tilde
        // because InitGridView was never called here.
        EXPECT_EQ(second.join(' '), R"(["n",2] ["s","Bertil 02"] ["n",3] )"
                                    R"(["d","2021-10-02 00:00:00","yyyy-mm-dd"] ["e",null])");
    }

    // Cancelling exports nothing.
    guitest::OnModal([](QWidget* w) { static_cast<QDialog*>(w)->reject(); });
    f.dx.ExportToExcel(f.view);
    // Only the two exported files remain, since each copy was removed after reading. The cancelled
    // export added nothing.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}
} // namespace
