// The delta builder's root file system records: which records, in which order, carrying what.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/file_record_writer.h"
#include "host/dwo_delta.h"
#include "dwo_fota_image.h"
#include "dwo_fota_override.h"
#include "release_dir.h"
#include "sim_device.h"

namespace {

using simdev::bytes;
using simdev::dir_item;
using simdev::file_item;
using simdev::text_item;

// Holds an old and a new root file system tree side by side in a temporary folder. SetUp only
// names them; a test fills both with write_tree and then calls records() to compare them.
class DeltaRecordsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = simdev::make_temp_dir("dwo_delta_test");
        old_root = dir + "/old";
        new_root = dir + "/new";
    }
    void TearDown() override { simdev::remove_tree(dir); }

    // Checks the builder's result code as well: without o_error the build must succeed, with it
    // the build must fail with -1 and the reasons are handed over. The checks are EXPECT, since a
    // fatal ASSERT does not compile in a function that returns a value.
    std::vector<dwo_file_record> records(std::string *o_error = nullptr)
    {
        std::vector<dwo_file_record> out;
        std::string error;
        int rc = dwo_delta_rootfs_records(old_root, new_root, nullptr, &out, &error);
        if (o_error != nullptr) {
            *o_error = error;
            EXPECT_EQ(rc, -1);
        } else {
            EXPECT_EQ(rc, 0) << error;
        }
        return out;
    }

    std::string dir;
    std::string old_root;
    std::string new_root;
};

struct expected {
    std::string name;
    uint32_t operate;
    std::string mode;
};

