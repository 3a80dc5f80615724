// The package container: writer, decoders, full-layout lookup, compact lookup and extraction.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "host/package_writer.h"
#include "package_fixture.h"
#include "qel_file_package.h"
#include "qel_fota_dua_verify.h"
#include "sim_device.h"

namespace {

using pkgfix::entry;
using pkgfix::get32;
using pkgfix::put32;
using simdev::bytes;

// Checks the package container from both ends: packages are built in memory, some are damaged byte
// by byte, and the lookup and extraction functions then read them from a simulated device. The
// full layout has a 68-byte head and 272-byte entries, the compact one a 16-byte head and 40-byte
// entries, with the data following the table in both. Lookups return the entry's position counted
// from one, 0 when the name is absent and -1 on failure, while the extraction functions return 0
// or -1. Tests on the device also match log text, since the messages are part of the expected
// behaviour.
constexpr const char *kPkg = "/cache/dwo_fota/delta.package";

// Adds to the logged device a way to place a package at the fixed path, and a way to run code
// under ordinary file permissions. Tests that only encode or sum bytes do not need it and use
// plain TEST.
class PackageTest : public pkgfix::LoggedDevice {
protected:
    void write_pkg(const bytes &b) { simdev::write_bytes(at(kPkg), b); }

    // Runs `fn` in a child process without root's right to open any file, and returns its
    // result (as a signed byte).
    int unprivileged(const std::function<int()> &fn)
    {
        // The child loses root's rights, so it needs search permission on the device root to reach
        // anything below it.
        chmod(root.c_str(), 0755);
        // Buffered output would otherwise be copied by fork and could appear twice.
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            // The group is dropped first, because after setuid the process no longer has the right
            // to change it. If the test is not run as root, the permissions already apply and
            // nothing is dropped.
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
                // Status 100 is reserved for a failed drop, so fn must not return 100 itself.
                _exit(100);
            }
            // _exit skips the exit handlers and stream flushing inherited from the test process.
            // Only eight bits survive: -1 leaves as 255 and the cast to int8_t in the parent turns
            // it back into -1.
            _exit(static_cast<uint8_t>(fn()));
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_NE(WEXITSTATUS(status), 100) << "could not drop privileges";
        return static_cast<int8_t>(WEXITSTATUS(status));
    }
};

// Table and head take 68 + 3 * 272 = 884 bytes, so the data starts at 884, 894 and 914. The last
// two arguments of entry are the image size and the file count, and the different data sizes tell
// the entries apart.
bytes three_entries()
{
    return pkgfix::full("V1", {entry("rootfs", simdev::random_bytes(10, 1), 0, 4),
                               entry("cpuphy", simdev::random_bytes(20, 2), 77, 0),
                               entry("cpuap", simdev::random_bytes(30, 3), -5, 9)});
}

TEST(PackageWriter, EncodesTheFullLayoutFieldByField)
{
    bytes a = simdev::random_bytes(3, 7);
    bytes pkg = pkgfix::full("V1.2", {entry("rootfs", a, 0, 2), entry("cpuap", {}, -5, 0)});
    ASSERT_EQ(pkg.size(), 68u + 2 * 272 + 3);
    // The mark 0x55AA5588 is stored with its lowest byte first.
    EXPECT_EQ((bytes{pkg.begin(), pkg.begin() + 4}), (bytes{0x88, 0x55, 0xAA, 0x55}));
    EXPECT_EQ(get32(pkg, 4), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&pkg[8])), "V1.2");
    EXPECT_EQ(get32(pkg, 64), 0u);
    uint32_t sum = 0;
    for (size_t i = 68; i < pkg.size(); ++i) {
        sum += pkg[i];
    }
    // The checksum at byte 60 is the negated sum of the bytes from 68 on, so adding the two wraps
    // to zero. The head itself is not covered, which lets tests alter the mark or the count
    // without breaking the sum.
    EXPECT_EQ(get32(pkg, 60) + sum, 0u);

    head_info h;
    head_info_decode(pkg.data(), &h);
    EXPECT_EQ(h.magic, QEL_PACKAGE_MAGIC);
    EXPECT_EQ(h.filetotal, 2);
    EXPECT_EQ(h.crc, static_cast<int32_t>(0u - sum));

    file_info e0, e1;
    file_info_decode(&pkg[pkgfix::full_entry(0)], &e0);
    file_info_decode(&pkg[pkgfix::full_entry(1)], &e1);
    EXPECT_STREQ(e0.name, "rootfs");
    EXPECT_EQ(e0.size, 3u);
    // 68 + 544 = 612, directly behind the two table entries.
    EXPECT_EQ(e0.offset, 68u + 2 * 272);
    EXPECT_EQ(e0.file_count, 2u);
    EXPECT_STREQ(e1.name, "cpuap");
    EXPECT_EQ(e1.size, 0u);
    // An empty entry still gets the running offset, here 615, which equals the package size.
    EXPECT_EQ(e1.offset, e0.offset + 3);
    EXPECT_EQ(e1.image_size, -5);
    // The signed image size sits at byte 264 of the entry, and -5 is stored in two's complement.
    EXPECT_EQ(get32(pkg, pkgfix::full_entry(1, 264)), 0xFFFFFFFBu);
    EXPECT_EQ((bytes{pkg.begin() + e0.offset, pkg.end()}), a);
}

