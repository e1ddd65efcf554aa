/* Preloaded into the bot by sanitizer-sweep.sh (KEEP_PIPE_READS=1): keeps a
 * duplicate of the read end of every pipe the bot makes, for good, as a
 * child the bot forks holds a copy of each descriptor between its fork and
 * its exec. Closing the bot's own read end then no longer takes it out of an
 * epoll set, which a reader must not rely on. Acts in the bot only (not in
 * its decoder host and workers, which get the same preload). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

static int active = -1;

static int is_active(void) {
  if (active < 0) {
    extern char *program_invocation_short_name;
    active = getenv("VCJUKE_DECODER_HOST") == NULL &&
             strcmp(program_invocation_short_name, "vcjuke") == 0;
  }
  return active;
}

static void keep(int fd) {
  if (!is_active()) return;
  const int saved = errno;
  (void)fcntl(fd, F_DUPFD_CLOEXEC, 0); /* never closed */
  errno = saved;
}

int pipe2(int fds[2], int flags) {
  static int (*real)(int[2], int);
  if (real == NULL) real = (int (*)(int[2], int))dlsym(RTLD_NEXT, "pipe2");
  const int rc = real(fds, flags);
  if (rc == 0) keep(fds[0]);
  return rc;
}

int pipe(int fds[2]) {
  return pipe2(fds, 0);
}
