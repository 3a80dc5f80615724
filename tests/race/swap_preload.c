// Race helper for the tests of the agent's checks: preloaded into the agent (LD_PRELOAD), it
// plays the download service that replaces or changes a file while the agent works.
//
// What it does to the file whose path ends in DWO_RACE_TARGET (DWO_RACE_HOW):
//   rename   (default) a copy of DWO_RACE_WITH is renamed over the path, as a process that may
//            write the folder would do it; files the agent already holds open keep their content.
//   inplace  the bytes of DWO_RACE_WITH are written over the file itself (same inode, cut to
//            their length), as a process that may write the file would do it; every open file
//            of it, the agent's included, sees the change.
// When (DWO_RACE_ON, counted in the agent's own process only):
//   open     (default) at the N-th open/openat/fopen of the path (DWO_RACE_AT=N), before it
//            (DWO_RACE_WHEN=before, the default) or right after it (after);
//   read     at the N-th read/pread/fread of an open file of the path, before or after it;
//   rename   at the N-th rename/renameat/renameat2 whose source or destination is the path;
//   inotify  a watcher thread, started with the agent, acts at the N-th inotify event (open,
//            access, close, move) of the file or of its name in its folder;
//   loop     a thread that, from DWO_RACE_AT microseconds after the start, turns the file into
//            DWO_RACE_WITH and back again every DWO_RACE_DELAY_US microseconds (default 200)
//            until the agent ends: a check and a later use may each see either content;
//   all      opens, reads and renames counted together in one log (for a count, no swap).
// An open of /proc/self/fd/K counts as an open of the file that descriptor holds.
// DWO_RACE_LOG, when set, gets one line per counted event ("N event path position", the position
// a read starts at, else -1), so that a test can learn how many there are and pick one. DWO_RACE_NO_SLEEP=1 makes sleep() return at once: the agent's fixed
// pauses before a reboot only slow the tries down. DWO_RACE_PROGRAM names the program acted in
// (default dwo_fota_reco); the commands it starts are left alone.
#undef _FILE_OFFSET_BITS  // both the plain and the 64-bit names are defined below
#undef _TIME_BITS  // glibc allows it only with _FILE_OFFSET_BITS=64; nothing here uses time
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static int counted;
static int active = -1;  // -1 not yet decided, 0 another program, 1 the agent
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

static int (*real_open)(const char *, int, ...);
static int (*real_openat)(int, const char *, int, ...);
static FILE *(*real_fopen)(const char *, const char *);
static ssize_t (*real_read)(int, void *, size_t);
static ssize_t (*real_pread)(int, void *, size_t, off_t);
static ssize_t (*real_pread64)(int, void *, size_t, off64_t);
static size_t (*real_fread)(void *, size_t, size_t, FILE *);
static int (*real_rename)(const char *, const char *);
static int (*real_renameat)(int, const char *, int, const char *);
static int (*real_renameat2)(int, const char *, int, const char *, unsigned);

