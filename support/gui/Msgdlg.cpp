/*
 * Builds and shows a fixed-size modal message box whose geometry comes from the dialog font's
 * average character size rather than from a layout manager. CreateMessageDialog measures the
 * wrapped text and places an icon unless the type is mtCustom. It then adds one push button for
 * each set bit of the button set, in kind order, each with a glyph that DrawGlyph paints into a
 * two-half bitmap. Buttons with a modal result close the dialog through done(), and
 * MessageDialogPos runs exec() and returns that result. The msgdlg tables map button kinds and
 * dialog types to captions, results, glyphs and icons by index.
 */
#include "support/gui/Msgdlg.h"

#include <QApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <array>
#include <cmath>

namespace msgdlg {

QFont DialogFont() {
    QFont f(QStringLiteral("Tahoma"));
    f.setPointSize(8);
    f.setBold(false);
    f.setItalic(false);
    return f;
}

// The product is formed in double, so it cannot overflow int before the division. Example: with an
// average width of 6, MulDiv(55, 6, 4) is 82.5 and gives 83. A zero denominator returns -1 instead
// of dividing.
int MulDiv(int number, int numerator, int denominator) {
    if (denominator == 0)
        return -1;
    return static_cast<int>(std::llround(static_cast<double>(number) * numerator / denominator));
}

namespace {
// Indexed by TMsgDlgBtn value 0 to 10, so the order must follow the enum. The third field picks
// glyph bitmap 0 to 4. mbClose (11) has no entry.
const std::array<ButtonInfo, 11> kButtons = {{
    {"&Ja", mrYes, 0},
    {"&Nej", mrNo, 1},
    {"&Ok", mrOk, 0},
    {"&Avbryt", mrCancel, 1},
    {"&Avbryt", mrAbort, 1},
    {"&Försök igen", mrRetry, 2},
    {"&Ignorera", mrIgnore, 1},
    {"A&lla", mrAll, 3},
    {"Nej &till Alla", mrNo, 1},
    {"Ja till A&lla", mrAll, 3},
    {"&Hjälp", mrNone, 4},
}};

// Buttons of these kinds get mcWideButtonExtra added to their width.
bool IsWide(int kind) {
    return kind == mbRetry || kind == mbNoToAll || kind == mbYesToAll;
}

// The standard icon of a dialog type, with its classic system icon number.
struct IconInfo {
    QStyle::StandardPixmap pixmap;
    int number;
};
const std::array<IconInfo, 4> kIcons = {{
    {QStyle::SP_MessageBoxWarning, 32515},
    {QStyle::SP_MessageBoxCritical, 32513},
    {QStyle::SP_MessageBoxInformation, 32516},
    {QStyle::SP_MessageBoxQuestion, 32514},
}};

// Draws one 16 x 16 glyph at x offset ox; grey draws the disabled form.
void DrawGlyph(QPainter& p, int number, int ox, bool grey) {
    // In the grey form every colour becomes its qGray level, so the disabled glyph keeps its
    // shapes in shades of grey.
    auto col = [grey](QColor c) { return grey ? QColor(qGray(c.rgb()), qGray(c.rgb()), qGray(c.rgb())) : c; };
    p.save();
    p.translate(ox, 0);
    // Without antialiasing no stroke pixel is blended with the magenta background, so the mask in
    // GlyphHalf removes all of the background.
    p.setRenderHint(QPainter::Antialiasing, false);
    // Draws a tick from (2,8) through (6,12) to (13,3), shifted by dx and dy. Glyph 3 uses it
    // twice with different shifts and colours.
    auto check = [&](QColor c, int dx, int dy) {
        QPen pen(col(c), 2.5);
        pen.setCapStyle(Qt::RoundCap);
        pen.setJoinStyle(Qt::RoundJoin);
        p.setPen(pen);
        QPainterPath path;
        path.moveTo(2 + dx, 8 + dy);
        path.lineTo(6 + dx, 12 + dy);
        path.lineTo(13 + dx, 3 + dy);
        p.drawPath(path);
    };
    // Glyph 0 is a green tick, 1 a red cross, 2 a framed page with a green broken circle, 3 two
    // offset ticks, and any other number a blue disc with a white question mark.
    switch (number) {
    case 0:
        check(QColor(0, 160, 0), 0, 0);
        break;
    case 1: {
        QPen pen(col(QColor(210, 0, 0)), 2.5);
        pen.setCapStyle(Qt::RoundCap);
        p.setPen(pen);
        p.drawLine(3, 3, 12, 12);
        p.drawLine(12, 3, 3, 12);
        break;
    }
    case 2: {
        p.setPen(col(QColor(96, 96, 96)));
        p.setBrush(col(Qt::white));
        p.drawRect(2, 1, 10, 13);
        QPen pen(col(QColor(0, 150, 0)), 1.5);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        // Qt arc angles are in sixteenths of a degree. Each call spans 150 degrees, from 30 and
        // from 210, which leaves two 30-degree gaps in the circle.
        p.drawArc(QRect(5, 5, 9, 9), 30 * 16, 150 * 16);
        p.drawArc(QRect(5, 5, 9, 9), 210 * 16, 150 * 16);
        p.drawLine(13, 7, 14, 10);
        p.drawLine(6, 12, 5, 9);
        break;
    }
    case 3:
        check(QColor(0, 70, 200), 1, -1);
        check(QColor(0, 160, 0), -1, 2);
        break;
    default: {
        p.setPen(Qt::NoPen);
        p.setBrush(col(QColor(0, 80, 200)));
        p.drawEllipse(QRect(1, 1, 14, 14));
        QFont f = DialogFont();
        f.setBold(true);
        f.setPixelSize(11);
        p.setFont(f);
        p.setPen(col(Qt::white));
        p.drawText(QRect(1, 1, 14, 14), Qt::AlignCenter, QStringLiteral("?"));
        break;
    }
    }
    p.restore();
}

QPixmap GlyphHalf(const QImage& bitmap, int half) {
    // Cuts out the 16 x 16 half at x = half * 16 (0 normal, 1 grey). The RGB32 conversion turns
    // the indexed image back into plain colours before the magenta key is matched.
    QPixmap pm = QPixmap::fromImage(bitmap.copy(half * 16, 0, 16, 16).convertToFormat(QImage::Format_RGB32));
    // Magenta pixels become transparent, so only the drawn strokes show on the button.
    pm.setMask(pm.createMaskFromColor(QColor(255, 0, 255)));
    return pm;
}

// The dialog: the close box answers 2, Escape does nothing.
class MessageForm : public QDialog {
public:
    using QDialog::QDialog;
    // Every rejection ends with mrCancel, so exec() returns 2 rather than QDialog's Rejected value
    // 0.
    void reject() override { done(mrCancel); }

protected:
    // Escape is accepted and dropped before QDialog sees it, so it never reaches reject(). All
    // other keys get the default handling.
    void keyPressEvent(QKeyEvent* e) override {
        if (e->key() == Qt::Key_Escape) {
            e->accept();
            return;
        }
        QDialog::keyPressEvent(e);
    }
};
} // namespace

// at() throws std::out_of_range for a kind past the table, such as mbClose.
const ButtonInfo& ButtonOf(TMsgDlgBtn kind) {
    return kButtons.at(static_cast<size_t>(kind));
}

QString CaptionOf(TMsgDlgType type) {
    switch (type) {
    case mtWarning:
        return QStringLiteral("Varning");
    case mtError:
        return QStringLiteral("Fel");
    case mtInformation:
        return QStringLiteral("Information");
    case mtConfirmation:
        return QStringLiteral("Bekräfta");
    default:
        // mtCustom and any value outside the four named types fall back to the application's
        // display name.
        return QGuiApplication::applicationDisplayName();
    }
}

QImage GlyphBitmap(int number) {
    QImage img(32, 16, QImage::Format_RGB32);
    img.fill(QColor(255, 0, 255));
    {
        QPainter p(&img);
        DrawGlyph(p, number, 0, false);
        DrawGlyph(p, number, 16, true);
    }
    return img.convertToFormat(QImage::Format_Indexed8);
}
} // namespace msgdlg

