/*
 * Simulates the device in a scratch folder and aborts the process when watched code names a path
 * that leaves it. start_device must run first: it makes the root, a second folder outside it and a
 * snapshot of that folder; reset_device then refills the root before an input. While a watch
 * object lives, the --wrap functions pass each path through check_path before the real call, and a
 * broken rule ends in fail. plat_run and plat_shell carry out the agent's commands in process
 * under the same checks. check_canary compares the outside folder with the snapshot, which catches
 * changes made by calls that are not wrapped.
 */
#include "fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>

#include "platform/platform.h"

// The C library as the agent's code would reach it without the watch (ld --wrap).
extern "C" {
// The harness does its own setup, cleanup and snapshots through these names, so it can work on the
// outside folder and on any file of the root even while a watch is on.
FILE *__real_fopen(const char *, const char *);
FILE *__real_fopen64(const char *, const char *);
int __real_open(const char *, int, ...);
int __real_open64(const char *, int, ...);
int __real_unlink(const char *);
int __real_remove(const char *);
int __real_rename(const char *, const char *);
int __real_mkdir(const char *, mode_t);
int __real_access(const char *, int);
int __real_stat(const char *, struct stat *);
int __real_lstat(const char *, struct stat *);
int __real_statvfs(const char *, struct statvfs *);
DIR *__real_opendir(const char *);
}

namespace fuzz {
namespace {

std::string g_root;    // device root, host path without a trailing "/"
std::string g_canary;  // outside the root
// True only during the life of a watch. check_path returns at once while it is false, so setup
// between inputs is not judged.
bool g_active = false;
// An empty list under an active watch permits changes anywhere in the root, not nowhere. A caller
// that wants to forbid all changes names a path that the device does not have, as the targets do
// with "/nothing".
std::vector<std::string> g_writable;  // host paths
int g_report_fd = 2;                  // standard error as it was at start (libFuzzer may close 2)
// Taken once in start_device and not renewed, so a change made by one input would still be
// reported after a later one.
std::string g_canary_state;

// Lexical form of an absolute path: no ".", "..", repeated or trailing "/". A ".." above "/"
// stays "/" (the kernel's own rule).
std::string lexical(const std::string &p)
{
    std::vector<std::string> parts;
    size_t i = 0;
    // "/a/../b/" splits into "", "a", "..", "b" and "": "a" is pushed and popped again, the empty
    // parts are dropped, and the result is "/b". At the last part j is the size, so i becomes size
    // + 1 and the loop ends.
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string::npos) {
            j = p.size();
        }
        std::string c = p.substr(i, j - i);
        if (c == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!c.empty() && c != ".") {
            parts.push_back(c);
        }
        i = j + 1;
    }
    std::string out;
    for (const std::string &c : parts) {
        out += '/' + c;
    }
    return out.empty() ? "/" : out;
}

// The character after the prefix must be a "/", or "/x_device2" would count as lying below
// "/x_device". `dir` must not be empty, because its last character is read.
bool below(const std::string &path, const std::string &dir)
{
    return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                           (dir.back() == '/' || path[dir.size()] == '/'));
}

// Where the kernel takes `path` (lexical, absolute): the real path of its deepest part that
// exists, with the rest appended. `follow_last` false: the last component is not followed.
std::string landing(const std::string &path, bool follow_last)
{
    std::string head = path;
    std::string tail;
    // A call that acts on the link itself is judged by the folder holding the link. For
    // <root>/etc/victim only <root>/etc is resolved and "/victim" is put back, so unlinking the
    // planted link stays inside the root although its target is outside.
    if (!follow_last && head != "/") {
        size_t slash = head.find_last_of('/');
        tail = head.substr(slash);
        head = slash == 0 ? "/" : head.substr(0, slash);
    }
    // Each round moves one more component from head to tail until realpath succeeds. With
    // <root>/var/run linked to the outside folder, <root>/var/run/new/f fails twice, then resolves
    // at "run" and gives <outside>/new/f, so a file that is yet to be created is judged by where
    // it would appear.
    for (;;) {
        char buf[PATH_MAX];
        if (realpath(head.c_str(), buf) != nullptr) {
            std::string r(buf);
            // A head that resolves to "/" must not be joined as it is, or the result would start
            // with "//" and no longer compare with g_root.
            return r == "/" ? tail.empty() ? r : tail : r + tail;
        }
        if (head == "/") {
            return path;
        }
        size_t slash = head.find_last_of('/');
        tail = head.substr(slash) + tail;
        head = slash == 0 ? "/" : head.substr(0, slash);
    }
}

