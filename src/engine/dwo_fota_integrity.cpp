// The update engine's checks against the package manifest.
#include "dwo_fota_integrity.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "dwo_fota_image.h"
#include "dwo_fota_override.h"
#include "dwo_fota_record_kinds.h"
#include "dwo_fota_rootfs.h"
#include "dwo_package_policy.h"
#include "dwo_patch_format.h"
#include "dwo_partitions.h"
#include "platform/platform.h"
#include "qel_common.h"
#include "qel_dua_mtd.h"
#include "qel_fota_dua.h"
#include "qel_fota_dua_verify.h"
#include "qel_log_message.h"

namespace {

// Read size of the loops that hash a partition, a package entry or a descriptor piece by piece, so
// the memory they use does not grow with the image.
constexpr size_t kBlock = 256 * 1024;
constexpr const char *kRecoveryProgram = DWO_FOTA_RECOVERY_PROGRAM;
constexpr const char *kRootfs = dwo_partition_name(dwo_part_kind::rootfs);

// The manifest of the package the current update run works on.
struct integrity_state {
    // While this is false, find_line finds nothing, so the public checks take their no-manifest
    // path instead of comparing against an empty manifest.
    bool active = false;
    dwo_package_manifest pm;
};
// Filled by dwo_integrity_begin once its checks have passed, and for a short while by
// dwo_update_gate; emptied by dwo_integrity_end. There is one per process and no lock around it,
// so two runs cannot use it at the same time.
integrity_state g_state;

// Sets the reason and gives back -1, so that a failing check is a single return statement.
int fail_why(std::string *o_why, const std::string &why)
{
    *o_why = why;
    return -1;
}

// The active flag gates the lookup even when `items` belongs to another manifest object. That is
// why dwo_update_gate sets g_state before it searches the lists of its own local copy.
const dwo_manifest_item *find_line(const std::vector<dwo_manifest_item> &items, const char *name)
{
    return g_state.active ? dwo_manifest_find(items, name) : nullptr;
}

// The boot loader as the device reads it: the digest of the whole partition, and of its first
// `prefix_len` bytes with whether every byte after them is erased (0xFF). One read.
struct partition_digests {
    dwo_digest whole{};
    uint64_t size = 0;
    dwo_digest prefix{};
    // Without this flag a partition shorter than prefix_len would offer the digest of fewer bytes
    // as if it were the digest of the full prefix.
    bool prefix_complete = false;  // the partition holds at least prefix_len bytes
    // Starts true and can only fall to false, so a partition that ends exactly at prefix_len
    // counts as erased behind it. For the same reason digest_partition needs a fresh struct on
    // each call.
    bool rest_erased = true;
};

// Feeds two hash contexts from the same blocks, so both digests describe one reading of the
// device. Returns -1 when the device cannot be opened or a read fails; the digests and the size
// are then not filled in.
int digest_partition(const char *device_path, uint64_t prefix_len, partition_digests *out)
{
    unique_file f(qel_fopen(device_path, "rb"));
    if (!f) {
        return -1;
    }
    dwo_sha256_ctx whole;
    dwo_sha256_ctx prefix;
    dwo_sha256_init(&whole);
    dwo_sha256_init(&prefix);
    std::vector<uint8_t> buf(kBlock);
    uint64_t pos = 0;
    size_t got;
    while ((got = fread(buf.data(), 1, buf.size(), f.get())) > 0) {
        dwo_sha256_update(&whole, buf.data(), got);
        // The part of this block that still belongs to the prefix. With prefix_len 300000 the
        // first block of 262144 bytes is all prefix, the second gives 300000 - 262144 = 37856
        // bytes, and later ones give 0. The test on pos comes first because the unsigned
        // subtraction would wrap once pos has passed prefix_len.
        size_t in_prefix =
            pos < prefix_len ? static_cast<size_t>(std::min<uint64_t>(prefix_len - pos, got)) : 0;
        if (in_prefix > 0) {
            dwo_sha256_update(&prefix, buf.data(), in_prefix);
        }
        // Looks only at the bytes behind the prefix and stops at the first one that is not 0xFF;
        // later blocks then skip the loop altogether.
        for (size_t i = in_prefix; i < got && out->rest_erased; ++i) {
            out->rest_erased = buf[i] == 0xFF;
        }
        pos += got;
    }
    // fread returns 0 both at the end and on an error. Without this test a device that fails
    // halfway would yield the digest of its first half as if that were the whole.
    if (ferror(f.get()) != 0) {
        return -1;
    }
    dwo_sha256_final(&whole, &out->whole);
    dwo_sha256_final(&prefix, &out->prefix);
    out->size = pos;
    out->prefix_complete = pos >= prefix_len;
    return 0;
}

bool same_image(const dwo_manifest_item &line, const dwo_digest &sha, uint64_t size)
{
    return line.size == size && line.sha == sha;
}

// A produced image that is not the manifest's: told under the caller's tag, -1.
int produced_mismatch(const char *i_tag, const char *i_part_name, const char *i_device_path)
{
    printf("new image %s of %s is not the image the manifest names, %s is left as it is\n",
           i_device_path, i_part_name, i_part_name);
    QEL_LOG(i_tag, "new image %s of %s is not the image the manifest names, nothing written\n",
            i_device_path, i_part_name);
    return -1;
}

// The counterpart of fail_why for the checks that return a dwo_image_state.
dwo_image_state fail_state(std::string *o_why, const std::string &why)
{
    *o_why = why;
    return dwo_image_state::failed;
}

}  // namespace

