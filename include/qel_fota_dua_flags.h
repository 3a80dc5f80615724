// Boot-mode byte, recovery-request flag, block-device search, platform call and remounts.
#pragma once

#include <cstddef>

#include <cstdint>

// Path of the recovery-request flag file ("/mnt/imagefs/fotaflag").
extern char fota_flag_path[256];

int dwo_get_flag_from_flash(const char *i_name, int i_offset, uint8_t *o_buf, int i_len);
int dwo_set_flag_to_flash(const char *i_name, int i_offset, const uint8_t *i_data, int i_len);
int qel_find_block_device(char *o_dev_name, const char *i_part_name);
int qel_fota_browse_fotaflag(const char *i_dir, char *o_name, unsigned int i_len);
// 0 writes the request "FOTA-RECOVERY", non-zero clears it. 0 or -1.
int qel_set_fota_update_flag(int i_clear);
// 0; -1 no path or cannot open; -2 nothing read; -3 no buffer.
int qel_get_fota_update_flag(char *o_flag, int i_len);
// Whether the recovery-request flag holds the request, without a message or any other effect
// (for a status report): 1 requested, 0 cleared, -1 the flag file cannot be read.
int qel_peek_recovery_request();
// True when the flag's bytes (i_len of them) begin with the request "FOTA-RECOVERY".
bool qel_fota_flag_is_request(const char *i_flag, size_t i_len);
int qel_dua_clr_update_flag();
// Code 0..2: the build's boot-flag call (system call 385 by default) through the platform seam,
// its result ignored; -1 for other codes.
int qel_platform_syscall(unsigned int i_code);
int qel_remount_partition(int i_index, int i_rw);
int qel_remount_nvrofs(int i_rw);