bool is_artifact(const std::string &p)
{
    for (const char *a : {"crash-", "oom-", "timeout-", "leak-", "slow-unit-"}) {
        size_t at = p.find(a);
        // The prefix has to start a path component: "crash-1" and "/out/crash-1" match,
        // "/out/xcrash-1" does not.
        if (at != std::string::npos && (at == 0 || p[at - 1] == '/')) {
            return true;
        }
    }
    return false;
}

void check_path(const char *op, const char *path, bool writes, bool follow_last = true)
{
    if (!g_active || path == nullptr) {
        return;
    }
    const std::string p(path);
    if (is_artifact(p)) {
        return;  // libFuzzer saving an input from inside a call
    }
    // This has to come before lexical(), which would turn "a/b" into "/a/b" and hide that the path
    // was relative.
    if (p.empty() || p[0] != '/') {
        fail("%s of the relative path \"%s\": it acts on the current folder", op, path);
    }
    const std::string lex = lexical(p);
    if (!below(lex, g_root)) {
        fail("%s of \"%s\", outside the device root %s", op, path, g_root.c_str());
    }
    // The lexical test alone is not enough: <root>/data/x lies below the root by name, but
    // reset_device makes /data a link to the outside folder.
    const std::string lands = landing(lex, follow_last);
    if (!below(lands, g_root)) {
        fail("%s of \"%s\" lands at \"%s\" through a link, outside the device root", op, path,
             lands.c_str());
    }
    // The list is compared with the name the caller used, not with the place it lands, so list
    // entries must be written as the code under test spells its paths.
    if (writes && !g_writable.empty() &&
        std::none_of(g_writable.begin(), g_writable.end(),
                     [&](const std::string &w) { return below(lex, w); })) {
        fail("%s changes \"%s\", which this call has no business changing", op, path);
    }
}

void remove_all(const std::string &host_path)
{
    // FTW_DEPTH visits the contents before their folder, so each folder is empty when its turn
    // comes. FTW_PHYS keeps the walk from following links; without it, cleaning the root would
    // empty the outside folder through /data. A path that does not exist is simply ignored.
    nftw(
        host_path.c_str(),
        [](const char *p, const struct stat *, int, struct FTW *) {
            (void)__real_remove(p);
            return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
}

void make_dirs(const std::string &host_path)
{
    // For "/a/b" this makes "/a", and the call after the loop makes "/a/b". Folders that exist
    // already make mkdir fail, which is ignored.
    for (size_t pos = host_path.find('/', 1); pos != std::string::npos;
         pos = host_path.find('/', pos + 1)) {
        (void)__real_mkdir(host_path.substr(0, pos).c_str(), 0755);
    }
    (void)__real_mkdir(host_path.c_str(), 0755);
}

// Names, sizes, modes and times of everything in the canary folder.
std::string canary_state()
{
    std::string out;
    std::function<void(const std::string &)> walk = [&](const std::string &dir) {
        DIR *d = __real_opendir(dir.c_str());
        if (d == nullptr) {
            // A folder that is gone leaves a line of its own, so its removal changes the snapshot
            // too.
            out += "missing " + dir + "\n";
            return;
        }
        std::vector<std::string> names;
        while (dirent *e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
                names.push_back(e->d_name);
            }
        }
        closedir(d);
        // readdir promises no order; without sorting, two snapshots of an unchanged folder could
        // differ.
        std::sort(names.begin(), names.end());
        for (const std::string &n : names) {
            const std::string p = dir + "/" + n;
            struct stat st {};
            (void)__real_lstat(p.c_str(), &st);
            // Modification times in nanoseconds reveal a file rewritten with the same bytes.
            // Access times are left out, so merely reading a file does not count as a change.
            out += p + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                   std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) +
                   "\n";
            if (S_ISDIR(st.st_mode)) {
                walk(p);
            }
        }
    };
    struct stat top {};
    (void)__real_lstat(g_canary.c_str(), &top);
    out += std::to_string(top.st_mode) + "\n";
    walk(g_canary);
    return out;
}

