// dwo_fota_pack list: a package's header, entries and the agent's verdict.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "dwo_fota_deflate.h"
#include "dwo_partitions.h"
#include "dwo_patch_format.h"
#include "host/dwo_patch_codec.h"
#include "host/package_writer.h"
#include "host/manifest_writer.h"
#include "pack_commands.h"
#include "pack_json.h"
#include "pack_manifest_listing.h"
#include "pack_release.h"
#include "pack_simdev.h"
#include "qel_common.h"
#include "qel_file_package.h"
#include "qel_fota_dua_verify.h"
#include "qel_log_message.h"
#include "pack_util.h"

#include <algorithm>

#include "dwo_fota_record_kinds.h"
#include "dwo_fota_rootfs.h"

namespace {

// Exit status of list for a package the agent would refuse (errors are 2, as pack_fail gives).
constexpr int kRejected = 1;

}  // namespace

void pack_list_help(FILE *out)
{
    fprintf(out,
            "usage: dwo_fota_pack list PKG [--version V] [--key PUB] [--old DIR] [--files]\n"
            "                          [--json]\n"
            "\n"
            "Names the layout of the package (full: the update package; compact: the layout\n"
            "'split' takes apart) and shows its header and every entry: name, type (manifest,\n"
            "patch, gzip image, records, program, data), size, offset, image_size, file_count.\n"
            "For a full-layout package it also gives the verdict of the checks dwo_fota_reco\n"
            "verify makes: mark, checksum and entry bounds. The version is shown; with\n"
            "--version V it is also compared, as the agent compares it with the installed\n"
            "version. A manifest is shown with each of its checks (layout and head digest, entry\n"
            "digests, signature); with --key PUB the signature is checked against that public\n"
            "key, as a device holding it would, and a package without a valid signature by it\n"
            "is rejected. Checksums are shown in hexadecimal.\n"
            "\n"
            "  --old DIR  also what a device holding the release in the folder DIR decides\n"
            "           at verify, by the agent's own rules (as 'validate' asks it): DIR's\n"
            "           dwo_version is the version compared (unless --version is given),\n"
            "           the version file must be there, the signature is required where\n"
            "           the release holds a key; a refusal names the rule. Without --old,\n"
            "           the device's key and version file are not consulted.\n"
            "  --files  decode the root file system records: operation, path, mode, sizes\n"
            "  --json   the same as one JSON object on standard output\n"
            "\n"
            "Exit status: 0 the package passes, 1 the agent would refuse it, 2 an error.\n");
}

