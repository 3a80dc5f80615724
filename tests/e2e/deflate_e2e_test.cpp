// Compressed files of the root file system carried as their content: gzip files made by the
// gzip program (and one by zlib that no parameter set rebuilds), diffed decompressed by
// `dwo_fota_pack delta`, rebuilt byte for byte by the agent, refused by an agent without the
// capability, and a record whose rebuild does not give the new file failing with nothing moved.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "release_dir.h"
#include "release_pair.h"
#include "sim_device.h"

namespace {

using simdev::bytes;
using simdev::file_item;
using simdev::run_result;
using simdev::text_item;

// Text of man-page-like lines from a seeded generator, long enough for several deflate blocks.
std::string pseudo_text(size_t lines, uint32_t seed, size_t changed_every = 0)
{
    static const char *const kWords[] = {
        "the",    "agent",  "reads",   "a",      "package", "and",     "writes", "every",
        "file",   "of",     "root",    "system", "option",  "returns", "status", "when",
        "update", "device", "partition", "flash", "image",  "record",  "bytes",  "checks"};
    std::string t;
    uint32_t s = seed;
    for (size_t i = 0; i < lines; ++i) {
        const size_t n = 4 + i % 9;
        for (size_t w = 0; w < n; ++w) {
            s = s * 1103515245u + 12345u;
            t += kWords[(s >> 16) % (sizeof kWords / sizeof kWords[0])];
            t += w + 1 < n ? " " : "";
        }
        if (changed_every != 0 && i % changed_every == changed_every / 2) {
            t += " (changed in this release, line " + std::to_string(i) + ")";
        }
        t += "\n";
    }
    return t;
}

// The file compressed by `program` with its arguments (the text on standard input).
bytes compress_with(const std::string &dir, const std::string &text,
                    std::vector<std::string> argv)
{
    const std::string p = dir + "/in.txt";
    simdev::write_text(p, text);
    argv[0] = simdev::find_program(argv[0]);
    argv.push_back(p);
    const run_result r = simdev::run_program(argv);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    unlink(p.c_str());
    return bytes(r.out.begin(), r.out.end());
}

// The file compressed by the gzip program with its arguments.
bytes gzip_program(const std::string &dir, const std::string &text, const std::string &args)
{
    const std::string p = dir + "/gz.txt";
    simdev::write_text(p, text);
    const run_result r = simdev::run_program({simdev::find_program("gzip"), args, "-c", p});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    unlink(p.c_str());
    return bytes(r.out.begin(), r.out.end());
}

// A gzip file made by zlib (level 6) that ends a block at each of `ends`, as a maker that flushes
// its blocks by its own rule does; with Z_FULL_FLUSH an empty stored block follows each end,
// which no parameter set makes of its own accord.
bytes zlib_gzip(const std::string &text, const std::vector<size_t> &ends, int flush)
{
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    bytes out(deflateBound(&zs, text.size()) + 64 * (ends.size() + 1));
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    size_t at = 0;
    for (size_t i = 0; i <= ends.size(); ++i) {
        const size_t to = i < ends.size() ? ends[i] : text.size();
        zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data() + at));
        zs.avail_in = static_cast<uInt>(to - at);
        EXPECT_EQ(deflate(&zs, i < ends.size() ? flush : Z_FINISH),
                  i < ends.size() ? Z_OK : Z_STREAM_END);
        at = to;
    }
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// A whole-file zlib stream (zlib's compress2 at level 6).
bytes zlib_stream(const std::string &text)
{
    uLongf len = compressBound(text.size());
    bytes out(len);
    EXPECT_EQ(compress2(out.data(), &len, reinterpret_cast<const Bytef *>(text.data()), text.size(),
                        6),
              Z_OK);
    out.resize(len);
    return out;
}

// English text: this project's README and guides, in two versions (the old one lacks every
// 40th line).
std::string readme(bool old_version)
{
    std::string all;
    for (const char *doc : {"/README.md", "/docs/testing.md", "/docs/integrator.md"}) {
        all += simdev::read_text(std::string(DWO_SOURCE_DIR) + doc);
    }
    std::string t;
    size_t n = 0;
    for (size_t at = 0; at < all.size() && t.size() < 60000;) {
        const size_t end = std::min(all.find('\n', at), all.size() - 1) + 1;
        if (!old_version || ++n % 40 != 0) {
            t += all.substr(at, end - at);
        }
        at = end;
    }
    return t;
}

