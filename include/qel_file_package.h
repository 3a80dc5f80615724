// The delta package container: full layout (the update package) and compact layout, as the agent
// reads them. The writer is host code: host/package_writer.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#define QEL_PACKAGE_MAGIC 0x55AA5588u
#define QEL_FULL_HEADER_SIZE 68
#define QEL_FULL_ENTRY_SIZE 272
#define QEL_FULL_VERSION_LEN 52
#define QEL_FULL_NAME_LEN 256
#define QEL_COMPACT_HEADER_SIZE 16
#define QEL_COMPACT_ENTRY_SIZE 40
#define QEL_COMPACT_NAME_LEN 32

// Full-layout header, decoded.
struct head_info {
    uint32_t magic;
    int32_t filetotal;
    char version[QEL_FULL_VERSION_LEN];  // need not be terminated within the field
    int32_t crc;
};

// Full-layout entry, decoded.
struct file_info {
    char name[QEL_FULL_NAME_LEN];  // need not be terminated within the field
    uint32_t size;
    uint32_t offset;
    int32_t image_size;
    uint32_t file_count;
};

// Compact-layout entry, decoded.
struct compact_file_info {
    char name[QEL_COMPACT_NAME_LEN];
    uint32_t size;
    int32_t offset;
};

void head_info_decode(const uint8_t in[QEL_FULL_HEADER_SIZE], head_info *out);
void file_info_decode(const uint8_t in[QEL_FULL_ENTRY_SIZE], file_info *out);
void compact_file_info_decode(const uint8_t in[QEL_COMPACT_ENTRY_SIZE], compact_file_info *out);

// Lookup of one full-layout entry by exact name: its position counted from 1, 0 when absent,
// -1 on an error. `o_file_info` receives the entry.
int dwo_get_partfile_info(const char *i_package_path, const char *i_infile_name,
                          file_info *o_file_info);

// Compact layout: lookup, extraction of one entry, extraction of all entries with a listing.
int get_infile_info(const char *i_package_path, const char *i_infile_name,
                    compact_file_info *o_file_info);
int package_split_file(const char *i_package_path, const char *i_infile_name,
                       const char *i_output_path);
int package_split_all(const char *i_package_path, const char *i_target_dir);

// Sum of bytes as the package checksum uses it: 32-bit wrapping sum of unsigned bytes.
uint32_t dwo_package_byte_sum(const uint8_t *data, size_t len, uint32_t start = 0);

// Source module named by the assertions of the package module.
#define QEL_FILE_PACKAGE_SOURCE_NAME "src/qel_file_package"

// Assertion on a pointer argument that holds in every build (NDEBUG or not): a null pointer is a
// programming error. The failure is reported as the standard assertion failure does,
// "<program>: <module>:<line>: <function>: Assertion `<argument>' failed.", and the process aborts.
[[noreturn]] void qel_assert_fail(const char *expr, const char *module, unsigned line,
                                  const char *function);
#define QEL_ASSERT_ARG(arg, module) \
    ((arg) != nullptr ? static_cast<void>(0) : qel_assert_fail(#arg, module, __LINE__, __func__))

// Largest entry table package_split_all accepts, and the size of its path buffer.
#define QEL_SPLIT_MAX_ENTRIES 32
#define QEL_SPLIT_PATH_LEN 128
