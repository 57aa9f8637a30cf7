// The message boxes and dialogs through which the console's own units ask and tell the administrator.
// Every unit asks through ConsolePrompts(); a test replaces the functions and restores them afterwards.
#pragma once

#include <QImage>
#include <QString>

#include <filesystem>
#include <functional>

class QWidget;

// The answer of the error dialog, in this order.
enum TmymadSvar { mmsUnknown = 0, mmsSend = 1, mmsClose = 2, mmsContiue = 3 };

struct TConsolePrompts {
    // The console's error box: caption "Fel", the error icon, the single button "&Avbryt".
    std::function<void(const QString& text)> Error;
    // An error box with the single button "&Ok" (the login's failures).
    std::function<void(const QString& text)> ErrorOk;
    // An information with the buttons Yes and No; true for Yes.
    std::function<bool(const QString& text)> InformationYesNo;
    // The error dialog for an unexpected failure; continuing is offered when canContinue.
    std::function<TmymadSvar(const QString& message, bool canContinue)> ErrorForm;
    // The error report of an unexpected failure, saved to reportFile by its button or when it closes unsaved,
    // with the screenshot of the program's windows that a sent report carries; mmsContiue to go on, mmsClose
    // to end the program (only mmsClose when the program cannot continue).
    std::function<TmymadSvar(const QString& report, const std::filesystem::path& reportFile, bool canContinue,
                             const QImage& screenshot)>
        Report;
};
TConsolePrompts& ConsolePrompts();
TConsolePrompts DefaultConsolePrompts();
