// Update status, backup record, partition-updated flag file and work preparation.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "qel_common.h"
#include "qel_fota_dua.h"
#include "qel_log_message.h"
#include "sim_device.h"

namespace {

using simdev::bytes;
using simdev::SimDevice;

// Opens the message log inside the work folder before each test, so that tests can check the
// logged text along with return values and file contents.
class StateTest : public SimDevice {
protected:
    void SetUp() override
    {
        SimDevice::SetUp();
        simdev::make_dirs(at("/cache/dwo_fota"));
        // The folder has to exist first, because the log file is created in it.
        ASSERT_EQ(qel_open_message_file(&g_log_info, "/cache/dwo_fota/log_qel", 0), 0);
    }
    void TearDown() override
    {
        // The log is process-wide state, so it is closed here and not carried over into the next
        // test.
        qel_release_message_file();
        SimDevice::TearDown();
    }
    // Reads the whole log so far, including messages from earlier steps of the same test.
    std::string log() const { return simdev::read_text(at("/cache/dwo_fota/log_qel")); }
    std::string flag_file() const { return at("/cache/dwo_fota/updateflag"); }

    // A flag file of `size` bytes whose bytes are i & 0x7F, with `word` at offset 32.
    void make_flag_file(uint32_t word, size_t size = 200)
    {
        // The pattern gives neighbouring bytes different values, so a write that strays from the
        // word at 32 to 35 shows up. A size below 36 has no room for the word and leaves the
        // pattern alone, which makes a truncated file.
        bytes b(size);
        for (size_t i = 0; i < size; ++i)
            b[i] = static_cast<uint8_t>(i & 0x7F);
        if (size >= 36)
            le32_put(&b[32], word);
        simdev::write_bytes(flag_file(), b);
    }
    // Needs a flag file of at least 36 bytes, since the four bytes at offset 32 are read without a
    // check of the size.
    uint32_t word() const { return le32_get(simdev::read_bytes(flag_file()).data() + 32); }
};

// The text has no line end or padding, and negative codes are kept. A stored -1 reads back as the
// same value the reader returns on failure.
TEST_F(StateTest, StatusIsStoredAsBareDecimalText)
{
    for (int code : {6, -1, 7}) {
        ASSERT_EQ(qel_dua_set_update_status(code), 0);
        EXPECT_EQ(simdev::read_text(at("/cache/dwo_fota/update_status")), std::to_string(code));
        EXPECT_EQ(qel_dua_get_update_status(), code);
    }
}

// White space before the number is skipped. An empty file, text without a number and a missing
// file all give -1, and the log tells a missing file from an unreadable number.
TEST_F(StateTest, StatusReaderCases)
{
    struct {
        const char *content;  // null: no file
        int want;
        const char *log_text;
    } cases[] = {
        {" \n 4", 4, "update_status=4\n"},
        {"", -1, "get info from file error:"},
        {"abc", -1, "get info from file error:"},
        {nullptr, -1, "qel_dua_get_update_status : open file error:"},
    };
    for (const auto &c : cases) {
        std::string path = at("/cache/dwo_fota/update_status");
        // Removes the file of the previous case, so that the null case really runs without one.
        unlink(path.c_str());
        if (c.content != nullptr)
            simdev::write_text(path, c.content);
        EXPECT_EQ(qel_dua_get_update_status(), c.want) << (c.content ? c.content : "(missing)");
        EXPECT_NE(log().find(c.log_text), std::string::npos) << log();
    }
}

TEST_F(StateTest, StatusWriteIntoADirectoryFails)
{
    // A folder in place of the file makes the write fail even for root, whom file permissions
    // would not stop.
    simdev::make_dirs(at("/cache/dwo_fota/update_status"));
    EXPECT_EQ(qel_dua_set_update_status(2), -1);
    EXPECT_NE(log().find("qel_dua_set_update_status : qel_dua_set_update_status error\n"),
              std::string::npos);
}

// Fixes the layout on disk: the name in bytes 0 to 127, an unused word at 128, the size at 132 and
// the status at 140, both little-endian. Bytes that carry nothing are 0xFF, so a change of the
// structure or its filling shows here.
TEST_F(StateTest, BackupRecordRoundTripsAsExactly144Bytes)
{
    dwo_backup_record rec;
    dwo_backup_record_fresh(&rec, "cpuap", 0);
    rec.size = 0x123456;
    ASSERT_EQ(dwo_set_backup_status(&rec), 0);
    bytes raw = simdev::read_bytes(at("/cache/dwo_fota/backup_info"));
    ASSERT_EQ(raw.size(), 144u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(raw.data())), "cpuap");
    // "cpuap" fills bytes 0 to 4 and its terminator byte 5, so byte 6 is the first filler.
    EXPECT_EQ(raw[6], 0xFF);    // bytes after the terminator
    EXPECT_EQ(raw[128], 0xFF);  // unused word
    EXPECT_EQ(le32_get(&raw[132]), 0x123456u);
    EXPECT_EQ(raw[136], 0xFF);
    EXPECT_EQ(le32_get(&raw[140]), 0u);