namespace {

// The kind's token as list --files writes it ("modify_dir"), "unknown" for a code no kind has.
std::string op_name(uint32_t op)
{
    const dwo_record_kind *k = dwo_record_kind_find(op);
    return k == nullptr ? "unknown" : dwo_record_kind_token(*k);
}

// The codec of a patch from its first bytes (at most a header's worth) and its whole size:
// "bsdiff40", "xz", "xz/xz/bzip2" ..., or "bad header".
std::string patch_codec(const uint8_t *head, size_t n, uint64_t size)
{
    // Eight bytes are enough to know this mark, so it is tested before the length check below,
    // which would call a very short bsdiff patch a bad header.
    if (n >= 8 && memcmp(head, "BSDIFF40", 8) == 0) {
        return "bsdiff40";
    }
    dwo_patch2_header h;
    const char *why = nullptr;
    // The length test has to come first: the decoder is told the size of the whole patch, not how
    // many bytes head really holds, so it cannot notice a short head by itself.
    if (n < DWO_PATCH2_HEADER_SIZE || dwo_patch2_header_decode(head, size, &h, &why) != 0) {
        return "bad header";
    }
    // Only the format flag and the three stream codecs are filled in here, as the label is all
    // that is wanted from the summary.
    dwo_patch_summary sum;
    sum.format2 = true;
    for (int i = 0; i < 3; ++i) {
        sum.codec[i] = h.stream[i].codec;
    }
    return dwo_patch_codec_label(sum);
}

struct record_row {
    std::string op;
    std::string codec;    // of a modify or deflate record's patch
    std::string rebuilt;  // a deflate record: how the device rebuilds the compressed file
    std::string name;
    std::string mode;
    uint32_t data_len = 0;
    uint32_t old_size = 0;
    uint32_t old_checksum = 0;
    uint32_t new_checksum = 0;
};

// The file_head records of an entry's data; false (with what was decoded) when the data end
// inside a record.
bool decode_records(const std::vector<uint8_t> &data, uint32_t count, std::vector<record_row> *out)
{
    size_t at = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (data.size() - at < FILE_HEAD_SIZE) {
            return false;
        }
        file_head h;
        file_head_decode(data.data() + at, &h);
        at += FILE_HEAD_SIZE;
        record_row r;
        r.op = op_name(h.operate);
        r.name.assign(h.name, text_width(h.name, FILE_HEAD_NAME_LEN));
        // A changed file written whole is an add record that names the file it replaces (old
        // size and checksum, which the agent does not read for an add).
        if (h.operate == FILE_OP_ADD && (h.old_size != 0 || h.old_checksum != 0)) {
            r.op = "replace";
        }
        if (std::string target; h.operate == FILE_OP_LINK && file_head_link_target(h, &target)) {
            r.name += " -> " + target;
        }
        if (h.operate == FILE_OP_OWNER) {
            r.name += " (owner " + std::to_string(h.old_size) + ":" +
                      std::to_string(h.old_checksum) + ")";
        }
        if (std::string text; h.operate == FILE_OP_XATTR && file_head_link_target(h, &text)) {
            r.name += h.old_size == FILE_XATTR_REMOVE ? " (remove " + text + ")" : " (" + text + ")";
        }
        r.mode.assign(h.mode, text_width(h.mode, FILE_HEAD_MODE_LEN));
        r.data_len = carries_data(h.operate) ? h.data_len : 0;
        r.old_size = h.old_size;
        r.old_checksum = h.old_checksum;
        r.new_checksum = h.new_checksum;
        if (data.size() - at < r.data_len) {
            return false;
        }
        if (h.operate == FILE_OP_MODIFY) {
            r.codec = patch_codec(data.data() + at,
                                  std::min<size_t>(r.data_len, DWO_PATCH2_HEADER_SIZE), r.data_len);
        }
        if (h.operate == FILE_OP_DEFLATE) {
            dwo_deflate_desc d;
            size_t patch_at = 0;
            std::string why;
            if (dwo_deflate_desc_decode(data.data() + at, r.data_len, &d, &patch_at, &why) != 0) {
                r.rebuilt = "cannot be rebuilt: " + why;
            } else {
                r.rebuilt = dwo_deflate_desc_label(d);
                if (d.form == DWO_DEFLATE_CHOICES) {
                    r.rebuilt += std::string(", description patch ") +
                                 patch_codec(data.data() + at + d.choices_patch_at,
                                             std::min<size_t>(d.choices_patch_len,
                                                              DWO_PATCH2_HEADER_SIZE),
                                             d.choices_patch_len);
                }
                r.codec = patch_codec(data.data() + at + patch_at,
                                      std::min<size_t>(r.data_len - patch_at,
                                                       DWO_PATCH2_HEADER_SIZE),
                                      r.data_len - patch_at);
            }
        }
        at += r.data_len;
        out->push_back(r);
    }
    return true;
}

const char *entry_type(const std::string &name, const file_info &e, const uint8_t *head, size_t n)
{
    if (name == "manifest") {
        return "manifest";
    }
    const dwo_partition *part = dwo_partition_find(name.c_str());
    if ((part != nullptr && part->part_type == 2) || e.file_count > 0) {  // file systems
        return "records";
    }
    if (n >= 8 && (memcmp(head, "BSDIFF40", 8) == 0 || dwo_patch2_is_magic(head, n))) {
        return "patch";
    }
    if (n >= 2 && head[0] == 0x1f && head[1] == 0x8b) {
        return "gzip image";
    }
    if (part != nullptr && part->kind == dwo_part_kind::recovery) {
        return "program";
    }
    return "data";
}

// One row of the entry table. pack_list collects all rows before it prints the first, so a read
// error during the walk ends the command without half a listing. records_ok starts as true and
// changes only when decode_records has run.
struct listed_entry {
    file_info e;
    std::string name;
    std::string type;
    std::string codec;  // patches
    bool inside = false;
    bool records_ok = true;
    std::vector<record_row> records;
};

