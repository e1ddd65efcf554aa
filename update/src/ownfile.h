// The updater's own files in a directory that other users may write into too (the shared
// temporary directory, an installation others may add names to), where anyone can put a link, a
// FIFO or a file of their own under a name the updater uses. No shared state; safe on any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <QByteArray>
#include <QString>
#include <QVector>
#include <QtGlobal>

namespace ownfile {

// Makes bytes the whole content of path: a new file (of the given permission bits, 0600 unless
// said otherwise) created exclusively beside it is renamed over the name, so whatever was there,
// a link or a FIFO too, is replaced as a name and never followed or opened, and a reader finds
// the old content or the new, never a part. With an owner or group other than -1 the new file
// is given to them (fchown on its descriptor) before it gets its name. False on any failure, with
// errno that of the step that failed; the name is then as it was and nothing is left beside it.
bool replace(const QString& path, const QByteArray& bytes, mode_t mode = 0600,
             uid_t owner = uid_t(-1), gid_t group = gid_t(-1));

// Writes all size bytes to fd, continuing short and interrupted writes. False on the first
// failure, with errno that of the write (EIO for one that took no byte and gave no error).
bool writeAll(int fd, const char* data, qint64 size);

// Reads path whole into *bytes when it is a regular file, not a link, owned by the effective
// user, with no other name (where hard links to others' files are allowed, a planted one would
// pass the owner check), of at most limit bytes (limit < INT_MAX). It is opened without following a
// link and without waiting (a FIFO no one writes cannot block), and never more than limit + 1 bytes
// are held. Anything else, or a read error: false, with *bytes empty.
bool read(const QString& path, qint64 limit, QByteArray* bytes);

// The same for a file owned by the effective user or by any of owners. *info gets what fstat
// said of what the name opened, and *error the errno of a failed open or read (ENOENT: nothing
// there, ELOOP: a link), or 0 when what was opened is refused.
bool read(const QString& path, qint64 limit, const QVector<uid_t>& owners, QByteArray* bytes,
          struct stat* info, int* error);

// How many random characters the updater puts in a name of its own beside others' names
// (moveAside's, and the new file of a WholeFileWriter): 62^kRandomNameLength names, so that a
// taken one is drawn by chance only.
constexpr int kRandomNameLength = 6;

// kRandomNameLength letters (A-Z, a-z) and digits, each drawn from the system's random source.
QString randomNameChars();

// What randomNameChars() gives, as a regular expression, not anchored.
QString randomNameCharsPattern();

// Gives what is at path (a file or a directory, a link as itself) a name beside it that no one
// could take in advance: path + suffix + "." + randomNameChars(), drawn anew while
// the name drawn is taken, so names others made there cannot stop it. Never replaces a name. The
// new path, or empty with errno set when it could not (in a sticky directory: EPERM unless this
// process owns the name or the directory).
QString moveAside(const QString& path, const QString& suffix);

}  // namespace ownfile
