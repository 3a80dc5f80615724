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
            "usage: dwo_fota_pack list PKG [--version V] [--key PUB] [--files] [--json]\n"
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
    if (n >= 8 && memcmp(head, "BSDIFF40", 8) == 0) {
        return "bsdiff40";
    }
    dwo_patch2_header h;
    const char *why = nullptr;
    if (n < DWO_PATCH2_HEADER_SIZE || dwo_patch2_header_decode(head, size, &h, &why) != 0) {
        return "bad header";
    }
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

int list_compact(const char *path, FILE *f, uint64_t length, const options &o)
{
    uint8_t head[QEL_COMPACT_HEADER_SIZE];
    if (fread(head, 1, sizeof head, f) != sizeof head) {
        return pack_fail_as("cannot_read", "list: cannot read %s: %s", path, strerror(errno));
    }
    const int32_t n = static_cast<int32_t>(le32_get(head + 4));
    std::vector<compact_file_info> entries;
    for (int32_t i = 0; i < n; ++i) {
        uint8_t raw[QEL_COMPACT_ENTRY_SIZE];
        if (fread(raw, 1, sizeof raw, f) != sizeof raw) {
            return pack_fail_as("cannot_read", "list: cannot read %s: %s", path, strerror(errno));
        }
        compact_file_info e;
        compact_file_info_decode(raw, &e);
        entries.push_back(e);
    }
    if (o.json) {
        printf("{\"schema\": %d, \"command\": \"list\", \"package\": %s, \"length\": %" PRIu64
               ", \"layout\": \"compact\", \"filetotal\": %d, \"entries\": [",
               PACK_JSON_SCHEMA, json_text(path, strlen(path)).c_str(), length, n);
        for (size_t i = 0; i < entries.size(); ++i) {
            printf("%s{\"name\": %s, \"size\": %u, \"offset\": %d}", i ? ", " : "",
                   json_text(entries[i].name, QEL_COMPACT_NAME_LEN).c_str(), entries[i].size,
                   entries[i].offset);
        }
        printf(
            "], \"verdict\": {\"code\": \"not_update_package\", \"text\": \"not an update "
            "package (compact layout)\"}}\n");
        return 0;
    }
    printf("package:    %s (%" PRIu64 " bytes)\n", path, length);
    printf(
        "layout:     compact (taken apart by 'split'; not an update package: dwo_fota_reco "
        "verify refuses it)\n");
    printf("filetotal:  %d\n", n);
    printf("  %-4s %-32s %10s %10s\n", "#", "name", "size", "offset");
    for (size_t i = 0; i < entries.size(); ++i) {
        printf("  %-4zu %-32.*s %10u %10d\n", i, text_width(entries[i].name, QEL_COMPACT_NAME_LEN),
               entries[i].name, entries[i].size, entries[i].offset);
    }
    return 0;
}

}  // namespace

