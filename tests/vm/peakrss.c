/* VM test helper (runs inside the VM, static):
 *   peakrss PIDFILE OUTFILE PROGRAM [ARG...]
 * Runs PROGRAM, writes its process id to PIDFILE as soon as it runs, and when it ends writes
 * "exit N, peak RSS K KiB" to OUTFILE (from the kernel's accounting of the child). Exits with
 * PROGRAM's exit status. A program still running when the system goes down (the agent waiting
 * for its reboot) is measured by shutdown.sh from /proc/PID/status instead.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	struct rusage ru;
	int status = 0, code;
	pid_t pid;
	FILE *f;

	if (argc < 4) {
		fprintf(stderr, "usage: peakrss PIDFILE OUTFILE PROGRAM [ARG...]\n");
		return 2;
	}
	fflush(NULL);
	pid = fork();
	if (pid < 0) {
		perror("peakrss: fork");
		return 127;
	}
	if (pid == 0) {
		execv(argv[3], argv + 3);
		fprintf(stderr, "peakrss: %s: %s\n", argv[3], strerror(errno));
		_exit(127);
	}
	f = fopen(argv[1], "w");
	if (f) {
		fprintf(f, "%d\n", (int)pid);
		fclose(f);
	}
	while (wait4(pid, &status, 0, &ru) < 0) {
		if (errno != EINTR) {
			perror("peakrss: wait4");
			return 127;
		}
	}
	code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	f = fopen(argv[2], "w");
	if (f) {
		fprintf(f, "exit %d, peak RSS %ld KiB\n", code, ru.ru_maxrss);
		fclose(f);
	}
	return code;
}
