// dwo_fota_pack apply: runs the agent's patch applier on host files.
// dwo_fota_pack rootfs: builds the data of a root file system entry (file_head records) from a
// manifest.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "host/file_record_writer.h"
#include "dwo_fota_applypatch.h"
#include "dwo_fota_record_kinds.h"
#include "dwo_fota_rootfs.h"
#include "pack_args.h"
#include "pack_commands.h"
#include "pack_util.h"
#include "qel_common.h"

namespace {

// The applier names its files by device path, and the host build places every absolute device
// path below DWO_FOTA_ROOT (relative paths stay as they are). Here the files are the user's own
// host files, so the tool's process takes the host's root as the device root: every path, absolute
// or relative, then reaches the file the user named (lexically normalised, which only differs
// from the kernel's resolution for "dir/symlink/.." forms). This is the tool's own process only;
// the agent never runs with it.
void use_host_paths() { setenv("DWO_FOTA_ROOT", "/", 1); }

bool write_host_file(const std::string &path, const std::vector<uint8_t> &data)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    return sync_and_close(f) == 0 && ok;
}

bool read_host_file(const std::string &path, std::vector<uint8_t> *out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Splits a manifest line into fields: blanks and tabs separate them; a field may be quoted with
// double quotes; a backslash takes the next character literally (inside or outside quotes).
// False on an unterminated quote or a trailing backslash.
bool split_fields(const std::string &line, std::vector<std::string> *out)
{
    out->clear();
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        if (i >= line.size()) {
            break;
        }
        std::string field;
        bool quoted = false;
        for (; i < line.size(); ++i) {
            char c = line[i];
            if (c == '\\') {
                if (++i >= line.size()) {
                    return false;
                }
                field += line[i];
            } else if (c == '"') {
                quoted = !quoted;
            } else if (!quoted && (c == ' ' || c == '\t')) {
                break;
            } else {
                field += c;
            }
        }
        if (quoted) {
            return false;
        }
        out->push_back(field);
    }
    return true;
}

// The fields of each record kind's manifest line (the word included); the words are the kinds'
// own (dwo_fota_record_kinds.h), "replace" an add that names the file it replaces.
struct op_fields {
    uint32_t operate;
    size_t min_fields;
    size_t max_fields;
};
constexpr op_fields kOpFields[] = {
    {FILE_OP_MODIFY, 4, 6},     {FILE_OP_ADD, 4, 4},         {FILE_OP_DELETE, 2, 2},
    {FILE_OP_MODIFY_DIR, 3, 3}, {FILE_OP_ADD_DIR, 3, 3},     {FILE_OP_DELETE_DIR, 2, 2},
    {FILE_OP_LINK, 3, 3},       {FILE_OP_DELETE_LINK, 2, 2}, {FILE_OP_OWNER, 5, 6},
    {FILE_OP_XATTR, 4, 4},
};
constexpr const char *kReplaceWord = "replace";

// The type word of owner and attribute lines.
bool owner_type(const std::string &word, uint32_t *o_type)
{
    if (word == "file" || word == "dir" || word == "link") {
        *o_type = word == "file" ? FILE_OWNER_FILE : word == "dir" ? FILE_OWNER_DIR : FILE_OWNER_LINK;
        return true;
    }
    return false;
}

bool parse_id(const std::string &text, uint32_t *o_id)
{
    char *end = nullptr;
    errno = 0;
    const unsigned long v = strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || v > 0xFFFFFFFFul || text[0] == '-') {
        return false;
    }
    *o_id = static_cast<uint32_t>(v);
    return true;
}