TEST(PackageWriter, EncodesTheCompactLayoutBackToBack)
{
    bytes pkg = pkgfix::compact({entry("a", {1, 2, 3}), entry("b", {4, 5})});
    ASSERT_EQ(pkg.size(), 16u + 2 * 40 + 5);
    EXPECT_EQ(get32(pkg, 0), QEL_PACKAGE_MAGIC);
    EXPECT_EQ(get32(pkg, 4), 2u);
    compact_file_info a, b;
    compact_file_info_decode(&pkg[pkgfix::compact_entry(0)], &a);
    compact_file_info_decode(&pkg[pkgfix::compact_entry(1)], &b);
    EXPECT_STREQ(a.name, "a");
    EXPECT_EQ(a.size, 3u);
    // 16 + 2 * 40 = 96 is the first data byte; three bytes of a put b at 99, with no padding
    // between them.
    EXPECT_EQ(a.offset, 96);
    EXPECT_STREQ(b.name, "b");
    EXPECT_EQ(b.offset, 99);
    EXPECT_EQ(pkg[99], 4);
}

TEST(PackageWriter, RefusesFieldsThatDoNotFit)
{
    bytes out;
    // The version field runs from byte 8 to byte 60. Its 52 bytes hold 51 characters and the
    // terminator, and the name limits of 255 and 31 below follow the same rule.
    EXPECT_EQ(dwo_package_encode_full(std::string(51, 'v'), {}, &out), 0);
    EXPECT_EQ(dwo_package_encode_full(std::string(52, 'v'), {}, &out), -1);
    EXPECT_EQ(dwo_package_encode_full("V1", {entry(std::string(255, 'n'), {})}, &out), 0);
    EXPECT_EQ(dwo_package_encode_full("V1", {entry(std::string(256, 'n'), {})}, &out), -1);
    // The explicit length keeps the zero byte inside the string. Such a name would read back as
    // "a", so the writer refuses it.
    EXPECT_EQ(dwo_package_encode_full("V1", {entry(std::string("a\0b", 3), {})}, &out), -1);
    EXPECT_EQ(dwo_package_encode_compact({entry(std::string(31, 'n'), {})}, &out), 0);
    EXPECT_EQ(dwo_package_encode_compact({entry(std::string(32, 'n'), {})}, &out), -1);
}

TEST(PackageByteSum, MatchesAPlainSumAtEveryLengthAndAlignment)
{
    // Leaves room for the farthest read, which ends at 13 + 4096.
    bytes data = simdev::random_bytes(4096 + 300, 11);
    for (size_t start : {0u, 1u, 3u, 7u, 13u}) {
        // The lengths sit on and around 8, 64 and 1024, where a sum taken in blocks would change
        // over to its remainder, and the odd starts make the data unaligned.
        for (size_t len : {0u, 1u, 7u, 8u, 63u, 64u, 65u, 1023u, 1024u, 1025u, 2111u, 4096u}) {
            // A non-zero start value shows that the sum continues from the third argument, as
            // needed when data is summed piece by piece.
            uint32_t want = 5;
            for (size_t i = 0; i < len; ++i) {
                want += data[start + i];
            }
            EXPECT_EQ(dwo_package_byte_sum(data.data() + start, len, 5), want)
                << start << "+" << len;
        }
    }
    // Bytes count as 0..255: 0xFF adds 255, never -1; the sum wraps at 32 bits.
    bytes ones(70000, 0xFF);
    EXPECT_EQ(dwo_package_byte_sum(ones.data(), ones.size()), 70000u * 255u);
    // 0xFFFFFFFF + 255 wraps to 254.
    EXPECT_EQ(dwo_package_byte_sum(ones.data(), 1, 0xFFFFFFFFu), 254u);
}