int pack_list(int argc, char **argv)
{
    options o;
    if (int rc = parse_options("list", argc, argv, "vkfj", &o); rc != 0) {
        return rc;
    }
    if (o.positional.size() != 1) {
        return pack_fail_as("usage", "list: expected one package (list PKG [--version V])");
    }
    const char *path = o.positional[0];
    // The key first: a listing followed by an error about the key would read as a verdict.
    if (o.key != nullptr) {
        uint8_t raw[DWO_ED25519_KEY_LEN];
        std::string err;
        if (dwo_public_key_load(o.key, raw, &err) != 0) {
            return pack_fail_as("key", "list: %s", err.c_str());
        }
    }
    unique_file f(fopen(path, "rb"));
    if (!f) {
        return pack_fail_as("cannot_read", "list: cannot open %s: %s", path, strerror(errno));
    }
    struct stat st;
    if (fstat(fileno(f.get()), &st) != 0) {
        return pack_fail_as("cannot_read", "list: cannot read %s: %s", path, strerror(errno));
    }
    if (S_ISDIR(st.st_mode)) {
        return pack_fail_as("cannot_read", "list: %s is a folder, not a package", path);
    }
    const pack_layout layout = detect_layout(f.get(), static_cast<uint64_t>(st.st_size));
    if (layout == pack_layout::compact) {
        return list_compact(path, f.get(), static_cast<uint64_t>(st.st_size), o);
    }
    dwo_package_check_result r;
    int version_len = o.version != nullptr ? static_cast<int>(strlen(o.version)) : 0;
    (void)dwo_package_check(f.get(), o.version, version_len, &r);
    if (r.verdict == DWO_PACKAGE_READ_ERROR) {
        return pack_fail_as("cannot_read", "list: cannot read %s: %s", path, strerror(errno));
    }
    if (r.verdict == DWO_PACKAGE_SHORT_HEADER) {
        if (o.json) {
            printf("{\"schema\": %d, \"command\": \"list\", \"package\": %s, \"length\": %" PRIu64
                   ", \"layout\": \"unknown\", \"verdict\": {\"code\": \"%s\", \"text\": "
                   "\"rejected: %s\"}}\n",
                   PACK_JSON_SCHEMA, json_text(path, strlen(path)).c_str(), r.length,
                   verdict_code(r.verdict), dwo_package_verdict_text(r.verdict));
            return kRejected;
        }
        printf("package:    %s (%" PRIu64 " bytes)\n", path, r.length);
        printf("layout:     unknown\n");
        printf("header:     short (%" PRIu64 " of %d bytes)\n", r.length, QEL_FULL_HEADER_SIZE);
        printf("verdict:    rejected: %s\n", dwo_package_verdict_text(r.verdict));
        return kRejected;
    }
    const head_info &h = r.head;
    // The agent sums only after a good mark; the listing shows the sum either way.
    uint32_t sum = r.sum;
    if (!r.checksum_done) {
        sum = 0;
        if (fseek(f.get(), QEL_FULL_HEADER_SIZE, SEEK_SET) != 0 ||
            dwo_package_stream_sum(f.get(), &sum) != 0) {
            return pack_fail_as("cannot_read", "list: cannot read %s: %s", path, strerror(errno));
        }
    }
    const uint32_t want = 0u - sum;
    const uint32_t crc = static_cast<uint32_t>(h.crc);
    int vlen = text_width(h.version, QEL_FULL_VERSION_LEN);

    std::vector<listed_entry> entries;
    bool table_short = false;
    for (int32_t i = 0; i < h.filetotal; ++i) {
        uint8_t raw[QEL_FULL_ENTRY_SIZE];
        if (fseeko(f.get(), QEL_FULL_HEADER_SIZE + off_t{QEL_FULL_ENTRY_SIZE} * i, SEEK_SET) != 0 ||
            fread(raw, 1, sizeof raw, f.get()) < sizeof raw) {
            table_short = true;
            break;
        }
        listed_entry le;
        file_info_decode(raw, &le.e);
        le.name.assign(le.e.name, text_width(le.e.name, QEL_FULL_NAME_LEN));
        le.inside = dwo_package_entry_in_bounds(le.e, r.length);
        uint8_t head[DWO_PATCH2_HEADER_SIZE] = {};
        size_t got = 0;
        if (le.inside && fseeko(f.get(), le.e.offset, SEEK_SET) == 0) {
            got = fread(head, 1, std::min<size_t>(sizeof head, le.e.size), f.get());
        }
        le.type = entry_type(le.name, le.e, head, got);
        if (le.type == "patch") {
            le.codec = patch_codec(head, got, le.e.size);
        }
        if (o.files && le.type == "records" && le.inside) {
            std::vector<uint8_t> data(le.e.size);
            if (fseeko(f.get(), le.e.offset, SEEK_SET) != 0 ||
                fread(data.data(), 1, data.size(), f.get()) != data.size()) {
                return pack_fail_as("cannot_read", "list: cannot read %s: %s", path,
                                    strerror(errno));
            }
            le.records_ok = decode_records(data, le.e.file_count, &le.records);
        }
        entries.push_back(std::move(le));
    }
    std::string verdict = "ok";
    if (r.verdict != DWO_PACKAGE_OK) {
        verdict = std::string("rejected: ") + dwo_package_verdict_text(r.verdict);
        if (r.bad_entry >= 0) {
            verdict += " (entry " + std::to_string(r.bad_entry) + ")";
        }
    }

    // The manifest is checked once the package passes the agent's checks (or a key is given).
    const bool check_manifest = r.verdict == DWO_PACKAGE_OK || o.key != nullptr;
    auto final_verdict = [&](int manifest_verdict) {
        if (r.verdict != DWO_PACKAGE_OK) {
            return kRejected;
        }
        verdict = manifest_verdict == 0 ? "ok" : "rejected: manifest";
        return manifest_verdict;
    };

    if (o.json) {
        std::string manifest_json = "null";
        int manifest_verdict = 0;
        if (check_manifest) {
            manifest_verdict = pack_list_manifest(f.get(), r.length, o.key, &manifest_json);
            if (manifest_verdict > kRejected) {
                return manifest_verdict;
            }
        }
        const int status = final_verdict(manifest_verdict);
        printf("{\"schema\": %d, \"command\": \"list\", \"package\": %s, \"length\": %" PRIu64
               ", \"layout\": \"%s\", ",
               PACK_JSON_SCHEMA, json_text(path, strlen(path)).c_str(), r.length,
               layout == pack_layout::full ? "full" : "unknown");
        printf("\"magic\": \"0x%08x\", \"mark_ok\": %s, \"version\": %s, ", h.magic,
               h.magic == QEL_PACKAGE_MAGIC ? "true" : "false",
               json_text(h.version, static_cast<size_t>(vlen)).c_str());
        if (o.version != nullptr) {
            printf("\"version_matches\": %s, ",
                   dwo_package_version_compare(h, o.version, version_len) == 0 ? "true" : "false");
        }
        printf("\"crc\": \"0x%08x\", \"computed_crc\": \"0x%08x\", \"crc_ok\": %s, ", crc, want,
               want == crc ? "true" : "false");
        printf("\"filetotal\": %d, \"entries\": [", h.filetotal);
        for (size_t i = 0; i < entries.size(); ++i) {
            const listed_entry &le = entries[i];
            printf(
                "%s{\"name\": %s, \"type\": \"%s\", \"size\": %u, \"offset\": %u, "
                "\"image_size\": %d, \"file_count\": %u, \"in_bounds\": %s",
                i ? ", " : "", json_text(le.name).c_str(), le.type.c_str(), le.e.size, le.e.offset,
                le.e.image_size, le.e.file_count, le.inside ? "true" : "false");
            if (!le.codec.empty()) {
                printf(", \"codec\": %s", json_text(le.codec).c_str());
            }
            if (o.files && le.type == "records") {
                printf(", \"records_complete\": %s, \"records\": [",
                       le.records_ok ? "true" : "false");
                for (size_t k = 0; k < le.records.size(); ++k) {
                    const record_row &rr = le.records[k];
                    printf(
                        "%s{\"op\": \"%s\", \"path\": %s, \"mode\": %s, \"data_len\": %u, "
                        "\"old_size\": %u, \"old_checksum\": \"0x%08x\", "
                        "\"new_checksum\": \"0x%08x\"",
                        k ? ", " : "", rr.op.c_str(), json_text(rr.name).c_str(),
                        json_text(rr.mode).c_str(), rr.data_len, rr.old_size, rr.old_checksum,
                        rr.new_checksum);
                    if (!rr.codec.empty()) {
                        printf(", \"codec\": %s", json_text(rr.codec).c_str());
                    }
                    if (!rr.rebuilt.empty()) {
                        printf(", \"rebuilt\": %s", json_text(rr.rebuilt).c_str());
                    }
                    printf("}");
                }
                printf("]");
            }
            printf("}");
        }
        const char *code = r.verdict != DWO_PACKAGE_OK ? verdict_code(r.verdict)
                           : manifest_verdict != 0     ? "manifest_refused"
                                                       : "ok";
        printf(
            "], \"table_complete\": %s, \"manifest\": %s, \"verdict\": {\"code\": \"%s\", "
            "\"text\": %s}}\n",
            table_short ? "false" : "true", manifest_json.c_str(), code,
            json_text(verdict).c_str());
        return status;
    }

    printf("package:    %s (%" PRIu64 " bytes)\n", path, r.length);
    printf("layout:     %s\n", layout == pack_layout::full
                                   ? "full (an update package)"
                                   : "full, by its header (its table does not fit the file)");
    printf("mark:       0x%08x %s\n", h.magic, h.magic == QEL_PACKAGE_MAGIC ? "ok" : "bad");
    printf("version:    \"%.*s\"", vlen, h.version);
    if (o.version != nullptr) {
        int cmp = dwo_package_version_compare(h, o.version, version_len);
        printf(" %s \"%s\"", cmp == 0 ? "matches" : "differs from", o.version);
    }
    printf("\n");
    printf("crc:        0x%08x, computed 0x%08x %s\n", crc, want, want == crc ? "ok" : "mismatch");
    printf("filetotal:  %d%s\n", h.filetotal, h.filetotal < 0 ? " (negative)" : "");
    if (h.filetotal > 0) {
        printf("  %-4s %-20s %-10s %10s %10s %10s %10s  %s\n", "#", "name", "type", "size",
               "offset", "image_size", "file_count", "bounds");
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        const listed_entry &le = entries[i];
        printf("  %-4zu %-20s %-10s %10u %10u %10d %10u  %s%s%s\n", i, le.name.c_str(),
               le.type.c_str(), le.e.size, le.e.offset, le.e.image_size, le.e.file_count,
               le.inside ? "ok" : "past end", le.codec.empty() ? "" : "  codec ",
               le.codec.c_str());
        if (o.files && le.type == "records") {
            printf("       %-10s %-6s %10s %10s %10s %10s  %s\n", "operation", "mode", "data",
                   "old size", "old sum", "new sum", "path");
            for (const record_row &rr : le.records) {
                printf("       %-10s %-6s %10u %10u 0x%08x 0x%08x  %s%s%s\n", rr.op.c_str(),
                       rr.mode.empty() ? "-" : rr.mode.c_str(), rr.data_len, rr.old_size,
                       rr.old_checksum, rr.new_checksum, rr.name.c_str(),
                       rr.codec.empty() ? "" : "  (patch: ", rr.codec.empty() ? "" : (rr.codec + ")").c_str());
                if (!rr.rebuilt.empty()) {
                    printf("       %-10s rebuilt from its content: %s\n", "", rr.rebuilt.c_str());
                }
            }
            if (!le.records_ok) {
                printf("       (the data end inside record %zu of %u)\n", le.records.size() + 1,
                       le.e.file_count);
            }
        }
    }
    if (table_short) {
        printf("  (the table ends after %zu of %d entries)\n", entries.size(), h.filetotal);
    }
    int manifest_verdict = 0;
    if (check_manifest) {
        manifest_verdict = pack_list_manifest(f.get(), r.length, o.key, nullptr);
        if (manifest_verdict > kRejected) {
            return manifest_verdict;
        }
    }
    const int status = final_verdict(manifest_verdict);
    printf("verdict:    %s\n", verdict.c_str());
    return status;
}
