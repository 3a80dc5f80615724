// The binary patch applier: BSDIFF40 patches with three bzip2 streams.
#pragma once

#include <cstdint>
#include <cstdio>

// No bound on the new image beyond what the format can express (2^31 - 1 bytes).
constexpr int64_t DWO_PATCH_NO_BOUND = INT64_MAX;

// Applies the patch at i_patch_path to i_old_path and writes i_new_path (device paths).
// 0 on success, -1 on failure. The new image is streamed: memory does not grow with the image.
// A new file that is a regular file (or does not exist) is built beside it and takes its place
// only when it is whole and synced, so a failure leaves it as it was; a device or a link is
// written in place.
int dwo_fota_applypatch(const char *i_old_path, const char *i_new_path, const char *i_patch_path);

// The same with the size of the destination as a bound: a patch whose new image is larger than
// i_new_size_bound bytes is refused before anything is reserved or written.
int dwo_fota_applypatch_bounded(const char *i_old_path, const char *i_new_path,
                                const char *i_patch_path, int64_t i_new_size_bound);

// The same, writing the new image to a descriptor the caller owns, from its current position;
// the caller syncs and closes it (and removes what was written if the result is -1).
int dwo_fota_applypatch_fd(const char *i_old_path, int i_new_fd, const char *i_patch_path,
                           int64_t i_new_size_bound);

// 8-byte sign-and-magnitude value, magnitude from bytes 0..3 only.
int32_t decode_patch_int(const uint8_t buf[8]);

// Size of an open stream (64-bit on every target), -1 when its end cannot be found; the position
// is kept.
int64_t get_stream_size(FILE *stream);
