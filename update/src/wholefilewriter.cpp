#include "wholefilewriter.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <cerrno>
#include <cstring>

#include "ownfile.h"

namespace {

// A name beside the destination that no one holds: hidden, with random characters drawn anew
// while a try finds the name taken.
const int kNameTries = 100;

// What a new file's name starts with; random characters follow.
const char kNewFilePrefix[] = ".hw3_update_new.";

// Not built from the destination's own name, which may already be as long as a name can be.
QByteArray hiddenNameBeside(const QString& path) {
    return QFile::encodeName(QFileInfo(path).path()) + "/" + kNewFilePrefix +
           ownfile::randomNameChars().toLatin1();
}

// Renames from to to unless something has the name to (EEXIST).
bool renameNoReplace(const QByteArray& from, const QByteArray& to) {
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL) return false;
    // A file system without RENAME_NOREPLACE: a second name fails where the name is taken.
    if (::link(from.constData(), to.constData()) != 0) return false;
    ::unlink(from.constData());
    return true;
}

}  // namespace

QStringList WholeFileWriter::removeLeftovers(const QString& tree) {
    static const QRegularExpression newFileName(
        QStringLiteral("^%1%2$").arg(QRegularExpression::escape(QLatin1String(kNewFilePrefix)),
                                     ownfile::randomNameCharsPattern()));
    QStringList removed;
    struct stat top {};
    if (::stat(QFile::encodeName(tree).constData(), &top) != 0) return removed;
    // Links are neither listed nor followed into.
    QDirIterator it(tree, {QLatin1String(kNewFilePrefix) + QLatin1Char('*')},
                    QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!newFileName.match(it.fileName()).hasMatch()) continue;
        const QByteArray native = QFile::encodeName(path);
        struct stat info {};
        if (::lstat(native.constData(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if (info.st_uid != ::geteuid() && info.st_uid != top.st_uid && info.st_uid != 0) continue;
        if (::unlink(native.constData()) == 0) removed << path;
    }
    return removed;
}

WholeFileWriter::WholeFileWriter(const QString& path, Placing placing)
    : m_path(path), m_placing(placing) {
    const QByteArray native = QFile::encodeName(path);
    struct stat existing {};
    const bool lendsMode = ::lstat(native.constData(), &existing) == 0 && S_ISREG(existing.st_mode);
    // Until it has the existing file's bits, no one else may open it.
    const mode_t mode = lendsMode ? 0600 : 0666;
    const QByteArray directory = QFile::encodeName(QFileInfo(path).path());
    m_fd = FileDescriptor(::open(directory.constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (m_fd.get() < 0) {
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            fail(errno);
            return;
        }
        // A file system without unnamed files: the new file has a hidden name from the start.
        for (int k = 0; k < kNameTries && m_fd.get() < 0; ++k) {
            m_named = hiddenNameBeside(path);
            m_fd = FileDescriptor(
                ::open(m_named.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
            if (m_fd.get() < 0 && errno != EEXIST) break;
        }
        if (m_fd.get() < 0) {
            m_named.clear();
            fail(errno);
            return;
        }
    }
    if (lendsMode && ::fchmod(m_fd.get(), existing.st_mode & 07777) != 0) fail(errno);
}

WholeFileWriter::~WholeFileWriter() {
    m_fd.close();
    if (!m_committed && !m_named.isEmpty()) ::unlink(m_named.constData());
}

bool WholeFileWriter::write(const char* data, qint64 size) {
    if (m_error != 0) return false;
    return ownfile::writeAll(m_fd.get(), data, size) || fail(errno);
}

bool WholeFileWriter::commit() {
    if (m_error != 0) return false;
    if (::fsync(m_fd.get()) != 0) return fail(errno);
    if (m_named.isEmpty() && !giveName()) return false;
    if (!m_fd.close() && errno != EINTR) return fail(errno);
    const QByteArray target = QFile::encodeName(m_path);
    const bool placed = m_placing == KeepExisting
                            ? renameNoReplace(m_named, target)
                            : ::rename(m_named.constData(), target.constData()) == 0;
    if (!placed) return fail(errno);
    m_committed = true;
    return true;
}

bool WholeFileWriter::giveName() {
    // An unnamed file gets a hidden name first, so that only a file that also closed cleanly
    // ever has the destination's.
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(m_fd.get());
    for (int k = 0; k < kNameTries; ++k) {
        const QByteArray name = hiddenNameBeside(m_path);
        int linked =
            ::linkat(AT_FDCWD, self.constData(), AT_FDCWD, name.constData(), AT_SYMLINK_FOLLOW);
        // Without /proc, a process that may (CAP_DAC_READ_SEARCH) links the descriptor itself.
        if (linked != 0 && errno == ENOENT)
            linked = ::linkat(m_fd.get(), "", AT_FDCWD, name.constData(), AT_EMPTY_PATH);
        if (linked == 0) {
            m_named = name;
            return true;
        }
        if (errno != EEXIST) break;
    }
    return fail(errno);
}

bool WholeFileWriter::fail(int error) {
    if (m_error == 0) m_error = error != 0 ? error : EIO;
    return false;
}

QString WholeFileWriter::errorString() const {
    return m_error == 0 ? QString() : QString::fromLocal8Bit(std::strerror(m_error));
}
