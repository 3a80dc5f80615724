// dwo_fota_pack create, list, extract and split, run as a program.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/package_writer.h"
#include "package_fixture.h"
#include "qel_file_package.h"
#include "sim_device.h"

namespace {

using pkgfix::entry;
using simdev::bytes;
using simdev::run_result;

// Each TEST_F gets a new fixture object and its own temporary directory, so tests share no files
// and can run in any order. A test puts its inputs there with file() or the package fixture, runs
// the real program through pack(), then checks the exit status, the two output streams and the
// files left behind.
class PackTool : public ::testing::Test {
protected:
    void SetUp() override { dir = simdev::make_temp_dir("dwo_fota_pack_test"); }
    void TearDown() override { simdev::remove_tree(dir); }

    // Puts the program's path in front of the arguments and returns the finished run without
    // judging it. A non-zero status fails nothing here, so each caller has to check exit_status
    // itself.
    run_result pack(const std::vector<std::string> &args) const
    {
        std::vector<std::string> argv{DWO_FOTA_PACK_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        return simdev::run_program(argv);
    }
    std::string p(const std::string &name) const { return dir + "/" + name; }
    // Writes n pseudo-random bytes and also returns them, so a test can compare what the program
    // produced with what went in. With n = 0 it makes an empty file, which the create test uses as
    // a zero-length entry.
    bytes file(const std::string &name, size_t n, uint32_t seed) const
    {
        bytes b = simdev::random_bytes(n, seed);
        simdev::write_bytes(p(name), b);
        return b;
    }

    std::string dir;
};

// An error is exactly one line on standard error, with a non-zero status.
void expect_one_line_error(const run_result &r, const std::string &needle, const char *what)
{
    // Status 2 means the command could not do its work. It is distinct from 1, which list returns
    // for a package it could read but rejects.
    EXPECT_EQ(r.exit_status, 2) << what;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << what << "\n" << r.err;
    // rfind with position 0 can match only at the start of the text, so this is a prefix test; the
    // needle below may stand anywhere in the line.
    EXPECT_EQ(r.err.rfind("dwo_fota_pack: ", 0), 0u) << what << "\n" << r.err;
    EXPECT_NE(r.err.find(needle), std::string::npos) << what << "\n" << r.err;
}

// Compares whole files byte for byte with packages built in the test, so a change in layout,
// padding or checksum on one side alone shows up here.
TEST_F(PackTool, CreateWritesWhatTheLibraryWriterWrites)
{
    bytes a = file("a.bin", 1000, 1);
    // The comma is part of the file name. In "b,c.bin,file_count=2,image_size=0x1000" the parser
    // must keep the first comma in the path and still split off the two options after it.
    bytes bc = file("b,c.bin", 300, 2);
    bytes e = file("e.bin", 0, 3);
    run_result r = pack({"create", "--version", "V1.0", "-o", p("out.pkg"),
                         "rootfs=" + p("a.bin") + ",file_count=3",
                         "cpuap=" + p("b,c.bin") + ",file_count=2,image_size=0x1000",
                         "cpuphy=" + p("e.bin") + ",image_size=4294967295"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // The last two arguments of entry() are image_size and file_count. Hexadecimal 0x1000 must
    // arrive as 4096, and 4294967295, the largest 32-bit value, is the same bit pattern as the -1
    // given here.
    bytes want = pkgfix::full("V1.0", {entry("rootfs", a, 0, 3), entry("cpuap", bc, 0x1000, 2),
                                       entry("cpuphy", e, -1, 0)});
    EXPECT_EQ(simdev::read_bytes(p("out.pkg")), want);

    r = pack({"create", "--compact", "-o", p("c.pkg"), "a=" + p("a.bin"), "b=" + p("b,c.bin")});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(simdev::read_bytes(p("c.pkg")), pkgfix::compact({entry("a", a), entry("b", bc)}));
}

TEST_F(PackTool, CreateNamesWhatIsWrongInOneLine)
{
    // A valid input file, so that a case built on it fails for the reason it names and not for a
    // missing file.
    file("a.bin", 10, 1);
    std::string a = p("a.bin");
    std::string out = p("out.pkg");
    // The length cases sit one past their limits: 52 characters for a version of at most 51, 256
    // for a name of at most 255, and 32 for a compact name of at most 31. The "too big" number is
    // 2^32, one more than 32 bits hold.
    struct {
        const char *what;
        std::vector<std::string> args;
        std::string needle;
    } cases[] = {
        {"no output", {"--version", "V1", "rootfs=" + a}, "no package named"},
        {"no version", {"-o", out, "rootfs=" + a}, "no version given"},
        {"empty version", {"--version", "", "-o", out, "rootfs=" + a}, "1 to 51 characters"},
        {"long version",
         {"--version", std::string(52, 'v'), "-o", out, "rootfs=" + a},
         "1 to 51 characters"},
        {"no entries", {"--version", "V1", "-o", out}, "no entries"},
        {"not NAME=FILE", {"--version", "V1", "-o", out, "rootfs"}, "is not NAME=FILE"},
        {"empty name", {"--version", "V1", "-o", out, "=" + a}, "is not NAME=FILE"},
        {"no file", {"--version", "V1", "-o", out, "rootfs=,file_count=1"}, "names no file"},
        {"missing file",
         {"--version", "V1", "-o", out, "rootfs=" + p("nope")},
         "cannot open " + p("nope")},
        {"bad number",
         {"--version", "V1", "-o", out, "rootfs=" + a + ",image_size=12k"},
         "image_size '12k' is not a number"},
        {"negative number",
         {"--version", "V1", "-o", out, "rootfs=" + a + ",file_count=-1"},
         "file_count '-1' is not a number"},
        {"too big",
         {"--version", "V1", "-o", out, "rootfs=" + a + ",file_count=4294967296"},
         "is not a number"},
        {"twice",
         {"--version", "V1", "-o", out, "r=" + a + ",file_count=1,file_count=2"},
         "file_count given twice"},
        {"long name",
         {"--version", "V1", "-o", out, std::string(256, 'n') + "=" + a},
         "longer than 255 characters"},
        {"compact option",
         {"--compact", "-o", out, "a=" + a + ",image_size=1"},
         "compact entries take no image_size"},
        {"compact long name",
         {"--compact", "-o", out, std::string(32, 'n') + "=" + a},
         "longer than 31 characters"},
        {"compact path name", {"--compact", "-o", out, "x/y=" + a}, "plain file name"},
        {"compact version",
         {"--compact", "--version", "V1", "-o", out, "a=" + a},
         "has no version"},
        {"unknown option", {"--versoin", "V1", "-o", out, "a=" + a}, "unknown option '--versoin'"},
        {"unwritable output",
         {"--version", "V1", "-o", p("no/dir/x"), "a=" + a},
         "cannot write " + p("no/dir/x")},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args{"create"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        run_result r = pack(args);
        expect_one_line_error(r, c.needle, c.what);
        EXPECT_EQ(r.err.rfind("dwo_fota_pack: create: ", 0), 0u) << c.what;
        // A refused create must not leave an output behind. The cases share this path, so a file
        // left by one would also fail the ones after it.
        EXPECT_FALSE(simdev::exists(out)) << c.what;
    }
}

TEST_F(PackTool, ListShowsHeaderEntriesAndVerdict)
{
    simdev::write_bytes(p("v.pkg"), pkgfix::full("V1.0", {entry("rootfs", bytes(100, 1), 0, 7),
                                                          entry("cpuap", bytes(20, 2), 8192, 0)}));
    run_result r = pack({"list", p("v.pkg")});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    for (const char *line : {"mark:       0x55aa5588 ok\n", "version:    \"V1.0\"\n",
                             "filetotal:  2\n", "verdict:    ok\n"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
    // Name, type, size, offset, image_size, file_count, bounds.
    EXPECT_NE(r.out.find("  0    rootfs               records           100        612          0"
                         "          7  ok\n"),
              std::string::npos)
        << r.out;
    // The offsets follow from the layout: a 68-byte header and two entry records of 272 bytes put
    // the first data at 68 + 2 * 272 = 612, and its 100 bytes put the second entry at 712.
    EXPECT_NE(r.out.find("  1    cpuap                data               20        712       8192"
                         "          0  ok\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("computed"), std::string::npos);
    EXPECT_NE(r.out.find(" ok\n"), std::string::npos);

    // The package itself is intact; only the version asked for differs. That is a verdict, so it
    // goes to standard output with status 1 and not to standard error.
    r = pack({"list", p("v.pkg"), "--version", "V1.1"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.out.find("version:    \"V1.0\" differs from \"V1.1\"\n"), std::string::npos);
    EXPECT_NE(r.out.find("verdict:    rejected: version differs\n"), std::string::npos);

    // 20 bytes cannot hold the 68-byte header, so list has to give its verdict without reading any
    // entry.
    simdev::write_bytes(p("short.pkg"), bytes(20, 0));
    r = pack({"list", p("short.pkg")});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.out.find("verdict:    rejected: header shorter than 68 bytes\n"), std::string::npos)
        << r.out;

    expect_one_line_error(pack({"list", p("nope.pkg")}), "list: cannot open " + p("nope.pkg"),
                          "missing package");
    expect_one_line_error(pack({"list"}), "list: expected one package", "no package");
}

TEST_F(PackTool, ListShowsEveryEntryBoundAndTheFirstFailure)
{
    // The package is valid when built and patched afterwards, so the stored checksum no longer
    // matches either. Three faults are present at once: list must show all of them, while the
    // verdict names only the bad mark.
    bytes pkg = pkgfix::full("V1", {entry("a", bytes(10, 1)), entry("b", bytes(10, 2))});
    pkgfix::put32(pkg, 0, 0);                              // bad mark
    pkgfix::put32(pkg, pkgfix::full_entry(0, 256), 1000);  // past the end
    simdev::write_bytes(p("bad.pkg"), pkg);
    run_result r = pack({"list", p("bad.pkg")});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.out.find("mark:       0x00000000 bad\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("mismatch\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("past end\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("verdict:    rejected: bad mark\n"), std::string::npos) << r.out;
}

TEST_F(PackTool, ExtractWritesEachEntryAfterCheckingThemAll)
{
    bytes a = simdev::random_bytes(3000, 1);
    bytes b = simdev::random_bytes(5, 2);
    // Entry 2 repeats the name of entry 0 with other content, and entry 3 is empty. The repeat is
    // skipped with a note and status 0, and the empty entry still becomes a file.
    simdev::write_bytes(p("x.pkg"), pkgfix::full("V1", {entry("rootfs", a), entry("cpuap", b),
                                                        entry("rootfs", {9}), entry("e", {})}));
    run_result r = pack({"extract", p("x.pkg"), p("out")});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(simdev::read_bytes(p("out/rootfs")), a);  // the first of the two, as the agent
    EXPECT_EQ(simdev::read_bytes(p("out/cpuap")), b);
    EXPECT_EQ(simdev::read_bytes(p("out/e")), bytes{});
    EXPECT_NE(r.err.find("entry 2 'rootfs' repeats an earlier name; skipped"), std::string::npos);

    // The good entry comes first on purpose: an extract that wrote entries as it checked them
    // would leave out2/ok behind before reaching the bad name.
    bytes escape = pkgfix::full("V1", {entry("ok", {1}), entry("../evil", {2})});
    simdev::write_bytes(p("escape.pkg"), escape);
    expect_one_line_error(pack({"extract", p("escape.pkg"), p("out2")}),
                          "entry 1 name '../evil' is not a plain file name", "escape");
    bytes past = pkgfix::full("V1", {entry("ok", {1}), entry("far", {2})});
    // Raises the size of the last entry from 1 to 2, so it ends just one byte past the end of the
    // file, the smallest overrun the bounds check must catch.
    pkgfix::put32(past, pkgfix::full_entry(1, 256), 2);
    simdev::write_bytes(p("past.pkg"), past);
    expect_one_line_error(pack({"extract", p("past.pkg"), p("out2")}),
                          "entry 1 'far' reaches past the end of the file", "past end");
    EXPECT_FALSE(simdev::exists(p("out2")));
    // This is where "../evil" would land if it were joined to out2.
    EXPECT_FALSE(simdev::exists(p("evil")));
}

TEST_F(PackTool, SplitTakesACompactPackageApart)
{
    bytes a = file("a.bin", 3, 1);
    bytes b = file("b.bin", 5, 2);
    ASSERT_EQ(pack({"create", "--compact", "-o", p("c.pkg"), "a=" + p("a.bin"), "b=" + p("b.bin")})
                  .exit_status,
              0);
    run_result r = pack({"split", p("c.pkg"), p("parts")});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(simdev::read_bytes(p("parts/a")), a);
    EXPECT_EQ(simdev::read_bytes(p("parts/b")), b);
    // Each entry is written as name, space, size, with nothing between entries: "a 3" and "b 5"
    // run together as "a 3b 5".
    EXPECT_EQ(simdev::read_text(p("parts/split_file_info")), "a 3b 5");

    // Splits again into the folder that already holds the parts, which must succeed. The trace
    // appears on standard error only with --verbose; the run above expects that stream to be
    // empty.
    r = pack({"split", p("c.pkg"), p("parts"), "--verbose"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.err.find("package_split_all : package_split_all end\n"), std::string::npos);

    std::vector<dwo_package_entry> many;
    // 33 entries is one more than the limit of 32. The package is built by the fixture, so the
    // refusal tested is that of split and not of create.
    for (int i = 0; i < 33; ++i) {
        many.push_back(entry("e" + std::to_string(i), {1}));
    }
    simdev::write_bytes(p("many.pkg"), pkgfix::compact(many));
    expect_one_line_error(
        pack({"split", p("many.pkg"), p("parts3")}),
        "split: cannot split " + p("many.pkg") + ": filetotal error:33, allowed 0..32",
        "33 entries");
    expect_one_line_error(pack({"split", p("nope.pkg"), p("parts3")}),
                          "split: cannot open " + p("nope.pkg") + ": No such file or directory",
                          "missing");
}

TEST_F(PackTool, EveryCommandHasHelp)
{
    for (const char *cmd : {"create", "list", "extract", "split"}) {
        run_result r = pack({cmd, "--help"});
        EXPECT_EQ(r.exit_status, 0) << cmd;
        EXPECT_EQ(r.out.rfind(std::string("usage: dwo_fota_pack ") + cmd, 0), 0u) << r.out;
    }
    run_result r = pack({"--help"});
    EXPECT_EQ(r.exit_status, 0);
    for (const char *cmd : {"create", "list", "extract", "split"}) {
        // The two spaces before and one after match the command as an entry of the command list,
        // not the same word inside a sentence.
        EXPECT_NE(r.out.find(std::string("  ") + cmd + " "), std::string::npos) << cmd;
    }
    expect_one_line_error(pack({"frobnicate"}), "unknown command 'frobnicate'", "unknown");
}

}  // namespace
