// The worker pool of the simulated device: trials side by side, one child process each.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pack_simdev.h"
#include "pack_util.h"
#include "qel_common.h"

namespace {

// Fields as "LENGTH:BYTES" one after the other: any byte may appear in a field.
std::string encode_fields(const std::vector<std::string> &fields)
{
    std::string out;
    for (const std::string &f : fields) {
        out += std::to_string(f.size()) + ":" + f;
    }
    return out;
}

std::vector<std::string> decode_fields(const std::string &text)
{
    std::vector<std::string> fields;
    size_t at = 0;
    while (at < text.size()) {
        const size_t colon = text.find(':', at);
        if (colon == std::string::npos) {
            return {};
        }
        char *end = nullptr;
        const unsigned long long n = strtoull(text.c_str() + at, &end, 10);
        if (end != text.c_str() + colon || n > text.size() - colon - 1) {
            return {};
        }
        fields.push_back(text.substr(colon + 1, static_cast<size_t>(n)));
        at = colon + 1 + static_cast<size_t>(n);
    }
    return fields;
}

struct child {
    pid_t pid = -1;
    int fd = -1;
};

// Forks one child running work(k), its report written to a pipe. false with errno set.
bool start_child(long k, const std::function<std::vector<std::string>(long)> &work, child *c)
{
    int p[2];
    if (pipe(p) != 0) {
        return false;
    }
    fflush(nullptr);
    pack_signals_held held;
    const pid_t pid = fork();
    if (pid < 0) {
        const int e = errno;
        close(p[0]);
        close(p[1]);
        errno = e;
        return false;
    }
    if (pid == 0) {
        // The other children are the parent's to end on an interrupt, not this one's.
        pack_interrupt_forget_all_children();
        held.release();
        close(p[0]);
        const std::string report = encode_fields(work(k));
        const bool ok = write_full(p[1], reinterpret_cast<const uint8_t *>(report.data()),
                                   report.size()) == report.size();
        _exit(ok ? 0 : 1);
    }
    close(p[1]);
    pack_interrupt_end_child(pid);
    held.release();
    c->pid = pid;
    c->fd = p[0];
    return true;
}

// Reads the child's whole report and waits for it.
std::string finish_child(child *c)
{
    std::string report;
    char buf[4096];
    ssize_t n;
    while ((n = read(c->fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) {
            report.append(buf, static_cast<size_t>(n));
        }
    }
    close(c->fd);
    int status = 0;
    while (waitpid(c->pid, &status, 0) < 0 && errno == EINTR) {
    }
    pack_interrupt_forget_child(c->pid);
    *c = {};
    return report;
}

}  // namespace

int simdev_pool_run(long count, long jobs,
                    const std::function<std::vector<std::string>(long k)> &work,
                    const std::function<void(long k, const std::vector<std::string> &fields)> &done)
{
    std::vector<child> children(count > 0 ? static_cast<size_t>(count) : 0);
    long next = 1;
    for (long k = 1; k <= count; ++k) {
        // Keep `jobs` children going; the oldest is collected first, so the results come in order.
        while (next <= count && next - k < jobs) {
            if (!start_child(next, work, &children[static_cast<size_t>(next - 1)])) {
                const int e = errno;
                for (long i = k; i < next; ++i) {
                    finish_child(&children[static_cast<size_t>(i - 1)]);
                }
                errno = e;
                return -1;
            }
            ++next;
        }
        done(k, decode_fields(finish_child(&children[static_cast<size_t>(k - 1)])));
    }
    return 0;
}
