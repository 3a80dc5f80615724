// Race helper for the tests of the agent's checks: preloaded into the agent (LD_PRELOAD), it
// plays the download service that replaces a file while the agent works. At the N-th open of
// a file whose path ends in DWO_RACE_TARGET, it renames a copy of DWO_RACE_WITH over that path,
// before the open (DWO_RACE_WHEN=before, the default: that open and every later one find the
// swapped file) or right after it (after: the open that returned holds the original). Opens
// are counted across open, openat and fopen; DWO_RACE_LOG, when set, gets one line per counted
// open ("N path"), so that a test can learn how many there are. The swap is a rename, as a
// process that may write the folder would do it; files the agent already holds open keep
// their content.
#undef _FILE_OFFSET_BITS  // both the plain and the 64-bit names are defined below
#undef _TIME_BITS  // glibc allows it only with _FILE_OFFSET_BITS=64; nothing here uses time
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int counted;

static int (*real_open)(const char *, int, ...);
static int (*real_openat)(int, const char *, int, ...);
static FILE *(*real_fopen)(const char *, const char *);

static void resolve(void)
{
    if (real_open == NULL) {
        real_open = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, "open");
        real_openat = (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, "openat");
        real_fopen = (FILE * (*)(const char *, const char *)) dlsym(RTLD_NEXT, "fopen");
    }
}

static int matches(const char *path)
{
    const char *target = getenv("DWO_RACE_TARGET");
    if (path == NULL || target == NULL || *target == '\0') {
        return 0;
    }
    size_t p = strlen(path);
    size_t t = strlen(target);
    return p >= t && strcmp(path + p - t, target) == 0;
}

// Copies DWO_RACE_WITH beside path and renames the copy over it.
static void swap_in(const char *path)
{
    const char *with = getenv("DWO_RACE_WITH");
    if (with == NULL) {
        return;
    }
    char tmp[4096];
    snprintf(tmp, sizeof tmp, "%s.race", path);
    int in = real_open(with, O_RDONLY | O_CLOEXEC);
    int out = real_open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in >= 0 && out >= 0) {
        char buf[65536];
        ssize_t n;
        while ((n = read(in, buf, sizeof buf)) > 0) {
            if (write(out, buf, (size_t)n) != n) {
                break;
            }
        }
    }
    if (in >= 0) {
        close(in);
    }
    if (out >= 0) {
        close(out);
        (void)rename(tmp, path);
    }
}

// Called around each open of a path: 1 before, 0 after.
static void around(const char *path, int before)
{
    if (!matches(path)) {
        return;
    }
    if (before) {
        ++counted;
        const char *log = getenv("DWO_RACE_LOG");
        if (log != NULL) {
            int fd = real_open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (fd >= 0) {
                char line[4200];
                int len = snprintf(line, sizeof line, "%d %s\n", counted, path);
                if (len > 0) {
                    (void)write(fd, line, (size_t)len);
                }
                close(fd);
            }
        }
    }
    const char *at = getenv("DWO_RACE_AT");
    const char *when = getenv("DWO_RACE_WHEN");
    const int after_mode = when != NULL && strcmp(when, "after") == 0;
    if (at != NULL && atoi(at) == counted && before != after_mode) {
        swap_in(path);
    }
}

int open(const char *path, int flags, ...)
{
    resolve();
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = (mode_t)va_arg(ap, int);
        va_end(ap);
    }
    around(path, 1);
    int fd = real_open(path, flags, mode);
    around(path, 0);
    return fd;
}
int open64(const char *path, int flags, ...) __attribute__((alias("open")));

int openat(int dirfd, const char *path, int flags, ...)
{
    resolve();
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = (mode_t)va_arg(ap, int);
        va_end(ap);
    }
    around(path, 1);
    int fd = real_openat(dirfd, path, flags, mode);
    around(path, 0);
    return fd;
}
int openat64(int dirfd, const char *path, int flags, ...) __attribute__((alias("openat")));

FILE *fopen(const char *path, const char *mode)
{
    resolve();
    around(path, 1);
    FILE *f = real_fopen(path, mode);
    around(path, 0);
    return f;
}
FILE *fopen64(const char *path, const char *mode) __attribute__((alias("fopen")));