// The machine-readable code of the agent's verdict (docs/json.md).
const char *verdict_code(dwo_package_verdict v)
{
    // Both version verdicts, for the length and for the text, share one code, so a JSON reader can
    // tell them apart only by the verdict text that goes with it.
    switch (v) {
        case DWO_PACKAGE_OK:
            return "ok";
        case DWO_PACKAGE_SHORT_HEADER:
            return "short_header";
        case DWO_PACKAGE_BAD_MAGIC:
            return "bad_mark";
        case DWO_PACKAGE_READ_ERROR:
            return "read_error";
        case DWO_PACKAGE_BAD_CHECKSUM:
            return "checksum_mismatch";
        case DWO_PACKAGE_VERSION_LENGTH:
        case DWO_PACKAGE_VERSION_TEXT:
            return "version_mismatch";
        case DWO_PACKAGE_SHORT_TABLE:
            return "short_table";
        case DWO_PACKAGE_ENTRY_PAST_END:
            return "entry_past_end";
        case DWO_PACKAGE_NEGATIVE_COUNT:
            return "negative_count";
    }
    return "unknown";
}

// What list was asked.
struct list_request {
    options o;
    const char *path = nullptr;
    std::string old_version;  // the --old release's version, compared when --version is not given
};

// A compact-layout package: its table only.
struct compact_listing {
    int32_t filetotal = 0;
    std::vector<compact_file_info> entries;
};

// A full-layout package (or a file that is neither): header, entries, manifest and verdict.
struct full_listing {
    dwo_package_check_result r;
    uint32_t want = 0;  // the checksum the header should hold
    std::vector<listed_entry> entries;
    bool table_short = false;
    bool manifest_checked = false;
    manifest_listing manifest;
    bool device_checked = false;
    std::string device_refusal;  // "" when the --old release's device accepts the package
    std::string verdict;         // "ok", "rejected: ..."
    const char *code = "ok";
    int status = 0;
};

struct list_result {
    pack_layout layout = pack_layout::unknown;
    uint64_t length = 0;
    compact_listing compact;
    full_listing full;
};

// ---- parse ------------------------------------------------------------------------------------

int parse_request(int argc, char **argv, list_request *q)
{
    options &o = q->o;
    if (int rc = parse_options("list", argc, argv, "vkfjO", &o); rc != 0) {
        return rc;
    }
    if (o.positional.size() != 1) {
        return pack_fail_as("usage", "list: expected one package (list PKG [--version V])");
    }
    q->path = o.positional[0];
    // The key and the release first: a listing followed by an error about either would read as
    // a verdict.
    if (o.key != nullptr) {
        uint8_t raw[DWO_ED25519_KEY_LEN];
        std::string err;
        if (dwo_public_key_load(o.key, raw, &err) != 0) {
            return pack_fail_as("key", "list: %s", err.c_str());
        }
    }
    if (o.old_release != nullptr) {
        struct stat st;
        if (stat(o.old_release, &st) != 0 || !S_ISDIR(st.st_mode)) {
            return pack_fail_as("not_release_folder", "list: %s is not a release folder",
                                o.old_release);
        }
        release_version v;
        std::string err;
        if (pack_read_release_version(o.old_release, &v, &err) != 0) {
            return pack_fail_as("version", "list: %s", err.c_str());
        }
        if (o.version == nullptr && v.present) {
            q->old_version = v.value;
            o.version = q->old_version.c_str();
        }
    }
    return 0;
}

// ---- run --------------------------------------------------------------------------------------

int read_compact(const char *path, FILE *f, compact_listing *c)
{
    uint8_t head[QEL_COMPACT_HEADER_SIZE];
    if (fread(head, 1, sizeof head, f) != sizeof head) {
        return pack_fail_as("cannot_read", "list: cannot read %s: %s", path, strerror(errno));
    }
    c->filetotal = static_cast<int32_t>(le32_get(head + 4));
    for (int32_t i = 0; i < c->filetotal; ++i) {
        uint8_t raw[QEL_COMPACT_ENTRY_SIZE];
        if (fread(raw, 1, sizeof raw, f) != sizeof raw) {
            return pack_fail_as("cannot_read", "list: cannot read %s: %s", path, strerror(errno));
        }
        compact_file_info e;
        compact_file_info_decode(raw, &e);
        c->entries.push_back(e);
    }
    return 0;
}

