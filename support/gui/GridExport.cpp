/*
 * Exports a grid view's table to a spreadsheet file, either as .xlsx through libxlsxwriter or as
 * .xls, whose BIFF8 workbook stream and compound file are built here byte by byte. GridTableOf
 * first copies the captions of the visible columns and the records' edit values into a GridTable.
 * Each writer then runs CheckFits, which refuses, before anything is written, a table that the
 * format cannot hold. It then walks every cell through ForEachCell and CellOf and hands the
 * finished bytes to Save. Save writes through QSaveFile, and the failures the code detects are
 * thrown as EmyException.
 */
#include "support/gui/GridExport.h"

#include "support/brFunc.h"
#include "support/gui/brGridView.h"

#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QSaveFile>
#include <QTemporaryDir>
#include <cmath>
#include <cstring>
#include <xlsxwriter.h>

namespace {
// Empty cells produce no output: both writers skip them.
enum class CellKind { Empty, Text, Number, Date, DateTime, Boolean };

struct SheetCell {
    // Number holds the value for Number, the serial for Date and DateTime, and 1 or 0 for Boolean;
    // Text is used only by Text.
    CellKind Kind = CellKind::Empty;
    double Number = 0;
    QString Text;
};

// Days since 30 December 1899, the fraction being the time of day; days before 1 March 1900 count the
// 29 February 1900 that spreadsheets believe in.
double ExcelSerial(const QDate& date, const QTime& time) {
    // Example: 1900-01-01 is 2 days after base, less 1 gives serial 1; 1900-02-28 gives 60 - 1 =
    // 59; 1900-03-01 gives 61, leaving serial 60 for the leap day. Noon adds 0.5.
    static const QDate base(1899, 12, 30), leapBug(1900, 3, 1);
    double days = static_cast<double>(base.daysTo(date));
    if (date < leapBug)
        days -= 1;
    return days + time.msecsSinceStartOfDay() / 86400000.0;
}

// A value as a spreadsheet cell. Values that a cell cannot hold as such become empty (NaN, infinities) or
// the grid's text (dates before 1900).
SheetCell CellOf(const QVariant& v) {
    // A null variant, typed or not, becomes an empty cell rather than a zero or an empty text.
    if (!v.isValid() || v.isNull())
        return {};
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = v.toDouble();
        // NaN and the infinities have no cell form, so they are left empty.
        if (!std::isfinite(d))
            return {};
        return {CellKind::Number, d, {}};
    }
    case QMetaType::QDate:
    case QMetaType::QDateTime: {
        const bool withTime = v.typeId() == QMetaType::QDateTime;
        const QDate date = withTime ? v.toDateTime().date() : v.toDate();
        // Dates outside 1900-01-01 to 9999-12-31 are written as the grid's text instead of as a
        // serial.
        if (date < QDate(1900, 1, 1) || date > QDate(9999, 12, 31))
            return {CellKind::Text, 0, GridDisplayValue(v).toString()};
        // A plain date gets midnight, so its serial is a whole number.
        const QTime time = withTime ? v.toDateTime().time() : QTime(0, 0);
        return {withTime ? CellKind::DateTime : CellKind::Date, ExcelSerial(date, time), {}};
    }
    case QMetaType::Bool:
        return {CellKind::Boolean, v.toBool() ? 1.0 : 0.0, {}};
    default: {
        QString text = v.toString();
        // An empty text is written as no cell at all.
        if (text.isEmpty())
            return {};
        return {CellKind::Text, 0, text};
    }
    }
}

// The most characters a spreadsheet cell holds.
constexpr qsizetype kMaxCellText = 32767;

// The limits of one format and the name that refusal texts give it; Hint, when not null, is added
// to the row refusal only.
struct SheetLimits {
    qsizetype Records; // rows below the caption row
    qsizetype Columns;
    const char* Format;
    const char* Hint;
};

// Every refusal gets the same closing sentence appended to its reason and is thrown as an
// EmyException.
[[noreturn]] void Refuse(const QString& reason) {
    throw EmyException((reason + QStringLiteral(" Ingenting sparades.")).toStdString());
}

