// Power-cut tracer for the sweep: runs one command under ptrace, numbers every system call of
// the command and of every process it starts (sh, cp, rm, ...) that changes state below a device
// folder, and at the cut point kills the whole process tree before that call reaches the kernel:
// the calls before it took place, the cut call and everything after it did not. That is a power
// cut as far as the files are concerned, with the page cache kept. The other crash models are
// applied here too, at the cut: a torn write (the call in progress persists in part), and a
// journal that commits out of order (of the changes since the last commit only some persist).
//
//   cutter -r ROOT [-n N | -m CALL:TARGET:K] [-l CALLS] [-u UNSYNCED] [-t TORN] [-R SEED]
//          [-e EFFECTS] -- PROGRAM ARGS...
//
//   -r ROOT      only calls on files or paths below ROOT count, plus process creation and
//                execve of any process of the tree (a command that never starts changes nothing)
//   -n N         cut at counted call N (without -n or -m: count only)
//   -m CALL:TARGET:K
//                cut at the K-th counted call named CALL (as in the CALLS list) on TARGET: the
//                path relative to ROOT for paths below it (e.g. pwrite:dev/mtd2:3), the program
//                for execve, empty for fork. Unlike N, such a point does not move when calls that
//                depend on timing (the progress file) come and go.
//   -l CALLS     write one line per counted call: number, pid, program, call, path, detail,
//                bytes (the length of a data call, else 0)
//   -u UNSYNCED  at the cut, one line per file below ROOT written since its last fsync:
//                "<emptied 0|1>\t<size when last synced>\t<path>"; dev/mtdN (raw flash, no
//                page cache on the device) is never listed
//   -t TORN      the data call at the cut (write, pwrite, copy_file_range, sendfile) persists in
//                part: "half" (its first half), "512" or "4k" (its first 512 or 4096 bytes, half
//                when it is not longer), "size" (files: only the size change, the new bytes read
//                as zeros; flash: as half), "flash" (only a raw-flash call is torn). Raw flash:
//                the simulated flash erases with a write of 0xFF bytes and programs by clearing
//                bits; an interrupted erase leaves the old bits OR random bits (partly erased),
//                an interrupted program leaves the prefix programmed, the next 256 bytes old AND
//                (data OR random) (a partly programmed page), the rest as it was
//   -R SEED      reordering: at the cut, of the changes since the last journal commit, the
//                metadata and namespace changes (create, truncate, rename, unlink, mkdir, rmdir,
//                chmod) persist as a random prefix of their order, and each data call since its
//                file's last fsync persists with probability 1/2. An fsync or fdatasync of a file
//                or folder with an uncommitted change of its own commits the journal; one of a
//                clean file commits nothing. Raw flash, dev/shm and platform.trace are exempt
//   -e EFFECTS   at the cut, one line per effect the models applied (torn call, undone change)
//
// Exit status: 137 after a cut, else the command's own (128 + signal when a signal ended it).
#define _GNU_SOURCE
#include <errno.h>
#include <stdarg.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#define PATH_CAP 4096

// The record PTRACE_GET_SYSCALL_INFO fills (the kernel's layout), declared here so that the
// tracer builds with any C library version.
#ifndef PTRACE_GET_SYSCALL_INFO
#define PTRACE_GET_SYSCALL_INFO 0x420e
#endif
#define SYSCALL_INFO_ENTRY 1
struct syscall_info {
    uint8_t op;
    uint8_t pad[3];
    uint32_t arch;
    uint64_t instruction_pointer;
    uint64_t stack_pointer;
    union {
        struct {
            uint64_t nr;
            uint64_t args[6];
        } entry;
        struct {
            int64_t rval;
            uint8_t is_error;
        } exit;
    };
};

static char root[PATH_CAP];
static size_t root_len;
static long cut_at;
static long counted;
static FILE *calls_out;
static const char *unsynced_path;
static char match_call[64], match_target[PATH_CAP];
static long match_k, match_seen;

// ---- the process tree ---------------------------------------------------------------------

#define MAX_TRACEES 1024
static pid_t tracees[MAX_TRACEES];
static int n_tracees;

static int tracee_index(pid_t p)
{
    for (int i = 0; i < n_tracees; ++i) {
        if (tracees[i] == p) {
            return i;
        }
    }
    return -1;
}

static void tracee_add(pid_t p)
{
    if (tracee_index(p) < 0 && n_tracees < MAX_TRACEES) {
        tracees[n_tracees++] = p;
    }
}

static void tracee_remove(pid_t p)
{
    int i = tracee_index(p);
    if (i >= 0) {
        tracees[i] = tracees[--n_tracees];
    }
}

// ---- files written since their last fsync --------------------------------------------------

struct unsynced {
    char *path;
    int emptied;            // created or truncated since the last fsync
    long long synced_size;  // size at the last fsync, or when first written
};
static struct unsynced *files;
static int n_files, cap_files;

static struct unsynced *unsynced_find(const char *path)
{
    for (int i = 0; i < n_files; ++i) {
        if (strcmp(files[i].path, path) == 0) {
            return &files[i];
        }
    }
    return NULL;
}

static void unsynced_forget(const char *path)
{
    struct unsynced *u = unsynced_find(path);
    if (u != NULL) {
        free(u->path);
        *u = files[--n_files];
    }
}

static long long size_of(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 ? (long long)st.st_size : 0;
}

static int is_raw_flash(const char *path) { return strncmp(path + root_len, "/dev/mtd", 8) == 0; }

static void note_write(const char *path, int emptying)
{
    if (is_raw_flash(path)) {
        return;
    }
    struct unsynced *u = unsynced_find(path);
    if (u == NULL) {
        if (n_files == cap_files) {
            cap_files = cap_files != 0 ? 2 * cap_files : 64;
            files = realloc(files, sizeof *files * (size_t)cap_files);
            if (files == NULL) {
                perror("cutter");
                exit(2);
            }
        }
        u = &files[n_files++];
        u->path = strdup(path);
        u->emptied = 0;
        u->synced_size = size_of(path);  // the call has not run yet: the size before it
    }
    if (emptying) {
        u->emptied = 1;
    }
}

static void note_rename(const char *from, const char *to)
{
    unsynced_forget(to);  // the old file of that name is gone
    struct unsynced *u = unsynced_find(from);
    if (u != NULL) {
        free(u->path);
        u->path = strdup(to);
    }
}

