// The patch generator: its patches, applied by Debian's bspatch and by the agent's applier,
// give the new file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/dwo_bsdiff.h"
#include "dwo_fota_applypatch.h"
#include "release_dir.h"
#include "sim_device.h"

namespace {

using simdev::bytes;

// A folder that is also the simulated device's root, so that the agent's applier (which takes
// device paths) finds the same files as bspatch.
class BsdiffTest : public simdev::SimDevice {
protected:
    void SetUp() override
    {
        SimDevice::SetUp();
        dir = root;
    }

    // Makes the patch and has bspatch apply it; returns the rebuilt file. The agent's applier
    // must rebuild the same file, except from an empty old file, which it refuses by design.
    bytes round_trip(const bytes &old_data, const bytes &new_data, bytes *o_patch = nullptr)
    {
        bytes patch;
        EXPECT_EQ(
            dwo_bsdiff(old_data.data(), old_data.size(), new_data.data(), new_data.size(), &patch),
            0);
        simdev::write_bytes(dir + "/old", old_data);
        simdev::write_bytes(dir + "/patch", patch);
        simdev::run_result r = simdev::run_program(
            {simdev::find_program("bspatch"), dir + "/old", dir + "/new", dir + "/patch"});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        if (!old_data.empty()) {
            EXPECT_EQ(dwo_fota_applypatch("/old", "/agent_new", "/patch"), 0);
            EXPECT_EQ(simdev::read_bytes(dir + "/agent_new"), new_data) << "agent's applier";
        }
        if (o_patch != nullptr) {
            *o_patch = patch;
        }
        return simdev::read_bytes(dir + "/new");
    }

    std::string dir;
};

bytes slice(const bytes &b, size_t from, size_t to)
{
    return bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
}
bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Text-like data with repetitions, closer to real images than pure noise.
bytes words(size_t n, uint32_t seed)
{
    static const char *const kWords[] = {"update ", "partition ", "rootfs ", "image ", "\n",
                                         "flash ",  "0xFF ",      "mtd ",    "boot "};
    bytes r = simdev::random_bytes(n, seed);
    bytes out;
    for (size_t i = 0; out.size() < n; ++i) {
        const char *w = kWords[r[i % n] % 9];
        out.insert(out.end(), w, w + strlen(w));
    }
    out.resize(n);
    return out;
}

TEST_F(BsdiffTest, BspatchRebuildsTheNewFile)
{
    const bytes base = simdev::random_bytes(200000, 1);
    const bytes text = words(150000, 2);
    bytes edited = base;
    for (size_t i = 0; i < edited.size(); i += 9973) {
        edited[i] ^= 0x5A;  // scattered one-byte edits
    }
    bytes noisy_text = text;
    for (size_t i = 0; i < noisy_text.size(); i += 101) {
        noisy_text[i] = static_cast<uint8_t>(noisy_text[i] + 3);  // dense small edits
    }
    const bytes inserted =
        cat({slice(base, 0, 70000), simdev::random_bytes(5000, 3), slice(base, 70000, 200000)});
    const bytes deleted = cat({slice(base, 0, 50000), slice(base, 90000, 200000)});
    const bytes moved = cat({slice(base, 120000, 200000), slice(base, 0, 120000)});
    const bytes grown = cat({base, base, simdev::random_bytes(777, 4)});

    struct {
        const char *what;
        bytes old_data;
        bytes new_data;
    } cases[] = {
        {"edits", base, edited},
        {"dense edits in text", text, noisy_text},
        {"insertion", base, inserted},
        {"deletion", base, deleted},
        {"blocks moved", base, moved},
        {"new file repeats the old one", base, grown},
        {"unrelated files", base, text},
        {"identical files", base, base},
        {"empty old file", {}, text},
        {"empty new file", base, {}},
        {"both empty", {}, {}},
        {"one byte each", {0x00}, {0xFF}},
        {"runs of one byte", bytes(100000, 0xFF), cat({bytes(5000, 0), bytes(90000, 0xFF)})},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(round_trip(c.old_data, c.new_data), c.new_data) << c.what;
    }
}

TEST_F(BsdiffTest, SimilarFilesGiveSmallPatches)
{
    // A patch that carried the new file as extra bytes would still apply; it must not.
    const bytes base = simdev::random_bytes(1 << 20, 7);
    bytes changed = cat({slice(base, 0, 300000), simdev::random_bytes(1000, 8),
                         slice(base, 300000, 800000), slice(base, 810000, 1 << 20)});
    for (size_t i = 0; i < changed.size(); i += 65536) {
        changed[i] = static_cast<uint8_t>(~changed[i]);
    }
    bytes patch;
    ASSERT_EQ(round_trip(base, changed, &patch), changed);
    EXPECT_LT(patch.size(), 4000u);

    ASSERT_EQ(round_trip(base, base, &patch), base);
    EXPECT_LT(patch.size(), 200u);

    // Long runs of one byte value (erased flash, zero padding) of different lengths: each run
    // is one match, found once, not searched again at every position of it.
    const bytes zeros(2 << 20, 0);
    const bytes runs = cat({bytes(3 << 19, 0), {'x'}, bytes(1 << 19, 0), bytes(70000, 0xFF)});
    ASSERT_EQ(round_trip(zeros, runs, &patch), runs);
    EXPECT_LT(patch.size(), 1000u);
}

TEST_F(BsdiffTest, HeaderCarriesStreamLengthsAndNewSize)
{
    const bytes old_data = words(50000, 11);
    const bytes new_data = cat({slice(old_data, 0, 20000), words(3000, 12)});
    bytes patch;
    ASSERT_EQ(
        dwo_bsdiff(old_data.data(), old_data.size(), new_data.data(), new_data.size(), &patch), 0);
    ASSERT_GE(patch.size(), 32u);
    EXPECT_EQ(std::string(patch.begin(), patch.begin() + 8), "BSDIFF40");
    auto field = [&](size_t at) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i) {
            v = (v << 8) | patch[at + static_cast<size_t>(i)];
        }
        return v;
    };
    const uint64_t ctrl_len = field(8);
    const uint64_t diff_len = field(16);
    EXPECT_EQ(field(24), new_data.size());
    ASSERT_LT(32 + ctrl_len + diff_len, patch.size());
    // Each stream is a bzip2 stream of its own, where the header says.
    for (uint64_t at : {uint64_t{32}, 32 + ctrl_len, 32 + ctrl_len + diff_len}) {
        EXPECT_EQ(std::string(patch.begin() + static_cast<long>(at),
                              patch.begin() + static_cast<long>(at) + 3),
                  "BZh")
            << at;
    }
}