static void resolve(void)
{
    if (real_open == NULL) {
        real_openat = (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, "openat");
        real_fopen = (FILE * (*)(const char *, const char *)) dlsym(RTLD_NEXT, "fopen");
        real_read = (ssize_t(*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
        real_pread = (ssize_t(*)(int, void *, size_t, off_t))dlsym(RTLD_NEXT, "pread");
        real_pread64 = (ssize_t(*)(int, void *, size_t, off64_t))dlsym(RTLD_NEXT, "pread64");
        real_fread = (size_t(*)(void *, size_t, size_t, FILE *))dlsym(RTLD_NEXT, "fread");
        real_rename = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
        real_renameat = (int (*)(int, const char *, int, const char *))dlsym(RTLD_NEXT, "renameat");
        real_renameat2 =
            (int (*)(int, const char *, int, const char *, unsigned))dlsym(RTLD_NEXT, "renameat2");
        real_open = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, "open");
    }
}

static const char *env_or(const char *name, const char *fallback)
{
    const char *v = getenv(name);
    return v != NULL && *v != '\0' ? v : fallback;
}

static int is_agent(void)
{
    if (active < 0) {
        const char *want = env_or("DWO_RACE_PROGRAM", "dwo_fota_reco");
        active = strcmp(program_invocation_short_name, want) == 0 ||
                 strncmp(program_invocation_short_name, want, strlen(want)) == 0;
    }
    return active;
}

// "all" counts the opens, reads and renames together (one run that learns how many there are of
// each; it changes nothing, DWO_RACE_AT is not given with it).
static int on(const char *event)
{
    const char *want = env_or("DWO_RACE_ON", "open");
    return strcmp(want, event) == 0 ||
           (strcmp(want, "all") == 0 &&
            (strcmp(event, "open") == 0 || strcmp(event, "read") == 0 ||
             strcmp(event, "rename") == 0));
}

// The file a path names: /proc/self/fd/K stands for the file that descriptor holds.
static void real_name(const char *path, char out[PATH_MAX])
{
    out[0] = '\0';
    if (path == NULL) {
        return;
    }
    if (strncmp(path, "/proc/self/fd/", 14) == 0) {
        ssize_t n = readlink(path, out, PATH_MAX - 1);
        out[n > 0 ? n : 0] = '\0';
        return;
    }
    snprintf(out, PATH_MAX, "%s", path);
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

static int fd_matches(int fd, char out[PATH_MAX])
{
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    real_name(link, out);
    return matches(out);
}

// Copies the file `from` to the open descriptor `out` from its start and cuts `out` there.
static void copy_into(const char *from, int out)
{
    int in = real_open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return;
    }
    char buf[65536];
    off_t at = 0;
    ssize_t n;
    while ((n = real_read(in, buf, sizeof buf)) > 0) {
        if (pwrite(out, buf, (size_t)n, at) != n) {
            break;
        }
        at += n;
    }
    (void)ftruncate(out, at);
    close(in);
}

// Puts the content of `from` at `path`, as DWO_RACE_HOW says.
static void put(const char *path, const char *from)
{
    if (path[0] == '\0' || from == NULL) {
        return;
    }
    if (strcmp(env_or("DWO_RACE_HOW", "rename"), "inplace") == 0) {
        int out = real_open(path, O_WRONLY | O_CLOEXEC);
        if (out >= 0) {
            copy_into(from, out);
            (void)fsync(out);
            close(out);
        }
        return;
    }
    char tmp[PATH_MAX + 8];
    snprintf(tmp, sizeof tmp, "%s.race", path);
    int out = real_open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out >= 0) {
        copy_into(from, out);
        close(out);
        (void)real_rename(tmp, path);
    }
}

static void swap_in(const char *path) { put(path, getenv("DWO_RACE_WITH")); }

static void log_event(const char *event, const char *path, long long pos)
{
    const char *log = getenv("DWO_RACE_LOG");
    if (log == NULL) {
        return;
    }
    int fd = real_open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        char line[PATH_MAX + 64];
        int len = snprintf(line, sizeof line, "%d %s %s %lld\n", counted, event, path, pos);
        if (len > 0) {
            (void)write(fd, line, (size_t)len);
        }
        close(fd);
    }
}

// Called around each counted call on `real` (the file's name): 1 before, 0 after. `pos` is the
// file position a read starts at (-1 for the other events).
static void around(const char *event, const char *real, int before, long long pos)
{
    if (!on(event) || !is_agent() || !matches(real)) {
        return;
    }
    pthread_mutex_lock(&lock);
    if (before) {
        ++counted;
        log_event(event, real, pos);
    }
    const char *at = getenv("DWO_RACE_AT");
    const int after_mode = strcmp(env_or("DWO_RACE_WHEN", "before"), "after") == 0;
    if (at != NULL && atoi(at) == counted && before != after_mode) {
        swap_in(real);
    }
    pthread_mutex_unlock(&lock);
}