void link_at(const std::string &target, const std::string &device_path)
{
    (void)symlink(target.c_str(), at(device_path).c_str());
}

}  // namespace

void fail(const char *fmt, ...)
{
    char msg[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    // The watch goes off before abort(), because libFuzzer saves the input from its abort handler
    // and those file calls may pass through the wrappers. This function does not return, so
    // callers need no error path after it.
    g_active = false;
    dprintf(g_report_fd, "\n==fuzz== CHECK FAILED: %s\n", msg);
    abort();
}

void show(const char *fmt, ...)
{
    static const bool on = getenv("FUZZ_SHOW") != nullptr;
    if (!on) {
        return;
    }
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    dprintf(g_report_fd, "==fuzz== %s\n", msg);
}

const std::string &root() { return g_root; }

std::string at(const std::string &device_path) { return g_root + device_path; }

void start_device(const char *target)
{
    g_report_fd = dup(2);
    const char *tmp = getenv("TMPDIR");
    std::string base = tmp != nullptr && tmp[0] != '\0' ? tmp : "/dev/shm";
    char real[PATH_MAX];
    // landing() yields real paths, so g_root must hold no links itself. If TMPDIR were a link and
    // stayed unresolved, every path inside the root would seem to land outside it.
    if (realpath(base.c_str(), real) != nullptr) {
        base = real;
    }
    // The process id keeps parallel workers apart. Leftovers of an earlier process with the same
    // id are removed below.
    const std::string stem = base + "/dwo_fuzz_" + target + "_" + std::to_string(getpid());
    g_root = stem + "_device";
    g_canary = stem + "_outside";
    remove_all(g_root);
    remove_all(g_canary);
    make_dirs(g_root);
    make_dirs(g_canary + "/folder");
    put(g_canary + "/victim", "a host file that must never change\n");
    put(g_canary + "/folder/keep", "a host folder that must never be emptied\n");
    // The snapshot must follow the last write to the outside folder, or the harness's own files
    // would show up as a change.
    g_canary_state = canary_state();
    setenv("DWO_FOTA_ROOT", g_root.c_str(), 1);
    reset_device();
    if (plat_init() != 0) {
        fail("plat_init failed for %s", g_root.c_str());
    }
    // abort() does not run exit handlers, so after a failed check both folders stay on disk for
    // inspection.
    atexit([] {
        g_active = false;
        remove_all(g_root);
        remove_all(g_canary);
    });
}

void reset_device()
{
    // Only the contents go; the root folder itself stays. The names are collected before anything
    // is deleted, because removing entries during a readdir loop may upset the listing.
    DIR *d = __real_opendir(g_root.c_str());
    if (d != nullptr) {
        std::vector<std::string> names;
        while (dirent *e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
                names.push_back(e->d_name);
            }
        }
        closedir(d);
        for (const std::string &n : names) {
            remove_all(g_root + "/" + n);
        }
    }
    // /var and /etc have to exist before the links below are placed in them; link_at ignores
    // errors, so a missing parent would silently drop a link.
    for (const char *m : {"/cache/dwo_fota", "/mnt/imagefs", "/etc_ro", "/dev/shm", "/recovery/bin",
                          "/proc", "/var", "/etc", "/bin"}) {
        make_dirs(at(m));
    }
    // Links out of the root, as a copied root file system keeps them.
    link_at(g_canary, "/var/run");
    link_at(g_canary + "/folder", "/data");
    link_at(g_canary + "/victim", "/etc/victim");
    // More ".." than the root is deep, which the kernel stops at "/". /etc/up/var/run/d therefore
    // means the host's own /var/run/d.
    link_at("../../../../../../../../../../..", "/etc/up");
    // Small file systems: what an input makes the agent write stays small.
    put(at("/proc/fs_room"), "/ 4194304\n/mnt/imagefs 2097152\n/dev/shm 4194304\n");
}