TEST(BsdiffInt, SignAndMagnitudeLeastSignificantByteFirst)
{
    struct {
        int64_t v;
        bytes want;
    } cases[] = {
        {0, {0, 0, 0, 0, 0, 0, 0, 0}},
        {16, {0x10, 0, 0, 0, 0, 0, 0, 0}},
        {-1, {1, 0, 0, 0, 0, 0, 0, 0x80}},
        {0x12345678, {0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0}},
        {-0x7FFFFFFF, {0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0x80}},
    };
    for (const auto &c : cases) {
        uint8_t out[8];
        dwo_bsdiff_put_int(c.v, out);
        EXPECT_EQ(bytes(out, out + 8), c.want) << c.v;
    }
}

TEST(BsdiffLimits, InputsOf2GiBAreRefusedBeforeTheyAreRead)
{
    // The sizes alone decide: the pointers are never read.
    const uint8_t one = 0;
    bytes patch = {1, 2, 3};
    EXPECT_EQ(dwo_bsdiff(&one, DWO_BSDIFF_MAX_SIZE, &one, 1, &patch), -1);
    EXPECT_TRUE(patch.empty());
    EXPECT_EQ(dwo_bsdiff(&one, 1, &one, DWO_BSDIFF_MAX_SIZE, &patch), -1);
    EXPECT_EQ(dwo_bsdiff(nullptr, 0, nullptr, 0, &patch), 0);
    // An old input whose index (4 bytes per byte) this host cannot address: just under 1 GiB on
    // a 32-bit one, where the size of the index would wrap.
    EXPECT_EQ(dwo_bsdiff(&one, DWO_BSDIFF_MAX_OLD_SIZE, &one, 1, &patch), -1);
    EXPECT_TRUE(patch.empty());
    if (sizeof(size_t) == 4) {
        EXPECT_LT(DWO_BSDIFF_MAX_OLD_SIZE, (size_t{1} << 30) + 1);
    } else {
        EXPECT_EQ(DWO_BSDIFF_MAX_OLD_SIZE, DWO_BSDIFF_MAX_SIZE);
    }
}