// Checks that `patch` turns `old_data` into `new_data`, with the agent's own applier, so that a
// wrong patch is found here and not on the device.
bool patch_reproduces(const std::vector<uint8_t> &old_data, const std::vector<uint8_t> &patch,
                      const std::vector<uint8_t> &new_data)
{
    char dir_tmpl[] = "/tmp/dwo_fota_pack.XXXXXX";
    if (mkdtemp(dir_tmpl) == nullptr) {
        return false;
    }
    const std::string dir = dir_tmpl;
    const std::string o = dir + "/old", n = dir + "/new", p = dir + "/patch";
    std::vector<uint8_t> got;
    bool ok = write_host_file(o, old_data) && write_host_file(p, patch);
    if (ok) {
        // The applier reports on standard output; the tool's output is the record count.
        fflush(stdout);
        int saved = dup(1);
        FILE *null_out = fopen("/dev/null", "w");
        if (saved >= 0 && null_out != nullptr) {
            dup2(fileno(null_out), 1);
        }
        ok = dwo_fota_applypatch(o.c_str(), n.c_str(), p.c_str()) == 0;
        fflush(stdout);
        if (saved >= 0) {
            dup2(saved, 1);
            close(saved);
        }
        if (null_out != nullptr) {
            fclose(null_out);
        }
        ok = ok && read_host_file(n, &got) && got == new_data;
    }
    unlink(o.c_str());
    unlink(n.c_str());
    unlink(p.c_str());
    rmdir(dir.c_str());
    return ok;
}

// Builds one record from the fields of a manifest line. 0, or 2 after the error line.
int build_record(const std::vector<std::string> &f, const std::string &where, dwo_file_record *rec)
{
    const bool replace = f[0] == kReplaceWord;
    const dwo_record_kind *kind = replace ? dwo_record_kind_find(FILE_OP_ADD)
                                          : dwo_record_kind_by_token(f[0]);
    const op_fields *op = nullptr;
    for (const op_fields &w : kOpFields) {
        if (kind != nullptr && w.operate == kind->code) {
            op = &w;
        }
    }
    if (op == nullptr) {
        return pack_fail("%s: unknown operation '%s'", where.c_str(), f[0].c_str());
    }
    const size_t min_fields = replace ? 5 : op->min_fields;
    const size_t max_fields = replace ? 5 : op->max_fields;
    if (f.size() < min_fields || f.size() > max_fields ||
        (op->operate == FILE_OP_MODIFY && f.size() == 5)) {
        return pack_fail("%s: wrong number of fields for '%s' (see --help)", where.c_str(),
                         f[0].c_str());
    }
    rec->operate = op->operate;
    rec->name = f[1];
    if (rec->name.empty() || rec->name[0] != '/') {
        return pack_fail("%s: '%s' is not an absolute device path", where.c_str(),
                         rec->name.c_str());
    }
    switch (op->operate) {
        case FILE_OP_LINK:
            rec->link_target = f[2];
            return 0;
        case FILE_OP_DELETE_LINK:
            return 0;
        case FILE_OP_OWNER:
            if (!parse_id(f[2], &rec->old_size) || !parse_id(f[3], &rec->old_checksum) ||
                !owner_type(f[4], &rec->new_checksum)) {
                return pack_fail("%s: owner DEVPATH UID GID file|dir|link [MODE]", where.c_str());
            }
            if (f.size() == 6) {
                rec->mode = f[5];
            }
            return 0;
        case FILE_OP_XATTR:
            if (!owner_type(f[2], &rec->new_checksum) || rec->new_checksum == FILE_OWNER_LINK ||
                f[3].empty() || f[3][0] == '=') {
                return pack_fail("%s: xattr DEVPATH file|dir ATTRIBUTE=HEX (or ATTRIBUTE alone "
                                 "to remove it)",
                                 where.c_str());
            }
            rec->link_target = f[3];
            rec->old_size = f[3].find('=') == std::string::npos ? FILE_XATTR_REMOVE : FILE_XATTR_SET;
            return 0;
        default:
            break;
    }
    if (f.size() > 2) {
        rec->mode = f[2];
    }
    if (f.size() > 3) {
        std::vector<uint8_t> data;
        if (!read_host_file(f[3], &data)) {
            return pack_fail("%s: cannot read %s: %s", where.c_str(), f[3].c_str(),
                             strerror(errno));
        }
        rec->data = std::move(data);
    }
    if (f.size() == 4 || replace) {
        // Whole new content: an add, or a modify written by the add flow (old size and checksum 0).
        rec->new_checksum = calc_buffer_checksum(rec->data.data(), rec->data.size());
    }
    if (replace) {
        // A changed file that travels whole: the add names the file it replaces.
        std::vector<uint8_t> old_data;
        if (!read_host_file(f[4], &old_data) || old_data.size() > 0xFFFFFFFFu) {
            return pack_fail("%s: cannot read %s", where.c_str(), f[4].c_str());
        }
        rec->old_size = static_cast<uint32_t>(old_data.size());
        rec->old_checksum = calc_buffer_checksum(old_data.data(), old_data.size());
    } else if (f.size() == 6) {
        std::vector<uint8_t> old_data, new_data;
        if (!read_host_file(f[4], &old_data) || !read_host_file(f[5], &new_data)) {
            return pack_fail("%s: cannot read %s or %s", where.c_str(), f[4].c_str(), f[5].c_str());
        }
        if (old_data.empty() || old_data.size() > 0xFFFFFFFFu) {
            return pack_fail("%s: the old file %s must hold 1 byte to 4 GiB", where.c_str(),
                             f[4].c_str());
        }
        rec->old_size = static_cast<uint32_t>(old_data.size());
        rec->old_checksum = calc_buffer_checksum(old_data.data(), old_data.size());
        rec->new_checksum = calc_buffer_checksum(new_data.data(), new_data.size());
        if (!patch_reproduces(old_data, rec->data, new_data)) {
            return pack_fail("%s: the patch %s does not turn %s into %s", where.c_str(),
                             f[3].c_str(), f[4].c_str(), f[5].c_str());
        }
    }
    return 0;
}

}  // namespace

