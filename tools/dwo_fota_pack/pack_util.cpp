// Helpers shared by the package commands of dwo_fota_pack.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "host/package_writer.h"
#include "pack_commands.h"
#include "qel_common.h"
#include "qel_file_package.h"
#include "qel_fota_dua_verify.h"
#include "qel_log_message.h"
#include "pack_util.h"

#include "pack_args.h"

// Appends to *out in blocks of 64 KiB. An empty file succeeds with an empty *out. When the open
// fails *out is left as it was, but after a read error it holds the bytes read so far, so callers
// must go by the result.
bool read_whole_file(const char *path, std::vector<uint8_t> *out, std::string *err)
{
    unique_file f(fopen(path, "rb"));
    if (!f) {
        *err = std::string("cannot open ") + path + ": " + strerror(errno);
        return false;
    }
    out->clear();
    uint8_t buf[65536];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, f.get())) > 0) {
        out->insert(out->end(), buf, buf + got);
    }
    // fread returns 0 both at the end of the file and on an error; only ferror tells them apart.
    if (ferror(f.get()) != 0) {
        *err = std::string("cannot read ") + path + ": " + strerror(errno);
        return false;
    }
    return true;
}

// Takes decimal, or hexadecimal after "0x", and the whole text must be the number. The base is
// passed explicitly, so "010" is ten and not octal eight. *out is written only on success.
bool parse_u32(const std::string &text, uint32_t *out)
{
    // strtoull would skip a leading space and accept a sign, turning a negative number into a
    // large unsigned one.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') {
        return false;
    }
    // A bare "0x" is too short for base 16. It is read as decimal, stops at the 'x' and fails the
    // end check below.
    int base = (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) ? 16 : 10;
    const char *start = text.c_str() + (base == 16 ? 2 : 0);
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(start, &end, base);
    // The value is compared while still at least 64 bits wide: 4294967296 is refused here, where
    // the cast alone would make it 0. errno catches what does not even fit strtoull.
    if (errno != 0 || end == start || *end != '\0' || v > 0xFFFFFFFFull) {
        return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

// Accepts a single path component, so that a name joined to a folder stays directly in that
// folder.
bool is_plain_file_name(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Creates one level only; the parent must exist. Returns 0 also when the folder was already there,
// else -1 with errno set.
int ensure_dir(const char *dir)
{
    if (mkdir(dir, 0755) == 0 || errno == EEXIST) {
        struct stat st;
        // EEXIST is also reported for a plain file of that name, so the type is looked up. stat
        // follows links: a link to a folder counts as one.
        if (stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) {
            return 0;
        }
        errno = ENOTDIR;
    }
    return -1;
}

// Returns 0, or the non-zero code of pack_parse_args with *o not filled in. The text pointers set
// in *o point into the strings of o->values, so that list must stay alive and unchanged while they
// are used.
int parse_options(const char *cmd, int argc, char **argv, const char *allowed, options *o)
{
    auto on = [allowed](char c) { return strchr(allowed, c) != nullptr; };
    // Options outside `allowed` get a name no argument can match.
    pack_args a;
    if (int rc = pack_parse_args(cmd, argc, argv,
                                 {{on('o') ? "--output" : "\x01o", on('o') ? "-o" : nullptr, true},
                                  {on('v') ? "--version" : "\x01v", nullptr, true},
                                  {on('c') ? "--compact" : "\x01c", nullptr, false},
                                  {on('V') ? "--verbose" : "\x01V", nullptr, false},
                                  {on('f') ? "--files" : "\x01f", nullptr, false},
                                  {on('j') ? "--json" : "\x01j", nullptr, false},
                                  {on('k') ? "--key" : "\x01k", nullptr, true},
                                  {on('k') ? "--sign" : "\x01s", nullptr, true},
                                  {on('k') ? "--target-version" : "\x01t", nullptr, true},
                                  {on('k') ? "--manifest" : "\x01m", nullptr, false},
                                  {on('O') ? "--old" : "\x01O", nullptr, true}},
                                 &a);
        rc != 0) {
        return rc;
    }
    // Copied before any pointer is taken: `a` ends with this function, o->values does not.
    o->values = a.values;
    // Walks the whole list without stopping at a match, so a repeated option yields its last
    // value, and one not given yields null.
    auto last = [o](const char *name) -> const char * {
        const char *v = nullptr;
        for (const auto &[k, val] : o->values) {
            if (k == name) {
                v = val.c_str();
            }
        }
        return v;
    };
    o->output = last("--output");
    o->version = last("--version");
    o->compact = a.has("--compact");
    o->verbose = a.has("--verbose");
    o->files = a.has("--files");
    o->json = a.has("--json");
    // --key (list) and --sign (create) name a key file; the last one given counts.
    for (const auto &[k, val] : o->values) {
        if (k == "--key" || k == "--sign") {
            o->key = val.c_str();
        }
    }
    o->target_version = last("--target-version");
    o->manifest = a.has("--manifest");
    o->old_release = last("--old");
    o->positional = a.positional;
    return 0;
}

namespace {

// A short read counts as a failure, so a truncated header or table entry is not decoded.
bool read_at(FILE *f, uint64_t at, uint8_t *buf, size_t n)
{
    return fseeko(f, static_cast<off_t>(at), SEEK_SET) == 0 && fread(buf, 1, n, f) == n;
}

// The strict test: the contents must follow the table in table order without gaps and end exactly
// at the end of the file. With two entries of 100 and 50 bytes, the first offset must be the
// table's end, the second 100 further, and the length 150 past the table.
bool looks_compact(FILE *f, uint64_t length)
{
    uint8_t head[QEL_COMPACT_HEADER_SIZE];
    if (!read_at(f, 0, head, sizeof head) || le32_get(head) != QEL_PACKAGE_MAGIC) {
        return false;
    }
    const int32_t n = static_cast<int32_t>(le32_get(head + 4));
    // The count comes from the file. A negative one is refused before it is converted to unsigned,
    // and the table must fit in the file, which also bounds the loop below.
    if (n < 0 || QEL_COMPACT_HEADER_SIZE + uint64_t{QEL_COMPACT_ENTRY_SIZE} * n > length) {
        return false;
    }
    uint64_t at = QEL_COMPACT_HEADER_SIZE + uint64_t{QEL_COMPACT_ENTRY_SIZE} * n;
    for (int32_t i = 0; i < n; ++i) {
        uint8_t raw[QEL_COMPACT_ENTRY_SIZE];
        if (!read_at(f, QEL_COMPACT_HEADER_SIZE + uint64_t{QEL_COMPACT_ENTRY_SIZE} * i, raw,
                     sizeof raw)) {
            return false;
        }
        compact_file_info e;
        compact_file_info_decode(raw, &e);
        // The sign is tested first, since the cast would turn a negative offset into a huge one.
        if (e.offset < 0 || static_cast<uint64_t>(e.offset) != at) {
            return false;
        }
        at += e.size;
    }
    return at == length;
}

// Looser than looks_compact: contents may lie in any order, with gaps, as long as each lies
// between the end of the table and the end of the file.
bool looks_full(FILE *f, uint64_t length)
{
    uint8_t head[QEL_FULL_HEADER_SIZE];
    if (!read_at(f, 0, head, sizeof head) || le32_get(head) != QEL_PACKAGE_MAGIC) {
        return false;
    }
    const int32_t n = static_cast<int32_t>(le32_get(head + 4));
    // For a negative n this wraps to a meaningless value, but the test of n < 0 comes first below
    // and rejects it.
    const uint64_t table_end = QEL_FULL_HEADER_SIZE + uint64_t{QEL_FULL_ENTRY_SIZE} * n;
    if (n < 0 || table_end > length) {
        return false;
    }
    for (int32_t i = 0; i < n; ++i) {
        uint8_t raw[QEL_FULL_ENTRY_SIZE];
        if (!read_at(f, QEL_FULL_HEADER_SIZE + uint64_t{QEL_FULL_ENTRY_SIZE} * i, raw,
                     sizeof raw)) {
            return false;
        }
        file_info e;
        file_info_decode(raw, &e);
        // Added in 64 bits: in 32 bits, an offset of 0xFFFFFFF0 and a size of 0x20 would wrap to
        // 0x10 and pass.
        if (e.offset < table_end || uint64_t{e.offset} + e.size > length) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Both layouts start with the same magic number, so the tables decide. The stricter compact test
// goes first.
pack_layout detect_layout(FILE *f, uint64_t length)
{
    pack_layout l = pack_layout::unknown;
    if (looks_compact(f, length)) {
        l = pack_layout::compact;
    } else if (looks_full(f, length)) {
        l = pack_layout::full;
    }
    // The tests leave the position somewhere in the table; callers get the file back at its start.
    rewind(f);
    return l;
}

const char *layout_name(pack_layout l)
{
    switch (l) {
        case pack_layout::full:
            return "full";
        case pack_layout::compact:
            return "compact";
        case pack_layout::unknown:
            break;
    }
    return "unknown";
}

int write_output(const char *path, const std::vector<uint8_t> &bytes)
{
    if (strcmp(path, "-") == 0) {
        const bool ok = fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
        // The flush runs even after a short write, and its result counts: buffered output may fail
        // only here, for instance on a full disk.
        return fflush(stdout) == 0 && ok ? 0 : -1;
    }
    return dwo_package_write_file(path, bytes);
}

std::string json_text(const char *s, size_t n)
{
    std::string out = "\"";
    for (size_t i = 0; i < n && s[i] != '\0'; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string json_text(const std::string &s) { return json_text(s.c_str(), s.size()); }

namespace {

// The temporary files and folders that an interrupt must remove, and the child processes it
// must end first, in fixed storage that the signal handler reads without allocating.
constexpr int kTempSlots = 16;
// Includes the terminating NUL, so the longest path kept has 4095 bytes.
constexpr size_t kTempPathMax = 4096;
char g_temp_paths[kTempSlots][kTempPathMax];
volatile sig_atomic_t g_temp_used[kTempSlots];  // 0 free, 1 a file, 2 a folder tree
constexpr int kChildSlots = 64;
volatile pid_t g_children[kChildSlots];

// Ends and collects the children, removes what is registered, then lets the signal end the process
// in the default way, so that the parent sees a death by signal.
void remove_temps_and_reraise(int sig)
{
    const int saved = errno;
    // Children first (an agent writing into a simulated device, a trial that removes its own
    // device when it gets the signal), then the folders and files.
    for (int i = 0; i < kChildSlots; ++i) {
        // The test also protects kill: a pid of 0 would signal the whole process group.
        if (g_children[i] > 0) {
            kill(g_children[i], SIGTERM);
        }
    }
    // A second loop, so that all children have their signal before the first wait. The wait must
    // precede the removal, or a child could still write into a folder being removed.
    for (int i = 0; i < kChildSlots; ++i) {
        if (g_children[i] > 0) {
            while (waitpid(g_children[i], nullptr, 0) < 0 && errno == EINTR) {
            }
            g_children[i] = 0;
        }
    }
    for (int i = 0; i < kTempSlots; ++i) {
        if (g_temp_used[i] == 1) {
            unlink(g_temp_paths[i]);
        } else if (g_temp_used[i] == 2) {
            // fork and execve may be called here; a tree walk may not.
            const pid_t rm = fork();
            // The child inherits the handler's full signal mask, and execve keeps it, so a second
            // Ctrl-C does not stop rm halfway.
            if (rm == 0) {
                char arg0[] = "rm";
                char arg1[] = "-rf";
                char arg2[] = "--";
                char *argv[] = {arg0, arg1, arg2, g_temp_paths[i], nullptr};
                char *envp[] = {nullptr};
                execve("/bin/rm", argv, envp);
                _exit(127);
            }
            if (rm > 0) {
                while (waitpid(rm, nullptr, 0) < 0 && errno == EINTR) {
                }
            }
        }
        g_temp_used[i] = 0;
    }
    errno = saved;
    // The signal is blocked while its handler runs, so the raise stays pending and takes effect
    // when the handler returns.
    signal(sig, SIG_DFL);
    raise(sig);
}

void install_interrupt_cleanup()
{
    static bool installed = false;
    if (installed) {
        return;
    }
    installed = true;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        struct sigaction sa {};
        sa.sa_handler = remove_temps_and_reraise;
        // Every signal that can be blocked waits during the cleanup, so a SIGTERM after a SIGINT
        // cannot start it a second time in the middle.
        sigfillset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
}

// Returns the slot, or -1 when the path is too long or all slots are taken. The flag is set last,
// because the handler acts on a path once its slot is marked.
int register_temp(const std::string &path, sig_atomic_t kind = 1)
{
    if (path.size() >= kTempPathMax) {
        return -1;
    }
    install_interrupt_cleanup();
    for (int i = 0; i < kTempSlots; ++i) {
        if (g_temp_used[i] == 0) {
            memcpy(g_temp_paths[i], path.c_str(), path.size() + 1);
            g_temp_used[i] = kind;
            return i;
        }
    }
    return -1;
}

// Only drops the registration; the file or folder itself is left alone.
void forget_temp(const std::string &path)
{
    for (int i = 0; i < kTempSlots; ++i) {
        if (g_temp_used[i] != 0 && path == g_temp_paths[i]) {
            g_temp_used[i] = 0;
        }
    }
}

}  // namespace

pack_output::~pack_output() { pack_output_drop(this); }

// Opens a temporary file beside the target, which stays untouched until pack_output_commit renames
// over it. Being in the same folder keeps both on one file system, as rename needs.
int pack_output_open(const char *path, pack_output *o, std::string *err)
{
    o->path = path;
    if (o->path == "-") {
        o->to_stdout = true;
        if (isatty(STDOUT_FILENO) == 1) {
            *err = "-o -: standard output is a terminal; redirect it to a file";
            return -1;
        }
        return 0;
    }
    struct stat st;
    // A failing stat is no error, since the target need not exist yet. A folder is refused now
    // rather than at the final rename, after the work is done.
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
        *err = std::string(path) + " is a folder";
        return -1;
    }
    // For "out.bin" in process 1234 this is "out.bin.tmp1234".
    const std::string temp = o->path + ".tmp" + std::to_string(getpid());
    // register_temp would refuse this length too, but its -1 is reported below as too many
    // outputs.
    if (temp.size() >= kTempPathMax) {
        *err = "cannot write " + o->path + ": " + strerror(ENAMETOOLONG);
        return -1;
    }
    // Registered before it exists, so that an interrupt between the two leaves nothing either.
    if (register_temp(temp) < 0) {
        *err = "cannot write " + o->path + ": too many outputs at once";
        return -1;
    }
    // O_EXCL refuses a name that already exists, even as a link, so the file removed later is one
    // created here.
    o->fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (o->fd < 0) {
        const int e = errno;
        forget_temp(temp);
        *err = "cannot write " + o->path + ": " + strerror(e);
        return -1;
    }
    o->temp = temp;
    return 0;
}

// Does nothing once fd is -1, so it may follow a commit or an earlier drop; the destructor relies
// on that. The file is unlinked before it is forgotten, so an interrupt in between still finds it
// registered.
void pack_output_drop(pack_output *o)
{
    if (o->fd >= 0) {
        close(o->fd);
        o->fd = -1;
        unlink(o->temp.c_str());
        forget_temp(o->temp);
    }
}

// The target is replaced only after all bytes are written and synced; a failure before the rename
// leaves its old content in place. Either way the output is closed afterwards, and a second commit
// to a file reports "not open".
int pack_output_commit(pack_output *o, const std::vector<uint8_t> &bytes, std::string *err)
{
    if (o->to_stdout) {
        const bool ok = fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
        if (fflush(stdout) != 0 || !ok) {
            *err = std::string("cannot write to standard output: ") + strerror(errno);
            return -1;
        }
        return 0;
    }
    if (o->fd < 0) {
        *err = "cannot write " + o->path + ": not open";
        return -1;
    }
    // Synced before the rename, or a power loss could leave the final name on a file whose data
    // never reached the disk.
    if (write_full(o->fd, bytes.data(), bytes.size()) != bytes.size() || fsync(o->fd) != 0) {
        *err = "cannot write " + o->path + ": " + strerror(errno);
        pack_output_drop(o);
        return -1;
    }
    const int closed = close(o->fd);
    // Cleared even if close failed: the descriptor must not be closed again by the destructor,
    // when its number may belong to another file.
    o->fd = -1;
    if (closed != 0 || rename(o->temp.c_str(), o->path.c_str()) != 0) {
        *err = "cannot write " + o->path + ": " + strerror(errno);
        unlink(o->temp.c_str());
        forget_temp(o->temp);
        return -1;
    }
    forget_temp(o->temp);
    return 0;
}

// Returns the first of `dirs` that is or contains the output, spelled as the caller gave it, or ""
// when none does, for standard output and when the path cannot be resolved.
std::string pack_output_inside(const char *path, const std::vector<std::string> &dirs)
{
    if (path == nullptr || strcmp(path, "-") == 0) {
        return "";
    }
    std::error_code ec;
    // The folder the file goes to, as it is on disk (the file itself may not exist yet).
    const std::filesystem::path out = std::filesystem::weakly_canonical(path, ec);
    if (ec) {
        return "";
    }
    for (const std::string &d : dirs) {
        const std::filesystem::path dir = std::filesystem::weakly_canonical(d, ec);
        if (ec) {
            continue;
        }
        const std::string o = out.string();
        std::string dd = dir.string();
        // The added "/" makes the prefix end at a component: "/a/rel" contains "/a/rel/x" but not
        // "/a/release". The root needs its own case, as it would become "//".
        if (o == dd || (dd == "/" && o.size() > 1) || o.rfind(dd + "/", 0) == 0) {
            return d;
        }
    }
    return "";
}

// A failed registration is ignored: the work goes on, and an interrupt then leaves that tree in
// place.
void pack_interrupt_remove_tree(const std::string &path) { (void)register_temp(path, 2); }

void pack_interrupt_forget_tree(const std::string &path) { forget_temp(path); }

// start_child holds the signals from before the fork until after this call, so an interrupt cannot
// fall between the two and miss the child. With all slots taken, the child goes unregistered.
void pack_interrupt_end_child(pid_t pid)
{
    install_interrupt_cleanup();
    for (int i = 0; i < kChildSlots; ++i) {
        if (g_children[i] == 0) {
            g_children[i] = pid;
            return;
        }
    }
}

// An entry must not outlive its child: once waited for, the pid may be given to another process.
void pack_interrupt_forget_child(pid_t pid)
{
    for (int i = 0; i < kChildSlots; ++i) {
        if (g_children[i] == pid) {
            g_children[i] = 0;
        }
    }
}

// Meant for a freshly forked child, which has its own copy of the table; the parent's entries
// stay. start_child calls it before releasing the signals, so the child's handler cannot signal
// its siblings.
void pack_interrupt_forget_all_children()
{
    for (int i = 0; i < kChildSlots; ++i) {
        g_children[i] = 0;
    }
}

// The handler's removal for normal program flow, where a tree walk is allowed. Errors are ignored
// so that the remaining slots are still handled, and children are not touched.
void pack_remove_registered()
{
    for (int i = 0; i < kTempSlots; ++i) {
        std::error_code ec;
        if (g_temp_used[i] == 1) {
            unlink(g_temp_paths[i]);
        } else if (g_temp_used[i] == 2) {
            std::filesystem::remove_all(g_temp_paths[i], ec);
        }
        g_temp_used[i] = 0;
    }
}

// Blocked signals are not lost: they stay pending and arrive when the old mask is restored.
pack_signals_held::pack_signals_held()
{
    sigset_t block;
    sigemptyset(&block);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        sigaddset(&block, sig);
    }
    sigprocmask(SIG_BLOCK, &block, &old);
}

pack_signals_held::~pack_signals_held() { release(); }

// Restores the saved mask instead of unblocking the four signals, so one that was already blocked
// before stays so. It acts once; after an explicit release the destructor does nothing.
void pack_signals_held::release()
{
    if (held) {
        sigprocmask(SIG_SETMASK, &old, nullptr);
        held = false;
    }
}
