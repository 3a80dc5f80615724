// The delta builder: two release folders in, the entries of one update package out.
#include "host/package_writer.h"
#include "host/file_record_writer.h"
#include "host/dwo_delta.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <new>

#include "host/dwo_bsdiff.h"
#include "dwo_fota_override.h"

const dwo_release_item dwo_release_items[8] = {
    {"cpurpm", "imagefs/evb_cpurpm.img", dwo_release_item::whole_image},
    {"nvrw", "imagefs/nvrwall.bin", dwo_release_item::whole_image},
    {"cpuphy", "imagefs/evb_cpuphy.bin", dwo_release_item::image_delta},
    {"cpuap", "imagefs/ap_cpuap.bin", dwo_release_item::image_delta},
    {"uboot", "uboot.bin", dwo_release_item::uboot},
    {"recovery-kernel", "imagefs/ap_recovery.bin", dwo_release_item::image_delta},
    {"nvrwo", "imagefs/nvrwoall.bin", dwo_release_item::whole_image},
    {"recovery", "recovery/bin/dwo_fota_reco", dwo_release_item::recovery},
};

namespace {

// The agent reads entry offsets and lengths as signed 32-bit values.
constexpr uint64_t kMaxPackageSize = uint64_t{1} << 31;

struct dir_closer {
    void operator()(DIR *d) const
    {
        if (d != nullptr) {
            closedir(d);
        }
    }
};
using unique_dir = std::unique_ptr<DIR, dir_closer>;

struct file_closer {
    void operator()(FILE *f) const
    {
        if (f != nullptr) {
            fclose(f);
        }
    }
};
using unique_host_file = std::unique_ptr<FILE, file_closer>;

std::string sys_error(const std::string &what) { return what + ": " + strerror(errno); }

int read_file(const std::string &path, std::vector<uint8_t> *out, std::string *o_error)
{
    out->clear();
    unique_host_file f(fopen(path.c_str(), "rb"));
    if (f == nullptr) {
        *o_error = sys_error("cannot open " + path);
        return -1;
    }
    struct stat st;
    if (fstat(fileno(f.get()), &st) == 0 && st.st_size > 0) {
        out->reserve(static_cast<size_t>(st.st_size));
    }
    uint8_t buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f.get())) > 0) {
        out->insert(out->end(), buf, buf + n);
    }
    if (ferror(f.get())) {
        *o_error = sys_error("cannot read " + path);
        return -1;
    }
    return 0;
}

// --- Trees ---

enum class node_kind { file, dir, link, special };

struct tree_node {
    node_kind kind;
    uint32_t perm;    // permission bits (07777)
    uint32_t format;  // S_IFMT bits
    uint64_t size;
    uint64_t rdev;
    std::string target;  // of a link
};

// Relative path ("etc/init.d/rcS") -> node. In byte order a directory comes before everything
// below it, so a forward walk visits parents first and a backward walk children first.
using tree_map = std::map<std::string, tree_node>;

int walk_tree(const std::string &root, const std::string &rel, tree_map *out, std::string *o_error)
{
    const std::string dir = rel.empty() ? root : root + "/" + rel;
    unique_dir d(opendir(dir.c_str()));
    if (d == nullptr) {
        *o_error = sys_error("cannot read the folder " + dir);
        return -1;
    }
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent *e = readdir(d.get())) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            names.emplace_back(e->d_name);
        }
    }
    if (errno != 0) {
        *o_error = sys_error("cannot read the folder " + dir);
        return -1;
    }
    d.reset();
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        const std::string child = rel.empty() ? name : rel + "/" + name;
        const std::string path = root + "/" + child;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            *o_error = sys_error("cannot stat " + path);
            return -1;
        }
        tree_node node{node_kind::special,
                       static_cast<uint32_t>(st.st_mode & 07777),
                       static_cast<uint32_t>(st.st_mode & S_IFMT),
                       static_cast<uint64_t>(st.st_size),
                       static_cast<uint64_t>(st.st_rdev),
                       {}};
        if (S_ISREG(st.st_mode)) {
            node.kind = node_kind::file;
        } else if (S_ISDIR(st.st_mode)) {
            node.kind = node_kind::dir;
        } else if (S_ISLNK(st.st_mode)) {
            node.kind = node_kind::link;
            std::vector<char> buf(static_cast<size_t>(st.st_size) + 256);
            ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
            if (n < 0) {
                *o_error = sys_error("cannot read the link " + path);
                return -1;
            }
            node.target.assign(buf.data(), static_cast<size_t>(n));
        }
        const bool is_dir = node.kind == node_kind::dir;
        (*out)[child] = std::move(node);
        if (is_dir && walk_tree(root, child, out, o_error) != 0) {
            return -1;
        }
    }
    return 0;
}

