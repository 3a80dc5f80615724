// The verify command end to end: dwo_fota_reco against a simulated device, with packages made by
// dwo_fota_pack, and the tool's list verdicts beside the agent's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "package_fixture.h"
#include "qel_common.h"
#include "qel_fota_dua_verify.h"
#include "sim_device.h"

namespace {

using pkgfix::entry;
using pkgfix::put32;
using simdev::bytes;
using simdev::run_result;

// Device paths. The tests pass them through at(), which gives the matching path inside the
// simulated device's root.
constexpr const char *kPkg = QEL_DUA_DELTA_PACKAGE;
constexpr const char *kFailed = QEL_DUA_DELTA_VERIFY_FAILED;

// Holds a device whose version is V1.0 and which has no package yet. Each test puts its own
// package at kPkg, runs the agent through reco(), then judges the run by exit status, output, log,
// status file and where the package ended up.
class VerifyE2E : public simdev::SimDevice {
protected:
    void SetUp() override
    {
        SimDevice::SetUp();
        simdev::make_dirs(at("/cache/dwo_fota"));
        simdev::make_dirs(at("/host"));
        // The agent compares a package's version with this one, so packages built below as V0.9,
        // V1 or V2.0 are rejected on this device.
        simdev::write_text(at(QEL_DUA_VERSION_FILE), "dwo_version=V1.0\n");
    }

