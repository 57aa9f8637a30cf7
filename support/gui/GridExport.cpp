#include "support/gui/GridExport.h"

#include "support/brFunc.h"
#include "support/gui/brGridView.h"

#include <QDate>
#include <QDateTime>
#include <QSaveFile>
#include <array>
#include <cstring>

namespace {
enum class CellKind { Text, Number, Date, Boolean, Empty };

CellKind KindOf(const QVariant& v) {
    if (v.isNull() || !v.isValid())
        return CellKind::Empty;
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
        return CellKind::Number;
    case QMetaType::QDate:
    case QMetaType::QDateTime:
        return CellKind::Date;
    case QMetaType::Bool:
        return CellKind::Boolean;
    default:
        return CellKind::Text;
    }
}

// Days since 30 December 1899, the fraction being the time of day.
double SerialOf(const QVariant& v) {
    const QDate base(1899, 12, 30);
    if (v.typeId() == QMetaType::QDate)
        return static_cast<double>(base.daysTo(v.toDate()));
    const QDateTime dt = v.toDateTime();
    return static_cast<double>(base.daysTo(dt.date())) + dt.time().msecsSinceStartOfDay() / 86400000.0;
}

void Save(const QString& fileName, const QByteArray& bytes) {
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw EmyException("Filen " + fileName.toStdString() + " kunde inte skrivas");
}

void Put16(QByteArray& b, uint32_t v) {
    b.append(static_cast<char>(v & 0xFF));
    b.append(static_cast<char>((v >> 8) & 0xFF));
}
void Put32(QByteArray& b, uint32_t v) {
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}

// ---------------------------------------------------------------- XLSX

uint32_t Crc32(const QByteArray& data) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    for (char ch : data)
        crc = table[(crc ^ static_cast<uint8_t>(ch)) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// A zip archive of stored (uncompressed) entries.
QByteArray Zip(const std::vector<std::pair<QByteArray, QByteArray>>& entries) {
    QByteArray out, central;
    for (const auto& [name, data] : entries) {
        const uint32_t offset = static_cast<uint32_t>(out.size());
        const uint32_t crc = Crc32(data);
        auto common = [&](QByteArray& b) {
            Put16(b, 20);     // version needed
            Put16(b, 0x0800); // names in UTF-8
            Put16(b, 0);      // stored
            Put16(b, 0);      // time
            Put16(b, 0x21);   // 1980-01-01
            Put32(b, crc);
            Put32(b, static_cast<uint32_t>(data.size()));
            Put32(b, static_cast<uint32_t>(data.size()));
            Put16(b, static_cast<uint32_t>(name.size()));
            Put16(b, 0);
        };
        Put32(out, 0x04034b50);
        common(out);
        out += name;
        out += data;
        Put32(central, 0x02014b50);
        Put16(central, 20); // made by
        common(central);
        Put16(central, 0); // comment
        Put16(central, 0); // disk
        Put16(central, 0); // internal attributes
        Put32(central, 0); // external attributes
        Put32(central, offset);
        central += name;
    }
    const uint32_t cdOffset = static_cast<uint32_t>(out.size());
    out += central;
    Put32(out, 0x06054b50);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, static_cast<uint32_t>(entries.size()));
    Put16(out, static_cast<uint32_t>(entries.size()));
    Put32(out, static_cast<uint32_t>(central.size()));
    Put32(out, cdOffset);
    Put16(out, 0);
    return out;
}

QString XmlEscape(const QString& s) {
    QString r;
    r.reserve(s.size());
    for (QChar c : s) {
        if (c == '&')
            r += "&amp;";
        else if (c == '<')
            r += "&lt;";
        else if (c == '>')
            r += "&gt;";
        else if (c == '"')
            r += "&quot;";
        else if (c.unicode() < 0x20 && c != '\t' && c != '\n' && c != '\r')
            r += ' ';
        else
            r += c;
    }
    return r;
}

QString ColumnLetters(int col) {
    QString s;
    for (++col; col > 0; col = (col - 1) / 26)
        s.prepend(QChar('A' + (col - 1) % 26));
    return s;
}

