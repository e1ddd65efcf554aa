// Preloaded into updater processes, makes the directory named in HW_TEST_FIXED_MODE_DIR look
// like a file system whose modes cannot be narrowed (vfat, CIFS, exFAT as commonly mounted):
// every mode found below it carries 0755 on top of its own. With HW_TEST_NO_RENAME_EXCHANGE
// set, that file system also has no RENAME_EXCHANGE (EINVAL), as CIFS has none.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef RENAME_EXCHANGE
// For headers that lack the flag; the value is the one the Linux kernel uses.
#define RENAME_EXCHANGE (1 << 1)
#endif

// Finds the next definition after this library, normally libc's. Calling the function by its plain
// name would enter the wrapper again without end.
#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

// Compares text only. With /mnt/a set, /mnt/a and /mnt/a/x match but /mnt/ab does not, thanks to
// the check of the character after the prefix. The variable must not end in a slash.
static int isBelowFixedDir(const char* path) {
    const char* dir = getenv("HW_TEST_FIXED_MODE_DIR");
    if (dir == NULL || *dir == '\0' || path == NULL) return 0;
    const size_t n = strlen(dir);
    return strncmp(path, dir, n) == 0 && (path[n] == '/' || path[n] == '\0');
}

// The absolute path that dirfd and name stand for; empty when it cannot be told.
static void pathAt(int dirfd, const char* name, char* out, size_t size) {
    // Set first so that each early return leaves an empty path, which never matches.
    out[0] = '\0';
    if (name != NULL && name[0] == '/') {
        snprintf(out, size, "%s", name);
        return;
    }
    char base[PATH_MAX / 2];
    if (dirfd == AT_FDCWD) {
        if (getcwd(base, sizeof base) == NULL) return;
    } else {
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
        // readlink adds no terminating zero, hence the byte kept free for it.
        const ssize_t len = readlink(link, base, sizeof base - 1);
        if (len < 0) return;
        base[len] = '\0';
    }
    // No name means the descriptor itself, which is how fstat asks.
    if (name == NULL || name[0] == '\0')
        snprintf(out, size, "%s", base);
    else
        snprintf(out, size, "%s/%s", base, name);
}

static int fixedAt(int dirfd, const char* name) {
    char path[PATH_MAX];
    pathAt(dirfd, name, path, sizeof path);
    return isBelowFixedDir(path);
}

// The path is looked up only after a successful call, so a failed one keeps its errno. Bits are
// only added: 0600 reads as 0755 and 0666 as 0777, and the file type stays.
#define WIDEN(result, fixed, mode)                    \
    do {                                              \
        if ((result) == 0 && (fixed)) (mode) |= 0755; \
    } while (0)

int fstat(int fd, struct stat* info) {
    const int result = NEXT(fstat)(fd, info);
    WIDEN(result, fixedAt(fd, NULL), info->st_mode);
    return result;
}

// The 64-bit names are separate symbols, and which one a program calls depends on how it was
// built, so both are wrapped.
int fstat64(int fd, struct stat64* info) {
    const int result = NEXT(fstat64)(fd, info);
    WIDEN(result, fixedAt(fd, NULL), info->st_mode);
    return result;
}

int fstatat(int dirfd, const char* name, struct stat* info, int flags) {
    const int result = NEXT(fstatat)(dirfd, name, info, flags);
    WIDEN(result, fixedAt(dirfd, name), info->st_mode);
    return result;
}

int fstatat64(int dirfd, const char* name, struct stat64* info, int flags) {
    const int result = NEXT(fstatat64)(dirfd, name, info, flags);
    WIDEN(result, fixedAt(dirfd, name), info->st_mode);
    return result;
}

int stat(const char* name, struct stat* info) {
    const int result = NEXT(stat)(name, info);
    WIDEN(result, fixedAt(AT_FDCWD, name), info->st_mode);
    return result;
}

int stat64(const char* name, struct stat64* info) {
    const int result = NEXT(stat64)(name, info);
    WIDEN(result, fixedAt(AT_FDCWD, name), info->st_mode);
    return result;
}

// Describes the link itself, and the path is matched as given, without resolving links.
int lstat(const char* name, struct stat* info) {
    const int result = NEXT(lstat)(name, info);
    WIDEN(result, fixedAt(AT_FDCWD, name), info->st_mode);
    return result;
}

int lstat64(const char* name, struct stat64* info) {
    const int result = NEXT(lstat64)(name, info);
    WIDEN(result, fixedAt(AT_FDCWD, name), info->st_mode);
    return result;
}

int statx(int dirfd, const char* name, int flags, unsigned int mask, struct statx* info) {
    const int result = NEXT(statx)(dirfd, name, flags, mask, info);
    WIDEN(result, fixedAt(dirfd, name), info->stx_mode);
    return result;
}

// Only the destination decides, and only for an exchange; other renames pass through unchanged.
int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
    if ((flags & RENAME_EXCHANGE) && getenv("HW_TEST_NO_RENAME_EXCHANGE") != NULL &&
        fixedAt(toDir, to)) {
        errno = EINVAL;
        return -1;
    }
    return NEXT(renameat2)(fromDir, from, toDir, to, flags);
}