// The entries of the table, each with its type (and codec, records with --files).
int read_entries(const list_request &q, FILE *f, full_listing *l)
{
    for (int32_t i = 0; i < l->r.head.filetotal; ++i) {
        uint8_t raw[QEL_FULL_ENTRY_SIZE];
        if (fseeko(f, QEL_FULL_HEADER_SIZE + off_t{QEL_FULL_ENTRY_SIZE} * i, SEEK_SET) != 0 ||
            fread(raw, 1, sizeof raw, f) < sizeof raw) {
            l->table_short = true;
            break;
        }
        listed_entry le;
        file_info_decode(raw, &le.e);
        le.name.assign(le.e.name, text_width(le.e.name, QEL_FULL_NAME_LEN));
        le.inside = dwo_package_entry_in_bounds(le.e, l->r.length);
        uint8_t head[DWO_PATCH2_HEADER_SIZE] = {};
        size_t got = 0;
        if (le.inside && fseeko(f, le.e.offset, SEEK_SET) == 0) {
            got = fread(head, 1, std::min<size_t>(sizeof head, le.e.size), f);
        }
        le.type = entry_type(le.name, le.e, head, got);
        if (le.type == "patch") {
            le.codec = patch_codec(head, got, le.e.size);
        }
        if (q.o.files && le.type == "records" && le.inside) {
            std::vector<uint8_t> data(le.e.size);
            if (fseeko(f, le.e.offset, SEEK_SET) != 0 ||
                fread(data.data(), 1, data.size(), f) != data.size()) {
                return pack_fail_as("cannot_read", "list: cannot read %s: %s", q.path,
                                    strerror(errno));
            }
            le.records_ok = decode_records(data, le.e.file_count, &le.records);
        }
        l->entries.push_back(std::move(le));
    }
    return 0;
}

// What a device holding the --old release decides at verify, on a simulated device laid out
// from it in a scratch folder. 0, or the exit status of a reported error.
int device_check(const list_request &q, full_listing *l)
{
    const std::string root = simdev_temp_dir("dwo_fota_list");
    if (root.empty()) {
        return pack_fail_as("scratch", "list: cannot create a scratch folder: %s",
                            strerror(errno));
    }
    simdev_layout dev;
    std::string err;
    std::vector<uint8_t> bytes;
    int rc = 0;
    if (simdev_lay_out(q.o.old_release, "", root, &dev, &err) != 0) {
        rc = pack_fail_as("release_layout", "list: %s", err.c_str());
    } else if (!simdev_read(q.path, &bytes) ||
               write_output((root + QEL_DUA_DELTA_PACKAGE).c_str(), bytes) != 0) {
        rc = pack_fail_as("scratch", "list: cannot copy %s into the simulated device", q.path);
    } else {
        const char *saved = getenv("DWO_FOTA_ROOT");
        const std::string saved_value = saved != nullptr ? saved : "";
        setenv("DWO_FOTA_ROOT", root.c_str(), 1);
        l->device_checked = true;
        l->device_refusal = pack_device_refusal(q.o.old_release);
        if (saved != nullptr) {
            setenv("DWO_FOTA_ROOT", saved_value.c_str(), 1);
        } else {
            unsetenv("DWO_FOTA_ROOT");
        }
    }
    simdev_remove_tree(root);
    return rc;
}

