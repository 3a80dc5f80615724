// Progress of the host tool's long work (patches, compression, file records), shown on standard
// error while the work runs on several threads: on a terminal one line of percentages that is
// redrawn in place; otherwise a plain line per task at every tenth of its work. Workers only
// update counters; a poller thread of the board does all the printing.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "host/dwo_bsdiff.h"

struct dwo_progress_task {
    std::string name;
    uint64_t total = 0;             // units of work (bytes, files)
    std::atomic<uint64_t> done{0};  // units done, when `patch` is not used
    dwo_bsdiff_progress patch;      // a patch's own progress, when `is_patch`
    bool is_patch = false;
    bool shown = true;          // small tasks are not drawn
    std::atomic<int> state{0};  // 0 waiting, 1 running, 2 finished
    int shown_tenth = -1;       // plain output: last tenth printed
};

struct dwo_progress_board {
    FILE *out = nullptr;  // null: quiet
    bool tty = false;
    std::mutex lock;
    std::deque<dwo_progress_task> tasks;  // stable addresses
    std::thread poller;
    std::atomic<bool> stop{false};
    size_t drawn = 0;  // width of the terminal line drawn last
};

// Starts the poller (nothing is printed when out is null).
void dwo_progress_start(dwo_progress_board *b, FILE *out);
// A new task; the pointer stays valid until the board is stopped.
// Tasks below min_total units are not drawn (they end before a percentage tells anything).
dwo_progress_task *dwo_progress_add(dwo_progress_board *b, const std::string &name, uint64_t total,
                                    bool is_patch, uint64_t min_total = 0);
// One whole line of text (clears the terminal line first).
void dwo_progress_note(dwo_progress_board *b, const std::string &text);
// Stops the poller after a last update. Safe to call on a board never started.
void dwo_progress_stop(dwo_progress_board *b);
