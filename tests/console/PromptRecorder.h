// Answers the console's message boxes and dialogs in place of the administrator and records what they showed.
#pragma once

#include "ConsolePrompts.h"

#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <QThread>

// Replaces the console's prompt handlers for as long as it lives and records each prompt as "kind:
// text" in shown. It answers from the fields yes, errorFormAnswer and reportAnswer. The destructor
// puts the saved handlers back, so nested recorders must end in the reverse order of their
// creation.
struct PromptRecorder {
    PromptRecorder() : saved(ConsolePrompts()) {
        TConsolePrompts& p = ConsolePrompts();
        p.Error = [this](const QString& t) { record("Error", t); };
        p.ErrorOk = [this](const QString& t) { record("ErrorOk", t); };
        p.InformationYesNo = [this](const QString& t) {
            record("YesNo", t);
            return yes;
        };
        p.ErrorForm = [this](const QString& t, bool canContinue) {
            // An ErrorForm that cannot continue is recorded under a kind of its own, so tests can
            // tell the two apart.
            record(canContinue ? "ErrorForm" : "ErrorForm(no continue)", t);
            return errorFormAnswer;
        };
        p.Report = [this](const QString& t, const std::filesystem::path& file, bool canContinue,
                          const QImage&) {
            record("Report", t);
            // Only the last Report call's file and continue flag are kept.
            reportFile = file;
            reportCanContinue = canContinue;
            return reportAnswer;
        };
    }
    ~PromptRecorder() { ConsolePrompts() = saved; }

    void record(const char* kind, const QString& text) {
        shown << QString::fromLatin1(kind) + ": " + text;
        // A single prompt that arrives off the application's main thread leaves onGuiThread false
        // from then on.
        onGuiThread = onGuiThread && QThread::currentThread() == QCoreApplication::instance()->thread();
    }

    TConsolePrompts saved;
    QStringList shown;
    bool yes = true;
    TmymadSvar errorFormAnswer = mmsContiue;
    bool onGuiThread = true;
    TmymadSvar reportAnswer = mmsContiue;
    std::filesystem::path reportFile;
    bool reportCanContinue = true;
};