QString XlsxCell(int row, int col, const QVariant& v) {
    const QString ref = ColumnLetters(col) + QString::number(row + 1);
    switch (KindOf(v)) {
    case CellKind::Empty:
        return {};
    case CellKind::Number:
        return QStringLiteral("<c r=\"%1\"><v>%2</v></c>").arg(ref, QString::number(v.toDouble(), 'g', 17));
    case CellKind::Date:
        return QStringLiteral("<c r=\"%1\" s=\"1\"><v>%2</v></c>")
            .arg(ref, QString::number(SerialOf(v), 'g', 17));
    case CellKind::Boolean:
        return QStringLiteral("<c r=\"%1\" t=\"b\"><v>%2</v></c>").arg(ref, v.toBool() ? "1" : "0");
    default:
        return QStringLiteral("<c r=\"%1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">%2</t></is></c>")
            .arg(ref, XmlEscape(v.toString()));
    }
}

// ---------------------------------------------------------------- XLS (BIFF8 in a compound file)

void Record(QByteArray& b, uint16_t type, const QByteArray& body) {
    Put16(b, type);
    Put16(b, static_cast<uint32_t>(body.size()));
    b += body;
}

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
    QByteArray r;
    for (QChar c : s)
        Put16(r, c.unicode());
    return r;
}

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

// Label cells are limited by the record size; longer texts are cut at this many characters.
constexpr int kMaxLabel = 4000;

QByteArray BiffWorkbook(const GridTable& table) {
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
    QByteArray fmt;
    Put16(fmt, 164);
    Put16(fmt, 10);
    fmt.append(char(0)).append("yyyy-mm-dd");
    Record(globals, 0x041E, fmt);
    for (int i = 0; i < 15; ++i)
        Record(globals, 0x00E0, Xf(0, 0, 0xFFF5, 0xF4));
    Record(globals, 0x00E0, Xf(0, 0, 0x0001, 0x00));
    Record(globals, 0x00E0, Xf(0, 164, 0x0001, 0x04));
    Record(globals, 0x0293, QByteArray::fromHex("008000FF"));
    const int boundSheetAt = globals.size();
    QByteArray bs;
    Put32(bs, 0);
    bs.append(char(0)).append(char(0)).append(char(5)).append(char(0)).append("Blad1");
    Record(globals, 0x0085, bs);
    Record(globals, 0x000A, {});

    QByteArray sheet;
    Record(sheet, 0x0809, Bof(0x0010));
    const uint32_t rows = static_cast<uint32_t>(table.Rows.size() + 1);
    QByteArray dim;
    Put32(dim, 0);
    Put32(dim, rows);
    Put16(dim, 0);
    Put16(dim, static_cast<uint32_t>(table.Captions.size()));
    Put16(dim, 0);
    Record(sheet, 0x0200, dim);
    QByteArray w2;
    for (uint32_t v : {0x06B6u, 0u, 0u, 0x40u, 0u, 0u, 0u, 0u, 0u})
        Put16(w2, v);
    Record(sheet, 0x023E, w2);
    auto cell = [&](uint32_t r, uint32_t c, const QVariant& v) {
        QByteArray body;
        Put16(body, r);
        Put16(body, c);
        switch (KindOf(v)) {
        case CellKind::Empty:
            return;
        case CellKind::Number:
        case CellKind::Date: {
            Put16(body, KindOf(v) == CellKind::Date ? 16 : 15);
            const double d = KindOf(v) == CellKind::Date ? SerialOf(v) : v.toDouble();
            char raw[8];
            std::memcpy(raw, &d, 8);
            body.append(raw, 8);
            Record(sheet, 0x0203, body);
            return;
        }
        case CellKind::Boolean:
            Put16(body, 15);
            body.append(static_cast<char>(v.toBool() ? 1 : 0)).append(char(0));
            Record(sheet, 0x0205, body);
            return;
        default: {
            Put16(body, 15);
            const QString text = v.toString().left(kMaxLabel);
            Put16(body, static_cast<uint32_t>(text.size()));
            body.append(char(1));
            body += Utf16(text);
            Record(sheet, 0x0204, body);
            return;
        }
        }
    };
    for (int c = 0; c < table.Captions.size(); ++c)
        cell(0, static_cast<uint32_t>(c), table.Captions[c]);
    for (size_t r = 0; r < table.Rows.size(); ++r)
        for (int c = 0; c < table.Rows[r].size(); ++c)
            cell(static_cast<uint32_t>(r + 1), static_cast<uint32_t>(c), table.Rows[r][c]);
    Record(sheet, 0x000A, {});

    // The sheet's BOF follows the globals.
    const uint32_t sheetPos = static_cast<uint32_t>(globals.size());
    for (int i = 0; i < 4; ++i)
        globals[boundSheetAt + 4 + i] = static_cast<char>((sheetPos >> (8 * i)) & 0xFF);
    return globals + sheet;
}

