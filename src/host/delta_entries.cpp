// The delta builder's entry builders: one entry per changed partition (patch, gzip image,
// program file) and the root file system records.
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "delta_internal.h"
#include "host/dwo_bsdiff.h"
#include "host/dwo_deflate_search.h"
#include "dwo_fota_deflate_choices.h"
#include "host/dwo_patch_codec.h"
#include "dwo_fota_override.h"

namespace dwo_delta_detail {

namespace {

// Progress is drawn for patches and images from this size on.
constexpr uint64_t kShownBytes = 4u << 20;

// A whole gzip or zlib file split into its content and its stream's own choices, checked to
// code back to the file byte for byte. False when it is not one such stream or does not.
bool split_file(const std::vector<uint8_t> &file, std::vector<uint8_t> *o_raw,
                std::vector<uint8_t> *o_choices)
{
    uint8_t kind = 0;
    // The header length is 0 for a file that is neither gzip nor zlib. The test below looks at
    // that first, so the trailer length computed from `kind` does not matter then.
    const size_t hl = dwo_deflate_header_length(file.data(), file.size(), &kind);
    const size_t tl = kind == DWO_DEFLATE_GZIP ? 8 : 4;
    size_t used = 0;
    std::string why;
    if (hl == 0 || dwo_deflate_split_bytes(file.data() + hl, file.size() - hl, DWO_DEFLATE_MAX_SIZE - 1,
                                           o_raw, o_choices, &used, &why) != 0 ||
        hl + used + tl != file.size()) {
        // Header, stream and trailer must add up to the file exactly. With a 10-byte header, 500
        // stream bytes and an 8-byte trailer, a file of 518 bytes passes; a further gzip member or
        // padding after the trailer makes it fail.
        return false;
    }
    std::vector<uint8_t> again;
    return dwo_deflate_code_bytes(o_raw->data(), o_raw->size(), o_choices->data(),
                                  o_choices->size(), file.size(), &again, &why) == 0 &&
           again.size() == used && memcmp(again.data(), file.data() + hl, used) == 0;
}

// A changed compressed file as a deflate record: the patch of its content and how the device
// rebuilds the exact new file, from zlib parameters or, with `choices`, from the stream's own
// choices (the description patched from the old file's). Replaces *io_rec with the smallest
// of the forms that rebuild the file when that is smaller than what it holds (the plain patch
// or the whole file); files that are not one gzip or zlib stream each keep *io_rec. 0, or -1
// with *o_error.
int try_deflate_record(const std::string &name, const std::vector<uint8_t> &old_data,
                       const std::vector<uint8_t> &new_data, dwo_codec_mode mode, bool choices,
                       dwo_file_record *io_rec, std::string *o_error)
{
    uint8_t kind = 0;
    // The second call overwrites `kind`, so from here on it holds the wrapper of the new file. The
    // old file may have the other wrapper, because only the unpacked contents are patched against
    // each other.
    if (dwo_deflate_header_length(old_data.data(), old_data.size(), &kind) == 0 ||
        dwo_deflate_header_length(new_data.data(), new_data.size(), &kind) == 0) {
        return 0;
    }
    dwo_deflate_unpacked old_u;
    // An old file that does not unpack, or unpacks to nothing, gives no base for a content patch.
    // That is no error: 0 is returned and the caller's record stays as it was.
    if (!dwo_deflate_unpack(old_data, &old_u) || old_u.raw.empty()) {
        return 0;
    }
    std::vector<uint8_t> best;
    dwo_deflate_desc d;
    std::vector<uint8_t> new_raw;
    std::string why;
    std::vector<uint8_t> content_patch;
    // Makes the content patch on first use and keeps it for the second form. Both forms unpack the
    // same new file, so one patch serves both. A failure puts its text in *o_error and returns
    // false.
    auto content = [&](const std::vector<uint8_t> &raw) {
        if (content_patch.empty() &&
            dwo_patch_make(old_u.raw.data(), old_u.raw.size(), raw.data(), raw.size(), mode, 1,
                           nullptr, &content_patch, &why) != 0) {
            *o_error = name + ": " + why;
            return false;
        }
        return true;
    };
    // Finding no parameter set is not an error; `best` then stays empty and the choices form below
    // may still supply a record.
    if (dwo_deflate_find(new_data, &d, &new_raw, &why) == 1) {
        // dwo_deflate_find sees just the new file and fills in that side's sizes; the size of the
        // old content has to be added before the description is encoded.
        d.old_raw_size = old_u.raw.size();
        if (!content(new_raw)) {
            return -1;
        }
        dwo_deflate_desc_encode(d, &best);
        best.insert(best.end(), content_patch.begin(), content_patch.end());
    }
    std::vector<uint8_t> old_raw, old_ch, raw, ch;
    // Worth a try only where the parameters leave room: the description's patch takes at
    // least the fixed part more.
    if (choices && split_file(old_data, &old_raw, &old_ch) && old_raw == old_u.raw &&
        split_file(new_data, &raw, &ch)) {
        // The choices of the old stream are the patch's old image and those of the new stream its
        // new image, so similar streams need few bytes. The content patch was made against
        // old_u.raw, which is why the split must have given the same old content.
        std::vector<uint8_t> ch_patch;
        if (!content(raw) || dwo_patch_make(old_ch.data(), old_ch.size(), ch.data(), ch.size(),
                                            mode, 1, nullptr, &ch_patch, &why) != 0) {
            *o_error = name + ": " + (o_error->empty() ? why : *o_error);
            return -1;
        }
        dwo_deflate_desc c;
        c.form = DWO_DEFLATE_CHOICES;
        c.wrapper = kind;
        // The header is carried byte for byte, since fields such as a gzip file name or time
        // cannot be derived from the content, and the rebuilt file has to match exactly.
        c.header.assign(new_data.begin(),
                        new_data.begin() + static_cast<ptrdiff_t>(
                                               dwo_deflate_header_length(new_data.data(),
                                                                         new_data.size(), &kind)));
        c.old_raw_size = old_raw.size();
        c.new_raw_size = raw.size();
        c.new_size = new_data.size();
        dwo_sha256(new_data.data(), new_data.size(), &c.new_sha);
        // The trailer is the last 8 bytes of a gzip file (CRC-32 and content length) or the last 4
        // of a zlib one (Adler-32).
        const size_t tl = kind == DWO_DEFLATE_GZIP ? 8 : 4;
        memcpy(c.trailer, new_data.data() + new_data.size() - tl, tl);
        c.old_choices_size = old_ch.size();
        c.new_choices_size = ch.size();
        // The length of the first patch is stored because two patches follow each other in the
        // record with no mark between them.
        c.choices_patch_len = ch_patch.size();
        std::vector<uint8_t> data;
        dwo_deflate_desc_encode(c, &data);
        // The order is description, choices patch, content patch. dwo_delta_record_codecs takes
        // the record apart by the offsets in the description, so a change of order here needs the
        // decoder changed with it.
        data.insert(data.end(), ch_patch.begin(), ch_patch.end());
        data.insert(data.end(), content_patch.begin(), content_patch.end());
        if (best.empty() || data.size() < best.size()) {
            best = std::move(data);
        }
    }
    // The comparison is with the data the record holds now, either the plain patch or the whole
    // file. A tie keeps the existing record: at 9000 bytes against 9000 nothing is replaced.
    if (best.empty() || best.size() >= io_rec->data.size()) {
        return 0;
    }
    io_rec->operate = FILE_OP_DEFLATE;
    // Size and checksum describe the old compressed file as it lies on the device, not its
    // unpacked content. Name, mode and new checksum are already set by make_file_record and stay
    // valid, as the resulting file is the same.
    io_rec->old_size = static_cast<uint32_t>(old_data.size());
    io_rec->old_checksum = calc_buffer_checksum(old_data.data(), old_data.size());
    io_rec->data = std::move(best);
    return 0;
}

// Builds the record of one added or modified file by starting from the whole new file and
// replacing its data by something smaller where possible: first a plain patch, then a deflate
// record. Adds one record, or none when the file turns out unchanged. It runs on several threads
// at once, so each call is given its own o_records and o_error, while the trees are only read.
int make_file_record(const std::string &old_root, const std::string &new_root, const plan_item &p,
                     const tree_map &old_tree, const tree_map &new_tree, dwo_codec_mode mode,
                     const plan_caps &caps, std::vector<dwo_file_record> *o_records,
                     std::string *o_error)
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
    // The checksum has to be taken while rec.data is still the whole new file; further down the
    // data may become a patch, but the checksum must go on describing the result.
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
        // A change of permissions alone still makes a record. When nothing is added here, the
        // empty slot tells rootfs_records that the file is not rewritten and keeps its extended
        // attributes.
        if (old_data == rec.data && old_tree.at(p.rel).perm == nn.perm) {
            return 0;  // unchanged
        }
        // Written whole unless the patch below is smaller: the add record names the file it
        // replaces, for `list` (the agent does not read these fields of an add).
        rec.old_size = static_cast<uint32_t>(old_data.size());
        rec.old_checksum = calc_buffer_checksum(old_data.data(), old_data.size());
        // The patch applier refuses an empty old file: such a file is always written whole.
        if (!old_data.empty()) {
            std::vector<uint8_t> patch;
            std::string why;
            if (dwo_patch_make(old_data.data(), old_data.size(), rec.data.data(),
                               rec.data.size(), mode, 1, nullptr, &patch, &why) != 0) {
                *o_error = device_name(p.rel) + ": " + why;
                return -1;
            }
            // The whole new file, for a deflate record that must be smaller than both.
            std::vector<uint8_t> new_data;
            // The plain patch may replace rec.data just below, so the new file is copied first.
            // Without the deflate capability the copy is spared.
            if (caps.deflate) {
                new_data = rec.data;
            }
            // The patch must be strictly smaller. For a file of 700 bytes, a patch of 699 is used
            // and one of 700 is not, which leaves the add record with the whole file.
            if (patch.size() < rec.data.size()) {
                rec.operate = FILE_OP_MODIFY;
                rec.old_size = static_cast<uint32_t>(old_data.size());
                rec.old_checksum = calc_buffer_checksum(old_data.data(), old_data.size());
                rec.data = std::move(patch);
            }
            // Called after the plain patch has been decided on, so that the deflate record
            // competes with the better of patch and whole file.
            if (caps.deflate &&
                try_deflate_record(rec.name, old_data, new_data, mode, caps.deflate_choices, &rec,
                                   o_error) != 0) {
                return -1;
            }
        }
    }
    o_records->push_back(std::move(rec));
    return 0;
}

