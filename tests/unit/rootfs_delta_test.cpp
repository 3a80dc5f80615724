/*
 * Applies file records to a simulated device's root file system and checks the tree, the messages
 * and what stays behind. The helpers build records and encode them back to back. The fixture's
 * apply wraps that entry in a package, runs dwo_fota_update_rootfs on it and keeps the captured
 * output for printed and logged to search. SetUp puts the restore request QEL_DUA_ROOTFS_INFO_FILE
 * in place before each fixture test, because a full success must remove it and a failure must
 * leave it. Three more tests look at the checksum functions, the scratch files and the record
 * encoder directly.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "host/file_record_writer.h"
#include "dwo_fota_rootfs.h"
#include "patch_support.h"
#include "qel_common.h"
#include "dwo_scratch.h"
#include "sim_device.h"

namespace {

using simdev::bytes;

// The path as the code under test is given it. The test's own file access goes through at(), which
// maps it into the simulated tree.
constexpr const char *kPackage = "/cache/dwo_fota/delta.package";
// Not zero, so an update that ignored the offset would read the random bytes in front of the entry
// as its first header.
constexpr size_t kEntryOffset = 500;

uint32_t checksum(const bytes &b) { return calc_buffer_checksum(b.data(), b.size()); }

// Leaves the old size and the old checksum at their defaults, and the new checksum too for
// anything but an add. A caller that wants a real modify record uses modify() or sets them by
// hand.
dwo_file_record rec(uint32_t op, const std::string &name, const std::string &mode = "",
                    const bytes &data = {})
{
    dwo_file_record r;
    r.operate = op;
    r.name = name;
    r.mode = mode;
    r.data = data;
    // The data of an add is the whole new file, so its checksum is the file's. For a modify record
    // the data is normally a patch, whose own checksum is not what the record carries.
    if (op == FILE_OP_ADD) {
        r.new_checksum = checksum(data);
    }
    return r;
}

dwo_file_record modify(const std::string &name, const std::string &mode, const bytes &old_data,
                       const bytes &new_data)
{
    // The record carries the patch from old to new, while the size and the checksums describe the
    // files themselves: the old one before patching and the new one after it.
    dwo_file_record r = rec(FILE_OP_MODIFY, name, mode, patchsup::bsdiff(old_data, new_data));
    r.old_size = static_cast<uint32_t>(old_data.size());
    r.old_checksum = checksum(old_data);
    r.new_checksum = checksum(new_data);
    return r;
}

// The records encoded back to back; `starts` receives where each one begins.
bytes entry_of(const std::vector<dwo_file_record> &records, std::vector<size_t> *starts = nullptr)
{
    bytes out;
    for (const dwo_file_record &r : records) {
        if (starts != nullptr) {
            starts->push_back(out.size());
        }
        // EXPECT and not ASSERT, because an ASSERT macro returns without a value and cannot be
        // used in a function that returns bytes. A failed record is reported by name and the loop
        // goes on.
        EXPECT_EQ(dwo_file_record_encode(r, &out), 0) << r.name;
    }
    return out;
}

mode_t mode_of(const std::string &path)
{
    struct stat st;
    // A missing path gives 0, so comparing with a non-zero mode also proves that the path exists.
    // The mask keeps the set-user-ID, set-group-ID and sticky bits besides the permissions.
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class RootfsDeltaTest : public simdev::SimDevice {
protected:
    void SetUp() override
    {
        SimDevice::SetUp();
        simdev::make_dirs(at("/cache/dwo_fota"));
        // There from the start, so that a test can tell a request that was removed from one that
        // never existed.
        simdev::write_text(at(QEL_DUA_ROOTFS_INFO_FILE), "recovery rootfs");
        // Stands for a file of somebody else's in the shared folder: shm_empty has to hold after a
        // success although this one is still there.
        simdev::write_text(at("/dev/shm/stale"), "left from before");
    }
    // Puts the entry into a package between other bytes, so that reading past it would find
    // data, and applies `count` records of it.
    int apply(const bytes &entry, uint32_t count)
    {
        // The same arguments give the same bytes, so a failure repeats from run to run. Filling
        // the space with random data and not zeros makes a read at a wrong place show up as a bad
        // header.
        bytes pkg = simdev::random_bytes(kEntryOffset, 1);
        pkg.insert(pkg.end(), entry.begin(), entry.end());
        bytes tail = simdev::random_bytes(4096, 2);
        pkg.insert(pkg.end(), tail.begin(), tail.end());
        simdev::write_bytes(at(kPackage), pkg);
        // Both streams are captured because the update reports on both: what it prints goes to
        // out, its log lines to log. Each call replaces the texts of the call before.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // The length passed is the entry's alone, so the 4096 bytes behind it are in the file but
        // outside what may be read. The last argument 0 asks for the real update; 1 is the
        // verification pass.
        int rc = dwo_fota_update_rootfs("rootfs", kPackage, kEntryOffset,
                                        static_cast<int32_t>(entry.size()), count, 0);
        out = testing::internal::GetCapturedStdout();
        log = testing::internal::GetCapturedStderr();
        return rc;
    }
    bool printed(const std::string &text) const { return out.find(text) != std::string::npos; }
    bool logged(const std::string &text) const
    {
        // The function name in front is part of the match, so the same words logged under another
        // function's name do not count.
        return log.find("dwo_fota_update_rootfs : " + text) != std::string::npos;
    }
    // Nothing of the agent's is left in /dev/shm (what others put there is not removed).
    bool shm_empty() const { return simdev::scratch_empty(root); }
    // The texts of the latest captured run. Tests that call the functions without apply() fill
    // these themselves before they use printed or logged.
    std::string out, log;
};

// Runs ten records of all kinds in a single entry, so each one also proves that the walk found the
// right start after the record before it.
TEST_F(RootfsDeltaTest, EveryOperationOnALiveFileSystem)
{
    const bytes tool_old = simdev::random_bytes(30000, 3);
    const bytes tool_new = patchsup::next_version(tool_old, 4);
    simdev::make_dirs(at("/bin"));
    simdev::make_dirs(at("/etc"));
    simdev::make_dirs(at("/var/dir"));
    simdev::make_dirs(at("/opt/olddir/sub"));
    // The live file must match the old size and checksum in its modify record byte for byte, or
    // the patch would be refused.
    simdev::write_bytes(at("/bin/tool"), tool_old);
    simdev::write_text(at("/etc/conf"), "old conf");
    simdev::write_text(at("/etc/gone"), "to delete");
    simdev::write_text(at("/opt/olddir/sub/f"), "x");
    const bytes conf = {'n', 'e', 'w', '\n'};
    const bytes added = simdev::random_bytes(5000, 5);

    // rec() sets the new checksum only for adds, so this modify record that carries a whole file
    // needs it set by hand.
    dwo_file_record whole = rec(FILE_OP_MODIFY, "/etc/conf", "600", conf);
    whole.new_checksum = checksum(conf);  // old size and checksum 0: written as an add
    std::vector<size_t> starts;
    // Positions matter below: starts[3] is the delete of /etc/gone and starts[8] the record with
    // operation 6, the ninth when counted from one as the messages do.
    bytes entry = entry_of(
        {
            modify("/bin/tool", "755", tool_old, tool_new),
            rec(FILE_OP_ADD, "/etc/new.conf", "640", added),
            rec(FILE_OP_ADD, "/usr/share/deep/x/file", "644", conf),
            rec(FILE_OP_DELETE, "/etc/gone"),
            rec(FILE_OP_MODIFY_DIR, "/var/dir", "700"),
            rec(FILE_OP_ADD_DIR, "/srv/a/b", "750"),
            rec(FILE_OP_DELETE_DIR, "/opt/olddir"),
            whole,
            rec(6, "/unknown/operation"),
            rec(FILE_OP_ADD, "/etc/empty", "644"),
        },
        &starts);
    // Records without data move on by their header alone, whatever data_len says.
    le32_put(entry.data() + starts[3] + 256, 99);
    // Offset 256 of a header is its data_len. Only one header without data follows this record, so
    // moving on by 12345 would leave the entry and /etc/empty would never be made.
    le32_put(entry.data() + starts[8] + 256, 12345);

    ASSERT_EQ(apply(entry, 10), 0) << out << log;
    EXPECT_EQ(simdev::read_bytes(at("/bin/tool")), tool_new);
    EXPECT_EQ(mode_of(at("/bin/tool")), 0755u);
    EXPECT_EQ(simdev::read_bytes(at("/etc/new.conf")), added);
    EXPECT_EQ(mode_of(at("/etc/new.conf")), 0640u);
    // None of /usr/share/deep/x existed before: an add makes the missing folders above its file.
    EXPECT_EQ(simdev::read_bytes(at("/usr/share/deep/x/file")), conf);
    EXPECT_FALSE(simdev::exists(at("/etc/gone")));
    EXPECT_EQ(mode_of(at("/var/dir")), 0700u);
    EXPECT_EQ(mode_of(at("/srv/a/b")), 0750u);
    EXPECT_FALSE(simdev::exists(at("/opt/olddir")));
    EXPECT_EQ(simdev::read_bytes(at("/etc/conf")), conf);
    EXPECT_EQ(mode_of(at("/etc/conf")), 0600u);
    // An operation code nobody knows changes nothing, yet it counts as done and the records after
    // it still run.
    EXPECT_FALSE(simdev::exists(at("/unknown")));
    EXPECT_TRUE(simdev::exists(at("/etc/empty")));
    // An add without data leaves an empty file, not a missing one.
    EXPECT_TRUE(simdev::read_bytes(at("/etc/empty")).empty());

    // Success removes the restore request and the scratch files.
    EXPECT_FALSE(simdev::exists(at(QEL_DUA_ROOTFS_INFO_FILE)));
    EXPECT_TRUE(shm_empty());

    EXPECT_TRUE(printed("\nfile_head->name : /bin/tool\nfile_head->operate : modify\n"));
    EXPECT_TRUE(logged("file_head->operate : modify dir\n"));
    EXPECT_TRUE(printed("*************update /bin/tool<1th> success!*****************\n\n"));
    // The ordinal counts from one, so index 8 in starts is reported as 9th. The unknown operation
    // gets its success line like the others.
    EXPECT_TRUE(printed("*************update /unknown/operation<9th> success!*****"));
    EXPECT_TRUE(logged("apply patch success!\n"));
    // This comes from the /etc/conf record: an old size of 0 sends a modify down the path for
    // adds, where its data is the new content and not a patch.
    EXPECT_TRUE(printed("old file size is 0, goto add flow!add_flow handle this time\n"));
    EXPECT_TRUE(logged("old file size is 0, goto add flow!"));
    EXPECT_TRUE(printed("new file /etc/empty size is 0\n"));
    EXPECT_TRUE(logged("file dir /usr/share/deep/x/\n"));
    EXPECT_TRUE(logged("mkdir success!\n"));
    EXPECT_TRUE(logged("chmod sys_cmd chmod -- 640 /etc/new.conf\n"));
    const std::string done = "*************update rootfs success!*****************\n";
    // The closing line has to appear three times in a row, with nothing in between.
    EXPECT_TRUE(printed(done + done + done));
    // The unknown code announces no operation word.
    EXPECT_FALSE(printed("/unknown/operation\nfile_head->operate"));
}

// With a count of zero no header is read, but the cleanup after a success still has to happen.
TEST_F(RootfsDeltaTest, NoRecordsStillCleansUp)
{
    ASSERT_EQ(apply({}, 0), 0);
    EXPECT_FALSE(simdev::exists(at(QEL_DUA_ROOTFS_INFO_FILE)));
    EXPECT_TRUE(shm_empty());
    EXPECT_TRUE(logged("i_data_offset = 500 i_data_len = 0\n"));
}

// Three calls that never reach a record, made without apply() so that the package can be missing.
TEST_F(RootfsDeltaTest, VerificationPassAndMissingPackage)
{
    testing::internal::CaptureStderr();
    // Succeeds although the package does not exist, which shows that the verification flag is
    // handled before the file is opened. The next call differs only in that flag and fails.
    EXPECT_EQ(dwo_fota_update_rootfs("rootfs", "/cache/dwo_fota/none", 0, 10, 1, 1), 0);
    EXPECT_EQ(dwo_fota_update_rootfs("rootfs", "/cache/dwo_fota/none", 0, 10, 1, 0), -1);
    EXPECT_EQ(dwo_fota_update_rootfs("rootfs", nullptr, 0, 10, 1, 0), -1);
    log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(logged("verify file. ignore\n"));
    EXPECT_TRUE(logged("open delta file error: No such file or directory\n"));
    EXPECT_TRUE(logged("dwo_fota_update_userdata input error!\n"));
    // The request outlives all three calls, including the verification pass that returned 0, since
    // none of them updated anything.
    EXPECT_TRUE(simdev::exists(at(QEL_DUA_ROOTFS_INFO_FILE)));
}

// Puts the faulty record third of four, with good ones on both sides, to pin down that the update
// stops at the failure and does not roll back.
TEST_F(RootfsDeltaTest, FailureInRecordNKeepsEarlierRecordsAndTheRequest)
{
    const bytes old_data = simdev::random_bytes(8000, 6);
    simdev::make_dirs(at("/bin"));
    simdev::write_bytes(at("/bin/tool"), old_data);
    dwo_file_record wrong = modify("/bin/tool", "755", old_data, simdev::random_bytes(8000, 7));
    // One off is enough: the live file no longer matches the record, so the patch must not even be
    // started.
    wrong.old_checksum += 1;
    bytes entry = entry_of({rec(FILE_OP_ADD, "/etc/first", "644", bytes(10, 1)),
                            rec(FILE_OP_ADD_DIR, "/srv/second", "755"), wrong,
                            rec(FILE_OP_ADD, "/etc/fourth", "644", bytes(10, 2))});
    EXPECT_EQ(apply(entry, 4), -1);
    // The two records before the failure stay applied, which is why the restore request has to
    // stay as well: the tree is now partly old and partly new.
    EXPECT_TRUE(simdev::exists(at("/etc/first")));
    EXPECT_TRUE(simdev::exists(at("/srv/second")));
    EXPECT_EQ(simdev::read_bytes(at("/bin/tool")), old_data);
    // The fourth record is valid in itself and is missing only because the walk ended at the
    // third.
    EXPECT_FALSE(simdev::exists(at("/etc/fourth")));
    // The name in the message is that of the scratch copy, not /bin/tool: the old file is copied
    // there and checked before patching.
    EXPECT_TRUE(printed(dwo_scratch_path("old_rootfs.bin") + " checks are not equal\n"));
    EXPECT_TRUE(logged(dwo_scratch_path("old_rootfs.bin") + " checks are not equal\n"));
    EXPECT_FALSE(logged("apply patch start!"));
    EXPECT_TRUE(simdev::exists(at(QEL_DUA_ROOTFS_INFO_FILE)));
    // Scratch files are cleared on success only, so the copy that failed its check is still there.
    EXPECT_FALSE(shm_empty());
    EXPECT_FALSE(printed("update rootfs success"));
}

// Each case fails at a later point than a wrong old checksum would: while patching, or when the
// finished file is checked. In none of them may the live file change.
TEST_F(RootfsDeltaTest, PatchAndChecksumFailures)
{
    const bytes old_data = simdev::random_bytes(8000, 8);
    const bytes new_data = patchsup::next_version(old_data, 9);
    dwo_file_record bad_new = modify("/bin/tool", "755", old_data, new_data);
    // The patch itself is good and applies, so only the check of the finished file can catch this
    // one.
    bad_new.new_checksum += 1;
    dwo_file_record bad_patch = modify("/bin/tool", "755", old_data, new_data);
    // The old checksum still fits, so the update gets as far as the patch, and 100 letters x do
    // not begin with a patch magic.
    bad_patch.data.assign(100, 'x');
    dwo_file_record bad_add = rec(FILE_OP_ADD, "/etc/added", "644", bytes(10, 3));
    bad_add.new_checksum += 1;
    // printed_text is a std::string because the scratch path is only known at run time.
    // logged_text shows how far the record got before it failed.
    struct {
        const char *what;
        dwo_file_record r;
        std::string printed_text;
        const char *logged_text;
    } cases[] = {
        {"new checksum differs", bad_new, dwo_scratch_path("new_rootfs.bin") + " checks are not equal\n",
         "apply patch success!\n"},
        {"patch refused", bad_patch, "dwo_fota_applypatch : check magic error!\n",
         "apply patch error!\n"},
        {"added file checksum differs", bad_add,
         dwo_scratch_path("new_rootfs.bin") + " checks are not equal\n",
         "fopen new_file success\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        simdev::make_dirs(at("/bin"));
        // Written anew for each case, so that one case cannot pass or fail because of what another
        // left.
        simdev::write_bytes(at("/bin/tool"), old_data);
        EXPECT_EQ(apply(entry_of({c.r}), 1), -1);
        EXPECT_TRUE(printed(c.printed_text)) << out;
        EXPECT_TRUE(logged(c.logged_text)) << log;
        EXPECT_EQ(simdev::read_bytes(at("/bin/tool")), old_data);
        // The new content is checked in the scratch file before it takes its final name, so a bad
        // add leaves nothing in /etc.
        EXPECT_FALSE(simdev::exists(at("/etc/added")));
        EXPECT_TRUE(simdev::exists(at(QEL_DUA_ROOTFS_INFO_FILE)));
    }
}

// The new file of a modify record is built in the scratch space (/dev/shm, memory on the device)
// and then replaces the old file: a patch announcing more than the scratch space's room, or the
// room of the file's folder plus the old file, is refused at its header and the file is left.
TEST_F(RootfsDeltaTest, PatchLargerThanItsRoomIsRefusedAtTheHeader)
{
    const bytes old_data = simdev::random_bytes(8000, 21);
    // table gives the free bytes under a path, one path on each line. bound is the limit the
    // message must name: the smaller of the scratch room and the folder's room plus the old file's
    // size. In the last case /bin has 0 bytes free and the old file has 8000, so the bound is 8000
    // and a new size of 8001 is one too many.
    struct {
        const char *what;
        std::string table;
        int64_t newsize, bound;
    } cases[] = {
        {"512 MiB patch, 16 MiB scratch space", "/dev/shm 16777216\n/ 1073741824\n",
         int64_t{512} << 20, int64_t{16} << 20},
        {"2 GiB header, 16 MiB scratch space", "/dev/shm 16777216\n/ 1073741824\n", 0x7FFFFFFF,
         int64_t{16} << 20},
        {"folder full but for the old file", "/dev/shm 16777216\n/bin 0\n", 8001, 8000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        simdev::write_text(at("/proc/fs_room"), c.table);
        // Old and new content are the same here, since only the size, the old checksum and the
        // mode of this record matter. The patch is replaced on the next line.
        dwo_file_record r = modify("/bin/tool", "755", old_data, old_data);
        // Only the header claims the large size. The body holds a single control step that takes
        // 20 extra bytes, so the refusal has to come from the header and the test needs no big
        // file.
        r.data = patchsup::make_patch(c.newsize, {{0, 20, 0}}, {}, bytes(20, 3));
        simdev::make_dirs(at("/bin"));
        simdev::write_bytes(at("/bin/tool"), old_data);
        EXPECT_EQ(apply(entry_of({r}), 1), -1);
        EXPECT_TRUE(printed("dwo_fota_applypatch : newsize " + std::to_string(c.newsize) +
                            " larger than the destination (" + std::to_string(c.bound) +
                            " bytes)!\n"))
            << out;
        EXPECT_TRUE(logged("apply patch error!\n")) << log;
        EXPECT_EQ(simdev::read_bytes(at("/bin/tool")), old_data);
        // The scratch file is made before the patch is applied; nothing is written into it.
        EXPECT_TRUE(simdev::read_bytes(at(dwo_scratch_path("new_rootfs.bin"))).empty());
        // No partial output under the .part name either, so the refusal came before any output was
        // begun.
        EXPECT_FALSE(simdev::exists(at(dwo_scratch_path("new_rootfs.bin.part"))));
    }
}

// The first record is always good and the second broken, and the entry is followed by more package
// bytes. A missing bounds check would therefore read on into real data and not simply hit the end
// of the file.
TEST_F(RootfsDeltaTest, MalformedEntriesAreRefusedWithinTheEntryData)
{
    const bytes content = simdev::random_bytes(100, 10);
    const dwo_file_record first = rec(FILE_OP_ADD, "/etc/first", "644", content);
    // Its length is also where the second record starts in the two-record entries below, so
    // one.size() plus an offset reaches into the second header.
    const bytes one = entry_of({first});

    bytes data_past = entry_of({first, rec(FILE_OP_ADD, "/etc/second", "644", content)});
    // The second record's 100 bytes end exactly at the end of the entry. A length of 101 asks for
    // one byte more, which the package does have.
    le32_put(data_past.data() + one.size() + 256, static_cast<uint32_t>(content.size() + 1));
    bytes huge_data = entry_of({first, rec(FILE_OP_ADD, "/etc/second", "644", content)});
    // In 32-bit arithmetic adding this is the same as subtracting 16, so a check that computes
    // start plus length in 32 bits would see an end inside the entry and accept it.
    le32_put(huge_data.data() + one.size() + 256, 0xFFFFFFF0u);
    bytes cut_header = one;
    bytes tail = entry_of({rec(FILE_OP_DELETE, "/etc/second")});
    // 200 bytes stop inside the name field, so the header is incomplete even though the package
    // goes on behind it.
    cut_header.insert(cut_header.end(), tail.begin(), tail.begin() + 200);
    bytes no_name_end = entry_of({first, rec(FILE_OP_DELETE, "/etc/second")});
    // Byte 0 keeps its slash, so the name still looks absolute, and the rest of the field is
    // filled to its last byte. Reading it as a C string would run on into the fields that follow.
    memset(no_name_end.data() + one.size() + 1, 'a', FILE_HEAD_NAME_LEN - 1);
    bytes no_mode_end = entry_of({first, rec(FILE_OP_ADD_DIR, "/etc/second", "755")});
    // The mode field starts at offset 280 and is 8 bytes long. Eight digits leave no place for the
    // terminator.
    memcpy(no_mode_end.data() + one.size() + 280, "77777777", 8);

    struct {
        const char *what;
        bytes entry;
        uint32_t count;
        const char *text;
    } cases[] = {
        {"count larger than the records", one, 2,
         "file_head<2> runs past the end of the entry data\n"},
        {"data_len one past the entry", data_past, 2,
         "file_head<2> data runs past the end of the entry data\n"},
        {"data_len wrapping around", huge_data, 2,
         "file_head<2> data runs past the end of the entry data\n"},
        {"header cut short", cut_header, 2, "file_head<2> runs past the end of the entry data\n"},
        {"name without terminator", no_name_end, 2, "file_head<2> name has no terminator\n"},
        {"mode without terminator", no_mode_end, 2, "file_head<2> mode has no terminator\n"},
        {"relative name", entry_of({first, rec(FILE_OP_ADD_DIR, "etc/second", "755")}), 2,
         "file_head<2> name is not an absolute path\n"},
        {"name without a slash", entry_of({first, rec(FILE_OP_ADD, "second", "644", content)}), 2,
         "file_head<2> name is not an absolute path\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Removes what the previous case added, so finding /etc/first below proves that this run
        // wrote it.
        std::filesystem::remove_all(at("/etc"));
        EXPECT_EQ(apply(c.entry, c.count), -1);
        EXPECT_TRUE(printed(c.text)) << out;
        EXPECT_TRUE(logged(c.text)) << log;
        // The walk checks a record when it comes to it and not the whole entry beforehand, so the
        // good first record is applied even though the entry is refused.
        EXPECT_EQ(simdev::read_bytes(at("/etc/first")), content);
        EXPECT_FALSE(simdev::exists(at("/etc/second")));
        // Looked up without at(): a relative name would land in the directory the test runs in,
        // not in the simulated tree.
        EXPECT_FALSE(simdev::exists("etc/second"));
        EXPECT_FALSE(simdev::exists("second"));
        EXPECT_TRUE(simdev::exists(at(QEL_DUA_ROOTFS_INFO_FILE)));
    }
    // The entry itself shorter than the package says.
    simdev::write_bytes(at(kPackage), bytes(600, 0));
    testing::internal::CaptureStderr();
    // The file has 600 bytes and the entry starts at 500, so 100 are left and 101 cannot be read
    // in full.
    EXPECT_EQ(dwo_fota_update_rootfs("rootfs", kPackage, 500, 101, 1, 0), -1);
    // The length is signed, and a negative one has to be refused rather than turned into a huge
    // size.
    EXPECT_EQ(dwo_fota_update_rootfs("rootfs", kPackage, 500, -1, 1, 0), -1);
    log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(logged("read patch len from delta file error!\n"));
}

// Uses names full of characters that a shell would act on. Every record has to touch exactly the
// path it names, with no word splitting, no expansion and no command run.
TEST_F(RootfsDeltaTest, NamesReachTheFileSystemLiterally)
{
    const std::vector<std::string> names = {
        "/data/a b",           "/data/it's \"quoted\"",
        "/data/x;touch pwned", "/data/$(touch pwned)",
        "/data/`touch pwned`", "/data/new dir;$(touch pwned)/f & g | h",
        "/data/-rf",           "/data/*",
    };
    simdev::make_dirs(at("/data"));
    // Must outlive the delete of the file named with a single star: an expanded pattern would take
    // this one too.
    simdev::write_text(at("/data/keep"), "must survive the delete of /data/*");
    simdev::make_dirs(at("/old $(touch pwned)/sub"));
    simdev::write_text(at("/old $(touch pwned)/sub/f"), "x");
    simdev::write_text(at("/data/del;rm -rf x"), "x");
    const bytes content = simdev::random_bytes(64, 11);
    std::vector<dwo_file_record> records;
    for (const std::string &n : names) {
        records.push_back(rec(FILE_OP_ADD, n, "600", content));
    }
    // Works on the file that the first record of this same run adds, so its old content is that
    // record's data and the order of the two matters.
    records.push_back(modify("/data/a b", "644", content, simdev::random_bytes(64, 12)));
    records.push_back(rec(FILE_OP_ADD_DIR, "/data/d $(touch pwned) 'x'", "711"));
    records.push_back(rec(FILE_OP_MODIFY_DIR, "/data/d $(touch pwned) 'x'", "750"));
    records.push_back(rec(FILE_OP_DELETE, "/data/del;rm -rf x"));
    // The last of the names added above is this very file, so the delete has something to remove.
    records.push_back(rec(FILE_OP_DELETE, "/data/*"));
    records.push_back(rec(FILE_OP_DELETE_DIR, "/old $(touch pwned)"));

    ASSERT_EQ(apply(entry_of(records), static_cast<uint32_t>(records.size())), 0) << out << log;
    // Stops one short of the end, because the last name was added and then deleted again by a
    // later record.
    for (size_t i = 0; i + 1 < names.size(); ++i) {
        EXPECT_TRUE(simdev::exists(at(names[i]))) << names[i];
    }
    EXPECT_EQ(simdev::read_bytes(at("/data/a b")), simdev::random_bytes(64, 12));
    EXPECT_EQ(mode_of(at("/data/a b")), 0644u);
    EXPECT_EQ(mode_of(at("/data/-rf")), 0600u);
    // The folder was made with 711 and then changed by the next record, so 750 shows that both
    // found the same quoted name.
    EXPECT_EQ(mode_of(at("/data/d $(touch pwned) 'x'")), 0750u);
    EXPECT_FALSE(simdev::exists(at("/data/del;rm -rf x")));
    EXPECT_FALSE(simdev::exists(at("/data/*")));
    EXPECT_EQ(simdev::read_text(at("/data/keep")), "must survive the delete of /data/*");
    EXPECT_FALSE(simdev::exists(at("/old $(touch pwned)")));
    // Nothing was run by a shell: no file named pwned anywhere.
    for (const auto &e : std::filesystem::recursive_directory_iterator(root)) {
        // Looks for the file that each embedded command would have made, at any depth in the
        // simulated tree. The two checks after the loop cover the test's own directory and the top
        // of the tree.
        EXPECT_NE(e.path().filename(), "pwned") << e.path();
    }
    EXPECT_FALSE(simdev::exists("pwned"));
    EXPECT_FALSE(simdev::exists(at("/pwned")));
}

// Covers steps that start normally and then report failure. The record must fail with them and not
// be counted as done because the command could be run.
TEST_F(RootfsDeltaTest, CommandsThatRunButFailFailTheRecord)
{
    simdev::make_dirs(at("/data"));
    simdev::write_text(at("/data/plain"), "a regular file");
    ASSERT_EQ(symlink("/nonexistent-target-dir/x", at("/data/dangling").c_str()), 0);
    // Parentheses make ten bytes of value 4; braces would make the two bytes 10 and 4.
    const bytes content(10, 4);
    struct {
        // text is the log line of the exact step that has to fail. It tells a refused chmod from a
        // refused mkdir, which the return value of -1 cannot.
        const char *what;
        dwo_file_record r;
        const char *text;
    } cases[] = {
        {"mkdir below a regular file", rec(FILE_OP_ADD, "/data/plain/x", "644", content),
         "mkdir error!\n"},
        {"mode text chmod refuses", rec(FILE_OP_ADD, "/data/f", "7;ls", content), "chmod error!\n"},
        {"mode text that looks like an option", rec(FILE_OP_ADD, "/data/g", "--help", content),
         "chmod error!\n"},
        {"chmod of a missing directory", rec(FILE_OP_MODIFY_DIR, "/data/missing", "755"),
         "dir chmod error!\n"},
        {"add dir below a regular file", rec(FILE_OP_ADD_DIR, "/data/plain/d", "755"),
         "mkdir error!\n"},
        {"add dir with a bad mode", rec(FILE_OP_ADD_DIR, "/data/d", "9"), "dir chmod error!\n"},
        {"modify of a missing live file", modify("/data/missing", "644", content, bytes(12, 5)),
         "touch old file error!\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(apply(entry_of({c.r}), 1), -1);
        EXPECT_TRUE(logged(c.text)) << log;
        // After each of these failures the restore request must still be there.
        EXPECT_TRUE(simdev::exists(at(QEL_DUA_ROOTFS_INFO_FILE)));
        EXPECT_FALSE(printed("update rootfs success"));
    }
    EXPECT_FALSE(simdev::exists("/nonexistent-target-dir"));
}

TEST(FileChecksum, NegatedWrappingByteSum)
{
    const bytes abc = {'a', 'b', 'c'};
    // The letters are 97, 98 and 99, which add up to 294 or 0x126. Negated in 32 bits that is
    // 0xFFFFFEDA.
    EXPECT_EQ(calc_buffer_checksum(abc.data(), abc.size()), 0xFFFFFEDAu);
    // A null pointer is fine as long as the length is zero, and the sum of nothing is 0.
    EXPECT_EQ(calc_buffer_checksum(nullptr, 0), 0u);
    // 0xFF x 2^24 + 1 bytes passes the 32-bit boundary of the sum.
    const bytes ff(0x1000001, 0xFF);
    uint64_t sum = 0xFFull * ff.size();
    EXPECT_EQ(calc_buffer_checksum(ff.data(), ff.size()), static_cast<uint32_t>(0 - sum));
}

TEST_F(RootfsDeltaTest, FileChecksumAndShmTemporaryFiles)
{
    // An odd length, so the file cannot be a whole number of blocks of an even size and the last
    // read is a short one.
    const bytes data = simdev::random_bytes(200001, 13);
    simdev::write_bytes(at("/cache/f"), data);
    simdev::write_bytes(at("/cache/empty"), {});
    uint32_t cs = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(calc_file_checksum("/cache/f", &cs), 0);
    EXPECT_EQ(cs, checksum(data));
    // cs still holds the checksum of the first file here, so the 0 expected next proves that an
    // empty file does set the result.
    EXPECT_EQ(calc_file_checksum("/cache/empty", &cs), 0);
    EXPECT_EQ(cs, 0u);
    EXPECT_EQ(calc_file_checksum("/cache/none", &cs), -1);
    out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(printed("file size = 0, check sum = 0\n"));
    EXPECT_TRUE(printed("fopen /cache/none error\n"));

    // Left-over content under a scratch name, which has to be gone once the file is made again.
    simdev::write_text(at(dwo_scratch_path("new_rootfs.bin")), "old contents");
    // A name someone put in the shared /dev/shm itself is never the agent's scratch file.
    simdev::write_text(at("/dev/shm/new_rootfs.bin"), "a user's file");
    char path[128];
    // The kind picks the file: 1 the new file, 0 the old one and -1 the patch.
    struct {
        int kind;
        std::string want;
    } cases[] = {{1, dwo_scratch_path("new_rootfs.bin")},
                 {0, dwo_scratch_path("old_rootfs.bin")},
                 {-1, dwo_scratch_path("rootfs.patch")}};
    for (const auto &c : cases) {
        make_shm_temp_file("rootfs", c.kind, path);
        EXPECT_EQ(path, c.want);
        // rfind with position 0 is a test for the prefix: the files belong in the agent's own
        // folder below /dev/shm.
        EXPECT_EQ(c.want.rfind("/dev/shm/dwo_fota.", 0), 0u) << c.want;
        EXPECT_TRUE(simdev::exists(at(c.want)));
        // Each file is made at once and empty, also new_rootfs.bin, which had content a moment
        // ago.
        EXPECT_TRUE(simdev::read_bytes(at(c.want)).empty());
    }
    EXPECT_EQ(simdev::read_text(at("/dev/shm/new_rootfs.bin")), "a user's file");
    struct stat st {};
    ASSERT_EQ(stat(at(dwo_scratch_dir()).c_str(), &st), 0);
    // Only the owner may enter the scratch folder, as /dev/shm is shared with other users.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(FileRecord, EncodesFieldByFieldAndRefusesWhatDoesNotFit)
{
    dwo_file_record r = rec(FILE_OP_MODIFY, "/bin/x", "4755", bytes{9, 8, 7});
    // Four different bytes, so a swapped byte order or two mixed-up fields would show.
    r.old_size = 0x01020304;
    r.old_checksum = 0xA1B2C3D4;
    r.new_checksum = 0x0BADF00D;
    bytes out;
    ASSERT_EQ(dwo_file_record_encode(r, &out), 0);
    ASSERT_EQ(out.size(), FILE_HEAD_SIZE + 3u);
    // Read at its raw offset and not through file_head_decode, since an encoder and a decoder that
    // share a mistake would still agree with each other.
    EXPECT_EQ(le32_get(out.data() + 264), 0x01020304u);
    file_head h;
    file_head_decode(out.data(), &h);
    EXPECT_STREQ(h.name, "/bin/x");
    EXPECT_EQ(h.data_len, 3u);
    EXPECT_EQ(h.old_size, 0x01020304u);
    EXPECT_EQ(h.operate, static_cast<uint32_t>(FILE_OP_MODIFY));
    EXPECT_EQ(h.old_checksum, 0xA1B2C3D4u);
    EXPECT_EQ(h.new_checksum, 0x0BADF00Du);
    EXPECT_STREQ(h.mode, "4755");
    EXPECT_EQ(bytes(out.end() - 3, out.end()), (bytes{9, 8, 7}));

    out.clear();
    // The slash and 254 letters make 255 characters, the longest name that still leaves room for
    // its terminator. One letter more is refused on the next line.
    EXPECT_EQ(dwo_file_record_encode(rec(FILE_OP_ADD, "/" + std::string(254, 'n'), "7"), &out), 0);
    EXPECT_EQ(dwo_file_record_encode(rec(FILE_OP_ADD, "/" + std::string(255, 'n'), "7"), &out), -1);
    // Eight characters fill the mode field and leave no terminator.
    EXPECT_EQ(dwo_file_record_encode(rec(FILE_OP_ADD, "/x", "12345678"), &out), -1);
    // A delete has no use for data, and the walk over the records would not step over any, so the
    // encoder does not accept it.
    EXPECT_EQ(dwo_file_record_encode(rec(FILE_OP_DELETE, "/x", "", bytes{1}), &out), -1);
    // Exactly the one header that was accepted: the three refusals added nothing to the output.
    EXPECT_EQ(out.size(), FILE_HEAD_SIZE);
}

}  // namespace
