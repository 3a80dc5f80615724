// dwo_fota_pack for scripts: every --json output is one JSON object with the schema version and a
// verdict code (docs/json.md), on success and on error; and the rehearsal's own options: a cut
// past the last checkpoint, a cut at every checkpoint, a device laid out and left, a failure
// whose agent output is kept.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "json_lite.h"
#include "release_dir.h"
#include "release_pair.h"
#include "sim_device.h"

namespace {

using simdev::file_item;
using simdev::run_result;
using simdev::text_item;

class PackJson : public simdev::ReleasePair {
protected:
    PackJson() : ReleasePair("dwo_pack_json") {}

    void SetUp() override
    {
        ReleasePair::SetUp();
        const simdev::bytes cpuap = simdev::random_bytes(60000, 3);
        simdev::bytes cpuap2 = cpuap;
        cpuap2.insert(cpuap2.begin() + 3000, 40, 7);
        simdev::write_tree(old_rel, {text_item("rootfs/etc_ro/dwo_version", "dwo_version=R1\n"),
                                     text_item("rootfs/bin/app", "one\n", 0755),
                                     file_item("imagefs/ap_cpuap.bin", cpuap)});
        simdev::write_tree(new_rel, {text_item("rootfs/etc_ro/dwo_version", "dwo_version=R2\n"),
                                     text_item("rootfs/bin/app", "two\n", 0755),
                                     file_item("imagefs/ap_cpuap.bin", cpuap2)});
    }
    // Runs a command with --json: its standard output must be one JSON object of the schema,
    // naming the command.
    jsonl::value json_of(const std::vector<std::string> &args, int want_status) const
    {
        std::vector<std::string> a = args;
        a.push_back("--json");
        const run_result r = pack(a);
        EXPECT_EQ(r.exit_status, want_status) << r.out << r.err;
        jsonl::value v;
        std::string why;
        EXPECT_TRUE(jsonl::parse(r.out, &v, &why)) << why << "\n" << r.out;
        EXPECT_EQ(v.kind, jsonl::value::object_v);
        EXPECT_EQ(v["schema"].number, 2) << r.out;
        EXPECT_EQ(v["command"].text, args[0]) << r.out;
        EXPECT_EQ(v["verdict"]["code"].kind, jsonl::value::string_v) << r.out;
        EXPECT_FALSE(v["verdict"]["text"].text.empty()) << r.out;
        return v;
    }
};

TEST_F(PackJson, EveryCommandAnswersWithTheSchemaAndAVerdictCode)
{
    // delta: the rows of the summary.
    jsonl::value v =
        json_of({"delta", "--old", old_rel, "--new", new_rel, "-o", pkg, "--quiet"}, 0);
    EXPECT_EQ(v["verdict"]["code"].text, "ok");
    EXPECT_EQ(v["base_version"].text, "R1");
    EXPECT_EQ(v["target_version"].text, "R2");
    EXPECT_EQ(v["entries"].number, 2);
    bool cpuap_row = false;
    for (const jsonl::value &row : v["rows"].items) {
        cpuap_row = cpuap_row || (row["entry"].text == "cpuap" && row["written"].b &&
                                  !row["note"].text.empty() && row["old_size"].number == 60000);
    }
    EXPECT_TRUE(cpuap_row);

    // list: the agent's verdict, as a code.
    v = json_of({"list", pkg, "--version", "R1"}, 0);
    EXPECT_EQ(v["verdict"]["code"].text, "ok");
    EXPECT_EQ(v["version_matches"].b, true);
    v = json_of({"list", pkg, "--version", "R0"}, 1);
    EXPECT_EQ(v["verdict"]["code"].text, "version_mismatch");

    // validate: one code per entry.
    v = json_of({"validate", old_rel, new_rel, pkg}, 0);
    EXPECT_EQ(v["verdict"]["code"].text, "ok");
    std::vector<std::string> codes;
    for (const jsonl::value &e : v["entries"].items) {
        codes.push_back(e["name"].text + ":" + e["code"].text);
    }
    EXPECT_EQ(codes, (std::vector<std::string>{"manifest:checked_by_verify", "rootfs:equal",
                                               "cpuap:equal"}));

    // rehearse: the runs, the comparison, the verdict.
    v = json_of({"rehearse", old_rel, new_rel, pkg}, 0);
    EXPECT_EQ(v["verdict"]["code"].text, "equal");
    EXPECT_GE(v["runs"].items.size(), 2u);
    EXPECT_EQ(v["runs"].items[0]["label"].text, "verify");
    // Numbers both, as the agent writes them.
    EXPECT_EQ(v["runs"].items[0]["exit_status"].kind, jsonl::value::number_v);
    EXPECT_EQ(v["runs"].items[0]["update_status"].kind, jsonl::value::number_v)
        << v["runs"].items[0]["update_status"].text;
    EXPECT_EQ(v["runs"].items[0]["update_status"].number, 0);
    EXPECT_EQ(v["runs"].items.back()["update_status"].number, 2);
    EXPECT_FALSE(v["checks"].items.empty());
    EXPECT_EQ(v["log"].kind, jsonl::value::null_v);

    // A damaged package: list says why in a code.
    simdev::bytes b = simdev::read_bytes(pkg);
    b[b.size() / 2] ^= 0x55;
    const std::string bad = dir + "/bad.package";
    simdev::write_bytes(bad, b);
    v = json_of({"list", bad}, 1);
    EXPECT_EQ(v["verdict"]["code"].text, "checksum_mismatch");

    // Errors are JSON too, with the one line on standard error kept, and a code that names
    // the error.
    v = json_of({"delta", "--old", old_rel, "--new", old_rel, "-o", dir + "/empty.package"}, 2);
    EXPECT_EQ(v["verdict"]["code"].text, "refused");
    EXPECT_NE(v["verdict"]["text"].text.find("no entries"), std::string::npos);
    v = json_of({"validate", old_rel, new_rel, dir + "/missing.package"}, 2);
    EXPECT_EQ(v["verdict"]["code"].text, "cannot_read");
    v = json_of({"rehearse", old_rel, new_rel, pkg, "--cut", "999"}, 2);
    EXPECT_EQ(v["verdict"]["code"].text, "cut_out_of_range");
    v = json_of({"rehearse", old_rel, new_rel, pkg, "--bogus"}, 2);
    EXPECT_EQ(v["verdict"]["code"].text, "usage");
    v = json_of({"delta", "--old", dir + "/nope", "--new", new_rel, "-o", dir + "/x.package"}, 2);
    EXPECT_EQ(v["verdict"]["code"].text, "not_release_folder");
    v = json_of({"delta", "--old", old_rel, "--new", new_rel, "-o", new_rel + "/x.package"}, 2);
    EXPECT_EQ(v["verdict"]["code"].text, "output_refused");
}

TEST_F(PackJson, ListWithAnOldReleaseAnswersAsItsDeviceWould)
{
    ASSERT_EQ(pack({"delta", "--old", old_rel, "--new", new_rel, "-o", pkg, "--quiet"}).exit_status,
              0);
    // Without --old, the device is not asked.
    jsonl::value v = json_of({"list", pkg}, 0);
    EXPECT_FALSE(v.has("device"));
    // The old release's version is the one compared; its device accepts the unsigned package.
    v = json_of({"list", pkg, "--old", old_rel}, 0);
    EXPECT_EQ(v["version_matches"].b, true);
    EXPECT_EQ(v["device"]["accepted"].b, true);
    EXPECT_EQ(v["device"]["release"].text, old_rel);
    EXPECT_EQ(v["verdict"]["code"].text, "ok");
    v = json_of({"list", pkg, "--old", new_rel}, 1);
    EXPECT_EQ(v["verdict"]["code"].text, "version_mismatch");
    // A device that holds a key refuses the unsigned package, and says by which rule.
    ASSERT_EQ(pack({"keygen", "-o", dir + "/maker"}).exit_status, 0);
    simdev::write_bytes(old_rel + "/rootfs/etc_ro/dwo_fota_pubkey.pem",
                        simdev::read_bytes(dir + "/maker.pub"));
    v = json_of({"list", pkg, "--old", old_rel}, 1);
    EXPECT_EQ(v["verdict"]["code"].text, "device_refuses");
    EXPECT_EQ(v["device"]["accepted"].b, false);
    EXPECT_NE(v["verdict"]["text"].text.find("(rule: signature and digests)"), std::string::npos)
        << v["verdict"]["text"].text;
    EXPECT_EQ(v["device"]["text"].text, v["verdict"]["text"].text);
}

TEST_F(PackJson, ValidateNamesAPackageForAnotherBaseFirst)
{
    ASSERT_EQ(pack({"delta", "--old", old_rel, "--new", new_rel, "-o", pkg, "--quiet"}).exit_status,
              0);
    // The new release as the old one: another version, another image.
    run_result r = pack({"validate", new_rel, old_rel, pkg});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
              "validate: base mismatch: the package applies to version R1, " + new_rel +
                  " holds R2 (" + new_rel +
                  "/rootfs/etc_ro/dwo_version): a device holding it "
                  "refuses the package")
        << r.out;
    EXPECT_EQ(r.out.find("DIFFERS"), std::string::npos) << "nothing is applied:\n" << r.out;
    // Same version text, another image: the manifest's expected digest names it.
    const std::string other = dir + "/other";
    simdev::copy_tree(old_rel, other);
    simdev::write_bytes(other + "/imagefs/ap_cpuap.bin", simdev::random_bytes(60000, 9));
    r = pack({"validate", other, new_rel, pkg});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out.rfind("validate: base mismatch: the package expects cpuap (/mnt/imagefs/"
                          "ap_cpuap.bin) of 60000 bytes",
                          0),
              0u)
        << r.out;
    jsonl::value v = json_of({"validate", other, new_rel, pkg}, 1);
    EXPECT_EQ(v["verdict"]["code"].text, "base_mismatch");
    ASSERT_EQ(v["mismatches"].items.size(), 1u);
}