// Reads the manifest of the package, has it checked against the device key, then compares the data
// of the entries with it. Returns 0 with g_state active when all of that passed, 0 with g_state
// inactive when there is no manifest to work with, and -1 with a reason otherwise. The old state
// is dropped first and the new one stored last, so a failed call leaves no manifest active.
int dwo_integrity_begin(const char *i_package_path, std::string *o_why)
{
    dwo_integrity_end();
    dwo_device_key key;
    dwo_device_key_load(&key);
    // A key that is there but cannot be used ends the run, rather than being treated like a device
    // without a key.
    if (key.present && !key.usable) {
        return fail_why(o_why, key.why);
    }
    unique_file package(qel_fopen(i_package_path, "rb"));
    // Only a device with a usable key fails here. Otherwise the call returns 0 with no manifest
    // active, and the later checks have nothing to compare.
    if (!package) {
        // The driver's own lookup reports a package it cannot read.
        return key.usable
                   ? fail_why(o_why, std::string("cannot read the package: ") + strerror(errno))
                   : 0;
    }
    struct stat st {};
    if (fstat(fileno(package.get()), &st) != 0) {
        return fail_why(o_why, std::string("cannot read the package: ") + strerror(errno));
    }
    dwo_package_manifest pm;
    if (dwo_package_manifest_read(package.get(), static_cast<uint64_t>(st.st_size), &pm, o_why) !=
        0) {
        return -1;
    }
    // Comes before the has_manifest test below, so a package without a manifest also passes
    // through this check and can be refused by it.
    if (dwo_package_trust_check(pm, key, o_why) != 0) {
        return -1;
    }
    if (!pm.has_manifest) {
        return 0;
    }
    // Every entry's data, as verify checks them: the package may have changed since.
    uint32_t sum = 0;
    std::vector<dwo_digest> entry_sha;
    // The scan starts right behind the package header, hence the seek. It collects the digests in
    // entry_sha, which dwo_package_entries_check then holds against the manifest.
    if (fseeko(package.get(), QEL_FULL_HEADER_SIZE, SEEK_SET) != 0 ||
        dwo_package_scan(package.get(), &pm, &sum, &entry_sha) != 0) {
        return fail_why(o_why, std::string("cannot read the package: ") + strerror(errno));
    }
    if (dwo_package_entries_check(pm, entry_sha, o_why) != 0) {
        *o_why += " (the package changed after it was verified?)";
        return -1;
    }
    // From here on find_line answers from this manifest. `pm` is moved from and must not be read
    // any more in this function.
    g_state.pm = std::move(pm);
    g_state.active = true;
    return 0;
}