// The record of a file in a `list --files` listing: its line (operation and data size) and the
// next one (how its bytes are rebuilt); empty when the file has none.
std::string record_of(const std::string &listing, const std::string &path)
{
    size_t at = listing.find("  " + path);
    while (at != std::string::npos && listing[at + 2 + path.size()] != ' ' &&
           listing[at + 2 + path.size()] != '\n') {
        at = listing.find("  " + path, at + 1);
    }
    const size_t start = at == std::string::npos ? 0 : listing.rfind('\n', at) + 1;
    const size_t next = listing.find('\n', at);
    const size_t end = listing.find('\n', next + 1);
    return at == std::string::npos ? std::string() : listing.substr(start, end - start);
}

// The data size of a record line.
unsigned long data_len(const std::string &record)
{
    return std::stoul(record.substr(record.find_first_of("0123456789", 24)));
}

class DeflateRecords : public simdev::ReleasePair {
protected:
    DeflateRecords() : ReleasePair("dwo_deflate") {}

    void SetUp() override
    {
        ReleasePair::SetUp();
        const std::string a = pseudo_text(9000, 7);
        const std::string b = pseudo_text(9000, 7, 700);
        const std::string small_a = pseudo_text(60, 3);
        const std::string small_b = pseudo_text(60, 3, 25);
        const std::vector<size_t> ends = {9000, 30000, 61000, 150000};
        simdev::write_tree(
            old_rel,
            {text_item("rootfs/etc_ro/dwo_version", "dwo_version=MDM_R1.0.3\n"),
             // gzip -9n, as Debian compresses its documentation: several blocks.
             file_item("rootfs/usr/share/doc/app/changelog.gz",
                       gzip_program(dir, readme(true), "-9n")),
             // One block, the name and time kept in the header, the default level.
             file_item("rootfs/usr/share/man/man1/app.1.gz", gzip_program(dir, small_a, "-6")),
             file_item("rootfs/usr/share/doc/app/blocks.gz", zlib_gzip(a, ends, Z_BLOCK)),
             file_item("rootfs/usr/share/doc/app/flushed.gz", zlib_gzip(a, ends, Z_FULL_FLUSH)),
             file_item("rootfs/usr/share/app/table.z", zlib_stream(a))});
        simdev::write_tree(
            new_rel,
            {text_item("rootfs/etc_ro/dwo_version", "dwo_version=MDM_R1.0.4\n"),
             file_item("rootfs/usr/share/doc/app/changelog.gz",
                       gzip_program(dir, readme(false), "-9n")),
             file_item("rootfs/usr/share/man/man1/app.1.gz", gzip_program(dir, small_b, "-6")),
             file_item("rootfs/usr/share/doc/app/blocks.gz", zlib_gzip(b, ends, Z_BLOCK)),
             file_item("rootfs/usr/share/doc/app/flushed.gz", zlib_gzip(b, ends, Z_FULL_FLUSH)),
             file_item("rootfs/usr/share/app/table.z", zlib_stream(b))});
    }
    // Where the record of `name` lies in the package's rootfs entry.
    struct record_place {
        bytes entry;        // the rootfs entry's data
        size_t desc = 0;    // offset of the record's own data, which start with its magic
        std::string count;  // the entry's record count, as `create` takes it
    };
    void find_record(const std::string &name, const char *magic, record_place *o)
    {
        ASSERT_EQ(pack({"extract", pkg, dir + "/parts"}).exit_status, 0);
        o->entry = simdev::read_bytes(dir + "/parts/rootfs");
        auto at = std::search(o->entry.begin(), o->entry.end(), name.begin(), name.end());
        ASSERT_NE(at, o->entry.end());
        o->desc = static_cast<size_t>(at - o->entry.begin()) + 288;
        ASSERT_EQ(std::string(o->entry.begin() + static_cast<ptrdiff_t>(o->desc),
                              o->entry.begin() + static_cast<ptrdiff_t>(o->desc) + 8),
                  magic);
        const run_result r = pack({"list", pkg, "--json"});
        const size_t fc = r.out.find("\"file_count\": ", r.out.find("\"name\": \"rootfs\""));
        ASSERT_NE(fc, std::string::npos) << r.out;
        o->count = std::to_string(std::stoul(r.out.substr(fc + 14)));
    }

