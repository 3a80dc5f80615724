// Preloaded into every process of a power-cut trial: the agent's fixed pauses (1 s between
// read-backs of the recovery request, 2 s before a reboot) change no file, so they are skipped,
// which keeps a sweep of thousands of runs short.
#include <unistd.h>

unsigned int sleep(unsigned int seconds)
{
    (void)seconds;
    return 0;
}