TEST_F(PackageTest, LookupFindsTheExactNameAndCountsFromOne)
{
    bytes pkg = three_entries();
    write_pkg(pkg);
    // A prefix, other letter case and a trailing blank must all miss, so the comparison is exact.
    struct {
        const char *name;
        int want;
    } cases[] = {{"cpuap", 3}, {"rootfs", 1}, {"cpuphy", 2},   {"cpua", 0},
                 {"CPUAP", 0}, {"cpuap ", 0}, {"recovery", 0}, {"", 0}};
    for (const auto &c : cases) {
        file_info out;
        // The fill pattern makes a field that the lookup leaves unset show up in the memcmp below.
        memset(&out, 0xAB, sizeof out);
        EXPECT_EQ(dwo_get_partfile_info(kPkg, c.name, &out), c.want) << c.name;
        if (c.want > 0) {
            file_info expect;
            file_info_decode(&pkg[pkgfix::full_entry(c.want - 1)], &expect);
            EXPECT_EQ(memcmp(&out, &expect, sizeof out), 0) << c.name;
        }
    }
    // Offset 894 is the 884 bytes of head and table plus the 10 bytes of rootfs.
    EXPECT_NE(log().find("dwo_get_partfile_info : file_info.name=cpuphy,file_info.size=20,"
                         "file_info.offset=894\n"),
              std::string::npos);
    EXPECT_NE(log().find("dwo_get_partfile_info : dwo_get_partfile_info end\n"), std::string::npos);
}

TEST_F(PackageTest, LookupReturnsTheFirstOfTwoEqualNamesAndScansAnyMark)
{
    bytes pkg = pkgfix::full("V1", {entry("x", {}), entry("cpuap", {1}), entry("cpuap", {1, 2})});
    // The full lookup does not check the mark, unlike the compact one, so a foreign value still
    // finds the entry. Position 2 with size 1 proves that the first of the equal names won.
    put32(pkg, 0, 0x12345678);
    write_pkg(pkg);
    file_info out;
    EXPECT_EQ(dwo_get_partfile_info(kPkg, "cpuap", &out), 2);
    EXPECT_EQ(out.size, 1u);
}

TEST_F(PackageTest, LookupWithoutEntriesFindsNothing)
{
    // The count is signed. Zero and negative values mean an empty table, which is reported as not
    // found and not as a failure.
    for (int32_t total : {0, -1, INT32_MIN}) {
        bytes pkg = three_entries();
        put32(pkg, 4, static_cast<uint32_t>(total));
        write_pkg(pkg);
        file_info out;
        EXPECT_EQ(dwo_get_partfile_info(kPkg, "rootfs", &out), 0) << total;
    }
}

TEST_F(PackageTest, LookupFailsOnMissingShortOrCutPackages)
{
    file_info out;
    EXPECT_EQ(dwo_get_partfile_info(kPkg, "rootfs", &out), -1);
    EXPECT_NE(log().find("dwo_get_partfile_info : open file error:No such file or directory\n"),
              std::string::npos);

    bytes pkg = three_entries();
    // One byte short of the 68-byte head.
    write_pkg(bytes(pkg.begin(), pkg.begin() + 67));
    EXPECT_EQ(dwo_get_partfile_info(kPkg, "rootfs", &out), -1);
    EXPECT_NE(log().find("dwo_get_partfile_info : read file block:"), std::string::npos);

    // The table ends inside its second entry: the first is still found, the third is not.
    write_pkg(bytes(pkg.begin(), pkg.begin() + pkgfix::full_entry(1, 100)));
    EXPECT_EQ(dwo_get_partfile_info(kPkg, "rootfs", &out), 1);
    EXPECT_EQ(dwo_get_partfile_info(kPkg, "cpuap", &out), -1);
    EXPECT_NE(log().find("dwo_get_partfile_info : read file:"), std::string::npos);
    EXPECT_NE(log().find("dwo_get_partfile_info : dwo_get_partfile_info error\n"),
              std::string::npos);
}