    // A package whose rootfs entry is `changed` (of `count` records, no manifest), rehearsed
    // from the old release: the update fails, the agent's log says `said`, and `name` keeps its
    // old bytes with no new file beside it.
    void expect_record_refused(const bytes &changed, const std::string &count,
                               const std::string &name, const char *said)
    {
        simdev::write_bytes(dir + "/changed", changed);
        const std::string bad = dir + "/bad.package";
        ASSERT_EQ(pack({"create", "--version", "MDM_R1.0.3", "-o", bad,
                        "rootfs=" + dir + "/changed,file_count=" + count})
                      .exit_status,
                  0);
        simdev::remove_tree(dir + "/dev");
        const run_result r = pack({"rehearse", old_rel, new_rel, bad, "--keep", dir + "/dev"});
        EXPECT_EQ(r.exit_status, 1) << r.out;
        const std::string log = simdev::read_text(dir + "/dev/rehearse.log");
        EXPECT_NE(log.find(said), std::string::npos) << log;
        EXPECT_EQ(simdev::read_bytes(dir + "/dev" + name),
                  simdev::read_bytes(old_rel + "/rootfs" + name))
            << name;
        EXPECT_FALSE(simdev::exists(dir + "/dev" + name + ".dwo-new"));
    }

    void set_capabilities(const std::string &text)
    {
        for (const std::string &rel : {old_rel, new_rel}) {
            simdev::write_text(rel + "/rootfs/etc_ro/dwo_fota_features", text);
        }
    }
};