namespace {

std::string table_name(const file_info &e)
{
    // A name that fills the whole field has no terminating zero, so the length is bounded by the
    // field and not by a search for the zero.
    return std::string(e.name, strnlen(e.name, QEL_FULL_NAME_LEN));
}

// The records of a root file system entry, taken from the entry's data read into memory in one
// read. With `i_entries` (the manifest's entry lines), the
// data are hashed as read and must be the entry's signed data, so that what the walks below
// decide rests on the bytes the maker signed, not on a later change of the package file. 1 when
// read (and checked), 0 when the digest differs (*o_why says so), -1 when the entry cannot be
// read or its records run past its end.
int rootfs_data_records(FILE *package, const file_info &e,
                        const std::vector<dwo_manifest_item> *i_entries,
                        std::vector<file_head> *o_records, std::string *o_why)
{
    o_records->clear();
    // The whole entry is held in memory, because the bytes that are hashed must be the same bytes
    // the records are decoded from.
    std::vector<uint8_t> data(e.size);
    if (fseeko(package, static_cast<off_t>(e.offset), SEEK_SET) != 0 ||
        fread(data.data(), 1, data.size(), package) != data.size()) {
        return -1;
    }
    // A null list means the package has no manifest: the records are then decoded without a digest
    // check, as version_record_state asks for.
    if (i_entries != nullptr) {
        const dwo_manifest_item *line = dwo_manifest_find(*i_entries, kRootfs);
        dwo_digest sha{};
        dwo_sha256(data.data(), data.size(), &sha);
        if (line == nullptr || !same_image(*line, sha, data.size())) {
            *o_why = "the data of the entry rootfs differ from the manifest's digest as they "
                     "were read";
            return 0;
        }
    }
    uint64_t pos = 0;
    for (uint32_t n = 0; n < e.file_count; ++n) {
        // pos never exceeds data.size(), so the subtraction cannot wrap. Both length checks
        // compare against what is left instead of adding to pos: with 100 bytes left a data_len of
        // 101 is refused, and a huge data_len cannot overflow a sum.
        if (data.size() - pos < FILE_HEAD_SIZE) {
            return -1;
        }
        file_head h;
        file_head_decode(data.data() + pos, &h);
        pos += FILE_HEAD_SIZE;
        // Only these kinds of record are followed by data. For the others data_len is not used,
        // and the next head starts directly behind this one.
        if (carries_data(h.operate)) {
            if (h.data_len > data.size() - pos) {
                return -1;
            }
            pos += h.data_len;
        }
        // After a return of -1 the list may hold the records decoded up to the bad one, so callers
        // use it only when the result is 1.
        o_records->push_back(h);
    }
    return 1;
}

std::string record_name(const file_head &h)
{
    // As in table_name, the field may be full and without a terminating zero.
    return std::string(h.name, strnlen(h.name, FILE_HEAD_NAME_LEN));
}

// The root file system entry against the device, record by record, by each record kind's state.
// With i_in_progress, as the gate recognises an update cut short: every record is before or
// after. Without, as done means: every record is after. 1 when every record is recognised, 0
// when one is not (*o_why names it), -1 when the entry cannot be read.
int rootfs_files_match(FILE *package, const file_info &e,
                       const std::vector<dwo_manifest_item> &i_entries, bool i_in_progress,
                       bool *o_writes_version, std::string *o_why)
{
    *o_writes_version = false;
    std::vector<file_head> records;
    // Passes on 0 for a digest that differs and -1 for an unreadable entry, so a caller can tell a
    // mismatch from a read failure.
    if (const int rc = rootfs_data_records(package, e, &i_entries, &records, o_why); rc != 1) {
        return rc;
    }
    for (size_t i = 0; i < records.size(); ++i) {
        const file_head &h = records[i];
        // The version file flag is gathered along the way and covers only the records walked so
        // far. It describes the whole entry only when the function returns 1.
        const std::string name = record_name(h);
        *o_writes_version =
            *o_writes_version || (carries_data(h.operate) && name == QEL_DUA_VERSION_FILE);
        const dwo_record_kind *kind = dwo_record_kind_find(h.operate);
        // A removal followed by another record for the same path is not judged by itself. If a
        // path is removed and then added again, it exists once the entry is done, and the removal
        // alone would look as if it had not happened; the later record decides about the path.
        if (kind != nullptr && kind->removes &&
            std::any_of(records.begin() + static_cast<ptrdiff_t>(i) + 1, records.end(),
                        [&name](const file_head &later) { return record_name(later) == name; })) {
            continue;
        }
        dwo_record_state state = dwo_record_state_of(h);
        // A path not made yet by an earlier record of the entry (an owner record of a folder
        // the entry adds, before the add was reached) is before.
        struct stat st;
        // lstat does not follow a link in the last place of the path, so a link whose target is
        // gone still counts as present. Only ENOENT means that the path is missing; any other
        // error leaves the state at neither.
        if (state == dwo_record_state::neither &&
            lstat(plat_path_nofollow(name.c_str()).c_str(), &st) != 0 && errno == ENOENT &&
            std::any_of(records.begin(), records.begin() + static_cast<ptrdiff_t>(i),
                        [&name](const file_head &earlier) { return record_name(earlier) == name; })) {
            state = dwo_record_state::before;
        }
        // The same walk serves both questions: a file still in its old state passes for an update
        // that was cut short, but not when the caller asks whether the entry is done.
        if (state == dwo_record_state::after ||
            (i_in_progress && state == dwo_record_state::before)) {
            continue;
        }
        const char *word = file_operate_word(h.operate);
        *o_why = "the file " + name + " (" + (word != nullptr ? word : "record") + " record)" +
                 (i_in_progress ? " is neither the one the package expects nor the one it writes"
                                : " is not the one the root file system entry wrote");
        return 0;
    }
    return 1;
}

// True when the entry (of a package without a manifest) has a record that writes the version
// file and the installed version file holds that record's new checksum.
// The entry's version file record against the installed version file: 1 when the installed one
// holds the record's new checksum, 0 when it does not (or the entry cannot be read), -1 when the
// entry writes no version file.
int version_record_state(FILE *package, const file_info &e)
{
    std::vector<file_head> records;
    std::string why;
    if (rootfs_data_records(package, e, nullptr, &records, &why) != 1) {
        return 0;
    }
    for (const file_head &h : records) {
        // The first record that writes the version file decides. If the checksum of the installed
        // file cannot be computed, the comparison gives 0, the same as a different file.
        if (carries_data(h.operate) && record_name(h) == QEL_DUA_VERSION_FILE) {
            uint32_t sum = 0;
            return calc_file_checksum(QEL_DUA_VERSION_FILE, &sum) == 0 && sum == h.new_checksum;
        }
    }
    return -1;
}

// An entry that writes no version file (-1) gives false here: it cannot be what changed the
// installed version. finished_state treats that same -1 the other way, since it has a record of
// completion to go by.
bool version_written_by(FILE *package, const file_info &e)
{
    return version_record_state(package, e) == 1;
}

// An image-file partition: the live image is the expected or the produced one, or its backup
// copy is the expected one (the entry was in progress).
bool image_recognised(const image_file_entry &img, const dwo_manifest_item *expect,
                      const dwo_manifest_item &produce)
{
    dwo_digest sha{};
    uint64_t size = 0;
    // The live file is tried first, and the new image counts even without an expect line. The old
    // image can be recognised only when the manifest gives its digest.
    if (dwo_sha256_file(img.live_file, &sha, &size) == 0 &&
        (same_image(produce, sha, size) || (expect != nullptr && same_image(*expect, sha, size)))) {
        return true;
    }
    // The live file may be half written when an update was cut short, so an intact backup copy of
    // the old image is enough to recognise the entry.
    return expect != nullptr && dwo_sha256_file(img.backup_file, &sha, &size) == 0 &&
           same_image(*expect, sha, size);
}

int read_installed_version(std::string *o_version, std::string *o_why)
{
    char *value = nullptr;
    int len = 0;
    const int rc = read_key_value(QEL_DUA_VERSION_FILE, QEL_DUA_VERSION_KEY, &value, &len);
    // Takes ownership before the result is tested, so the buffer is freed on the failure path as
    // well. The text is copied out by its length below.
    std::unique_ptr<char, decltype(&free)> owned(value, &free);
    if (rc != 1 || value == nullptr) {
        return fail_why(o_why, std::string("the installed version cannot be read from ") +
                                   QEL_DUA_VERSION_FILE);
    }
    o_version->assign(value, static_cast<size_t>(len));
    return 0;
}

}  // namespace