TEST_F(PackageTest, NamesThatFillTheirFieldAreBoundedText)
{
    std::string full_name(256, 'n');
    bytes pkg = pkgfix::full("V1", {entry(std::string(255, 'n'), {1, 2})});
    // The writer refuses a 256-character name, so the terminator is overwritten afterwards. The
    // reader must stop at the field's end: the name then matches with 256 characters and no longer
    // with 255.
    pkg[pkgfix::full_entry(0, 255)] = 'n';  // no terminator within the field
    write_pkg(pkg);
    file_info out;
    EXPECT_EQ(dwo_get_partfile_info(kPkg, full_name.c_str(), &out), 1);
    EXPECT_EQ(dwo_get_partfile_info(kPkg, std::string(255, 'n').c_str(), &out), 0);
    EXPECT_NE(log().find("file_info.name=" + full_name + ",file_info.size=2,"), std::string::npos);

    bytes cpkg = pkgfix::compact({entry(std::string(31, 'c'), {9})});
    // The same for the compact field: 31 characters plus this byte fill all 32.
    cpkg[pkgfix::compact_entry(0, 31)] = 'c';
    write_pkg(cpkg);
    compact_file_info cout_;
    EXPECT_EQ(get_infile_info(kPkg, std::string(32, 'c').c_str(), &cout_), 1);
    // Extraction does not create its target folder.
    EXPECT_EQ(package_split_all(kPkg, "/cache/out"), -1);  // no folder yet
    simdev::make_dirs(at("/cache/out"));
    EXPECT_EQ(package_split_all(kPkg, "/cache/out"), 0);
    EXPECT_EQ(simdev::read_bytes(at("/cache/out/" + std::string(32, 'c'))), bytes{9});
    EXPECT_EQ(simdev::read_text(at("/cache/out/split_file_info")), std::string(32, 'c') + " 1");
}

TEST_F(PackageTest, AReadOnlyPackageFailsTheLookupButVerifies)
{
    // Holds the same version as the package, V1, for the verification further down.
    simdev::write_text(at("/etc_ro/dwo_version"), "dwo_version=V1\n");
    chmod(at("/etc_ro/dwo_version").c_str(), 0644);
    write_pkg(three_entries());
    // The lookup is refused on a file it may read but not write, while the verification manages
    // with reading alone. Root would pass the permission check in both cases, hence the
    // unprivileged child.
    chmod(at(kPkg).c_str(), 0444);
    EXPECT_EQ(unprivileged([] {
                  file_info out;
                  return dwo_get_partfile_info(kPkg, "rootfs", &out);
              }),
              -1);
    EXPECT_EQ(unprivileged([] { return dwo_package_size_verify(kPkg); }), 0);
    // These lines were logged by the children, yet the parent finds them in the device's log.
    EXPECT_NE(log().find("dwo_get_partfile_info : open file error:Permission denied\n"),
              std::string::npos);
    EXPECT_NE(log().find("dwo_package_size_verify : dwo_package_number_verify success\n"),
              std::string::npos);
}

TEST_F(PackageTest, CompactLookupChecksTheMark)
{
    bytes pkg = pkgfix::compact({entry("a", {1}), entry("b", {2, 3})});
    write_pkg(pkg);
    compact_file_info out;
    EXPECT_EQ(get_infile_info(kPkg, "b", &out), 2);
    EXPECT_EQ(out.size, 2u);
    // The 16-byte head, two 40-byte entries and the single byte of a.
    EXPECT_EQ(out.offset, 16 + 80 + 1);
    EXPECT_EQ(get_infile_info(kPkg, "c", &out), 0);
    EXPECT_NE(log().find("get_infile_info : get_infile_info,head_info.magic=0x55aa5588,"
                         "head_info.filetotal=2\n"),
              std::string::npos);

    // The mark differs from the right one by a single bit, and that is enough for a failure where
    // the full lookup would go on.
    put32(pkg, 0, 0x55AA5589);
    write_pkg(pkg);
    EXPECT_EQ(get_infile_info(kPkg, "a", &out), -1);
    EXPECT_NE(log().find("get_infile_info : magic error\n"), std::string::npos);

    // A valid package without entries gives 0, whereas one too short for its head gives -1.
    write_pkg(pkgfix::compact({}));
    EXPECT_EQ(get_infile_info(kPkg, "a", &out), 0);
    write_pkg({0x88, 0x55});
    EXPECT_EQ(get_infile_info(kPkg, "a", &out), -1);
    EXPECT_NE(log().find("get_infile_info : read file block:"), std::string::npos);
}

