// dwo_fota_pack nv-backup: saves the eight NV regions of the "nvro" partition of a simulated
// device into its /cache/dwo_fota/nvro_temp/, with the agent's own backup code.
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

#include "nvro_backup.h"
#include <vector>

#include "pack_args.h"
#include "pack_commands.h"

// Points the agent's NV backup code at a simulated device folder. The folder is checked and put
// into DWO_FOTA_ROOT, then nvro_backup_regions does the backup and its result becomes exit status
// 0 or 1.
void help_nv_backup(FILE *out)
{
    fprintf(
        out,
        "usage: dwo_fota_pack nv-backup DEVICE_DIR\n\n"
        "Reads the \"nvro\" partition of the simulated device in DEVICE_DIR (found through its\n"
        "proc/mtd as dev/qftlN) and writes its eight NV regions (amt_comm, phy_lte_amt,\n"
        "phy_tds_amt, phy_gge_amt, phy_wcdma_amt, phy_ltea_amt, wifi_nvro, locknet_nvro)\n"
        "as files into DEVICE_DIR/cache/dwo_fota/nvro_temp/. The partition is opened\n"
        "read-only. Exit status 0 when all eight were saved, 1 otherwise (the files saved\n"
        "before the failure stay).\n");
}

int cmd_nv_backup(int argc, char **argv)
{
    pack_args parsed;
    if (int rc = pack_parse_args("nv-backup", argc, argv, {}, &parsed); rc != 0) {
        return rc;
    }
    const std::vector<const char *> &args = parsed.positional;
    if (args.size() != 1) {
        return pack_fail("nv-backup needs DEVICE_DIR (try --help)");
    }
    struct stat st {};
    // stat follows symbolic links, so a link to a folder is accepted as well.
    if (stat(args[0], &st) != 0 || !S_ISDIR(st.st_mode)) {
        return pack_fail("nv-backup: %s is not a folder", args[0]);
    }
    // Has to come before nvro_backup_regions, which is given no folder. The last argument makes
    // the new value replace one already in the environment.
    if (setenv("DWO_FOTA_ROOT", args[0], 1) != 0) {
        return pack_fail("nv-backup: cannot set DWO_FOTA_ROOT");
    }
    return nvro_backup_regions("nvro-r") == 0 ? 0 : 1;
}