TEST_F(PackJson, RehearseCutsAtEveryCheckpointAndRefusesOnePastTheLast)
{
    ASSERT_EQ(pack({"delta", "--old", old_rel, "--new", new_rel, "-o", pkg, "--quiet"}).exit_status,
              0);
    run_result r = pack({"rehearse", old_rel, new_rel, pkg, "--cut", "all"});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    // "without a cut: ... (N checkpoints)", then one line per cut and the summary.
    const size_t at = r.out.find(" checkpoints)\n");
    ASSERT_NE(at, std::string::npos) << r.out;
    const size_t open = r.out.rfind('(', at);
    const long n = std::stol(r.out.substr(open + 1, at - open - 1));
    ASSERT_GE(n, 6) << r.out;
    for (long k = 1; k <= n; ++k) {
        const std::string line =
            "rehearse: cut " + std::to_string(k) + "/" + std::to_string(n) + " at ";
        const size_t p = r.out.find(line);
        ASSERT_NE(p, std::string::npos) << line << "\n" << r.out;
        const std::string rest = r.out.substr(p, r.out.find('\n', p) - p);
        EXPECT_NE(rest.find(": every file, image and partition equals the new release"),
                  std::string::npos)
            << rest;
    }
    EXPECT_NE(r.out.find("rehearse: --cut all: " + std::to_string(n) + " of " + std::to_string(n) +
                         " cuts end with every file, image and partition "
                         "equal to the new release"),
              std::string::npos)
        << r.out;

    // One past the last checkpoint is an error that says how many there are; the last is not.
    r = pack({"rehearse", old_rel, new_rel, pkg, "--cut", std::to_string(n + 1)});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_NE(r.err.find("--cut " + std::to_string(n + 1) +
                         " is past the last checkpoint: this "
                         "rehearsal has " +
                         std::to_string(n)),
              std::string::npos)
        << r.err;
    // The error stands alone: no line of a rehearsal that does not count.
    EXPECT_EQ(r.out, "");
    r = pack({"rehearse", old_rel, new_rel, pkg, "--cut", std::to_string(n)});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;

    jsonl::value v = json_of({"rehearse", old_rel, new_rel, pkg, "--cut", "all"}, 0);
    EXPECT_EQ(v["verdict"]["code"].text, "equal");
    EXPECT_EQ(v["checkpoints"].number, n);
    ASSERT_EQ(v["cuts"].items.size(), static_cast<size_t>(n));
    for (const jsonl::value &c : v["cuts"].items) {
        EXPECT_EQ(c["verdict"]["code"].text, "equal") << c["cut"].number;
        // The checkpoint is its number, as for one cut, and the name is beside it.
        EXPECT_EQ(c["checkpoint"].kind, jsonl::value::number_v);
        EXPECT_EQ(c["checkpoint"].number, c["cut"].number);
        EXPECT_FALSE(c["name"].text.empty());
    }
    jsonl::value one = json_of({"rehearse", old_rel, new_rel, pkg, "--cut", "1"}, 0);
    EXPECT_EQ(one["cut"]["checkpoint"].kind, jsonl::value::number_v);
    EXPECT_EQ(one["cut"]["checkpoint"].number, 1);
    EXPECT_EQ(one["cut"]["name"].text, v["cuts"].items[0]["name"].text);
}