static void write_unsynced_list(void)
{
    if (unsynced_path == NULL) {
        return;
    }
    FILE *f = fopen(unsynced_path, "w");
    if (f == NULL) {
        return;
    }
    for (int i = 0; i < n_files; ++i) {
        fprintf(f, "%d\t%lld\t%s\n", files[i].emptied, files[i].synced_size, files[i].path);
    }
    fclose(f);
}

// ---- reading from a tracee ------------------------------------------------------------------

static void read_text(pid_t pid, uint64_t addr, char *out, size_t cap)
{
    out[0] = '\0';
    size_t have = 0;
    while (addr != 0 && have + 1 < cap) {
        uint64_t at = addr + have;
        size_t want = 4096 - (size_t)(at & 4095);  // never across a page end
        if (want > cap - 1 - have) {
            want = cap - 1 - have;
        }
        struct iovec mine = {out + have, want};
        struct iovec theirs = {(void *)(uintptr_t)at, want};
        ssize_t n = process_vm_readv(pid, &mine, 1, &theirs, 1, 0);
        if (n <= 0) {
            break;
        }
        if (memchr(out + have, '\0', (size_t)n) != NULL) {
            return;
        }
        have += (size_t)n;
    }
    out[have] = '\0';
}

static void link_target(const char *link, char *out, size_t cap)
{
    ssize_t n = readlink(link, out, cap - 1);
    out[n > 0 ? n : 0] = '\0';
}

static void path_of_fd(pid_t pid, long fd, char *out, size_t cap)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/%d/fd/%ld", (int)pid, fd);
    link_target(link, out, cap);
}

// The absolute path of a path argument taken relative to dirfd (AT_FDCWD or a descriptor).
static void resolve_at(pid_t pid, long dirfd, uint64_t addr, char *out, size_t cap)
{
    char given[PATH_CAP];
    read_text(pid, addr, given, sizeof given);
    if (given[0] == '/') {
        snprintf(out, cap, "%s", given);
        return;
    }
    char base[PATH_CAP];
    if ((int)dirfd == AT_FDCWD) {
        char link[64];
        snprintf(link, sizeof link, "/proc/%d/cwd", (int)pid);
        link_target(link, base, sizeof base);
    } else {
        path_of_fd(pid, dirfd, base, sizeof base);
    }
    size_t n = strlen(base);
    if (n + 1 + strlen(given) + 1 > cap) {
        out[0] = '\0';  // too long to be one of ours
        return;
    }
    memcpy(out, base, n);
    out[n] = '/';
    memcpy(out + n + 1, given, strlen(given) + 1);
}

static int inside_root(const char *p)
{
    return strncmp(p, root, root_len) == 0 && (p[root_len] == '/' || p[root_len] == '\0');
}

static void program_of(pid_t pid, char *out, size_t cap)
{
    char file[64];
    snprintf(file, sizeof file, "/proc/%d/comm", (int)pid);
    out[0] = '\0';
    FILE *f = fopen(file, "r");
    if (f != NULL) {
        if (fgets(out, (int)cap, f) != NULL) {
            out[strcspn(out, "\n")] = '\0';
        }
        fclose(f);
    }
}

// ---- which calls count ----------------------------------------------------------------------

enum effect { NONE, DATA, EMPTYING, SYNC, RENAME, REMOVE };

struct call {
    const char *name;
    char path[PATH_CAP];
    char from[PATH_CAP];  // rename only
    enum effect effect;
};