TEST_F(DeflateRecords, ChangedGzipFilesTravelAsTheirContentAndAreRebuiltExactly)
{
    // An agent that does not read them gets today's records.
    set_capabilities("patch2\npatch2-xz\n");
    run_result r = pack({"delta", "--old", old_rel, "--new", new_rel, "-o", pkg, "--quiet"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    r = pack({"list", pkg, "--files"});
    EXPECT_EQ(r.out.find("rebuilt from its content"), std::string::npos) << r.out;
    const std::string plain = r.out;

    set_capabilities("patch2\npatch2-xz\ndeflate\n");
    r = pack({"delta", "--old", old_rel, "--new", new_rel, "-o", pkg});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE((r.out + r.err).find("4 compressed files as their content"), std::string::npos)
        << r.out << r.err;
    r = pack({"list", pkg, "--files"});
    for (const char *f : {"/usr/share/doc/app/changelog.gz", "/usr/share/man/man1/app.1.gz",
                          "/usr/share/doc/app/blocks.gz", "/usr/share/app/table.z"}) {
        const std::string rec = record_of(r.out, f);
        ASSERT_EQ(rec.rfind("       deflate ", 0), 0u) << f << "\n" << r.out;
        EXPECT_NE(rec.find(strstr(f, ".z") == f + strlen(f) - 2
                               ? "rebuilt from its content: zlib, zlib level 6, memory 8, window 15"
                               : "rebuilt from its content: gzip, zlib level "),
                  std::string::npos)
            << rec;
        // Where the compressed file's patch is most of the file, the content's is small.
        const std::string before = record_of(plain, f);
        ASSERT_FALSE(before.empty()) << f << "\n" << plain;
        EXPECT_LT(data_len(rec) * (strstr(f, "man1") ? 1 : 10), data_len(before))
            << rec << "\n" << before;
    }
    // Blocks that end where zlib would not end them: the block ends travel with the record.
    EXPECT_NE(record_of(r.out, "/usr/share/doc/app/blocks.gz")
                  .find("zlib level 6, memory 8, window 15, strategy default, 5 block ends"),
              std::string::npos)
        << r.out;
    // No parameter set makes the empty stored blocks: today's record.
    EXPECT_EQ(record_of(r.out, "/usr/share/doc/app/flushed.gz").rfind("       modify ", 0), 0u)
        << r.out;
    r = pack({"list", pkg, "--json", "--files"});
    EXPECT_NE(r.out.find("\"requires\": [\"deflate\", "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"op\": \"deflate\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"rebuilt\": \"gzip, zlib level "), std::string::npos) << r.out;

    r = pack({"validate", old_rel, new_rel, pkg});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    // The whole update on a simulated device: every file equals the new release's.
    r = pack({"rehearse", old_rel, new_rel, pkg, "--keep", dir + "/dev"});
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    for (const char *f : {"/usr/share/doc/app/changelog.gz", "/usr/share/man/man1/app.1.gz",
                          "/usr/share/doc/app/blocks.gz", "/usr/share/doc/app/flushed.gz",
                          "/usr/share/app/table.z"}) {
        EXPECT_EQ(simdev::read_bytes(dir + "/dev" + f), simdev::read_bytes(new_rel + "/rootfs" + f))
            << f;
    }
    const std::vector<std::string> env = {"DWO_FOTA_ROOT=" + dir + "/dev"};
    simdev::remove_tree(dir + "/dev");

    // The agent of the releases before these records refuses the package at verify, naming the
    // capability; this release's agent takes it.
    ASSERT_EQ(pack({"rehearse", old_rel, pkg, "--layout-only", dir + "/dev"}).exit_status, 0);
    const std::string work = dir + "/dev/cache/dwo_fota/";
    r = simdev::run_program({DWO_FOTA_RECO_NOLINKS_BIN, "verify"}, env);
    EXPECT_NE(r.out.find("the package requires deflate, which this agent does not have (it "
                         "reads: patch2 patch2-xz)"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(simdev::read_text(work + "update_status").substr(0, 1), "1");
    ASSERT_EQ(rename((work + "delta.package.verifyFailed").c_str(),
                     (work + "delta.package").c_str()),
              0);
    r = simdev::run_program({DWO_FOTA_RECO_BIN, "verify"}, env);
    EXPECT_NE(r.out.find("delta verify is OK"), std::string::npos) << r.out;
}

// The record's data changed after it was made (a package without a manifest, so nothing but the
// record's own checks stands between it and the file): each fault fails the record with its
// reason, and the live file keeps its old bytes.
TEST_F(DeflateRecords, ARecordThatDoesNotRebuildTheNewFileMovesNothing)
{
    set_capabilities("patch2\npatch2-xz\ndeflate\n");
    ASSERT_EQ(pack({"delta", "--old", old_rel, "--new", new_rel, "-o", pkg, "--quiet"}).exit_status,
              0);
    // The record of blocks.gz (a gzip header of 10 bytes, block ends after it).
    const std::string name = "/usr/share/doc/app/blocks.gz";
    record_place rec;
    ASSERT_NO_FATAL_FAILURE(find_record(name, "DWODEFL1", &rec));
    const bytes &entry = rec.entry;
    const size_t desc = rec.desc;

    auto put64 = [](bytes *b, size_t at, uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            (*b)[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
        }
    };
    auto get64 = [](const bytes &b, size_t at) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i) {
            v = (v << 8) | b[at + static_cast<size_t>(i)];
        }
        return v;
    };
    struct fault {
        const char *what;
        size_t offset;    // in the record's data
        uint64_t value;   // 8 bytes written there (1 byte for the level)
        const char *said; // in the agent's output
    };
    const uint64_t old_raw = get64(entry, desc + 24);
    const fault faults[] = {
        {"another level", 9, 1, "the rebuilt file "},
        {"an old content one byte longer", 24, old_raw + 1,
         "the old file's content is not the size the record says: refused, nothing written"},
        {"an old content of a TiB", 24, uint64_t{1} << 40,
         "a size of 2 GiB or more: refused, nothing written"},
        {"a block end past the content", 88 + 10, ~uint64_t{0},
         "the block ends do not rise within the content: refused, nothing written"},
    };
    for (const fault &f : faults) {
        SCOPED_TRACE(f.what);
        bytes changed = entry;
        if (f.offset == 9) {
            changed[desc + 9] = static_cast<uint8_t>(f.value);
        } else {
            put64(&changed, desc + f.offset, f.value);
        }
        ASSERT_NO_FATAL_FAILURE(expect_record_refused(changed, rec.count, name, f.said));
    }
}

// Files no zlib parameter set rebuilds (made by other compressors, or by zlib flushing its
// blocks by its own rule) travel as their content and the patch of their streams' own choices:
// far smaller than today's record, rebuilt byte for byte, and refused at verify by an agent
// that has only the first form of the record.
TEST_F(DeflateRecords, FilesOfOtherCompressorsAreRecodedFromTheirOwnChoices)
{
    struct made_by {
        const char *path;
        std::vector<std::string> argv;  // empty: zlib with full flushes
    };
    const made_by files[] = {
        {"/usr/share/doc/app/zopfli.gz", {"zopfli", "-c"}},
        {"/usr/share/doc/app/pigz11.gz", {"pigz", "-11", "-n", "-c"}},
        {"/usr/share/app/pigz11.zz", {"pigz", "-11", "-z", "-c"}},
        {"/usr/share/doc/app/flushed.gz", {}},
    };
    // A release note ahead of the old text and a line changed in it, as a changelog grows.
    const std::string a = readme(true);
    std::string b = "## This release\n\nThe agent rebuilds compressed files of other makers.\n\n" + a;
    b.insert(b.size() / 2, "(changed in this release)\n");
    for (const made_by &f : files) {
        if (f.argv.empty()) {
            continue;  // made by SetUp
        }
        simdev::write_bytes(old_rel + "/rootfs" + f.path, compress_with(dir, a, f.argv));
        simdev::write_bytes(new_rel + "/rootfs" + f.path, compress_with(dir, b, f.argv));
    }
    // Today's records, where the agent reads only the first form.
    set_capabilities("patch2\npatch2-xz\ndeflate\n");
    run_result r = pack({"delta", "--old", old_rel, "--new", new_rel, "-o", pkg, "--quiet"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string plain = pack({"list", pkg, "--files"}).out;

    set_capabilities("patch2\npatch2-xz\ndeflate\ndeflate-choices\n");
    r = pack({"delta", "--old", old_rel, "--new", new_rel, "-o", pkg, "--quiet"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    r = pack({"list", pkg, "--files"});
    for (const made_by &f : files) {
        SCOPED_TRACE(f.path);
        const std::string rec = record_of(r.out, f.path);
        const std::string before = record_of(plain, f.path);
        ASSERT_EQ(rec.rfind("       deflate ", 0), 0u) << r.out;
        EXPECT_NE(rec.find("the stream's own choices"), std::string::npos) << rec;
        // Today's record: the patch of the compressed bytes, or the whole file.
        ASSERT_TRUE(before.rfind("       modify ", 0) == 0 || before.rfind("       replace ", 0) == 0)
            << plain;
        EXPECT_LT(data_len(rec) * 4, data_len(before)) << rec << "\n" << before;
    }
    // The files zlib rebuilds keep the first form.
    EXPECT_NE(record_of(r.out, "/usr/share/doc/app/changelog.gz").find("zlib level 9"),
              std::string::npos)
        << r.out;
    r = pack({"list", pkg, "--json"});
    EXPECT_NE(r.out.find("\"deflate-choices\""), std::string::npos) << r.out;

    r = pack({"validate", old_rel, new_rel, pkg});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    r = pack({"rehearse", old_rel, new_rel, pkg, "--keep", dir + "/dev"});
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    for (const made_by &f : files) {
        EXPECT_EQ(simdev::read_bytes(dir + "/dev" + f.path),
                  simdev::read_bytes(new_rel + "/rootfs" + f.path))
            << f.path;
    }
    simdev::remove_tree(dir + "/dev");

    // An agent with the first form only refuses the package at verify, naming the capability.
    const std::vector<std::string> env = {"DWO_FOTA_ROOT=" + dir + "/dev"};
    ASSERT_EQ(pack({"rehearse", old_rel, pkg, "--layout-only", dir + "/dev"}).exit_status, 0);
    r = simdev::run_program({DWO_FOTA_RECO_NOCHOICES_BIN, "verify"}, env);
    EXPECT_NE(r.out.find("the package requires deflate-choices, which this agent does not have"),
              std::string::npos)
        << r.out;
    simdev::remove_tree(dir + "/dev");

    // The record's data changed after it was made (no manifest): each fault fails the record
    // with its reason, and the live file keeps its old bytes.
    const std::string name = "/usr/share/doc/app/zopfli.gz";
    record_place rec;
    ASSERT_NO_FATAL_FAILURE(find_record(name, "DWODEFC1", &rec));
    const bytes &entry = rec.entry;
    const size_t desc = rec.desc;
    auto get64 = [&](size_t off) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i) {
            v = (v << 8) | entry[desc + off + static_cast<size_t>(i)];
        }
        return v;
    };
    struct fault {
        const char *what;
        size_t offset;   // in the record's data
        uint64_t value;  // 8 bytes written there
        const char *said;
    };
    const fault faults[] = {
        {"an old description one byte shorter", 88, get64(88) - 1,
         "the content or its description is larger than the record says"},
        {"an old description one byte longer", 88, get64(88) + 1,
         "the old file's content or description is not the size the record says"},
        {"a new description of a TiB", 96, uint64_t{1} << 40, "a size of 2 GiB or more"},
        {"a new description one byte shorter", 96, get64(96) - 1,
         "the description's patch does not apply"},
        {"a rebuilt file one byte shorter", 40, get64(40) - 1,
         "the rebuilt file grows past the record's size"},
    };
    for (const fault &f : faults) {
        SCOPED_TRACE(f.what);
        bytes changed = entry;
        for (int i = 0; i < 8; ++i) {
            changed[desc + f.offset + static_cast<size_t>(i)] =
                static_cast<uint8_t>(f.value >> (8 * i));
        }
        ASSERT_NO_FATAL_FAILURE(expect_record_refused(changed, rec.count, name, f.said));
    }
}

}  // namespace
