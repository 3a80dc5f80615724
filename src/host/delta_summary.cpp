// The delta builder's summary table.
#include <cstdio>

#include "host/dwo_delta.h"

// Prints a heading, one line per row in the order given, and a total, with each row's written and
// sized flags deciding which size columns carry numbers.
void dwo_delta_print_summary(FILE *out, const std::vector<dwo_delta_row> &rows)
{
    // These widths are minimums, so an entry name over 16 characters prints whole and shifts its
    // line right.
    fprintf(out, "%-16s %12s %12s %12s\n", "entry", "old size", "new size", "entry size");
    uint64_t total = 0;
    for (const dwo_delta_row &r : rows) {
        if (r.written) {
            fprintf(out, "%-16s %12llu %12llu %12llu  %s\n", r.entry.c_str(),
                    static_cast<unsigned long long>(r.old_size),
                    static_cast<unsigned long long>(r.new_size),
                    static_cast<unsigned long long>(r.entry_size), r.note.c_str());
            // Only written rows count: entry sizes 100 and 50 beside an unwritten row total 150.
            total += r.entry_size;
        } else if (r.sized) {
            fprintf(out, "%-16s %12llu %12llu %12s  %s\n", r.entry.c_str(),
                    static_cast<unsigned long long>(r.old_size),
                    static_cast<unsigned long long>(r.new_size), "-", r.note.c_str());
        } else {
            // Empty strings padded to 12 keep the dash and note in their columns.
            fprintf(out, "%-16s %12s %12s %12s  %s\n", r.entry.c_str(), "", "", "-",
                    r.note.c_str());
        }
    }
    fprintf(out, "%-16s %12s %12s %12llu\n", "total", "", "",
            static_cast<unsigned long long>(total));
}
