// Helpers shared by the updater tests: private directories, event-loop waiting, and what a test
// plants at a name where the code under test wants a plain file of its own.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>

namespace testsupport {

// Runs the event loop until done() holds or the timeout passes; returns done().
bool waitFor(const std::function<bool()>& done,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Runs the event loop for the given time.
void spin(std::chrono::milliseconds duration);

// Writes text to path (creating parents); false on failure.
bool writeFile(const QString& path, const QByteArray& bytes);
QByteArray readFile(const QString& path);

// Deterministic bytes of a given size that do not compress, different per seed.
QByteArray noise(int size, quint32 seed);

// Collects every text a one-QString signal of sender emits, for as long as sender lives.
template <typename Sender, typename Signal>
std::shared_ptr<QStringList> recordTexts(Sender* sender, Signal signal) {
    auto texts = std::make_shared<QStringList>();
    QObject::connect(sender, signal, [texts](const QString& text) { texts->append(text); });
    return texts;
}

// Something other than a plain file of this process's user, put at a file's name before the code
// under test makes or opens it there: one row of a parameterised test's table. What a link leads
// to or a second name shares is "target" beside that name.
struct PlantedFile {
    const char* name;
    // Puts it at path; false when it could not.
    std::function<bool(const QString& path)> plant;
    bool needsOtherUser;  // to be skipped where OtherUser is unavailable
};
void PrintTo(const PlantedFile& planted, std::ostream* os);

bool plantLinkToAFile(const QString& path);     // to "target", a file that holds "kept"
bool plantDanglingLink(const QString& path);    // to "nowhere", which does not exist
bool plantDirectory(const QString& path);       // of mode 0700
bool plantFifo(const QString& path);            // of mode 0600
bool plantOtherUsersFile(const QString& path);  // empty, of mode 0600, OtherUser's; needs root

}  // namespace testsupport
