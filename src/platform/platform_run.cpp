// Command runner shared by both backends: fork and exec with an argument vector, no shell unless
// the caller asks for /bin/sh with a fixed script.
#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

int plat_run(const std::vector<std::string> &argv, int *o_exit_status)
{
    if (argv.empty()) {
        return -1;
    }
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const std::string &a : argv) {
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);

    // The child reports a failed exec through a close-on-exec pipe, so that "could not run" is
    // told apart from a program that ran and exited with 127.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        return -1;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        close(report[0]);
        close(report[1]);
        return -1;
    }
    if (pid == 0) {
        close(report[0]);
        execvp(args[0], args.data());
        int err = errno;
        ssize_t ignored = write(report[1], &err, sizeof err);
        (void)ignored;
        _exit(127);
    }
    close(report[1]);
    int child_errno = 0;
    ssize_t got;
    do {
        got = read(report[0], &child_errno, sizeof child_errno);
    } while (got < 0 && errno == EINTR);
    close(report[0]);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    if (got == static_cast<ssize_t>(sizeof child_errno)) {
        errno = child_errno;
        return -1;
    }
    if (o_exit_status != nullptr) {
        if (WIFEXITED(status)) {
            *o_exit_status = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            *o_exit_status = 128 + WTERMSIG(status);
        } else {
            *o_exit_status = 255;
        }
    }
    return 0;
}

int plat_shell(const char *script, std::initializer_list<const char *> device_paths,
               int *o_exit_status)
{
    std::vector<std::string> argv{"/bin/sh", "-c", script, "sh"};
    for (const char *p : device_paths) {
        argv.push_back(plat_path(p));
    }
    return plat_run(argv, o_exit_status);
}