TEST_F(PackageTest, SplitFileCopiesOneEntry)
{
    bytes big = simdev::random_bytes(250, 5);
    bytes pkg = pkgfix::compact({entry("zero", {}), entry("big", big), entry("c", {7})});
    write_pkg(pkg);
    EXPECT_EQ(package_split_file(kPkg, "big", "/cache/big.out"), 0);
    EXPECT_EQ(simdev::read_bytes(at("/cache/big.out")), big);
    // Existing content must be cut off, even when the entry has no bytes to write over it.
    simdev::write_text(at("/cache/zero.out"), "old content");
    EXPECT_EQ(package_split_file(kPkg, "zero", "/cache/zero.out"), 0);
    EXPECT_EQ(simdev::read_bytes(at("/cache/zero.out")), bytes{});
    // The start message ends without a newline, so the next message follows on the same line; the
    // expected text includes that.
    EXPECT_NE(log().find("package_split_file : package_split_file start, package path=" +
                         std::string(kPkg) +
                         ", infile name=zero\n, output path=/cache/zero.outpackage_split_file : "),
              std::string::npos);

    // An absent name is a failure here, though the lookup itself reports it as 0. The output is
    // not created, because the search comes first.
    EXPECT_EQ(package_split_file(kPkg, "nothere", "/cache/x.out"), -1);
    EXPECT_NE(log().find("package_split_file : not found the file\n"), std::string::npos);
    EXPECT_FALSE(simdev::exists(at("/cache/x.out")));
    EXPECT_EQ(package_split_file(kPkg, "c", "/cache/no/such/dir"), -1);
    EXPECT_NE(log().find("package_split_file : open split file error:"), std::string::npos);

    // Cut inside the data of "big".
    write_pkg(bytes(pkg.begin(), pkg.begin() + 16 + 120 + 100));
    EXPECT_EQ(package_split_file(kPkg, "big", "/cache/big.out"), -1);
    EXPECT_NE(log().find("package_split_file : read /cache/big.out file error:"),
              std::string::npos);

    // An offset that cannot be sought to is refused rather than copied from elsewhere.
    put32(pkg, pkgfix::compact_entry(2, 36), static_cast<uint32_t>(-4));
    write_pkg(pkg);
    EXPECT_EQ(package_split_file(kPkg, "c", "/cache/c.out"), -1);
    EXPECT_NE(log().find("package_split_file : package_split_file error\n"), std::string::npos);
}

TEST_F(PackageTest, SplitAllWritesEveryEntryAndTheListing)
{
    simdev::make_dirs(at("/cache/out"));
    write_pkg(
        pkgfix::compact({entry("a", {1, 2, 3}), entry("b", {4, 5, 6, 7, 8}), entry("z", {})}));
    EXPECT_EQ(package_split_all(kPkg, "/cache/out"), 0);
    EXPECT_EQ(simdev::read_bytes(at("/cache/out/a")), (bytes{1, 2, 3}));
    EXPECT_EQ(simdev::read_bytes(at("/cache/out/b")), (bytes{4, 5, 6, 7, 8}));
    EXPECT_EQ(simdev::read_bytes(at("/cache/out/z")), bytes{});
    // Each item is the name, a blank and the size, with nothing between items, so the 3 of a runs
    // straight into b.
    EXPECT_EQ(simdev::read_text(at("/cache/out/split_file_info")), "a 3b 5z 0");
    EXPECT_NE(log().find("package_split_all : package_split_all end\n"), std::string::npos);

    // An empty package still succeeds and replaces the earlier listing with an empty one.
    write_pkg(pkgfix::compact({}));
    EXPECT_EQ(package_split_all(kPkg, "/cache/out"), 0);
    EXPECT_EQ(simdev::read_text(at("/cache/out/split_file_info")), "");
}