// Decides whether the package may run on this device at all. It passes when the installed version
// is the one the package applies to. Otherwise it passes only if the device shows that this very
// package already changed the version: through the version file record when there is no manifest,
// or through the state of the listed entries when there is one. Returns 0 to go on and -1 with a
// reason.
int dwo_update_gate(const update_entry *i_list, std::string *o_why)
{
    dwo_device_key key;
    dwo_device_key_load(&key);
    if (key.present && !key.usable) {
        return fail_why(o_why, key.why);
    }
    // A short read at the end of the file sets no errno. Cleared here, a value still at 0 below
    // means that the package is cut short, and a stale error is not reported in its place.
    errno = 0;
    unique_file package(qel_fopen(QEL_DUA_DELTA_PACKAGE, "rb"));
    struct stat st {};
    uint8_t raw[QEL_FULL_HEADER_SIZE];
    if (!package || fstat(fileno(package.get()), &st) != 0 ||
        fread(raw, 1, sizeof raw, package.get()) != sizeof raw) {
        return fail_why(o_why, std::string("cannot read the package: ") +
                                   (errno != 0 ? strerror(errno) : "it is cut short"));
    }
    head_info head;
    head_info_decode(raw, &head);
    const std::string base(head.version, strnlen(head.version, QEL_FULL_VERSION_LEN));
    dwo_package_manifest pm;
    if (dwo_package_manifest_read(package.get(), static_cast<uint64_t>(st.st_size), &pm, o_why) !=
        0) {
        return -1;
    }
    if (dwo_package_trust_check(pm, key, o_why) != 0) {
        return -1;
    }
    // Also called for a package without a manifest, with a null pointer in its place.
    if (dwo_package_release_check(pm.has_manifest ? &pm.manifest : nullptr, o_why) != 0) {
        return -1;
    }
    std::string installed;
    if (read_installed_version(&installed, o_why) != 0) {
        return -1;
    }
    // The ordinary start of an update. Everything below handles a device whose version is not the
    // base version.
    if (installed == base) {
        return 0;
    }
    const std::string mismatch =
        "the package applies to version " + base + "; this device runs version " + installed;
    if (!pm.has_manifest) {
        // The root file system entry writes the version file: the installed one must be the
        // one its record writes, the sign that this package changed it (the rest of such a
        // package is checked as it always was).
        file_info rootfs{};
        if (dwo_get_partfile_info(QEL_DUA_DELTA_PACKAGE, kRootfs, &rootfs) > 0 &&
            version_written_by(package.get(), rootfs)) {
            return 0;
        }
        return fail_why(o_why, mismatch);
    }
    if (installed != pm.manifest.target_version) {
        return fail_why(o_why, mismatch + " (it installs " + pm.manifest.target_version + ")");
    }
    // The device runs the package's target: the same package again after a cut or a failure.
    // Every entry must be recognised, or this is not the update that changed the version.
    auto find_entry = [&](const char *name) -> const file_info * {
        // Starts at 1, as the other walks over this table do, so row 0 is never matched by name.
        for (size_t t = 1; t < pm.table.size(); ++t) {
            if (table_name(pm.table[t]) == name) {
                return &pm.table[t];
            }
        }
        return nullptr;
    };
    std::string why;
    bool ok = true;
    bool writes_version = false;
    if (const file_info *rootfs = find_entry(kRootfs)) {
        // In-progress mode: files may be old or new in any mix, which is what a cut in the middle
        // of the entry leaves behind.
        const int rc = rootfs_files_match(package.get(), *rootfs, pm.manifest.entries, true,
                                          &writes_version, &why);
        if (rc < 0) {
            why = "the entry rootfs cannot be read";
        }
        ok = rc == 1;
    }
    // Also reached when the package has no root file system entry, since the flag then stays
    // false. If nothing in the package writes the version file, the version now installed cannot
    // have come from it.
    if (ok && !writes_version) {
        ok = false;
        why = std::string("the package does not carry the root file system entry that writes "
                          "the version (") +
              QEL_DUA_VERSION_FILE + ")";
    }
    // find_line and dwo_integrity_check_before read g_state, so it has to be set for the loop
    // below. It is a copy because `pm` is still used here, and no return lies between this point
    // and the dwo_integrity_end that undoes it.
    g_state.pm = pm;
    g_state.active = true;
    // The entry an interrupted run was writing: its progress record says so, and the driver
    // restores it (and checks what it restores) before it applies the entry again.
    dwo_backup_record record{};
    (void)dwo_get_backup_status(&record);
    for (const update_entry *u = i_list; ok && u != nullptr && u->part_name != nullptr; ++u) {
        const file_info *e = find_entry(u->part_name);
        // The root file system entry was already judged file by file above, and a name the package
        // does not hold has nothing to be recognised.
        if (e == nullptr || dwo_partition_is(u->part_name, dwo_part_kind::rootfs)) {
            continue;
        }
        // A half-written target would match neither digest, so the entry that was being written is
        // passed over instead of failing the gate.
        if (strncmp(record.name, u->part_name, sizeof record.name) == 0 && record.status == 0) {
            continue;
        }
        const dwo_manifest_item *produce = find_line(pm.manifest.produce, u->part_name);
        const dwo_manifest_item *expect = find_line(pm.manifest.expect, u->part_name);
        const image_file_entry *img = image_file_find(u->part_name);
        // Image files are judged here by both the live file and the backup copy, whereas
        // dwo_integrity_check_before looks only at the backup copy.
        if (img != nullptr && produce != nullptr) {
            ok = image_recognised(*img, expect, *produce);
            if (!ok) {
                why = std::string(img->live_file) +
                      " is neither the image the package expects nor the one it produces";
            }
        } else if (produce != nullptr) {
            // Either of the other two results is good enough: up_to_date means the entry was
            // applied, apply means it can still be applied.
            ok = dwo_integrity_check_before(u->part_name, &why) != dwo_image_state::failed;
        } else {
            ok = false;
            why = std::string("the entry ") + u->part_name + " cannot be recognised by a digest";
        }
    }
    // The gate only borrows the state. Both outcomes below leave no manifest active, and the
    // update run loads its own with dwo_integrity_begin.
    dwo_integrity_end();
    if (!ok) {
        return fail_why(o_why, mismatch + " (it installs " + installed +
                                   "), the package's target, but " + why +
                                   ": this is not the update that installed it");
    }
    printf("this device already runs %s, the package's target: every entry is applied or in "
           "progress, the update goes on\n",
           installed.c_str());
    QEL_LOG("dwo_update_gate",
            "this device already runs %s, the package's target: every entry is applied or in "
            "progress, the update goes on\n",
            installed.c_str());
    return 0;
}