int gzip_member(const uint8_t *in, size_t len, std::vector<uint8_t> *out)
{
    z_stream zs{};
    // Window bits 15 + 16: a gzip wrapper around the deflate stream.
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return -1;
    }
    // Releases the deflate state on each return after a successful deflateInit2, including the
    // failure below.
    struct ender {
        z_stream *zs;
        ~ender() { deflateEnd(zs); }
    } end_guard{&zs};
    // deflateBound gives an upper limit for output made in one call, so a single deflate with
    // Z_FINISH can complete. Anything but Z_STREAM_END then means failure, and no loop is needed.
    out->resize(deflateBound(&zs, static_cast<uLong>(len)) + 64);
    zs.next_in = const_cast<Bytef *>(in);
    zs.avail_in = static_cast<uInt>(len);
    zs.next_out = out->data();
    zs.avail_out = static_cast<uInt>(out->size());
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) {
        return -1;
    }
    // Cuts the buffer from its upper limit down to the bytes really written.
    out->resize(zs.total_out);
    return 0;
}

// The gzip file of an image. A large image is compressed as several members side by side on
// the cores (gzip files may hold several members one after the other, and the agent reads them
// all); each member starts a new dictionary, which costs a few bytes per member.
int gzip_bytes(const std::vector<uint8_t> &in, std::vector<uint8_t> *out, unsigned jobs)
{
    constexpr size_t kMember = 4u << 20;
    // One job writes a single member whatever the size. Other values of `jobs` split at fixed 4
    // MiB borders, so among them the result does not depend on the number of threads, though it
    // differs from that of one job.
    if (in.size() <= kMember || jobs == 1) {
        return gzip_member(in.data(), in.size(), out);
    }
    // Rounds up, so that a rest gets a member of its own: 9 MiB gives 3 members of 4, 4 and 1 MiB.
    const size_t n = (in.size() + kMember - 1) / kMember;
    std::vector<std::vector<uint8_t>> members(n);
    if (parallel_for(n, jobs, [&](size_t i) {
            const size_t at = i * kMember;
            return gzip_member(in.data() + at, std::min(kMember, in.size() - at), &members[i]);
        }) != 0) {
        return -1;
    }
    out->clear();
    // Joined by index and not in the order the threads finished, as the unpacked members must
    // follow each other like the image's pieces.
    for (const std::vector<uint8_t> &m : members) {
        out->insert(out->end(), m.begin(), m.end());
    }
    return 0;
}

