// Test helper, preloaded into the agent: keeps every version of the progress file that the agent
// puts in place (each renameat or rename onto a file named "progress"), appended to the file
// named by DWO_PROGRESS_LOG with a line "--" after each; and, with DWO_SLOW_WRITE_MIB_S=N, makes
// every write of 4 KiB or more take as long as it would at N MiB/s, as a slow flash would.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int is_progress(const char *path)
{
    const char *base = strrchr(path, '/');
    return strcmp(base != NULL ? base + 1 : path, "progress") == 0;
}

static void keep_version(int dirfd, const char *path)
{
    const char *log = getenv("DWO_PROGRESS_LOG");
    if (log == NULL) {
        return;
    }
    int in = openat(dirfd, path, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return;
    }
    int out = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out >= 0) {
        char buf[1024];
        ssize_t n = read(in, buf, sizeof buf - 4);
        if (n > 0) {
            memcpy(buf + n, "--\n", 3);
            (void)!write(out, buf, (size_t)n + 3);
        }
        close(out);
    }
    close(in);
}

int renameat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath)
{
    static int (*real)(int, const char *, int, const char *);
    if (real == NULL) {
        real = (int (*)(int, const char *, int, const char *))dlsym(RTLD_NEXT, "renameat");
    }
    if (is_progress(newpath)) {
        keep_version(olddirfd, oldpath);
    }
    return real(olddirfd, oldpath, newdirfd, newpath);
}

int rename(const char *oldpath, const char *newpath)
{
    static int (*real)(const char *, const char *);
    if (real == NULL) {
        real = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
    }
    if (is_progress(newpath)) {
        keep_version(AT_FDCWD, oldpath);
    }
    return real(oldpath, newpath);
}

ssize_t write(int fd, const void *buf, size_t n)
{
    static ssize_t (*real)(int, const void *, size_t);
    if (real == NULL) {
        real = (ssize_t (*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    }
    const char *slow = getenv("DWO_SLOW_WRITE_MIB_S");
    if (slow != NULL && atol(slow) > 0 && n >= 4096) {
        const long long ns = (long long)n * 1000000000LL / (atol(slow) * 1048576LL);
        struct timespec t = {(time_t)(ns / 1000000000LL), (long)(ns % 1000000000LL)};
        nanosleep(&t, NULL);
    }
    return real(fd, buf, n);
}