// The host tool refuses inputs it cannot patch from their sizes, before reading them (sparse
// files of 2 GiB): a refusal in one line, not an exhausted memory or an uncaught std::bad_alloc.
TEST_F(BsdiffTest, PackToolRefusesInputsTooLargeBeforeReadingThem)
{
    simdev::write_bytes(dir + "/small", bytes(100, 1));
    ASSERT_EQ(truncate((dir + "/small").c_str(), 100), 0);
    simdev::write_bytes(dir + "/big", {});
    ASSERT_EQ(truncate((dir + "/big").c_str(), off_t{2} << 30), 0);
    struct {
        const char *what, *old_name, *new_name, *text;
    } cases[] = {
        {"old file", "/big", "/small",
         sizeof(size_t) == 4 ? "cannot be indexed on this host" : "cannot be patched"},
        {"new file", "/small", "/big", "files of 2 GiB or more cannot be patched"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        simdev::run_result r = simdev::run_program(
            {DWO_FOTA_PACK_BIN, "diff", dir + c.old_name, dir + c.new_name, dir + "/p"});
        EXPECT_EQ(r.exit_status, 2) << r.err;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
        EXPECT_FALSE(simdev::exists(dir + "/p"));
    }
}

TEST_F(BsdiffTest, PackToolWritesThePatch)
{
    const bytes old_data = simdev::random_bytes(30000, 21);
    bytes new_data = old_data;
    new_data.insert(new_data.begin() + 1000, old_data.begin(), old_data.begin() + 500);
    simdev::write_bytes(dir + "/a", old_data);
    simdev::write_bytes(dir + "/b", new_data);
    simdev::run_result r =
        simdev::run_program({DWO_FOTA_PACK_BIN, "diff", dir + "/a", dir + "/b", dir + "/p"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    r = simdev::run_program({simdev::find_program("bspatch"), dir + "/a", dir + "/b2", dir + "/p"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(simdev::read_bytes(dir + "/b2"), new_data);

    r = simdev::run_program({DWO_FOTA_PACK_BIN, "diff", dir + "/missing", dir + "/b", dir + "/q"});
    EXPECT_NE(r.exit_status, 0);
    EXPECT_NE(r.err.find(dir + "/missing"), std::string::npos) << r.err;
    EXPECT_FALSE(simdev::exists(dir + "/q"));
}

// The generator on several cores: content changed in place, runs inserted and removed so that
// the new image's pieces start at other places of the old one, a block moved from the start to
// the end (farther than any margin around the same place) and a new image longer than the old.
// The moved block is found where it came from, and the patch is the same for every thread count.
TEST_F(BsdiffTest, ParallelPatchFindsMovedContentAndDoesNotDependOnThreads)
{
    const size_t mib = size_t{1} << 20;
    bytes old_data = simdev::random_bytes(36 * mib, 7);
    bytes new_data = old_data;
    for (size_t i = 1000; i < new_data.size(); i += 300000) {
        new_data[i] ^= 0x5a;
    }
    const bytes run = simdev::random_bytes(70000, 8);
    new_data.insert(new_data.begin() + static_cast<long>(9 * mib), run.begin(), run.end());
    new_data.erase(new_data.begin() + static_cast<long>(21 * mib),
                   new_data.begin() + static_cast<long>(21 * mib + 50000));
    new_data.insert(new_data.end(), old_data.begin(), old_data.begin() + 3 * mib);
    simdev::write_bytes(dir + "/old", old_data);

    bytes first;
    for (unsigned jobs : {1u, 4u, 15u}) {
        SCOPED_TRACE(jobs);
        bytes patch;
        ASSERT_EQ(dwo_bsdiff_parallel(old_data.data(), old_data.size(), new_data.data(),
                                      new_data.size(), &patch, jobs, nullptr),
                  0);
        if (jobs == 1) {
            first = patch;
            simdev::write_bytes(dir + "/patch", patch);
            simdev::run_result r = simdev::run_program(
                {simdev::find_program("bspatch"), dir + "/old", dir + "/new", dir + "/patch"});
            ASSERT_EQ(r.exit_status, 0) << r.err;
            EXPECT_TRUE(simdev::read_bytes(dir + "/new") == new_data) << "bspatch";
            ASSERT_EQ(dwo_fota_applypatch("/old", "/agent_new", "/patch"), 0);
            EXPECT_TRUE(simdev::read_bytes(dir + "/agent_new") == new_data) << "agent's applier";
        } else {
            EXPECT_TRUE(patch == first) << "the patch differs from the one made on one thread";
        }
        // Random data leaves nothing to find but the edits: the patch is about the inserted
        // run, not the moved block.
        EXPECT_LT(patch.size(), 200000u);
    }
}

// Small images cut into many small pieces (a layout of a few KiB) give a patch that both
// appliers apply and that is the same for every thread count: pieces that share one window (an
// old image smaller than the window room) and pieces with windows made of several runs of the
// old image, whose steps are split where the runs meet; streams of several compressed blocks.
TEST_F(BsdiffTest, PiecesOfSmallImagesGiveTheSamePatchOnAnyNumberOfThreads)
{
    const dwo_bsdiff_layout layout = {64 * 1024, 16 * 1024, 160 * 1024, 4096, 16 * 1024};
    // Granules of 256 bytes without a margin: text-like content matches across the places where
    // the runs of a window meet.
    const dwo_bsdiff_layout fine = {64 * 1024, 16 * 1024, 192 * 1024, 256, 0};
    const bytes base = cat({words(600000, 31), simdev::random_bytes(600000, 32)});
    bytes dense = base;
    for (size_t i = 0; i < dense.size(); i += 4) {
        dense[i] = static_cast<uint8_t>(dense[i] + 1);  // diff stream of several blocks
    }
    const bytes shuffled =
        cat({slice(base, 900000, 1200000), simdev::random_bytes(3000, 33), slice(base, 0, 250000),
             slice(base, 600000, 900000), words(40000, 34), slice(base, 250000, 600000)});
    const bytes small_old = words(100000, 35);
    const bytes from_small =
        cat({small_old, slice(small_old, 5000, 90000), words(300000, 36), small_old});
    // Pieces of text between runs of zero bytes, the pieces in another order: a run of zeros at
    // the end of one run of a window and one at the start of the next make one match.
    bytes padded;
    bytes padded_moved;
    for (uint32_t i = 0; i < 60; ++i) {
        const bytes part = cat({words(1500 + 97 * i, 40 + i), bytes(600 + 41 * (i % 7), 0)});
        padded.insert(padded.end(), part.begin(), part.end());
        const bytes moved = i % 2 == 0 ? part : words(700, 200 + i);
        padded_moved.insert(i % 3 == 0 ? padded_moved.begin() : padded_moved.end(), moved.begin(),
                            moved.end());
    }
    const bytes text = words(300000, 38);
    const bytes text_moved = cat({slice(text, 200000, 300000), words(20000, 39),
                                  slice(text, 0, 120000), slice(text, 150000, 200000)});
    struct {
        const char *what;
        bytes old_data;
        bytes new_data;
        const dwo_bsdiff_layout &layout;
    } cases[] = {
        {"blocks moved far, new content between them", base, shuffled, layout},
        {"text moved, fine granules", text, text_moved, fine},
        {"text between zero runs moved, fine granules", padded, padded_moved, fine},
        {"dense edits", base, dense, layout},
        {"new content only (extra stream of several blocks)", base,
         simdev::random_bytes(2600000, 37), layout},
        {"old image smaller than a window", small_old, from_small, layout},
        {"new image of one piece", base, slice(shuffled, 0, 100000), layout},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        bytes first;
        for (unsigned jobs : {1u, 2u, 3u, 7u, 16u}) {
            bytes patch;
            ASSERT_EQ(dwo_bsdiff_with_layout(c.old_data.data(), c.old_data.size(),
                                             c.new_data.data(), c.new_data.size(), &patch, jobs,
                                             nullptr, c.layout),
                      0);
            if (jobs == 1) {
                first = patch;
            } else {
                EXPECT_TRUE(patch == first) << jobs << " threads";
            }
        }
        simdev::write_bytes(dir + "/old", c.old_data);
        simdev::write_bytes(dir + "/patch", first);
        simdev::run_result r = simdev::run_program(
            {simdev::find_program("bspatch"), dir + "/old", dir + "/new", dir + "/patch"});
        ASSERT_EQ(r.exit_status, 0) << r.err;
        EXPECT_TRUE(simdev::read_bytes(dir + "/new") == c.new_data) << "bspatch";
        ASSERT_EQ(dwo_fota_applypatch("/old", "/agent_new", "/patch"), 0);
        EXPECT_TRUE(simdev::read_bytes(dir + "/agent_new") == c.new_data) << "agent's applier";
    }
}

}  // namespace