// The agent's checks of a full-layout package, its manifest's, and with --old the device's.
int run_full(const list_request &q, FILE *f, full_listing *l)
{
    dwo_package_check_result &r = l->r;
    const int version_len = q.o.version != nullptr ? static_cast<int>(strlen(q.o.version)) : 0;
    (void)dwo_package_check(f, q.o.version, version_len, &r);
    if (r.verdict == DWO_PACKAGE_READ_ERROR) {
        return pack_fail_as("cannot_read", "list: cannot read %s: %s", q.path, strerror(errno));
    }
    if (r.verdict == DWO_PACKAGE_SHORT_HEADER) {
        l->code = verdict_code(r.verdict);
        l->status = kRejected;
        return 0;
    }
    // The agent sums only after a good mark; the listing shows the sum either way.
    uint32_t sum = r.sum;
    if (!r.checksum_done) {
        sum = 0;
        if (fseek(f, QEL_FULL_HEADER_SIZE, SEEK_SET) != 0 ||
            dwo_package_stream_sum(f, &sum) != 0) {
            return pack_fail_as("cannot_read", "list: cannot read %s: %s", q.path,
                                strerror(errno));
        }
    }
    l->want = 0u - sum;
    if (int rc = read_entries(q, f, l); rc != 0) {
        return rc;
    }
    // The manifest is checked once the package passes the agent's checks (or a key is given).
    l->manifest_checked = r.verdict == DWO_PACKAGE_OK || q.o.key != nullptr;
    if (l->manifest_checked) {
        if (int rc = manifest_listing_run(f, r.length, q.o.key, &l->manifest); rc != 0) {
            return rc;
        }
    }
    if (r.verdict != DWO_PACKAGE_OK) {
        l->verdict = std::string("rejected: ") + dwo_package_verdict_text(r.verdict);
        if (r.bad_entry >= 0) {
            l->verdict += " (entry " + std::to_string(r.bad_entry) + ")";
        }
        l->code = verdict_code(r.verdict);
        l->status = kRejected;
        return 0;
    }
    if (l->manifest.verdict != 0) {
        l->verdict = "rejected: manifest";
        l->code = "manifest_refused";
        l->status = l->manifest.verdict;
        return 0;
    }
    if (q.o.old_release != nullptr) {
        if (int rc = device_check(q, l); rc != 0) {
            return rc;
        }
        if (!l->device_refusal.empty()) {
            l->verdict = "rejected: refused by the device";
            l->code = "device_refuses";
            l->status = kRejected;
            return 0;
        }
    }
    l->verdict = "ok";
    return 0;
}

int run_list(const list_request &q, list_result *res)
{
    unique_file f(fopen(q.path, "rb"));
    if (!f) {
        return pack_fail_as("cannot_read", "list: cannot open %s: %s", q.path, strerror(errno));
    }
    struct stat st;
    if (fstat(fileno(f.get()), &st) != 0) {
        return pack_fail_as("cannot_read", "list: cannot read %s: %s", q.path, strerror(errno));
    }
    if (S_ISDIR(st.st_mode)) {
        return pack_fail_as("cannot_read", "list: %s is a folder, not a package", q.path);
    }
    res->length = static_cast<uint64_t>(st.st_size);
    res->layout = detect_layout(f.get(), res->length);
    if (res->layout == pack_layout::compact) {
        return read_compact(q.path, f.get(), &res->compact);
    }
    return run_full(q, f.get(), &res->full);
}

// ---- render -----------------------------------------------------------------------------------

void json_head(json_writer &j, const list_request &q, uint64_t length, const char *layout)
{
    j.begin_object().key("schema").num(PACK_JSON_SCHEMA).key("command").str("list");
    j.key("package").str(q.path, strlen(q.path)).key("length").unum(length);
    j.key("layout").str(layout);
}

void render_compact_json(const list_request &q, const list_result &res)
{
    json_writer j;
    json_head(j, q, res.length, "compact");
    j.key("filetotal").num(res.compact.filetotal).key("entries").begin_array();
    for (const compact_file_info &e : res.compact.entries) {
        j.begin_object().key("name").str(e.name, QEL_COMPACT_NAME_LEN);
        j.key("size").unum(e.size).key("offset").num(e.offset).end_object();
    }
    j.end_array().key("verdict").begin_object().key("code").str("not_update_package");
    j.key("text").str("not an update package (compact layout)").end_object();
    json_print_line(j.end_object());
}

void render_compact_text(const list_request &q, const list_result &res)
{
    const compact_listing &c = res.compact;
    printf("package:    %s (%" PRIu64 " bytes)\n", q.path, res.length);
    printf(
        "layout:     compact (taken apart by 'split'; not an update package: dwo_fota_reco "
        "verify refuses it)\n");
    printf("filetotal:  %d\n", c.filetotal);
    printf("  %-4s %-32s %10s %10s\n", "#", "name", "size", "offset");
    for (size_t i = 0; i < c.entries.size(); ++i) {
        printf("  %-4zu %-32.*s %10u %10d\n", i, text_width(c.entries[i].name, QEL_COMPACT_NAME_LEN),
               c.entries[i].name, c.entries[i].size, c.entries[i].offset);
    }
}

