// The console windows' key preview: the Enter key (Return or the keypad's Enter) moves the focus to the next
// control in tab order that can take it (after the last comes the first) and is consumed; on a push button it
// presses the button.
#pragma once

#include <QObject>

class QWidget;

class TFormKeyPreview : public QObject {
public:
    // Owned by the window; sees every key of the window before its controls do.
    explicit TFormKeyPreview(QWidget* window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* window_;
};
