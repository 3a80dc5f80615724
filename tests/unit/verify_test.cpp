// Package verification: the installed-version reader, every check in its order with its
// messages, the silent check the tools use, and the recorded status.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "package_fixture.h"
#include "qel_fota_dua.h"
#include "qel_fota_dua_verify.h"
#include "sim_device.h"

namespace {

using pkgfix::entry;
using pkgfix::put32;
using simdev::bytes;

// These are paths as the device sees them. Library calls get them bare and resolve them under the
// folder named in DWO_FOTA_ROOT, while the tests write the same files through at().
constexpr const char *kPkg = QEL_DUA_DELTA_PACKAGE;
constexpr const char *kVersionFile = QEL_DUA_VERSION_FILE;

class VerifyTest : public pkgfix::LoggedDevice {};

// The reference sum of the checksum: every byte after the header, as 0..255.
int32_t expected_check_sum(const bytes &pkg)
{
    // The sum is unsigned, so a large package wraps modulo 2^32 with defined behaviour, where a
    // signed sum would overflow.
    uint32_t sum = 0;
    for (size_t i = QEL_FULL_HEADER_SIZE; i < pkg.size(); ++i) {
        // The cast makes 0xFF add 255 even if the element type is a signed char, which would add
        // -1.
        sum += static_cast<uint8_t>(pkg[i]);
    }
    // The header stores the negated sum, so crc plus all later bytes gives 0 modulo 2^32. A byte
    // sum of 10 gives 0xFFFFFFF6, which is -10 as the signed value shown in the messages.
    return static_cast<int32_t>(0u - sum);
}

TEST_F(VerifyTest, ReadKeyValueTakesTheFirstMatchingLine)
{
    // The filler puts the key 1030 characters into its line, so a reader that takes long lines in
    // pieces must still search the later ones.
    const std::string long_piece(1030, 'x');
    struct {
        const char *what;
        std::string text;
        // A result of 1 does not by itself mean that the key was found: a file without the key
        // gives 1 too. Callers have to look at whether the outputs were set.
        int want;
        std::optional<std::string> value;  // nullopt: outputs left as they were
    } cases[] = {
        {"plain", "dwo_version=V1\n", 1, "V1"},
        {"no newline at the end", "dwo_version=V1", 1, "V1"},
        {"blanks around the sign", "dwo_version =  V1\n", 1, "V1"},
        {"further words", "dwo_version=V1 build 7\n", 1, "V1"},
        {"tab kept", "dwo_version=V1\t\n", 1, "V1\t"},
        {"carriage return kept", "dwo_version=V1\r\n", 1, "V1\r"},
        {"leading tab kept", "dwo_version=\tV1\n", 1, "\tV1"},
        {"later line", "other=1\ndwo_version=V2\n", 1, "V2"},
        {"key inside a longer word", "my_dwo_version_x=V3\n", 1, "V3"},
        {"key after the sign", "name=dwo_version V4\n", 1, "dwo_version"},
        {"line without a sign is skipped", "dwo_version V5\ndwo_version=V6\n", 1, "V6"},
        {"long line read in pieces", long_piece + "dwo_version=V8\n", 1, "V8"},
        {"empty value", "dwo_version=\n", -3, std::nullopt},
        {"only blanks", "dwo_version=   \n", -3, std::nullopt},
        {"empty value at the end of the file", "dwo_version=", -3, std::nullopt},
        {"the first matching line decides", "dwo_version=\ndwo_version=V7\n", -3, std::nullopt},
        {"no such key", "version=1\n", 1, std::nullopt},
        {"empty file", "", 1, std::nullopt},
    };
    for (const auto &c : cases) {
        simdev::write_text(at(kVersionFile), c.text);
        // Neither start value can come from a real result, so the checks below can tell an output
        // left alone from one reset to null or 0.
        char *value = reinterpret_cast<char *>(0x1);
        int len = -7;
        EXPECT_EQ(read_key_value(kVersionFile, QEL_DUA_VERSION_KEY, &value, &len), c.want)
            << c.what;
        if (c.value) {
            // The text is compared by the reported length rather than up to a terminator, so a
            // wrong length fails here even when the characters are right.
            EXPECT_EQ(std::string(value, static_cast<size_t>(len)), *c.value) << c.what;
            // The reader hands over a malloc'd value that the caller has to free. In the other
            // branch there is nothing to free, as the pointer still holds its made-up start value.
            free(value);
        } else {
            EXPECT_EQ(value, reinterpret_cast<char *>(0x1)) << c.what;
            EXPECT_EQ(len, -7) << c.what;
        }
    }
}

TEST_F(VerifyTest, ReadKeyValueRefusesMissingArgumentsAndFiles)
{
    char *value = nullptr;
    int len = 0;
    // This call has to come before the file is written, because -2 stands for a file that cannot
    // be opened. With the file in place, each -1 below can come only from the null argument.
    EXPECT_EQ(read_key_value(kVersionFile, "k", &value, &len), -2);
    simdev::write_text(at(kVersionFile), "k=v\n");
    EXPECT_EQ(read_key_value(nullptr, "k", &value, &len), -1);
    EXPECT_EQ(read_key_value(kVersionFile, nullptr, &value, &len), -1);
    EXPECT_EQ(read_key_value(kVersionFile, "k", nullptr, &len), -1);
    EXPECT_EQ(read_key_value(kVersionFile, "k", &value, nullptr), -1);
    EXPECT_EQ(value, nullptr);
}

// The package has 762 bytes: a 68-byte header, two table records of 272 bytes, then 100 and 50
// bytes of data. Later cases patch fixed places in it, such as byte 700 inside the data of rootfs,
// so a change of names, sizes or order here means working those offsets out again.
bytes base_package()
{
    return pkgfix::full("V1", {entry("rootfs", simdev::random_bytes(100, 1), 0, 3),
                               entry("cpuap", simdev::random_bytes(50, 2), 4096, 0)});
}

TEST_F(VerifyTest, APassingPackageShowsEveryEntry)
{
    bytes pkg = base_package();
    simdev::write_bytes(at(kPkg), pkg);
    simdev::write_text(at(kVersionFile), "dwo_version=V1\n");
    testing::internal::CaptureStdout();
    int rc = dwo_package_size_verify(kPkg);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0);
    // Table ends at 612; rootfs 612..712, cpuap 712..762.
    EXPECT_EQ(out,
              "dwo_package_file_max_offset=762\n"
              "old_version:(V1)\n"
              "part_head.name=rootfs\n"
              "part_head.offset+part_head.size=712\n"
              "part_head.name=cpuap\n"
              "part_head.offset+part_head.size=762\n"
              "dwo_package_number_verify success\n");
    // The log and standard output carry different lines: the log adds the package path and the
    // opening of the file, while old_version goes to standard output alone. The path is logged as
    // it was passed in, without the device root.
    const char *tag = "dwo_package_size_verify : ";
    std::string want;
    for (const char *line :
         {"dwo_package_number_verify, package path=/cache/dwo_fota/delta.package\n",
          "open package file success!\n", "dwo_package_file_max_offset=762\n",
          "part_head.name=rootfs\n", "part_head.offset+part_head.size=712\n",
          "part_head.name=cpuap\n", "part_head.offset+part_head.size=762\n",
          "dwo_package_number_verify success\n"}) {
        want += std::string(tag) + line;
    }
    EXPECT_EQ(log(), want);
}

