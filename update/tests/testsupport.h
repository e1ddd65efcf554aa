// Helpers shared by the updater tests: private directories and event-loop waiting.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <chrono>
#include <functional>
#include <memory>

namespace testsupport {

// Runs the event loop until done() holds or the timeout passes; returns done().
bool waitFor(const std::function<bool()>& done,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Runs the event loop for the given time.
void spin(std::chrono::milliseconds duration);

// Writes text to path (creating parents); false on failure.
bool writeFile(const QString& path, const QByteArray& bytes);
QByteArray readFile(const QString& path);

// Collects every text a one-QString signal of sender emits, for as long as sender lives.
template <typename Sender, typename Signal>
std::shared_ptr<QStringList> recordTexts(Sender* sender, Signal signal) {
    auto texts = std::make_shared<QStringList>();
    QObject::connect(sender, signal, [texts](const QString& text) { texts->append(text); });
    return texts;
}

}  // namespace testsupport
