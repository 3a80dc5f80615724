// Pieces of the delta builder shared by its files: release reading (delta_release.cpp), tree
// comparison (delta_tree.cpp), the entry builders (delta_entries.cpp) and the summary
// (delta_summary.cpp), tied together by dwo_delta.cpp.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/dwo_delta.h"
#include "host/file_record_writer.h"
#include "host/progress_board.h"

namespace dwo_delta_detail {

struct file_closer {
    void operator()(FILE *f) const
    {
        if (f != nullptr) {
            fclose(f);
        }
    }
};
using unique_host_file = std::unique_ptr<FILE, file_closer>;

std::string sys_error(const std::string &what);
int read_file(const std::string &path, std::vector<uint8_t> *out, std::string *o_error);

// --- Trees ---

enum class node_kind { file, dir, link, special };

struct tree_node {
    node_kind kind;
    uint32_t perm;    // permission bits (07777)
    uint32_t format;  // S_IFMT bits
    uint64_t size;
    uint64_t rdev;
    std::string target;  // of a link
    uint64_t dev = 0;    // a file's identity, for hard links
    uint64_t ino = 0;
    uint64_t nlink = 1;
    std::string xattrs;  // extended attributes, "name=value" lines in name order; empty: none
    uint32_t uid = 0;
    uint32_t gid = 0;
};

// Relative path ("etc/init.d/rcS") -> node. In byte order a directory comes before everything
// below it, so a forward walk visits parents first and a backward walk children first.
using tree_map = std::map<std::string, tree_node>;

enum class plan_op {
    delete_file,
    delete_dir,
    add_dir,
    modify_dir,
    add_file,
    modify_file,
    link,
    owner,  // owner, group (and, but for a link, mode) of the path as the new tree has them
    xattr,  // one extended attribute set or removed
};

// What the agent that applies the records reads beyond the six file and folder kinds.
struct plan_caps {
    bool links = false;   // link and owner records (capability "links")
    bool xattrs = false;  // attribute records (capability "xattrs")
    bool deflate = false; // compressed files patched as their content (capability "deflate")
};

struct plan_item {
    std::string rel;
    plan_op op;
    // A changed file whose old inode has other names in the tree: the device writes it as a
    // new file (temporary file renamed over the name), so the other names keep their content;
    // noted in the progress and the summary.
    bool linked = false;
    // xattr: "name=hex value" to set, "name" to remove (xattr_remove).
    std::string xattr{};
    bool xattr_remove = false;
    // xattr: needed only when the content record of the item at this index is written (a file
    // written anew loses its attributes); SIZE_MAX: always.
    size_t after_rewrite_of = SIZE_MAX;
};

int walk_tree(const std::string &root, const std::string &rel, tree_map *out, std::string *o_error);
std::string mode_text(uint32_t perm);
std::string device_name(const std::string &rel);
// What the records must do, in record order; the paths the records cannot carry in *o_refused.
// `caps`: what the agent that applies the records reads.
void plan_tree_change(const tree_map &old_tree, const tree_map &new_tree,
                      std::vector<plan_item> *o_plan, std::vector<std::string> *o_refused,
                      const plan_caps &caps = {});
uint64_t file_bytes(const tree_map &tree);
// The other names of a file's old inode within the tree ("/bin/b, /bin/c"), or empty.
std::string other_link_names(const tree_map &tree, const std::string &rel);

// Runs work(i) for i in [0, n) on up to `jobs` threads (0: one per usable CPU); returns the first
// non-zero result in index order, or 0.
int parallel_for(size_t n, unsigned jobs, const std::function<int(size_t)> &work);

// --- Release folders ---

bool is_dir(const std::string &path);
// 1 when the path is a regular file, 0 when nothing is there, -1 (with *o_error) otherwise.
int probe_file(const std::string &path, std::string *o_error);

struct release_conf {
    bool has_uboot_size = false;
    uint64_t uboot_partition_size = 0;
};

int read_release_conf(const std::string &dir, release_conf *out, std::string *o_error);

// --- Entries ---

// One partition of the item table, as both releases have it.
struct item_state {
    const dwo_release_item *item;
    bool in_old = false;
    bool in_new = false;
};

void note_row(dwo_delta_result *r, const char *entry, uint64_t old_size, uint64_t new_size,
              const std::string &note, bool sized = true);
void add_entry(dwo_delta_result *r, const char *entry, std::vector<uint8_t> data,
               int32_t image_size, uint32_t file_count, uint64_t old_size, uint64_t new_size,
               const std::string &note);
// Checks of one item that need only the file sizes, made before any patch is built.
int preflight_item(const std::string &old_dir, const std::string &new_dir, item_state *st,
                   const release_conf &old_conf, const release_conf &new_conf,
                   std::vector<std::string> *o_problems);
// A patch entry is made in the format the plan gives the entry.
int build_item(const std::string &old_dir, const std::string &new_dir, const item_state &st,
               const release_conf &old_conf, const dwo_codec_plan &plan,
               dwo_progress_board *board, unsigned jobs, dwo_delta_result *r,
               std::string *o_error);
// The records of the tree change; *o_unlinked counts the hard-linked names written as files of
// their own. The patches of modified files are made in `mode`'s format.
int rootfs_records(const std::string &old_root, const std::string &new_root,
                   dwo_progress_board *board, unsigned jobs,
                   std::vector<dwo_file_record> *o_records, std::string *o_error,
                   uint64_t *o_old_bytes, uint64_t *o_new_bytes, size_t *o_unlinked,
                   const plan_caps &caps = {},
                   dwo_codec_mode mode = dwo_codec_mode::bsdiff40);

// --- Manifest (delta_manifest.cpp) ---

// The dwo_version value of a release's root file system tree, or empty.
std::string release_version(const std::string &rootfs);
// The security version (rootfs/etc_ro/dwo_security_version, absent = 0) and device type
// (rootfs/etc_ro/dwo_device_type, absent = empty) of a release's root file system tree, parsed
// as the agent parses the device's copies. 0, or -1 with *o_error naming the file.
int release_security(const std::string &rootfs, uint64_t *o_security_version,
                     std::string *o_device_type, std::string *o_error);
// A manifest line for an image: its size and SHA-256.
void note_image(std::vector<dwo_manifest_item> *lines, const char *name,
                const std::vector<uint8_t> &image);

}  // namespace dwo_delta_detail