// A package past 2 GiB (a sparse tail of zero bytes, which leaves the checksum as it is) verifies
// on 32-bit targets as on 64-bit ones.
TEST_F(VerifyTest, APackagePastTwoGiBVerifies)
{
    // On tmpfs, reading the hole costs no page cache: this test's device lives there (a link
    // from the usual device folder would resolve inside it, as every link of the device does).
    char big_root[] = "/dev/shm/dwo_verify_root.XXXXXX";
    // mkdtemp writes the chosen name back into its argument, so this has to be a writable array
    // and not a string literal.
    ASSERT_NE(mkdtemp(big_root), nullptr);
    setenv("DWO_FOTA_ROOT", big_root, 1);
    const std::string big = std::string(big_root) + kPkg;
    simdev::make_dirs(std::string(big_root) + "/cache/dwo_fota");
    simdev::make_dirs(std::string(big_root) + "/etc_ro");
    simdev::write_bytes(big, base_package());
    // The shift is done in off_t because 2 << 30 does not fit a 32-bit int. The file grows to
    // 2147487744 bytes while its entries still end at 762, so only the handling of the file length
    // is put to the test.
    ASSERT_EQ(truncate(big.c_str(), (off_t{2} << 30) + 4096), 0);
    simdev::write_text(std::string(big_root) + kVersionFile, "dwo_version=V1\n");
    testing::internal::CaptureStdout();
    const int rc = dwo_package_size_verify(kPkg);
    const std::string out = testing::internal::GetCapturedStdout();
    // The variable belongs to the whole process, so the fixture's root is put back before the
    // temporary one is deleted. Otherwise later library calls would look in a folder that is gone.
    setenv("DWO_FOTA_ROOT", root.c_str(), 1);
    simdev::remove_tree(big_root);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("dwo_package_number_verify success\n"), std::string::npos) << out;
}