std::string mode_text(uint32_t perm)
{
    char buf[8];
    snprintf(buf, sizeof buf, "%o", perm & 07777);
    return buf;
}

std::string device_name(const std::string &rel) { return "/" + rel; }

enum class plan_op { delete_file, delete_dir, add_dir, modify_dir, add_file, modify_file };

struct plan_item {
    std::string rel;
    plan_op op;
};

const char *kind_word(const tree_node &n)
{
    switch (n.kind) {
        case node_kind::link:
            return "symbolic link";
        case node_kind::special:
            switch (n.format) {
                case S_IFCHR:
                    return "character device";
                case S_IFBLK:
                    return "block device";
                case S_IFIFO:
                    return "named pipe";
                case S_IFSOCK:
                    return "socket";
                default:
                    return "special file";
            }
        case node_kind::dir:
            return "directory";
        case node_kind::file:
            break;
    }
    return "file";
}

// Folders that the agent itself uses while the root file system is updated, or that are other
// file systems mounted on it: a record that removed one would take the work directory with the
// package, the image files or the recovery program with it.
constexpr const char *kAgentFolders[] = {"cache/dwo_fota", "dev/shm", "mnt/imagefs", "recovery/bin",
                                         "etc_ro",         "proc",    "sys"};
// The agent's scratch space: what a record put there would be overwritten or removed.
constexpr const char *kScratchFolders[] = {"cache/dwo_fota", "dev/shm"};

bool is_at_or_below(const std::string &rel, const std::string &folder)
{
    return rel == folder || rel.compare(0, folder.size() + 1, folder + "/") == 0;
}

void refuse_unsafe(const plan_item &p, std::vector<std::string> *o_refused)
{
    if (p.op == plan_op::delete_file || p.op == plan_op::delete_dir) {
        for (const char *folder : kAgentFolders) {
            if (is_at_or_below(folder, p.rel)) {
                o_refused->push_back(device_name(p.rel) + ": removing it would remove /" + folder +
                                     ", which the agent needs during the update");
                return;
            }
        }
    }
    for (const char *folder : kScratchFolders) {
        if (is_at_or_below(p.rel, folder)) {
            o_refused->push_back(device_name(p.rel) + ": it lies in /" + folder +
                                 ", the agent's scratch space");
            return;
        }
    }
}