// Refuses a table that the format cannot hold whole, before anything is written.
void CheckFits(const GridTable& table, const SheetLimits& limits) {
    const QString format = QString::fromUtf8(limits.Format);
    const QString hint = limits.Hint ? QStringLiteral(" ") + QString::fromUtf8(limits.Hint) : QString();
    // The checks run in the order rows, columns, captions, texts, and the first one broken throws.
    if (static_cast<qsizetype>(table.Rows.size()) > limits.Records)
        Refuse(QStringLiteral("Tabellen har %1 rader men %2 rymmer högst %3 rader under rubrikraden.%4")
                   .arg(table.Rows.size())
                   .arg(format)
                   .arg(limits.Records)
                   .arg(hint));
    if (table.Captions.size() > limits.Columns)
        Refuse(QStringLiteral("Tabellen har %1 kolumner men %2 rymmer högst %3 kolumner.")
                   .arg(table.Captions.size())
                   .arg(format)
                   .arg(limits.Columns));
    // QString::size counts UTF-16 units, so a character outside the BMP counts twice against the
    // limit.
    auto tooLong = [&](const QString& text, const QString& where) {
        if (text.size() > kMaxCellText)
            Refuse(QStringLiteral("%1 har %2 tecken men en cell rymmer högst %3 tecken.")
                       .arg(where)
                       .arg(text.size())
                       .arg(kMaxCellText));
    };
    auto captionOf = [&](int c) {
        // Carriage returns in a caption become blanks so the message stays on one line; a column
        // beyond the captions gets an empty name.
        return c < table.Captions.size() ? QString(table.Captions[c]).replace('\r', ' ') : QString();
    };
    for (int c = 0; c < table.Captions.size(); ++c)
        tooLong(table.Captions[c], QStringLiteral("Rubriken i kolumn %1").arg(c + 1));
    for (size_t r = 0; r < table.Rows.size(); ++r)
        for (int c = 0; c < table.Rows[r].size(); ++c) {
            const QVariant& v = table.Rows[r][c];
            if (v.typeId() == QMetaType::QString || v.typeId() == QMetaType::QByteArray)
                tooLong(v.toString(),
                        QStringLiteral("Texten på rad %1 i kolumnen \"%2\"").arg(r + 1).arg(captionOf(c)));
        }
}

[[noreturn]] void CannotWrite(const QString& fileName, const QString& reason = {}) {
    // The reason is appended only when it is not empty; otherwise the text names just the file.
    QString text = QStringLiteral("Filen %1 kunde inte skrivas").arg(fileName);
    if (!reason.isEmpty())
        text += QStringLiteral(": ") + reason;
    throw EmyException(text.toStdString());
}

void Save(const QString& fileName, const QByteArray& bytes) {
    QSaveFile file(fileName);
    // A short write or a failed commit fails too; QSaveFile then discards its temporary file and
    // leaves any existing file as it was.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        CannotWrite(fileName, file.errorString());
}

// Every cell of the table, the caption row first, in row order.
template <typename Put> void ForEachCell(const GridTable& table, Put put) {
    // The caption row is sheet row 0 and record r is row r + 1; each row walks only as many
    // columns as it holds.
    for (int c = 0; c < table.Captions.size(); ++c)
        put(0, c, CellOf(table.Captions[c]));
    for (size_t r = 0; r < table.Rows.size(); ++r)
        for (int c = 0; c < table.Rows[r].size(); ++c)
            put(static_cast<uint32_t>(r + 1), c, CellOf(table.Rows[r][c]));
}

// Both writers use these codes, so dates look the same in .xls and .xlsx.
const char* const kDateFormat = "yyyy-mm-dd";
const char* const kDateTimeFormat = "yyyy-mm-dd hh:mm:ss";

// ---------------------------------------------------------------- XLS (BIFF8 in a compound file)

void Put16(QByteArray& b, uint32_t v) {
    // Little-endian, low byte first; Put32 likewise writes the low word first.
    b.append(static_cast<char>(v & 0xFF));
    b.append(static_cast<char>((v >> 8) & 0xFF));
}
void Put32(QByteArray& b, uint32_t v) {
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}

