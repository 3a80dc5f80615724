#include "sim_device.h"
#include "release_dir.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace simdev {

std::string make_temp_dir(const char *prefix)
{
    std::string tmpl = (std::filesystem::temp_directory_path() / prefix).string() + ".XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy of
    // the template.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed: " << strerror(errno);
        return {};
    }
    return buf.data();
}

void remove_tree(const std::string &path)
{
    // With an error code remove_all does not throw, so a failed cleanup goes unnoticed and does
    // not fail the test.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

bool exists(const std::string &path)
{
    struct stat st;
    // lstat makes a dangling symbolic link count as existing.
    return lstat(path.c_str(), &st) == 0;
}

bytes read_bytes(const std::string &path)
{
    // A file that cannot be opened reads as empty, so callers that must tell missing from empty
    // should ask exists first.
    std::ifstream in(path, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string read_text(const std::string &path)
{
    bytes b = read_bytes(path);
    return std::string(b.begin(), b.end());
}

void write_bytes(const std::string &path, const bytes &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()),
              static_cast<std::streamsize>(data.size()));
    // The assertion returns from this function only; the caller carries on after a failed write.
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

void write_text(const std::string &path, const std::string &text)
{
    write_bytes(path, bytes(text.begin(), text.end()));
}

void make_dirs(const std::string &path) { std::filesystem::create_directories(path); }

void request_recovery(const std::string &root)
{
    bytes flag(32, 0);
    const std::string text = "FOTA-RECOVERY";
    std::copy(text.begin(), text.end(), flag.begin());
    make_dirs(root + "/mnt/imagefs");
    write_bytes(root + "/mnt/imagefs/fotaflag", flag);
}

bool make_full_device(const std::string &path)
{
    // Device 1,7 is the kernel's full device.
    if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) {
        printf("cannot create a full device at %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

bytes random_bytes(size_t n, uint32_t seed)
{
    bytes out(n);
    // Seed 0 starts the state at 1. The xorshift steps below would turn a zero state into zeros
    // for good.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<uint8_t>(x);
    }
    return out;
}

run_result run_program(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
    run_result res;
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
        ADD_FAILURE() << "pipe failed";
        return res;
    }
    std::vector<std::string> envs;
    for (char **e = environ; *e != nullptr; ++e) {
        envs.emplace_back(*e);
    }
    for (const std::string &kv : env) {
        // An inherited variable of the same name is dropped first, so the child sees one value.
        // "A=1" is then added, while "A=" has nothing after the name and only removes A.
        std::string name = kv.substr(0, kv.find('='));
        std::erase_if(envs, [&](const std::string &s) { return s.rfind(name + "=", 0) == 0; });
        if (kv.size() > name.size() + 1) {
            envs.push_back(kv);
        }
    }
    // These arrays point into argv and envs, so neither may change between here and execve. Both
    // need the closing null pointer.
    std::vector<char *> cargv, cenv;
    for (const std::string &a : argv)
        cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    for (const std::string &e : envs)
        cenv.push_back(const_cast<char *>(e.c_str()));
    cenv.push_back(nullptr);

    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // After the dup2 calls the child keeps the pipes only as descriptors 1 and 2, so they
        // close when it exits.
        close(out_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[0]);
        close(err_pipe[1]);
        execve(cargv[0], cargv.data(), cenv.data());
        // Reached only if execve failed. _exit skips the exit handlers and stream flushing
        // inherited from the test process.
        _exit(127);
    }
    // The parent must drop its write ends, or the reads below would never see end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    // Both pipes are served together, because a child blocked on a full error pipe would never
    // finish its standard output.
    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    char buf[65536];
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0)
                continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                // poll ignores negative descriptors, so the finished pipe drops out while the
                // other is still read.
                fds[i].fd = -1;
                --open_fds;
            } else {
                (i == 0 ? res.out : res.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that exits with 3 gives 3; one killed by signal 9 gives 137.
    res.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return res;
}

void SimDevice::SetUp()
{
    root = make_temp_dir("dwo_fota_dev");
    for (const char *d :
         {"cache", "mnt/imagefs", "etc_ro", "dev/shm", "recovery/bin", "proc", "sys/class/block"}) {
        make_dirs(root + "/" + d);
    }
    setenv("DWO_FOTA_ROOT", root.c_str(), 1);
}

void SimDevice::TearDown()
{
    unsetenv("DWO_FOTA_ROOT");
    // Setting this variable to any value, even an empty one, leaves the folder behind for
    // inspection.
    if (getenv("DWO_KEEP_TEST_DEVICE") == nullptr) {
        remove_tree(root);
    }
}

// Plain concatenation, so device_path must begin with a slash.
std::string SimDevice::at(const std::string &device_path) const { return root + device_path; }

run_result SimDevice::reco(const std::vector<std::string> &args) const
{
    std::vector<std::string> argv{DWO_FOTA_RECO_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, {"DWO_FOTA_ROOT=" + root});
}

std::vector<std::string> SimDevice::trace() const
{
    std::vector<std::string> lines;
    std::istringstream in(read_text(at("/platform.trace")));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace simdev

namespace simdev {

run_result run_on_small_fs(const std::string &root, const std::string &device_dir,
                           const std::string &size, const std::string &command, bool fill)
{
    // The arguments are $1 root, $2 folder, $3 size, $4 agent, $5 command and $6 fill flag. The
    // tmpfs disappears with its mount namespace, so the files are saved outside it before the
    // mount and again after the agent ends. The agent's own status is kept in rc, because the
    // cleanup commands would overwrite $?.
    const char *script = R"(set -u
dir="$1$2"; saved="$1/.small-fs-saved"
rm -rf "$saved"; mkdir -p "$saved"; cp -a "$dir/." "$saved/"
mount -t tmpfs -o "size=$3" tmpfs "$dir" 2>/dev/null || exit 99
cp -a "$saved/." "$dir/" || exit 98
if [ "$6" = 1 ]; then dd if=/dev/zero of="$dir/.fill" bs=1024 2>/dev/null; fi
DWO_FOTA_ROOT="$1" "$4" "$5"; rc=$?
rm -f "$dir/.fill"
rm -rf "$saved"; mkdir -p "$saved"; cp -a "$dir/." "$saved/"
exit $rc)";
    run_result r = run_program({find_program("unshare"), "-m", "--propagation", "private",
                                "/bin/sh", "-c", script, "sh", root, device_dir, size,
                                DWO_FOTA_RECO_BIN, command, fill ? "1" : "0"});
    // With 99 the mount did not happen and the folder still has its files. With 98 the saved copy
    // is the one taken before the mount, so the same move restores the original contents.
    if (r.exit_status != 99) {
        // The old folder has to go first, since rename cannot replace a folder that is not empty.
        std::filesystem::remove_all(root + device_dir);
        std::filesystem::rename(root + "/.small-fs-saved", root + device_dir);
    }
    return r;
}

bool scratch_empty(const std::string &root)
{
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(root + "/dev/shm", ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("dwo_fota.", 0) == 0 && e.is_directory() &&
            !std::filesystem::is_empty(e.path())) {
            return false;
        }
    }
    return true;
}

}  // namespace simdev
