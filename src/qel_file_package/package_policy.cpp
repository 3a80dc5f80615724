// Package policy (dwo_package_policy.h): reading a package's manifest, the one pass that sums and
// hashes it, and the checks that decide whether the device takes it.
#include "dwo_package_policy.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string_view>

#include "dwo_fota_features.h"
#include "dwo_partitions.h"
#include "manifest_fields.h"
#include "qel_common.h"
#include "qel_fota_dua_verify.h"

using namespace dwo_manifest_fields;

namespace {

// A name that fills the whole field has no terminating zero, so the length stops at
// QEL_FULL_NAME_LEN instead of running on into the next field.
std::string entry_name(const file_info &e)
{
    return std::string(e.name, strnlen(e.name, QEL_FULL_NAME_LEN));
}

// The other entries' data back to back after the table, in table order, and the manifest's data
// last in the file.
bool layout_ok(const dwo_package_manifest &pm, uint64_t length, std::string *o_why)
{
    // Callers must pass a table with at least the manifest in it, because table[0] is read below.
    // The sums are made in 64 bits so that large sizes cannot wrap. With three table entries,
    // entry 1 must start at the header size plus three entry sizes, and entry 2 at that offset
    // plus entry 1's size.
    uint64_t pos = QEL_FULL_HEADER_SIZE + uint64_t{QEL_FULL_ENTRY_SIZE} * pm.table.size();
    for (size_t i = 1; i < pm.table.size(); ++i) {
        if (pm.table[i].offset != pos) {
            *o_why = "entry " + entry_name(pm.table[i]) + " does not start where the entry " +
                     "before it ends (offset " + std::to_string(pm.table[i].offset) +
                     ", expected " + std::to_string(pos) + ")";
            return false;
        }
        pos += pm.table[i].size;
    }
    const file_info &m = pm.table[0];
    // The two conditions together account for every byte up to `length`: no gap before the
    // manifest's data, and nothing after them. The offset is widened before the size is added, so
    // the sum cannot wrap round to a matching length.
    if (m.offset != pos || uint64_t{m.offset} + m.size != length) {
        *o_why = "the manifest's data do not follow the last entry and end the file";
        return false;
    }
    return true;
}

// Reads a small device file whole. 1 with its bytes, 0 when it does not exist, -1 (*o_why)
// when it cannot be read or is larger than `max`.
int read_small_file(const char *device_path, size_t max, std::vector<uint8_t> *o_text,
                    std::string *o_why)
{
    // Cleared first so that an ENOENT left by an earlier call is not taken for a missing file,
    // which callers treat differently from an unreadable one.
    errno = 0;
    unique_file f(qel_fopen(device_path, "rb"));
    if (!f) {
        if (errno == ENOENT) {
            return 0;
        }
        return fail_why(o_why, std::string(device_path) + " cannot be read: " + strerror(errno));
    }
    // One byte more than allowed is asked for, so the read itself shows an oversized file. With
    // max 64 the buffer holds 65 bytes: a 64-byte file passes, and a longer one gives got = 65 and
    // is refused.
    o_text->assign(max + 1, 0);
    const size_t got = fread(o_text->data(), 1, o_text->size(), f.get());
    if (ferror(f.get()) != 0) {
        return fail_why(o_why, std::string(device_path) + " cannot be read: " + strerror(errno));
    }
    if (got > max) {
        return fail_why(
            o_why, std::string(device_path) + " is larger than " + std::to_string(max) + " bytes");
    }
    o_text->resize(got);
    return 1;
}

// The text without blanks, tabs and line ends around it.
std::string_view trimmed(const uint8_t *text, size_t len)
{
    // The result points into the caller's bytes, so it must be copied or used before they change.
    // Text of blanks alone gives an empty view.
    std::string_view v(reinterpret_cast<const char *>(text), len);
    const size_t b = v.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) {
        return {};
    }
    return v.substr(b, v.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

// Takes the whole text, not just its first line, as the number once the outer blanks are gone: "
// 7\n" gives 7. A value such as 4294967296 fits the 64-bit result but fails the range test, and
// *o_value may then already be written, so use it only when 0 is returned.
int dwo_security_version_parse(const uint8_t *text, size_t len, uint64_t *o_value,
                               std::string *o_why)
{
    const std::string v(trimmed(text, len));
    if (!parse_decimal(v, o_value) || *o_value > UINT32_MAX) {
        return fail_why(o_why, "it does not hold one decimal integer from 0 to 4294967295");
    }
    return 0;
}

int dwo_device_type_parse(const uint8_t *text, size_t len, std::string *o_value, std::string *o_why)
{
    std::string_view v(reinterpret_cast<const char *>(text), len);
    // Without a newline, find gives npos and substr keeps the whole text, so a file with no final
    // line end works too. Of "abc \r\nxyz" only "abc" remains after trimming.
    v = v.substr(0, v.find('\n'));
    const std::string line(trimmed(reinterpret_cast<const uint8_t *>(v.data()), v.size()));
    if (!plain_word(line, DWO_DEVICE_TYPE_MAX)) {
        return fail_why(o_why, "its first line is not one word of 1 to " +
                                   std::to_string(DWO_DEVICE_TYPE_MAX) + " printable characters");
    }
    *o_value = line;
    return 0;
}

// Two questions in order: is the package at least as new as the installed security version, and is
// it made for this device type. A null manifest is allowed and stands for a package without one.
// The manifest's values are taken as they are, so its signature and digests have to be checked
// beforehand, as dwo_package_integrity_verdict does.
int dwo_package_release_check(const dwo_manifest *i_manifest, std::string *o_why)
{
    std::vector<uint8_t> text;
    std::string why;
    uint64_t installed = 0;
    int rc = read_small_file(DWO_SECURITY_VERSION_FILE, 64, &text, &why);
    // A missing file gives rc 0 and leaves `installed` at 0, so no package falls below it. A file
    // that exists but does not parse is turned into rc -1 and refused like an unreadable one;
    // otherwise a damaged file would switch the rollback check off.
    if (rc > 0 && dwo_security_version_parse(text.data(), text.size(), &installed, &why) != 0) {
        why = std::string(DWO_SECURITY_VERSION_FILE) + ": " + why;
        rc = -1;
    }
    if (rc < 0) {
        return fail_why(o_why, "the installed security version is unknown (" + why +
                                   "): every package is refused");
    }
    // A package without a manifest counts as version 0 and so passes only while the installed
    // version is 0. Equal versions pass: with 5 installed, a target of 5 is taken and 4 is
    // refused.
    const uint64_t target = i_manifest != nullptr ? i_manifest->security_version : 0;
    if (target < installed) {
        return fail_why(o_why, "the package installs security version " + std::to_string(target) +
                                   (i_manifest == nullptr ? " (it has no manifest)" : "") +
                                   ", below the installed release's " + std::to_string(installed) +
                                   ": no rollback");
    }
    // A package that names no device type fits every device, and the device's own type file is
    // then not read at all.
    if (i_manifest == nullptr || i_manifest->device_type.empty()) {
        return 0;
    }
    std::string device_type;
    rc = read_small_file(DWO_DEVICE_TYPE_FILE, 256, &text, &why);
    // Unlike the security version, a missing file is a refusal here: the package asks for a
    // certain type and nothing shows that this device is of it.
    if (rc == 0) {
        return fail_why(o_why, "the package is made for the device type " +
                                   i_manifest->device_type + ", and this device names none (" +
                                   DWO_DEVICE_TYPE_FILE + " is missing)");
    }
    // The parse runs only after a successful read, so `why` holds the reason of whichever of the
    // two failed.
    if (rc < 0 || dwo_device_type_parse(text.data(), text.size(), &device_type, &why) != 0) {
        return fail_why(o_why, std::string("the device type of this device is unknown (") +
                                   DWO_DEVICE_TYPE_FILE + ": " + why + ")");
    }
    if (device_type != i_manifest->device_type) {
        return fail_why(o_why, "the package is made for the device type " +
                                   i_manifest->device_type + ", this device is " + device_type);
    }
    return 0;
}

// Reads in three steps: the header with the first entry, the rest of the table, then the
// manifest's text. A result of 0 does not mean that a manifest was found; callers must look at
// has_manifest. The stream is left wherever the last read ended, so it has to be repositioned
// before dwo_package_scan.
int dwo_package_manifest_read(FILE *package, uint64_t length, dwo_package_manifest *o_pm,
                              std::string *o_why)
{
    *o_pm = {};
    dwo_package_manifest &pm = *o_pm;
    pm.length = length;
    // A file too short for one entry, or one that cannot be read this far, is reported as having
    // no manifest rather than as an error.
    if (length < QEL_FULL_HEADER_SIZE + QEL_FULL_ENTRY_SIZE || fseeko(package, 0, SEEK_SET) != 0) {
        return 0;
    }
    pm.head.resize(QEL_FULL_HEADER_SIZE + QEL_FULL_ENTRY_SIZE);
    if (fread(pm.head.data(), 1, pm.head.size(), package) != pm.head.size()) {
        return 0;
    }
    file_info first;
    file_info_decode(pm.head.data() + QEL_FULL_HEADER_SIZE, &first);
    if (strncmp(first.name, DWO_MANIFEST_ENTRY_NAME, QEL_FULL_NAME_LEN) != 0) {
        pm.head.clear();
        return 0;
    }
    // From here on each failure returns -1 with has_manifest already set, so a package with a
    // broken manifest is not mistaken for one without a manifest, which is held to fewer checks.
    pm.has_manifest = true;
    head_info h;
    head_info_decode(pm.head.data(), &h);
    // The count comes from the file, so it is bounded before it is used to size the table buffers
    // below.
    if (h.filetotal < 1 || h.filetotal > DWO_MANIFEST_MAX_ENTRIES) {
        return fail_why(o_why, "the entry count " + std::to_string(h.filetotal) +
                                   " cannot be right for a package with a manifest (1 to " +
                                   std::to_string(DWO_MANIFEST_MAX_ENTRIES) + ")");
    }
    const size_t table_end =
        QEL_FULL_HEADER_SIZE + QEL_FULL_ENTRY_SIZE * static_cast<size_t>(h.filetotal);
    if (table_end > length) {
        return fail_why(o_why, "the entry table is cut short");
    }
    const size_t have = pm.head.size();
    pm.head.resize(table_end);
    // The stream still stands right after the first entry, so the read carries on from there. With
    // a single entry nothing is left to read.
    if (table_end > have &&
        fread(pm.head.data() + have, 1, table_end - have, package) != table_end - have) {
        return fail_why(o_why, "the entry table cannot be read");
    }
    pm.table.resize(static_cast<size_t>(h.filetotal));
    for (size_t i = 0; i < pm.table.size(); ++i) {
        file_info_decode(pm.head.data() + QEL_FULL_HEADER_SIZE + QEL_FULL_ENTRY_SIZE * i,
                         &pm.table[i]);
    }
    const file_info &m = pm.table[0];
    // Size and bounds are tested before the buffer is made, so a false size in the table cannot
    // cause a huge allocation or a read past the end.
    if (m.size > DWO_MANIFEST_MAX_SIZE) {
        return fail_why(o_why, "manifest is " + std::to_string(m.size) + " bytes, more than the " +
                                   std::to_string(DWO_MANIFEST_MAX_SIZE) + " allowed");
    }
    if (!dwo_package_entry_in_bounds(m, length)) {
        return fail_why(o_why, "the manifest's data reach past the end of the file");
    }
    // The raw text is kept in pm next to the parsed manifest because the signature is checked over
    // these bytes later.
    pm.text.resize(m.size);
    if (fseeko(package, static_cast<off_t>(m.offset), SEEK_SET) != 0 ||
        (m.size > 0 && fread(pm.text.data(), 1, m.size, package) != m.size)) {
        return fail_why(o_why, "the manifest cannot be read");
    }
    return dwo_manifest_parse(pm.text.data(), pm.text.size(), &pm.manifest, o_why);
}

// Needs a pm that dwo_package_manifest_read filled with success and has_manifest set: the table
// must hold the manifest's entry, or `size() - 1` below would wrap. The signature comes first,
// then the header and table, then names, sizes and requirements. The entries' data are not looked
// at here; dwo_package_entries_check compares them after the scan.
int dwo_package_manifest_check(const dwo_package_manifest &pm, const dwo_device_key &key,
                               std::string *o_why)
{
    const dwo_manifest &m = pm.manifest;
    // A key that is there but cannot be used refuses the package. Treating it as absent would let
    // unsigned packages in as soon as the key file is damaged.
    if (key.present && !key.usable) {
        return fail_why(o_why, key.why);
    }
    // Without a key on the device this whole step is skipped, and signed and unsigned packages
    // alike go on to the digest checks.
    if (key.usable) {
        uint8_t want_id[DWO_KEY_ID_LEN];
        dwo_key_id(key.raw, want_id);
        if (!m.is_signed) {
            return fail_why(o_why, "the package is not signed, and the device holds the key " +
                                       dwo_hex(want_id, DWO_KEY_ID_LEN));
        }
        // Comparing the ids first only gives a clearer reason for a wrong key. What decides is the
        // signature check below, made with the device's own key and not with anything from the
        // package.
        if (memcmp(want_id, m.key_id, DWO_KEY_ID_LEN) != 0) {
            return fail_why(o_why, "the package is signed by the key " +
                                       dwo_hex(m.key_id, DWO_KEY_ID_LEN) +
                                       ", the device's key is " + dwo_hex(want_id, DWO_KEY_ID_LEN));
        }
        if (!dwo_manifest_signature_ok(m, pm.text.data(), key.raw)) {
            return fail_why(o_why, "the manifest's signature is not valid for the key " +
                                       dwo_hex(want_id, DWO_KEY_ID_LEN));
        }
    }
    // The digest runs over the header as dwo_manifest_head_bytes gives it and then the raw entry
    // table, the manifest's own entry included. A changed name, offset or size in the table
    // therefore shows up here, before the table is relied on below.
    uint8_t head68[QEL_FULL_HEADER_SIZE];
    dwo_manifest_head_bytes(pm.head.data(), head68);
    dwo_sha256_ctx ctx;
    dwo_digest head{};
    dwo_sha256_init(&ctx);
    dwo_sha256_update(&ctx, head68, sizeof head68);
    dwo_sha256_update(&ctx, pm.head.data() + QEL_FULL_HEADER_SIZE,
                      pm.head.size() - QEL_FULL_HEADER_SIZE);
    dwo_sha256_final(&ctx, &head);
    if (!(head == m.head)) {
        return fail_why(o_why,
                        "the header or the entry table differs from the manifest's head "
                        "digest");
    }
    // dwo_package_scan hashes entries only when this same layout holds, so the later data check
    // depends on it.
    if (!layout_ok(pm, pm.length, o_why)) {
        return -1;
    }
    if (m.entries.size() != pm.table.size() - 1) {
        // Every manifest name is unique; the table is checked against it name by name below.
        if (m.entries.size() > pm.table.size() - 1) {
            // This search only finds a better message. If the manifest names a, b and c and the
            // table has a and b, c is reported by name; other mismatches are left to the checks
            // below.
            for (const dwo_manifest_item &i : m.entries) {
                bool found = false;
                for (size_t t = 1; t < pm.table.size() && !found; ++t) {
                    found = entry_name(pm.table[t]) == i.name;
                }
                if (!found) {
                    return fail_why(o_why, "the manifest names the entry " + i.name +
                                               ", which the package does not have");
                }
            }
        }
    }
    for (size_t t = 1; t < pm.table.size(); ++t) {
        const std::string name = entry_name(pm.table[t]);
        // Duplicates must be refused for the count comparison below to mean anything. With a and b
        // in the manifest and a twice in the table, both counts are 2 and each table name is
        // found, yet b is missing. The nested loop stays small because the entry count is capped
        // when the table is read.
        for (size_t u = 1; u < t; ++u) {
            if (entry_name(pm.table[u]) == name) {
                return fail_why(o_why, "the package has two entries named " + name);
            }
        }
        const dwo_manifest_item *i = dwo_manifest_find(m.entries, name.c_str());
        if (i == nullptr) {
            return fail_why(o_why, "the entry " + name + " is not in the manifest");
        }
        if (i->size != pm.table[t].size) {
            return fail_why(o_why, "the entry " + name + " is " + std::to_string(pm.table[t].size) +
                                       " bytes, the manifest " + "says " + std::to_string(i->size));
        }
    }
    // By now the table's names are distinct and all known to the manifest, so equal counts mean
    // that both hold the same set of names.
    if (m.entries.size() != pm.table.size() - 1) {
        return fail_why(o_why, "the manifest names entries the package does not have");
    }
    for (const std::string &c : m.requires_caps) {
        if (!dwo_feature_known(c)) {
            return fail_why(o_why, "the package requires " + c +
                                       ", which this agent does not have (it reads: " +
                                       dwo_features_list() + ")");
        }
    }
    // Only the presence of a recovery entry is tested here. Whether this agent knows the listed
    // features is left to dwo_manifest_recovery_requires_check.
    if (!m.recovery_requires.empty() &&
        dwo_manifest_find(m.entries, dwo_partition_name(dwo_part_kind::recovery)) == nullptr) {
        return fail_why(o_why,
                        "the manifest's recovery_requires needs a recovery entry, and the "
                        "package has none");
    }
    head_info h;
    head_info_decode(pm.head.data(), &h);
    const std::string header_version(h.version, strnlen(h.version, QEL_FULL_VERSION_LEN));
    if (header_version != m.base_version) {
        return fail_why(o_why, "the header's version " + header_version +
                                   " differs from the manifest's base_version " + m.base_version);
    }
    return 0;
}

// Chooses the rules by whether there is a manifest. A package without one passes only on a device
// with no key at all, since it has nowhere to carry a signature.
int dwo_package_trust_check(const dwo_package_manifest &pm, const dwo_device_key &key,
                            std::string *o_why)
{
    if (pm.has_manifest) {
        return dwo_package_manifest_check(pm, key, o_why);
    }
    if (key.present && !key.usable) {
        return fail_why(o_why, key.why);
    }
    if (key.usable) {
        return fail_why(o_why,
                        "the package has no manifest, and the device holds a public "
                        "key: only signed packages are accepted");
    }
    return 0;
}

// Stops at the first feature this agent does not know and names it. An empty list passes.
int dwo_manifest_recovery_requires_check(const dwo_manifest &m, std::string *o_why)
{
    for (const std::string &c : m.recovery_requires) {
        if (!dwo_feature_known(c)) {
            return fail_why(o_why, "the package's update_system entries require " + c +
                                       ", which this agent does not have (it reads: " +
                                       dwo_features_list() + ")");
        }
    }
    return 0;
}

// Reads from the stream's current position to the end, and counts that position as the end of the
// header, so the caller must place it there first. *io_sum carries the sum in and out.
// *o_entry_sha is indexed like the table, with slot 0 (the manifest) never hashed; it stays empty
// when nothing was hashed, which dwo_package_entries_check refuses.
int dwo_package_scan(FILE *package, const dwo_package_manifest *pm, uint32_t *io_sum,
                     std::vector<dwo_digest> *o_entry_sha)
{
    // One block for the whole process: the pass runs in constant memory.
    alignas(64) static uint8_t block[kScanBlock];
    (void)posix_fadvise(fileno(package), 0, 0, POSIX_FADV_SEQUENTIAL);
    o_entry_sha->clear();
    // The entry regions in file order; hashed only when they lie back to back as the layout
    // requires (otherwise the layout check refuses the package anyway).
    std::string ignored;
    const bool hash = pm != nullptr && pm->has_manifest && pm->table.size() >= 1 &&
                      layout_ok(*pm, pm->length, &ignored);
    dwo_sha256_ctx ctx;
    // Starts at 1 because table[0] is the manifest, whose data lie behind all the others.
    size_t region = 1;  // table index of the entry being hashed
    uint64_t region_left = 0;
    if (hash) {
        o_entry_sha->resize(pm->table.size());
    }
    auto start_region = [&]() {
        dwo_sha256_init(&ctx);
        region_left = pm->table[region].size;
    };
    auto finish_region = [&]() {
        dwo_sha256_final(&ctx, &(*o_entry_sha)[region]);
        ++region;
    };
    uint64_t pos = QEL_FULL_HEADER_SIZE;
    const uint64_t table_end =
        hash ? QEL_FULL_HEADER_SIZE + uint64_t{QEL_FULL_ENTRY_SIZE} * pm->table.size() : 0;
    // A table with only the manifest has no region to hash, and indexing it at 1 would read past
    // its end.
    if (hash && region < pm->table.size()) {
        start_region();
    }
    uint32_t sum = *io_sum;
    for (;;) {
        size_t got = fread(block, 1, sizeof block, package);
        sum = dwo_package_byte_sum(block, got, sum);
        // Feed the part of the block that lies in entry data to the current entries.
        size_t at = 0;
        // Table bytes count for the sum but belong to no entry, so hashing starts behind them. If
        // 300 table bytes remain and the block holds 1000, `at` becomes 300; if the table covers
        // the whole block, `at` equals `got` and the loop below does not run.
        if (hash && pos < table_end) {
            at = static_cast<size_t>(std::min<uint64_t>(table_end - pos, got));
        }
        while (hash && at < got && region < pm->table.size()) {
            // One block can end one entry and hold others. With 10 bytes left of the current
            // entry, a next entry of 15 and 30 bytes in the block, it takes 10, then 15, and the
            // last 5 go to the entry after that or, behind the last entry, are manifest data and
            // only summed. An entry of size 0 takes nothing and is finished at once, so the loop
            // still advances.
            size_t take = static_cast<size_t>(std::min<uint64_t>(region_left, got - at));
            if (take > 0) {
                dwo_sha256_update(&ctx, block + at, take);
            }
            at += take;
            region_left -= take;
            if (region_left == 0) {
                finish_region();
                if (region < pm->table.size()) {
                    start_region();
                }
            }
        }
        pos += got;
        // A short read means the end of the file or an error; ferror tells them apart at the
        // return. A file that ends exactly with a block takes one more read of 0 bytes.
        if (got < sizeof block) {
            break;
        }
    }
    // Entries of size 0 at the very end are finished without data.
    while (hash && region < pm->table.size() && region_left == 0 && !ferror(package)) {
        // The loop above stops when a block is used up, so an empty entry that starts exactly
        // there has not had its turn. An entry cut short by the end of the file still has
        // region_left above 0 and is not finished here.
        finish_region();
        if (region < pm->table.size()) {
            start_region();
        }
    }
    *io_sum = sum;
    // *io_sum is written even when reading failed, so the sum counts only if 0 is returned.
    return ferror(package) != 0 ? -1 : 0;
}

// entry_sha must come from a scan made with this same pm, as both are walked with one index. Slot
// 0 is left out because the manifest holds no digest of itself.
int dwo_package_entries_check(const dwo_package_manifest &pm,
                              const std::vector<dwo_digest> &entry_sha, std::string *o_why)
{
    // The scan leaves the vector empty when it did not hash, so the sizes differ and the package
    // is refused instead of passing unchecked.
    if (entry_sha.size() != pm.table.size()) {
        return fail_why(o_why, "the entries' data could not be hashed");
    }
    for (size_t t = 1; t < pm.table.size(); ++t) {
        const std::string name = entry_name(pm.table[t]);
        const dwo_manifest_item *i = dwo_manifest_find(pm.manifest.entries, name.c_str());
        if (i == nullptr || !(i->sha == entry_sha[t])) {
            return fail_why(o_why,
                            "the data of the entry " + name + " differ from the manifest's digest");
        }
    }
    return 0;
}

// Takes the results of the earlier read and scan and touches no file itself. The order sets which
// reason is reported: an unusable key, then a failed manifest read, then trust, and last the
// entries' data, whose digests are compared only once the manifest holding them has passed.
int dwo_package_integrity_check(const dwo_package_manifest &pm, int read_rc,
                                const std::string &read_why,
                                const std::vector<dwo_digest> &entry_sha, const dwo_device_key &key,
                                std::string *o_why)
{
    if (key.present && !key.usable) {
        return fail_why(o_why, key.why);
    }
    if (read_rc != 0) {
        return fail_why(o_why, read_why);
    }
    if (dwo_package_trust_check(pm, key, o_why) != 0 ||
        (pm.has_manifest && dwo_package_entries_check(pm, entry_sha, o_why) != 0)) {
        return -1;
    }
    return 0;
}

// Release and device type are judged only after the integrity check, so a version number from an
// altered manifest is not used. On success *o_why carries a line describing the package, or is
// emptied when there is no manifest; it is not a sign of failure.
int dwo_package_integrity_verdict(const dwo_package_manifest &pm, int read_rc,
                                  const std::string &read_why,
                                  const std::vector<dwo_digest> &entry_sha, std::string *o_why)
{
    dwo_device_key key;
    dwo_device_key_load(&key);
    if (dwo_package_integrity_check(pm, read_rc, read_why, entry_sha, key, o_why) != 0 ||
        dwo_package_release_check(pm.has_manifest ? &pm.manifest : nullptr, o_why) != 0) {
        return -1;
    }
    if (!pm.has_manifest) {
        o_why->clear();  // checked exactly as a package without a manifest always was
        return 0;
    }
    *o_why = "package manifest ok: " + std::to_string(pm.manifest.entries.size()) +
             " entries and the head digest match";
    // With a usable key this point is reached only after the signature was verified and the key
    // ids matched, so the id in the manifest is the device's own.
    if (key.usable) {
        *o_why += ", signed by the device's key " + dwo_hex(pm.manifest.key_id, DWO_KEY_ID_LEN);
    } else {
        *o_why += pm.manifest.is_signed ? ", signature not checked (no public key installed)"
                                        : ", unsigned";
    }
    *o_why += "; installs " + pm.manifest.target_version;
    return 0;
}
