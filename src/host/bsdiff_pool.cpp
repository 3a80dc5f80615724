// Work on threads, the one way the host side has of doing it: the patch generator's match search,
// its bzip2 writer and the LZMA2 encoder of the second patch format each start their threads here
// for one call and join them before it returns (no threads are kept between calls).
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "bsdiff_internal.h"
#include "host/dwo_bsdiff.h"

unsigned dwo_usable_cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) {
            return static_cast<unsigned>(n);
        }
    }
    // More CPUs than a cpu_set_t holds, or no affinity call: the machine's count.
    return std::max(1u, std::thread::hardware_concurrency());
}

int bsdiff_for_each_index(size_t n, unsigned jobs, const std::function<int(size_t)> &work)
{
    if (jobs == 0) {
        jobs = dwo_usable_cpus();
    }
    std::atomic<size_t> next{0};
    std::atomic<int> failed{0};
    auto run = [&] {
        for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
            int rc;
            try {
                rc = work(i);
            } catch (const std::bad_alloc &) {
                rc = -1;
            }
            if (rc != 0) {
                failed.store(1);
            }
        }
    };
    std::vector<std::thread> threads;
    const size_t count = std::min<size_t>(jobs, n);
    try {
        for (size_t t = 1; t < count; ++t) {
            threads.emplace_back(run);
        }
    } catch (const std::system_error &) {
        // Fewer threads than asked: the ones there are do the work.
    }
    run();
    for (std::thread &t : threads) {
        t.join();
    }
    return failed.load() != 0 ? -1 : 0;
}
