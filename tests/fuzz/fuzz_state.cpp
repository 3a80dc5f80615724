// Fuzz target: the small state readers. Input: a selector byte, then the file's contents.
//  0: /etc_ro/dwo_version through read_key_value (keys "dwo_version", "", "=");
//  1: backup_info through dwo_get_backup_status;
//  2: update_status through qel_dua_get_update_status (the file stays as it was);
//  3: updateflag through the partition bits, the recovery status, the flag bytes and
//     prepare_work;
//  4: rootfs-info through the start-up mirror request handler (no partitions: copies fail).
// Checks: documented results only; a value of read_key_value is not empty, holds no blank,
// newline or NUL, and stands after an "=" of the file; the backup reader fails exactly for a
// file shorter than one record; the flag operations never grow the flag file past
// max(size, 256) bytes and write nothing outside the work folder; no path leaves the root.
#include <algorithm>
#include <cstdlib>

#include "dwo_main.h"
#include "fuzz_support.h"
#include "qel_common.h"
#include "qel_fota_dua.h"
#include "qel_fota_dua_flags.h"
#include "qel_fota_dua_verify.h"
#include "qel_log_message.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::start_device("state");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const uint8_t selector = data[0] % 5;
    const uint8_t *d = data + 1;
    const size_t n = size - 1;
    fuzz::reset_device();
    if (selector == 0) {
        fuzz::put(fuzz::at(QEL_DUA_VERSION_FILE), d, n);
        const std::string text(reinterpret_cast<const char *>(d), n);
        for (const char *key : {"dwo_version", "", "="}) {
            char *value = nullptr;
            int len = -7;
            int rc;
            {
                fuzz::watch w({"/nothing"});
                rc = read_key_value(QEL_DUA_VERSION_FILE, key, &value, &len);
            }
            if (rc != 1 && rc != -3) {
                fuzz::fail("read_key_value returned %d", rc);
            }
            if (value == nullptr) {
                continue;
            }
            if (rc != 1 || len <= 0) {
                fuzz::fail("a value with result %d and length %d", rc, len);
            }
            const std::string v(value, static_cast<size_t>(len));
            free(value);
            if (v.find_first_of(std::string(" \n\0", 3)) != std::string::npos) {
                fuzz::fail("the value holds a blank, a newline or a NUL");
            }
            const size_t at = text.find(v, text.find('='));
            if (text.find('=') == std::string::npos || at == std::string::npos) {
                fuzz::fail("the value does not stand after an = of the file");
            }
        }
    } else if (selector == 1) {
        fuzz::put(fuzz::at(QEL_DUA_BACKUP_INFO_FILE), d, n);
        dwo_backup_record rec{};
        int rc;
        {
            fuzz::watch w({QEL_DUA_BACKUP_INFO_FILE});  // opened for reading and update
            rc = dwo_get_backup_status(&rec);
        }
        if (rc != (n >= DWO_BACKUP_RECORD_SIZE ? 0 : -1)) {
            fuzz::fail("dwo_get_backup_status %d for a file of %zu bytes", rc, n);
        }
    } else if (selector == 2) {
        fuzz::put(fuzz::at(QEL_DUA_UPDATE_STATUS_FILE), d, n);
        {
            // Opened for reading and update, as the format's reader does.
            fuzz::watch w({QEL_DUA_UPDATE_STATUS_FILE});
            (void)qel_dua_get_update_status();
        }
        fuzz::bytes now;
        if (!fuzz::get(fuzz::at(QEL_DUA_UPDATE_STATUS_FILE), &now) ||
            now != fuzz::bytes(d, d + n)) {
            fuzz::fail("reading the status changed the file");
        }
    } else if (selector == 3) {
        const std::string flag = fuzz::at(QEL_DUA_UPDATED_FLAG_FILE);
        fuzz::put(flag, d, n);
        {
            fuzz::watch w({"/cache/dwo_fota/"});
            const int c = qel_dua_check_updated("rootfs");
            if (c < -1) {
                fuzz::fail("qel_dua_check_updated returned %d", c);
            }
            qel_dua_set_partition_updated("cpuap");
            qel_dua_set_reco_status(1);
            qel_dua_set_reco_status(0);
            uint8_t b[32];
            (void)dwo_get_flag_from_flash("fotaflag", 68, b, 1);
            (void)dwo_get_flag_from_flash("fotaflag", 160, b, 32);
            qel_dua_clear_updated_status();
            (void)prepare_work(0, 0);
            qel_release_message_file();
        }
        fuzz::bytes now;
        (void)fuzz::get(flag, &now);
        if (now.size() > std::max<size_t>(n, 256)) {
            fuzz::fail("the flag file grew from %zu to %zu bytes", n, now.size());
        }
    } else {
        if (n == 0) {
            return 0;  // an empty request file ends the process (exit status 1) by design
        }
        fuzz::put(fuzz::at(QEL_DUA_ROOTFS_INFO_FILE), d, n);
        fuzz::watch w({"/cache/dwo_fota/"});
        qel_handle_rootfs_request();
    }
    fuzz::check_canary();
    return 0;
}