// One row holds the files to set up, what the printing verification must return and report, and
// the verdict of the silent check on the same input. The last field has a default, so only rows
// whose version cannot be read need to name it.
struct verify_case {
    const char *what;
    bytes pkg;
    std::optional<std::string> version_file;  // nullopt: no version file
    // The silent check must return this same value, and it also selects the closing line expected
    // on standard output and in the log.
    int want;
    std::string out;              // expected on standard output (substring)
    std::string logged;           // expected in the log under the verification's tag
    dwo_package_verdict verdict;  // of the silent check with the installed version
    bool check_applies = true;    // false where the installed version cannot be read
};

// Rows start from a good package and patch it by offset: the mark is at 0, filetotal at 4, the
// 52-byte version at 8 and the crc at 60. The checksum covers only what follows the header, so a
// patch in the table needs a reseal to get as far as the later checks, while a header patch does
// not.
std::vector<verify_case> verify_cases()
{
    std::vector<verify_case> cases;
    const std::string v1 = "dwo_version=V1\n";
    bytes base = base_package();

    cases.push_back({"passes", base, v1, 0, "dwo_package_number_verify success\n",
                     "dwo_package_number_verify success\n", DWO_PACKAGE_OK});
    // With nothing behind the header the byte sum is 0 and so is its negation, which makes a crc
    // of 0 the right value here and not a sign of a missing one.
    cases.push_back({"header alone, crc 0", pkgfix::full("V1", {}), v1, 0,
                     "dwo_package_file_max_offset=68\n", "dwo_package_number_verify success\n",
                     DWO_PACKAGE_OK});
    // 67 bytes is one less than the header, the longest file that must still be refused as too
    // short.
    cases.push_back(
        {"short header", bytes(base.begin(), base.begin() + 67), v1, -1,
         "read file header error:", "read file header error:", DWO_PACKAGE_SHORT_HEADER});
    cases.push_back({"empty file", bytes{}, v1, -1, "read file header error:",
                     "read file header error:", DWO_PACKAGE_SHORT_HEADER});

    bytes bad_mark = base;
    put32(bad_mark, 0, 0x55AA5589);
    bad_mark[700] ^= 1;  // the mark is reported before the checksum
    cases.push_back({"wrong mark", bad_mark, v1, -1, "dwo_package_number_verify error\n",
                     "package head magic error\n", DWO_PACKAGE_BAD_MAGIC});

    bytes changed = base;
    changed[700] ^= 0x40;
    // The message gives the recomputed value first and the stored crc second, both as signed
    // decimals. The stored one is read from the unchanged base, since flipping a data byte leaves
    // the header as it was.
    std::string changed_msg = "check_sum(" + std::to_string(expected_check_sum(changed)) +
                              ") not equal crc(" +
                              std::to_string(static_cast<int32_t>(pkgfix::get32(base, 60))) + ")\n";
    cases.push_back(
        {"one byte changed", changed, v1, -1, changed_msg, changed_msg, DWO_PACKAGE_BAD_CHECKSUM});
    // The installed version is wrong as well, so getting the checksum message shows that the
    // version is not compared until the checksum has passed.
    cases.push_back({"checksum before version", changed, std::string("dwo_version=V2\n"), -1,
                     changed_msg, changed_msg, DWO_PACKAGE_BAD_CHECKSUM});

    bytes plain_sum = base;
    // Negating the expected value again gives the plain byte sum. If the bytes add up to 10, the
    // header should hold -10 but here holds 10, so a verifier that forgot the negation would
    // accept this package.
    put32(plain_sum, 60, 0u - static_cast<uint32_t>(expected_check_sum(base)));
    cases.push_back({"crc holds the sum itself", plain_sum, v1, -1,
                     "check_sum(" + std::to_string(expected_check_sum(base)) + ") not equal crc(" +
                         std::to_string(-expected_check_sum(base)) + ")\n",
                     "check_sum(" + std::to_string(expected_check_sum(base)) + ")",
                     DWO_PACKAGE_BAD_CHECKSUM});

    // 0xFF counts 255: the crc is set from an independent unsigned sum.
    bytes ff = pkgfix::full("V1", {entry("a", bytes(9, 0xFF))});
    // Nine bytes of 0xFF add 2295 to the sum, where signed characters would add -9. Setting the
    // crc from this file's own sum keeps an error shared by the fixture and the library from
    // cancelling out.
    put32(ff, 60, static_cast<uint32_t>(expected_check_sum(ff)));
    cases.push_back({"0xFF bytes", ff, v1, 0, "success", "dwo_package_number_verify success\n",
                     DWO_PACKAGE_OK});

    // The verdict in this row and the next two is only a filler: the silent check needs a version
    // to compare, and the loop skips it when check_applies is false.
    cases.push_back({"no version file", base, std::nullopt, -1, "read current version error!(-2)\n",
                     "read current version error!(-2)\n", DWO_PACKAGE_OK, false});
    // The reader returns 1 here, just as on success, but sets no value. The verification has to
    // treat that as an error, and it prints the 1 as the reason.
    cases.push_back({"no version key", base, std::string("version=V1\n"), -1,
                     "read current version error!(1)\n", "read current version error!(1)\n",
                     DWO_PACKAGE_OK, false});
    cases.push_back({"empty version value", base, std::string("dwo_version=\n"), -1,
                     "read current version error!(-3)\n", "read current version error!(-3)\n",
                     DWO_PACKAGE_OK, false});
    // The installed length comes first, then the one from the package: V12 has 3 characters and V1
    // has 2. Standard output has a blank before the first bracket and the log has none, so the two
    // texts cannot be merged into one.
    cases.push_back({"installed V12", base, std::string("dwo_version=V12\n"), -1,
                     "package head version len not equal current version len! (3)!=(2)\n",
                     "package head version len not equal current version len!(3)!=(2)\n",
                     DWO_PACKAGE_VERSION_LENGTH});
    // The reader strips blanks but keeps tabs and carriage returns, so this value has 3 characters
    // and fails on length before any text is compared. The next row shows the same for a version
    // file with CRLF line ends.
    cases.push_back({"value followed by a tab", base, std::string("dwo_version=V1\t\n"), -1,
                     "len! (3)!=(2)\n",
                     "package head version len not equal current version len!(3)!=(2)\n",
                     DWO_PACKAGE_VERSION_LENGTH});
    cases.push_back({"value followed by a carriage return", base, std::string("dwo_version=V1\r\n"),
                     -1, "len! (3)!=(2)\n",
                     "package head version len not equal current version len!(3)!=(2)\n",
                     DWO_PACKAGE_VERSION_LENGTH});
    // Both versions have 2 characters, so the length check passes and the text decides. The
    // old_version line shows the package's version, and the error names the installed one first.
    cases.push_back({"installed V2", base, std::string("dwo_version=V2\n"), -1,
                     "old_version:(V1)\npackage head version not equal current version!(V2)(V1)\n",
                     "package head version not equal current version!\n",
                     DWO_PACKAGE_VERSION_TEXT});

    bytes long_version = pkgfix::full(std::string(51, 'v'), {entry("a", {1})});
    // The fixture's 51 characters leave byte 59 as the terminator. Overwriting it makes the text
    // run right up to the crc at 60, so code that looked for a terminator would read on into the
    // crc.
    long_version[8 + 51] = 'v';  // 52 characters, no terminator in the field
    cases.push_back({"version filling its field", long_version,
                     "dwo_version=" + std::string(52, 'v') + "\n", 0,
                     "old_version:(" + std::string(52, 'v') + ")\n",
                     "dwo_package_number_verify success\n", DWO_PACKAGE_OK});

    bytes past_end = base;
    // cpuap starts at 712, so a size of 51 ends it at 763, one past the 762-byte file. An end of
    // exactly 762 is accepted in the passing case.
    put32(past_end, pkgfix::full_entry(1, 256), 51);
    // The table lies under the checksum. Without a new crc this row would stop at the checksum and
    // never reach the bounds check.
    pkgfix::reseal(past_end);
    cases.push_back({"end one past the file", past_end, v1, -1,
                     "part_head.offset+part_head.size=763\ndwo_package_number_verify error!\n"
                     "file_number error=1\n",
                     "dwo_package_number_verify error!\n", DWO_PACKAGE_ENTRY_PAST_END});

    bytes version_first = past_end;
    // The same package fails on its version when V2 is installed, which shows that the bounds are
    // looked at only after the version has matched.
    cases.push_back({"version before bounds", version_first, std::string("dwo_version=V2\n"), -1,
                     "version not equal", "package head version not equal current version!\n",
                     DWO_PACKAGE_VERSION_TEXT});

    bytes wrap = base;
    // Offset 0xFFFFFFF0 plus size 0x20 is 0x100000010, whose low 32 bits are 16. That is the
    // number printed, and comparing it with the file length would pass, so the bounds check has to
    // work on the wider sum.
    put32(wrap, pkgfix::full_entry(0, 260), 0xFFFFFFF0u);
    put32(wrap, pkgfix::full_entry(0, 256), 0x20);
    pkgfix::reseal(wrap);
    cases.push_back({"end wraps past 4 GiB", wrap, v1, -1,
                     "part_head.offset+part_head.size=16\ndwo_package_number_verify error!\n"
                     "file_number error=0\n",
                     "dwo_package_number_verify error!\n", DWO_PACKAGE_ENTRY_PAST_END});

    bytes negative = base;
    // A count of -2 must not be taken as a huge unsigned one: no record is read, and the message
    // compares -2 with 0 records done.
    put32(negative, 4, static_cast<uint32_t>(-2));
    cases.push_back(
        {"negative filetotal", negative, v1, -1, "head_info.filetotal != file_number,(-2) != (0)\n",
         "head_info.filetotal != file_number,(-2) != (0)\n", DWO_PACKAGE_NEGATIVE_COUNT});

    bytes short_table = base;
    // Five records would need 68 + 5 * 272 = 1428 bytes. The first two are good, but the third
    // would run from 612 to 884 in a 762-byte file, so the failure comes in the middle of the
    // table.
    put32(short_table, 4, 5);
    pkgfix::reseal(short_table);
    cases.push_back({"table longer than the file", short_table, v1, -1,
                     "read file info error:", "read file info error:", DWO_PACKAGE_SHORT_TABLE});

    // More than one read block: a change far behind the first block is still seen.
    bytes big = pkgfix::full("V1", {entry("rootfs", simdev::random_bytes(600 * 1024 + 7, 9))});
    cases.push_back({"several read blocks", big, v1, 0, "success",
                     "dwo_package_number_verify success\n", DWO_PACKAGE_OK});
    bytes big_changed = big;
    big_changed[big.size() - 3] ^= 0x80;
    cases.push_back({"several read blocks, last one changed", big_changed, v1, -1, "check_sum(",
                     "check_sum(", DWO_PACKAGE_BAD_CHECKSUM});
    return cases;
}