// The largest body of one record; longer contents go on in CONTINUE records.
constexpr int kMaxRecordBody = 8224;

// A 4-byte header (the type, then the body length) precedes the body; longer contents must be
// split by the caller, as SharedStrings does.
void Record(QByteArray& b, uint16_t type, const QByteArray& body) {
    Put16(b, type);
    Put16(b, static_cast<uint32_t>(body.size()));
    b += body;
}

// kind tells apart the globals (0x0005) and the worksheet (0x0010), as BiffWorkbook calls it; all
// other fields are the same for both.
QByteArray Bof(uint16_t kind) {
    QByteArray r;
    Put16(r, 0x0600);
    Put16(r, kind);
    Put16(r, 0x3854);
    Put16(r, 0x07CD);
    Put32(r, 0x000100C1);
    Put32(r, 0x00000406);
    return r;
}

QByteArray Utf16(const QString& s) {
    // Each QChar becomes one little-endian UTF-16 unit with no terminator, so a surrogate pair
    // gives two units and the result has 2 * s.size() bytes.
    QByteArray r;
    for (QChar c : s)
        Put16(r, c.unicode());
    return r;
}

// The body is 20 bytes: the font, format and type words, four bytes ending in used, eight zero
// bytes and a closing word.
QByteArray Xf(uint16_t font, uint16_t format, uint16_t type, uint8_t used) {
    QByteArray r;
    Put16(r, font);
    Put16(r, format);
    Put16(r, type);
    r.append(char(0x20)).append(char(0)).append(char(0)).append(static_cast<char>(used));
    Put32(r, 0);
    Put32(r, 0);
    Put16(r, 0x20C0);
    return r;
}

QByteArray NumberFormat(uint16_t index, const char* code) {
    // The code's bytes follow a zero flag byte as they are, so the length written is strlen(code).
    QByteArray r;
    Put16(r, index);
    Put16(r, static_cast<uint32_t>(std::strlen(code)));
    r.append(char(0)).append(code);
    return r;
}

// The shared string table: SST with CONTINUE records (a text may run over several), then EXTSST, whose
// buckets point at every dsst-th string (positions counted from the start of out, the stream).
void SharedStrings(QByteArray& out, const QStringList& strings, uint32_t references) {
    // Bucket positions count from the start of the stream that out begins, so the table's own
    // start within out is kept.
    const qsizetype streamStart = out.size();
    std::vector<QByteArray> bodies(1);
    QByteArray* body = &bodies.back();
    Put32(*body, references);
    Put32(*body, static_cast<uint32_t>(strings.size()));
    // Each bucket spans at least 8 strings, and there are at most about 128 buckets. Example: 1000
    // strings give dsst 8, and 2000 strings give (2000 + 127) / 128 = 16, so 125 buckets.
    const int dsst = std::max(8, static_cast<int>((strings.size() + 127) / 128));
    std::vector<std::pair<size_t, int>> buckets; // record number and offset in its body
    // emplace_back may move the existing bodies, so body is re-pointed at the new last one every
    // time.
    auto nextRecord = [&] {
        bodies.emplace_back();
        body = &bodies.back();
    };
    for (int i = 0; i < strings.size(); ++i) {
        const QString& s = strings[i];
        // The character count and flags stay with at least the first character.
        if (body->size() + 3 + 2 > kMaxRecordBody)
            nextRecord();
        if (i % dsst == 0)
            buckets.push_back({bodies.size() - 1, static_cast<int>(body->size())});
        Put16(*body, static_cast<uint32_t>(s.size()));
        body->append(char(1)); // UTF-16LE
        qsizetype done = 0;
        while (done < s.size()) {
            // room counts whole UTF-16 units left in the current body; an odd spare byte stays
            // unused.
            const qsizetype room = (kMaxRecordBody - body->size()) / 2;
            qsizetype n = std::min(room, s.size() - done);
            if (done + n < s.size() && s[done + n - 1].isHighSurrogate())
                --n; // a surrogate pair stays in one record
            // With no room left, the rest of the string goes on in a new record that starts by
            // repeating the flags byte.
            if (n <= 0) {
                nextRecord();
                body->append(char(1)); // the continued part's flags
                continue;
            }
            *body += Utf16(s.mid(done, n));
            done += n;
        }
    }
    std::vector<qsizetype> recordStart;
    for (size_t k = 0; k < bodies.size(); ++k) {
        // recordStart is each record's header position relative to streamStart; it turns bucket
        // offsets into stream positions.
        recordStart.push_back(out.size() - streamStart);
        Record(out, k == 0 ? 0x00FC : 0x003C, bodies[k]);
    }
    QByteArray ext;
    Put16(ext, static_cast<uint32_t>(dsst));
    for (const auto& [record, offset] : buckets) {
        // Each bucket holds the string's stream position (record start + 4-byte header + offset),
        // its offset within the record counting the header, and a zero word.
        Put32(ext, static_cast<uint32_t>(streamStart + recordStart[record] + 4 + offset));
        Put16(ext, static_cast<uint32_t>(4 + offset));
        Put16(ext, 0);
    }
    Record(out, 0x00FF, ext);
}

