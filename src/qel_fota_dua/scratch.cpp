// The private scratch folder (dwo_scratch.h).
#include "dwo_scratch.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/platform.h"
#include "qel_common.h"
#include "qel_log_message.h"

namespace {

constexpr const char *kShm = "/dev/shm";
constexpr const char *kTag = "dwo_scratch";

int g_dir = -1;
std::string g_device;  // "/dev/shm/dwo_fota.XXXXXX"
std::string g_real;    // the same path in this build's file system
bool g_exit_hook = false;

// Removes what is in the folder open at dir, folders below it included, through handles only.
void clean_at(int dir, int depth)
{
    const int fd = dup(dir);
    if (fd < 0) {
        return;
    }
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return;
    }
    // The copy shares its position with the held handle: from the start every time.
    rewinddir(d);
    std::vector<std::string> names;
    for (struct dirent *e = readdir(d); e != nullptr; e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            names.emplace_back(e->d_name);
        }
    }
    closedir(d);
    for (const std::string &n : names) {
        if (unlinkat(dir, n.c_str(), 0) == 0 || errno != EISDIR || depth > 8) {
            continue;
        }
        const int sub = openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) {
            clean_at(sub, depth + 1);
            close(sub);
        }
        (void)unlinkat(dir, n.c_str(), AT_REMOVEDIR);
    }
}

// True while the held folder is still the one at its path (a new simulated device, or a
// folder removed under the agent, makes a new one).
bool held_is_current()
{
    if (g_dir < 0) {
        return false;
    }
    struct stat held {}, now {};
    return fstat(g_dir, &held) == 0 && lstat(g_real.c_str(), &now) == 0 &&
           held.st_dev == now.st_dev && held.st_ino == now.st_ino &&
           g_real.rfind(plat_path(kShm) + "/", 0) == 0;
}

void forget()
{
    if (g_dir >= 0) {
        close(g_dir);
    }
    g_dir = -1;
    g_device.clear();
    g_real.clear();
}

}  // namespace

std::string dwo_scratch_dir()
{
    if (held_is_current()) {
        return g_device;
    }
    forget();
    std::string tmpl = plat_path(kShm) + "/dwo_fota.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        QEL_LOG(kTag, "cannot make a scratch folder in %s: %s\n", kShm, strerror(errno));
        return "";
    }
    g_real = buf.data();
    g_dir = open(g_real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (g_dir < 0) {
        QEL_LOG(kTag, "cannot open the scratch folder %s: %s\n", g_real.c_str(), strerror(errno));
        (void)rmdir(g_real.c_str());
        forget();
        return "";
    }
    g_device = std::string(kShm) + g_real.substr(g_real.rfind('/'));
    if (!g_exit_hook) {
        g_exit_hook = true;
        (void)atexit(dwo_scratch_end);
    }
    return g_device;
}

std::string dwo_scratch_path(const char *i_name)
{
    const std::string dir = dwo_scratch_dir();
    return dir.empty() ? std::string() : dir + "/" + i_name;
}

void dwo_scratch_clean()
{
    if (held_is_current()) {
        clean_at(g_dir, 0);
    }
}

void dwo_scratch_end()
{
    if (held_is_current()) {
        clean_at(g_dir, 0);
        (void)rmdir(g_real.c_str());
    }
    forget();
}
