// The binary patch applier: BSDIFF40 patches with three bzip2 streams.
#pragma once

#include <cstdint>
#include <cstdio>

// Applies the patch at i_patch_path to i_old_path and writes i_new_path (device paths).
// 0 on success, -1 on failure (the new file is untouched unless the final write fails).
int dwo_fota_applypatch(const char *i_old_path, const char *i_new_path, const char *i_patch_path);

// 8-byte sign-and-magnitude value, magnitude from bytes 0..3 only.
int32_t decode_patch_int(const uint8_t buf[8]);

// Size of an open stream (64-bit on every target), -1 when its end cannot be found; the position
// is kept.
int64_t get_stream_size(FILE *stream);