QByteArray BiffWorkbook(const GridTable& table) {
    // Cell XFs: 15 general, 16 date, 17 date-time.
    constexpr uint16_t kXfGeneral = 15, kXfDate = 16, kXfDateTime = 17;
    // strings holds each distinct text once, in first-seen order; stringIndex maps a text to its
    // place there, and references counts every text cell, duplicates included.
    QStringList strings;
    QHash<QString, uint32_t> stringIndex;
    uint32_t references = 0;
    QByteArray cells;
    // The cell records are collected before the globals are written, because the shared string
    // table in the globals is known only after all cells are seen.
    ForEachCell(table, [&](uint32_t r, int c, const SheetCell& cell) {
        QByteArray body;
        Put16(body, r);
        Put16(body, static_cast<uint32_t>(c));
        switch (cell.Kind) {
        case CellKind::Empty:
            // The body built so far is dropped; no record is written for an empty cell.
            return;
        case CellKind::Number:
        case CellKind::Date:
        case CellKind::DateTime: {
            Put16(body, cell.Kind == CellKind::Number
                            ? kXfGeneral
                            : (cell.Kind == CellKind::Date ? kXfDate : kXfDateTime));
            char raw[8];
            // The double's 8 bytes are copied in the order the host stores them.
            std::memcpy(raw, &cell.Number, 8);
            body.append(raw, 8);
            Record(cells, 0x0203, body);
            return;
        }
        case CellKind::Boolean:
            Put16(body, kXfGeneral);
            // A value byte of 1 or 0, followed by a zero byte.
            body.append(static_cast<char>(cell.Number != 0 ? 1 : 0)).append(char(0));
            Record(cells, 0x0205, body);
            return;
        case CellKind::Text: {
            auto it = stringIndex.find(cell.Text);
            if (it == stringIndex.end()) {
                it = stringIndex.insert(cell.Text, static_cast<uint32_t>(strings.size()));
                strings << cell.Text;
            }
            ++references;
            Put16(body, kXfGeneral);
            // The cell stores the string's index in the shared string table, not the text itself.
            Put32(body, it.value());
            Record(cells, 0x00FD, body);
            return;
        }
        }
    });

    QByteArray globals;
    Record(globals, 0x0809, Bof(0x0005));
    QByteArray cp;
    Put16(cp, 1200);
    Record(globals, 0x0042, cp);
    QByteArray w1;
    for (uint32_t v : {0u, 0u, 0x25BCu, 0x1572u, 0x38u, 0u, 0u, 1u, 0x258u})
        Put16(w1, v);
    Record(globals, 0x003D, w1);
    for (int i = 0; i < 4; ++i) {
        QByteArray f;
        for (uint32_t v : {200u, 0u, 0x7FFFu, 400u, 0u})
            Put16(f, v);
        f.append(4, char(0));
        f.append(char(5)).append(char(0)).append("Arial");
        Record(globals, 0x0031, f);
    }
    Record(globals, 0x041E, NumberFormat(164, kDateFormat));
    Record(globals, 0x041E, NumberFormat(165, kDateTimeFormat));
    // XF indices follow record order: these 15 come first, so the next three land at 15, 16 and
    // 17, as the constants above assume. Adding or removing an XF before them shifts the cell
    // formats.
    for (int i = 0; i < 15; ++i)
        Record(globals, 0x00E0, Xf(0, 0, 0xFFF5, 0xF4));
    Record(globals, 0x00E0, Xf(0, 0, 0x0001, 0x00));
    // XFs 16 and 17 use the number formats 164 and 165 written just above.
    Record(globals, 0x00E0, Xf(0, 164, 0x0001, 0x04));
    Record(globals, 0x00E0, Xf(0, 165, 0x0001, 0x04));
    Record(globals, 0x0293, QByteArray::fromHex("008000FF"));
    // The start of the next record is kept, so that its first four body bytes, written as zero
    // here, can be patched with the sheet's position once the globals are complete.
    const qsizetype boundSheetAt = globals.size();
    QByteArray bs;
    Put32(bs, 0);
    bs.append(char(0)).append(char(0)).append(char(5)).append(char(0)).append("Blad1");
    Record(globals, 0x0085, bs);
    SharedStrings(globals, strings, references);
    Record(globals, 0x000A, {});

    QByteArray sheet;
    Record(sheet, 0x0809, Bof(0x0010));
    QByteArray dim;
    Put32(dim, 0);
    // The row range ends one past the last row (records plus the caption row); the column range
    // likewise ends at the caption count.
    Put32(dim, static_cast<uint32_t>(table.Rows.size() + 1));
    Put16(dim, 0);
    Put16(dim, static_cast<uint32_t>(table.Captions.size()));
    Put16(dim, 0);
    Record(sheet, 0x0200, dim);
    QByteArray w2;
    for (uint32_t v : {0x06B6u, 0u, 0u, 0x40u, 0u, 0u, 0u, 0u, 0u})
        Put16(w2, v);
    Record(sheet, 0x023E, w2);
    sheet += cells;
    Record(sheet, 0x000A, {});

    // The sheet's BOF follows the globals.
    const uint32_t sheetPos = static_cast<uint32_t>(globals.size());
    // The patch must come after SharedStrings and the closing record, since both change
    // globals.size(); the + 4 skips the record header.
    for (int i = 0; i < 4; ++i)
        globals[boundSheetAt + 4 + i] = static_cast<char>((sheetPos >> (8 * i)) & 0xFF);
    return globals + sheet;
}

