/*
 * Installs two translators into the application. A small one answers the platform theme's standard
 * button texts in Swedish. The other is the toolkit's Swedish catalogue, loaded from the library's
 * translations folder. The button translator is installed at most once per process, while each
 * call that loads the catalogue adds another catalogue translator. Both are parented to the
 * application instance.
 */
#include "ToolkitTexts.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <cstring>

namespace {
// The standard buttons' texts as the toolkit's platform themes ask for them (the Swedish catalogue holds them
// only under the names of older toolkit versions).
class TStandardButtonTexts : public QTranslator {
public:
    using QTranslator::QTranslator;

    QString translate(const char* context, const char* sourceText, const char*, int) const override {
        // Only the two theme contexts are answered; an empty result lets the next translator try.
        if (!context || !sourceText ||
            (std::strcmp(context, "QPlatformTheme") != 0 && std::strcmp(context, "QGnomeTheme") != 0))
            return {};
        struct Text {
            const char* english;
            const char* swedish;
        };
        static const Text texts[] = {
            {"OK", "OK"},
            {"&OK", "&OK"},
            {"Save", "Spara"},
            {"&Save", "&Spara"},
            {"Save All", "Spara alla"},
            {"Open", "Öppna"},
            {"&Yes", "&Ja"},
            {"Yes to &All", "Ja till &alla"},
            {"&No", "&Nej"},
            {"N&o to All", "N&ej till alla"},
            {"Abort", "Avbryt"},
            {"Retry", "Försök igen"},
            {"Ignore", "Ignorera"},
            {"Close", "Stäng"},
            {"&Close", "&Stäng"},
            {"Cancel", "Avbryt"},
            {"&Cancel", "&Avbryt"},
            {"Discard", "Förkasta"},
            {"Close without Saving", "Stäng utan att spara"},
            {"Help", "Hjälp"},
            {"Apply", "Verkställ"},
            {"Reset", "Återställ"},
            {"Restore Defaults", "Återställ standardvärden"},
        };
        // The match is exact and case-sensitive, mnemonic marker included, so "&Save" and "Save"
        // are separate entries.
        for (const Text& t : texts)
            if (std::strcmp(sourceText, t.english) == 0)
                return QString::fromUtf8(t.swedish);
        return {};
    }
    // The base class counts a translator with no loaded file as empty; this override reports texts
    // present.
    bool isEmpty() const override { return false; }
};
} // namespace

bool InstallSwedishToolkitTexts() {
    // The standard buttons in Swedish also where the toolkit's catalogue is missing.
    static bool buttonsInstalled = false;
    // Retried on each call until an install succeeds.
    if (!buttonsInstalled)
        buttonsInstalled =
            QCoreApplication::installTranslator(new TStandardButtonTexts(QCoreApplication::instance()));
    auto* translator = new QTranslator(QCoreApplication::instance());
    // Looks for the Swedish "qt" catalogue, named with "_" and the locale, in the toolkit's
    // translations folder.
    if (!translator->load(QLocale(QLocale::Swedish, QLocale::Sweden), QStringLiteral("qt"),
                          QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        // A failed load is discarded, so the false return means only the button texts are in
        // Swedish.
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}