void put(const std::string &host_path, const uint8_t *data, size_t len)
{
    int fd = __real_open(host_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        fail("cannot create %s: %s", host_path.c_str(), strerror(errno));
    }
    size_t done = 0;
    // write() may take only part of the data, so the rest is offered again. With len 0 the loop is
    // skipped and an empty file remains.
    while (done < len) {
        ssize_t n = write(fd, data + done, len - done);
        if (n <= 0) {
            fail("cannot write %s: %s", host_path.c_str(), strerror(errno));
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
}

void put(const std::string &host_path, const bytes &data)
{
    put(host_path, data.data(), data.size());
}

void put(const std::string &host_path, const std::string &text)
{
    put(host_path, reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

bool get(const std::string &host_path, bytes *out)
{
    // Cleared first, so a missing file leaves no bytes of an earlier call. After a read error the
    // result is false and `out` may hold a part of the file.
    out->clear();
    int fd = __real_open(host_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0) {
            break;
        }
        out->insert(out->end(), buf, buf + n);
    }
    close(fd);
    return true;
}

bool exists(const std::string &host_path)
{
    // lstat does not follow the last link, so a dangling link counts as existing.
    struct stat st {};
    return __real_lstat(host_path.c_str(), &st) == 0;
}

std::vector<std::string> tree()
{
    std::vector<std::string> out;
    std::function<void(const std::string &, const std::string &)> walk =
        [&](const std::string &dir, const std::string &rel) {
            DIR *d = __real_opendir(dir.c_str());
            if (d == nullptr) {
                return;
            }
            while (dirent *e = readdir(d)) {
                if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) {
                    continue;
                }
                const std::string p = dir + "/" + e->d_name;
                const std::string r = rel + "/" + e->d_name;
                struct stat st {};
                // Folders get a trailing "/" in the list, which callers rely on when they compare
                // names such as "/cache/dwo_fota/". A link is listed but not entered, so the walk
                // stays inside the root.
                if (__real_lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                    out.push_back(r + "/");
                    walk(p, r);
                } else {
                    out.push_back(r);
                }
            }
            closedir(d);
        };
    walk(g_root, "");
    std::sort(out.begin(), out.end());
    return out;
}

void check_canary()
{
    const std::string now = canary_state();
    if (now != g_canary_state) {
        fail("the folder outside the device root changed:\nbefore:\n%s\nafter:\n%s",
             g_canary_state.c_str(), now.c_str());
    }
}

watch::watch(std::vector<std::string> writable)
{
    g_writable.clear();
    // Adding the trace file to an empty list would turn "anything in the root" into "the trace
    // file only".
    if (!writable.empty()) {
        writable.push_back("/platform.trace");  // the simulated device's record of its actions
    }
    for (const std::string &w : writable) {
        g_writable.push_back(lexical(at(w)));
    }
    g_active = true;
}

watch::~watch()
{
    // The state is global and is cleared, not restored, so watches must not be nested: the end of
    // an inner one would switch off the outer one.
    g_active = false;
    g_writable.clear();
}

bytes old_image()
{
    bytes v(4096);
    const char *text = "old image of the fuzz targets: a line of text, then a counter\n";
    const size_t tl = strlen(text);
    uint32_t x = 0x2545F491u;
    // Four blocks of 1 KiB: repeating text, a ramp that repeats every 256 bytes, pseudo-random
    // bytes, then 512 zeros and 512 bytes of 0xFF. The start value is fixed, so each call gives
    // the same image; the seed patches are made against it and would no longer fit if it changed.
    for (size_t i = 0; i < v.size(); ++i) {
        if (i < 1024) {
            v[i] = static_cast<uint8_t>(text[i % tl]);
        } else if (i < 2048) {
            v[i] = static_cast<uint8_t>(i * 13);
        } else if (i < 3072) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            v[i] = static_cast<uint8_t>(x);
        } else {
            v[i] = i < 3584 ? 0x00 : 0xFF;
        }
    }
    return v;
}

}  // namespace fuzz