// A compound file with the single stream "Workbook" (at least 4096 bytes, so no mini stream is needed).
// The first 109 FAT sectors are listed in the header, further ones in DIFAT sectors of 127 entries.
QByteArray CompoundFile(QByteArray stream) {
    constexpr uint32_t kEnd = 0xFFFFFFFE, kFree = 0xFFFFFFFF, kFatSect = 0xFFFFFFFD, kDifSect = 0xFFFFFFFC;
    constexpr uint32_t kHeaderFat = 109, kPerDifat = 127, kPerFat = 128;
    // streamSize is the size recorded in the directory: the real size, or 4096 for a shorter
    // stream, which is padded with zeros to that length.
    const uint32_t streamSize = static_cast<uint32_t>(std::max<qsizetype>(stream.size(), 4096));
    if (stream.size() < 4096)
        stream.append(4096 - stream.size(), char(0));
    // The stream is then padded to whole 512-byte sectors; n counts them.
    if (stream.size() % 512)
        stream.append(512 - stream.size() % 512, char(0));
    const uint32_t n = static_cast<uint32_t>(stream.size() / 512);
    uint32_t fatSectors = 1, difSectors = 0;
    // Finds the fewest FAT sectors whose 128 entries each cover the stream, the FAT and DIFAT
    // sectors themselves and the directory sector. Example: a 4096-byte stream has n = 8, and one
    // FAT sector suffices (128 ≥ 10); n = 20000 needs 158 FAT sectors and one DIFAT sector (20224
    // ≥ 20160), since 157 are too few.
    for (;;) {
        difSectors = fatSectors > kHeaderFat ? (fatSectors - kHeaderFat + kPerDifat - 1) / kPerDifat : 0;
        if (fatSectors * kPerFat >= n + fatSectors + difSectors + 1)
            break;
        ++fatSectors;
    }
    // After the stream come the FAT, the DIFAT and then the single directory sector, in the same
    // order as the bytes of the returned file.
    const uint32_t fatStart = n, difStart = n + fatSectors, dirSector = difStart + difSectors;

    // The header fills exactly 512 bytes (76 bytes of fields and 109 FAT sector numbers), so
    // sector 0 begins right after it.
    QByteArray header;
    header += QByteArray::fromHex("D0CF11E0A1B11AE1");
    header.append(16, char(0));
    Put16(header, 0x003E);
    Put16(header, 0x0003);
    Put16(header, 0xFFFE);
    Put16(header, 9);
    Put16(header, 6);
    header.append(6, char(0));
    Put32(header, 0);
    Put32(header, fatSectors);
    Put32(header, dirSector);
    Put32(header, 0);
    Put32(header, 4096);
    Put32(header, kEnd);
    Put32(header, 0);
    Put32(header, difSectors ? difStart : kEnd);
    Put32(header, difSectors);
    for (uint32_t i = 0; i < kHeaderFat; ++i)
        Put32(header, i < fatSectors ? fatStart + i : kFree);

    QByteArray fat;
    for (uint32_t i = 0; i < n; ++i)
        Put32(fat, i + 1 < n ? i + 1 : kEnd);
    for (uint32_t i = 0; i < fatSectors; ++i)
        Put32(fat, kFatSect);
    for (uint32_t i = 0; i < difSectors; ++i)
        Put32(fat, kDifSect);
    // This entry makes the directory a one-sector chain.
    Put32(fat, kEnd);
    // Free entries fill out the last FAT sector.
    while (fat.size() < static_cast<qsizetype>(fatSectors) * 512)
        Put32(fat, kFree);

    QByteArray difat;
    for (uint32_t d = 0; d < difSectors; ++d) {
        for (uint32_t i = 0; i < kPerDifat; ++i) {
            const uint32_t k = kHeaderFat + d * kPerDifat + i;
            Put32(difat, k < fatSectors ? fatStart + k : kFree);
        }
        // Each DIFAT sector ends with the number of the next one, or with end of chain.
        Put32(difat, d + 1 < difSectors ? difStart + d + 1 : kEnd);
    }

    // Each entry is 128 bytes: the UTF-16 name with its terminator padded to 64 bytes, the name's
    // byte length, the type, a byte of 1, two sibling links set to none, the child, 36 zero bytes,
    // the start sector, the size and a zero word.
    auto entry = [](const QString& name, uint8_t type, uint32_t child, uint32_t start, uint32_t size) {
        QByteArray e;
        QByteArray nm = name.isEmpty() ? QByteArray() : Utf16(name + QChar(0));
        e += nm;
        e.append(64 - nm.size(), char(0));
        Put16(e, static_cast<uint32_t>(nm.size()));
        e.append(static_cast<char>(type)).append(char(1));
        Put32(e, 0xFFFFFFFF);
        Put32(e, 0xFFFFFFFF);
        Put32(e, child);
        e.append(16 + 4 + 16, char(0));
        Put32(e, start);
        Put32(e, size);
        Put32(e, 0);
        return e;
    };
    // The root's child is entry 1, the Workbook stream starting at sector 0; two empty entries
    // fill out the 512-byte directory sector.
    QByteArray dir = entry(QStringLiteral("Root Entry"), 5, 1, kEnd, 0);
    dir += entry(QStringLiteral("Workbook"), 2, 0xFFFFFFFF, 0, streamSize);
    dir += entry({}, 0, 0xFFFFFFFF, 0, 0);
    dir += entry({}, 0, 0xFFFFFFFF, 0, 0);
    return header + stream + fat + difat + dir;
}
} // namespace