// Also ends the life of the digests handed out by dwo_integrity_produce and dwo_integrity_expect,
// which point into this state.
void dwo_integrity_end() { g_state = {}; }

// Passes with 0 when no manifest is active, since there are then no requirements to compare.
int dwo_integrity_recovery_requires(std::string *o_why)
{
    if (!g_state.active) {
        return 0;
    }
    return dwo_manifest_recovery_requires_check(g_state.pm.manifest, o_why);
}

// Hashes one entry straight from the package file and compares it with its line in the manifest.
// Returns 0 when it matches or no manifest is active, and -1 with a reason when it differs or
// cannot be read.
int dwo_integrity_check_entry(const char *i_package_path, const file_info &i_info,
                              std::string *o_why)
{
    if (!g_state.active) {
        return 0;
    }
    const std::string name(i_info.name, strnlen(i_info.name, QEL_FULL_NAME_LEN));
    const dwo_manifest_item *line = find_line(g_state.pm.manifest.entries, name.c_str());
    // The size is settled before any data are read, which is why only the digests are compared at
    // the end.
    if (line == nullptr || line->size != i_info.size) {
        return fail_why(o_why, "the entry " + name + " is not the one the manifest describes");
    }
    unique_file package(qel_fopen(i_package_path, "rb"));
    if (!package || fseeko(package.get(), static_cast<off_t>(i_info.offset), SEEK_SET) != 0) {
        return fail_why(o_why, "cannot read the entry " + name + " from the package");
    }
    dwo_sha256_ctx ctx;
    dwo_sha256_init(&ctx);
    std::vector<uint8_t> buf(kBlock);
    // Reads exactly the bytes of this entry and none of what follows it in the package. An entry
    // of 600000 bytes takes reads of 262144, 262144 and 75712; a shorter read than asked for is an
    // error, not an end.
    for (uint64_t left = i_info.size; left > 0;) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
        if (fread(buf.data(), 1, want, package.get()) != want) {
            return fail_why(o_why, "the entry " + name + " is cut short in the package");
        }
        dwo_sha256_update(&ctx, buf.data(), want);
        left -= want;
    }
    dwo_digest got{};
    dwo_sha256_final(&ctx, &got);
    if (!(got == line->sha)) {
        return fail_why(o_why, "the data of the entry " + name +
                                   " differ from the manifest's digest (the package changed "
                                   "after it was verified?)");
    }
    return 0;
}

// Tells what to do with a partition before its entry is applied: up_to_date when it already holds
// the new image, apply when the entry may go ahead, failed when the present image is neither the
// old nor the new one. The new image is tested first, because a patch applied to its own output
// would build a wrong image.
dwo_image_state dwo_integrity_check_before(const char *i_part_name, std::string *o_why)
{
    const dwo_manifest_item *expect = find_line(g_state.pm.manifest.expect, i_part_name);
    const dwo_manifest_item *produce = find_line(g_state.pm.manifest.produce, i_part_name);
    // Covers both an inactive manifest and a manifest that promises nothing for this partition.
    if (produce == nullptr) {
        return dwo_image_state::apply;
    }
    if (dwo_partition_is(i_part_name, dwo_part_kind::uboot)) {
        char dev[128] = {};
        partition_digests d;
        if (qel_dua_mtd_find(i_part_name, dev, MTD_DEVICE_CHAR, sizeof dev) != 0 ||
            digest_partition(dev, produce->size, &d) != 0) {
            return fail_state(o_why, "cannot read the partition uboot");
        }
        // The partition may be larger than the image, so the new image is recognised by its own
        // length plus erased space behind it. For a 300000 byte image in a 524288 byte partition,
        // the first 300000 bytes must have the digest and the other 224288 must be 0xFF. The old
        // image is compared over the whole partition instead.
        if (d.prefix_complete && d.rest_erased && d.prefix == produce->sha) {
            return dwo_image_state::up_to_date;
        }
        if (expect == nullptr || same_image(*expect, d.whole, d.size)) {
            return dwo_image_state::apply;
        }
        return fail_state(o_why, "the partition uboot (" + std::to_string(d.size) +
                                     " bytes, SHA-256 " + dwo_hex(d.whole.bytes, DWO_SHA256_LEN) +
                                     ") is neither the image the patch expects nor the one it "
                                     "produces");
    }
    // The file the applier reads, or the one it replaces.
    const char *path = nullptr;
    // For an image file this is the backup copy, not the live file. Callers that want to know
    // about the live file hash it themselves.
    if (const image_file_entry *img = image_file_find(i_part_name)) {
        path = img->backup_file;
    } else if (const char *dest = override_target_find(i_part_name)) {
        path = dest;
    } else if (dwo_partition_is(i_part_name, dwo_part_kind::recovery)) {
        path = kRecoveryProgram;
        const dwo_manifest_item *entry = find_line(g_state.pm.manifest.entries, i_part_name);
        // The entry's data are the recovery program itself, so the produce line and the entry line
        // must agree. This is settled before the installed program is looked at.
        if (entry == nullptr || !same_image(*produce, entry->sha, entry->size)) {
            return fail_state(o_why,
                              "the recovery program the manifest describes is not the "
                              "entry's data");
        }
    } else {
        return dwo_image_state::apply;
    }
    dwo_digest sha{};
    uint64_t size = 0;
    // An unreadable file is not an error yet. It matters only when there is an expected image that
    // it would have to match.
    const bool readable = dwo_sha256_file(path, &sha, &size) == 0;
    if (readable && same_image(*produce, sha, size)) {
        return dwo_image_state::up_to_date;
    }
    if (expect == nullptr) {
        return dwo_image_state::apply;  // whole images and the program replace what is there
    }
    if (readable && same_image(*expect, sha, size)) {
        return dwo_image_state::apply;
    }
    return fail_state(o_why, std::string(path) + " (" +
                                 (readable ? std::to_string(size) + " bytes, SHA-256 " +
                                                 dwo_hex(sha.bytes, DWO_SHA256_LEN)
                                           : std::string("unreadable")) +
                                 ") is neither the image the patch expects nor the one it "
                                 "produces");
}