// What the records must do, in record order; the paths the records cannot carry in *o_refused.
void plan_tree_change(const tree_map &old_tree, const tree_map &new_tree,
                      std::vector<plan_item> *o_plan, std::vector<std::string> *o_refused)
{
    auto same_kind = [](const tree_node &a, const tree_node &b) { return a.kind == b.kind; };
    for (auto it = old_tree.rbegin(); it != old_tree.rend(); ++it) {
        auto n = new_tree.find(it->first);
        if (n == new_tree.end() || !same_kind(it->second, n->second)) {
            o_plan->push_back({it->first, it->second.kind == node_kind::dir
                                              ? plan_op::delete_dir
                                              : plan_op::delete_file});
        }
    }
    for (const auto &[rel, node] : new_tree) {
        auto o = old_tree.find(rel);
        const bool fresh = o == old_tree.end() || !same_kind(o->second, node);
        switch (node.kind) {
            case node_kind::dir:
                if (fresh) {
                    o_plan->push_back({rel, plan_op::add_dir});
                } else if (o->second.perm != node.perm) {
                    o_plan->push_back({rel, plan_op::modify_dir});
                }
                break;
            case node_kind::file:
                o_plan->push_back({rel, fresh ? plan_op::add_file : plan_op::modify_file});
                break;
            case node_kind::link:
                if (fresh) {
                    o_refused->push_back(device_name(rel) + ": an added symbolic link (-> " +
                                         node.target + ")");
                } else if (o->second.target != node.target) {
                    o_refused->push_back(device_name(rel) + ": a changed symbolic link (" +
                                         o->second.target + " -> " + node.target + ")");
                }
                break;
            case node_kind::special:
                if (fresh) {
                    o_refused->push_back(device_name(rel) + ": an added " + kind_word(node));
                } else if (o->second.format != node.format || o->second.rdev != node.rdev ||
                           o->second.perm != node.perm) {
                    o_refused->push_back(device_name(rel) + ": a changed " + kind_word(node));
                }
                break;
        }
    }
    for (const plan_item &p : *o_plan) {
        refuse_unsafe(p, o_refused);
        if (device_name(p.rel).size() >= FILE_HEAD_NAME_LEN) {
            o_refused->push_back(device_name(p.rel) + ": a name longer than " +
                                 std::to_string(FILE_HEAD_NAME_LEN - 1) + " bytes");
        }
    }
}

uint64_t file_bytes(const tree_map &tree)
{
    uint64_t sum = 0;
    for (const auto &[rel, node] : tree) {
        if (node.kind == node_kind::file) {
            sum += node.size;
        }
    }
    return sum;
}

// Progress of one partition: a line at every tenth of the work and at its end.
struct progress_meter {
    FILE *out;
    const char *part;
    uint64_t total_items;
    uint64_t done_items = 0;
    uint64_t done_bytes = 0;
    uint64_t next_report = 0;

    void step(uint64_t bytes)
    {
        ++done_items;
        done_bytes += bytes;
        if (out != nullptr && (done_items >= next_report || done_items == total_items)) {
            fprintf(out, "%s: %llu/%llu files, %llu bytes\n", part,
                    static_cast<unsigned long long>(done_items),
                    static_cast<unsigned long long>(total_items),
                    static_cast<unsigned long long>(done_bytes));
            next_report = done_items + std::max<uint64_t>(1, total_items / 10);
        }
    }
};

int make_file_record(const std::string &old_root, const std::string &new_root, const plan_item &p,
                     const tree_map &old_tree, const tree_map &new_tree,
                     std::vector<dwo_file_record> *o_records, std::string *o_error)
{
    const tree_node &nn = new_tree.at(p.rel);
    if (nn.size >= DWO_BSDIFF_MAX_SIZE) {
        *o_error = device_name(p.rel) + ": files of 2 GiB or more cannot be carried";
        return -1;
    }
    dwo_file_record rec;
    rec.name = device_name(p.rel);
    rec.mode = mode_text(nn.perm);
    if (read_file(new_root + "/" + p.rel, &rec.data, o_error) != 0) {
        return -1;
    }
    rec.new_checksum = calc_buffer_checksum(rec.data.data(), rec.data.size());
    rec.operate = FILE_OP_ADD;
    if (p.op == plan_op::modify_file) {
        std::vector<uint8_t> old_data;
        if (read_file(old_root + "/" + p.rel, &old_data, o_error) != 0) {
            return -1;
        }
        if (old_data.size() >= DWO_BSDIFF_MAX_SIZE) {
            *o_error = device_name(p.rel) + ": files of 2 GiB or more cannot be carried";
            return -1;
        }
        if (old_data == rec.data && old_tree.at(p.rel).perm == nn.perm) {
            return 0;  // unchanged
        }
        // The patch applier refuses an empty old file: such a file is always written whole.
        if (!old_data.empty()) {
            std::vector<uint8_t> patch;
            if (dwo_bsdiff(old_data.data(), old_data.size(), rec.data.data(), rec.data.size(),
                           &patch) != 0) {
                *o_error = device_name(p.rel) + ": cannot make a patch (out of memory?)";
                return -1;
            }
            if (patch.size() < rec.data.size()) {
                rec.operate = FILE_OP_MODIFY;
                rec.old_size = static_cast<uint32_t>(old_data.size());
                rec.old_checksum = calc_buffer_checksum(old_data.data(), old_data.size());
                rec.data = std::move(patch);
            }
        }
    }
    o_records->push_back(std::move(rec));
    return 0;
}

