// Power-cut tracer for the sweep: runs one command under ptrace, numbers every system call of
// the command and of every process it starts (sh, cp, rm, ...) that changes state below a device
// folder, and at call N kills the whole process tree before that call reaches the kernel: calls
// 1..N-1 took place, call N and everything after it did not. That is a power cut as far as the
// files are concerned, with the page cache kept; for the model in which unsynced data is lost
// too, the tracer lists, at the cut, every file that was written since its last fsync.
//
//   cutter -r ROOT [-n N] [-l CALLS] [-u UNSYNCED] -- PROGRAM ARGS...
//
//   -r ROOT      only calls on files or paths below ROOT count, plus process creation and
//                execve of any process of the tree (a command that never starts changes nothing)
//   -n N         cut at counted call N (without it: count only)
//   -l CALLS     write one line per counted call: number, pid, program, call, path, detail
//   -u UNSYNCED  at the cut, one line per file below ROOT written since its last fsync:
//                "<emptied 0|1>\t<size when last synced>\t<path>"; dev/mtdN (raw flash, no
//                page cache on the device) is never listed
//
// Exit status: 137 after a cut, else the command's own (128 + signal when a signal ended it).
#define _GNU_SOURCE
#include <errno.h>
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

// ---- the cut --------------------------------------------------------------------------------

static void cut_power(void)
{
    write_unsynced_list();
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
    if (calls_out != NULL) {
        fclose(calls_out);
    }
    _exit(137);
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
        fprintf(calls_out, "%ld\t%d\t%s\t%s\t%s\t%s\n", counted, (int)pid, prog, c.name, c.path,
                c.from);
    }
    if (cut_at > 0 && counted == cut_at) {
        cut_power();
    }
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
        } else {
            break;
        }
    }
    if (root_arg == NULL || i >= argc) {
        fprintf(stderr,
                "usage: cutter -r ROOT [-n N] [-l CALLS] [-u UNSYNCED] -- PROGRAM ARGS...\n");
        return 2;
    }
    if (realpath(root_arg, root) == NULL) {
        perror("cutter: root");
        return 2;
    }
    root_len = strlen(root);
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
    if (calls_out != NULL) {
        fclose(calls_out);
    }
    return result;
}