// Compares an image built in memory with the produce line. Returns 0 when it matches or when no
// such line is found, and -1 after reporting the mismatch.
int dwo_integrity_check_produced_bytes(const char *i_tag, const char *i_part_name,
                                       const char *i_device_path, const uint8_t *i_data,
                                       size_t i_len)
{
    const dwo_manifest_item *produce = find_line(g_state.pm.manifest.produce, i_part_name);
    if (produce == nullptr) {
        return 0;
    }
    dwo_digest sha{};
    dwo_sha256(i_data, i_len, &sha);
    if (same_image(*produce, sha, i_len)) {
        return 0;
    }
    return produced_mismatch(i_tag, i_part_name, i_device_path);
}

// Runs over the update list after the work and wants the new state everywhere: files in their
// after state for the root file system, the produced image for the others. An entry without a
// produce line has no digest to be compared with and is passed over. Returns 0, or -1 at the first
// entry that does not hold what was promised.
int dwo_integrity_check_done(const update_entry *i_list, std::string *o_why)
{
    if (!g_state.active) {
        return 0;
    }
    const dwo_package_manifest &pm = g_state.pm;
    unique_file package;
    for (const update_entry *u = i_list; u != nullptr && u->part_name != nullptr; ++u) {
        const file_info *e = nullptr;
        for (size_t t = 1; t < pm.table.size() && e == nullptr; ++t) {
            if (table_name(pm.table[t]) == u->part_name) {
                e = &pm.table[t];
            }
        }
        if (e == nullptr) {
            continue;
        }
        const dwo_manifest_item *produce = find_line(pm.manifest.produce, u->part_name);
        if (dwo_partition_is(u->part_name, dwo_part_kind::rootfs)) {
            // Opened only when the list names the root file system, and then kept for the rest of
            // the loop.
            if (!package) {
                package.reset(qel_fopen(QEL_DUA_DELTA_PACKAGE, "rb"));
            }
            bool writes_version = false;
            const int rc = package ? rootfs_files_match(package.get(), *e, pm.manifest.entries,
                                                        false, &writes_version, o_why)
                                   : -1;
            if (rc < 0) {
                return fail_why(o_why, "the entry rootfs cannot be read again");
            }
            // rootfs_files_match has already named the file in *o_why, so the reason is left as it
            // is.
            if (rc == 0) {
                return -1;
            }
        } else if (produce != nullptr) {
            dwo_digest sha{};
            uint64_t size = 0;
            const image_file_entry *img = image_file_find(u->part_name);
            // The live file has to be the new image. dwo_integrity_check_before would look at the
            // backup copy, which is the wrong file for this question.
            if (img != nullptr) {
                if (dwo_sha256_file(img->live_file, &sha, &size) != 0 ||
                    !same_image(*produce, sha, size)) {
                    return fail_why(o_why, std::string(img->live_file) + " of " + u->part_name +
                                               " is not the image the manifest promises");
                }
            } else if (dwo_integrity_check_before(u->part_name, o_why) !=
                       dwo_image_state::up_to_date) {
                return fail_why(o_why, std::string("the partition ") + u->part_name +
                                           " does not hold the image the manifest promises");
            }
        }
    }
    return 0;
}

// Decides what to do with an image file after an interrupted run. The live file is looked at
// first, so the backup copy is brought back only when the live file is neither the new nor the old
// image. Gives unknown when either digest is missing or the partition is no image file, and failed
// when no usable copy is found.
dwo_restore_choice dwo_integrity_restore_choice(const char *i_part_name, std::string *o_why)
{
    const dwo_manifest_item *expect = find_line(g_state.pm.manifest.expect, i_part_name);
    const dwo_manifest_item *produce = find_line(g_state.pm.manifest.produce, i_part_name);
    const image_file_entry *img = image_file_find(i_part_name);
    if (img == nullptr || expect == nullptr || produce == nullptr) {
        return dwo_restore_choice::unknown;
    }
    dwo_digest sha{};
    uint64_t size = 0;
    if (dwo_sha256_file(img->live_file, &sha, &size) == 0) {
        if (same_image(*produce, sha, size)) {
            return dwo_restore_choice::live_is_new;
        }
        if (same_image(*expect, sha, size)) {
            return dwo_restore_choice::live_is_old;
        }
    }
    // The backup copy must itself be the old image, or a damaged copy would be written over the
    // live file.
    if (dwo_sha256_file(img->backup_file, &sha, &size) == 0 && same_image(*expect, sha, size)) {
        return dwo_restore_choice::restore_backup;
    }
    *o_why = std::string("neither ") + img->live_file + " nor its backup copy " +
             img->backup_file + " is the image the patch expects (or the one it produces): " +
             img->live_file + " is left as it is";
    return dwo_restore_choice::failed;
}