TEST_F(VerifyTest, EveryCheckFailsInItsOrderWithItsMessages)
{
    for (const verify_case &c : verify_cases()) {
        simdev::write_bytes(at(kPkg), c.pkg);
        // The version file of the previous row has to go first, or a row without one would be
        // checked against the version left behind.
        simdev::remove_tree(at(kVersionFile));
        if (c.version_file) {
            simdev::write_text(at(kVersionFile), *c.version_file);
        }
        // The log keeps growing over all rows, so only the part written from here on is searched.
        // Otherwise a message from an earlier row could satisfy this one.
        size_t log_before = log().size();
        testing::internal::CaptureStdout();
        int rc = dwo_package_size_verify(kPkg);
        fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        std::string logged = log().substr(log_before);
        EXPECT_EQ(rc, c.want) << c.what;
        EXPECT_NE(out.find(c.out), std::string::npos) << c.what << "\n" << out;
        // Putting the tag in front means the expected text must begin a log message, not just
        // occur somewhere inside one.
        EXPECT_NE(logged.find("dwo_package_size_verify : " + c.logged), std::string::npos)
            << c.what << "\n"
            << logged;
        const char *last = c.want == 0 ? "dwo_package_number_verify success\n"
                                       : "dwo_package_number_verify error\n";
        // The general result line has to come last, after the specific reason, on success and
        // failure alike.
        EXPECT_TRUE(out.ends_with(last)) << c.what << "\n" << out;
        EXPECT_TRUE(logged.ends_with(std::string("dwo_package_size_verify : ") + last)) << c.what;

        // The tools' silent check reaches the same verdict.
        if (!c.check_applies) {
            continue;
        }
        // The silent check does not read the version file itself. It gets the stream, the version
        // and its length from the caller, and the caller still owns the value afterwards.
        char *value = nullptr;
        int len = 0;
        ASSERT_EQ(read_key_value(kVersionFile, QEL_DUA_VERSION_KEY, &value, &len), 1) << c.what;
        unique_file f(fopen(at(kPkg).c_str(), "rb"));
        ASSERT_TRUE(f) << c.what;
        dwo_package_check_result r;
        EXPECT_EQ(dwo_package_check(f.get(), value, len, &r), c.want) << c.what;
        EXPECT_EQ(r.verdict, c.verdict) << c.what << ": " << dwo_package_verdict_text(r.verdict);
        free(value);
    }
}