// --- Release folders ---

bool is_dir(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// 1 when the path is a regular file, 0 when nothing is there, -1 (with *o_error) otherwise.
int probe_file(const std::string &path, std::string *o_error)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return 0;
        }
        *o_error = sys_error("cannot stat " + path);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        *o_error = path + " is not a regular file";
        return -1;
    }
    return 1;
}

struct release_conf {
    bool has_uboot_size = false;
    uint64_t uboot_partition_size = 0;
};

std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) {
        return {};
    }
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// A size in decimal or 0x-prefixed hexadecimal.
bool parse_size(const std::string &text, uint64_t *out)
{
    if (text.empty()) {
        return false;
    }
    int base = 10;
    size_t at = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        at = 2;
    }
    uint64_t v = 0;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return false;
        }
        if (v > (UINT64_MAX - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) {
            return false;
        }
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    }
    *out = v;
    return true;
}

int read_release_conf(const std::string &dir, release_conf *out, std::string *o_error)
{
    const std::string path = dir + "/" DWO_RELEASE_CONF;
    std::string err;
    int present = probe_file(path, &err);
    if (present <= 0) {
        *o_error = err;
        return present;  // 0: no manifest, nothing set
    }
    std::vector<uint8_t> bytes;
    if (read_file(path, &bytes, o_error) != 0) {
        return -1;
    }
    std::string text(bytes.begin(), bytes.end());
    size_t line_no = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = trim(text.substr(start, end - start));
        start = end + 1;
        ++line_no;
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const size_t eq = line.find('=');
        const std::string where = path + ":" + std::to_string(line_no) + ": ";
        if (eq == std::string::npos) {
            *o_error = where + "expected key = value";
            return -1;
        }
        const std::string key = trim(line.substr(0, eq));
        const std::string value = trim(line.substr(eq + 1));
        if (key == "uboot_partition_size") {
            if (!parse_size(value, &out->uboot_partition_size) || out->uboot_partition_size == 0 ||
                out->uboot_partition_size >= DWO_BSDIFF_MAX_SIZE) {
                *o_error = where +
                           "uboot_partition_size must be a size in bytes (decimal or "
                           "0x...) above 0 and below 2 GiB";
                return -1;
            }
            out->has_uboot_size = true;
        } else {
            *o_error = where + "unknown key '" + key + "'";
            return -1;
        }
    }
    return 0;
}

int gzip_bytes(const std::vector<uint8_t> &in, std::vector<uint8_t> *out)
{
    z_stream zs{};
    // Window bits 15 + 16: a gzip wrapper around the deflate stream.
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return -1;
    }
    struct ender {
        z_stream *zs;
        ~ender() { deflateEnd(zs); }
    } end_guard{&zs};
    out->resize(deflateBound(&zs, static_cast<uLong>(in.size())) + 64);
    zs.next_in = const_cast<Bytef *>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out->data();
    zs.avail_out = static_cast<uInt>(out->size());
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) {
        return -1;
    }
    out->resize(zs.total_out);
    return 0;
}

