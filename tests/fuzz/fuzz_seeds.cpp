// Writes the seed inputs of every fuzz target from small recipes, with the project's own
// writers (package writer, record writer, patch generator) and zlib: fuzz_seeds <folder> makes
// <folder>/<target>/<name> for each target. Nothing binary is kept in the source tree.
#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_device.h"
#include "fuzz_seed_package.h"
#include "host/dwo_bsdiff.h"
#include "host/dwo_deflate_search.h"
#include "host/dwo_patch_codec.h"
#include "host/file_record_writer.h"
#include "host/package_writer.h"
#include "qel_common.h"
#include "qel_file_package.h"
#include "qel_fota_dua.h"

namespace {

using fuzz::bytes;

std::string g_out;
int g_failed = 0;

void seed(const std::string &target, const std::string &name, const bytes &data)
{
    const std::string dir = g_out + "/" + target;
    (void)mkdir(g_out.c_str(), 0755);
    (void)mkdir(dir.c_str(), 0755);
    FILE *f = fopen((dir + "/" + name).c_str(), "wb");
    if (f == nullptr || fwrite(data.data(), 1, data.size(), f) != data.size() || fclose(f) != 0) {
        fprintf(stderr, "fuzz_seeds: cannot write %s/%s\n", dir.c_str(), name.c_str());
        ++g_failed;
    }
}

bytes text(const std::string &s) { return bytes(s.begin(), s.end()); }

bytes cat(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The old image with a few bytes changed, some inserted and some taken out.
bytes changed(const bytes &base, uint8_t salt)
{
    bytes out = base;
    for (size_t i = 7; i < out.size(); i += 101) {
        out[i] = static_cast<uint8_t>(out[i] ^ (salt | 1));
    }
    out.insert(out.begin() + static_cast<long>(out.size() / 3), 48, salt);
    out.erase(out.begin() + static_cast<long>(out.size() * 2 / 3),
              out.begin() + static_cast<long>(out.size() * 2 / 3 + 30));
    return out;
}

bytes patch(const bytes &from, const bytes &to)
{
    bytes p;
    if (dwo_bsdiff(from.data(), from.size(), to.data(), to.size(), &p) != 0) {
        fprintf(stderr, "fuzz_seeds: the patch generator failed\n");
        ++g_failed;
    }
    return p;
}

// The same patch in the second format (xz: every stream LZMA2; best: bzip2 where smaller).
bytes patch2(const bytes &from, const bytes &to, dwo_codec_mode mode)
{
    bytes p;
    std::string why;
    if (dwo_patch_recode(patch(from, to), mode, 1, &p, &why) != 0) {
        fprintf(stderr, "fuzz_seeds: recoding failed: %s\n", why.c_str());
        ++g_failed;
    }
    return p;
}

bytes gzip(const bytes &data, int level = 6)
{
    z_stream zs{};
    bytes out(compressBound(static_cast<uLong>(data.size())) + 64);
    if (deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        ++g_failed;
        return {};
    }
    zs.next_in = const_cast<Bytef *>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) {
        ++g_failed;
    }
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// A gzip file of `data` made by zlib at `level` that ends a block at each of `ends`.
bytes gzip_blocks(const bytes &data, int level, const std::vector<size_t> &ends)
{
    z_stream zs{};
    bytes out(compressBound(static_cast<uLong>(data.size())) + 64 * (ends.size() + 1));
    if (deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        ++g_failed;
        return {};
    }
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    size_t at = 0;
    for (size_t i = 0; i <= ends.size(); ++i) {
        const size_t to = i < ends.size() ? ends[i] : data.size();
        zs.next_in = const_cast<Bytef *>(data.data() + at);
        zs.avail_in = static_cast<uInt>(to - at);
        if (deflate(&zs, i < ends.size() ? Z_BLOCK : Z_FINISH) < 0) {
            ++g_failed;
        }
        at = to;
    }
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// The input of the deflate target: the new file's checksum and the record's data that turns
// the target's old file (old, gzip level 9) into `new_file`.
bytes deflate_input(const bytes &old, const bytes &next, const bytes &new_file)
{
    dwo_deflate_desc d;
    bytes raw;
    std::string why;
    if (dwo_deflate_find(new_file, &d, &raw, &why) != 1 || raw != next) {
        fprintf(stderr, "fuzz_seeds: no rebuild of the deflate seed: %s\n", why.c_str());
        ++g_failed;
        return {};
    }
    d.old_raw_size = old.size();
    bytes out(4);
    const uint32_t sum = 0u - dwo_package_byte_sum(new_file.data(), new_file.size());
    for (int i = 0; i < 4; ++i) {
        out[static_cast<size_t>(i)] = static_cast<uint8_t>(sum >> (8 * i));
    }
    dwo_deflate_desc_encode(d, &out);
    const bytes p = patch(old, next);
    out.insert(out.end(), p.begin(), p.end());
    return out;
}

dwo_file_record record(uint32_t op, const std::string &name, const std::string &mode,
                       const bytes &data = {}, const bytes *old = nullptr,
                       const bytes *now = nullptr)
{
    dwo_file_record r;
    r.operate = op;
    r.name = name;
    r.mode = mode;
    r.data = data;
    const bytes &content = now != nullptr ? *now : data;
    r.new_checksum = 0u - dwo_package_byte_sum(content.data(), content.size());
    if (old != nullptr) {
        r.old_size = static_cast<uint32_t>(old->size());
        r.old_checksum = 0u - dwo_package_byte_sum(old->data(), old->size());
    }
    return r;
}

bytes records(const std::vector<dwo_file_record> &rs)
{
    bytes out;
    for (const dwo_file_record &r : rs) {
        if (dwo_file_record_encode(r, &out) != 0) {
            ++g_failed;
        }
    }
    return out;
}

dwo_package_entry entry(const std::string &name, const bytes &data, uint32_t file_count = 0)
{
    dwo_package_entry e;
    e.name = name;
    e.data = data;
    e.image_size = static_cast<int32_t>(data.size());
    e.file_count = file_count;
    return e;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: fuzz_seeds <folder>\n");
        return 2;
    }
    g_out = argv[1];
    const bytes old = fuzz::old_image();
    const bytes next = changed(old, 0x5A);
    const bytes conf = text("option=1\n");

    // The applier: patches of the old image, a patch to an empty image, an identical image.
    seed("applypatch", "changed", patch(old, next));
    seed("applypatch", "same", patch(old, old));
    seed("applypatch", "shorter", patch(old, bytes(old.begin(), old.begin() + 1000)));
    seed("applypatch", "empty", patch(old, {}));
    // The second format, for the applier and for the target that keeps its lengths consistent.
    for (const char *target : {"applypatch", "patch2"}) {
        seed(target, "xz_changed", patch2(old, next, dwo_codec_mode::xz));
        seed(target, "xz_longer", patch2(old, cat(old, changed(old, 3)), dwo_codec_mode::xz));
        seed(target, "xz_empty", patch2(old, {}, dwo_codec_mode::xz));
        seed(target, "best_changed", patch2(old, next, dwo_codec_mode::best));
    }
    seed("applypatch", "longer", patch(old, cat(old, changed(old, 3))));

    // Root file system records: every operation, on files that exist on the fuzz device, and
    // on names that pass through the links out of the root.
    const bytes new_conf = text("option=2\nmore=1\n");
    const std::vector<dwo_file_record> rs = {
        record(FILE_OP_MODIFY, "/bin/app", "755", patch(old, next), &old, &next),
        record(FILE_OP_ADD, "/etc/new/file", "644", new_conf),
        record(FILE_OP_MODIFY, "/etc/conf", "600", patch(conf, new_conf), &conf, &new_conf),
        record(FILE_OP_ADD_DIR, "/opt/dir", "750"),
        record(FILE_OP_MODIFY_DIR, "/opt/dir", "u+rwx"),
        record(FILE_OP_DELETE, "/etc/conf", ""),
        record(FILE_OP_DELETE_DIR, "/opt/", ""),
    };
    const bytes rootfs_entry = records(rs);
    seed("rootfs", "all_operations", cat(bytes{static_cast<uint8_t>(rs.size())}, rootfs_entry));
    seed("rootfs", "through_links",
         cat(bytes{4}, records({record(FILE_OP_ADD, "/var/run/victim", "600", text("x")),
                                record(FILE_OP_ADD_DIR, "/etc/up/var/run/d", "700"),
                                record(FILE_OP_DELETE, "/etc/victim", ""),
                                record(FILE_OP_DELETE_DIR, "/data/", "")})));
    seed("rootfs", "add_as_modify",
         cat(bytes{1}, records({record(FILE_OP_MODIFY, "/bin/new", "755", next)})));

    // Deflate records: zlib's own blocks, and blocks ended where zlib would not.
    seed("deflate", "zlib_blocks", deflate_input(old, next, gzip(next, 9)));
    seed("deflate", "block_ends", deflate_input(old, next, gzip_blocks(next, 6, {700, 1900})));

    // Whole images: one member, two members, an empty image, a highly compressible one.
    seed("gzip", "one_member", gzip(next));
    seed("gzip", "two_members", cat(gzip(old, 1), gzip(conf, 9)));
    seed("gzip", "empty_image", gzip({}));
    seed("gzip", "zeros", gzip(bytes(100000, 0), 9));

    // /proc/mtd as the kernel writes it.
    // /proc/mtd as the kernel writes it, after the byte that picks the device type (0 to 3)
    // and the capacity (128 bytes).
    const bytes table = text(
        "dev:    size   erasesize  name\nmtd0: 00040000 00020000 \"uboot\"\n"
        "mtd1: 00a00000 00020000 \"rootfs\"\n"
        "mtd12: 00100000 00020000 \"nvro\"\n"
        "mtd3: 00020000 00020000 \"fotaflag\"\n");
    for (uint8_t type = 0; type < 4; ++type) {
        seed("mtd", "table_" + std::to_string(type),
             cat(bytes{static_cast<uint8_t>((4 << 2) | type)}, table));
    }

    // The state readers: one seed per selector.
    seed("state", "version", cat(bytes{0}, text("a=b\ndwo_version = DWO_V1.0 extra\n")));
    bytes backup(DWO_BACKUP_RECORD_SIZE, 0xFF);
    memcpy(backup.data(), "cpuap", 6);
    seed("state", "backup", cat(bytes{1}, backup));
    seed("state", "status", cat(bytes{2}, text("7")));
    bytes flag(256, 0);
    le32_put(flag.data(), 0x81);
    seed("state", "flag", cat(bytes{3}, flag));
    seed("state", "request", cat(bytes{4}, text("backup rootfs\n")));

    // Full packages with an entry for every kind of applier; the control byte 7 has the target
    // keep mark, checksum and version right.
    bytes part(0x40000, 0xFF);
    std::copy(old.begin(), old.end(), part.begin());
    const std::vector<std::vector<dwo_package_entry>> packages = {
        {entry("rootfs", rootfs_entry, static_cast<uint32_t>(rs.size()))},
        {entry("cpuap", patch(old, next)), entry("cpuphy", patch(old, old))},
        {entry("nvrw", gzip(next)), entry("cpurpm", gzip(conf))},
        {entry("uboot", patch(part, changed(old, 9)))},
        {entry("recovery-kernel", patch(old, changed(old, 1))), entry("nvro", text("nv"))},
    };
    int n = 0;
    for (const auto &entries : packages) {
        bytes pkg;
        if (dwo_package_encode_full(kFuzzVersion, entries, &pkg) != 0) {
            ++g_failed;
        }
        seed("package", "full_" + std::to_string(n++), cat(bytes{7}, pkg));
    }

    // Packages with a manifest: for the package target (installed version, control byte 3:
    // the target fixes mark and checksum only, so that the head digest stays right), and the
    // manifest target's text alone (control byte 0) and inside its package (1, head=@).
    seed("package", "with_manifest", cat(bytes{3}, fuzz_manifest_package(kFuzzVersion)));
    {
        const bytes pkg = fuzz_manifest_package();
        file_info first{};
        file_info_decode(pkg.data() + QEL_FULL_HEADER_SIZE, &first);
        std::string manifest(pkg.begin() + first.offset, pkg.end());
        seed("manifest", "text", cat(bytes{0}, text(manifest)));
        const size_t head = manifest.find("head=");
        manifest.replace(head + 5, 2 * DWO_SHA256_LEN, "@");
        seed("manifest", "in_package", cat(bytes{1}, text(manifest)));
        seed("manifest", "minimal",
             cat(bytes{0}, text("dwo_fota_manifest=1\ntarget_version=V2\nbase_version=V1\nhead=" +
                                std::string(64, 'a') + "\n")));
    }

    // Compact packages.
    bytes compact;
    if (dwo_package_encode_compact({entry("rootfs", conf), entry("a", text("abc")),
                                    entry("empty", {}), entry("image", next)},
                                   &compact) != 0) {
        ++g_failed;
    }
    seed("compact", "four_entries", compact);
    if (dwo_package_encode_compact({}, &compact) != 0) {
        ++g_failed;
    }
    seed("compact", "no_entries", compact);
    return g_failed == 0 ? 0 : 1;
}