// Deletions come in descending name order, which puts /gone/sub/b before /gone/sub and that before
// /gone, so a folder is empty when its turn comes. The rest follows in ascending order, so /usr
// exists before /usr/share is made. A name that changes its kind stands in both parts: /was_file
// is deleted as a file in the first record and added as a folder near the end.
TEST_F(DeltaRecordsTest, DeletionsChildrenFirstThenAdditionsParentsFirst)
{
    const bytes big = simdev::random_bytes(20000, 1);
    // One flipped bit in 20000 random bytes: the content itself hardly compresses, so only a patch
    // against the old file can be small.
    bytes big_next = big;
    big_next[100] ^= 1;
    simdev::write_tree(old_root, {
                                     dir_item("gone", 0755),
                                     text_item("gone/a", "a"),
                                     dir_item("gone/sub", 0755),
                                     text_item("gone/sub/b", "b"),
                                     text_item("was_file", "x"),
                                     dir_item("was_dir", 0755),
                                     text_item("was_dir/c", "c"),
                                     dir_item("www", 0755),
                                     file_item("bin/tool", big, 0755),
                                     text_item("etc/hostname", "old-name\n"),
                                     text_item("etc/same", "same\n"),
                                     text_item("etc/chmod_only", "keep\n", 0644),
                                     text_item("var/empty", ""),
                                     simdev::link_item("bin/sh", "tool"),
                                     simdev::link_item("bin/removed_link", "tool"),
                                     simdev::fifo_item("run/pipe"),
                                 });
    // bin/sh, etc/same and run/pipe are alike in both trees and must yield no record. www and
    // etc/chmod_only differ in mode alone: the folder gets a FILE_OP_MODIFY_DIR, while the file is
    // sent again with its content.
    simdev::write_tree(new_root, {
                                     dir_item("was_file", 0700),
                                     text_item("was_file/inside", "i"),
                                     text_item("was_dir", "now a file"),
                                     dir_item("www", 0750),
                                     file_item("bin/tool", big_next, 0755),
                                     text_item("etc/hostname", "new-name\n"),
                                     text_item("etc/same", "same\n"),
                                     text_item("etc/chmod_only", "keep\n", 0600),
                                     text_item("var/empty", "filled"),
                                     dir_item("usr/share/doc", 0755),
                                     text_item("usr/share/doc/README", "r", 0444),
                                     simdev::link_item("bin/sh", "tool"),
                                     simdev::fifo_item("run/pipe"),
                                 });
    // write_tree makes unlisted parents 0755 in both trees: etc, bin, var, run, usr, usr/share.
    const std::vector<expected> want = {
        {"/was_file", FILE_OP_DELETE, ""},
        {"/was_dir/c", FILE_OP_DELETE, ""},
        {"/was_dir", FILE_OP_DELETE_DIR, ""},
        {"/gone/sub/b", FILE_OP_DELETE, ""},
        {"/gone/sub", FILE_OP_DELETE_DIR, ""},
        {"/gone/a", FILE_OP_DELETE, ""},
        {"/gone", FILE_OP_DELETE_DIR, ""},
        {"/bin/removed_link", FILE_OP_DELETE, ""},
        {"/bin/tool", FILE_OP_MODIFY, "755"},
        {"/etc/chmod_only", FILE_OP_ADD, "600"},
        {"/etc/hostname", FILE_OP_ADD, "644"},
        {"/usr", FILE_OP_ADD_DIR, "755"},
        {"/usr/share", FILE_OP_ADD_DIR, "755"},
        {"/usr/share/doc", FILE_OP_ADD_DIR, "755"},
        {"/usr/share/doc/README", FILE_OP_ADD, "444"},
        {"/var/empty", FILE_OP_ADD, "644"},
        {"/was_dir", FILE_OP_ADD, "644"},
        {"/was_file", FILE_OP_ADD_DIR, "700"},
        {"/was_file/inside", FILE_OP_ADD, "644"},
        {"/www", FILE_OP_MODIFY_DIR, "750"},
    };
    std::vector<dwo_file_record> got = records();
    // A mismatch must stop the test here: the loop and the fixed places after it, such as got[8]
    // for /bin/tool, index by the order of want.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].name, want[i].name) << i;
        EXPECT_EQ(got[i].operate, want[i].operate) << got[i].name;
        EXPECT_EQ(got[i].mode, want[i].mode) << got[i].name;
        // For a patched file the checksum covers the whole file as it is after patching, not the
        // patch that travels; for the other records it covers the data carried.
        EXPECT_EQ(got[i].new_checksum,
                  got[i].operate == FILE_OP_MODIFY
                      ? calc_buffer_checksum(big_next.data(), big_next.size())
                      : calc_buffer_checksum(got[i].data.data(), got[i].data.size()))
            << got[i].name;
    }

    // The modified large file travels as a small patch against the old file's checksum.
    const dwo_file_record &tool = got[8];
    EXPECT_LT(tool.data.size(), 1000u);
    EXPECT_EQ(std::string(tool.data.begin(), tool.data.begin() + 8), "BSDIFF40");
    // A patch gives the right file only from the very bytes it was made against, so the record
    // carries their size and checksum.
    EXPECT_EQ(tool.old_size, big.size());
    EXPECT_EQ(tool.old_checksum, calc_buffer_checksum(big.data(), big.size()));
    // Small files, and a file whose old version is empty, travel whole.
    EXPECT_EQ(std::string(got[10].data.begin(), got[10].data.end()), "new-name\n");
    EXPECT_EQ(std::string(got[15].data.begin(), got[15].data.end()), "filled");
    EXPECT_EQ(std::string(got[9].data.begin(), got[9].data.end()), "keep\n");
}

TEST_F(DeltaRecordsTest, IdenticalTreesNeedNoRecords)
{
    // One list fills both trees with a folder, files, an empty file, a link and a pipe, so a
    // record would mean that one of these kinds counts as changed without a difference.
    const std::vector<simdev::tree_item> tree = {
        dir_item("etc", 0700),
        text_item("etc/a", "a", 0600),
        file_item("lib/x.so", simdev::random_bytes(5000, 2), 0755),
        simdev::link_item("lib/y.so", "x.so"),
        simdev::fifo_item("run/ctl"),
        text_item("empty", ""),
    };
    simdev::write_tree(old_root, tree);
    simdev::write_tree(new_root, tree);
    EXPECT_TRUE(records().empty());
}