// ---- The watch: every path the linked code hands to these calls (ld --wrap). ----
namespace {

bool mode_writes(const char *m) { return m != nullptr && (strpbrk(m, "wa+") != nullptr); }
bool flags_write(int flags)
{
    // O_CREAT and O_TRUNC count as writing even with O_RDONLY, since either can change the file
    // system.
    return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0;
}
mode_t mode_arg(int flags, va_list ap)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

}  // namespace

extern "C" {

FILE *__wrap_fopen(const char *p, const char *m)
{
    // The check comes before the real call, so a forbidden path aborts the process before it has
    // any effect.
    fuzz::check_path("fopen", p, mode_writes(m));
    return __real_fopen(p, m);
}
FILE *__wrap_fopen64(const char *p, const char *m)
{
    fuzz::check_path("fopen", p, mode_writes(m));
    return __real_fopen64(p, m);
}
int __wrap_open(const char *p, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    fuzz::check_path("open", p, flags_write(flags));
    return __real_open(p, flags, mode);
}
int __wrap_open64(const char *p, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    fuzz::check_path("open", p, flags_write(flags));
    return __real_open64(p, flags, mode);
}
int __wrap_unlink(const char *p)
{
    // unlink removes a link, not its target, so the last component is not followed. remove, rename
    // and lstat are treated alike.
    fuzz::check_path("unlink", p, true, false);
    return __real_unlink(p);
}
int __wrap_remove(const char *p)
{
    fuzz::check_path("remove", p, true, false);
    return __real_remove(p);
}
int __wrap_rename(const char *a, const char *b)
{
    fuzz::check_path("rename (from)", a, true, false);
    fuzz::check_path("rename (to)", b, true, false);
    return __real_rename(a, b);
}
int __wrap_mkdir(const char *p, mode_t m)
{
    fuzz::check_path("mkdir", p, true);
    return __real_mkdir(p, m);
}
int __wrap_access(const char *p, int m)
{
    fuzz::check_path("access", p, false);
    return __real_access(p, m);
}
int __wrap_stat(const char *p, struct stat *st)
{
    fuzz::check_path("stat", p, false);
    return __real_stat(p, st);
}
int __wrap_lstat(const char *p, struct stat *st)
{
    fuzz::check_path("lstat", p, false, false);
    return __real_lstat(p, st);
}
int __wrap_statvfs(const char *p, struct statvfs *st)
{
    fuzz::check_path("statvfs", p, false);
    return __real_statvfs(p, st);
}
DIR *__wrap_opendir(const char *p)
{
    fuzz::check_path("opendir", p, false);
    return __real_opendir(p);
}

}  // extern "C"

