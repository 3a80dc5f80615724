// dwo_fota_pack apply and rootfs, run as the host tool they are.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "dwo_fota_rootfs.h"
#include "qel_file_package.h"
#include "patch_support.h"
#include "sim_device.h"

#ifdef DWO_FOTA_PACK_BIN

namespace {

using simdev::bytes;

// Runs the packer binary as a child process on files in a temporary directory, then checks its
// exit status, its output text and the files it leaves. Results of one subcommand feed the next: a
// patch from diff goes to apply, and an entry from rootfs goes into create and then list. One test
// goes further and calls the agent's own functions inside the test process, to install a packed
// entry on a simulated device tree. In these tests status 1 means a refused patch, while status 2
// means bad arguments or a bad manifest.
class PackPatchTest : public ::testing::Test {
protected:
    void SetUp() override { dir = simdev::make_temp_dir("dwo_pack_patch"); }
    void TearDown() override { simdev::remove_tree(dir); }
    // Both branches pass the same environment setting, so giving `cwd` changes just the directory
    // that relative arguments start from.
    simdev::run_result pack(const std::vector<std::string> &args, const std::string &cwd = "")
    {
        std::vector<std::string> argv{DWO_FOTA_PACK_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        if (cwd.empty()) {
            return simdev::run_program(argv, {"DWO_FOTA_ROOT="});
        }
        // Relative paths: run from `cwd` through env's -C.
        std::vector<std::string> in_dir{"/usr/bin/env", "-C", cwd};
        // The packer's command line follows env's own options, so env changes directory and then
        // executes the packer. The change stays in the child; the test process keeps its working
        // directory.
        in_dir.insert(in_dir.end(), argv.begin(), argv.end());
        return simdev::run_program(in_dir, {"DWO_FOTA_ROOT="});
    }
    std::string dir;
};

TEST_F(PackPatchTest, DiffAndApplyInEveryCodec)
{
    // Two different installed programs stand for the old and new image, so the diff works on real
    // executable content. The test needs both on the host.
    const bytes old_data = simdev::read_bytes("/usr/bin/bsdiff");
    const bytes new_data = simdev::read_bytes("/usr/bin/bspatch");
    simdev::write_bytes(dir + "/old", old_data);
    simdev::write_bytes(dir + "/new", new_data);
    struct {
        const char *codec;
        // A null magic means that the format is left open: "best" may choose, so the test does not
        // pin its first eight bytes.
        const char *magic;
    } cases[] = {{"bzip2", "BSDIFF40"}, {"xz", "DWOPAT02"}, {"best", nullptr}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.codec);
        simdev::run_result r =
            pack({"diff", dir + "/old", dir + "/new", dir + "/p", "--codec", c.codec, "--quiet"});
        ASSERT_EQ(r.exit_status, 0) << r.err;
        const bytes patch = simdev::read_bytes(dir + "/p");
        if (c.magic != nullptr) {
            EXPECT_EQ(std::string(patch.begin(), patch.begin() + 8), c.magic);
        }
        // The argument order is the same as for diff, but here the second path is the output. No
        // codec is passed, so apply has to recognise the format from the patch itself.
        r = pack({"apply", dir + "/old", dir + "/out", dir + "/p"});
        EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
        EXPECT_EQ(simdev::read_bytes(dir + "/out"), new_data);
    }
    simdev::run_result r =
        pack({"diff", dir + "/old", dir + "/new", dir + "/p", "--codec", "lz4"});
    EXPECT_EQ(r.exit_status, 2) << r.err;
    EXPECT_NE(r.err.find("--codec lz4: unknown codec (bzip2, xz or best)"), std::string::npos)
        << r.err;
    // What a built agent reads: the capability file its release installs.
    r = pack({"features"});
    EXPECT_EQ(r.exit_status, 0);
    // The newlines around the names make this match whole lines: both features must be listed next
    // to each other, in this order, with at least one line before them.
    EXPECT_NE(r.out.find("\npatch2\npatch2-xz\n"), std::string::npos) << r.out;
}

TEST_F(PackPatchTest, ApplyWorksOnHostPathsAndReportsRefusal)
{
    const bytes old_data = simdev::read_bytes("/usr/bin/bsdiff");
    const bytes new_data = simdev::read_bytes("/usr/bin/bspatch");
    simdev::write_bytes(dir + "/old", old_data);
    // This patch comes from the test helper and not from the packer's diff command, so apply is
    // exercised independently of it.
    simdev::write_bytes(dir + "/p", patchsup::bsdiff(old_data, new_data));

    simdev::run_result r = pack({"apply", dir + "/old", dir + "/new", dir + "/p"});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(r.out + r.err, "");  // no chatter on success
    EXPECT_EQ(simdev::read_bytes(dir + "/new"), new_data);

    // The same files again by relative name, which resolve because the child runs in `dir`.
    r = pack({"apply", "old", "new2", "p"}, dir);
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(simdev::read_bytes(dir + "/new2"), new_data);

    // The old program is passed as the patch. It does not start with a patch magic, so the applier
    // refuses it at the first check.
    r = pack({"apply", dir + "/old", dir + "/new3", dir + "/old"});
    EXPECT_EQ(r.exit_status, 1);
    // The applier's reason, as one line on standard error; nothing on standard output.
    EXPECT_EQ(r.out, "");
    // The comparison is exact: the path appears as it was given, and the applier's reason follows
    // with a single newline at the end.
    EXPECT_EQ(r.err, "dwo_fota_pack: apply: the patch " + dir +
                         "/old was refused: dwo_fota_applypatch : check magic error!\n");
    // A refused patch must not leave an output file that could be taken for a result.
    EXPECT_FALSE(simdev::exists(dir + "/new3"));

    // Missing operands are a usage error and give 2, which a caller can tell from the 1 of a
    // refused patch.
    EXPECT_EQ(pack({"apply", dir + "/old"}).exit_status, 2);
    r = pack({"apply", "--help"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.out.find("usage: dwo_fota_pack apply OLD NEW PATCH"), std::string::npos);
}

TEST_F(PackPatchTest, RootfsBuildsTheRecordsOfAManifest)
{
    const bytes old_tool = simdev::random_bytes(20000, 1);
    const bytes new_tool = patchsup::next_version(old_tool, 2);
    simdev::write_bytes(dir + "/tool.old", old_tool);
    simdev::write_bytes(dir + "/tool.new", new_tool);
    simdev::write_bytes(dir + "/tool.patch", patchsup::bsdiff(old_tool, new_tool));
    simdev::write_text(dir + "/conf", "key=value\n");
    // Nine lines make seven records, since the comment and the blank line do not count. The first
    // modify names a patch, the old file and the new file; the second names just the content, so
    // that file travels whole. The paths also cover quoting, a tab as separator and a space
    // escaped with a backslash.
    simdev::write_text(dir + "/manifest",
                       "# rootfs delta\n"
                       "modify /bin/tool 755 " +
                           dir + "/tool.patch " + dir + "/tool.old " + dir +
                           "/tool.new\n"
                           "\n"
                           "add \"/etc/my conf;$(x)\" 0644 " +
                           dir +
                           "/conf\n"
                           "modify\t/etc/whole\\ file 600 " +
                           dir +
                           "/conf\n"
                           "delete /etc/gone\n"
                           "add_dir /srv/new 750\n"
                           "modify_dir /srv 755\n"
                           "delete_dir /opt/old\n");
    simdev::run_result r = pack({"rootfs", "-o", dir + "/entry", dir + "/manifest"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // Standard output carries just the record count, the number that create is later given as
    // file_count.
    EXPECT_EQ(r.out, "7\n");

    const bytes entry = simdev::read_bytes(dir + "/entry");
    size_t pos = 0;
    std::vector<file_head> heads;
    // Walks the entry as the format lays it out: a fixed-size head, followed by data_len bytes for
    // modify and add records and by nothing for the other kinds. Skipping data after another kind
    // would lose the position of the next head.
    while (pos + FILE_HEAD_SIZE <= entry.size()) {
        file_head h;
        file_head_decode(entry.data() + pos, &h);
        heads.push_back(h);
        pos += FILE_HEAD_SIZE;
        if (h.operate == FILE_OP_MODIFY || h.operate == FILE_OP_ADD) {
            pos += h.data_len;
        }
    }
    // Equality shows that the lengths add up: leftover bytes would leave `pos` short, and an
    // overlong data_len would carry it past the end.
    EXPECT_EQ(pos, entry.size());
    ASSERT_EQ(heads.size(), 7u);
    EXPECT_STREQ(heads[0].name, "/bin/tool");
    EXPECT_EQ(heads[0].old_size, old_tool.size());
    // Both checksums cover the complete old and new files, not the patch bytes carried in the
    // record.
    EXPECT_EQ(heads[0].old_checksum, calc_buffer_checksum(old_tool.data(), old_tool.size()));
    EXPECT_EQ(heads[0].new_checksum, calc_buffer_checksum(new_tool.data(), new_tool.size()));
    EXPECT_STREQ(heads[1].name, "/etc/my conf;$(x)");
    EXPECT_STREQ(heads[1].mode, "0644");
    EXPECT_EQ(heads[1].operate, static_cast<uint32_t>(FILE_OP_ADD));
    // The content "key=value" and its newline make 10 bytes.
    EXPECT_EQ(heads[1].data_len, 10u);
    EXPECT_STREQ(heads[2].name, "/etc/whole file");
    EXPECT_EQ(heads[2].operate, static_cast<uint32_t>(FILE_OP_MODIFY));
    // No old file was named for this modify, so the old size and checksum are zero. That marks a
    // whole file that does not depend on what the device holds.
    EXPECT_EQ(heads[2].old_size, 0u);
    EXPECT_EQ(heads[2].old_checksum, 0u);
    const uint32_t ops[] = {FILE_OP_DELETE, FILE_OP_ADD_DIR, FILE_OP_MODIFY_DIR,
                            FILE_OP_DELETE_DIR};
    // Records keep the manifest's order, so the four without data are heads 3 to 6; heads[4] is
    // the add_dir with mode 750.
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(heads[3 + i].operate, ops[i]);
    }
    EXPECT_STREQ(heads[4].mode, "750");

    // The entry applies on a device that has the old files.
    std::string root = simdev::make_temp_dir("dwo_pack_dev");
    // The tree holds just what the update needs to start from. /etc and /srv are absent, so their
    // parents must be created on the way, and deleting the absent /etc/gone must not fail the
    // update.
    simdev::make_dirs(root + "/bin");
    simdev::make_dirs(root + "/opt/old");
    simdev::make_dirs(root + "/cache/dwo_fota");
    simdev::make_dirs(root + "/dev/shm");
    simdev::write_bytes(root + "/bin/tool", old_tool);
    // Packed as the package writer packs it, found as the driver finds it.
    r = pack({"create", "--version", "V1", "-o", root + "/cache/dwo_fota/delta.package",
              "rootfs=" + dir + "/entry,file_count=7"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // The agent functions below run in this process and take device paths, so the root has to be
    // set here. It is set after create, which was given host paths.
    setenv("DWO_FOTA_ROOT", root.c_str(), 1);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    file_info fi{};
    // The lookup supplies the offset, size and record count for the update. Its result is checked
    // later, because a failing ASSERT returns at once and would leave the capture and the
    // environment variable active for later tests.
    int found = dwo_get_partfile_info("/cache/dwo_fota/delta.package", "rootfs", &fi);
    int rc = dwo_fota_update_rootfs("rootfs", "/cache/dwo_fota/delta.package",
                                    static_cast<int32_t>(fi.offset), static_cast<int32_t>(fi.size),
                                    fi.file_count, 0);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    unsetenv("DWO_FOTA_ROOT");
    ASSERT_EQ(found, 1);
    EXPECT_EQ(fi.size, entry.size());
    EXPECT_EQ(fi.file_count, 7u);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(simdev::read_bytes(root + "/bin/tool"), new_tool);
    // The name must arrive literally; a shell given it unquoted would act on the semicolon and the
    // `$(x)`.
    EXPECT_EQ(simdev::read_text(root + "/etc/my conf;$(x)"), "key=value\n");
    EXPECT_EQ(simdev::read_text(root + "/etc/whole file"), "key=value\n");
    EXPECT_TRUE(simdev::exists(root + "/srv/new"));
    EXPECT_FALSE(simdev::exists(root + "/opt/old"));
    simdev::remove_tree(root);
}

// Every record kind can be written by hand, in any order: the kinds beyond the first six too,
// and a changed file that travels whole; list --files names each with the word the agent's kind
// table gives it.
TEST_F(PackPatchTest, RootfsWritesEveryRecordKind)
{
    simdev::write_text(dir + "/old", "old content\n");
    simdev::write_text(dir + "/new", "new content, whole\n");
    // For replace the new content comes before the old file, unlike modify with a patch, where the
    // old file comes before the new one. An xattr line with a value sets the attribute, and one
    // without a value removes it.
    simdev::write_text(dir + "/manifest",
                       "replace /bin/app 755 " + dir + "/new " + dir + "/old\n" +
                           "link /bin/sh busybox\n"
                           "delete_link /bin/gone\n"
                           "owner /etc/hostname 1000 1001 file 640\n"
                           "owner /bin/sh 0 0 link\n"
                           "xattr /usr/sbin/httpd file security.capability=0100000200040000\n"
                           "xattr /usr/sbin/old file security.capability\n");
    simdev::run_result r = pack({"rootfs", "-o", dir + "/entry", dir + "/manifest"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "7\n");
    r = pack({"create", "--version", "V1", "-o", dir + "/pkg", "rootfs=" + dir + "/entry,file_count=7"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    r = pack({"list", dir + "/pkg", "--files"});
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    for (const char *line :
         {"replace ", "link ", "delete_link ", "owner ", "xattr ", "/bin/sh -> busybox",
          "/etc/hostname (owner 1000:1001)", "(security.capability=0100000200040000)",
          "(remove security.capability)"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
    const bytes entry = simdev::read_bytes(dir + "/entry");
    file_head h;
    file_head_decode(entry.data(), &h);
    // A replace is stored as an add record that also carries the old file's size and checksum;
    // "old content" with its newline is 12 bytes.
    EXPECT_EQ(h.operate, static_cast<uint32_t>(FILE_OP_ADD));
    EXPECT_EQ(h.old_size, 12u);
    EXPECT_EQ(h.old_checksum, calc_buffer_checksum(reinterpret_cast<const uint8_t *>("old content\n"), 12));

    // In turn: an unsupported object type, a negative owner, an attribute on a link, and a link
    // without a target.
    for (const char *bad : {"owner /etc/x 1000 1001 pipe", "owner /etc/x -1 0 file",
                            "xattr /bin/sh link security.capability", "link /bin/sh"}) {
        SCOPED_TRACE(bad);
        simdev::write_text(dir + "/manifest", std::string(bad) + "\n");
        r = pack({"rootfs", "-o", dir + "/entry2", dir + "/manifest"});
        EXPECT_EQ(r.exit_status, 2) << r.out;
        // A separate output name is used because the good run above already left /entry, which
        // would make this check meaningless.
        EXPECT_FALSE(simdev::exists(dir + "/entry2"));
    }
}

TEST_F(PackPatchTest, RootfsRefusesBadManifests)
{
    const bytes a = simdev::random_bytes(3000, 3), b = simdev::random_bytes(3000, 4);
    simdev::write_bytes(dir + "/a", a);
    simdev::write_bytes(dir + "/b", b);
    // The patch turns a into b. The last case declares b as the old file and a as the new one, so
    // the packer must notice the mismatch while building the entry.
    simdev::write_bytes(dir + "/ab.patch", patchsup::bsdiff(a, b));
    // `line` is the whole manifest and `text` a part of the expected message. The overlong mode
    // has eight characters, one more than the limit of seven.
    struct {
        const char *what;
        std::string line, text;
    } cases[] = {
        {"unknown word", "rename /x /y", "unknown operation 'rename'"},
        {"relative device path", "delete etc/x", "is not an absolute device path"},
        {"missing mode", "add_dir /srv", "wrong number of fields for 'add_dir'"},
        {"missing content", "add /etc/x 644 " + dir + "/none", "cannot read"},
        {"mode too long", "add_dir /srv 12345678", "the mode at most 7"},
        {"unterminated quote", "delete \"/etc/x", "unterminated quote"},
        {"patch that does not make NEW",
         "modify /bin/t 755 " + dir + "/ab.patch " + dir + "/b " + dir + "/a", "does not turn"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        simdev::write_text(dir + "/manifest", c.line + "\n");
        simdev::run_result r = pack({"rootfs", "-o", dir + "/entry", dir + "/manifest"});
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("manifest:1: "), std::string::npos) << r.err;
        EXPECT_FALSE(simdev::exists(dir + "/entry"));
    }
}

}  // namespace

#endif
