/*
 * Checks how a partition name is looked up in /proc/mtd and turned into a device path for the
 * requested type. Tests write a table into the simulated device and call find(), which runs the
 * lookup on a guarded buffer and returns the result code, the path and both captured streams.
 * Names match whole and without regard to case, and the first matching line wins.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qel_dua_mtd.h"
#include "sim_device.h"

namespace {

using simdev::SimDevice;

class MtdFindTest : public SimDevice {
protected:
    void write_table(const std::string &text) { simdev::write_text(at("/proc/mtd"), text); }

    struct lookup {
        int rc;
        std::string path;  // the buffer up to its first zero byte
        std::string out;   // standard output
        std::string log;   // log lines (standard error while no log is open)
    };

    lookup find(const char *name, int type, unsigned int cap)
    {
        // The 16 extra bytes and the non-zero fill reveal writes past the capacity and also bytes
        // that were never cleared. They also keep the buffer non-empty when the capacity is 0.
        std::vector<char> buf(cap + 16, '\x55');
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int rc = qel_dua_mtd_find(name, buf.data(), type, cap);
        lookup res{
            rc, {}, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
        // Nothing is written past the capacity.
        for (size_t i = cap; i < buf.size(); ++i) {
            EXPECT_EQ(buf[i], '\x55') << name << ": byte " << i << " past the capacity";
        }
        if (rc == 0) {
            res.path = std::string(buf.data(), strnlen(buf.data(), cap));
            // A successful lookup must clear the rest of the buffer too: with "/dev/mtd5" and
            // capacity 128, bytes 9 to 127 are zero.
            for (size_t i = res.path.size(); i < cap; ++i) {
                EXPECT_EQ(buf[i], '\0') << name << ": byte " << i << " of the path buffer";
            }
        }
        return res;
    }
};

TEST_F(MtdFindTest, ResolvesNamesByTypeAndCapacity)
{
    std::string long_line(79, 'x');  // fills one 80-byte read; the rest is read as its own line
    // The text before this name takes 26 characters, so a read of 79 ends after 53 of the 90
    // letters. The closing quote comes with the next read, and no single read holds both quotes.
    std::string long_name(90, 'n');
    write_table(
        "dev:    size   erasesize  name\n"
        "mtd0: 00100000 00020000 \"uboot\"\n"
        "mtd5: 00a00000 00020000 \"rootfs\"\n"
        "mtd6: 00a00000 00020000 \"rootfs-mirror\"\n"
        "mtd7: 00020000 00020000 \"dup\"\n"
        "mtd8: 00020000 00020000 \"Dup\"\n"
        "mtd12: 00400000 00020000 \"nvro\"\n"
        "mtd13: 00020000 00020000 \"broken\n"
        "mtd14: 00020000 00020000 noquote\n" +
        long_line + "mtd9: 00020000 00020000 \"late\"\n" + "mtd10: 00020000 00020000 \"" +
        long_name + "\"\n");
    // The capacity limits show two steps. Below 14 the lookup fails for every type tried, even for
    // "/dev/mtd5", which needs only 10 bytes. From 14 on the real length counts: "/dev/mtdblock12"
    // has 15 characters and needs 16 bytes with its terminator. The rows with "absent" show that a
    // small capacity or an unknown type is reported only once the name is found, while capacity 0
    // is reported as an open error.
    struct {
        const char *name;
        int type;
        unsigned int cap;
        int rc;
        const char *path;  // on success
        const char *log;   // expected in the log, or "" for no log line at all
    } cases[] = {
        {"rootfs", MTD_DEVICE_CHAR, 128, 0, "/dev/mtd5", ""},
        {"ROOTFS", MTD_DEVICE_CHAR, 128, 0, "/dev/mtd5", ""},
        {"RootFS-Mirror", MTD_DEVICE_BLOCK, 128, 0, "/dev/mtdblock6", ""},
        {"root", MTD_DEVICE_CHAR, 128, -1, nullptr, ""},
        {"nvro", MTD_DEVICE_QFTL, 256, 0, "/dev/qftl12", ""},
        {"nvro", MTD_DEVICE_CHAR, 128, 0, "/dev/mtd12", ""},
        {"dup", MTD_DEVICE_CHAR, 128, 0, "/dev/mtd7", ""},
        {"DUP", MTD_DEVICE_CHAR, 128, 0, "/dev/mtd7", ""},
        // Capacity 14: 13 prefix characters and a digit leave no room for the terminator.
        {"rootfs", MTD_DEVICE_BLOCK, 14, -1, nullptr, "o_mtd_path_len too small 3\n"},
        {"rootfs", MTD_DEVICE_CHAR, 14, 0, "/dev/mtd5", ""},
        {"nvro", MTD_DEVICE_QFTL, 12, -1, nullptr, "o_mtd_path_len too small 1\n"},
        {"nvro", MTD_DEVICE_BLOCK, 15, -1, nullptr, "o_mtd_path_len too small 3\n"},
        {"nvro", MTD_DEVICE_BLOCK, 16, 0, "/dev/mtdblock12", ""},
        {"rootfs", MTD_DEVICE_CHAR, 13, -1, nullptr, "o_mtd_path_len too small 1\n"},
        {"absent", MTD_DEVICE_CHAR, 13, -1, nullptr, ""},
        {"rootfs", 3, 128, -1, nullptr, "qel_dua_mtd_find : unknown device type 3"},
        {"absent", 3, 128, -1, nullptr, ""},
        {"rootfs", MTD_DEVICE_CHAR, 0, -1, nullptr, "qel_dua_mtd_find : open file error:"},
        // One quote or none: no name on the line.
        {"broken", MTD_DEVICE_CHAR, 128, -1, nullptr, ""},
        {"noquote", MTD_DEVICE_CHAR, 128, -1, nullptr, ""},
        // The tail of a 79-character read is examined as a line of its own.
        {"late", MTD_DEVICE_CHAR, 128, 0, "/dev/mtd9", ""},
        // A name cut by the line buffer is never matched.
        {long_name.c_str(), MTD_DEVICE_CHAR, 128, -1, nullptr, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " type " + std::to_string(c.type) + " cap " +
                     std::to_string(c.cap));
        lookup got = find(c.name, c.type, c.cap);
        EXPECT_EQ(got.rc, c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(got.path, c.path);
            EXPECT_EQ(got.out, std::string("o_mtd_path = ") + c.path + "\n");
        } else {
            EXPECT_EQ(got.out, "");
        }
        // An empty expectation means that nothing at all was logged, as for a name that is not in
        // the table; otherwise a part of the text is enough.
        if (c.log[0] == '\0') {
            EXPECT_EQ(got.log, "");
        } else {
            EXPECT_NE(got.log.find(c.log), std::string::npos) << got.log;
        }
    }
}

TEST_F(MtdFindTest, MissingTableFailsWithTheSystemError)
{
    // No table was written in this test, so opening /proc/mtd fails and the system's reason
    // appears in the log.
    lookup got = find("rootfs", MTD_DEVICE_CHAR, 128);
    EXPECT_EQ(got.rc, -1);
    EXPECT_EQ(got.log, "qel_dua_mtd_find : open file error:No such file or directory\n");
}

TEST_F(MtdFindTest, LinesWithoutAKernelDeviceNameAreSkipped)
{
    // All the lines below the heading carry the wanted name, but only the last has "mtd" followed
    // by a number. Accepting an earlier one would give another path, and stopping at it would give
    // -1.
    write_table(
        "dev:    size   erasesize  name\n"
        "\"rootfs\"\n"
        "mt: 00a00000 00020000 \"rootfs\"\n"
        "mtdx: 00a00000 00020000 \"rootfs\"\n"
        "mtd: 00a00000 00020000 \"rootfs\"\n"
        "mtd3: 00a00000 00020000 \"rootfs\"\n");
    lookup got = find("rootfs", MTD_DEVICE_CHAR, 128);
    EXPECT_EQ(got.rc, 0);
    EXPECT_EQ(got.path, "/dev/mtd3");
}

TEST_F(MtdFindTest, EmptyTableFindsNothing)
{
    // The file exists but holds no lines, so unlike the missing table this opens and simply
    // matches nothing.
    write_table("");
    EXPECT_EQ(find("rootfs", MTD_DEVICE_CHAR, 128).rc, -1);
}

}  // namespace