void json_records(json_writer &j, const listed_entry &le)
{
    j.key("records_complete").boolean(le.records_ok).key("records").begin_array();
    for (const record_row &rr : le.records) {
        j.begin_object().key("op").str(rr.op).key("path").str(rr.name).key("mode").str(rr.mode);
        j.key("data_len").unum(rr.data_len).key("old_size").unum(rr.old_size);
        j.key("old_checksum").hex32(rr.old_checksum).key("new_checksum").hex32(rr.new_checksum);
        if (!rr.codec.empty()) {
            j.key("codec").str(rr.codec);
        }
        if (!rr.rebuilt.empty()) {
            j.key("rebuilt").str(rr.rebuilt);
        }
        j.end_object();
    }
    j.end_array();
}

void json_device(json_writer &j, const list_request &q, const full_listing &l)
{
    if (q.o.old_release == nullptr) {
        return;
    }
    j.key("device");
    if (!l.device_checked) {
        j.null();
        return;
    }
    j.begin_object().key("release").str(q.o.old_release);
    j.key("accepted").boolean(l.device_refusal.empty());
    j.key("text").str(l.device_refusal.empty() ? "a device holding " +
                                                     std::string(q.o.old_release) +
                                                     " accepts the package at verify"
                                               : l.device_refusal);
    j.end_object();
}

void render_full_json(const list_request &q, const list_result &res)
{
    const full_listing &l = res.full;
    const head_info &h = l.r.head;
    json_writer j;
    if (l.r.verdict == DWO_PACKAGE_SHORT_HEADER) {
        json_head(j, q, l.r.length, "unknown");
        j.key("verdict").begin_object().key("code").str(l.code);
        j.key("text").str(std::string("rejected: ") + dwo_package_verdict_text(l.r.verdict));
        json_print_line(j.end_object().end_object());
        return;
    }
    json_head(j, q, l.r.length, res.layout == pack_layout::full ? "full" : "unknown");
    j.key("magic").hex32(h.magic).key("mark_ok").boolean(h.magic == QEL_PACKAGE_MAGIC);
    j.key("version").str(h.version, static_cast<size_t>(text_width(h.version, QEL_FULL_VERSION_LEN)));
    if (q.o.version != nullptr) {
        j.key("version_matches")
            .boolean(dwo_package_version_compare(h, q.o.version,
                                                 static_cast<int>(strlen(q.o.version))) == 0);
    }
    const uint32_t crc = static_cast<uint32_t>(h.crc);
    j.key("crc").hex32(crc).key("computed_crc").hex32(l.want).key("crc_ok").boolean(l.want == crc);
    j.key("filetotal").num(h.filetotal).key("entries").begin_array();
    for (const listed_entry &le : l.entries) {
        j.begin_object().key("name").str(le.name).key("type").str(le.type);
        j.key("size").unum(le.e.size).key("offset").unum(le.e.offset);
        j.key("image_size").num(le.e.image_size).key("file_count").unum(le.e.file_count);
        j.key("in_bounds").boolean(le.inside);
        if (!le.codec.empty()) {
            j.key("codec").str(le.codec);
        }
        if (q.o.files && le.type == "records") {
            json_records(j, le);
        }
        j.end_object();
    }
    j.end_array().key("table_complete").boolean(!l.table_short).key("manifest");
    if (l.manifest_checked) {
        manifest_listing_json(j, l.manifest);
    } else {
        j.null();
    }
    json_device(j, q, l);
    const std::string text = l.code == std::string("device_refuses") ? l.device_refusal : l.verdict;
    j.key("verdict").begin_object().key("code").str(l.code).key("text").str(text).end_object();
    json_print_line(j.end_object());
}