// One partition of the item table, as both releases have it.
struct item_state {
    const dwo_release_item *item;
    bool in_old = false;
    bool in_new = false;
};

void note_row(dwo_delta_result *r, const char *entry, uint64_t old_size, uint64_t new_size,
              const std::string &note, bool sized = true)
{
    dwo_delta_row row;
    row.entry = entry;
    row.sized = sized;
    row.old_size = old_size;
    row.new_size = new_size;
    row.note = note;
    r->rows.push_back(row);
}

void add_entry(dwo_delta_result *r, const char *entry, std::vector<uint8_t> data,
               int32_t image_size, uint32_t file_count, uint64_t old_size, uint64_t new_size,
               const std::string &note)
{
    dwo_delta_row row;
    row.entry = entry;
    row.written = true;
    row.old_size = old_size;
    row.new_size = new_size;
    row.entry_size = data.size();
    row.note = note;
    r->rows.push_back(row);
    dwo_package_entry e;
    e.name = entry;
    e.data = std::move(data);
    e.image_size = image_size;
    e.file_count = file_count;
    r->entries.push_back(std::move(e));
}

int patch_of(const std::vector<uint8_t> &old_data, const std::vector<uint8_t> &new_data,
             const char *part, std::vector<uint8_t> *out, std::string *o_error)
{
    if (dwo_bsdiff(old_data.data(), old_data.size(), new_data.data(), new_data.size(), out) != 0) {
        *o_error = std::string(part) + ": cannot make a patch (out of memory?)";
        return -1;
    }
    return 0;
}

// Checks of one item that need only the file sizes, made before any patch is built.
int preflight_item(const std::string &old_dir, const std::string &new_dir, item_state *st,
                   const release_conf &old_conf, const release_conf &new_conf,
                   std::vector<std::string> *o_problems)
{
    const dwo_release_item &it = *st->item;
    std::string err;
    const std::string old_path = old_dir + "/" + it.rel_path;
    const std::string new_path = new_dir + "/" + it.rel_path;
    int in_old = probe_file(old_path, &err);
    if (in_old < 0) {
        o_problems->push_back(err);
        return 0;
    }
    int in_new = probe_file(new_path, &err);
    if (in_new < 0) {
        o_problems->push_back(err);
        return 0;
    }
    st->in_old = in_old == 1;
    st->in_new = in_new == 1;
    auto size_of = [](const std::string &p) {
        struct stat s;
        return stat(p.c_str(), &s) == 0 ? static_cast<uint64_t>(s.st_size) : 0;
    };
    const std::string part = it.part_name;
    for (const std::string *p : {&old_path, &new_path}) {
        if ((p == &old_path ? st->in_old : st->in_new) && size_of(*p) >= DWO_BSDIFF_MAX_SIZE) {
            o_problems->push_back(part + ": " + *p + " is 2 GiB or larger");
        }
    }
    if (!st->in_new) {
        return 0;
    }
    switch (it.kind) {
        case dwo_release_item::image_delta:
            if (!st->in_old) {
                o_problems->push_back(part + ": the new release has " + it.rel_path +
                                      " but the old one does not; the image is patched on the "
                                      "device, so the old image is needed");
            } else if (size_of(old_path) == 0) {
                o_problems->push_back(part + ": the old " + it.rel_path +
                                      " is empty; the device's patch applier cannot patch an "
                                      "empty image");
            }
            break;
        case dwo_release_item::uboot: {
            if (!st->in_old) {
                o_problems->push_back(part + ": the new release has " + it.rel_path +
                                      " but the old one does not; the boot loader is patched "
                                      "against the old partition, so the old image is needed");
                break;
            }
            if (!old_conf.has_uboot_size) {
                o_problems->push_back(part + ": " + old_dir +
                                      "/" DWO_RELEASE_CONF " gives no uboot_partition_size");
                break;
            }
            const uint64_t psize = old_conf.uboot_partition_size;
            if (new_conf.has_uboot_size && new_conf.uboot_partition_size != psize) {
                o_problems->push_back(part +
                                      ": the partition size differs between the "
                                      "releases (" +
                                      std::to_string(psize) + " and " +
                                      std::to_string(new_conf.uboot_partition_size) +
                                      "); the package cannot change the flash layout");
            }
            if (size_of(old_path) > psize) {
                o_problems->push_back(
                    part + ": the old image (" + std::to_string(size_of(old_path)) +
                    " bytes) is larger than its partition (" + std::to_string(psize) + " bytes)");
            }
            // The device writes the image in whole pages, the last one padded with 0xFF; pages
            // and erase blocks divide the partition, so an image that fits it fits them.
            if (size_of(new_path) > psize) {
                o_problems->push_back(part + ": the new image (" +
                                      std::to_string(size_of(new_path)) +
                                      " bytes) does not fit its partition (" +
                                      std::to_string(psize) + " bytes)");
            }
            break;
        }
        case dwo_release_item::recovery:
            if (size_of(new_path) == 0) {
                o_problems->push_back(part + ": the new " + it.rel_path +
                                      " is empty; the agent takes an empty entry as nothing "
                                      "to install");
            }
            break;
        case dwo_release_item::whole_image:
            break;
    }
    return 0;
}