    dwo_backup_record back;
    ASSERT_EQ(dwo_get_backup_status(&back), 0);
    EXPECT_STREQ(back.name, "cpuap");
    EXPECT_EQ(back.size, 0x123456);
    EXPECT_EQ(back.status, 0);
}

// A missing file is the normal state before any backup and counts as success with an empty record.
// A short file is an error, but the bytes it had are still delivered: 100 of the 144 land in the
// name and the rest stays zero.
TEST_F(StateTest, MissingBackupFileReadsAsZeroRecordAndShortFileFails)
{
    dwo_backup_record rec;
    EXPECT_EQ(dwo_get_backup_status(&rec), 0);
    EXPECT_EQ(rec.name[0], '\0');
    EXPECT_EQ(rec.size, 0);
    EXPECT_EQ(rec.status, 0);

    bytes hundred(100, 'a');
    simdev::write_bytes(at("/cache/dwo_fota/backup_info"), hundred);
    EXPECT_EQ(dwo_get_backup_status(&rec), -1);
    EXPECT_EQ(rec.name[99], 'a');
    EXPECT_EQ(rec.name[100], '\0');
    EXPECT_EQ(rec.status, 0);
}

// Each known partition owns one bit of the word at offset 32, and the recovery status has its own
// bit, 0x100000. Every update must read the word, change its bit and write back only those four
// bytes.
TEST_F(StateTest, PartitionBitsAreSetCheckedAndClearedLeavingOtherBytesAlone)
{
    make_flag_file(0);
    bytes before = simdev::read_bytes(flag_file());

    testing::internal::CaptureStdout();
    EXPECT_EQ(qel_dua_check_updated("cpuap"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "cpuap need to update\n");
    qel_dua_set_partition_updated("cpuap");
    EXPECT_EQ(word(), 0x80u);
    // The result is the partition's bit itself and not 1, so callers may only test it against
    // zero.
    EXPECT_EQ(qel_dua_check_updated("cpuap"), 0x80);
    // Setting a bit twice must leave it set; adding instead of combining would turn 0x80 into
    // 0x100.
    qel_dua_set_partition_updated("cpuap");
    EXPECT_EQ(word(), 0x80u);

    qel_dua_set_partition_updated("recovery");
    qel_dua_set_partition_updated("rootfs");
    // recovery and rootfs together contribute 0x201, which joins the 0x80 of cpuap.
    EXPECT_EQ(word(), 0x281u);
    qel_dua_set_reco_status(1);
    EXPECT_EQ(word(), 0x100281u);
    qel_dua_set_reco_status(0);
    EXPECT_EQ(word(), 0x281u);
    // Only 0 and 1 are accepted. Any other value is logged and leaves the word as it was.
    qel_dua_set_reco_status(2);
    EXPECT_EQ(word(), 0x281u);
    EXPECT_NE(log().find("qel_dua_set_reco_status : qel_dua_set_reco_status param error!\n"),
              std::string::npos);
    // Set again so that the clear has to remove the recovery bit along with the partition bits.
    qel_dua_set_reco_status(1);
    qel_dua_clear_updated_status();
    EXPECT_EQ(word(), 0u);

    bytes after = simdev::read_bytes(flag_file());
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
        if (i < 32 || i >= 36) {
            EXPECT_EQ(after[i], before[i]) << "offset " << i;
        }
    }
}

