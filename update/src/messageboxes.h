// Every modal box of the updater goes through here. Test builds with HW3_UPDATE_TEST_BOXES set
// to a file path do not open the box: they append {"icon","title","text"} as one JSON line to
// that file and answer at once (HW3_UPDATE_TEST_ANSWER "yes" or "no" when that button is
// offered, else the default button, else the first button).
#pragma once

#include <QMessageBox>
#include <QString>

class QWidget;

class MessageBoxes {
public:
    static QMessageBox::StandardButton show(
        QMessageBox::Icon icon, QWidget* parent, const QString& title, const QString& text,
        QMessageBox::StandardButtons buttons,
        QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);

    static QMessageBox::StandardButton critical(
        QWidget* parent, const QString& title, const QString& text,
        QMessageBox::StandardButtons buttons = QMessageBox::Ok) {
        return show(QMessageBox::Critical, parent, title, text, buttons);
    }
};
