// Test support: release folders and file trees made at test time, and tree comparison.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "sim_device.h"

namespace simdev {

// One entry of a file tree: a file (with content), a directory, a symbolic link or a named pipe.
struct tree_item {
    enum kind_t { file, dir, link, fifo } kind;
    std::string path;  // relative to the tree's root
    bytes content;     // file content, or the link's target
    mode_t mode = 0644;
};
tree_item file_item(const std::string &path, const bytes &content, mode_t mode = 0644);
tree_item text_item(const std::string &path, const std::string &text, mode_t mode = 0644);
tree_item dir_item(const std::string &path, mode_t mode = 0755);
tree_item link_item(const std::string &path, const std::string &target);
tree_item fifo_item(const std::string &path);

// Creates the entries below root (parents as needed, created 0755 unless listed), with their
// modes set exactly (the process umask does not apply).
void write_tree(const std::string &root, const std::vector<tree_item> &items);

// Copies a tree with its modes, links and pipes (cp -a).
void copy_tree(const std::string &from, const std::string &to);

// Differences of `have` against `want` for every path of the tree at want_root: missing paths,
// another kind of entry, other contents, permission bits or link targets. One text per
// difference; empty when `have` holds the whole tree as it is.
std::vector<std::string> tree_differences(const std::string &want_root,
                                          const std::string &have_root);
// Paths of the tree at root, relative, in byte order.
std::vector<std::string> tree_paths(const std::string &root);

// Full path of a program found in PATH (run_program executes paths, it does not search).
std::string find_program(const std::string &name);

}  // namespace simdev