// The descriptor version of dwo_integrity_check_produced_bytes. On success with a produce line the
// descriptor stands at offset 0 again, ready to be read from the start; without such a line it is
// not touched.
int dwo_integrity_check_produced_fd(const char *i_tag, const char *i_part_name,
                                    const char *i_device_path, int i_fd)
{
    const dwo_manifest_item *produce = find_line(g_state.pm.manifest.produce, i_part_name);
    if (produce == nullptr) {
        return 0;
    }
    dwo_sha256_ctx ctx;
    dwo_sha256_init(&ctx);
    std::vector<uint8_t> buf(kBlock);
    uint64_t size = 0;
    // The whole file is hashed wherever the descriptor stands on entry. A failed seek skips the
    // loop and ends as a mismatch.
    bool ok = lseek(i_fd, 0, SEEK_SET) == 0;
    for (ssize_t got; ok && (got = read_full(i_fd, buf.data(), buf.size())) != 0;) {
        // A return of 0 ends the loop normally and a negative one is an error, which clears `ok`
        // so that the digest of a partial read is never accepted.
        ok = got > 0;
        if (ok) {
            dwo_sha256_update(&ctx, buf.data(), static_cast<size_t>(got));
            size += static_cast<uint64_t>(got);
        }
    }
    dwo_digest sha{};
    dwo_sha256_final(&ctx, &sha);
    // The rewind is part of the condition: an image that matches but cannot be read again from its
    // start is refused too.
    if (ok && same_image(*produce, sha, size) && lseek(i_fd, 0, SEEK_SET) == 0) {
        return 0;
    }
    return produced_mismatch(i_tag, i_part_name, i_device_path);
}

// Hashes data already in memory and leaves the verdict to dwo_integrity_check_digest. The early
// return spares the hashing when no manifest is active.
int dwo_integrity_check_bytes(const char *i_tag, const char *i_part_name, const uint8_t *i_data,
                              size_t i_len)
{
    if (!g_state.active) {
        return 0;
    }
    dwo_digest sha{};
    dwo_sha256(i_data, i_len, &sha);
    return dwo_integrity_check_digest(i_tag, i_part_name, sha, i_len);
}

// For a caller that computed the digest itself while reading the entry, so the data it uses are
// the data that were checked and the package need not be read a second time.
int dwo_integrity_check_digest(const char *i_tag, const char *i_part_name, const dwo_digest &i_sha,
                               uint64_t i_len)
{
    if (!g_state.active) {
        return 0;
    }
    const dwo_manifest_item *line = find_line(g_state.pm.manifest.entries, i_part_name);
    // A missing entry line fails here. That is stricter than the checks of produced images, where
    // a missing produce line means there is nothing to compare.
    if (line != nullptr && same_image(*line, i_sha, i_len)) {
        return 0;
    }
    printf("package integrity error: %s: the data of the entry %s differ from the manifest's "
           "digest as they were read, nothing written\n",
           i_part_name, i_part_name);
    QEL_LOG(i_tag,
            "package integrity error: %s: the data of the entry %s differ from the manifest's "
            "digest as they were read, nothing written\n",
            i_part_name, i_part_name);
    return -1;
}

int64_t dwo_integrity_promised_size(const char *i_part_name)
{
    const dwo_manifest_item *produce = find_line(g_state.pm.manifest.produce, i_part_name);
    // Sizes above INT64_MAX do not fit the return type and would turn negative in the cast, so
    // they give -1 like a missing line.
    if (produce == nullptr || produce->size > static_cast<uint64_t>(INT64_MAX)) {
        return -1;
    }
    return static_cast<int64_t>(produce->size);
}

// The digest stays owned by g_state: copy it if it is needed after dwo_integrity_end or another
// dwo_integrity_begin. On a null return *o_size is not written.
const dwo_digest *dwo_integrity_produce(const char *i_part_name, uint64_t *o_size)
{
    const dwo_manifest_item *produce = find_line(g_state.pm.manifest.produce, i_part_name);
    if (produce == nullptr) {
        return nullptr;
    }
    *o_size = produce->size;
    return &produce->sha;
}

// The same for the image the patch starts from, with the same lifetime for the pointer.
const dwo_digest *dwo_integrity_expect(const char *i_part_name, uint64_t *o_size)
{
    const dwo_manifest_item *expect = find_line(g_state.pm.manifest.expect, i_part_name);
    if (expect == nullptr) {
        return nullptr;
    }
    *o_size = expect->size;
    return &expect->sha;
}

// Takes the checksum field from the package header as it stands and does not compute it over the
// data. finished_state uses it to ask whether this particular package finished an entry.
bool dwo_package_sum(uint32_t *o_sum)
{
    unique_file package(qel_fopen(QEL_DUA_DELTA_PACKAGE, "rb"));
    uint8_t raw[QEL_FULL_HEADER_SIZE];
    if (!package || fread(raw, 1, sizeof raw, package.get()) != sizeof raw) {
        return false;
    }
    head_info head;
    head_info_decode(raw, &head);
    *o_sum = static_cast<uint32_t>(head.crc);
    return true;
}

namespace {

// Without digests, for the entries that must never be applied twice (a patch applied to its own
// output builds a wrong image): after when this package finished the entry and the device
// agrees as far as it can tell: the root file system while the installed version file is the
// one its entry writes (when it writes one), an image file while it has the size the patch makes. Every other entry
// is written whole again, as it always was (the same bytes). A device put back to the old
// release by other means is updated again.
dwo_entry_state finished_state(const char *i_part_name)
{
    const bool rootfs = dwo_partition_is(i_part_name, dwo_part_kind::rootfs);
    const image_file_entry *img = image_file_find(i_part_name);
    uint32_t sum = 0;
    // Any doubt here means before: a partition of another kind, an unreadable package header, or
    // no record that the package with this sum finished the entry.
    if ((!rootfs && img == nullptr) || !dwo_package_sum(&sum) ||
        !dwo_finished_by(i_part_name, sum)) {
        return dwo_entry_state::before;
    }
    file_info e{};
    unique_file package(qel_fopen(QEL_DUA_DELTA_PACKAGE, "rb"));
    if (!package || dwo_get_partfile_info(QEL_DUA_DELTA_PACKAGE, i_part_name, &e) <= 0) {
        return dwo_entry_state::before;
    }
    if (rootfs) {
        // Both 1 and -1 count as after. With -1 the entry writes no version file, so there is
        // nothing to contradict the record that it was finished; only an installed version file
        // that does not match puts it back to before.
        return version_record_state(package.get(), e) != 0 ? dwo_entry_state::after
                                                             : dwo_entry_state::before;
    }
    uint8_t header[32] = {};
    // Only the start of the patch is read, because that is where the size of its output is taken
    // from. A failed seek or a short read gives -1, which means unknown.
    const int64_t made =
        fseeko(package.get(), static_cast<off_t>(e.offset), SEEK_SET) == 0 &&
                fread(header, 1, sizeof header, package.get()) == sizeof header
            ? dwo_patch_announced_size(header, sizeof header)
            : -1;
    // An unknown size leaves the finished record to decide. Otherwise the live file must have the
    // announced size: with 4096 announced, a live file of 4096 bytes is after and one of 4000
    // bytes is before.
    return made < 0 || get_file_size(img->live_file) == made ? dwo_entry_state::after
                                                             : dwo_entry_state::before;
}

}  // namespace