// An unknown name gives 0 like a partition that is not yet updated, but without the "need to
// update" line. Trying to mark it changes nothing and is logged.
TEST_F(StateTest, NamesOutsideTheTableAreNeverUpdated)
{
    make_flag_file(0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(qel_dua_check_updated("nvrwo"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    qel_dua_set_partition_updated("nvrwo");
    EXPECT_EQ(word(), 0u);
    EXPECT_NE(log().find("qel_dua_set_partition_updated : set status failed!!!\n"),
              std::string::npos);
}

// With all bits set, a plain bit test would report every partition as updated. The word is
// therefore treated as invalid: the check gives 0, the setters refuse to touch it, and the clear
// overwrites it with 0.
TEST_F(StateTest, TheInvalidWordIsOnlyReplacedByTheClear)
{
    make_flag_file(0xFFFFFFFFu);
    EXPECT_EQ(qel_dua_check_updated("rootfs"), 0);
    qel_dua_set_partition_updated("rootfs");
    qel_dua_set_reco_status(1);
    EXPECT_EQ(word(), 0xFFFFFFFFu);
    EXPECT_NE(log().find("qel_dua_check_updated, status value error!\n"), std::string::npos);
    qel_dua_clear_updated_status();
    EXPECT_EQ(word(), 0u);
}

// Without a usable word a partition counts as not updated, and the setters and the clear must not
// create the file.
TEST_F(StateTest, MissingOrShortFlagFileIsNeverCreatedOrWritten)
{
    EXPECT_EQ(qel_dua_check_updated("rootfs"), 0);
    qel_dua_set_partition_updated("rootfs");
    qel_dua_set_reco_status(1);
    qel_dua_clear_updated_status();
    EXPECT_FALSE(simdev::exists(flag_file()));

    // 34 bytes end in the middle of the word, after two of its four bytes.
    make_flag_file(0, 34);
    EXPECT_EQ(qel_dua_check_updated("rootfs"), 0);
    qel_dua_set_partition_updated("rootfs");
    EXPECT_EQ(simdev::read_bytes(flag_file()).size(), 34u);
    EXPECT_NE(log().find("qel_dua_check_updated, read QEL_DUA_PART_UPDATED_FLAG failed!\n"),
              std::string::npos);
}

TEST_F(StateTest, AnEmptyPathSettingIsReported)
{
    char saved[256];
    // The path is a global setting, so it is saved here and put back before the expectations. The
    // copy assumes that the buffer holds at least 256 bytes.
    memcpy(saved, updated_flag_path, sizeof saved);
    updated_flag_path[0] = '\0';
    testing::internal::CaptureStdout();
    int result = qel_dua_check_updated("rootfs");
    std::string out = testing::internal::GetCapturedStdout();
    memcpy(updated_flag_path, saved, sizeof saved);
    // -1 sets a missing setting apart from the 0 of a partition that still needs its update.
    EXPECT_EQ(result, -1);
    EXPECT_EQ(out,
              "[src/qel_fota_dua:qel_dua_check_updated]fota_openfota_flag_partition_name  "
              "error\n");
    EXPECT_NE(log().find("fota_openfota_flag_partition_name error\r\n"), std::string::npos);
}

// Unlike StateTest, this fixture makes no work folder and opens no log, because prepare_work has
// to do both itself. The teardown closes the log that prepare_work opened.
class PrepareWorkTest : public SimDevice {
protected:
    void TearDown() override
    {
        qel_release_message_file();
        SimDevice::TearDown();
    }
};

// Starting from nothing, prepare_work leaves a folder open to its owner only, the status "6" and
// an empty flag word.
TEST_F(PrepareWorkTest, FirstRunCreatesTheWorkDirectoryAndTheStateFiles)
{
    ASSERT_EQ(prepare_work(0, 0), 0);
    struct stat st;
    ASSERT_EQ(stat(at("/cache/dwo_fota").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(simdev::read_text(at("/cache/dwo_fota/update_status")), "6");
    bytes flag = simdev::read_bytes(at("/cache/dwo_fota/updateflag"));
    // 36 bytes are just enough to hold the word at offset 32.
    EXPECT_EQ(flag, bytes(36, 0));
    EXPECT_NE(simdev::read_text(at("/cache/dwo_fota/log_qel"))
                  .find("prepare_work : prepare "
                        "success!\n"),
              std::string::npos);
}

TEST_F(PrepareWorkTest, RecoveryLogIsUsedAndTheInvalidWordRepaired)
{
    simdev::make_dirs(at("/cache/dwo_fota"));
    // The file reaches beyond the word up to byte 68, whose value must survive the repair.
    bytes flag(69, 0);
    le32_put(&flag[32], 0xFFFFFFFFu);
    flag[68] = 2;
    simdev::write_bytes(at("/cache/dwo_fota/updateflag"), flag);
    ASSERT_EQ(prepare_work(0, 1), 0);
    bytes after = simdev::read_bytes(at("/cache/dwo_fota/updateflag"));
    // The expected content differs from the input only in the four bytes of the word, so the
    // comparison also covers the other 65.
    flag[32] = flag[33] = flag[34] = flag[35] = 0;
    EXPECT_EQ(after, flag);
    // With 1 as the second argument the log goes to log_qel_reco, and log_qel is not created.
    EXPECT_FALSE(simdev::exists(at("/cache/dwo_fota/log_qel")));
    std::string log = simdev::read_text(at("/cache/dwo_fota/log_qel_reco"));
    EXPECT_NE(log.find("qel_dua_check_part_flag : status value error!reset it\n"),
              std::string::npos);
}

// A file that ends before the word at offset 32 is neither extended nor replaced by a fresh one.
// The run stops with -1 and keeps the 20 bytes.
TEST_F(PrepareWorkTest, ShortFlagFileEndsWithPrepareErrorAndIsLeftAsItIs)
{
    simdev::make_dirs(at("/cache/dwo_fota"));
    simdev::write_bytes(at("/cache/dwo_fota/updateflag"), bytes(20, 1));
    testing::internal::CaptureStdout();
    EXPECT_EQ(prepare_work(1, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "prepare error 2!\n");
    EXPECT_EQ(simdev::read_bytes(at("/cache/dwo_fota/updateflag")), bytes(20, 1));
    EXPECT_NE(simdev::read_text(at("/cache/dwo_fota/log_qel"))
                  .find("qel_dua_check_part_flag : read QEL_DUA_PART_UPDATED_FLAG failed!\n"),
              std::string::npos);
}

TEST_F(PrepareWorkTest, WorkDirectoryThatCannotBeCreated)
{
    // /cache is a file, so the work directory cannot be made below it.
    simdev::remove_tree(at("/cache"));
    simdev::write_text(at("/cache"), "not a directory");
    testing::internal::CaptureStdout();
    // Without a work folder there is no log file to write to, so the log line is expected on
    // standard error, next to the plain message on standard output.
    testing::internal::CaptureStderr();
    EXPECT_EQ(prepare_work(0, 0), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "mkdir /cache/dwo_fota/ error\nprepare error 2!\n");
    EXPECT_EQ(err, "prepare_work : mkdir /cache/dwo_fota/ error\n");
    EXPECT_EQ(simdev::read_text(at("/cache")), "not a directory");
}

// The durable replacement: the new content and mode on success; on any failure the old file
// stays whole and no temporary file is left behind.
TEST_F(StateTest, AtomicReplaceKeepsTheOldFileWholeOnFailure)
{
    const std::string path = "/cache/dwo_fota/some_state";
    ASSERT_EQ(qel_atomic_replace(path.c_str(), "first", 5), 0);
    EXPECT_EQ(simdev::read_text(at(path)), "first");
    struct stat st {};
    ASSERT_EQ(stat(at(path).c_str(), &st), 0);
    // The mask includes the set-ID and sticky bits, so the mode must be exactly 0644.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // Empty content is valid and leaves an empty file; it does not remove it.
    ASSERT_EQ(qel_atomic_replace(path.c_str(), "", 0), 0);
    EXPECT_EQ(simdev::read_text(at(path)), "");
    ASSERT_EQ(qel_atomic_replace(path.c_str(), "second", 6), 0);

    // The temporary file cannot be created (a folder of that name): the state file is written
    // in place instead, whole and with its length.
    simdev::make_dirs(at(path + ".dwo-tmp/x"));
    EXPECT_EQ(qel_atomic_replace(path.c_str(), "third", 5), 0);
    EXPECT_EQ(simdev::read_text(at(path)), "third");
    // A shorter text over a longer one shows that writing in place also cuts the file; otherwise
    // "4hird" would remain.
    EXPECT_EQ(qel_atomic_replace(path.c_str(), "4", 1), 0);
    EXPECT_EQ(simdev::read_text(at(path)), "4");
    simdev::remove_tree(at(path + ".dwo-tmp"));

    // The rename cannot happen (the target is a non-empty folder): -2, temporary file removed.
    simdev::make_dirs(at("/cache/dwo_fota/dir_state/x"));
    // rename cannot put a file over a folder, so the temporary file is already written when this
    // fails. The result -2 tells this from -1, where nothing could be written at all.
    EXPECT_EQ(qel_atomic_replace("/cache/dwo_fota/dir_state", "x", 1), -2);
    EXPECT_FALSE(simdev::exists(at("/cache/dwo_fota/dir_state.dwo-tmp")));

    // No folder at all.
    EXPECT_EQ(qel_atomic_replace("/no/such/folder/file", "x", 1), -1);
}

TEST_F(StateTest, FlagFilePatchChangesOnlyItsBytesAndGrowsTheFile)
{
    // 40 bytes hold the word but end before offset 68, so the patch has to extend the file to 68 +
    // 1 = 69 bytes. Byte 39 is the last old one, and 40 to 67 become the gap.
    make_flag_file(0x5, 40);
    const uint8_t mode = 2;
    ASSERT_EQ(qel_flag_file_patch(68, &mode, 1), 0);
    bytes b = simdev::read_bytes(flag_file());
    ASSERT_EQ(b.size(), 69u);
    EXPECT_EQ(le32_get(&b[32]), 0x5u);
    EXPECT_EQ(b[39], 39);
    EXPECT_EQ(b[50], 0);  // grown with zero bytes
    EXPECT_EQ(b[68], 2);
    // The patch extends an existing file but must not create a missing one, as the other flag file
    // writers do not either.
    simdev::remove_tree(flag_file());
    EXPECT_EQ(qel_flag_file_patch(68, &mode, 1), -1);
    EXPECT_FALSE(simdev::exists(flag_file()));
}

}  // namespace
