/*
 * Exercises the flag calls on a simulated device: bytes read and written at an offset of a flag
 * file or of a block device found by partition name, the 32-byte recovery request, and the erase
 * of the flag partition. The tests share one fixture, whose captured helper runs a call and keeps
 * its printed text in out and log. Several failures share one return code, so the exact text is
 * what tells them apart. A further run of captured replaces both strings, so checks on a call's
 * text have to come before the next call.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "qel_common.h"
#include "qel_fota_dua.h"
#include "qel_fota_dua_flags.h"
#include "sim_device.h"
#include "sim_flash.h"

namespace {

using simdev::bytes;
using simdev::SimDevice;

// Adds to the simulated device the directory that holds the flag file, plus room for the text
// printed by the last captured call.
class FlagsTest : public SimDevice {
protected:
    void SetUp() override
    {
        // The base class goes first, because the directory below is made under the device tree
        // that it sets up.
        SimDevice::SetUp();
        // The directory is made without a flag file in it. Tests that need one write it
        // themselves, and SetterNeverCreatesTheFlagFile depends on it being absent.
        simdev::make_dirs(at("/cache/dwo_fota"));
    }

    // Runs f with standard output and standard error captured into out and log.
    template <typename F>
    int captured(F f)
    {
        // Googletest allows one capture per stream at a time, so f must not call captured again.
        // Both captures end before the return, which lets failure messages of the surrounding
        // checks reach the real output.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int rc = f();
        out = testing::internal::GetCapturedStdout();
        log = testing::internal::GetCapturedStderr();
        return rc;
    }

    // Text of the latest captured call; out is standard output and log is standard error.
    std::string out, log;
};

// Offset 68 lies beyond a 36-byte flag file: reading there fails, while writing there extends the
// file.
TEST_F(FlagsTest, BootModeByteGrowsANewFlagFile)
{
    std::string flag_file = at(QEL_DUA_UPDATED_FLAG_FILE);
    simdev::write_bytes(flag_file, bytes(36, 0x11));
    uint8_t got = 0xFF;
    // The arguments are within limits, so the call gets as far as opening the file and fails at
    // the read, which finds no byte at offset 68. The printed path shows that fotaflag leads to
    // the flag file here.
    EXPECT_EQ(captured([&] { return dwo_get_flag_from_flash("fotaflag", 68, &got, 1); }), -1);
    EXPECT_EQ(out, "mtd_path:/cache/dwo_fota/updateflag\ndwo_get_flag_from_flash : read  error\n");

    const uint8_t mode = BACKUP_SYSTEM;
    EXPECT_EQ(captured([&] { return dwo_set_flag_to_flash("fotaflag", 68, &mode, 1); }), 0);
    EXPECT_EQ(out,
              "mtd_path:/cache/dwo_fota/updateflag\n"
              "dwo_set_flag_to_flash : set 0x2 to fotaflag success\n");
    bytes file = simdev::read_bytes(flag_file);
    // The 36 old bytes stay, the gap from 36 to 67 reads as zeros, and the mode byte lands at 68,
    // which makes 69 bytes in all.
    bytes want(36, 0x11);
    want.resize(68, 0);
    want.push_back(BACKUP_SYSTEM);
    EXPECT_EQ(file, want);

    EXPECT_EQ(captured([&] { return dwo_get_flag_from_flash("fotaflag", 68, &got, 1); }), 0);
    EXPECT_EQ(got, BACKUP_SYSTEM);
    // The getter prints the byte as a raw character, where the setter prints it in hex as 0x2. The
    // space after \x02 also ends the escape in the literal.
    EXPECT_NE(out.find("dwo_get_flag_from_flash : read \x02 from fotaflag success\n"),
              std::string::npos);
}

// Pins both ends of the accepted ranges: offsets 1 and 0xFFFFF pass while 0 and 0x100000 fail, and
// lengths 1 and 32 pass while 0 and 33 fail. Negative values and a null name or buffer are refused
// as well.
TEST_F(FlagsTest, ByteAccessLimits)
{
    std::string flag_file = at(QEL_DUA_UPDATED_FLAG_FILE);
    bytes before(40, 0x22);
    simdev::write_bytes(flag_file, before);
    uint8_t data[40] = {1};
    struct {
        const char *name;
        int offset;
        // False passes a null buffer in place of the array.
        bool data;
        int len;
        bool ok;
    } cases[] = {
        {"fotaflag", 0, true, 1, false},  {"fotaflag", 0x100000, true, 1, false},
        {"fotaflag", 4, true, 0, false},  {"fotaflag", 4, true, 33, false},
        {"fotaflag", 4, false, 1, false}, {nullptr, 4, true, 1, false},
        {"fotaflag", -1, true, 1, false}, {"fotaflag", 4, true, -1, false},
        {"fotaflag", 1, true, 32, true},  {"fotaflag", 0xFFFFF, true, 1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "/" + std::to_string(c.len));
        // Starting again from the same 40 bytes lets a refused write be compared with before, and
        // keeps an accepted write out of the next case.
        simdev::write_bytes(flag_file, before);
        uint8_t *buf = c.data ? data : nullptr;
        int rc = captured([&] { return dwo_set_flag_to_flash(c.name, c.offset, buf, c.len); });
        EXPECT_EQ(rc, c.ok ? 0 : -1);
        if (!c.ok) {
            EXPECT_EQ(out, "dwo_set_flag_to_flash : parma error\n");
            // A refused call must leave the file byte for byte as it was.
            EXPECT_EQ(simdev::read_bytes(flag_file), before);
        }
        // Reads the range the setter has just written. At offset 0xFFFFF this order matters: the
        // file began with 40 bytes, so there is a byte to read only because the write extended it.
        rc = captured([&] { return dwo_get_flag_from_flash(c.name, c.offset, buf, c.len); });
        EXPECT_EQ(rc, c.ok ? 0 : -1);
        if (!c.ok) {
            EXPECT_EQ(out, "dwo_get_flag_from_flash : parma error\n");
        }
    }
    // Holds for the last row alone: one byte at 0xFFFFF makes a file of 0x100000 bytes. A row
    // added after it would reset the file and change this size.
    EXPECT_EQ(simdev::read_bytes(flag_file).size(), 0x100000u);
}

// No flag file is written first, so the setter's open fails, and the failed attempt must not leave
// a file behind.
TEST_F(FlagsTest, SetterNeverCreatesTheFlagFile)
{
    const uint8_t mode = NORMAL_SYSTEM;
    EXPECT_EQ(captured([&] { return dwo_set_flag_to_flash("fotaflag", 68, &mode, 1); }), -1);
    EXPECT_EQ(out, "mtd_path:/cache/dwo_fota/updateflag\ndwo_set_flag_to_flash : open  error\n");
    EXPECT_FALSE(simdev::exists(at(QEL_DUA_UPDATED_FLAG_FILE)));
}

// Names other than fotaflag are looked up here among the block devices, and the bytes go to the
// device that was found.
TEST_F(FlagsTest, ByteAccessReachesBlockDevicesByPartitionName)
{
    // rootfs comes first and is a prefix of rootfs-mirror, so a lookup that compared only prefixes
    // could pick the wrong device. The constant 0xAB fill makes stray bytes in the mirror easy to
    // see.
    std::vector<int> mtd = simdev::add_partitions(
        root, {{"rootfs", 0x20000, 0x20000, simdev::random_bytes(0x20000, 7)},
               {"rootfs-mirror", 0x20000, 0x20000, bytes(0x20000, 0xAB)}});
    bytes rootfs_before = simdev::read_partition(root, mtd[0]);
    // Ten characters and the terminating zero give the 11 bytes passed as the length.
    const uint8_t name[] = "uboot-mirr";
    EXPECT_EQ(captured([&] { return dwo_set_flag_to_flash("rootfs-mirror", 160, name, 11); }), 0)
        << out;
    // Of the 11 bytes written only the first is reported: 0x75 is the letter u.
    EXPECT_EQ(out,
              "find mtdblock1 by rootfs-mirror\nmtd_path:/dev/mtdblock1\n"
              "dwo_set_flag_to_flash : set 0x75 to rootfs-mirror success\n");
    bytes mirror = simdev::read_partition(root, mtd[1]);
    EXPECT_EQ(memcmp(mirror.data() + 160, name, 11), 0);
    // The write covers bytes 160 to 170, so its neighbours 159 and 171 must still hold the fill.
    EXPECT_EQ(mirror[159], 0xAB);
    EXPECT_EQ(mirror[171], 0xAB);
    EXPECT_EQ(simdev::read_partition(root, mtd[0]), rootfs_before);

    uint8_t got[11] = {};
    EXPECT_EQ(captured([&] { return dwo_get_flag_from_flash("rootfs-mirror", 160, got, 11); }), 0);
    EXPECT_EQ(memcmp(got, name, 11), 0);

    // No partition has this name, so the call ends at the lookup; the expected text has no
    // mtd_path line.
    EXPECT_EQ(captured([&] { return dwo_set_flag_to_flash("nvro", 160, name, 11); }), -1);
    EXPECT_EQ(out, "dwo_set_flag_to_flash : find device nvro error\n");
    EXPECT_EQ(captured([&] { return dwo_get_flag_from_flash("nvro", 160, got, 11); }), -1);
    EXPECT_EQ(out, "dwo_set_flag_to_flash : find device nvro error\n");
}

// A device matches when its stored name, less a trailing newline, equals the wanted name in full.
TEST_F(FlagsTest, BlockDeviceSearchMatchesWholeNames)
{
    simdev::add_block_device(root, "mmcblk0", "");    // nothing to compare
    simdev::add_block_device(root, "mmcblk1", "\n");  // empty name
    simdev::add_block_device(root, "mtdblock4", "rootfs\n");
    simdev::add_block_device(root, "mtdblock5", "rootfs-mirror\n");
    simdev::add_block_device(root, "mtdblock6", "nvro");  // no newline
    // These two sit on either side of the limit on device names: 29 characters are found, while 30
    // are passed over even though the partition name matches.
    simdev::add_block_device(root, std::string(30, 'q'), "toolong\n");
    simdev::add_block_device(root, std::string(29, 'p'), "justfits\n");
    simdev::make_dirs(at("/sys/class/block/loop0"));  // no device/name: skipped
    // nvr is a prefix of a stored name, and rootfs- is both longer than rootfs and shorter than
    // rootfs-mirror; none may match. The row anything guards against the empty names, which would
    // match if only the stored length were compared.
    struct {
        const char *part;
        int rc;
        std::string dev;
    } cases[] = {
        {"rootfs", 0, "mtdblock4"}, {"rootfs-mirror", 0, "mtdblock5"},
        {"nvro", 0, "mtdblock6"},   {"nvr", -1, ""},
        {"rootfs-", -1, ""},        {"anything", -1, ""},
        {"toolong", -1, ""},        {"justfits", 0, std::string(29, 'p')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.part);
        char dev[64];
        // Cleared for each row, so that a miss, which must put no name here, compares equal to the
        // empty string.
        memset(dev, 0, sizeof dev);
        EXPECT_EQ(captured([&] { return qel_find_block_device(dev, c.part); }), c.rc);
        EXPECT_EQ(std::string(dev), c.dev);
        EXPECT_EQ(out, c.rc == 0 ? "find " + c.dev + " by " + c.part + "\n" : "");
    }

    // A directory that cannot be opened returns -1 like a miss, but prints a line where a miss
    // prints nothing.
    simdev::remove_tree(at("/sys/class/block"));
    char dev[32] = {};
    EXPECT_EQ(captured([&] { return qel_find_block_device(dev, "rootfs"); }), -1);
    EXPECT_EQ(out, "open dir /sys/class/block failed\n");
}

// This lookup takes the directory and the buffer's capacity from its caller, and reports failure
// as 1 instead of -1.
TEST_F(FlagsTest, BrowseFindsTheFlagPartitionEntry)
{
    simdev::add_block_device(root, "mtdblock1", "rootfs\n");
    simdev::add_block_device(root, "mtdblock9", "fotaflag\n");
    char name[32];
    // With no zero byte in the buffer beforehand, the string compare passes only if the call
    // terminates the name itself.
    memset(name, 'z', sizeof name);
    EXPECT_EQ(captured([&] { return qel_fota_browse_fotaflag("/sys/class/block", name, 32); }), 0);
    EXPECT_STREQ(name, "mtdblock9");
    EXPECT_EQ(out,
              "qel_fota_browse_fotaflag start!\n"
              "qel_fota_browse_fotaflag succeed! fota_flag_part_name=mtdblock9\n");

    // mtdblock9 has 9 characters and needs 10 bytes with its terminator, so a capacity of 9 is one
    // too small.
    EXPECT_EQ(captured([&] { return qel_fota_browse_fotaflag("/sys/class/block", name, 9); }), 1);
    EXPECT_NE(out.find("over_array_range error!pentry->d_name=mtdblock9, "
                       "strlen(pentry->d_name)=9\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(captured([&] { return qel_fota_browse_fotaflag(nullptr, name, 32); }), 1);
    EXPECT_NE(out.find("qel_fota_browse_fotaflag has invalid parameter!\n"), std::string::npos);
    EXPECT_EQ(captured([&] { return qel_fota_browse_fotaflag("/nowhere", name, 32); }), 1);
    EXPECT_NE(out.find("qel_fota_browse_fotaflag opendir /nowhere error!\n"), std::string::npos);

    simdev::remove_tree(at("/sys/class/block/mtdblock9"));
    // The text expected below has nothing after the equals sign, so the name left from the earlier
    // success is wiped first.
    memset(name, 0, sizeof name);
    EXPECT_EQ(captured([&] { return qel_fota_browse_fotaflag("/sys/class/block", name, 32); }), 1);
    EXPECT_NE(out.find("qel_fota_browse_fotaflag failed!fota_flag_part_name=\n"),
              std::string::npos);
}

// Argument 0 writes the recovery request and 1 clears it. Both write 32 bytes, and the getter
// copies out no more than the capacity it is given.
TEST_F(FlagsTest, RecoveryRequestWrittenAndRead)
{
    std::string flag = at(QEL_DUA_FOTA_FLAG_FILE);
    EXPECT_EQ(captured([] { return qel_set_fota_update_flag(0); }), 0);
    EXPECT_EQ(out, "write_size = 32, write fota_flag_file success!\n");
    bytes want(32, 0);
    // The text takes 13 bytes; the other 19 stay zero.
    memcpy(want.data(), "FOTA-RECOVERY", 13);
    EXPECT_EQ(simdev::read_bytes(flag), want);

    // The call is told of 20 bytes only, so the last four serve as a guard that must keep their z.
    char buf[24];
    memset(buf, 'z', sizeof buf);
    EXPECT_EQ(captured([&] { return qel_get_fota_update_flag(buf, 20); }), 0);
    // The explicit length keeps the zero bytes in the comparison: 13 characters and 7 zeros make
    // 20.
    EXPECT_EQ(std::string(buf, 20), std::string("FOTA-RECOVERY\0\0\0\0\0\0\0", 20));
    EXPECT_EQ(std::string(buf + 20, 4), "zzzz");
    // The whole 32-byte record is read although 20 bytes were asked for. The hex value is the
    // first four bytes, FOTA, as 46 4f 54 41.
    EXPECT_EQ(out, "read_size = 32, buf:FOTA-RECOVERY<464f5441>\n");

    // Cleared: 31 bytes of 0xFF and a zero; a 20-byte read is not terminated.
    EXPECT_EQ(captured([] { return qel_set_fota_update_flag(1); }), 0);
    want.assign(32, 0xFF);
    want[31] = 0;
    EXPECT_EQ(simdev::read_bytes(flag), want);
    memset(buf, 'z', sizeof buf);
    EXPECT_EQ(captured([&] { return qel_get_fota_update_flag(buf, 20); }), 0);
    EXPECT_EQ(std::string(buf, 20), std::string(20, '\xff'));
    EXPECT_EQ(std::string(buf + 20, 4), "zzzz");
    EXPECT_NE(out.find("<ffffffff>\n"), std::string::npos) << out;

    // A capacity above 32 takes only what was read.
    char wide[40];
    memset(wide, 'z', sizeof wide);
    EXPECT_EQ(captured([&] { return qel_get_fota_update_flag(wide, 40); }), 0);
    // Byte 31 is the record's closing zero, and bytes 32 to 39 were not part of the read, so eight
    // z remain.
    EXPECT_EQ(std::string(wide + 31, 9), std::string("\0zzzzzzzz", 9));
}

// Walks through the failures in an order where each step changes the device for the next: file
// absent, file empty, directory gone, path blank.
TEST_F(FlagsTest, RecoveryRequestFailures)
{
    char buf[32];
    EXPECT_EQ(captured([] { return qel_get_fota_update_flag(nullptr, 20); }), -3);
    EXPECT_EQ(log, "qel_get_fota_update_flag : qel_get_fota_update_flag flag is NULL!\n");
    EXPECT_EQ(captured([&] { return qel_get_fota_update_flag(buf, 20); }), -1);
    EXPECT_EQ(log,
              "qel_get_fota_update_flag : qel_get_fota_update_flag ERROR!Fota flag file does "
              "not exist!\n");
    // An empty file can be opened but yields no data, which is reported as -2 and not as the -1 of
    // a missing file.
    simdev::write_text(at(QEL_DUA_FOTA_FLAG_FILE), "");
    EXPECT_EQ(captured([&] { return qel_get_fota_update_flag(buf, 20); }), -2);
    EXPECT_EQ(log, "qel_get_fota_update_flag : ERROR! read fota_flag_file failed!\n");

    // The setter creates a missing flag file, so its directory has to go before its open can fail.
    simdev::remove_tree(at("/mnt/imagefs"));
    EXPECT_EQ(captured([] { return qel_set_fota_update_flag(0); }), -1);
    EXPECT_EQ(log, "qel_set_fota_update_flag : ERROR!Fota flag file does not exist!\n");

    // The path is a global shared with the code under test, so it is saved whole and put back at
    // the end; otherwise later tests in this process would run with a blank path. The checks in
    // between are EXPECT, which do not leave the test early, so the restore is reached.
    char saved[sizeof fota_flag_path];
    memcpy(saved, fota_flag_path, sizeof saved);
    fota_flag_path[0] = '\0';
    EXPECT_EQ(captured([] { return qel_set_fota_update_flag(0); }), -1);
    EXPECT_EQ(out,
              "[src/qel_fota_dua:qel_set_fota_update_flag]fota_openfota_flag_partition_name  "
              "error\n");
    EXPECT_EQ(log, "qel_set_fota_update_flag : fota_openfota_flag_partition_name error\r\n");
    EXPECT_EQ(captured([&] { return qel_get_fota_update_flag(buf, 20); }), -1);
    EXPECT_EQ(out,
              "[src/qel_fota_dua:qel_get_fota_update_flag]fota_openfota_flag_partition_name  "
              "error\n");
    memcpy(fota_flag_path, saved, sizeof saved);
}

// The partition has two erase blocks of 0x20000 bytes. The first must read as 0xFF afterwards,
// while the second and the neighbouring partition keep their random content.
TEST_F(FlagsTest, FlagPartitionEraseClearsTheFirstEraseBlock)
{
    bytes flagpart = simdev::random_bytes(0x40000, 9);
    bytes other = simdev::random_bytes(0x20000, 10);
    std::vector<int> mtd = simdev::add_partitions(
        root, {{"fotaflag", 0x40000, 0x20000, flagpart}, {"other", 0x20000, 0x20000, other}});
    EXPECT_EQ(captured([] { return qel_dua_clr_update_flag(); }), 0);
    EXPECT_EQ(log,
              "qel_dua_clr_update_flag : qel_dua_clr_update_flag start\n"
              "qel_dua_clr_update_flag : qel_dua_clr_update_flag end\n");
    bytes now = simdev::read_partition(root, mtd[0]);
    EXPECT_EQ(bytes(now.begin(), now.begin() + 0x20000), bytes(0x20000, 0xFF));
    EXPECT_EQ(bytes(now.begin() + 0x20000, now.end()),
              bytes(flagpart.begin() + 0x20000, flagpart.end()));
    EXPECT_EQ(simdev::read_partition(root, mtd[1]), other);

    // With only the heading left in the table, the partition cannot be found and the clear fails.
    simdev::write_text(at("/proc/mtd"), "dev:    size   erasesize  name\n");
    EXPECT_EQ(captured([] { return qel_dua_clr_update_flag(); }), -1);
    EXPECT_EQ(log,
              "qel_dua_clr_update_flag : qel_dua_clr_update_flag start\n"
              "qel_dua_clr_update_flag : fota partition is not find\n"
              "qel_dua_clr_update_flag : qel_dua_clr_update_flag error\n");
}

// NAND flag partition: the flag is cleared in the first good block; a bad block is passed over
// and a block that fails to erase is marked bad, as a reader passing over bad blocks then finds
// the next one.
TEST_F(FlagsTest, FlagPartitionEraseClearsTheFirstGoodBlock)
{
    // In the last row block 1 is good, yet the call stops. Block 0 could be neither erased nor
    // marked, so a reader would still take the old flag from it and not get to block 1.
    struct {
        const char *what;
        std::vector<uint32_t> bad;
        // The first number of a pair is a block whose erase fails in these rows.
        std::vector<std::pair<uint32_t, uint32_t>> wear;
        bool nomark;
        int rc;
        int erased;  // the block erased, -1 none
        // Blocks that are bad afterwards, including those that were bad from the start.
        std::vector<uint32_t> marked;
        const char *says;
    } cases[] = {
        {"block 0 is bad", {0}, {}, false, 0, 1, {0},
         "qel_dua_clr_update_flag : skip bad block at 0x0 of device /dev/mtd0\n"},
        {"block 0 fails to erase", {}, {{0, 1}}, false, 0, 1, {0},
         "qel_dua_clr_update_flag : flash erase error:Input/output error\n"
         "qel_dua_clr_update_flag : mark bad block at 0x0 of device /dev/mtd0\n"},
        {"blocks 0 and 1 fail", {}, {{0, 1}, {1, 1}}, false, -1, -1, {0, 1},
         "qel_dua_clr_update_flag : no good erase block left on /dev/mtd0\n"
         "qel_dua_clr_update_flag : qel_dua_clr_update_flag error\n"},
        {"the failed block cannot be marked", {}, {{0, 1}}, true, -1, -1, {},
         "qel_dua_clr_update_flag : cannot mark the block at 0x0 of device /dev/mtd0 bad <err "
         "Operation not supported>\n"
         "qel_dua_clr_update_flag : qel_dua_clr_update_flag error\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Removes what the previous row left, so that the partition is set up afresh as mtd0, the
        // device named in the expected texts.
        for (const char *f : {"/proc/mtd", "/proc/mtd-nand", "/proc/mtd-wear", "/dev/mtd0"}) {
            std::remove(at(f).c_str());
        }
        bytes flagpart = simdev::random_bytes(0x40000, 11);
        int mtd = simdev::add_partitions(
            root, {{"fotaflag", 0x40000, 0x20000, flagpart, 0x800, c.bad, {}, c.wear, c.nomark}})[0];
        EXPECT_EQ(captured([] { return qel_dua_clr_update_flag(); }), c.rc) << log;
        EXPECT_NE(log.find(c.says), std::string::npos) << log;
        EXPECT_EQ(simdev::bad_blocks(root, mtd), c.marked);
        bytes now = simdev::read_partition(root, mtd);
        // An erased value of -1 equals neither index, so both blocks must then hold their old
        // bytes, even those whose erase was tried and failed.
        for (int b = 0; b < 2; ++b) {
            bytes block(now.begin() + b * 0x20000, now.begin() + (b + 1) * 0x20000);
            bytes old(flagpart.begin() + b * 0x20000, flagpart.begin() + (b + 1) * 0x20000);
            EXPECT_EQ(block, b == c.erased ? bytes(0x20000, 0xFF) : old) << b;
        }
    }
}

// The simulated device records platform calls and remounts in a trace, which is compared as a
// whole. The refused calls, code 3 and partitions 3 and -1, must therefore add no entry.
TEST_F(FlagsTest, PlatformCallsAndRemountsGoThroughTheSeam)
{
    for (unsigned int code : {1u, 0u, 2u}) {
        EXPECT_EQ(qel_platform_syscall(code), 0);
    }
    EXPECT_EQ(qel_platform_syscall(3), -1);
    // The first argument picks the mount, 0 for /mnt/imagefs and 1 for /mnt/resource; the second
    // is 1 for read-write and 0 for read-only.
    EXPECT_EQ(qel_remount_partition(0, 1), 0);
    EXPECT_EQ(qel_remount_partition(1, 0), 0);
    EXPECT_EQ(qel_remount_nvrofs(5), 0);
    EXPECT_EQ(qel_remount_partition(3, 1), -1);
    EXPECT_EQ(qel_remount_partition(-1, 1), -1);
    // Entries stand in call order, which is why the codes appear as 1, 0, 2.
    EXPECT_EQ(trace(), (std::vector<std::string>{
                           "syscall385 1",
                           "syscall385 0",
                           "syscall385 2",
                           "remount -o remount,rw /mnt/imagefs",
                           "remount -o remount,ro /mnt/resource",
                           "remount -o remount,rw /mnt/nvrofs",
                       }));
}

}  // namespace