namespace {

struct apply_args {
    const char *old_path;
    const char *new_path;
    const char *patch_path;
};

int run_applier(void *p)
{
    const apply_args *a = static_cast<const apply_args *>(p);
    return dwo_fota_applypatch(a->old_path, a->new_path, a->patch_path);
}

}  // namespace

int pack_apply(int argc, char **argv)
{
    pack_args a;
    if (int rc = pack_parse_args("apply", argc, argv, {{"--verbose", "-v", false}}, &a); rc != 0) {
        return rc;
    }
    if (a.positional.size() != 3) {
        return pack_fail("apply needs OLD NEW PATCH (try 'dwo_fota_pack help apply')");
    }
    use_host_paths();
    apply_args args{a.positional[0], a.positional[1], a.positional[2]};
    std::string reason;
    if (pack_quiet_call(a.has("--verbose"), run_applier, &args, &reason) != 0) {
        pack_fail("apply: the patch %s was refused: %s", args.patch_path, reason.c_str());
        return 1;
    }
    return 0;
}

void pack_apply_help(FILE *out)
{
    fprintf(out,
            "usage: dwo_fota_pack apply OLD NEW PATCH [--verbose]\n\n"
            "Applies the patch PATCH (BSDIFF40, or DWOPAT02 with bzip2 or xz streams) to the\n"
            "host file OLD with the agent's own patch\n"
            "applier and writes the result to NEW. Exit status 0 on success (nothing is\n"
            "printed), 1 when the patch was refused (the reason is one line on standard error;\n"
            "NEW is then left as it was).\n"
            "  --verbose  show the applier's own messages on standard error\n");
}