int build_item(const std::string &old_dir, const std::string &new_dir, const item_state &st,
               const release_conf &old_conf, FILE *progress, dwo_delta_result *r,
               std::string *o_error)
{
    const dwo_release_item &it = *st.item;
    if (!st.in_new) {
        if (st.in_old) {
            note_row(r, it.part_name, 0, 0, "not in the new release: left as it is", false);
        }
        return 0;
    }
    std::vector<uint8_t> new_data;
    std::vector<uint8_t> old_data;
    if (read_file(new_dir + "/" + it.rel_path, &new_data, o_error) != 0 ||
        (st.in_old && read_file(old_dir + "/" + it.rel_path, &old_data, o_error) != 0)) {
        return -1;
    }
    const uint64_t old_size = old_data.size();
    const uint64_t new_size = new_data.size();
    if (progress != nullptr) {
        fprintf(progress, "%s: %llu -> %llu bytes\n", it.part_name,
                static_cast<unsigned long long>(old_size),
                static_cast<unsigned long long>(new_size));
    }
    std::vector<uint8_t> data;
    switch (it.kind) {
        case dwo_release_item::image_delta:
            if (old_data == new_data) {
                note_row(r, it.part_name, old_size, new_size, "unchanged");
                return 0;
            }
            if (patch_of(old_data, new_data, it.part_name, &data, o_error) != 0) {
                return -1;
            }
            // The driver records image_size as the size of the backup copy of the old image.
            add_entry(r, it.part_name, std::move(data), static_cast<int32_t>(old_size), 0, old_size,
                      new_size, "patch");
            return 0;
        case dwo_release_item::uboot: {
            // The device reads the whole partition as the old image: the image, then erased
            // flash. After the update it holds the new image, then erased flash again.
            const size_t psize = static_cast<size_t>(old_conf.uboot_partition_size);
            old_data.resize(psize, 0xFF);
            std::vector<uint8_t> new_partition = new_data;
            new_partition.resize(psize, 0xFF);
            if (old_data == new_partition) {
                note_row(r, it.part_name, old_size, new_size, "unchanged");
                return 0;
            }
            if (patch_of(old_data, new_data, it.part_name, &data, o_error) != 0) {
                return -1;
            }
            add_entry(r, it.part_name, std::move(data), 0, 0, old_size, new_size,
                      "patch against the " + std::to_string(psize) + "-byte partition");
            return 0;
        }
        case dwo_release_item::whole_image:
            if (st.in_old && old_data == new_data) {
                note_row(r, it.part_name, old_size, new_size, "unchanged");
                return 0;
            }
            if (gzip_bytes(new_data, &data) != 0) {
                *o_error = std::string(it.part_name) + ": cannot compress the image";
                return -1;
            }
            add_entry(r, it.part_name, std::move(data), 0, 0, old_size, new_size,
                      strcmp(it.part_name, "nvrwo") == 0
                          ? "gzip; no update list of the agent names nvrwo"
                          : "gzip");
            return 0;
        case dwo_release_item::recovery:
            if (st.in_old && old_data == new_data) {
                note_row(r, it.part_name, old_size, new_size, "unchanged");
                return 0;
            }
            add_entry(r, it.part_name, std::move(new_data), 0, 0, old_size, new_size,
                      "program file");
            return 0;
    }
    return 0;
}