GridTable GridTableOf(TbrGridView* view) {
    GridTable t;
    // Only visible columns are taken, in display order, so the file has the columns the grid
    // shows.
    const auto columns = view->VisibleColumnsInDisplayOrder();
    for (TbrGridColumn* c : columns)
        t.Captions << c->Caption;
    TbrDataController* dc = view->DataController();
    for (int row = 0; row < dc->RecordCount(); ++row) {
        QVariantList values;
        for (TbrGridColumn* c : columns)
            values << dc->data(dc->index(row, c->Index()), Qt::EditRole);
        t.Rows.push_back(values);
    }
    return t;
}

void WriteXlsx(const GridTable& table, const QString& fileName) {
    // One row of the format's limit goes to the captions, hence LXW_ROW_MAX - 1 records.
    CheckFits(table, {LXW_ROW_MAX - 1, LXW_COL_MAX, "Excel-arbetsboken (*.xlsx)", nullptr});
    // The workbook is first written into a temporary directory, which is removed with work when
    // the function returns; only its bytes are then saved under fileName.
    QTemporaryDir work;
    if (!work.isValid())
        CannotWrite(fileName, work.errorString());
    const QString path = work.filePath(QStringLiteral("export.xlsx"));
    lxw_workbook* book = workbook_new(QFile::encodeName(path).constData());
    if (!book)
        CannotWrite(fileName);
    lxw_worksheet* sheet = workbook_add_worksheet(book, "Blad1");
    lxw_format* date = workbook_add_format(book);
    format_set_num_format(date, kDateFormat);
    lxw_format* dateTime = workbook_add_format(book);
    format_set_num_format(dateTime, kDateTimeFormat);
    // Only the first error is kept; the remaining cells are still written.
    lxw_error failed = LXW_NO_ERROR;
    ForEachCell(table, [&](uint32_t r, int c, const SheetCell& cell) {
        const auto col = static_cast<lxw_col_t>(c);
        lxw_error e = LXW_NO_ERROR;
        switch (cell.Kind) {
        case CellKind::Empty:
            return;
        case CellKind::Number:
            e = worksheet_write_number(sheet, r, col, cell.Number, nullptr);
            break;
        case CellKind::Date:
        case CellKind::DateTime:
            e = worksheet_write_number(sheet, r, col, cell.Number,
                                       cell.Kind == CellKind::Date ? date : dateTime);
            break;
        case CellKind::Boolean:
            e = worksheet_write_boolean(sheet, r, col, cell.Number != 0, nullptr);
            break;
        case CellKind::Text:
            e = worksheet_write_string(sheet, r, col, cell.Text.toUtf8().constData(), nullptr);
            break;
        }
        if (failed == LXW_NO_ERROR)
            failed = e;
    });
    // The workbook is closed even after a failed cell, so libxlsxwriter releases it; the reported
    // reason is the first cell error, or else the close error.
    const lxw_error closed = workbook_close(book);
    if (failed != LXW_NO_ERROR || closed != LXW_NO_ERROR)
        CannotWrite(fileName, QString::fromUtf8(lxw_strerror(failed != LXW_NO_ERROR ? failed : closed)));
    QFile written(path);
    if (!written.open(QIODevice::ReadOnly))
        CannotWrite(fileName, written.errorString());
    // fileName is replaced only by the complete workbook read back from the temporary file.
    Save(fileName, written.readAll());
}

void WriteXls(const GridTable& table, const QString& fileName) {
    // 65535 records plus the caption row, and 256 columns; the hint in the row refusal points to
    // the .xlsx format.
    CheckFits(table, {65535, 256, "Excel 97-2003-arbetsboken (*.xls)",
                      "Spara som Excel-arbetsbok (*.xlsx) för att få med alla."});
    // The whole file is built in memory before Save writes it.
    Save(fileName, CompoundFile(BiffWorkbook(table)));
}