QSize GetAverageCharSize(const QFontMetrics& metrics) {
    const QString letters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    return QSize(metrics.horizontalAdvance(letters) / 52, metrics.height());
}

std::unique_ptr<QDialog> CreateMessageDialog(const QString& text, TMsgDlgType type, TMsgDlgButtons buttons,
                                             int helpContext, int x, int y) {
    using namespace msgdlg;
    // CustomizeWindowHint with these flags gives a title, system menu and close box only, with no
    // minimise or maximise button.
    auto form =
        std::make_unique<MessageForm>(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    const QFont font = DialogFont();
    form->setFont(font);
    const QFontMetrics fm(font);
    const QSize avg = GetAverageCharSize(fm);
    const int w = avg.width(), h = avg.height();
    // Margins and widths are in quarter character widths, heights in eighth character heights.
    // Example: w = 6 and h = 13 give horzMargin 12, vertMargin 10 (9.75 rounded), buttonWidth 83
    // and buttonHeight 29 (29.25 rounded).
    const int horzMargin = MulDiv(mcHorzMargin, w, 4);
    const int vertMargin = MulDiv(mcVertMargin, h, 8);
    const int horzSpacing = MulDiv(mcHorzSpacing, w, 4);
    const int vertSpacing = MulDiv(mcVertSpacing, h, 8);
    const int buttonWidth = MulDiv(mcButtonWidth, w, 4);
    const int buttonHeight = MulDiv(mcButtonHeight, h, 8);
    const int buttonSpacing = MulDiv(mcButtonSpacing, w, 4);
    form->setProperty("HelpContext", helpContext);

    QScreen* screen = QGuiApplication::primaryScreen();
    // Without a primary screen, a 1024 x 768 area stands in for the screen size.
    const QRect screenRect = screen ? screen->geometry() : QRect(0, 0, 1024, 768);
    // The text wraps at half the screen width. The zero height lets the bounding rectangle grow
    // downward as far as the text needs. tw and measuredHeight are extents from the origin and are
    // never negative.
    const QRect measured =
        fm.boundingRect(QRect(0, 0, screenRect.width() / 2, 0), Qt::TextWordWrap | Qt::TextExpandTabs, text);
    const int tw = std::max(0, measured.right() + 1);
    const int measuredHeight = std::max(0, measured.bottom() + 1);
    int th = measuredHeight;

    int clientWidth;
    // mtCustom has no icon column, so its width gets a third margin instead. Other types reserve
    // the 32-pixel icon plus spacing, and the text row is at least as tall as the icon.
    if (type == mtCustom) {
        clientWidth = tw + 3 * horzMargin;
    } else {
        clientWidth = tw + mcIconSize + horzSpacing + 2 * horzMargin;
        th = std::max(th, mcIconSize);
    }
    const int clientHeight = th + buttonHeight + vertSpacing + 2 * vertMargin;

    form->setWindowTitle(CaptionOf(type));
    int textLeft = horzMargin;
    if (type != mtCustom) {
        // The type is the kIcons index; this branch never runs for mtCustom, the only type past
        // the table.
        const auto& icon = kIcons.at(static_cast<size_t>(type));
        auto* image = new QLabel(form.get());
        image->setObjectName(QStringLiteral("Image"));
        image->setProperty("SystemIcon", icon.number);
        const QPixmap pm = form->style()->standardIcon(icon.pixmap).pixmap(mcIconSize, mcIconSize);
        image->setPixmap(pm);
        image->setGeometry(horzMargin, vertMargin, pm.width(), pm.height());
        textLeft = horzMargin + mcIconSize + horzSpacing;
    }
    auto* message = new QLabel(text, form.get());
    message->setObjectName(QStringLiteral("Message"));
    message->setFont(font);
    message->setWordWrap(true);
    message->setTextFormat(Qt::PlainText);
    message->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The label takes the measured text height, not th, so short text beside the icon stays
    // top-aligned.
    message->setGeometry(textLeft, vertMargin, tw, measuredHeight);

    std::vector<QPushButton*> row;
    int extraWidth = 0;
    // Buttons are created bit by bit in kind order, so left to right they follow the enum, not the
    // order in which the set was built. Bits above mbHelp, including mbClose, are never read.
    for (int kind = mbYes; kind <= mbHelp; ++kind) {
        if (!(buttons & (1u << kind)))
            continue;
        const ButtonInfo& info = ButtonOf(static_cast<TMsgDlgBtn>(kind));
        auto* b = new QPushButton(QString::fromUtf8(info.caption), form.get());
        b->setObjectName(QStringLiteral("Button%1").arg(kind));
        b->setProperty("ModalResult", info.modalResult);
        b->setFont(font);
        b->setCursor(Qt::PointingHandCursor);
        b->setDefault(false);
        // One generated bitmap supplies both icon states: its left half is the normal glyph and
        // its right half the disabled one.
        const QImage bitmap = GlyphBitmap(info.glyph);
        QIcon icon;
        icon.addPixmap(GlyphHalf(bitmap, 0), QIcon::Normal);
        icon.addPixmap(GlyphHalf(bitmap, 1), QIcon::Disabled);
        b->setIcon(icon);
        b->setIconSize(QSize(16, 16));
        int bw = buttonWidth;
        if (IsWide(kind)) {
            bw += mcWideButtonExtra;
            extraWidth += mcWideRowExtra;
        }
        b->resize(bw, buttonHeight);
        const int result = info.modalResult;
        // Help is the only table entry with mrNone. It gets no handler and leaves the dialog open.
        if (result != mrNone) {
            QDialog* dlg = form.get();
            QObject::connect(b, &QPushButton::clicked, dlg, [dlg, result] { dlg->done(result); });
        }
        row.push_back(b);
    }
    const int n = static_cast<int>(row.size());
    if (n > 0) {
        // The fit check adds mcWideRowExtra for each wide button, while centring uses only the
        // nominal group. Example: two buttons of 83 with spacing 12 give a group of 178; with
        // margins of 12 the client area must be at least 202 wide.
        const int group = n * buttonWidth + (n - 1) * buttonSpacing;
        if (clientWidth - 2 * horzMargin < group + extraWidth)
            clientWidth = group + extraWidth + 2 * horzMargin;
        int left = (clientWidth - group) / 2;
        const int top = vertMargin + th + vertSpacing;
        for (QPushButton* b : row) {
            b->move(left, top);
            // Each button advances the position by its own width, so wide buttons push the
            // following ones right.
            left += b->width() + buttonSpacing;
        }
        // The leftmost button receives the focus.
        row.front()->setFocus();
    }
    form->setFixedSize(clientWidth, clientHeight);
    // A negative x or y centres the dialog on the primary screen's available area, falling back to
    // the whole screen rectangle.
    if (x < 0 || y < 0) {
        const QRect avail = screen ? screen->availableGeometry() : screenRect;
        form->move(avail.center() - QPoint(clientWidth / 2, clientHeight / 2));
        form->setProperty("Centred", true);
    } else {
        form->move(x, y);
    }
    return form;
}

uint16_t MessageDialogPos(const QString& text, TMsgDlgType type, TMsgDlgButtons buttons, int helpContext,
                          int x, int y) {
    std::unique_ptr<QDialog> form = CreateMessageDialog(text, type, buttons, helpContext, x, y);
    // exec() blocks until done() or a rejection. The dialog is deleted when form goes out of
    // scope, and the result fits in 16 bits because every modal result here is at most 12.
    return static_cast<uint16_t>(form->exec());
}

uint16_t MessageDialog(const QString& text, TMsgDlgType type, TMsgDlgButtons buttons, int helpContext) {
    return MessageDialogPos(text, type, buttons, helpContext, -1, -1);
}

void ShowErrorMessage(const QString& text) {
    MessageDialog(text, mtError, MsgDlgButtons({mbCancel}), 0);
}

void ShowErrorMessage(const std::string& utf8Text) {
    ShowErrorMessage(QString::fromStdString(utf8Text));
}