int rootfs_records(const std::string &old_root, const std::string &new_root, FILE *progress,
                   std::vector<dwo_file_record> *o_records, std::string *o_error,
                   uint64_t *o_old_bytes, uint64_t *o_new_bytes)
{
    o_records->clear();
    tree_map old_tree;
    tree_map new_tree;
    if (walk_tree(old_root, "", &old_tree, o_error) != 0 ||
        walk_tree(new_root, "", &new_tree, o_error) != 0) {
        return -1;
    }
    std::vector<plan_item> plan;
    std::vector<std::string> refused;
    plan_tree_change(old_tree, new_tree, &plan, &refused);
    if (!refused.empty()) {
        std::string msg = "rootfs: the file records cannot carry these changes:";
        for (const std::string &r : refused) {
            msg += "\n  " + r;
        }
        *o_error = msg;
        return -1;
    }

    uint64_t files = 0;
    for (const plan_item &p : plan) {
        if (p.op == plan_op::add_file || p.op == plan_op::modify_file) {
            ++files;
        }
    }
    progress_meter meter{progress, "rootfs", files};
    for (const plan_item &p : plan) {
        dwo_file_record rec;
        rec.name = device_name(p.rel);
        switch (p.op) {
            case plan_op::delete_file:
                rec.operate = FILE_OP_DELETE;
                break;
            case plan_op::delete_dir:
                rec.operate = FILE_OP_DELETE_DIR;
                break;
            case plan_op::add_dir:
                rec.operate = FILE_OP_ADD_DIR;
                rec.mode = mode_text(new_tree.at(p.rel).perm);
                break;
            case plan_op::modify_dir:
                rec.operate = FILE_OP_MODIFY_DIR;
                rec.mode = mode_text(new_tree.at(p.rel).perm);
                break;
            case plan_op::add_file:
            case plan_op::modify_file:
                if (make_file_record(old_root, new_root, p, old_tree, new_tree, o_records,
                                     o_error) != 0) {
                    return -1;
                }
                meter.step(new_tree.at(p.rel).size);
                continue;
        }
        o_records->push_back(std::move(rec));
    }
    *o_old_bytes = file_bytes(old_tree);
    *o_new_bytes = file_bytes(new_tree);
    return 0;
}

}  // namespace

int dwo_delta_rootfs_records(const std::string &old_root, const std::string &new_root,
                             FILE *progress, std::vector<dwo_file_record> *o_records,
                             std::string *o_error)
{
    uint64_t old_bytes = 0;
    uint64_t new_bytes = 0;
    return rootfs_records(old_root, new_root, progress, o_records, o_error, &old_bytes, &new_bytes);
}

