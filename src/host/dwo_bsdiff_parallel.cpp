// The patch generator's plan for large images, and its threads.
//
// The new image is cut into pieces of a size fixed by the image sizes, each matched on its own
// (dwo_bsdiff.cpp) against a window of the old image: the whole old image when it is small
// enough, otherwise the parts of it where the piece's content lies, wherever that is. It is found
// with anchors: positions whose hash of the 64 bytes before them has its top byte zero (one in
// 256, decided by the content alone, so that the same content has the same anchors wherever it
// moved). Anchors of the piece with the same hash as anchors of the old image say where in the
// old image each part of the piece comes from (choose_window). A piece whose content moved far
// is then matched where it came from, and one whose content stayed near its own place, as a
// search of the whole old image would not always do: it takes any longer match, however far,
// which can cost more to describe than the near one.
//
// The steps of each piece are then written in old-image positions (a step whose diff spans two
// runs of a window is split in two), joined, and the patch written. The plan and every step
// depend on the inputs only: the patch is the same for any number of threads.
#include <algorithm>
#include <climits>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "bsdiff_internal.h"
#include "host/dwo_bsdiff.h"

namespace {

constexpr size_t kMiB = size_t{1} << 20;

// --- Anchors ---------------------------------------------------------------------------------

// A fixed table of 256 pseudo-random values (splitmix64 from a fixed seed): the hash must be the
// same on every machine.
struct gear_table {
    uint64_t v[256];
    constexpr gear_table() : v()
    {
        uint64_t x = 0x2545F4914F6CDD1Dull;
        for (uint64_t &g : v) {
            x += 0x9E3779B97F4A7C15ull;
            uint64_t z = x;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            g = z ^ (z >> 31);
        }
    }
};
constexpr gear_table kGear;

struct anchor {
    uint64_t key;
    uint32_t pos;
    bool operator<(const anchor &o) const { return key != o.key ? key < o.key : pos < o.pos; }
};

// Anchors of data[from..to): positions p whose hash (of data[p-63..p]) has its top byte zero,
// except one whose hash equals that of one of the 4 anchors before it within 64 bytes (runs of
// one byte value, or of a short pattern, would make every position an anchor). The hash and
// that rule read only the 127 bytes up to p: the result does not depend on where the scan began.
void find_anchors(const uint8_t *data, size_t from, size_t to, std::vector<anchor> *out)
{
    const size_t start = from > 127 ? from - 127 : 0;
    uint64_t h = 0;
    anchor recent[4] = {};
    int n_recent = 0;
    for (size_t p = start; p < to; ++p) {
        h = (h << 1) + kGear.v[data[p]];
        if ((h >> 56) != 0 || p < 63) {
            continue;
        }
        bool repeat = false;
        for (int i = 0; i < n_recent; ++i) {
            if (recent[i].key == h && p - recent[i].pos <= 64) {
                repeat = true;
            }
        }
        if (!repeat && p >= from) {
            out->push_back({h, static_cast<uint32_t>(p)});
        }
        std::move_backward(recent, recent + 3, recent + 4);
        recent[0] = {h, static_cast<uint32_t>(p)};
        n_recent = std::min(n_recent + 1, 4);
    }
}

// An anchor hash that occurs in more places of the old image than this says nothing about
// where a piece comes from.
constexpr size_t kMaxOccurrences = 8;
constexpr uint32_t kVote = 840;  // divisible by 1 to 8: a hash found in k places gives each 840/k

// The old image's anchors sorted by hash, without those that occur too often.
int old_anchors(const uint8_t *old, size_t oldsize, unsigned jobs, std::vector<anchor> *out)
{
    const size_t n = (oldsize + 4 * kMiB - 1) / (4 * kMiB);
    std::vector<std::vector<anchor>> parts(n);
    if (bsdiff_for_each_index(n, jobs, [&](size_t i) {
            find_anchors(old, i * 4 * kMiB, std::min(oldsize, (i + 1) * 4 * kMiB), &parts[i]);
            return 0;
        }) != 0) {
        return -1;
    }
    std::vector<anchor> all;
    size_t total = 0;
    for (const auto &p : parts) {
        total += p.size();
    }
    all.reserve(total);
    for (auto &p : parts) {
        all.insert(all.end(), p.begin(), p.end());
        std::vector<anchor>().swap(p);
    }
    std::sort(all.begin(), all.end());
    out->clear();
    for (size_t i = 0; i < all.size();) {
        size_t j = i;
        while (j < all.size() && all[j].key == all[i].key) {
            ++j;
        }
        if (j - i <= kMaxOccurrences) {
            out->insert(out->end(), all.begin() + static_cast<long>(i),
                        all.begin() + static_cast<long>(j));
        }
        i = j;
    }
    return 0;
}

// The window of one piece new[from..to): runs of whole granules of the old image.
//
// The piece is looked at in 32 parts (of 64 KiB). Every anchor of a part whose hash the old
// image holds pairs its new position with old ones; the diagonal (old minus new position) with
// the most votes, in steps of a granule (64 KiB), says where the part's content lies in the old image. A part without
// one (new content, or content changed all over, which matches only roughly) takes that of the
// part before it (or after it). The window holds first where every part's content lies, then the
// same with a margin on both sides (the content around anchors matches only roughly, and
// neighbouring content helps), while there is room.
std::vector<bsdiff_run> choose_window(const uint8_t *newp, size_t from, size_t to,
                                      size_t newsize, size_t oldsize,
                                      const std::vector<anchor> &table, const dwo_bsdiff_layout &lay)
{
    const size_t g = lay.granule;
    const size_t kPart = std::max(g, lay.piece / 32);
    const int64_t kStep = static_cast<int64_t>(g);
    const size_t n_granules = (oldsize + g - 1) / g;
    const size_t room = std::max<size_t>(1, lay.window_room / g);
    const size_t n_parts = (to - from + kPart - 1) / kPart;
    struct pair {
        size_t part;
        int64_t step;
        uint32_t vote;
    };
    std::vector<pair> pairs;
    std::vector<anchor> mine;
    find_anchors(newp, from, to, &mine);
    for (const anchor &a : mine) {
        auto lo = std::lower_bound(table.begin(), table.end(), anchor{a.key, 0});
        auto hi = lo;
        while (hi != table.end() && hi->key == a.key) {
            ++hi;
        }
        const uint32_t share = lo == hi ? 0 : kVote / static_cast<uint32_t>(hi - lo);
        for (auto it = lo; it != hi; ++it) {
            const int64_t diagonal = static_cast<int64_t>(it->pos) - static_cast<int64_t>(a.pos);
            pairs.push_back({(a.pos - from) / kPart,
                             (diagonal + (int64_t{1} << 32)) / kStep - ((int64_t{1} << 32) / kStep),
                             share});
        }
    }
    std::sort(pairs.begin(), pairs.end(), [](const pair &x, const pair &y) {
        return x.part != y.part ? x.part < y.part : x.step < y.step;
    });
    // Per part: the diagonal step whose votes, with those of the steps on either side, are the
    // most (at least four anchors' worth).
    constexpr int64_t kNone = INT64_MIN;
    std::vector<int64_t> where(n_parts, kNone);
    for (size_t i = 0; i < pairs.size();) {
        size_t j = i;
        std::vector<std::pair<int64_t, uint64_t>> steps;  // step, votes
        for (; j < pairs.size() && pairs[j].part == pairs[i].part; ++j) {
            if (steps.empty() || steps.back().first != pairs[j].step) {
                steps.push_back({pairs[j].step, 0});
            }
            steps.back().second += pairs[j].vote;
        }
        uint64_t best = 4 * kVote - 1;
        for (size_t k = 0; k < steps.size(); ++k) {
            uint64_t score = steps[k].second;
            if (k > 0 && steps[k - 1].first == steps[k].first - 1) {
                score += steps[k - 1].second;
            }
            if (k + 1 < steps.size() && steps[k + 1].first == steps[k].first + 1) {
                score += steps[k + 1].second;
            }
            if (score > best) {
                best = score;
                where[pairs[i].part] = steps[k].first * kStep + kStep / 2;
            }
        }
        i = j;
    }
    int64_t carried = kNone;
    for (size_t k = 0; k < n_parts; ++k) {
        if (where[k] == kNone) {
            where[k] = carried;
        } else {
            carried = where[k];
        }
    }
    carried = kNone;
    for (size_t k = n_parts; k-- > 0;) {
        if (where[k] == kNone) {
            where[k] = carried;
        } else {
            carried = where[k];
        }
    }

    std::vector<char> taken(n_granules, 0);
    size_t n_taken = 0;
    auto take = [&](int64_t lo, int64_t hi) {
        lo = std::max<int64_t>(lo, 0);
        hi = std::min<int64_t>(hi, static_cast<int64_t>(oldsize));
        for (int64_t at = lo; at < hi && n_taken < room; at += static_cast<int64_t>(g)) {
            const size_t i = static_cast<size_t>(at) / g;
            if (taken[i] == 0) {
                taken[i] = 1;
                ++n_taken;
            }
        }
        if (lo < hi && n_taken < room && taken[static_cast<size_t>(hi - 1) / g] == 0) {
            taken[static_cast<size_t>(hi - 1) / g] = 1;
            ++n_taken;
        }
    };
    const int64_t margin = static_cast<int64_t>(lay.margin);
    for (int pass = 0; pass < 2; ++pass) {
        const int64_t m = pass == 0 ? kStep : margin;
        for (size_t k = 0; k < n_parts; ++k) {
            if (where[k] == kNone) {
                continue;
            }
            const int64_t lo = static_cast<int64_t>(from + k * kPart) + where[k];
            const int64_t hi =
                static_cast<int64_t>(std::min(to, from + (k + 1) * kPart)) + where[k];
            take(lo - m, hi + m);
        }
    }
    if (n_taken == 0) {
        // Nothing of the piece is found: the same place of the old image, scaled.
        const int64_t centre =
            static_cast<int64_t>(static_cast<double>(from) * oldsize / newsize);
        take(centre - margin, centre + static_cast<int64_t>(to - from) + margin);
    }
    std::vector<bsdiff_run> runs;
    for (size_t i = 0; i < n_granules;) {
        if (taken[i] == 0) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < n_granules && taken[j] != 0) {
            ++j;
        }
        runs.push_back({i * g, std::min(oldsize, j * g) - i * g});
        i = j;
    }
    return runs;
}

