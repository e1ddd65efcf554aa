// A memory file system of a given size mounted on a directory for one test, to see what the
// updater does where a write finds no room. The test process moves into a mount namespace of its
// own first, so that nothing it mounts is seen outside it or outlives it; the mount also goes
// when the object does, whatever the test's outcome. Needs CAP_SYS_ADMIN.
#pragma once

#include <sys/types.h>

#include <QString>

namespace testsupport {

class SmallFileSystem {
public:
    // Mounts a tmpfs of `bytes` on dir (made when missing), its root owned by owner with mode
    // 0700 (0755 when others are to pass it) and the content dir had copied onto it.
    SmallFileSystem(const QString& dir, qint64 bytes, uid_t owner, bool othersMayPass = false);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    // Empty once mounted, otherwise why not (for a skip).
    QString unavailable() const { return m_unavailable; }

    // Fills the file system with a file "filler" at its root until exactly `bytes` are free
    // (a multiple of 4 KiB); false when it could not.
    bool leaveFree(qint64 bytes);
    // Bytes free now.
    qint64 freeBytes() const;

private:
    QString m_dir;
    QString m_unavailable;
    bool m_mounted = false;
};

}  // namespace testsupport