int dwo_delta_build(const std::string &old_dir, const std::string &new_dir, FILE *progress,
                    dwo_delta_result *o_result, std::string *o_error)
{
    *o_result = {};
    for (const std::string *d : {&old_dir, &new_dir}) {
        if (!is_dir(*d)) {
            *o_error = *d + " is not a release folder";
            return -1;
        }
    }
    release_conf old_conf;
    release_conf new_conf;
    if (read_release_conf(old_dir, &old_conf, o_error) < 0 ||
        read_release_conf(new_dir, &new_conf, o_error) < 0) {
        return -1;
    }

    // Everything that can be told from names and sizes, for every partition, first.
    std::vector<std::string> problems;
    std::vector<item_state> items;
    for (const dwo_release_item &it : dwo_release_items) {
        items.push_back({&it});
        preflight_item(old_dir, new_dir, &items.back(), old_conf, new_conf, &problems);
    }
    const std::string old_rootfs = old_dir + "/" DWO_RELEASE_ROOTFS_DIR;
    const std::string new_rootfs = new_dir + "/" DWO_RELEASE_ROOTFS_DIR;
    const bool rootfs_old = is_dir(old_rootfs);
    const bool rootfs_new = is_dir(new_rootfs);
    if (rootfs_new && !rootfs_old) {
        problems.push_back("rootfs: the new release has a " DWO_RELEASE_ROOTFS_DIR
                           "/ tree but the old one does not; the records are computed from "
                           "both trees");
    }
    if (!problems.empty()) {
        std::string msg = problems[0];
        for (size_t i = 1; i < problems.size(); ++i) {
            msg += "\n" + problems[i];
        }
        *o_error = msg;
        return -1;
    }

    if (rootfs_new) {
        std::vector<dwo_file_record> records;
        uint64_t old_bytes = 0;
        uint64_t new_bytes = 0;
        if (rootfs_records(old_rootfs, new_rootfs, progress, &records, o_error, &old_bytes,
                           &new_bytes) != 0) {
            return -1;
        }
        if (records.empty()) {
            note_row(o_result, "rootfs", old_bytes, new_bytes, "unchanged");
        } else {
            std::vector<uint8_t> data;
            for (const dwo_file_record &rec : records) {
                if (dwo_file_record_encode(rec, &data) != 0) {
                    *o_error = "rootfs: " + rec.name + ": the record cannot hold this name";
                    return -1;
                }
            }
            const size_t count = records.size();
            add_entry(o_result, "rootfs", std::move(data), 0, static_cast<uint32_t>(count),
                      old_bytes, new_bytes, std::to_string(count) + " records");
        }
    } else if (rootfs_old) {
        note_row(o_result, "rootfs", 0, 0, "not in the new release: left as it is", false);
    }

    for (const item_state &st : items) {
        if (build_item(old_dir, new_dir, st, old_conf, progress, o_result, o_error) != 0) {
            return -1;
        }
    }

    uint64_t total = QEL_FULL_HEADER_SIZE;
    for (const dwo_package_entry &e : o_result->entries) {
        total += QEL_FULL_ENTRY_SIZE + e.data.size();
    }
    if (total >= kMaxPackageSize) {
        *o_error = "the package would be " + std::to_string(total) +
                   " bytes; the agent reads packages below 2 GiB only";
        return -1;
    }
    return 0;
}

void dwo_delta_print_summary(FILE *out, const std::vector<dwo_delta_row> &rows)
{
    fprintf(out, "%-16s %12s %12s %12s\n", "entry", "old size", "new size", "entry size");
    uint64_t total = 0;
    for (const dwo_delta_row &r : rows) {
        if (r.written) {
            fprintf(out, "%-16s %12llu %12llu %12llu  %s\n", r.entry.c_str(),
                    static_cast<unsigned long long>(r.old_size),
                    static_cast<unsigned long long>(r.new_size),
                    static_cast<unsigned long long>(r.entry_size), r.note.c_str());
            total += r.entry_size;
        } else if (r.sized) {
            fprintf(out, "%-16s %12llu %12llu %12s  %s\n", r.entry.c_str(),
                    static_cast<unsigned long long>(r.old_size),
                    static_cast<unsigned long long>(r.new_size), "-", r.note.c_str());
        } else {
            fprintf(out, "%-16s %12s %12s %12s  %s\n", r.entry.c_str(), "", "", "-",
                    r.note.c_str());
        }
    }
    fprintf(out, "%-16s %12s %12s %12llu\n", "total", "", "",
            static_cast<unsigned long long>(total));
}