    // Runs the host tool with the arguments as given, so device paths must already have gone
    // through at(). A failing exit status is returned, not asserted, because some tests expect
    // one.
    run_result pack(const std::vector<std::string> &args) const
    {
        std::vector<std::string> argv{DWO_FOTA_PACK_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        return simdev::run_program(argv);
    }

    // A package made by the tool: two entries with options, as the delta builder writes them.
    bytes create_package()
    {
        // The sizes matter to later tests: 5000 bytes leave room for the byte changed at data
        // offset 1234, and the entry fault uses 3001, one more than the 3000 below.
        simdev::write_bytes(at("/host/rootfs.bin"), simdev::random_bytes(5000, 1));
        simdev::write_bytes(at("/host/cpuap.bin"), simdev::random_bytes(3000, 2));
        run_result r = pack({"create", "--version", "V1.0", "-o", at(kPkg),
                             "rootfs=" + at("/host/rootfs.bin") + ",file_count=2",
                             "cpuap=" + at("/host/cpuap.bin") + ",image_size=4096"});
        // EXPECT, not ASSERT: a fatal assertion needs a function returning void.
        EXPECT_EQ(r.exit_status, 0) << r.err;
        return simdev::read_bytes(at(kPkg));
    }

    // The whole text is returned, so comparing it with "0" or "1" also fails on a trailing
    // newline.
    std::string status() const { return simdev::read_text(at(QEL_DUA_UPDATE_STATUS_FILE)); }
    std::string log() const { return simdev::read_text(at(QEL_DUA_LOG_FILE)); }
};

TEST_F(VerifyE2E, APackageFromTheToolVerifiesAndRecordsStatusZero)
{
    bytes pkg = create_package();
    // Leftovers on both sides of the clearing rule: names beginning with "log", a folder among
    // them, must go, while old_log merely contains the word and must stay.
    simdev::write_text(at("/cache/dwo_fota/log_qel"), "old run\n");
    simdev::write_text(at("/cache/dwo_fota/log_qel_reco"), "old recovery run\n");
    simdev::write_text(at("/cache/dwo_fota/log_qel.1"), "rotated\n");
    simdev::make_dirs(at("/cache/dwo_fota/logs/old"));
    simdev::write_text(at("/cache/dwo_fota/old_log"), "not a log* name\n");

    run_result r = reco({"verify"});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("dwo_package_number_verify success\ndelta verify is OK\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(status(), "0");
    EXPECT_EQ(simdev::read_bytes(at(kPkg)), pkg);
    EXPECT_FALSE(simdev::exists(at(kFailed)));

    // Earlier logs are gone; this run's log was started afresh.
    EXPECT_FALSE(simdev::exists(at("/cache/dwo_fota/log_qel_reco")));
    EXPECT_FALSE(simdev::exists(at("/cache/dwo_fota/log_qel.1")));
    EXPECT_FALSE(simdev::exists(at("/cache/dwo_fota/logs")));
    EXPECT_TRUE(simdev::exists(at("/cache/dwo_fota/old_log")));
    EXPECT_EQ(log().find("old run"), std::string::npos);
    EXPECT_NE(r.err.find("main : verify start to prepare_work\n"), std::string::npos) << r.err;
    EXPECT_NE(log().find("dwo_package_size_verify : dwo_package_number_verify success\n"),
              std::string::npos);
    // Matching the end of the log pins the order of these three lines and shows that nothing was
    // logged after them.
    EXPECT_TRUE(
        log().ends_with("dwo_dua_verify_delta : dwo_dua_verify_delta success\n"
                        "qel_dua_clear_updated_status : qel_dua_clear_updated_status\n"
                        "do_verify : delta verify is OK\n"))
        << log();
    // verify never reboots.
    for (const std::string &line : trace()) {
        // rfind with position 0 can match only at the start, so this is a "begins with" test.
        EXPECT_EQ(line.rfind("remount ", 0), 0u) << line;
    }

    // A package that verifies stays in place, so the tool reads the same bytes the agent just
    // accepted.
    run_result list = pack({"list", at(kPkg), "--version", "V1.0"});
    EXPECT_EQ(list.exit_status, 0) << list.out << list.err;
    EXPECT_NE(list.out.find("version:    \"V1.0\" matches \"V1.0\"\n"), std::string::npos);
    EXPECT_NE(list.out.find("\nverdict:    ok\n"), std::string::npos) << list.out;
}

TEST_F(VerifyE2E, AChangedByteMovesThePackageAsideAndRecordsStatusOne)
{
    bytes pkg = create_package();
    // Skipping the header and both entry records lands in the packed data, so the tables stay
    // intact. The checksum is not resealed, and flipping one bit is enough to make it mismatch.
    pkg[QEL_FULL_HEADER_SIZE + 2 * QEL_FULL_ENTRY_SIZE + 1234] ^= 0x01;
    simdev::write_bytes(at(kPkg), pkg);

    run_result r = reco({"verify"});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;  // the rename succeeded
    EXPECT_NE(r.out.find("check_sum("), std::string::npos);
    EXPECT_NE(r.out.find("delta verify is failed!!!\n"
                         "backup verify failed package for analyse\n"
                         "backup delta.package succeed!\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(status(), "1");
    EXPECT_FALSE(simdev::exists(at(kPkg)));
    EXPECT_EQ(simdev::read_bytes(at(kFailed)), pkg);
    EXPECT_TRUE(
        log().ends_with("dwo_dua_verify_delta : dwo_dua_verify_delta error\n"
                        "do_verify : delta verify is failed!!!\n"
                        "main : backup verify failed package for analyse\n"
                        "main : backup delta.package succeed!\n"))
        << log();

    // The package is now under its failed name. The tool exits with 1 for a rejected package,
    // whereas the agent returned 0 because its move succeeded.
    run_result list = pack({"list", at(kFailed)});
    EXPECT_EQ(list.exit_status, 1) << list.out << list.err;
    EXPECT_NE(list.out.find(" mismatch\n"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("\nverdict:    rejected: checksum mismatch\n"), std::string::npos)
        << list.out;
}

TEST_F(VerifyE2E, ListGivesTheAgentsVerdictForEachFault)
{
    bytes good = create_package();
    bytes bad_mark = good;
    // This package and the one with the negative count are not resealed, yet the expected verdicts
    // name the mark and the count, not the checksum.
    put32(bad_mark, 0, 0xAA558855);
    bytes past_end = good;
    // The last entry claims 3001 bytes where 3000 were packed, so it overruns by a single byte.
    // Resealing keeps the checksum from being the reason for rejection.
    put32(past_end, pkgfix::full_entry(1, 256), 3001);
    pkgfix::reseal(past_end);
    bytes wrapped = good;
    // 0xFFFFFF00 + 0x200 is 0x100000100, which cut to 32 bits is 0x100. A bounds check adding in
    // 32 bits would see a small end and accept the entry.
    put32(wrapped, pkgfix::full_entry(0, 260), 0xFFFFFF00u);
    put32(wrapped, pkgfix::full_entry(0, 256), 0x200);
    pkgfix::reseal(wrapped);
    bytes negative = good;
    put32(negative, 4, static_cast<uint32_t>(-1));
    // The count says two, but after the one real entry just three data bytes remain, too few for a
    // second record.
    bytes long_table = pkgfix::full("V1.0", {entry("rootfs", {1, 2, 3})});
    put32(long_table, 4, 2);
    pkgfix::reseal(long_table);
    // V0.9 is as long as V1.0 and differs in text; V1 on the next line differs already in length,
    // 2 against 4. Each reaches its own message.
    bytes other_version = pkgfix::full("V0.9", {entry("rootfs", {1, 2, 3})});
    bytes short_version = pkgfix::full("V1", {entry("rootfs", {1, 2, 3})});

    // Pairs the verdict expected from the tool with a fragment of what the agent prints for the
    // same bytes.
    struct {
        const char *what;
        bytes pkg;
        dwo_package_verdict verdict;
        const char *agent_says;
    } cases[] = {
        {"good", good, DWO_PACKAGE_OK, "delta verify is OK\n"},
        {"bad mark", bad_mark, DWO_PACKAGE_BAD_MAGIC, "dwo_package_number_verify error\n"},
        {"entry past the end", past_end, DWO_PACKAGE_ENTRY_PAST_END, "file_number error=1\n"},
        {"entry wrapping past 4 GiB", wrapped, DWO_PACKAGE_ENTRY_PAST_END, "file_number error=0\n"},
        {"negative filetotal", negative, DWO_PACKAGE_NEGATIVE_COUNT,
         "head_info.filetotal != file_number,(-1) != (0)\n"},
        {"table past the end", long_table, DWO_PACKAGE_SHORT_TABLE, "read file info error:"},
        {"other version", other_version, DWO_PACKAGE_VERSION_TEXT,
         "package head version not equal current version!(V1.0)(V0.9)\n"},
        {"shorter version", short_version, DWO_PACKAGE_VERSION_LENGTH,
         "package head version len not equal current version len! (4)!=(2)\n"},
    };

    for (const auto &c : cases) {
        // A package left by the previous case would make the check on kFailed pass even if this
        // case moved nothing.
        simdev::remove_tree(at(kFailed));
        simdev::write_bytes(at(kPkg), c.pkg);
        // The tool must run first, since the agent moves a rejected package away from kPkg.
        run_result list = pack({"list", at(kPkg), "--version", "V1.0"});
        run_result r = reco({"verify"});
        bool ok = c.verdict == DWO_PACKAGE_OK;
        // Zero for good and bad packages alike, so the status file and kFailed have to tell them
        // apart.
        EXPECT_EQ(r.exit_status, 0) << c.what;
        EXPECT_NE(r.out.find(c.agent_says), std::string::npos) << c.what << "\n" << r.out;
        EXPECT_EQ(status(), ok ? "0" : "1") << c.what;
        EXPECT_EQ(simdev::exists(at(kFailed)), !ok) << c.what;

        EXPECT_EQ(list.exit_status, ok ? 0 : 1) << c.what << "\n" << list.out << list.err;
        std::string verdict = std::string("\nverdict:    ") + (ok ? "" : "rejected: ") +
                              dwo_package_verdict_text(c.verdict);
        EXPECT_NE(list.out.find(verdict), std::string::npos) << c.what << "\n" << list.out;
    }
}

TEST_F(VerifyE2E, WithoutAPackageTheFallbackMoveRunsAndMainReturnsMinusOne)
{
    run_result r = reco({"verify"});
    // An exit status keeps the low eight bits, so -1 arrives as 255.
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_NE(r.out.find("dwo_package_number_verify error\ndwo_package_number_verify error\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(
        r.out.ends_with("backup verify failed package for analyse\n"
                        "backup delta.package failed!\n"))
        << r.out;
    EXPECT_NE(log().find("dwo_package_size_verify : open package file error:No such file or "
                         "directory\n"),
              std::string::npos);
    EXPECT_TRUE(log().ends_with("main : backup delta.package failed!\n")) << log();
    // The fallback "mv" ran as a program and complained about the missing package itself.
    EXPECT_NE(r.err.find("mv:"), std::string::npos) << r.err;
    // A missing package is recorded as a failed verification too.
    EXPECT_EQ(status(), "1");
    EXPECT_FALSE(simdev::exists(at(kFailed)));
}

TEST_F(VerifyE2E, AnEarlierFailedPackageIsReplaced)
{
    simdev::write_text(at(kFailed), "older failed package");
    // V2.0 does not match the device's V1.0, so this package is rejected and has to take the older
    // one's place.
    bytes pkg = pkgfix::full("V2.0", {entry("rootfs", {1})});
    simdev::write_bytes(at(kPkg), pkg);
    run_result r = reco({"verify"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(simdev::read_bytes(at(kFailed)), pkg);
}

TEST_F(VerifyE2E, TheWordIsMatchedByItsBeginning)
{
    create_package();
    run_result r = reco({"verify_now"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.out.find("delta verify is OK\n"), std::string::npos);
    // One letter short of the word, so it is refused. The package is still in place after the
    // successful run, so its absence cannot be the cause.
    r = reco({"verif"});
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_NE(r.out.find("Input error!\n"), std::string::npos);
}

TEST_F(VerifyE2E, TheWorkFolderReachesTheShellAsOneParameter)
{
    // A device root whose name the shell would split and expand if it ever saw it as text.
    std::string parent = simdev::make_temp_dir("dwo_fota_quoting");
    // The space would split the path, $(...) would run a command and * would expand to file names.
    std::string odd_root = parent + "/dev $(touch pwned) *";
    simdev::make_dirs(odd_root + "/cache/dwo_fota");
    simdev::make_dirs(odd_root + "/etc_ro");
    simdev::write_text(odd_root + "/cache/dwo_fota/log_qel_reco", "old\n");
    simdev::write_text(odd_root + "/cache/dwo_fota/keep", "not a log\n");
    simdev::write_text(odd_root + "/etc_ro/dwo_version", "dwo_version=V1\n");
    simdev::write_bytes(odd_root + "/cache/dwo_fota/delta.package",
                        pkgfix::full("V1", {entry("rootfs", {1, 2})}));

    // Started directly rather than through reco(), so that DWO_FOTA_ROOT can name this root
    // instead of the fixture's.
    run_result r =
        simdev::run_program({DWO_FOTA_RECO_BIN, "verify"}, {"DWO_FOTA_ROOT=" + odd_root});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    // The old log must be gone and "keep" must survive, showing that the clearing reached this odd
    // folder and still matched by name.
    EXPECT_FALSE(simdev::exists(odd_root + "/cache/dwo_fota/log_qel_reco"));
    EXPECT_TRUE(simdev::exists(odd_root + "/cache/dwo_fota/keep"));
    EXPECT_TRUE(simdev::exists(odd_root + "/cache/dwo_fota/delta.package"));
    // touch would create the file in the shell's working directory, so both the parent folder and
    // the test's own directory are checked.
    EXPECT_FALSE(simdev::exists(parent + "/pwned"));
    EXPECT_FALSE(simdev::exists("pwned"));
    // This tree lies outside the fixture's device, so the test removes it. The EXPECT checks above
    // do not return early, so a failure still reaches this line.
    simdev::remove_tree(parent);
}

}  // namespace
