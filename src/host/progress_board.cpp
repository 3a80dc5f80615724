// Progress board of the host tool: counters updated by workers, printed by one poller thread.
#include "host/progress_board.h"

#include <unistd.h>

#include <chrono>

namespace {

// Shows the progress of tasks that workers update through atomics while one poller thread draws
// them. The board's lock guards the task list and the output, and the workers' counters are read
// without it. A terminal gets one line that is redrawn in place; other output gets a line per new
// tenth. Call start before stop, which joins the poller and draws a last time.
int percent_of(const dwo_progress_task &t)
{
    if (t.state.load() == 2) {
        return 100;
    }
    // A patch task counts in patch.scanned, any other in done.
    uint64_t done = t.is_patch ? t.patch.scanned.load(std::memory_order_relaxed) : t.done.load();
    if (t.total == 0) {
        return 0;
    }
    if (done > t.total) {
        done = t.total;
    }
    return static_cast<int>(done * 100 / t.total);
}

std::string status_of(const dwo_progress_task &t)
{
    if (t.state.load() == 2) {
        return "done";
    }
    if (t.is_patch && t.patch.phase.load() == 0) {
        return "indexing";
    }
    return std::to_string(percent_of(t)) + "%";
}

// Under b->lock.
void draw(dwo_progress_board *b, bool final_pass)
{
    if (b->tty) {
        std::string line;
        for (const dwo_progress_task &t : b->tasks) {
            if (t.shown && t.state.load() == 1) {
                line += (line.empty() ? "" : "  ") + t.name + " " + status_of(t);
            }
        }
        if (line.size() > 150) {
            line.resize(150);
        }
        const size_t width = line.size();
        // Blanks wipe the rest of a longer earlier line: 40 characters followed by 25 need 15
        // blanks. The text is then printed again so that the cursor ends right behind it.
        if (width < b->drawn) {
            line.append(b->drawn - width, ' ');
        }
        fprintf(b->out, "\r%s\r", line.c_str());
        if (!line.empty()) {
            fprintf(b->out, "%.*s", static_cast<int>(width), line.c_str());
        }
        b->drawn = width;
        fflush(b->out);
        return;
    }
    for (dwo_progress_task &t : b->tasks) {
        const int state = t.state.load();
        if (!t.shown || state == 0 || t.shown_tenth >= 10) {
            continue;
        }
        const int tenth = percent_of(t) / 10;
        // Skipped tenths are not made up for: a jump from 20% to 57% prints only 50%.
        if (tenth > t.shown_tenth && (tenth < 10 || state == 2 || final_pass)) {
            // 0% is shown once a task starts, then every tenth; 100% only when it is finished.
            if (tenth < 10 || state == 2) {
                fprintf(b->out, "%s: %d%%\n", t.name.c_str(), tenth * 10);
            }
            t.shown_tenth = tenth;
        }
    }
    fflush(b->out);
}

void clear_line(dwo_progress_board *b)
{
    if (b->tty && b->drawn > 0) {
        fprintf(b->out, "\r%*s\r", static_cast<int>(b->drawn), "");
        b->drawn = 0;
    }
}

}  // namespace

void dwo_progress_start(dwo_progress_board *b, FILE *out)
{
    b->out = out;
    if (out == nullptr) {
        return;
    }
    b->tty = isatty(fileno(out)) == 1;
    b->poller = std::thread([b] {
        while (!b->stop.load()) {
            // Sleeps without the lock, so adding tasks and printing notes need not wait for it.
            std::this_thread::sleep_for(std::chrono::milliseconds(b->tty ? 200 : 100));
            std::lock_guard<std::mutex> g(b->lock);
            draw(b, false);
        }
    });
}

dwo_progress_task *dwo_progress_add(dwo_progress_board *b, const std::string &name, uint64_t total,
                                    bool is_patch, uint64_t min_total)
{
    std::lock_guard<std::mutex> g(b->lock);
    dwo_progress_task &t = b->tasks.emplace_back();
    t.name = name;
    t.total = total;
    t.is_patch = is_patch;
    t.shown = total >= min_total;
    // The worker reports through this pointer, so the list must not move its elements when it
    // grows.
    return &t;
}

void dwo_progress_note(dwo_progress_board *b, const std::string &text)
{
    if (b->out == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> g(b->lock);
    clear_line(b);
    fprintf(b->out, "%s\n", text.c_str());
    fflush(b->out);
}

void dwo_progress_stop(dwo_progress_board *b)
{
    // True when start got no output or the board was already stopped, so a second call does
    // nothing.
    if (!b->poller.joinable()) {
        return;
    }
    b->stop.store(true);
    // Join before taking the lock: the poller may need it for one more draw, and holding it here
    // would block both threads for good.
    b->poller.join();
    std::lock_guard<std::mutex> g(b->lock);
    draw(b, true);
    clear_line(b);
    fflush(b->out);
}