// A compound file with the single stream "Workbook" (at least 4096 bytes, so no mini stream is needed).
QByteArray CompoundFile(QByteArray stream) {
    constexpr uint32_t kEnd = 0xFFFFFFFE, kFree = 0xFFFFFFFF, kFatSect = 0xFFFFFFFD;
    const uint32_t streamSize = static_cast<uint32_t>(stream.size());
    if (stream.size() < 4096)
        stream.append(4096 - stream.size(), char(0));
    if (stream.size() % 512)
        stream.append(512 - stream.size() % 512, char(0));
    const uint32_t n = static_cast<uint32_t>(stream.size() / 512);
    uint32_t fatSectors = 1;
    while (fatSectors * 128 < n + fatSectors + 1)
        ++fatSectors;
    if (fatSectors > 109)
        throw EmyException("Tabellen är för stor för Excel 97-2003-formatet");
    const uint32_t dirSector = n + fatSectors;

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
    Put32(header, kEnd);
    Put32(header, 0);
    for (uint32_t i = 0; i < 109; ++i)
        Put32(header, i < fatSectors ? n + i : kFree);

    QByteArray fat;
    for (uint32_t i = 0; i < n; ++i)
        Put32(fat, i + 1 < n ? i + 1 : kEnd);
    for (uint32_t i = 0; i < fatSectors; ++i)
        Put32(fat, kFatSect);
    Put32(fat, kEnd);
    while (fat.size() < static_cast<qsizetype>(fatSectors) * 512)
        Put32(fat, kFree);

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
    QByteArray dir = entry(QStringLiteral("Root Entry"), 5, 1, kEnd, 0);
    dir += entry(QStringLiteral("Workbook"), 2, 0xFFFFFFFF, 0, std::max<uint32_t>(streamSize, 4096));
    dir += entry({}, 0, 0xFFFFFFFF, 0, 0);
    dir += entry({}, 0, 0xFFFFFFFF, 0, 0);
    return header + stream + fat + dir;
}
} // namespace

GridTable GridTableOf(TbrGridView* view) {
    GridTable t;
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
    const QByteArray decl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
    const QByteArray main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
    const QByteArray rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    const QByteArray pkg = "http://schemas.openxmlformats.org/package/2006/relationships";
    const QByteArray ct = "application/vnd.openxmlformats-officedocument.spreadsheetml.";

    QString sheet = QStringLiteral("<worksheet xmlns=\"%1\"><sheetData>").arg(QString::fromLatin1(main));
    auto row = [&](int r, const QVariantList& values) {
        sheet += QStringLiteral("<row r=\"%1\">").arg(r + 1);
        for (int c = 0; c < values.size(); ++c)
            sheet += XlsxCell(r, c, values[c]);
        sheet += "</row>";
    };
    row(0, QVariantList(table.Captions.begin(), table.Captions.end()));
    for (size_t r = 0; r < table.Rows.size(); ++r)
        row(static_cast<int>(r + 1), table.Rows[r]);
    sheet += "</sheetData></worksheet>";

    const std::vector<std::pair<QByteArray, QByteArray>> entries = {
        {"[Content_Types].xml",
         decl +
             "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
             "<Default Extension=\"rels\" "
             "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
             "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
             "<Override PartName=\"/xl/workbook.xml\" ContentType=\"" +
             ct + "sheet.main+xml\"/><Override PartName=\"/xl/worksheets/sheet1.xml\" ContentType=\"" + ct +
             "worksheet+xml\"/><Override PartName=\"/xl/styles.xml\" ContentType=\"" + ct +
             "styles+xml\"/></Types>"},
        {"_rels/.rels", decl + "<Relationships xmlns=\"" + pkg + "\"><Relationship Id=\"rId1\" Type=\"" +
                            rel + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
        {"xl/workbook.xml",
         decl + "<workbook xmlns=\"" + main + "\" xmlns:r=\"" + rel +
             "\"><sheets><sheet name=\"Blad1\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels",
         decl + "<Relationships xmlns=\"" + pkg + "\"><Relationship Id=\"rId1\" Type=\"" + rel +
             "/worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" Type=\"" + rel +
             "/styles\" Target=\"styles.xml\"/></Relationships>"},
        {"xl/styles.xml",
         decl + "<styleSheet xmlns=\"" + main +
             "\"><numFmts count=\"1\"><numFmt numFmtId=\"164\" formatCode=\"yyyy-mm-dd\"/></numFmts>"
             "<fonts count=\"1\"><font><sz val=\"10\"/><name val=\"Arial\"/></font></fonts>"
             "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
             "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
             "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
             "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" "
             "borderId=\"0\"/></cellStyleXfs>"
             "<cellXfs count=\"2\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
             "<xf numFmtId=\"164\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" "
             "applyNumberFormat=\"1\"/>"
             "</cellXfs></styleSheet>"},
        {"xl/worksheets/sheet1.xml", decl + sheet.toUtf8()},
    };
    Save(fileName, Zip(entries));
}

void WriteXls(const GridTable& table, const QString& fileName) {
    Save(fileName, CompoundFile(BiffWorkbook(table)));
}
