// The entry table of a full-layout package.
#include "pack_package_table.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "qel_common.h"

// Reads the header into o->head, then as many fixed-size entries as head.filetotal says, and stops
// at the first fault. The result starts empty, and on -1 it may already hold the header and some
// entries, so it counts only after a return of 0.
int read_package_table(const std::string &path, package_table *o, std::string *o_error)
{
    *o = {};
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        *o_error = "cannot open " + path + ": " + strerror(errno);
        return -1;
    }
    uint8_t raw[QEL_FULL_ENTRY_SIZE];
    int rc = 0;
    // raw is sized for an entry but takes the header first, so QEL_FULL_HEADER_SIZE must not
    // exceed QEL_FULL_ENTRY_SIZE.
    if (fread(raw, 1, QEL_FULL_HEADER_SIZE, f) != QEL_FULL_HEADER_SIZE) {
        *o_error = path + ": shorter than a package header";
        rc = -1;
    } else {
        head_info_decode(raw, &o->head);
        if (o->head.magic != QEL_PACKAGE_MAGIC || o->head.filetotal < 0) {
            *o_error = path + ": not a full-layout package (bad mark or entry count)";
            rc = -1;
        }
        for (int32_t i = 0; rc == 0 && i < o->head.filetotal; ++i) {
            if (fread(raw, 1, sizeof raw, f) != sizeof raw) {
                *o_error = path + ": the table ends after " + std::to_string(i) + " of " +
                           std::to_string(o->head.filetotal) + " entries";
                rc = -1;
                break;
            }
            file_info e;
            file_info_decode(raw, &e);
            o->entries.push_back(e);
        }
    }
    fclose(f);
    return rc;
}

std::string entry_name(const file_info &e)
{
    return std::string(e.name, static_cast<size_t>(text_width(e.name, QEL_FULL_NAME_LEN)));
}
