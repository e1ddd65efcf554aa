/*
 * Shows a message box and returns the button pressed, or, when a log path is set, writes the box
 * to that file and lets autoAnswer() choose, so that a run needs nobody at the screen.
 */
#include "messageboxes.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include "buildsettings.h"

namespace {

QString iconName(QMessageBox::Icon icon) {
    switch (icon) {
        case QMessageBox::Critical:
            return QStringLiteral("critical");
        case QMessageBox::Question:
            return QStringLiteral("question");
        case QMessageBox::Warning:
            return QStringLiteral("warning");
        default:
            return QStringLiteral("information");
    }
}

QMessageBox::StandardButton autoAnswer(QMessageBox::StandardButtons buttons,
                                       QMessageBox::StandardButton defaultButton) {
    const QString wanted = BuildSettings::testVariable("HW3_UPDATE_TEST_ANSWER").toLower();
    // An answer counts only if the box offers that button; "yes" on a box with just Ok falls
    // through to the default or first button.
    if (wanted == QLatin1String("yes") && buttons.testFlag(QMessageBox::Yes))
        return QMessageBox::Yes;
    if (wanted == QLatin1String("no") && buttons.testFlag(QMessageBox::No)) return QMessageBox::No;
    if (defaultButton != QMessageBox::NoButton) return defaultButton;
    // First means the lowest bit value, not the place on screen: Yes and No together give Yes.
    // NoButton results only when no button was offered.
    for (unsigned bit = QMessageBox::FirstButton; bit <= QMessageBox::LastButton; bit <<= 1)
        if (buttons.testFlag(static_cast<QMessageBox::StandardButton>(bit)))
            return static_cast<QMessageBox::StandardButton>(bit);
    return QMessageBox::NoButton;
}

}  // namespace

QMessageBox::StandardButton MessageBoxes::show(QMessageBox::Icon icon, QWidget* parent,
                                               const QString& title, const QString& text,
                                               QMessageBox::StandardButtons buttons,
                                               QMessageBox::StandardButton defaultButton) {
    const QString boxLog = BuildSettings::testVariable("HW3_UPDATE_TEST_BOXES");
    if (!boxLog.isEmpty()) {
        QFile file(boxLog);
        // A log that cannot be opened loses the entry, but the box is still answered without being
        // shown.
        if (file.open(QIODevice::WriteOnly | QIODevice::Append)) {
            const QJsonObject line{{"icon", iconName(icon)}, {"title", title}, {"text", text}};
            // Compact JSON escapes line breaks inside the text, so each box stays on one line.
            file.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
        }
        return autoAnswer(buttons, defaultButton);
    }
    QMessageBox box(icon, title, text, buttons, parent);
    if (defaultButton != QMessageBox::NoButton) box.setDefaultButton(defaultButton);
    // exec() blocks the caller but runs its own event loop, so timers and queued signals are still
    // delivered while the box is open.
    return static_cast<QMessageBox::StandardButton>(box.exec());
}