// The patch from *old_data to *new_data in the plan's format for `part`. Both images are
// released once the match search has its streams, before the compressors take their memory
// (the caller notes their sizes and digests first).
int patch_of(std::vector<uint8_t> *old_data, std::vector<uint8_t> *new_data, const char *part,
             const dwo_codec_plan &plan, dwo_progress_board *board, unsigned jobs,
             std::vector<uint8_t> *out, std::string *o_error)
{
    // The task takes the size of the new image here, before that image is released below.
    dwo_progress_task *task = dwo_progress_add(board, part, new_data->size(), true, kShownBytes);
    task->state.store(1);
    // The match search returns no reason of its own, so this text stands for its failure;
    // dwo_patch_encode is given `why` to put its own reason in.
    std::string why = "cannot make a patch (out of memory?)";
    dwo_patch_streams streams;
    int rc = dwo_patch_generate(old_data->data(), old_data->size(), new_data->data(),
                                new_data->size(), jobs, &task->patch, &streams);
    // Swapping with an empty temporary gives the memory back, which clear() would not do, since it
    // keeps the capacity. After this call the caller's two vectors are empty, even when the search
    // failed.
    std::vector<uint8_t>().swap(*old_data);
    std::vector<uint8_t>().swap(*new_data);
    if (rc == 0) {
        rc = dwo_patch_encode(streams, dwo_codec_plan_mode(plan, part), jobs, out, &why);
    }
    task->state.store(2);
    if (rc != 0) {
        *o_error = std::string(part) + ": " + why;
        return -1;
    }
    return 0;
}

}  // namespace

