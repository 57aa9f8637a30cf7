// The console's message box: a modal dialog with Swedish captions and button texts, built at run time.
#pragma once

#include <QDialog>
#include <QFontMetrics>
#include <QSize>
#include <QString>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

// Dialog types.
enum TMsgDlgType { mtWarning = 0, mtError = 1, mtInformation = 2, mtConfirmation = 3, mtCustom = 4 };

// Button kinds; bit j of a button set stands for kind j. Bits 11 and higher are ignored.
enum TMsgDlgBtn {
    mbYes = 0,
    mbNo,
    mbOK,
    mbCancel,
    mbAbort,
    mbRetry,
    mbIgnore,
    mbAll,
    mbNoToAll,
    mbYesToAll,
    mbHelp,
    mbClose
};
using TMsgDlgButtons = uint16_t;

constexpr TMsgDlgButtons MsgDlgButtons(std::initializer_list<TMsgDlgBtn> kinds) {
    TMsgDlgButtons set = 0;
    for (TMsgDlgBtn k : kinds)
        set = static_cast<TMsgDlgButtons>(set | (1u << k));
    return set;
}

// Modal results.
enum TModalResult : uint16_t {
    mrNone = 0,
    mrOk = 1,
    mrCancel = 2,
    mrAbort = 3,
    mrRetry = 4,
    mrIgnore = 5,
    mrYes = 6,
    mrNo = 7,
    mrAll = 12
};

namespace msgdlg {
// Layout units of the dialog (quarter average character widths, eighth average character heights).
constexpr int mcHorzMargin = 8;
constexpr int mcVertMargin = 6;
constexpr int mcHorzSpacing = 8;
constexpr int mcVertSpacing = 8;
constexpr int mcButtonWidth = 55;
constexpr int mcButtonHeight = 18;
constexpr int mcButtonSpacing = 8;
constexpr int mcIconSize = 32;
constexpr int mcWideButtonExtra = 10; // Retry, NoToAll and YesToAll are this much wider
constexpr int mcWideRowExtra = 20;    // and each adds this to the width the row must fit

// The unit font: "Tahoma", 8 points, no style.
QFont DialogFont();
// Product over divisor, rounded to the nearest integer (halves away from zero).
int MulDiv(int number, int numerator, int denominator);

// The text, modal result and glyph bitmap number of a button kind (kinds 0 to 10).
struct ButtonInfo {
    const char* caption;
    int modalResult;
    int glyph;
};
const ButtonInfo& ButtonOf(TMsgDlgBtn kind);
// The caption of a dialog type (the application's title, its display name, for the custom type).
QString CaptionOf(TMsgDlgType type);
// One of the five glyph bitmaps (0 to 4): 32 x 16 pixels, the normal image left, the grey one right,
// on a magenta background.
QImage GlyphBitmap(int number);
} // namespace msgdlg

// Average width of the letters A-Z and a-z in the font (integer division by 52), and the font's height.
QSize GetAverageCharSize(const QFontMetrics& metrics);

// Builds the dialog without showing it; MessageDialogPos shows it modally. X or Y below 0 centres it.
std::unique_ptr<QDialog> CreateMessageDialog(const QString& text, TMsgDlgType type, TMsgDlgButtons buttons,
                                             int helpContext, int x = -1, int y = -1);

// Shows the dialog modally and returns its modal result (the close box gives 2).
uint16_t MessageDialogPos(const QString& text, TMsgDlgType type, TMsgDlgButtons buttons, int helpContext,
                          int x, int y);
uint16_t MessageDialog(const QString& text, TMsgDlgType type, TMsgDlgButtons buttons, int helpContext);

// The console's error box: caption "Fel", the error icon and the single button "&Avbryt".
void ShowErrorMessage(const QString& text);
void ShowErrorMessage(const std::string& utf8Text);