// --- Joining ---------------------------------------------------------------------------------

// The control stream of the whole patch, built step by step in old-image positions.
struct ctrl_builder {
    std::vector<int64_t> triples;
    int64_t oldpos = 0;  // the applier's old position after the last triple

    // A step: `diff` bytes against old[at..), then `extra` new bytes.
    void step(int64_t diff, int64_t extra, int64_t at)
    {
        if (diff == 0 && extra == 0) {
            return;
        }
        if (diff > 0 && at != oldpos) {
            if (triples.empty()) {
                triples.insert(triples.end(), {0, 0, 0});
            }
            triples.back() += at - oldpos;
            oldpos = at;
        }
        triples.insert(triples.end(), {diff, extra, 0});
        oldpos += diff;
    }
};

// Adds the steps of one piece, whose window holds `runs`, to the patch.
void join_piece(const bsdiff_piece &piece, const std::vector<bsdiff_run> &runs,
                ctrl_builder *ctrl)
{
    // Window position of each run's first byte.
    std::vector<int64_t> starts;
    int64_t at = 0;
    for (const bsdiff_run &r : runs) {
        starts.push_back(at);
        at += static_cast<int64_t>(r.len);
    }
    for (size_t s = 0; s + 2 < piece.steps.size(); s += 3) {
        int64_t diff = piece.steps[s];
        const int64_t extra = piece.steps[s + 1];
        int64_t wpos = piece.steps[s + 2];
        if (diff == 0) {
            ctrl->step(0, extra, 0);
            continue;
        }
        size_t r = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), wpos) -
                                       starts.begin()) -
                   1;
        while (diff > 0) {
            const int64_t in_run = starts[r] + static_cast<int64_t>(runs[r].len) - wpos;
            const int64_t part = std::min(diff, in_run);
            const int64_t old_at = static_cast<int64_t>(runs[r].old_at) + (wpos - starts[r]);
            ctrl->step(part, part == diff ? extra : 0, old_at);
            diff -= part;
            wpos += part;
            ++r;
        }
    }
}