// Adds a line to the report for an item that puts nothing into the package. It does not set
// `written`, the flag by which dwo_delta_entry_codecs picks the rows that belong to an entry.
void note_row(dwo_delta_result *r, const char *entry, uint64_t old_size, uint64_t new_size,
              const std::string &note, bool sized)
{
    dwo_delta_row row;
    row.entry = entry;
    row.sized = sized;
    row.old_size = old_size;
    row.new_size = new_size;
    row.note = note;
    r->rows.push_back(row);
}

// Adds a package entry together with its report row. Both carry the same name, by which
// dwo_delta_entry_codecs later finds the row again to complete its size and note. `note` must
// start with "patch" exactly when `data` is a patch.
void add_entry(dwo_delta_result *r, const char *entry, std::vector<uint8_t> data,
               int32_t image_size, uint32_t file_count, uint64_t old_size, uint64_t new_size,
               const std::string &note)
{
    dwo_delta_row row;
    row.entry = entry;
    row.written = true;
    row.old_size = old_size;
    row.new_size = new_size;
    // Taken before `data` is moved into the entry below, after which its size is no longer known.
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

// Checks of one item that need only the file sizes, made before any patch is built.
int preflight_item(const std::string &old_dir, const std::string &new_dir, item_state *st,
                   const release_conf &old_conf, const release_conf &new_conf,
                   std::vector<std::string> *o_problems)
{
    // Problems are collected in *o_problems and not returned as an error, so that one run can
    // report those of several items. The result is 0 even then: the caller has to look at the
    // list. The call also sets in_old and in_new, on which build_item relies.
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
    // A file that cannot be examined counts as 0 bytes, which the checks below treat like an empty
    // file.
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
    // An item the new release lacks is left alone on the device, so the rules for its kind do not
    // apply.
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
            // The old release's size is used, since it describes the flash of the device as it is
            // now. build_item pads with the same value.
            const uint64_t psize = old_conf.uboot_partition_size;
            if (new_conf.has_uboot_size && new_conf.uboot_partition_size != psize) {
                o_problems->push_back(part +
                                      ": the partition size differs between the "
                                      "releases (" +
                                      std::to_string(psize) + " and " +
                                      std::to_string(new_conf.uboot_partition_size) +
                                      "); the package cannot change the flash layout");
            }
            // build_item resizes the old image to the partition size. A larger image would be cut
            // there without notice, so it has to be reported here.
            if (size_of(old_path) > psize) {
                o_problems->push_back(
                    part + ": the old image (" + std::to_string(size_of(old_path)) +
                    " bytes) is larger than its partition (" + std::to_string(psize) + " bytes)");
            }
            // The device writes the image in whole pages, the last one padded with 0xFF; pages
            // and erase blocks divide the partition, so an image that fits it fits them.
            if (size_of(new_path) > psize) {
                o_problems->push_back(
                    part + ": the new image (" + std::to_string(size_of(new_path)) +
                    " bytes) does not fit its partition (" + std::to_string(psize) + " bytes)");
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
        // A whole image is sent complete and needs no old counterpart, so there is nothing further
        // to check.
        case dwo_release_item::whole_image:
            break;
    }
    return 0;
}

// Turns one item into a package entry, or into a mere report row when nothing has to be sent. It
// expects the state and the checks of preflight_item: the patched kinds use the old image without
// asking again whether it exists.
int build_item(const std::string &old_dir, const std::string &new_dir, const item_state &st,
               const release_conf &old_conf, const dwo_codec_plan &plan,
               dwo_progress_board *board, unsigned jobs, dwo_delta_result *r,
               std::string *o_error)
{
    const dwo_release_item &it = *st.item;
    // An item missing from both releases leaves no trace, not even a row in the report.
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
    // Both sizes are kept now because the vectors change later: patch_of empties them, the boot
    // loader case pads the old one, and the recovery case moves the new one away.
    const uint64_t old_size = old_data.size();
    const uint64_t new_size = new_data.size();
    dwo_progress_note(board, std::string(it.part_name) + ": " + std::to_string(old_size) + " -> " +
                                 std::to_string(new_size) + " bytes");
    std::vector<uint8_t> data;
    switch (it.kind) {
        case dwo_release_item::image_delta:
            if (old_data == new_data) {
                note_row(r, it.part_name, old_size, new_size, "unchanged");
                return 0;
            }
            // Both images must be noted before patch_of, which releases them; afterwards there
            // would be nothing left to take a digest of.
            note_image(&r->manifest.expect, it.part_name, old_data);
            note_image(&r->manifest.produce, it.part_name, new_data);
            if (patch_of(&old_data, &new_data, it.part_name, plan, board, jobs, &data, o_error) !=
                0) {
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
            // An old image of 300000 bytes in a partition of 524288 gets 224288 bytes of 0xFF
            // appended, so the patch is made against what is read from the flash.
            old_data.resize(psize, 0xFF);
            std::vector<uint8_t> new_partition = new_data;
            // The padded copy serves the comparison alone. An image that differs from the old one
            // just by 0xFF bytes at its end leaves the same partition content and counts as
            // unchanged.
            new_partition.resize(psize, 0xFF);
            if (old_data == new_partition) {
                note_row(r, it.part_name, old_size, new_size, "unchanged");
                return 0;
            }
            // Expected: the whole partition as the device reads it; produced: the new image.
            note_image(&r->manifest.expect, it.part_name, old_data);
            note_image(&r->manifest.produce, it.part_name, new_data);
            // Frees the padded copy, a whole partition in size, before the match search needs its
            // memory. The patch is made to the unpadded new image.
            new_partition = std::vector<uint8_t>();
            if (patch_of(&old_data, &new_data, it.part_name, plan, board, jobs, &data, o_error) !=
                0) {
                return -1;
            }
            add_entry(r, it.part_name, std::move(data), 0, 0, old_size, new_size,
                      "patch against the " + std::to_string(psize) + "-byte partition");
            return 0;
        }
        case dwo_release_item::whole_image: {
            // Without the test of in_old, an empty new image with no old counterpart would equal
            // the empty old_data and be reported as unchanged.
            if (st.in_old && old_data == new_data) {
                note_row(r, it.part_name, old_size, new_size, "unchanged");
                return 0;
            }
            // The manifest describes the image itself, so this uses the uncompressed bytes and not
            // the gzip data of the entry.
            note_image(&r->manifest.produce, it.part_name, new_data);
            dwo_progress_task *task =
                dwo_progress_add(board, it.part_name, new_size, false, kShownBytes);
            task->state.store(1);
            const int zrc = gzip_bytes(new_data, &data, jobs);
            task->state.store(2);
            if (zrc != 0) {
                *o_error = std::string(it.part_name) + ": cannot compress the image";
                return -1;
            }
            const dwo_partition *part = dwo_partition_find(it.part_name);
            // A partition that is known but in no update list still gets its entry; the note tells
            // the reader of the report about it.
            add_entry(r, it.part_name, std::move(data), 0, 0, old_size, new_size,
                      part != nullptr && part->lists == 0
                          ? std::string("gzip; no update list of the agent names ") + it.part_name
                          : std::string("gzip"));
            return 0;
        }
        case dwo_release_item::recovery:
            if (st.in_old && old_data == new_data) {
                note_row(r, it.part_name, old_size, new_size, "unchanged");
                return 0;
            }
            note_image(&r->manifest.produce, it.part_name, new_data);
            // The program file goes in uncompressed and unpatched. Its vector is moved, which is
            // why the digest is taken on the line before and the size comes from new_size.
            add_entry(r, it.part_name, std::move(new_data), 0, 0, old_size, new_size,
                      "program file");
            return 0;
    }
    return 0;
}

// Works in three stages: compare the trees into a plan, build the records of the files in
// parallel, then walk the plan once in order and write out the records. The output follows the
// plan and not the threads. The counts and byte totals are set on success only.
int rootfs_records(const std::string &old_root, const std::string &new_root,
                   dwo_progress_board *board, unsigned jobs,
                   std::vector<dwo_file_record> *o_records, std::string *o_error,
                   uint64_t *o_old_bytes, uint64_t *o_new_bytes, size_t *o_unlinked,
                   const plan_caps &caps, dwo_codec_mode mode)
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
    plan_tree_change(old_tree, new_tree, &plan, &refused, caps);
    // All refused changes go into one message, and this happens before any file is patched, so the
    // costly work is not begun for a plan that cannot be carried.
    if (!refused.empty()) {
        std::string msg = "rootfs: the file records cannot carry these changes:";
        for (const std::string &r : refused) {
            msg += "\n  " + r;
        }
        *o_error = msg;
        return -1;
    }

    // Holds the plan positions of the file items, so that threads share out only the work that
    // takes time. For a plan of directory, file, link, file it is {1, 3}.
    std::vector<size_t> file_items;
    for (size_t i = 0; i < plan.size(); ++i) {
        if (plan[i].op == plan_op::add_file || plan[i].op == plan_op::modify_file) {
            file_items.push_back(i);
        }
    }
    // The file records are made on all cores, each into its own slot, and kept in plan order.
    dwo_progress_task *task =
        dwo_progress_add(board, DWO_ROOTFS_ENTRY, file_items.size(), false, 200);
    task->state.store(1);
    // There is one slot for each plan item, allocated up front. Each thread writes to the slot of
    // its own item, so no lock is needed, and an empty slot later means that the item produced no
    // record.
    std::vector<std::vector<dwo_file_record>> made(plan.size());
    std::vector<std::string> errors(plan.size());
    const int rc = parallel_for(file_items.size(), jobs, [&](size_t k) {
        const size_t i = file_items[k];
        const int r =
            make_file_record(old_root, new_root, plan[i], old_tree, new_tree, mode, caps,
                             &made[i], &errors[i]);
        task->done.fetch_add(1);
        return r;
    });
    task->state.store(2);
    if (rc != 0) {
        // Reports the first error in plan order, whichever thread failed first, so the message
        // does not vary with timing.
        for (const std::string &e : errors) {
            if (!e.empty()) {
                *o_error = e;
                break;
            }
        }
        return -1;
    }
    // A file written anew comes without its extended attributes: an agent that cannot set them
    // again would drop them.
    if (!caps.xattrs) {
        // This check has to wait for the file records: whether a file is really written anew is
        // known only once its slot is filled or left empty.
        std::string msg;
        for (const plan_item &p : plan) {
            if (p.op == plan_op::xattr && p.after_rewrite_of != SIZE_MAX &&
                !made[p.after_rewrite_of].empty()) {
                msg += "\n  " + device_name(p.rel) + ": written anew, which drops its extended " +
                       "attributes (" + p.xattr +
                       "); the agent does not read attribute records (capability xattrs)";
            }
        }
        if (!msg.empty()) {
            *o_error = "rootfs: the file records cannot carry these changes:" + msg;
            return -1;
        }
    }
    size_t unlinked = 0;
    for (size_t i = 0; i < plan.size(); ++i) {
        const plan_item &p = plan[i];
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
            case plan_op::link:
                rec.operate = FILE_OP_LINK;
                rec.link_target = new_tree.at(p.rel).target;
                break;
            case plan_op::owner: {
                const tree_node &n = new_tree.at(p.rel);
                rec.operate = FILE_OP_OWNER;
                // An owner record has no fields of its own and reuses others: old_size carries the
                // user id, old_checksum the group id, and new_checksum whether it is a directory,
                // a link or a file.
                rec.old_size = n.uid;
                rec.old_checksum = n.gid;
                rec.new_checksum = n.kind == node_kind::dir    ? FILE_OWNER_DIR
                                   : n.kind == node_kind::link ? FILE_OWNER_LINK
                                                               : FILE_OWNER_FILE;
                // Symbolic links have no permission bits of their own on Linux, so they carry no
                // mode.
                if (n.kind != node_kind::link) {
                    rec.mode = mode_text(n.perm);
                }
                break;
            }
            case plan_op::xattr:
                // SIZE_MAX marks an attribute change that is not tied to a rewritten file. It has
                // to be tested first, because it is no valid index into `made`.
                if (p.after_rewrite_of != SIZE_MAX && made[p.after_rewrite_of].empty()) {
                    continue;  // the file is not written: it keeps its attributes
                }
                rec.operate = FILE_OP_XATTR;
                // Attribute records reuse fields too: old_size tells set from remove, new_checksum
                // tells directory from file, and link_target carries the attribute.
                rec.old_size = p.xattr_remove ? FILE_XATTR_REMOVE : FILE_XATTR_SET;
                rec.new_checksum = new_tree.at(p.rel).kind == node_kind::dir ? FILE_OWNER_DIR
                                                                             : FILE_OWNER_FILE;
                rec.link_target = p.xattr;
                break;
            case plan_op::add_file:
            case plan_op::modify_file:
                // Counts just the linked files that got a record. One whose content and
                // permissions are the same has an empty slot and goes on sharing its inode.
                if (p.linked && !made[i].empty()) {
                    ++unlinked;
                    dwo_progress_note(board, "rootfs: " + device_name(p.rel) +
                                                 " changes and shares its old inode with " +
                                                 other_link_names(old_tree, p.rel) +
                                                 ": written as a file of its own (the device "
                                                 "replaces it by a rename)");
                }
                for (dwo_file_record &r : made[i]) {
                    o_records->push_back(std::move(r));
                }
                // Skips the push after the switch: the records were moved over from the slot, and
                // the `rec` prepared above holds nothing but a name.
                continue;
        }
        o_records->push_back(std::move(rec));
    }
    *o_old_bytes = file_bytes(old_tree);
    *o_new_bytes = file_bytes(new_tree);
    *o_unlinked = unlinked;
    return 0;
}