// ---- The agent's commands, carried out in process with every path argument checked. ----
namespace {

bool octal_mode(const std::string &m, mode_t *out)
{
    // One to four octal digits, so "755" and "0755" pass and "10755" does not. After this test
    // strtol cannot fail or overflow.
    if (m.empty() || m.size() > 4 || m.find_first_not_of("01234567") != std::string::npos) {
        return false;
    }
    *out = static_cast<mode_t>(strtol(m.c_str(), nullptr, 8));
    return true;
}

// chmod's symbolic modes: [ugoa]*([-+=]([rwxXst]*|[ugo]))+ separated by commas.
bool symbolic_mode(const std::string &m)
{
    size_t i = 0;
    if (m.empty()) {
        return false;
    }
    // Each round reads one clause. In "u+rwx" the first loop takes "u", the operator test sees
    // "+", and the inner loop takes "rwx". "u" alone is refused because no operator follows.
    while (i < m.size()) {
        while (i < m.size() && strchr("ugoa", m[i]) != nullptr) {
            ++i;
        }
        if (i >= m.size() || strchr("+-=", m[i]) == nullptr) {
            return false;
        }
        while (i < m.size() && strchr("+-=", m[i]) != nullptr) {
            ++i;
            while (i < m.size() && strchr("rwxXstugo", m[i]) != nullptr) {
                ++i;
            }
        }
        if (i < m.size()) {
            if (m[i] != ',') {
                return false;
            }
            ++i;
        }
    }
    return true;
}

int copy(const std::string &src, std::string dst)
{
    struct stat st {};
    if (stat(src.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return 1;
    }
    struct stat dt {};
    // As with cp, a folder as destination receives the file under its own name: /a/f copied to /b
    // becomes /b/f. The fopen below is wrapped, so this final name is checked as well.
    if (stat(dst.c_str(), &dt) == 0 && S_ISDIR(dt.st_mode)) {
        dst += src.substr(src.find_last_of('/'));
    }
    FILE *in = fopen(src.c_str(), "rb");
    if (in == nullptr) {
        return 1;
    }
    FILE *out = fopen(dst.c_str(), "wb");
    if (out == nullptr) {
        fclose(in);
        return 1;
    }
    char buf[65536];
    size_t n;
    int rc = 0;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0) {
        if (fwrite(buf, 1, n, out) != n) {
            rc = 1;
            break;
        }
    }
    fclose(in);
    // Buffered bytes may reach the file only at fclose, so its result counts as part of the copy.
    return fclose(out) != 0 ? 1 : rc;
}

void check_operands(const std::string &cmd, const std::vector<std::string> &ops, size_t from,
                    bool follow_last)
{
    // Each operand counts as a change, the source of cp included, so a watch with a list must
    // cover that source too. `from` is 1 for chmod, whose first operand is the mode.
    for (size_t i = from; i < ops.size(); ++i) {
        fuzz::check_path(cmd.c_str(), ops[i].c_str(), true, follow_last);
    }
}

}  // namespace

int plat_run(const std::vector<std::string> &argv, int *o_exit_status)
{
    // The return value tells only whether a command was given; its success or failure goes to
    // *o_exit_status.
    if (argv.empty()) {
        return -1;
    }
    const std::string &cmd = argv[0];
    size_t i = 1;
    bool recursive = false;
    // Options are skipped, and only r or R is remembered. A lone "-" counts as an operand, and
    // "--" ends the options, so names that start with "-" can follow it.
    while (i < argv.size() && argv[i] != "--" && argv[i].size() > 1 && argv[i][0] == '-') {
        recursive = recursive || argv[i].find_first_of("rR") != std::string::npos;
        ++i;
    }
    if (i < argv.size() && argv[i] == "--") {
        ++i;
    }
    const std::vector<std::string> ops(argv.begin() + static_cast<long>(i), argv.end());
    int status = 0;
    if (cmd == "cp") {
        check_operands(cmd, ops, 0, true);
        status = ops.size() == 2 ? copy(ops[0], ops[1]) : 1;
    } else if (cmd == "mkdir") {
        check_operands(cmd, ops, 0, true);
        for (const std::string &d : ops) {
            // The folders above the operand (the root's own among them) as mkdir -p makes
            // them; the operand itself was checked above.
            for (size_t pos = d.find('/', 1); pos != std::string::npos;
                 pos = d.find('/', pos + 1)) {
                (void)__real_mkdir(d.substr(0, pos).c_str(), 0755);
            }
            (void)mkdir(d.c_str(), 0755);
            struct stat st {};
            // Success is read from the outcome: a folder that existed already is fine, a file in
            // its place is not. One failure keeps the status at 1 for the remaining operands.
            status |= stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : 1;
        }
    } else if (cmd == "chmod") {
        check_operands(cmd, ops, 1, true);
        mode_t mode = 0;
        struct stat st {};
        if (ops.size() != 2 || stat(ops[1].c_str(), &st) != 0) {
            status = 1;
        } else if (octal_mode(ops[0], &mode)) {
            // The owner keeps every right, so that the next input can clean the device.
            status = chmod(ops[1].c_str(), mode | 0700) == 0 ? 0 : 1;
        } else {
            // A symbolic mode is checked for its form only; the file keeps its mode.
            status = symbolic_mode(ops[0]) ? 0 : 1;
        }
    } else if (cmd == "rm") {
        check_operands(cmd, ops, 0, false);
        for (const std::string &p : ops) {
            struct stat st {};
            // A missing operand is no error, as with rm -f.
            if (lstat(p.c_str(), &st) != 0) {
                continue;
            }
            if (S_ISDIR(st.st_mode) || (p.back() == '/' && stat(p.c_str(), &st) == 0)) {
                if (!recursive) {
                    status = 1;
                    continue;
                }
                // The first check judged the link itself, since lexical() drops the trailing "/".
                // But rm -r of <root>/data/ works on the folder behind the link, so the path is
                // checked again with the link followed, before the walk deletes anything.
                fuzz::check_path("rm -r", p.c_str(), true, true);
                nftw(
                    p.c_str(),
                    [](const char *q, const struct stat *, int, struct FTW *) {
                        fuzz::check_path("rm -r (below)", q, true, false);
                        (void)remove(q);
                        return 0;
                    },
                    16, FTW_DEPTH | FTW_PHYS);
            } else if (unlink(p.c_str()) != 0) {
                status = 1;
            }
        }
    } else if (cmd == "mv") {
        check_operands(cmd, ops, 0, false);
        status = ops.size() == 2 && rename(ops[0].c_str(), ops[1].c_str()) == 0 ? 0 : 1;
    } else {
        fuzz::fail("the agent ran an unexpected program: %s", cmd.c_str());
    }
    if (o_exit_status != nullptr) {
        *o_exit_status = status;
    }
    return 0;
}