TEST_F(PackJson, RehearseLaysOutOnlyOrKeepsTheOutputOfAFailure)
{
    ASSERT_EQ(pack({"delta", "--old", old_rel, "--new", new_rel, "-o", pkg, "--quiet"}).exit_status,
              0);
    // --layout-only: the old release's device with the package in place, nothing run.
    const std::string dev = dir + "/dev";
    run_result r = pack({"rehearse", old_rel, pkg, "--layout-only", dev});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(simdev::read_bytes(dev + "/cache/dwo_fota/delta.package"), simdev::read_bytes(pkg));
    EXPECT_EQ(simdev::read_bytes(dev + "/mnt/imagefs/ap_cpuap.bin"),
              simdev::read_bytes(old_rel + "/imagefs/ap_cpuap.bin"));
    EXPECT_EQ(simdev::read_text(dev + "/bin/app"), "one\n");
    EXPECT_FALSE(simdev::exists(dev + "/cache/dwo_fota/update_status"));
    EXPECT_FALSE(simdev::exists(dev + "/platform.trace"));

    // An agent that fails: its output is shown and kept without --keep.
    const std::string agent = dir + "/agent.sh";
    simdev::write_text(agent, "#!/bin/sh\necho \"agent ran $1 and gave up\"\nexit 3\n");
    ASSERT_EQ(chmod(agent.c_str(), 0755), 0);
    r = pack({"rehearse", old_rel, new_rel, pkg, "--agent", agent});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.out.find("  | agent ran verify and gave up\n"), std::string::npos) << r.out;
    const std::string kept = "rehearse: the agent's output is kept in ";
    const size_t p = r.out.find(kept);
    ASSERT_NE(p, std::string::npos) << r.out;
    const std::string log = r.out.substr(p + kept.size(), r.out.find('\n', p) - p - kept.size());
    EXPECT_NE(simdev::read_text(log).find("agent ran verify and gave up"), std::string::npos);
    unlink(log.c_str());
}

}  // namespace