// Fills `c` for a counted call and returns 1; 0 for calls that change nothing below the root.
static int classify(pid_t pid, const struct syscall_info *si, struct call *c)
{
    const uint64_t *a = si->entry.args;
    c->path[0] = c->from[0] = '\0';
    c->effect = NONE;
    long nr = (long)si->entry.nr;
    switch (nr) {
        case SYS_write:
        case SYS_pwrite64:
        case SYS_writev:
        case SYS_pwritev:
#ifdef SYS_pwritev2
        case SYS_pwritev2:
#endif
        case SYS_fallocate:
            c->name = nr == SYS_write ? "write" : nr == SYS_fallocate ? "fallocate" : "pwrite";
            c->effect = DATA;
            path_of_fd(pid, (long)a[0], c->path, sizeof c->path);
            break;
        case SYS_ftruncate:
            c->name = "ftruncate";
            c->effect = a[1] == 0 ? EMPTYING : DATA;
            path_of_fd(pid, (long)a[0], c->path, sizeof c->path);
            break;
        case SYS_fsync:
        case SYS_fdatasync:
            c->name = nr == SYS_fsync ? "fsync" : "fdatasync";
            c->effect = SYNC;
            path_of_fd(pid, (long)a[0], c->path, sizeof c->path);
            break;
        case SYS_ioctl:
        case SYS_fchmod:
            c->name = nr == SYS_ioctl ? "ioctl" : "fchmod";
            path_of_fd(pid, (long)a[0], c->path, sizeof c->path);
            break;
        case SYS_copy_file_range:
        case SYS_sendfile:
        case SYS_splice:
            c->name = nr == SYS_copy_file_range ? "copy_file_range"
                      : nr == SYS_sendfile      ? "sendfile"
                                                : "splice";
            c->effect = DATA;
            path_of_fd(pid, nr == SYS_sendfile ? (long)a[0] : (long)a[2], c->path, sizeof c->path);
            break;
#ifdef SYS_open
        case SYS_open:
#endif
#ifdef SYS_creat
        case SYS_creat:
#endif
        case SYS_openat: {
            long flags = O_CREAT | O_TRUNC;  // creat
            uint64_t p = a[0];
            long dirfd = AT_FDCWD;
            if (nr == SYS_openat) {
                dirfd = (long)a[0];
                p = a[1];
                flags = (long)a[2];
            }
#ifdef SYS_open
            if (nr == SYS_open) {
                flags = (long)a[1];
            }
#endif
            if ((flags & (O_CREAT | O_TRUNC)) == 0) {
                return 0;
            }
            c->name = "open";
            resolve_at(pid, dirfd, p, c->path, sizeof c->path);
            struct stat st;
            if ((flags & O_TRUNC) != 0 || stat(c->path, &st) != 0) {
                c->effect = EMPTYING;
            }
            break;
        }
#ifdef SYS_rename
        case SYS_rename:
            c->name = "rename";
            c->effect = RENAME;
            resolve_at(pid, AT_FDCWD, a[0], c->from, sizeof c->from);
            resolve_at(pid, AT_FDCWD, a[1], c->path, sizeof c->path);
            break;
#endif
        case SYS_renameat:
#ifdef SYS_renameat2
        case SYS_renameat2:
#endif
            c->name = "rename";
            c->effect = RENAME;
            resolve_at(pid, (long)a[0], a[1], c->from, sizeof c->from);
            resolve_at(pid, (long)a[2], a[3], c->path, sizeof c->path);
            break;
#ifdef SYS_unlink
        case SYS_unlink:
        case SYS_rmdir:
            c->name = nr == SYS_unlink ? "unlink" : "rmdir";
            c->effect = REMOVE;
            resolve_at(pid, AT_FDCWD, a[0], c->path, sizeof c->path);
            break;
#endif
        case SYS_unlinkat:
            c->name = (a[2] & AT_REMOVEDIR) != 0 ? "rmdir" : "unlink";
            c->effect = REMOVE;
            resolve_at(pid, (long)a[0], a[1], c->path, sizeof c->path);
            break;
#ifdef SYS_mkdir
        case SYS_mkdir:
        case SYS_chmod:
            c->name = nr == SYS_mkdir ? "mkdir" : "chmod";
            resolve_at(pid, AT_FDCWD, a[0], c->path, sizeof c->path);
            break;
#endif
        case SYS_mkdirat:
        case SYS_fchmodat:
            c->name = nr == SYS_mkdirat ? "mkdir" : "chmod";
            resolve_at(pid, (long)a[0], a[1], c->path, sizeof c->path);
            break;
        case SYS_truncate:
            c->name = "truncate";
            c->effect = a[1] == 0 ? EMPTYING : DATA;
            resolve_at(pid, AT_FDCWD, a[0], c->path, sizeof c->path);
            break;
        case SYS_symlinkat:
        case SYS_linkat:
            c->name = nr == SYS_symlinkat ? "symlink" : "link";
            resolve_at(pid, nr == SYS_symlinkat ? (long)a[1] : (long)a[2],
                       nr == SYS_symlinkat ? a[2] : a[3], c->path, sizeof c->path);
            break;
#ifdef SYS_symlink
        case SYS_symlink:
            c->name = "symlink";
            resolve_at(pid, AT_FDCWD, a[1], c->path, sizeof c->path);
            break;
#endif
        // Owners and extended attributes (the owner and attribute records).
        case SYS_fchown:
        case SYS_fsetxattr:
        case SYS_fremovexattr:
            c->name = nr == SYS_fchown ? "fchown" : "fsetxattr";
            path_of_fd(pid, (long)a[0], c->path, sizeof c->path);
            break;
        case SYS_fchownat:
            c->name = "chown";
            if ((a[4] & AT_EMPTY_PATH) != 0) {
                path_of_fd(pid, (long)a[0], c->path, sizeof c->path);
            } else {
                resolve_at(pid, (long)a[0], a[1], c->path, sizeof c->path);
            }
            break;
#ifdef SYS_chown
        case SYS_chown:
        case SYS_lchown:
            c->name = "chown";
            resolve_at(pid, AT_FDCWD, a[0], c->path, sizeof c->path);
            break;
#endif
        case SYS_setxattr:
        case SYS_lsetxattr:
        case SYS_removexattr:
        case SYS_lremovexattr:
            c->name = "setxattr";
            resolve_at(pid, AT_FDCWD, a[0], c->path, sizeof c->path);
            break;
#ifdef SYS_fork
        case SYS_fork:
        case SYS_vfork:
#endif
        case SYS_clone:
#ifdef SYS_clone3
        case SYS_clone3:
#endif
            c->name = "fork";
            return 1;
        case SYS_execve:
            c->name = "execve";
            read_text(pid, a[0], c->path, sizeof c->path);
            return 1;
        default:
            return 0;
    }
    return inside_root(c->path) || (c->effect == RENAME && inside_root(c->from));
}

// ---- the crash models applied at the cut ------------------------------------------------------

static const char *torn_mode;  // NULL: no torn write
static long reorder_seed = -1;  // >= 0: the reordering model
static FILE *effects_out;
static char stash_dir[PATH_CAP];  // hard links that keep replaced or removed files for an undo
static int n_stashed;
static unsigned long long rng_state = 88172645463325292ULL;

static unsigned random_bits(void)
{
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 7;
    rng_state ^= rng_state << 17;
    return (unsigned)(rng_state >> 16);
}

__attribute__((format(printf, 1, 2))) static void effect(const char *fmt, ...)
{
    if (effects_out != NULL) {
        va_list ap;
        va_start(ap, fmt);
        vfprintf(effects_out, fmt, ap);
        va_end(ap);
    }
}

static unsigned char *zeroed(size_t len)
{
    unsigned char *b = calloc(len != 0 ? len : 1, 1);
    if (b == NULL) {
        perror("cutter");
        exit(2);
    }
    return b;
}

static const char *relative(const char *path)
{
    return inside_root(path) && path[root_len] == '/' ? path + root_len + 1 : path;
}

static int outside_journal(const char *path)
{
    const char *rel = path + root_len;
    return strncmp(rel, "/dev/mtd", 8) == 0 || strncmp(rel, "/dev/shm", 8) == 0 ||
           strcmp(rel, "/platform.trace") == 0;
}

static int reopen_fd(pid_t pid, long fd, int flags)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/%d/fd/%ld", (int)pid, fd);
    return open(link, flags);
}

// The file position of a tracee's descriptor, and whether it was opened with O_APPEND.
static long long fd_position(pid_t pid, long fd, int *append)
{
    char name[64], text[512];
    snprintf(name, sizeof name, "/proc/%d/fdinfo/%ld", (int)pid, fd);
    int h = open(name, O_RDONLY);
    if (h < 0) {
        return 0;
    }
    ssize_t n = read(h, text, sizeof text - 1);
    close(h);
    text[n > 0 ? n : 0] = '\0';
    long long pos = 0;
    char *p = strstr(text, "pos:");
    if (p != NULL) {
        pos = atoll(p + 4);
    }
    p = strstr(text, "flags:");
    if (append != NULL) {
        *append = p != NULL && (strtoul(p + 6, NULL, 8) & O_APPEND) != 0;
    }
    return pos;
}