// Sorts an entry into before, after or neither. Digests are used when the manifest has them;
// without an active manifest, or without a produce line for an entry other than the root file
// system, finished_state answers from the completion record. For an entry in its before state the
// reason is left alone, which dwo_update_list_done relies on.
dwo_entry_state dwo_integrity_entry_state(const char *i_part_name, std::string *o_why)
{
    if (!g_state.active) {
        return finished_state(i_part_name);
    }
    const dwo_package_manifest &pm = g_state.pm;
    const dwo_manifest_item *produce = find_line(pm.manifest.produce, i_part_name);
    const dwo_manifest_item *expect = find_line(pm.manifest.expect, i_part_name);
    if (dwo_partition_is(i_part_name, dwo_part_kind::rootfs)) {
        const file_info *e = nullptr;
        for (size_t t = 1; t < pm.table.size() && e == nullptr; ++t) {
            if (table_name(pm.table[t]) == i_part_name) {
                e = &pm.table[t];
            }
        }
        unique_file package(qel_fopen(QEL_DUA_DELTA_PACKAGE, "rb"));
        if (e == nullptr || !package) {
            *o_why = "the entry rootfs cannot be read";
            return dwo_entry_state::neither;
        }
        bool writes_version = false;
        std::string why;
        // The strict walk runs first, with its own `why`. Files that are merely still old make it
        // fail, and that text must not reach the caller as if something were wrong.
        if (rootfs_files_match(package.get(), *e, pm.manifest.entries, false, &writes_version,
                               &why) == 1) {
            return dwo_entry_state::after;
        }
        // The second walk also accepts old files, so an entry applied halfway is before and is
        // taken up again. Its reason does go to the caller, because a file that fails here is
        // neither old nor new.
        if (rootfs_files_match(package.get(), *e, pm.manifest.entries, true, &writes_version,
                               o_why) == 1) {
            return dwo_entry_state::before;
        }
        return dwo_entry_state::neither;
    }
    if (produce == nullptr) {
        return finished_state(i_part_name);
    }
    if (const image_file_entry *img = image_file_find(i_part_name)) {
        dwo_digest sha{};
        uint64_t size = 0;
        if (dwo_sha256_file(img->live_file, &sha, &size) == 0) {
            if (same_image(*produce, sha, size)) {
                return dwo_entry_state::after;
            }
            // Without an expect line, a readable live file that is not the new image counts as
            // before, since there is no digest it would have to match.
            if (expect == nullptr || same_image(*expect, sha, size)) {
                return dwo_entry_state::before;
            }
        }
        if (expect != nullptr && dwo_sha256_file(img->backup_file, &sha, &size) == 0 &&
            same_image(*expect, sha, size)) {
            return dwo_entry_state::before;  // in progress: the backup copy is restored
        }
        *o_why = std::string(img->live_file) +
                 " is neither the image the package expects nor the one it produces";
        return dwo_entry_state::neither;
    }
    // The remaining kinds have no backup copy to consider, so the answer of the check before
    // applying translates directly.
    switch (dwo_integrity_check_before(i_part_name, o_why)) {
        case dwo_image_state::up_to_date:
            return dwo_entry_state::after;
        case dwo_image_state::apply:
            return dwo_entry_state::before;
        case dwo_image_state::failed:
            break;
    }
    return dwo_entry_state::neither;
}

// Returns 1 when the listed entries found in the package are applied, 0 at the first one that is
// not, and -1 when the package cannot be checked or read. It loads and drops the manifest itself,
// so a call during an update run would take away the manifest that run works with.
int dwo_update_list_done(const update_entry *i_list, std::string *o_why)
{
    if (dwo_integrity_begin(QEL_DUA_DELTA_PACKAGE, o_why) != 0) {
        return -1;
    }
    int done = 1;
    for (const update_entry *u = i_list; done == 1 && u != nullptr && u->part_name != nullptr;
         ++u) {
        file_info e{};
        // A result of 0 means that the package has no such entry. It then needs no work and does
        // not stop the list from counting as done.
        const int found = dwo_get_partfile_info(QEL_DUA_DELTA_PACKAGE, u->part_name, &e);
        if (found < 0) {
            *o_why = "cannot read the package";
            done = -1;
        } else if (found > 0 &&
                   dwo_integrity_entry_state(u->part_name, o_why) != dwo_entry_state::after) {
            // An entry in its before state sets no reason, so one is supplied here, while a more
            // exact reason is kept. The caller's string has to come in empty, or its old text
            // would be taken for that reason.
            if (o_why->empty()) {
                *o_why = std::string("the entry ") + u->part_name + " is not applied";
            }
            done = 0;
        }
    }
    dwo_integrity_end();
    return done;
}