int pack_rootfs(int argc, char **argv)
{
    pack_args a;
    if (int rc = pack_parse_args("rootfs", argc, argv, {{"--output", "-o", true}}, &a); rc != 0) {
        return rc;
    }
    if (a.positional.size() > 1) {
        return pack_fail("rootfs: unexpected argument '%s' (try 'dwo_fota_pack help rootfs')",
                         a.positional[1]);
    }
    std::string out_path = a.get("--output") != nullptr ? a.get("--output") : "";
    std::string manifest = a.positional.empty() ? "" : a.positional[0];
    if (out_path.empty() || manifest.empty()) {
        return pack_fail("rootfs needs -o ENTRYFILE MANIFEST (try 'dwo_fota_pack rootfs --help')");
    }
    use_host_paths();
    std::ifstream in(manifest);
    if (!in) {
        return pack_fail("cannot read %s: %s", manifest.c_str(), strerror(errno));
    }
    std::vector<uint8_t> entry;
    uint32_t count = 0;
    std::string line;
    std::vector<std::string> fields;
    for (int line_no = 1; std::getline(in, line); ++line_no) {
        const std::string where = manifest + ":" + std::to_string(line_no);
        if (!split_fields(line, &fields)) {
            return pack_fail("%s: unterminated quote or trailing backslash", where.c_str());
        }
        if (fields.empty() || fields[0][0] == '#') {
            continue;
        }
        dwo_file_record rec;
        if (int rc = build_record(fields, where, &rec); rc != 0) {
            return rc;
        }
        if (dwo_file_record_encode(rec, &entry) != 0) {
            return pack_fail("%s: the name must be at most %d bytes and the mode at most %d",
                             where.c_str(), FILE_HEAD_NAME_LEN - 1, FILE_HEAD_MODE_LEN - 1);
        }
        ++count;
    }
    if (out_path == "-") {
        // The entry is the stream on standard output; the count goes to standard error.
        if (write_output("-", entry) != 0) {
            return pack_fail("rootfs: cannot write to standard output: %s", strerror(errno));
        }
        fprintf(stderr, "%u\n", count);
        return 0;
    }
    if (!write_host_file(out_path, entry)) {
        return pack_fail("cannot write %s", out_path.c_str());
    }
    printf("%u\n", count);
    return 0;
}

void pack_rootfs_help(FILE *out)
{
    fprintf(out,
            "usage: dwo_fota_pack rootfs -o ENTRYFILE MANIFEST\n\n"
            "Builds the data of a root file system entry: one file_head record per manifest\n"
            "line, in order, written to ENTRYFILE. Prints the number of records, the entry's\n"
            "file_count, e.g. for 'dwo_fota_pack create ... rootfs=ENTRYFILE,file_count=N'.\n\n"
            "Manifest: one record per line; empty lines and lines starting with # are skipped.\n"
            "Fields are separated by blanks or tabs; a field may be put in double quotes, and a\n"
            "backslash takes the next character literally (\"/etc/my file\", /etc/my\\ file).\n"
            "DEVPATH is the absolute path on the device, MODE the text given to chmod (at most 7\n"
            "characters, e.g. 755 or u+x); the other files are host files.\n\n"
            "  add        DEVPATH MODE CONTENT          write CONTENT as the new file\n"
            "  modify     DEVPATH MODE PATCH OLD NEW    patch the live file: PATCH (BSDIFF40,\n"
            "                                           e.g. made by bsdiff OLD NEW PATCH) must\n"
            "                                           turn OLD into NEW; the old size and the\n"
            "                                           old/new checksums come from OLD and NEW\n"
            "  modify     DEVPATH MODE CONTENT          replace the live file by CONTENT (old\n"
            "                                           size and checksum 0: the add flow)\n"
            "  delete     DEVPATH                       remove the file\n"
            "  add_dir    DEVPATH MODE                  create the directory (with parents)\n"
            "  modify_dir DEVPATH MODE                  change the directory's permissions\n"
            "  delete_dir DEVPATH                       remove the directory and its contents\n"
            "  replace    DEVPATH MODE CONTENT OLD      write CONTENT in place of the file OLD\n"
            "                                           (a changed file that travels whole)\n"
            "  link       DEVPATH TARGET                make or re-point the symbolic link\n"
            "  delete_link DEVPATH                      remove the symbolic link\n"
            "  owner      DEVPATH UID GID TYPE [MODE]   owner and group (and mode) of the path;\n"
            "                                           TYPE file, dir or link, what it must be\n"
            "  xattr      DEVPATH TYPE ATTR=HEX         set an extended attribute (TYPE file or\n"
            "                                           dir); ATTR alone removes it\n"
            "The kinds link, delete_link and owner need an agent with the capability 'links',\n"
            "xattr one with 'xattrs'.\n");
}