static unsigned char *read_memory(pid_t pid, uint64_t addr, size_t len)
{
    unsigned char *b = zeroed(len);
    size_t got = 0;
    while (got < len) {
        struct iovec mine = {b + got, len - got};
        struct iovec theirs = {(void *)(uintptr_t)(addr + got), len - got};
        ssize_t n = process_vm_readv(pid, &mine, 1, &theirs, 1, 0);
        if (n <= 0) {
            break;
        }
        got += (size_t)n;
    }
    return b;
}

// What a data call is about to write: the tracee's descriptor, the offset, the bytes.
struct pending_write {
    long fd;
    long long offset;
    unsigned char *bytes;
    size_t len;
};

#define LARGEST_MODELLED_WRITE (64u << 20)

static int pending_write_of(pid_t pid, const struct syscall_info *si, struct pending_write *w)
{
    const uint64_t *a = si->entry.args;
    long nr = (long)si->entry.nr;
    int append = 0;
    memset(w, 0, sizeof *w);
    if (nr == SYS_write || nr == SYS_pwrite64) {
        w->fd = (long)a[0];
        w->len = (size_t)a[2];
        if (w->len > LARGEST_MODELLED_WRITE) {
            return 0;
        }
        w->bytes = read_memory(pid, a[1], w->len);
        w->offset = nr == SYS_pwrite64 ? (long long)a[3] : fd_position(pid, w->fd, &append);
    } else if (nr == SYS_writev || nr == SYS_pwritev
#ifdef SYS_pwritev2
               || nr == SYS_pwritev2
#endif
    ) {
        w->fd = (long)a[0];
        int count = (int)a[2];
        if (count <= 0 || count > 1024) {
            return 0;
        }
        struct iovec *iov = (struct iovec *)read_memory(pid, a[1], sizeof *iov * (size_t)count);
        size_t total = 0;
        for (int i = 0; i < count; ++i) {
            total += iov[i].iov_len;
        }
        if (total > LARGEST_MODELLED_WRITE) {
            free(iov);
            return 0;
        }
        w->bytes = zeroed(total);
        size_t at = 0;
        for (int i = 0; i < count; ++i) {
            unsigned char *part = read_memory(pid, (uint64_t)(uintptr_t)iov[i].iov_base,
                                              iov[i].iov_len);
            memcpy(w->bytes + at, part, iov[i].iov_len);
            at += iov[i].iov_len;
            free(part);
        }
        free(iov);
        w->len = total;
        w->offset = nr == SYS_writev ? fd_position(pid, w->fd, &append) : (long long)a[3];
    } else if (nr == SYS_copy_file_range || nr == SYS_sendfile) {
        long in_fd = (long)a[nr == SYS_sendfile ? 1 : 0];
        uint64_t in_offp = a[nr == SYS_sendfile ? 2 : 1];
        uint64_t out_offp = nr == SYS_sendfile ? 0 : a[3];
        size_t len = (size_t)a[nr == SYS_sendfile ? 3 : 4];
        w->fd = (long)a[nr == SYS_sendfile ? 0 : 2];
        long long in_off = 0;
        if (in_offp != 0) {
            unsigned char *p = read_memory(pid, in_offp, 8);
            memcpy(&in_off, p, 8);
            free(p);
        } else {
            in_off = fd_position(pid, in_fd, NULL);
        }
        if (out_offp != 0) {
            unsigned char *p = read_memory(pid, out_offp, 8);
            memcpy(&w->offset, p, 8);
            free(p);
        } else {
            w->offset = fd_position(pid, w->fd, &append);
        }
        int h = reopen_fd(pid, in_fd, O_RDONLY);
        struct stat st;
        if (h < 0 || fstat(h, &st) != 0) {
            if (h >= 0) {
                close(h);
            }
            return 0;
        }
        len = in_off >= st.st_size ? 0
              : (long long)len > st.st_size - in_off ? (size_t)(st.st_size - in_off)
                                                      : len;
        if (len > LARGEST_MODELLED_WRITE) {
            close(h);
            return 0;
        }
        w->bytes = zeroed(len);
        ssize_t n = pread(h, w->bytes, len, in_off);
        close(h);
        w->len = n > 0 ? (size_t)n : 0;
    } else {
        return 0;
    }
    if (append) {
        int h = reopen_fd(pid, w->fd, O_RDONLY);
        struct stat st;
        if (h >= 0 && fstat(h, &st) == 0) {
            w->offset = st.st_size;
        }
        if (h >= 0) {
            close(h);
        }
    }
    return 1;
}

// -- torn write: prepared before the kill (the tracee's memory is read), applied after it

static int torn_fd = -1;
static int torn_on_flash;
static struct pending_write torn_write;
static char torn_path[PATH_CAP];

static void torn_prepare(pid_t pid, const struct syscall_info *si)
{
    if (torn_mode == NULL || !pending_write_of(pid, si, &torn_write)) {
        return;
    }
    path_of_fd(pid, torn_write.fd, torn_path, sizeof torn_path);
    if (!inside_root(torn_path)) {
        return;
    }
    torn_on_flash = is_raw_flash(torn_path);
    if (!torn_on_flash && strcmp(torn_mode, "flash") == 0) {
        return;
    }
    torn_fd = reopen_fd(pid, torn_write.fd, O_RDWR);
}

static size_t torn_prefix(size_t len)
{
    size_t cap = strcmp(torn_mode, "512") == 0 ? 512 : strcmp(torn_mode, "4k") == 0 ? 4096 : 0;
    return cap != 0 && len > cap ? cap : len / 2;
}

