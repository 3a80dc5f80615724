/*
 * Creates file trees from lists of entries, copies them, and reports how one tree departs from
 * another. Entries are plain values until they are written, when parents are made first and modes
 * are set last. Comparison walks the wanted tree in a sorted order and looks up the same relative
 * path in the other tree, without following symbolic links. Failed assertions end only the helper
 * they occur in, so a caller that depends on the tree has to check for fatal failures itself.
 */
#include "release_dir.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace simdev {

tree_item file_item(const std::string &path, const bytes &content, mode_t mode)
{
    return {tree_item::file, path, content, mode};
}
tree_item text_item(const std::string &path, const std::string &text, mode_t mode)
{
    return {tree_item::file, path, bytes(text.begin(), text.end()), mode};
}
tree_item dir_item(const std::string &path, mode_t mode)
{
    return {tree_item::dir, path, {}, mode};
}
tree_item link_item(const std::string &path, const std::string &target)
{
    // The target travels in content. The mode is only a placeholder, since write_tree sets no mode
    // on links.
    return {tree_item::link, path, bytes(target.begin(), target.end()), 0777};
}
tree_item fifo_item(const std::string &path) { return {tree_item::fifo, path, {}, 0644}; }

void write_tree(const std::string &root, const std::vector<tree_item> &items)
{
    make_dirs(root);
    // Entries are made in list order and each mode takes effect at once. A folder listed without
    // write permission should therefore come after its children, or an unprivileged process cannot
    // create them.
    for (const tree_item &it : items) {
        const std::string path = root + "/" + it.path;
        // The path holds the slash added after root, so a slash is found even for a top-level
        // entry.
        const size_t slash = path.find_last_of('/');
        make_dirs(path.substr(0, slash));
        switch (it.kind) {
            case tree_item::file:
                write_bytes(path, it.content);
                break;
            case tree_item::dir:
                make_dirs(path);
                break;
            case tree_item::link:
                ASSERT_EQ(symlink(std::string(it.content.begin(), it.content.end()).c_str(),
                                  path.c_str()),
                          0)
                    << path;
                // Skips the chmod below, which would follow the link and change its target, or
                // fail if the target does not exist.
                continue;
            case tree_item::fifo:
                ASSERT_EQ(mkfifo(path.c_str(), it.mode), 0) << path;
                break;
        }
        // Creation modes are filtered by the umask, for mkfifo too, so the wanted mode is set
        // explicitly afterwards.
        ASSERT_EQ(chmod(path.c_str(), it.mode), 0) << path;
    }
}

void copy_tree(const std::string &from, const std::string &to)
{
    make_dirs(to);
    // The "/." suffix copies the contents of the folder, hidden entries included, instead of
    // creating a folder named after it inside the destination.
    run_result r = run_program({find_program("cp"), "-a", from + "/.", to});
    ASSERT_EQ(r.exit_status, 0) << r.err;
}

namespace {

// Depth-first walk that appends to out. Each folder is listed before its contents, and names are
// sorted within their folder, so the result does not depend on readdir's order. A folder that
// cannot be opened adds nothing.
void collect(const std::string &root, const std::string &rel, std::vector<std::string> *out)
{
    const std::string dir = rel.empty() ? root : root + "/" + rel;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        return;
    }
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            names.emplace_back(e->d_name);
        }
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string &n : names) {
        const std::string child = rel.empty() ? n : rel + "/" + n;
        out->push_back(child);
        struct stat st;
        // lstat reports a link to a folder as a link, so the walk does not enter it and cannot
        // loop through it.
        if (lstat((root + "/" + child).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            collect(root, child, out);
        }
    }
}

std::string link_target(const std::string &path)
{
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    // readlink adds no terminator, so the string is built from the returned length. An unreadable
    // link yields an empty target.
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

}  // namespace

std::vector<std::string> tree_paths(const std::string &root)
{
    std::vector<std::string> out;
    collect(root, "", &out);
    return out;
}

// Entries found only in the tree at have_root are not reported, because the walk covers just the
// wanted paths. A missing path, another kind or a link ends the checks for that entry, while a
// regular file can yield both a mode and a contents difference.
std::vector<std::string> tree_differences(const std::string &want_root,
                                          const std::string &have_root)
{
    std::vector<std::string> diffs;
    for (const std::string &rel : tree_paths(want_root)) {
        const std::string want = want_root + "/" + rel;
        const std::string have = have_root + "/" + rel;
        struct stat ws;
        struct stat hs;
        if (lstat(want.c_str(), &ws) != 0) {
            continue;
        }
        if (lstat(have.c_str(), &hs) != 0) {
            diffs.push_back("/" + rel + ": missing");
            continue;
        }
        if ((ws.st_mode & S_IFMT) != (hs.st_mode & S_IFMT)) {
            diffs.push_back("/" + rel + ": another kind of entry");
            continue;
        }
        if (S_ISLNK(ws.st_mode)) {
            if (link_target(want) != link_target(have)) {
                diffs.push_back("/" + rel + ": link target " + link_target(have));
            }
            continue;
        }
        if ((ws.st_mode & 07777) != (hs.st_mode & 07777)) {
            char buf[64];
            snprintf(buf, sizeof buf, ": mode %o, want %o", hs.st_mode & 07777, ws.st_mode & 07777);
            diffs.push_back("/" + rel + buf);
        }
        if (S_ISREG(ws.st_mode) && read_bytes(want) != read_bytes(have)) {
            diffs.push_back("/" + rel + ": other contents");
        }
    }
    return diffs;
}

std::string find_program(const std::string &name)
{
    const char *path = getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    // The "<=" still handles an empty last element, as after a trailing colon. For "/a:/b" start
    // goes 0, 3, 6, and 6 exceeds the length 5, which ends the loop.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) {
            end = dirs.size();
        }
        const std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    // With no match the bare name is returned, and the later execve then normally fails with
    // status 127.
    return name;
}

}  // namespace simdev
