// What a root file system record kind is: one row per kind, asked by the applier, the release
// gate, "done", the room check and the host tool (list --files, rootfs -o, validate, rehearse).
// A new kind is one row here plus its apply and state functions.
#pragma once

#include <cstdint>
#include <string>

#include "dwo_fota_rootfs.h"

// Where the file system stands against one record, from the file at its name and the record
// alone: not yet applied, applied, or something the record neither expects nor writes.
enum class dwo_record_state { before, after, neither };

// The room a record needs where it writes (the room check walks the records with it).
enum class dwo_record_room {
    none,          // changes metadata only
    whole_file,    // writes its data as the new file (scratch copy, then in place)
    patched_file,  // builds the new file from the old one with its patch
    frees_file,    // removes a file, giving its bytes back unless another name keeps them
    rebuilt_file,  // rebuilds a compressed file from its patched content: the old file, both
                   // contents and the new file (sizes in the record's data, dwo_fota_deflate.h)
};

// One record as an apply function gets it: the decoded header, its data inside the entry (for
// kinds that carry data) and the partition the entry belongs to (scratch file names).
struct dwo_record {
    file_head head;
    const uint8_t *data = nullptr;
    const char *part_name = "";
};

struct dwo_record_kind {
    uint32_t code;
    const char *word;        // as the log says it ("modify dir"); list --files and rootfs -o
                             // use it with "_" for " " (dwo_record_kind_token)
    bool carries_data;       // data_len bytes follow the header
    bool removes;            // removes its path: a later record that names the path again
                             // speaks for it (a file that became a folder or a link)
    const char *capability;  // the agent capability a package using it requires, or nullptr
    int (*apply)(const dwo_record &r);             // 0 or -1 after its message
    dwo_record_room (*room)(const file_head &h);   // its room need
    dwo_record_state (*state)(const file_head &h); // where the device stands against it
};

// The row of a code, nullptr for a code no row has (such a record is skipped by its header).
const dwo_record_kind *dwo_record_kind_find(uint32_t code);
// The row of a token as list --files and rootfs -o write it ("modify_dir"), nullptr when none.
const dwo_record_kind *dwo_record_kind_by_token(const std::string &token);
// The kind's word as one token: blanks as "_".
std::string dwo_record_kind_token(const dwo_record_kind &k);
// Every row, in code order: for those who list or test every kind.
const dwo_record_kind *dwo_record_kinds(size_t *o_count);

// The state of a record by its kind; a code no row has is after (it is skipped).
dwo_record_state dwo_record_state_of(const file_head &h);

// True when a modify record writes its data whole (old size and checksum 0: the add flow).
inline bool dwo_record_modify_is_add(const file_head &h)
{
    return h.operate == FILE_OP_MODIFY && h.old_size == 0 && h.old_checksum == 0;
}

// The apply functions of the rows (dwo_fota_rootfs.cpp, dwo_fota_rootfs_links.cpp).
int dwo_apply_modify(const dwo_record &r);
int dwo_apply_add(const dwo_record &r);
int dwo_apply_delete(const dwo_record &r);
int dwo_apply_modify_dir(const dwo_record &r);
int dwo_apply_add_dir(const dwo_record &r);
int dwo_apply_delete_dir(const dwo_record &r);
int dwo_apply_link(const dwo_record &r);
int dwo_apply_delete_link(const dwo_record &r);
int dwo_apply_owner(const dwo_record &r);
int dwo_apply_xattr(const dwo_record &r);
int dwo_apply_deflate(const dwo_record &r);