// One window of the old image and the part of the new image matched against it.
struct window_group {
    size_t from = 0;  // new[from..to)
    size_t to = 0;
    size_t first_scan = 0;  // its scans: first_scan .. first_scan + n_scans - 1
    size_t n_scans = 0;
    std::vector<bsdiff_run> runs;
    bsdiff_window window;
    size_t scans_left = 0;
};

// The work of a patch on up to `jobs` threads: each group's window is chosen and sorted, then
// its scans run, any thread taking any of them. A thread takes a scan whose window is ready
// before it builds another window, and no more windows are held at once than there are threads,
// so that one thread holds one window at a time as the generator always did. The results do not
// depend on which thread did what.
struct scheduler {
    std::mutex mutex;
    std::condition_variable wake;
    size_t next_group = 0;
    size_t live = 0;          // windows built or being built, not yet released
    size_t unfinished = 0;    // scans not yet done
    std::deque<size_t> ready;  // scans whose window is built
    bool failed = false;
};

int generate(const uint8_t *old, size_t oldsize, const uint8_t *newp, size_t newsize,
             dwo_patch_streams *o_streams, unsigned jobs, dwo_bsdiff_progress *progress,
             const dwo_bsdiff_layout &lay)
{
    std::atomic<uint64_t> *scanned = progress != nullptr ? &progress->scanned : nullptr;
    // Groups: the whole new image when one window holds the whole old image, otherwise pieces.
    const bool whole_old = oldsize <= lay.window_room;
    const size_t group_len = whole_old || newsize < 2 * lay.piece ? newsize : lay.piece;
    std::vector<size_t> ends;
    for (size_t at = 0;;) {
        size_t to = std::min(newsize, at + group_len);
        if (newsize - to < group_len / 2) {
            to = newsize;  // no short piece at the end
        }
        ends.push_back(to);
        if (to == newsize) {
            break;
        }
        at = to;
    }
    std::vector<window_group> groups(ends.size());
    for (size_t g = 0; g < ends.size(); ++g) {
        groups[g].from = g == 0 ? 0 : ends[g - 1];
        groups[g].to = ends[g];
    }
    // Scans: each group in parts of lay.scan bytes (one part when it is smaller than two).
    std::vector<size_t> scan_from;
    std::vector<size_t> scan_to;
    std::vector<size_t> scan_group;
    for (size_t g = 0; g < groups.size(); ++g) {
        window_group &gr = groups[g];
        const size_t len = gr.to - gr.from;
        const size_t n = len < 2 * lay.scan ? 1 : len / lay.scan;
        gr.first_scan = scan_from.size();
        gr.n_scans = n;
        gr.scans_left = n;
        for (size_t k = 0; k < n; ++k) {
            scan_from.push_back(gr.from + k * lay.scan);
            scan_to.push_back(k + 1 == n ? gr.to : gr.from + (k + 1) * lay.scan);
            scan_group.push_back(g);
        }
    }
    std::vector<bsdiff_piece> results(scan_from.size());

    std::vector<anchor> table;
    if (!whole_old && old_anchors(old, oldsize, jobs, &table) != 0) {
        return -1;
    }
    if (progress != nullptr) {
        progress->phase.store(1);
    }
    scheduler sch;
    sch.unfinished = scan_from.size();
    const size_t max_live = std::max<size_t>(1, jobs);
    auto work = [&] {
        std::unique_lock<std::mutex> lock(sch.mutex);
        for (;;) {
            if (!sch.ready.empty()) {
                const size_t s = sch.ready.front();
                sch.ready.pop_front();
                window_group &gr = groups[scan_group[s]];
                int rc = 0;
                if (!sch.failed) {
                    lock.unlock();
                    try {
                        rc = bsdiff_match_piece(gr.window, newp + scan_from[s],
                                                static_cast<int64_t>(scan_to[s] - scan_from[s]),
                                                &results[s], scanned);
                    } catch (const std::bad_alloc &) {
                        rc = -1;
                    }
                    lock.lock();
                }
                sch.failed = sch.failed || rc != 0;
                --sch.unfinished;
                if (--gr.scans_left == 0) {
                    gr.window.text.release();
                    gr.window.sa.release();
                    --sch.live;
                }
                sch.wake.notify_all();
            } else if (sch.next_group < groups.size() && sch.live < max_live) {
                window_group &gr = groups[sch.next_group++];
                ++sch.live;
                int rc = 0;
                if (!sch.failed) {
                    lock.unlock();
                    try {
                        if (whole_old) {
                            gr.runs = {{0, oldsize}};
                        } else {
                            gr.runs = choose_window(newp, gr.from, gr.to, newsize, oldsize, table,
                                                    lay);
                        }
                        rc = bsdiff_window_build(old, gr.runs, &gr.window);
                    } catch (const std::bad_alloc &) {
                        rc = -1;
                    }
                    lock.lock();
                }
                sch.failed = sch.failed || rc != 0;
                for (size_t k = 0; k < gr.n_scans; ++k) {
                    sch.ready.push_back(gr.first_scan + k);
                }
                sch.wake.notify_all();
            } else if (sch.unfinished == 0) {
                return;
            } else {
                sch.wake.wait(lock);
            }
        }
    };
    // Every thread started runs the loop until no scan is left; a loop started after that
    // returns at once. (The loop keeps its own failures; anything it throws ends the program,
    // as a thread that left the scheduler would leave the others waiting.)
    const size_t n_threads = std::min<size_t>(std::max(1u, jobs), scan_from.size());
    (void)bsdiff_for_each_index(n_threads, jobs, [&](size_t) noexcept {
        work();
        return 0;
    });
    if (sch.failed) {
        return -1;
    }

    dwo_patch_streams &streams = *o_streams;
    streams.newsize = newsize;
    ctrl_builder ctrl;
    size_t diff_total = 0;
    size_t extra_total = 0;
    for (const bsdiff_piece &p : results) {
        diff_total += p.diff.size();
        extra_total += p.extra.size();
    }
    streams.diff.reserve(diff_total);
    streams.extra.reserve(extra_total);
    for (size_t i = 0; i < results.size(); ++i) {
        join_piece(results[i], groups[scan_group[i]].runs, &ctrl);
        streams.diff.insert(streams.diff.end(), results[i].diff.begin(), results[i].diff.end());
        streams.extra.insert(streams.extra.end(), results[i].extra.begin(),
                             results[i].extra.end());
        std::vector<int64_t>().swap(results[i].steps);
        std::vector<uint8_t>().swap(results[i].diff);
        std::vector<uint8_t>().swap(results[i].extra);
    }
    streams.ctrl.resize(ctrl.triples.size() * 8);
    for (size_t i = 0; i < ctrl.triples.size(); ++i) {
        dwo_bsdiff_put_int(ctrl.triples[i], streams.ctrl.data() + 8 * i);
    }
    return 0;
}

}  // namespace

