// File-level delta of a mounted file system: file_head records, file checksums and the
// temporary files of /dev/shm.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#define FILE_HEAD_SIZE 288
#define FILE_HEAD_NAME_LEN 256
#define FILE_HEAD_MODE_LEN 8

enum file_operate : uint32_t {
    FILE_OP_MODIFY = 0,
    FILE_OP_ADD = 1,
    FILE_OP_DELETE = 2,
    FILE_OP_MODIFY_DIR = 3,
    FILE_OP_ADD_DIR = 4,
    FILE_OP_DELETE_DIR = 5,
    // Kinds beyond the six above (dwo_fota_rootfs_links.cpp). All are header only, so that an
    // agent that does not know them skips them by the header and stays in step; a package that
    // uses them requires the agent capability that names them.
    //   FILE_OP_LINK: a symbolic link made or re-pointed at `name`; the field holds the name, a
    //     NUL, then the link's target, NUL-terminated, both within the 256 bytes.
    //   FILE_OP_DELETE_LINK: the symbolic link at `name` removed (never what it points at).
    //   FILE_OP_OWNER: owner (old_size) and group (old_checksum) of `name`, not following a final
    //     link; new_checksum the type the path must have (FILE_OWNER_*); mode, when not empty, is
    //     set after the owner (a change of owner clears set-user-ID and set-group-ID bits).
    //   FILE_OP_XATTR: an extended attribute of `name` (security.capability, a program's file
    //     capability, for one), not following a final link: after the name's NUL the field holds
    //     "attribute=value" with the value in hexadecimal, NUL-terminated; old_size 0 sets it, 1
    //     removes it (no value); new_checksum the type the path must have (FILE_OWNER_FILE or
    //     FILE_OWNER_DIR). It follows the content and owner records of its path: writing a file
    //     anew or changing its owner drops the attribute.
    FILE_OP_LINK = 16,
    FILE_OP_DELETE_LINK = 17,
    FILE_OP_OWNER = 18,
    FILE_OP_XATTR = 19,
    // FILE_OP_DEFLATE: a gzip file (or whole-file zlib stream) changed, carried as its content:
    //   the data (dwo_fota_deflate.h) describe how the new file is rebuilt and end in a patch
    //   from the old file's content to the new one's; old_size, old_checksum and new_checksum are
    //   those of the compressed files, as for a modify record. Unlike the kinds above it carries
    //   data, so an agent that does not know it would lose step: a package using it requires
    //   the capability "deflate", and its data start with a name that is not absolute, which
    //   such an agent refuses as a record.
    FILE_OP_DEFLATE = 20,
};

// old_size of FILE_OP_XATTR.
enum file_xattr_action : uint32_t {
    FILE_XATTR_SET = 0,
    FILE_XATTR_REMOVE = 1,
};

// What an owner record expects at its path (new_checksum of FILE_OP_OWNER).
enum file_owner_type : uint32_t {
    FILE_OWNER_FILE = 1,
    FILE_OWNER_DIR = 2,
    FILE_OWNER_LINK = 3,
};

struct file_head {
    char name[FILE_HEAD_NAME_LEN];  // need not be terminated within the field
    uint32_t data_len;
    uint32_t reserved;
    uint32_t old_size;
    uint32_t operate;
    uint32_t old_checksum;
    uint32_t new_checksum;
    char mode[FILE_HEAD_MODE_LEN];  // need not be terminated within the field
};

// Records whose header is followed by data (a patch or the whole new content): the record
// kind table's answer (dwo_fota_record_kinds.h).
bool carries_data(uint32_t operate);

// The link target of a FILE_OP_LINK header (the "attribute=value" text of a FILE_OP_XATTR one):
// the text after the name's NUL. False when there is none or it is not terminated within the
// field.
bool file_head_link_target(const file_head &h, std::string *o_target);

// The word a record kind is announced with ("modify", "link", ...), nullptr for unknown kinds:
// the record kind table's word.
const char *file_operate_word(uint32_t operate);

void file_head_decode(const uint8_t in[FILE_HEAD_SIZE], file_head *out);

// Applies `i_file_count` records of the entry at i_data_offset/i_data_len. 0 or -1.
int dwo_fota_update_rootfs(const char *i_part_name, const char *i_package_path,
                           int32_t i_data_offset, int32_t i_data_len, uint32_t i_file_count,
                           int i_mode);

// Temporary file names in /dev/shm: kind 1 "new_%s.bin", 0 "old_%s.bin", -1 "%s.patch"; for the
// content of compressed files, 2 "old_%s.raw" and 3 "new_%s.raw".
// Writes the device path into o_path (128 bytes) and creates the file empty.
// Every record header of the package's root file system entry checked by what a record may
// ask for (dwo_rootfs_record_allowed): 0, or -1 after naming the first record refused (under
// i_tag). Used by verify, before any update command.
int dwo_rootfs_package_allowed(const char *i_package_path, const char *i_tag);

void make_shm_temp_file(const char *i_part_name, int i_kind, char o_path[128]);

// Negated 32-bit wrapping sum of unsigned bytes.
uint32_t calc_buffer_checksum(const uint8_t *data, size_t count);
int calc_file_checksum(const char *i_path, uint32_t *o_checksum);
// The file checksum of everything an open file holds, read from its start. 0 or -1.
int dwo_fd_checksum(int fd, uint32_t *o_checksum);