// Runs work(i) for each i below n on up to `jobs` threads, 0 meaning one per usable CPU, and
// returns after all have ended. A failure does not stop the others. The result is the first
// nonzero one by index, or 0. `work` must be fit to run on several threads at once.
int parallel_for(size_t n, unsigned jobs, const std::function<int(size_t)> &work)
{
    if (jobs == 0) {
        jobs = dwo_usable_cpus();
    }
    std::vector<int> results(n, 0);
    std::atomic<size_t> next{0};
    auto worker = [&] {
        // fetch_add hands out each index once, so a thread that finishes a small item early takes
        // the next one and big items do not hold up the rest.
        for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
            results[i] = work(i);
        }
    };
    std::vector<std::thread> threads;
    // The calling thread is part of the count: with 3 items and 8 jobs, 2 threads are started and
    // the caller is the third. With no items none is started and the loop ends at once.
    const size_t count = std::min<size_t>(jobs, n);
    for (size_t t = 1; t < count; ++t) {
        threads.emplace_back(worker);
    }
    worker();
    // The threads use local variables of this function by reference, so they must be joined before
    // it returns; the join also makes their results visible to the loop below.
    for (std::thread &t : threads) {
        t.join();
    }
    for (int r : results) {
        if (r != 0) {
            return r;
        }
    }
    return 0;
}

}  // namespace dwo_delta_detail