void print_records(const listed_entry &le)
{
    printf("       %-10s %-6s %10s %10s %10s %10s  %s\n", "operation", "mode", "data", "old size",
           "old sum", "new sum", "path");
    for (const record_row &rr : le.records) {
        printf("       %-10s %-6s %10u %10u 0x%08x 0x%08x  %s%s%s\n", rr.op.c_str(),
               rr.mode.empty() ? "-" : rr.mode.c_str(), rr.data_len, rr.old_size, rr.old_checksum,
               rr.new_checksum, rr.name.c_str(), rr.codec.empty() ? "" : "  (patch: ",
               rr.codec.empty() ? "" : (rr.codec + ")").c_str());
        if (!rr.rebuilt.empty()) {
            printf("       %-10s rebuilt from its content: %s\n", "", rr.rebuilt.c_str());
        }
    }
    if (!le.records_ok) {
        printf("       (the data end inside record %zu of %u)\n", le.records.size() + 1,
               le.e.file_count);
    }
}

void render_full_text(const list_request &q, const list_result &res)
{
    const full_listing &l = res.full;
    const head_info &h = l.r.head;
    printf("package:    %s (%" PRIu64 " bytes)\n", q.path, l.r.length);
    if (l.r.verdict == DWO_PACKAGE_SHORT_HEADER) {
        printf("layout:     unknown\n");
        printf("header:     short (%" PRIu64 " of %d bytes)\n", l.r.length, QEL_FULL_HEADER_SIZE);
        printf("verdict:    rejected: %s\n", dwo_package_verdict_text(l.r.verdict));
        return;
    }
    printf("layout:     %s\n", res.layout == pack_layout::full
                                   ? "full (an update package)"
                                   : "full, by its header (its table does not fit the file)");
    printf("mark:       0x%08x %s\n", h.magic, h.magic == QEL_PACKAGE_MAGIC ? "ok" : "bad");
    const int vlen = text_width(h.version, QEL_FULL_VERSION_LEN);
    printf("version:    \"%.*s\"", vlen, h.version);
    if (q.o.version != nullptr) {
        const int cmp = dwo_package_version_compare(h, q.o.version,
                                                    static_cast<int>(strlen(q.o.version)));
        printf(" %s \"%s\"", cmp == 0 ? "matches" : "differs from", q.o.version);
    }
    printf("\n");
    const uint32_t crc = static_cast<uint32_t>(h.crc);
    printf("crc:        0x%08x, computed 0x%08x %s\n", crc, l.want,
           l.want == crc ? "ok" : "mismatch");
    printf("filetotal:  %d%s\n", h.filetotal, h.filetotal < 0 ? " (negative)" : "");
    if (h.filetotal > 0) {
        printf("  %-4s %-20s %-10s %10s %10s %10s %10s  %s\n", "#", "name", "type", "size",
               "offset", "image_size", "file_count", "bounds");
    }
    for (size_t i = 0; i < l.entries.size(); ++i) {
        const listed_entry &le = l.entries[i];
        printf("  %-4zu %-20s %-10s %10u %10u %10d %10u  %s%s%s\n", i, le.name.c_str(),
               le.type.c_str(), le.e.size, le.e.offset, le.e.image_size, le.e.file_count,
               le.inside ? "ok" : "past end", le.codec.empty() ? "" : "  codec ",
               le.codec.c_str());
        if (q.o.files && le.type == "records") {
            print_records(le);
        }
    }
    if (l.table_short) {
        printf("  (the table ends after %zu of %d entries)\n", l.entries.size(), h.filetotal);
    }
    if (l.manifest_checked) {
        manifest_listing_text(stdout, l.manifest);
    }
    if (l.device_checked) {
        printf("device:     %s\n", l.device_refusal.empty()
                                       ? ("a device holding " + std::string(q.o.old_release) +
                                          " accepts the package at verify")
                                             .c_str()
                                       : l.device_refusal.c_str());
    }
    printf("verdict:    %s\n", l.verdict.c_str());
}

}  // namespace

int pack_list(int argc, char **argv)
{
    list_request q;
    if (int rc = parse_request(argc, argv, &q); rc != 0) {
        return rc;
    }
    list_result res;
    if (int rc = run_list(q, &res); rc != 0) {
        return rc;
    }
    if (res.layout == pack_layout::compact) {
        q.o.json ? render_compact_json(q, res) : render_compact_text(q, res);
        return 0;
    }
    q.o.json ? render_full_json(q, res) : render_full_text(q, res);
    return res.full.status;
}