TEST_F(DeltaRecordsTest, ChangesTheRecordsCannotCarryAreRefusedByName)
{
    // run/became_pipe_from_file is a pipe in both trees, whatever its name says. etc/file_to_link
    // is a file that turns into a link and is refused as an added link, just like a new one.
    simdev::write_tree(old_root, {
                                     simdev::link_item("lib/changed", "a"),
                                     simdev::fifo_item("run/became_pipe_from_file"),
                                     text_item("etc/file_to_link", "x"),
                                 });
    // The long name is 200 + 1 + 60 characters plus the leading slash, 262 in all. Each part stays
    // below the 255 that file systems commonly allow for one name, so the tree can be made and
    // only the record's limit is exceeded.
    simdev::write_tree(
        new_root, {
                      simdev::link_item("lib/changed", "b"),
                      simdev::link_item("lib/added", "a"),
                      simdev::fifo_item("run/new_pipe"),
                      simdev::fifo_item("run/became_pipe_from_file"),
                      simdev::link_item("etc/file_to_link", "/x"),
                      text_item(std::string(200, 'd') + "/" + std::string(60, 'n'), "long name"),
                  });
    // One run must report all the problems: error is searched for every message, so the builder
    // may not stop at the first one it meets.
    std::string error;
    records(&error);
    for (const char *what :
         {"/lib/changed: a changed symbolic link (a -> b)",
          "/lib/added: an added symbolic link (-> a)", "/run/new_pipe: an added named pipe",
          "/etc/file_to_link: an added symbolic link (-> /x)", "a name longer than 255 bytes"}) {
        EXPECT_NE(error.find(what), std::string::npos) << what << "\nin: " << error;
    }
    // An unchanged pipe is no problem.
    EXPECT_EQ(error.find("became_pipe_from_file"), std::string::npos) << error;
}

TEST_F(DeltaRecordsTest, RecordsThatWouldRemoveTheAgentsOwnFoldersAreRefused)
{
    simdev::write_tree(old_root, {
                                     dir_item("cache/dwo_fota"),
                                     dir_item("mnt/imagefs"),
                                     dir_item("recovery/bin"),
                                     text_item("etc_ro/dwo_version", "dwo_version=R1\n"),
                                     dir_item("dev/shm"),
                                 });
    // cache has lost dwo_fota, mnt is missing and recovery is a file, so the three folders would
    // go in different ways: by itself, with its parent, or through a change of kind. Mode 06777 is
    // set-user-ID and set-group-ID with write permission for all.
    simdev::write_tree(new_root, {
                                     dir_item("cache"),
                                     text_item("recovery", "not a folder any more"),
                                     text_item("bin/tool", "#!/bin/sh\n", 06777),
                                     text_item("etc_ro/dwo_version", "dwo_version=R2\n"),
                                     dir_item("dev/shm"),
                                     text_item("dev/shm/left_over", "x"),
                                 });
    std::string error;
    records(&error);
    // A removal message names the record's path first and then the folder it would take along, so
    // /mnt is refused for the sake of /mnt/imagefs. /recovery appears twice: for the folder's
    // removal and for the file added under that name.
    for (const char *what : {
             "/cache/dwo_fota: removing it would remove /cache/dwo_fota",
             "/mnt: removing it would remove /mnt/imagefs",
             "/recovery: removing it would remove /recovery/bin",
             "/dev/shm/left_over: it lies in /dev/shm",
             // What the agent refuses at verify is not built either.
             "/recovery: it lies outside the root file system's own files",
             "/bin/tool: mode 6777 is set-ID and writable by others",
         }) {
        EXPECT_NE(error.find(what), std::string::npos) << what << "\nin: " << error;
    }
    // The version file itself may change.
    EXPECT_EQ(error.find("dwo_version"), std::string::npos) << error;
}

// Paths in dwo_release_items are relative. Image and whole-image items must match the agent's
// lookups once /mnt/ is put in front; the recovery program needs just a slash and is held against
// a fixed path.
TEST(DeltaReleaseItems, FileNamesAreTheDevicesOwn)
{
    // The release folder mirrors the image file system: a name that drifted from the agent's
    // tables would build an entry for a file the device does not have.
    int seen = 0;
    for (const dwo_release_item &it : dwo_release_items) {
        const std::string rel = it.rel_path;
        if (it.kind == dwo_release_item::image_delta) {
            const image_file_entry *row = image_file_find(it.part_name);
            ASSERT_NE(row, nullptr) << it.part_name;
            EXPECT_EQ("/mnt/" + rel, row->live_file);
            ++seen;
        } else if (it.kind == dwo_release_item::whole_image) {
            const char *dest = override_target_find(it.part_name);
            ASSERT_NE(dest, nullptr) << it.part_name;
            EXPECT_EQ("/mnt/" + rel, dest);
            ++seen;
        } else if (it.kind == dwo_release_item::recovery) {
            EXPECT_EQ("/" + rel, "/recovery/bin/dwo_fota_reco");
            ++seen;
        }
    }
    // Counts the items really compared, so that an empty or shortened table cannot pass unnoticed.
    // An item of another kind is passed over uncounted; a further item of these three kinds needs
    // a higher number here.
    EXPECT_EQ(seen, 7);
}