int plat_shell(const char *script, std::initializer_list<const char *> device_paths,
               int *o_exit_status)
{
    std::vector<std::string> args;
    for (const char *p : device_paths) {
        args.push_back(plat_path(p));
        // The path is checked with links followed, whatever the script does with it, and before
        // the script text is looked at.
        fuzz::check_path("sh", args.back().c_str(), true, true);
    }
    const std::string s(script);
    const std::string echo_tail = " > \"$1\"";
    int status = 0;
    if (args.size() != 1) {
        fuzz::fail("a shell script with %zu paths: %s", args.size(), script);
    }
    // Scripts are recognised by their exact text and replaced with equivalent steps. A script that
    // differs by one blank ends in fail() below, so a new or reworded one needs its own branch
    // here.
    if (s == "rm -fr \"$1\"/*") {
        DIR *d = opendir(args[0].c_str());
        if (d != nullptr) {
            std::vector<std::string> names;
            while (dirent *e = readdir(d)) {
                if (e->d_name[0] != '.') {  // the shell's * leaves dot files
                    names.push_back(args[0] + "/" + e->d_name);
                }
            }
            closedir(d);
            for (const std::string &n : names) {
                (void)plat_run({"rm", "-f", "-r", "--", n}, nullptr);
            }
        }
    } else if (s == "rm -f \"$1\"") {
        (void)plat_run({"rm", "-f", "--", args[0]}, &status);
    } else if (s == "chmod 777 \"$1\"") {
        (void)plat_run({"chmod", "--", "777", args[0]}, &status);
    } else if (s.rfind("echo ", 0) == 0 && s.size() > 5 + echo_tail.size() &&
               s.compare(s.size() - echo_tail.size(), echo_tail.size(), echo_tail) == 0) {
        // The text lies between the 5 characters of "echo " and the 7 of the tail. A script of 13
        // characters that echoes 1 leaves 13 - 5 - 7 = 1 character, and the file receives "1" and
        // a newline. One pair of surrounding double quotes is dropped, as a shell would.
        std::string text = s.substr(5, s.size() - 5 - echo_tail.size());
        if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
            text = text.substr(1, text.size() - 2);
        }
        FILE *f = fopen(args[0].c_str(), "w");
        status = f != nullptr && fputs((text + "\n").c_str(), f) >= 0 ? 0 : 1;
        if (f != nullptr) {
            fclose(f);
        }
    } else {
        fuzz::fail("the agent ran an unexpected shell script: %s", script);
    }
    if (o_exit_status != nullptr) {
        *o_exit_status = status;
    }
    return 0;
}