TEST_F(PackageTest, SplitAllRefusesWhatItsBuffersCannotHold)
{
    std::vector<dwo_package_entry> many;
    // 33 entries are one more than allowed; dropping the last one gives the largest package that
    // still splits.
    for (int i = 0; i < 33; ++i) {
        many.push_back(entry("e" + std::to_string(i), {static_cast<uint8_t>(i)}));
    }
    bytes pkg33 = pkgfix::compact(many);
    many.pop_back();
    bytes pkg32 = pkgfix::compact(many);
    bytes negative = pkgfix::compact({entry("a", {1})});
    put32(negative, 4, static_cast<uint32_t>(-1));
    bytes escape = pkgfix::compact({entry("..", {1})});
    bytes slash = pkgfix::compact({entry("x/../../y", {1})});
    bytes wrong_mark = pkgfix::compact({entry("a", {1})});
    put32(wrong_mark, 0, 0);
    bytes cut = pkgfix::compact({entry("a", {1, 2}), entry("b", {3, 4, 5})});
    // Leaves two of the three bytes that b claims.
    cut.pop_back();

    // Target folders whose listing path is 127 and 128 characters long.
    std::string dir_fits = "/cache/" + std::string(127 - 7 - 16, 'd');
    std::string dir_long = dir_fits + "d";
    simdev::make_dirs(at(dir_fits));
    simdev::make_dirs(at(dir_long));
    simdev::make_dirs(at("/cache/t"));

    struct {
        const char *what;
        bytes pkg;
        std::string dir;
        int want;
        const char *message;
    } cases[] = {
        {"32 entries", pkg32, "/cache/t", 0, "package_split_all end\n"},
        {"33 entries", pkg33, "/cache/t", -1, "filetotal error:33, allowed 0..32\n"},
        {"negative filetotal", negative, "/cache/t", -1, "filetotal error:-1, allowed 0..32\n"},
        {"listing path of 127", pkgfix::compact({}), dir_fits, 0, "package_split_all end\n"},
        {"listing path of 128", pkgfix::compact({}), dir_long, -1, "path too long:"},
        {"entry path of 128", pkgfix::compact({entry("abcdefghijklmnop", {1})}), dir_fits, -1,
         "path too long:"},
        {"name ..", escape, "/cache/t", -1, "illegal file name:..\n"},
        {"name with slash", slash, "/cache/t", -1, "illegal file name:x/../../y\n"},
        {"wrong mark", wrong_mark, "/cache/t", -1, "magic error:"},
        {"cut inside data", cut, "/cache/t", -1, "read b file error:"},
        {"short header", bytes{1, 2, 3}, "/cache/t", -1, "read package file error:"},
    };
    for (const auto &c : cases) {
        // A fresh folder keeps files of one case from affecting the next.
        simdev::remove_tree(at("/cache/t"));
        simdev::make_dirs(at("/cache/t"));
        simdev::remove_tree(at(dir_fits + "/split_file_info"));
        write_pkg(c.pkg);
        // The log grows over the whole test, so only the part added by this call is searched.
        size_t log_before = log().size();
        EXPECT_EQ(package_split_all(kPkg, c.dir.c_str()), c.want) << c.what;
        std::string logged = log().substr(log_before);
        EXPECT_NE(logged.find(std::string("package_split_all : ") + c.message), std::string::npos)
            << c.what << "\n"
            << logged;
        if (c.want == 0) {
            continue;
        }
        EXPECT_NE(logged.find("package_split_all : package_split_all error\n"), std::string::npos);
    }
    // Nothing escaped the target folder, and a refused count wrote no listing.
    EXPECT_FALSE(simdev::exists(at("/y")));
    // From /cache/t the name x/../../y would lead to /cache/y.
    EXPECT_FALSE(simdev::exists(at("/cache/y")));
    write_pkg(pkg33);
    // The earlier cases may have left a listing behind, so it is removed first. Its absence
    // afterwards shows that the count is checked before the listing is opened.
    simdev::remove_tree(at("/cache/t/split_file_info"));
    EXPECT_EQ(package_split_all(kPkg, "/cache/t"), -1);
    EXPECT_FALSE(simdev::exists(at("/cache/t/split_file_info")));
}

TEST(PackageDeathTest, CompactOperationsAssertTheirArguments)
{
    // The threadsafe style runs the test binary anew for each death test instead of continuing in
    // a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    compact_file_info out;
    // Only this check also pins the place in the message, with any line number accepted. In the
    // other calls the matched text is the name of the null argument, so each one shows which
    // assertion fired.
    EXPECT_DEATH(get_infile_info(nullptr, "a", &out),
                 "src/qel_file_package:[0-9]+: .*Assertion `i_package_path' failed");
    EXPECT_DEATH(get_infile_info("/p", nullptr, &out), "Assertion `i_infile_name' failed");
    EXPECT_DEATH(get_infile_info("/p", "a", nullptr), "Assertion `o_file_info' failed");
    EXPECT_DEATH(package_split_file(nullptr, "a", "/o"), "Assertion `i_package_path' failed");
    EXPECT_DEATH(package_split_file("/p", nullptr, "/o"), "Assertion `i_infile_name' failed");
    EXPECT_DEATH(package_split_all(nullptr, "/d"), "Assertion `i_package_path' failed");
    EXPECT_DEATH(package_split_all("/p", nullptr), "Assertion `i_target_dir' failed");
}

}  // namespace
