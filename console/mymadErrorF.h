// The error dialog for an unexpected failure: the administrator continues, ends the program or goes on to
// the error report.
#pragma once

#include "ConsolePrompts.h"

#include <QDialog>

class QLabel;
class QPushButton;

class TmadErrorForm : public QDialog {
    Q_OBJECT
public:
    // Continuing is offered (bContinue enabled) only when canContinue.
    TmadErrorForm(QWidget* owner, const QString& message, bool canContinue);

    TmymadSvar Svar = mmsUnknown;

    QLabel* lMessage;
    QPushButton* bSend;
    QPushButton* bAvsluta;
    QPushButton* bContinue;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void bSendClick(TmymadSvar answer);
};