// Which agent applies an entry decides the capability file that counts for it.
TEST(DeltaCodecPlan, CapabilityFilesAndCodecOverride)
{
    const std::string dir = simdev::make_temp_dir("dwo_codec_plan");
    // The comment, the empty line and the blanks around a name must not matter: this file has to
    // count as naming both features.
    const std::string both = "# comment\npatch2\n  patch2-xz  \n\n";
    const std::string bz_only = "patch2\n";
    const std::string none = "-";
    using m = dwo_codec_mode;
    // The old release's file decides installed; the new one's counts for after only when a
    // recovery program is carried, so patch2 alone before and both names after give bsdiff40, then
    // best. Without a file in the old release both stay bsdiff40, whatever the new one names. A
    // codec given by name overrides the files: xz is used though neither release has one, and
    // bzip2 means bsdiff40 though both name more.
    struct {
        std::string old_caps, new_caps;
        bool recovery;
        std::string codec;
        m installed, after;
    } cases[] = {
        {none, both, true, "", m::bsdiff40, m::bsdiff40},  // no file: today's formats
        {both, none, false, "", m::best, m::best},
        {bz_only, both, false, "", m::bsdiff40, m::bsdiff40},  // no recovery program carried
        {bz_only, both, true, "", m::bsdiff40, m::best},
        {both, none, true, "", m::best, m::best},  // the new release says nothing: the installed
        {none, none, false, "xz", m::xz, m::xz},
        {both, both, true, "bzip2", m::bsdiff40, m::bsdiff40},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.old_caps + " / " + c.new_caps + " / " + c.codec);
        for (const auto &[rel, caps] : {std::pair{std::string("/old"), c.old_caps},
                                        std::pair{std::string("/new"), c.new_caps}}) {
            // The tree of the case before must go first: a features file left in it would be read
            // for a release that is meant to have none.
            simdev::remove_tree(dir + rel);
            simdev::make_dirs(dir + rel + "/rootfs/etc_ro");
            if (caps != none) {
                simdev::write_text(dir + rel + "/rootfs/etc_ro/dwo_fota_features", caps);
            }
        }
        dwo_codec_plan plan;
        std::string why;
        ASSERT_EQ(dwo_delta_codec_plan(dir + "/old", dir + "/new", c.codec, c.recovery, &plan, &why),
                  0)
            << why;
        EXPECT_EQ(plan.installed, c.installed);
        EXPECT_EQ(plan.after_recovery, c.after);
        // recovery-kernel stays with the installed mode even when a recovery program is carried,
        // while cpuap moves to the later one. In the fourth case that is bsdiff40 for the first
        // and best for the second.
        EXPECT_EQ(dwo_codec_plan_mode(plan, "recovery-kernel"), c.installed);
        EXPECT_EQ(dwo_codec_plan_mode(plan, "cpuap"), c.recovery ? c.after : c.installed);
    }
    dwo_codec_plan plan;
    std::string why;
    EXPECT_EQ(dwo_delta_codec_plan(dir + "/old", dir + "/new", "zstd", false, &plan, &why), -1);
    EXPECT_NE(why.find("--codec zstd: unknown codec"), std::string::npos) << why;
    // Two names on one line must make the plan fail, not be passed over as one unknown feature.
    simdev::write_text(dir + "/old/rootfs/etc_ro/dwo_fota_features", "patch2 patch2-xz\n");
    EXPECT_EQ(dwo_delta_codec_plan(dir + "/old", dir + "/new", "", false, &plan, &why), -1);
    EXPECT_NE(why.find("a line holds more than one name"), std::string::npos) << why;
    simdev::remove_tree(dir);
}

}  // namespace