TEST_F(VerifyTest, TheSilentCheckLeavesTheVersionAloneWhenNotGiven)
{
    bytes pkg = base_package();
    simdev::write_bytes(at(kPkg), pkg);
    unique_file f(fopen(at(kPkg).c_str(), "rb"));
    dwo_package_check_result r;
    // With a null version the comparison is left out, so the package passes although this test
    // writes no version file.
    EXPECT_EQ(dwo_package_check(f.get(), nullptr, 0, &r), 0);
    EXPECT_EQ(r.length, pkg.size());
    EXPECT_TRUE(r.checksum_done);
    // The result keeps the plain byte sum, not the negated form held in the header, so it has to
    // be negated before the two are compared.
    EXPECT_EQ(static_cast<int32_t>(0u - r.sum), r.head.crc);
    EXPECT_EQ(r.entries_read, 2);
    // Entries count from 0, so -1 is what says that none was bad.
    EXPECT_EQ(r.bad_entry, -1);
}

TEST_F(VerifyTest, VerifyDeltaRecordsTheOutcome)
{
    simdev::write_text(at(kVersionFile), "dwo_version=V1\n");
    simdev::write_bytes(at(kPkg), base_package());
    testing::internal::CaptureStdout();
    EXPECT_EQ(dwo_dua_verify_delta(), 0);
    fflush(stdout);
    EXPECT_TRUE(
        testing::internal::GetCapturedStdout().ends_with("dwo_package_number_verify success\n"));
    // The status file holds the bare digit without a newline: 0 for a pass and 1 for a failure.
    // The exact comparison after the second run also shows that the old status is replaced and not
    // appended to.
    EXPECT_EQ(simdev::read_text(at(QEL_DUA_UPDATE_STATUS_FILE)), "0");
    EXPECT_NE(log().find("dwo_dua_verify_delta : dwo_dua_verify_delta start\n"), std::string::npos);
    EXPECT_TRUE(log().ends_with("dwo_dua_verify_delta : dwo_dua_verify_delta success\n"));

    simdev::write_text(at(kVersionFile), "dwo_version=V2\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(dwo_dua_verify_delta(), -1);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    // Through this call the closing error line is expected twice, while the cases for the
    // verification alone ask for it once.
    EXPECT_TRUE(out.ends_with("dwo_package_number_verify error\ndwo_package_number_verify error\n"))
        << out;
    EXPECT_EQ(simdev::read_text(at(QEL_DUA_UPDATE_STATUS_FILE)), "1");
    EXPECT_TRUE(log().ends_with("dwo_dua_verify_delta : dwo_dua_verify_delta error\n"));
}

TEST_F(VerifyTest, VerifyDeltaFailsWhenThePassCannotBeRecorded)
{
    simdev::write_text(at(kVersionFile), "dwo_version=V1\n");
    simdev::write_bytes(at(kPkg), base_package());
    simdev::make_dirs(at(QEL_DUA_UPDATE_STATUS_FILE));  // a folder cannot be written as a file
    testing::internal::CaptureStdout();
    // The package itself passes, as the success line in the output shows, but the call still
    // returns -1. So a failure from it does not prove that the package is bad.
    EXPECT_EQ(dwo_dua_verify_delta(), -1);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(
        out.ends_with("dwo_package_number_verify success\nset recovery verify status error\n"))
        << out;
    EXPECT_TRUE(
        log().ends_with("dwo_dua_verify_delta : set recovery verify status error\n"
                        "dwo_dua_verify_delta : dwo_dua_verify_delta error\n"));
}

TEST(VerifyDeathTest, ANullPackagePathIsAProgrammingError)
{
    // In this style the child process starts the test program afresh instead of carrying on from a
    // bare fork, which matters if other threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern includes the parameter's name as the assertion prints it, so renaming that
    // parameter breaks this test.
    EXPECT_DEATH(dwo_package_size_verify(nullptr),
                 "src/qel_fota_dua:[0-9]+: .*Assertion `i_package_path' failed");
}

}  // namespace