static void torn_apply(void)
{
    if (torn_fd < 0) {
        free(torn_write.bytes);
        return;
    }
    struct pending_write *w = &torn_write;
    const char *rel = relative(torn_path);
    if (torn_on_flash) {
        unsigned char *now = zeroed(w->len);
        ssize_t got = pread(torn_fd, now, w->len, w->offset);
        size_t n = got > 0 ? (size_t)got : 0;  // never past the partition's end
        int erase = 1;
        for (size_t i = 0; i < w->len && erase; ++i) {
            erase = w->bytes[i] == 0xFF;
        }
        if (erase) {
            for (size_t i = 0; i < n; ++i) {
                now[i] |= (unsigned char)random_bits();
            }
            effect("torn flash erase %s at %lld, %zu bytes partly erased\n", rel, w->offset, n);
        } else {
            size_t k = torn_prefix(w->len);
            k = k < n ? k : n;
            for (size_t i = 0; i < k; ++i) {
                now[i] &= w->bytes[i];
            }
            for (size_t i = k; i < n && i < k + 256; ++i) {
                now[i] &= (unsigned char)(w->bytes[i] | random_bits());
            }
            effect("torn flash program %s at %lld, %zu of %zu bytes programmed\n", rel,
                   w->offset, k, n);
        }
        if (n != 0 && pwrite(torn_fd, now, n, w->offset) != (ssize_t)n) {
            perror("cutter: torn flash");
        }
        free(now);
    } else if (strcmp(torn_mode, "size") == 0) {
        struct stat st;
        if (fstat(torn_fd, &st) == 0 && w->offset + (long long)w->len > st.st_size) {
            if (ftruncate(torn_fd, w->offset + (long long)w->len) != 0) {
                perror("cutter: torn size");
            }
            effect("torn size %s grows from %lld to %lld bytes of zeros\n", rel,
                   (long long)st.st_size, w->offset + (long long)w->len);
        }
    } else {
        size_t k = torn_prefix(w->len);
        if (k != 0 && pwrite(torn_fd, w->bytes, k, w->offset) != (ssize_t)k) {
            perror("cutter: torn write");
        }
        effect("torn write %s at %lld, %zu of %zu bytes persist\n", rel, w->offset, k, w->len);
    }
    close(torn_fd);
    free(w->bytes);
}

// -- the reordering journal: every change since the last commit, with what undoes it

enum change { C_DATA, C_TRUNCATE, C_CREATE, C_RENAME, C_UNLINK, C_MKDIR, C_RMDIR, C_CHMOD, C_CHOWN };
static const char *const change_names[] = {"data",  "truncate", "create", "rename", "unlink",
                                           "mkdir", "rmdir",    "chmod",  "chown"};

struct record {
    enum change kind;
    dev_t dev;  // data, truncate, chmod: the inode
    ino_t ino;
    int fd;  // data: shared descriptor of the inode (owned by inode_fds); truncate, chmod: own
    uid_t uid;  // chown: the owner before (a link's change is undone by its path)
    gid_t gid;
    long long offset, old_size;
    unsigned char *old_bytes, *new_bytes;
    size_t old_len, new_len;
    char *path, *to, *stash;
    mode_t mode;
};
static struct record *journal;
static int n_journal, cap_journal;

static struct record *journal_add(enum change kind)
{
    if (n_journal == cap_journal) {
        cap_journal = cap_journal != 0 ? 2 * cap_journal : 256;
        journal = realloc(journal, sizeof *journal * (size_t)cap_journal);
        if (journal == NULL) {
            perror("cutter");
            exit(2);
        }
    }
    struct record *r = &journal[n_journal++];
    memset(r, 0, sizeof *r);
    r->kind = kind;
    r->fd = -1;
    return r;
}

static void record_free(struct record *r)
{
    free(r->old_bytes);
    free(r->new_bytes);
    free(r->path);
    free(r->to);
    if (r->stash != NULL) {
        unlink(r->stash);
        free(r->stash);
    }
    if (r->fd >= 0 && r->kind != C_DATA) {
        close(r->fd);
    }
}

static char *stash_of(const char *path)
{
    char s[PATH_CAP + 32];
    struct stat st;
    if (lstat(path, &st) != 0 || S_ISDIR(st.st_mode)) {
        return NULL;
    }
    snprintf(s, sizeof s, "%s/%d", stash_dir, ++n_stashed);
    return link(path, s) == 0 ? strdup(s) : NULL;
}

static int is_entry_of(const char *path, const char *dir)
{
    size_t n = strlen(dir);
    return path != NULL && strncmp(path, dir, n) == 0 && path[n] == '/' &&
           strchr(path + n + 1, '/') == NULL;
}

// fsync of a descriptor: its data is on disk, and when the file or folder has a change of its own
// not yet committed, the journal commits every metadata change.
static void journal_sync(pid_t pid, long fd)
{
    char path[PATH_CAP];
    struct stat st;
    path_of_fd(pid, fd, path, sizeof path);
    int h = reopen_fd(pid, fd, O_RDONLY);
    int known = h >= 0 && fstat(h, &st) == 0;
    if (h >= 0) {
        close(h);
    }
    if (!known) {
        return;
    }
    int commit = 0;
    for (int i = 0; i < n_journal && !commit; ++i) {
        const struct record *r = &journal[i];
        if (r->kind == C_DATA || r->kind == C_TRUNCATE || r->kind == C_CHMOD) {
            commit = r->dev == st.st_dev && r->ino == st.st_ino;
        } else if (S_ISDIR(st.st_mode)) {
            commit = is_entry_of(r->path, path) || is_entry_of(r->to, path);
        } else {
            commit = (r->path != NULL && strcmp(r->path, path) == 0) ||
                     (r->to != NULL && strcmp(r->to, path) == 0);
        }
    }
    int kept = 0;
    for (int i = 0; i < n_journal; ++i) {
        struct record *r = &journal[i];
        int same_inode = r->dev == st.st_dev && r->ino == st.st_ino;
        if ((commit && r->kind != C_DATA) || (r->kind == C_DATA && same_inode)) {
            record_free(r);
        } else {
            journal[kept++] = *r;
        }
    }
    n_journal = kept;
}

// One descriptor per inode written, kept open to the end; the data records share it.
struct inode_fd {
    dev_t dev;
    ino_t ino;
    int fd;
};
static struct inode_fd *inode_fds;
static int n_inode_fds, cap_inode_fds;

static int inode_fd_of(pid_t pid, long fd, dev_t *dev, ino_t *ino)
{
    char link[64];
    struct stat st;
    snprintf(link, sizeof link, "/proc/%d/fd/%ld", (int)pid, fd);
    if (stat(link, &st) != 0 || !S_ISREG(st.st_mode)) {
        return -1;
    }
    *dev = st.st_dev;
    *ino = st.st_ino;
    for (int i = 0; i < n_inode_fds; ++i) {
        if (inode_fds[i].dev == st.st_dev && inode_fds[i].ino == st.st_ino) {
            return inode_fds[i].fd;
        }
    }
    int h = reopen_fd(pid, fd, O_RDWR);
    if (h < 0) {
        return -1;
    }
    if (n_inode_fds == cap_inode_fds) {
        cap_inode_fds = cap_inode_fds != 0 ? 2 * cap_inode_fds : 64;
        inode_fds = realloc(inode_fds, sizeof *inode_fds * (size_t)cap_inode_fds);
        if (inode_fds == NULL) {
            perror("cutter");
            exit(2);
        }
    }
    inode_fds[n_inode_fds++] = (struct inode_fd){st.st_dev, st.st_ino, h};
    return h;
}