// Small pieces with small margins: a window holds little more than where the piece's content
// lies, which is quick to sort and, on real images, gives smaller patches than larger windows
// (measured with bench/generator_bench.sh).
const dwo_bsdiff_layout DWO_BSDIFF_LAYOUT = {2 * kMiB, 1 * kMiB, 8 * kMiB, 64 * 1024, kMiB / 2};

int bsdiff_generate(const uint8_t *old, size_t oldsize, const uint8_t *newp, size_t newsize,
                    unsigned jobs, dwo_bsdiff_progress *progress, const dwo_bsdiff_layout &layout,
                    dwo_patch_streams *o_streams)
{
    *o_streams = dwo_patch_streams();
    if (oldsize >= DWO_BSDIFF_MAX_SIZE || newsize >= DWO_BSDIFF_MAX_SIZE ||
        oldsize >= DWO_BSDIFF_MAX_OLD_SIZE || layout.piece == 0 || layout.scan == 0 ||
        layout.granule == 0) {
        return -1;
    }
    static const uint8_t kNothing = 0;
    if (old == nullptr) {
        old = &kNothing;  // only with oldsize 0: never read
    }
    if (newp == nullptr) {
        newp = &kNothing;
    }
    if (jobs == 0) {
        jobs = dwo_usable_cpus();
    }
    int rc;
    try {
        rc = generate(old, oldsize, newp, newsize, o_streams, jobs, progress, layout);
    } catch (const std::bad_alloc &) {
        rc = -1;
    }
    if (rc != 0) {
        *o_streams = dwo_patch_streams();
    }
    if (progress != nullptr) {
        progress->scanned.store(newsize);
        progress->phase.store(2);
    }
    return rc;
}

int dwo_bsdiff_with_layout(const uint8_t *old, size_t oldsize, const uint8_t *newp,
                           size_t newsize, std::vector<uint8_t> *o_patch, unsigned jobs,
                           dwo_bsdiff_progress *progress, const dwo_bsdiff_layout &layout)
{
    o_patch->clear();
    dwo_patch_streams streams;
    int rc = bsdiff_generate(old, oldsize, newp, newsize, jobs, progress, layout, &streams);
    if (rc == 0) {
        try {
            rc = bsdiff_write_patch(streams, jobs, o_patch);
        } catch (const std::bad_alloc &) {
            rc = -1;
        }
    }
    if (rc != 0) {
        o_patch->clear();
        o_patch->shrink_to_fit();
    }
    return rc;
}

int dwo_bsdiff_parallel(const uint8_t *old, size_t oldsize, const uint8_t *newp, size_t newsize,
                        std::vector<uint8_t> *o_patch, unsigned jobs, dwo_bsdiff_progress *progress)
{
    return dwo_bsdiff_with_layout(old, oldsize, newp, newsize, o_patch, jobs, progress, DWO_BSDIFF_LAYOUT);
}
