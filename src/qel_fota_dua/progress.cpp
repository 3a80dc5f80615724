// The agent's progress file: state in memory, written whole by a temporary file and a rename.
#include "dwo_fota_progress.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "qel_common.h"
#include "qel_dua_update.h"
#include "qel_file_package.h"
#include "qel_fota_dua.h"

namespace {

struct progress_state {
    std::string command;
    std::string partition;
    std::string step;
    uint64_t done = 0;
    uint64_t total = 0;
    uint64_t part_size = 0;
    uint64_t part_done = 0;  // bytes of the current partition's entry its work has covered
    uint64_t work_done = 0;  // image bytes the current work has written (or read), of...
    uint64_t work_total = 0;  // ...the image bytes it writes; 0 when no work is under way
    int span_from = 0;       // percent of the entry the current work covers
    int span_to = 100;
    bool dirty = false;
    bool written = false;
    std::chrono::steady_clock::time_point last{};
};

progress_state g_progress;
std::vector<uint64_t> g_written;

// Fewest milliseconds between two writes, except the last one of a run.
int g_min_interval_ms = 200;

// Writes the file whole with the state files' durable replacement (temporary file, fsync,
// rename, fsync of the folder): a reader never sees a part of it, and a power cut leaves the old
// or the new one.
void write_now()
{
    char text[512];
    const int n =
        snprintf(text, sizeof text,
                 "command=%s\npartition=%s\nstep=%s\nbytes_done=%llu\nbytes_total=%llu\n"
                 "image_done=%llu\nimage_total=%llu\n",
                 g_progress.command.c_str(), g_progress.partition.c_str(), g_progress.step.c_str(),
                 static_cast<unsigned long long>(g_progress.done + g_progress.part_done),
                 static_cast<unsigned long long>(g_progress.total),
                 static_cast<unsigned long long>(g_progress.work_done),
                 static_cast<unsigned long long>(g_progress.work_total));
    if (n <= 0 || static_cast<size_t>(n) >= sizeof text) {
        return;
    }
    if (qel_atomic_replace(DWO_FOTA_PROGRESS_FILE, text, static_cast<size_t>(n)) != 0) {
        return;
    }
    g_progress.dirty = false;
    g_progress.written = true;
    g_written.push_back(g_progress.done + g_progress.part_done);
    g_progress.last = std::chrono::steady_clock::now();
}

void update(bool force)
{
    g_progress.dirty = true;
    const auto now = std::chrono::steady_clock::now();
    if (force || !g_progress.written ||
        now - g_progress.last >= std::chrono::milliseconds(g_min_interval_ms)) {
        write_now();
    }
}

}  // namespace

void dwo_progress_command(const char *i_command)
{
    g_progress = {};
    g_written.clear();
    // The flag commands only write the update status: the file keeps the last update's progress.
    if (i_command == nullptr ||
        (strncmp(i_command, "update_", 7) != 0 && strcmp(i_command, "verify") != 0)) {
        return;
    }
    g_progress.command = i_command;
    g_progress.step = "start";
}

void dwo_progress_begin(const update_entry *i_list)
{
    if (g_progress.command.empty()) {
        return;
    }
    g_progress.total = 0;
    g_progress.done = 0;
    for (const update_entry *e = i_list; e != nullptr && e->part_name != nullptr; ++e) {
        file_info info{};
        if (dwo_get_partfile_info(QEL_DUA_DELTA_PACKAGE, e->part_name, &info) > 0) {
            g_progress.total += info.size;
            if (qel_dua_partition_done(e->part_name)) {
                g_progress.done += info.size;
            }
        }
    }
    g_progress.partition.clear();
    g_progress.step = "start";
    update(false);
}

void dwo_progress_step(const char *i_part_name, const char *i_step, uint32_t i_entry_size)
{
    if (g_progress.command.empty()) {
        return;
    }
    g_progress.work_done = 0;
    g_progress.work_total = 0;
    if (i_part_name != nullptr) {
        if (g_progress.partition != i_part_name || g_progress.part_size != i_entry_size) {
            g_progress.part_done = 0;
        }
        g_progress.partition = i_part_name;
        g_progress.part_size = i_entry_size;
    }
    g_progress.step = i_step != nullptr ? i_step : "";
    update(false);
}

void dwo_progress_span(int i_from, int i_to)
{
    g_progress.span_from = i_from < 0 ? 0 : (i_from > 100 ? 100 : i_from);
    g_progress.span_to =
        i_to < g_progress.span_from ? g_progress.span_from : (i_to > 100 ? 100 : i_to);
}

void dwo_progress_work(uint64_t i_done, uint64_t i_total)
{
    if (g_progress.command.empty() || g_progress.part_size == 0 || i_total == 0) {
        return;
    }
    const uint64_t done = i_done < i_total ? i_done : i_total;
    // The image bytes themselves: they advance with every block written, however small the
    // entry that makes them (a patch of a few hundred bytes for an image of many MiB).
    const bool work_moved = done != g_progress.work_done || i_total != g_progress.work_total;
    g_progress.work_done = done;
    g_progress.work_total = i_total;
    // Percent of the entry, then bytes of it; the whole entry only once the partition is done.
    const uint64_t span = static_cast<uint64_t>(g_progress.span_to - g_progress.span_from);
    const uint64_t size = g_progress.part_size;
    // The fraction of the span in millionths; the products stay far inside 64 bits (entries and
    // images are below 4 GiB).
    const uint64_t millionths = done * 1000000 / i_total;
    uint64_t at = size * static_cast<uint64_t>(g_progress.span_from) / 100 +
                  size * span / 100 * millionths / 1000000;
    if (at >= size) {
        at = size - 1;
    }
    if (at > g_progress.part_done) {
        g_progress.part_done = at;
    } else if (!work_moved) {
        return;
    }
    update(false);
}

void dwo_progress_set_interval_ms(int i_ms) { g_min_interval_ms = i_ms < 0 ? 0 : i_ms; }

const std::vector<uint64_t> &dwo_progress_written() { return g_written; }

void dwo_progress_partition_done()
{
    if (g_progress.command.empty()) {
        return;
    }
    g_progress.done += g_progress.part_size;
    g_progress.part_size = 0;
    g_progress.part_done = 0;
    g_progress.work_done = 0;
    g_progress.work_total = 0;
    g_progress.step = "done";
    update(false);
}

void dwo_progress_finish(int i_result)
{
    if (g_progress.command.empty()) {
        return;
    }
    // A failure the driver reported stays "failed" whatever the command's exit result (the
    // update commands exit 0 after a failed update; update_status tells the outcome).
    if (g_progress.step != "failed") {
        g_progress.step = i_result >= 0 ? "finished" : "failed";
    }
    update(true);
}