// O_TRUNC, truncate, ftruncate: the whole old content is kept for the undo (h is ours).
static void journal_truncate(int h, const char *path)
{
    struct stat st;
    if (h < 0 || fstat(h, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (h >= 0) {
            close(h);
        }
        return;
    }
    // Data records of this inode before the truncation: their bytes are in the kept content.
    int kept = 0;
    for (int i = 0; i < n_journal; ++i) {
        struct record *q = &journal[i];
        if (q->kind == C_DATA && q->dev == st.st_dev && q->ino == st.st_ino) {
            record_free(q);
        } else {
            journal[kept++] = *q;
        }
    }
    n_journal = kept;
    struct record *r = journal_add(C_TRUNCATE);
    r->fd = h;
    r->dev = st.st_dev;
    r->ino = st.st_ino;
    r->old_size = st.st_size;
    r->old_bytes = zeroed((size_t)st.st_size);
    ssize_t n = pread(h, r->old_bytes, (size_t)st.st_size, 0);
    r->old_len = n > 0 ? (size_t)n : 0;
    r->path = strdup(path);
}

// Called at the entry of every counted call that goes through.
static void journal_note(pid_t pid, const struct syscall_info *si, const struct call *c)
{
    const uint64_t *a = si->entry.args;
    long nr = (long)si->entry.nr;
    if (reorder_seed < 0) {
        return;
    }
    if (c->effect == SYNC) {
        journal_sync(pid, (long)a[0]);
        return;
    }
    if (!inside_root(c->path) || outside_journal(c->path)) {
        return;
    }
    struct stat st;
    switch (c->effect) {
        case DATA:
            if (nr == SYS_ftruncate || nr == SYS_truncate || nr == SYS_fallocate) {
                journal_truncate(nr == SYS_ftruncate ? reopen_fd(pid, (long)a[0], O_RDWR)
                                                     : open(c->path, O_RDWR),
                                 c->path);
                return;
            }
            {
                struct pending_write w;
                if (!pending_write_of(pid, si, &w)) {
                    return;
                }
                dev_t dev;
                ino_t ino;
                int h = inode_fd_of(pid, w.fd, &dev, &ino);
                if (h < 0 || fstat(h, &st) != 0) {
                    free(w.bytes);
                    return;
                }
                struct record *r = journal_add(C_DATA);
                r->fd = h;
                r->dev = dev;
                r->ino = ino;
                r->offset = w.offset;
                r->old_size = st.st_size;
                r->new_bytes = w.bytes;
                r->new_len = w.len;
                long long have = st.st_size > w.offset ? st.st_size - w.offset : 0;
                r->old_len = have < (long long)w.len ? (size_t)have : w.len;
                r->old_bytes = zeroed(r->old_len);
                if (r->old_len != 0 && pread(h, r->old_bytes, r->old_len, w.offset) < 0) {
                    r->old_len = 0;
                }
                r->path = strdup(c->path);
            }
            return;
        case EMPTYING:
            if (nr == SYS_ftruncate || nr == SYS_truncate) {
                journal_truncate(nr == SYS_ftruncate ? reopen_fd(pid, (long)a[0], O_RDWR)
                                                     : open(c->path, O_RDWR),
                                 c->path);
            } else if (stat(c->path, &st) != 0) {
                journal_add(C_CREATE)->path = strdup(c->path);
            } else if (S_ISREG(st.st_mode) && st.st_size > 0) {
                journal_truncate(open(c->path, O_RDWR), c->path);
            }
            return;
        case RENAME: {
            struct record *r = journal_add(C_RENAME);
            r->path = strdup(c->from);
            r->to = strdup(c->path);
            r->stash = stash_of(c->path);
            return;
        }
        case REMOVE:
            if (lstat(c->path, &st) != 0) {
                return;
            }
            if (S_ISDIR(st.st_mode)) {
                struct record *r = journal_add(C_RMDIR);
                r->path = strdup(c->path);
                r->mode = st.st_mode & 07777;
            } else {
                char *stash = stash_of(c->path);
                if (stash != NULL) {
                    struct record *r = journal_add(C_UNLINK);
                    r->path = strdup(c->path);
                    r->stash = stash;
                }
            }
            return;
        default:
            break;
    }
    if (strcmp(c->name, "mkdir") == 0) {
        if (stat(c->path, &st) != 0) {
            journal_add(C_MKDIR)->path = strdup(c->path);
        }
    } else if (strcmp(c->name, "symlink") == 0) {
        if (lstat(c->path, &st) != 0) {
            journal_add(C_CREATE)->path = strdup(c->path);
        }
    } else if (strcmp(c->name, "chown") == 0 || strcmp(c->name, "fchown") == 0) {
        if (lstat(c->path, &st) == 0) {
            struct record *r = journal_add(C_CHOWN);
            r->uid = st.st_uid;
            r->gid = st.st_gid;
            r->mode = st.st_mode & 07777;
            r->path = strdup(c->path);
        }
    } else if (strcmp(c->name, "chmod") == 0 || strcmp(c->name, "fchmod") == 0) {
        int h = nr == SYS_fchmod ? reopen_fd(pid, (long)a[0], O_RDONLY) : open(c->path, O_RDONLY);
        if (h < 0 || fstat(h, &st) != 0) {
            if (h >= 0) {
                close(h);
            }
            return;
        }
        struct record *r = journal_add(C_CHMOD);
        r->fd = h;
        r->mode = st.st_mode & 07777;
        r->dev = st.st_dev;
        r->ino = st.st_ino;
        r->path = strdup(c->path);
    }
}

static void journal_undo(void)
{
    if (reorder_seed < 0) {
        return;
    }
    struct stat st;
    int n_meta = 0;
    for (int i = 0; i < n_journal; ++i) {
        n_meta += journal[i].kind != C_DATA;
    }
    int keep_meta = n_meta != 0 ? (int)(random_bits() % (unsigned)(n_meta + 1)) : 0;
    char *keep = calloc((size_t)n_journal + 1, 1);
    if (keep == NULL) {
        perror("cutter");
        exit(2);
    }
    int m = 0;
    for (int i = 0; i < n_journal; ++i) {
        keep[i] = journal[i].kind != C_DATA ? m++ < keep_meta : (char)(random_bits() & 1);
    }
    effect("reorder: the first %d of %d metadata changes persist\n", keep_meta, n_meta);
    // Data: every record undone, last first; then the kept ones written again in order.
    for (int i = n_journal - 1; i >= 0; --i) {
        struct record *r = &journal[i];
        if (r->kind == C_DATA &&
            ((r->old_len != 0 && pwrite(r->fd, r->old_bytes, r->old_len, r->offset) < 0) ||
             ftruncate(r->fd, r->old_size) != 0)) {
            perror("cutter: undo");
        }
    }
    for (int i = 0; i < n_journal; ++i) {
        struct record *r = &journal[i];
        if (r->kind != C_DATA) {
            continue;
        }
        if (keep[i] && r->new_len != 0 &&
            pwrite(r->fd, r->new_bytes, r->new_len, r->offset) != (ssize_t)r->new_len) {
            perror("cutter: redo");
        }
        if (!keep[i]) {
            effect("lost data of %s at %lld, %zu bytes\n", relative(r->path), r->offset,
                   r->new_len);
        }
    }
    // Metadata: the changes past the persisting prefix undone, last first.
    for (int i = n_journal - 1; i >= 0; --i) {
        struct record *r = &journal[i];
        if (r->kind == C_DATA || keep[i]) {
            continue;
        }
        effect("undone %s of %s%s%s\n", change_names[r->kind], relative(r->path),
               r->to != NULL ? " to " : "", r->to != NULL ? relative(r->to) : "");
        switch (r->kind) {
            case C_TRUNCATE:
                if (ftruncate(r->fd, 0) != 0 ||
                    (r->old_len != 0 && pwrite(r->fd, r->old_bytes, r->old_len, 0) < 0) ||
                    ftruncate(r->fd, r->old_size) != 0) {
                    perror("cutter: undo truncate");
                }
                break;
            case C_CREATE:
                unlink(r->path);
                break;
            case C_RENAME:
                rename(r->to, r->path);
                if (r->stash != NULL) {
                    rename(r->stash, r->to);
                    free(r->stash);
                    r->stash = NULL;
                }
                break;
            case C_UNLINK:
                if (r->stash != NULL) {
                    rename(r->stash, r->path);
                    free(r->stash);
                    r->stash = NULL;
                }
                break;
            case C_MKDIR:
                rmdir(r->path);
                break;
            case C_RMDIR:
                mkdir(r->path, r->mode);
                chmod(r->path, r->mode);
                break;
            case C_CHMOD:
                if (fchmod(r->fd, r->mode) != 0) {
                    perror("cutter: undo chmod");
                }
                break;
            case C_CHOWN:
                // The owner before, and the mode that the change of owner cleared set-ID bits of.
                if (lchown(r->path, r->uid, r->gid) != 0) {
                    perror("cutter: undo chown");
                }
                if (lstat(r->path, &st) == 0 && !S_ISLNK(st.st_mode) && chmod(r->path, r->mode) != 0) {
                    perror("cutter: undo chown's mode");
                }
                break;
            case C_DATA:
                break;
        }
    }
    free(keep);
}

static void journal_release(void)
{
    for (int i = 0; i < n_journal; ++i) {
        record_free(&journal[i]);
    }
    free(journal);
    journal = NULL;
    n_journal = 0;
    for (int i = 0; i < n_inode_fds; ++i) {
        close(inode_fds[i].fd);
    }
    free(inode_fds);
    if (stash_dir[0] != '\0') {
        rmdir(stash_dir);
    }
}

// ---- the cut --------------------------------------------------------------------------------

static void cut_power(pid_t pid, const struct syscall_info *si)
{
    write_unsynced_list();
    torn_prepare(pid, si);
    for (int i = 0; i < n_tracees; ++i) {
        kill(tracees[i], SIGKILL);
    }
    int st;
    for (;;) {
        pid_t w = waitpid(-1, &st, __WALL);
        if (w < 0 && errno == ECHILD) {
            break;
        }
        if (w > 0 && WIFSTOPPED(st)) {
            kill(w, SIGKILL);
            ptrace(PTRACE_CONT, w, 0, 0);
        }
    }
    // Every process is gone: what the models keep of the cut call and of the journal is
    // settled on the files as the kernel left them.
    torn_apply();
    journal_undo();
    journal_release();
    if (effects_out != NULL) {
        fclose(effects_out);
    }
    if (calls_out != NULL) {
        fclose(calls_out);
    }
    _exit(137);
}

// The number of bytes a data call writes (0 for other calls), for the calls list.
static unsigned long long data_length(pid_t pid, const struct syscall_info *si)
{
    const uint64_t *a = si->entry.args;
    long nr = (long)si->entry.nr;
    if (nr == SYS_write || nr == SYS_pwrite64) {
        return a[2];
    }
    if (nr == SYS_copy_file_range) {
        return a[4];
    }
    if (nr == SYS_sendfile) {
        return a[3];
    }
    if (nr == SYS_writev || nr == SYS_pwritev
#ifdef SYS_pwritev2
        || nr == SYS_pwritev2
#endif
    ) {
        int count = (int)a[2];
        if (count <= 0 || count > 1024) {
            return 0;
        }
        struct iovec *iov = (struct iovec *)read_memory(pid, a[1], sizeof *iov * (size_t)count);
        unsigned long long total = 0;
        for (int i = 0; i < count; ++i) {
            total += iov[i].iov_len;
        }
        free(iov);
        return total;
    }
    return 0;
}

static void at_syscall_entry(pid_t pid, const struct syscall_info *si)
{
    struct call c;
    if (!classify(pid, si, &c)) {
        return;
    }
    ++counted;
    if (calls_out != NULL) {
        char prog[64];
        program_of(pid, prog, sizeof prog);
        fprintf(calls_out, "%ld\t%d\t%s\t%s\t%s\t%s\t%llu\n", counted, (int)pid, prog, c.name,
                c.path, c.from, data_length(pid, si));
    }
    if (cut_at > 0 && counted == cut_at) {
        cut_power(pid, si);
    }
    if (match_k > 0 && strcmp(c.name, match_call) == 0 &&
        strcmp(relative(c.path), match_target) == 0 && ++match_seen == match_k) {
        cut_power(pid, si);
    }
    journal_note(pid, si, &c);
    // The call goes through: keep the books for the model that loses unsynced data.
    switch (c.effect) {
        case DATA:
        case EMPTYING:
            note_write(c.path, c.effect == EMPTYING);
            break;
        case SYNC:
            unsynced_forget(c.path);
            break;
        case RENAME:
            note_rename(c.from, c.path);
            break;
        case REMOVE:
            unsynced_forget(c.path);
            break;
        case NONE:
            break;
    }
}

int main(int argc, char **argv)
{
    const char *root_arg = NULL;
    const char *calls_path = NULL;
    const char *effects_path = NULL;
    int i = 1;
    for (; i < argc; ++i) {
        if (strcmp(argv[i], "--") == 0) {
            ++i;
            break;
        }
        if (i + 1 >= argc) {
            break;
        }
        if (strcmp(argv[i], "-r") == 0) {
            root_arg = argv[++i];
        } else if (strcmp(argv[i], "-n") == 0) {
            cut_at = atol(argv[++i]);
        } else if (strcmp(argv[i], "-l") == 0) {
            calls_path = argv[++i];
        } else if (strcmp(argv[i], "-u") == 0) {
            unsynced_path = argv[++i];
        } else if (strcmp(argv[i], "-m") == 0) {
            const char *m = argv[++i];
            const char *first = strchr(m, ':');
            const char *last = strrchr(m, ':');
            if (first == NULL || first == last ||
                (size_t)(first - m) >= sizeof match_call ||
                (size_t)(last - first - 1) >= sizeof match_target) {
                fprintf(stderr, "cutter: -m CALL:TARGET:K\n");
                return 2;
            }
            snprintf(match_call, sizeof match_call, "%.*s", (int)(first - m), m);
            snprintf(match_target, sizeof match_target, "%.*s", (int)(last - first - 1),
                     first + 1);
            match_k = atol(last + 1);
        } else if (strcmp(argv[i], "-t") == 0) {
            torn_mode = argv[++i];
        } else if (strcmp(argv[i], "-R") == 0) {
            reorder_seed = atol(argv[++i]);
        } else if (strcmp(argv[i], "-e") == 0) {
            effects_path = argv[++i];
        } else {
            break;
        }
    }
    if (root_arg == NULL || i >= argc) {
        fprintf(stderr,
                "usage: cutter -r ROOT [-n N | -m CALL:TARGET:K] [-l CALLS] [-u UNSYNCED] "
                "[-t TORN] [-R SEED] [-e EFFECTS] -- PROGRAM ARGS...\n");
        return 2;
    }
    static const char *const torn_modes[] = {"half", "512", "4k", "size", "flash"};
    int torn_known = torn_mode == NULL;
    for (size_t k = 0; k < sizeof torn_modes / sizeof torn_modes[0]; ++k) {
        torn_known |= torn_mode != NULL && strcmp(torn_mode, torn_modes[k]) == 0;
    }
    if (!torn_known) {
        fprintf(stderr, "cutter: unknown torn mode %s\n", torn_mode);
        return 2;
    }
    if (realpath(root_arg, root) == NULL) {
        perror("cutter: root");
        return 2;
    }
    root_len = strlen(root);
    if (effects_path != NULL && (effects_out = fopen(effects_path, "w")) == NULL) {
        perror("cutter: effects");
        return 2;
    }
    if (reorder_seed >= 0) {
        rng_state ^= (unsigned long long)reorder_seed * 0x9E3779B97F4A7C15ULL;
        // Beside the device folder: a hard link must be on the same file system.
        snprintf(stash_dir, sizeof stash_dir, "%s.stash-%d", root, (int)getpid());
        if (mkdir(stash_dir, 0700) != 0) {
            perror("cutter: stash");
            return 2;
        }
    }
    rng_state ^= (unsigned long long)(cut_at + match_k) * 0xBF58476D1CE4E5B9ULL;
    if (rng_state == 0) {
        rng_state = 1;
    }
    if (calls_path != NULL && (calls_out = fopen(calls_path, "w")) == NULL) {
        perror("cutter: calls");
        return 2;
    }

    pid_t child = fork();
    if (child < 0) {
        perror("cutter: fork");
        return 2;
    }
    if (child == 0) {
        ptrace(PTRACE_TRACEME, 0, 0, 0);
        raise(SIGSTOP);
        execvp(argv[i], argv + i);
        perror("cutter: exec");
        _exit(127);
    }
    int st;
    if (waitpid(child, &st, 0) != child || !WIFSTOPPED(st)) {
        fprintf(stderr, "cutter: the command did not start\n");
        return 2;
    }
    long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                   PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
    if (ptrace(PTRACE_SETOPTIONS, child, 0, options) != 0) {
        perror("cutter: ptrace");
        return 2;
    }
    tracee_add(child);
    ptrace(PTRACE_SYSCALL, child, 0, 0);

    int result = 0;
    while (n_tracees > 0) {
        pid_t w = waitpid(-1, &st, __WALL);
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (WIFEXITED(st) || WIFSIGNALED(st)) {
            if (w == child) {
                result = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            tracee_remove(w);
            continue;
        }
        if (!WIFSTOPPED(st)) {
            continue;
        }
        int sig = WSTOPSIG(st);
        int event = st >> 16;
        if (tracee_index(w) < 0) {
            // A new process of the tree, stopped before its first instruction.
            tracee_add(w);
            ptrace(PTRACE_SYSCALL, w, 0, 0);
            continue;
        }
        if (sig == (SIGTRAP | 0x80)) {
            struct syscall_info si;
            memset(&si, 0, sizeof si);
            if (ptrace(PTRACE_GET_SYSCALL_INFO, w, (void *)sizeof si, &si) > 0 &&
                si.op == SYSCALL_INFO_ENTRY) {
                at_syscall_entry(w, &si);
            }
            ptrace(PTRACE_SYSCALL, w, 0, 0);
            continue;
        }
        if (sig == SIGTRAP && event != 0) {
            if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK ||
                event == PTRACE_EVENT_CLONE) {
                unsigned long born = 0;
                ptrace(PTRACE_GETEVENTMSG, w, 0, &born);
                tracee_add((pid_t)born);
            }
            ptrace(PTRACE_SYSCALL, w, 0, 0);
            continue;
        }
        // The first stop of a child added at its parent's fork event, or a signal to pass on.
        ptrace(PTRACE_SYSCALL, w, 0, sig == SIGSTOP ? 0 : (void *)(long)sig);
    }
    journal_release();
    if (effects_out != NULL) {
        fclose(effects_out);
    }
    if (calls_out != NULL) {
        fclose(calls_out);
    }
    return result;
}