static void around_path(const char *event, const char *path, int before)
{
    if (!on(event)) {
        return;
    }
    char real[PATH_MAX];
    real_name(path, real);
    around(event, real, before, -1);
}

static void around_fd(int fd, int before, long long pos)
{
    if (!on("read") || !is_agent()) {
        return;
    }
    char real[PATH_MAX];
    if (fd_matches(fd, real)) {
        around("read", real, before, pos < 0 ? (long long)lseek(fd, 0, SEEK_CUR) : pos);
    }
}

// --- The watcher threads: inotify and loop. ---

static void sleep_us(long us)
{
    struct timespec ts = {us / 1000000, (us % 1000000) * 1000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

static void *inotify_thread(void *arg)
{
    const char *target = arg;
    int in = inotify_init1(IN_CLOEXEC);
    if (in < 0) {
        return NULL;
    }
    char dir[PATH_MAX];
    snprintf(dir, sizeof dir, "%s", target);
    char *slash = strrchr(dir, '/');
    const char *base = slash != NULL ? slash + 1 : dir;
    if (slash != NULL) {
        *slash = '\0';
    }
    const uint32_t mask = IN_OPEN | IN_ACCESS | IN_CLOSE | IN_MOVED_TO | IN_MOVED_FROM | IN_MODIFY;
    // The folder sees the name's events; the file's own watch sees reads through any name.
    (void)inotify_add_watch(in, slash != NULL ? dir : ".", mask);
    (void)inotify_add_watch(in, target, mask);
    const int at = atoi(env_or("DWO_RACE_AT", "1"));
    int seen = 0;
    char buf[16384] __attribute__((aligned(__alignof__(struct inotify_event))));
    for (;;) {
        ssize_t n = real_read(in, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        for (char *p = buf; p < buf + n;) {
            const struct inotify_event *ev = (const struct inotify_event *)p;
            p += sizeof *ev + ev->len;
            if (ev->len > 0 && strcmp(ev->name, base) != 0) {
                continue;
            }
            if (++seen == at) {
                pthread_mutex_lock(&lock);
                swap_in(target);
                pthread_mutex_unlock(&lock);
                close(in);
                return NULL;
            }
        }
    }
    close(in);
    return NULL;
}

static char saved_copy[PATH_MAX + 16];

static void *loop_thread(void *arg)
{
    const char *target = arg;
    sleep_us(atol(env_or("DWO_RACE_AT", "0")));
    const long delay = atol(env_or("DWO_RACE_DELAY_US", "200"));
    for (int evil = 1;; evil = !evil) {
        pthread_mutex_lock(&lock);
        put(target, evil ? getenv("DWO_RACE_WITH") : saved_copy);
        pthread_mutex_unlock(&lock);
        sleep_us(delay);
    }
    return NULL;
}

__attribute__((constructor)) static void start_watcher(void)
{
    resolve();
    if (!is_agent()) {
        return;
    }
    static char target[PATH_MAX];
    snprintf(target, sizeof target, "%s", env_or("DWO_RACE_PATH", ""));
    if (target[0] == '\0' || getenv("DWO_RACE_AT") == NULL) {
        return;  // the watchers need the target's full path, and are started only where asked
    }
    pthread_t t;
    if (on("inotify")) {
        if (pthread_create(&t, NULL, inotify_thread, target) == 0) {
            pthread_detach(t);
        }
    } else if (on("loop")) {
        // The original content, to turn the file back into.
        snprintf(saved_copy, sizeof saved_copy, "%s.race-orig", target);
        int in = real_open(target, O_RDONLY | O_CLOEXEC);
        int out = real_open(saved_copy, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (in >= 0 && out >= 0) {
            char link[64];
            snprintf(link, sizeof link, "/proc/self/fd/%d", in);
            copy_into(link, out);
        }
        if (in >= 0) {
            close(in);
        }
        if (out >= 0) {
            close(out);
        }
        if (pthread_create(&t, NULL, loop_thread, target) == 0) {
            pthread_detach(t);
        }
    }
}

// --- The calls counted. ---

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
    around_path("open", path, 1);
    int fd = real_open(path, flags, mode);
    around_path("open", path, 0);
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
    // A name relative to a folder's handle (the agent's work folder) is counted by its full
    // path, so that the swap goes to the file the agent opens.
    char full[2 * PATH_MAX + 2];
    const char *named = path;
    if (path[0] != '/' && dirfd != AT_FDCWD) {
        char link[64];
        char dir[PATH_MAX];
        snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
        ssize_t n = readlink(link, dir, sizeof dir - 1);
        if (n > 0) {
            dir[n] = '\0';
            snprintf(full, sizeof full, "%s/%s", dir, path);
            named = full;
        }
    }
    around_path("open", named, 1);
    int fd = real_openat(dirfd, path, flags, mode);
    around_path("open", named, 0);
    return fd;
}
int openat64(int dirfd, const char *path, int flags, ...) __attribute__((alias("openat")));

FILE *fopen(const char *path, const char *mode)
{
    resolve();
    around_path("open", path, 1);
    FILE *f = real_fopen(path, mode);
    around_path("open", path, 0);
    return f;
}
FILE *fopen64(const char *path, const char *mode) __attribute__((alias("fopen")));

ssize_t read(int fd, void *buf, size_t len)
{
    resolve();
    around_fd(fd, 1, -1);
    ssize_t n = real_read(fd, buf, len);
    int saved = errno;
    around_fd(fd, 0, -1);
    errno = saved;
    return n;
}

ssize_t pread(int fd, void *buf, size_t len, off_t at)
{
    resolve();
    around_fd(fd, 1, at);
    ssize_t n = real_pread(fd, buf, len, at);
    int saved = errno;
    around_fd(fd, 0, at);
    errno = saved;
    return n;
}

ssize_t pread64(int fd, void *buf, size_t len, off64_t at)
{
    resolve();
    around_fd(fd, 1, at);
    ssize_t n = real_pread64(fd, buf, len, at);
    int saved = errno;
    around_fd(fd, 0, at);
    errno = saved;
    return n;
}

size_t fread(void *buf, size_t size, size_t count, FILE *f)
{
    resolve();
    const int fd = f != NULL ? fileno(f) : -1;
    // The stream's own position: what it reads next, whatever it holds in its buffer.
    const long long pos = fd >= 0 ? (long long)ftello(f) : -1;
    if (fd >= 0) {
        around_fd(fd, 1, pos);
    }
    size_t n = real_fread(buf, size, count, f);
    if (fd >= 0) {
        around_fd(fd, 0, pos);
    }
    return n;
}

static int rename_matches(const char *from, const char *to)
{
    return on("rename") && is_agent() && (matches(from) || matches(to));
}

static void around_rename(const char *from, const char *to, int before)
{
    if (rename_matches(from, to)) {
        around("rename", matches(to) ? to : from, before, -1);
    }
}

int rename(const char *from, const char *to)
{
    resolve();
    around_rename(from, to, 1);
    int rc = real_rename(from, to);
    int saved = errno;
    around_rename(from, to, 0);
    errno = saved;
    return rc;
}

int renameat(int fromdir, const char *from, int todir, const char *to)
{
    resolve();
    around_rename(from, to, 1);
    int rc = real_renameat(fromdir, from, todir, to);
    int saved = errno;
    around_rename(from, to, 0);
    errno = saved;
    return rc;
}

int renameat2(int fromdir, const char *from, int todir, const char *to, unsigned flags)
{
    resolve();
    around_rename(from, to, 1);
    int rc = real_renameat2(fromdir, from, todir, to, flags);
    int saved = errno;
    around_rename(from, to, 0);
    errno = saved;
    return rc;
}

unsigned int sleep(unsigned int seconds)
{
    if (strcmp(env_or("DWO_RACE_NO_SLEEP", "0"), "1") == 0) {
        return 0;
    }
    struct timespec ts = {(time_t)seconds, 0};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    return 0;
}
