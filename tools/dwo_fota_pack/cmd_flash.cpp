// dwo_fota_pack part-copy: runs the agent's raw partition copy against a simulated device folder,
// for trying out partition layouts and for the copy benchmark.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

#include <vector>

#include "pack_args.h"
#include "pack_commands.h"
#include "qel_dua_mtd.h"

// Turns four command-line words into one call of copy_partition_data, once the folder and the size
// have been checked. The simulated device is chosen only through the DWO_FOTA_ROOT environment
// variable, so that has to be set before the copy starts.
void help_part_copy(FILE *out)
{
    fprintf(
        out,
        "usage: dwo_fota_pack part-copy DEVICE_DIR SOURCE DEST SIZE\n\n"
        "Erases partition DEST of the simulated device in DEVICE_DIR (its proc/mtd and\n"
        "dev/mtdN files) and copies the first SIZE bytes of partition SOURCE onto it, one\n"
        "erase block at a time, as dwo_fota_reco does for the root file system mirror. SIZE is\n"
        "decimal or 0x-hexadecimal. Exit status 0 when the copy succeeded, 1 otherwise.\n");
}

int cmd_part_copy(int argc, char **argv)
{
    pack_args parsed;
    if (int rc = pack_parse_args("part-copy", argc, argv, {}, &parsed); rc != 0) {
        return rc;
    }
    const std::vector<const char *> &args = parsed.positional;
    if (args.size() != 4) {
        return pack_fail("part-copy needs DEVICE_DIR SOURCE DEST SIZE (try --help)");
    }
    struct stat st {};
    if (stat(args[0], &st) != 0 || !S_ISDIR(st.st_mode)) {
        return pack_fail("part-copy: %s is not a folder", args[0]);
    }
    char *end = nullptr;
    errno = 0;
    // Base 0 picks the base from the text: 0x20000 gives 131072, and 4096 stays 4096.
    long size = strtol(args[3], &end, 0);
    // errno catches a value too large for long, end == args[3] a text without digits, and *end a
    // tail such as the k of 64k. The limit 0x7FFFFFFF keeps the cast to int below exact.
    if (errno != 0 || end == args[3] || *end != '\0' || size <= 0 || size > 0x7FFFFFFF) {
        return pack_fail("part-copy: SIZE '%s' is not a positive 32-bit byte count", args[3]);
    }
    if (setenv("DWO_FOTA_ROOT", args[0], 1) != 0) {
        return pack_fail("part-copy: cannot set DWO_FOTA_ROOT");
    }
    return copy_partition_data(args[1], args[2], static_cast<int>(size)) == 0 ? 0 : 1;
}
