// The faults a release engineer met with dwo_fota_pack, one case each, run through the binary:
// a package for the wrong version, misspelt layout names, empty packages, hard links, modes and
// attributes the records cannot carry, late output checks, the other package layout, and the
// command-line conventions. Where the fault was a wrong result on the device, `rehearse` runs
// the update on a simulated device and compares it with the new release.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "release_dir.h"
#include "release_pair.h"
#include "sim_device.h"

namespace {

using simdev::bytes;
using simdev::file_item;
using simdev::run_result;
using simdev::text_item;

class PackFaults : public simdev::ReleasePair {
protected:
    PackFaults() : ReleasePair("dwo_pack_faults") {}

    // Two small releases: a version file each, a changed program, a changed image.
    void base_releases()
    {
        simdev::remove_tree(old_rel);
        simdev::remove_tree(new_rel);
        const bytes app = simdev::random_bytes(20000, 1);
        bytes app2 = app;
        app2[100] ^= 1;
        const bytes cpuap = simdev::random_bytes(60000, 2);
        bytes cpuap2 = cpuap;
        cpuap2.insert(cpuap2.begin() + 3000, 40, 7);
        simdev::write_tree(
            old_rel,
            {text_item("rootfs/etc_ro/dwo_version", "dwo_version=MDM_R1.0.3\n"),
             file_item("rootfs/bin/app", app, 0755), file_item("imagefs/ap_cpuap.bin", cpuap)});
        simdev::write_tree(
            new_rel,
            {text_item("rootfs/etc_ro/dwo_version", "dwo_version=MDM_R1.0.4\n"),
             file_item("rootfs/bin/app", app2, 0755), file_item("imagefs/ap_cpuap.bin", cpuap2)});
    }
};

void hard_link(const std::string &from, const std::string &to)
{
    ASSERT_EQ(link(from.c_str(), to.c_str()), 0) << to;
}

TEST_F(PackFaults, EachFaultIsCaughtOrFixed)
{
    const std::vector<std::string> delta = {"delta", "--old", "OLD", "--new", "NEW", "-o", "PKG"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> a = delta;
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    // A folder that already holds a file of someone else's.
    auto occupied = [&](const std::string &name) {
        simdev::make_dirs(dir + "/" + name);
        simdev::write_text(dir + "/" + name + "/notes.txt", "mine\n");
    };
    // A fresh maker's key pair in DIR, its public half in the old release (and the new one).
    auto plant_key = [&](bool in_new) {
        simdev::remove_tree(dir + "/maker.key");
        simdev::remove_tree(dir + "/maker.pub");
        ASSERT_EQ(pack({"keygen", "-o", "DIR/maker"}).exit_status, 0);
        for (const std::string &rel : {old_rel, in_new ? new_rel : std::string()}) {
            if (!rel.empty()) {
                simdev::write_bytes(rel + "/rootfs/etc_ro/dwo_fota_pubkey.pem",
                                    simdev::read_bytes(dir + "/maker.pub"));
            }
        }
    };
    struct fault {
        const char *what;
        std::function<void()> setup;                 // after base_releases()
        std::vector<std::vector<std::string>> runs;  // the last run is checked
        int exit_status;
        std::string needle;  // in standard output (exit 0 or 1) or error (exit 2)
        bool package_written;
    };
    const fault cases[] = {
        {"--version that differs from the old release's version file",
         [] {},
         {with({"--version", "MDM_R1.0.2"})},
         2,
         "dwo_fota_pack: delta: --version MDM_R1.0.2 differs from the old release's version "
         "MDM_R1.0.3",
         false},
        {"an output inside the new release (it would travel as a file of the new tree)",
         [] {},
         {{"delta", "--old", "OLD", "--new", "NEW", "-o", "NEW/delta.package"}},
         2,
         "delta.package lies inside the release folder",
         false},
        {"an output that is a file of the old release",
         [] {},
         {{"delta", "--old", "OLD", "--new", "NEW", "-o", "OLD/rootfs/etc_ro/dwo_version"}},
         2,
         "dwo_version lies inside the release folder",
         false},
        {"an output inside a release reached through a link",
         [&] { ASSERT_EQ(symlink(new_rel.c_str(), (dir + "/current").c_str()), 0); },
         {{"delta", "--old", "OLD", "--new", "NEW", "-o", "DIR/current/rootfs/x.package"}},
         2,
         "x.package lies inside the release folder",
         false},
        {"a mistyped old folder is named before any version question",
         [] {},
         {{"delta", "--old", "DIR/nope", "--new", "NEW", "-o", "PKG"}},
         2,
         "nope is not a release folder",
         false},
        {"validate: an unsigned package for a release whose device holds a key",
         [&] { plant_key(true); },
         {delta, {"validate", "OLD", "NEW", "PKG"}},
         1,
         "refuses the package at verify: ",
         true},
        {"validate: a package below the old release's security version",
         [&] { simdev::write_text(old_rel + "/rootfs/etc_ro/dwo_security_version", "5\n"); },
         {with({"--allow-downgrade"}), {"validate", "OLD", "NEW", "PKG"}},
         1,
         "below the installed release's 5: no rollback (rule: release)",
         true},
        {"validate: an old release without a version file",
         [&] { ASSERT_EQ(unlink((old_rel + "/rootfs/etc_ro/dwo_version").c_str()), 0); },
         {with({"--version", "MDM_R1.0.3"}), {"validate", "OLD", "NEW", "PKG"}},
         1,
         "no dwo_version= line in /etc_ro/dwo_version to check the package's version against "
         "(rule: installed version)",
         true},
        {"list --old: an unsigned package for a release whose device holds a key",
         [&] { plant_key(false); },
         {delta, {"list", "PKG", "--old", "OLD"}},
         1,
         "refuses the package at verify: ",
         true},
        {"list --old: the same package signed by the release's key passes",
         [&] { plant_key(false); },
         {with({"--sign", "DIR/maker.key"}), {"list", "PKG", "--old", "OLD"}},
         0,
         "accepts the package at verify",
         true},
        {"list --old: an old release without a version file",
         [&] { ASSERT_EQ(unlink((old_rel + "/rootfs/etc_ro/dwo_version").c_str()), 0); },
         {with({"--version", "MDM_R1.0.3"}), {"list", "PKG", "--old", "OLD"}},
         1,
         "(rule: installed version)",
         true},
        {"list --old: a package for another version than the release's",
         [&] {
             simdev::write_tree(dir + "/other",
                                {text_item("rootfs/etc_ro/dwo_version", "dwo_version=MDM_R1.0.2\n")});
         },
         {delta, {"list", "PKG", "--old", "DIR/other"}},
         1,
         "differs from \"MDM_R1.0.2\"",
         true},
        {"list --old: a mistyped folder",
         [] {},
         {delta, {"list", "PKG", "--old", "DIR/nope"}},
         2,
         "nope is not a release folder",
         true},
        {"validate: a mistyped folder",
         [] {},
         {{"validate", "DIR/nope", "NEW", "PKG"}},
         2,
         "nope is not a release folder",
         false},
        {"rehearse --keep into a folder that holds files",
         [&] { occupied("kept"); },
         {delta, {"rehearse", "OLD", "NEW", "PKG", "--keep", "DIR/kept"}},
         2,
         "kept is not an empty folder",
         true},
        {"validate --keep into a folder that holds files",
         [&] { occupied("kept"); },
         {delta, {"validate", "OLD", "NEW", "PKG", "--keep", "DIR/kept"}},
         2,
         "kept is not an empty folder",
         true},
        {"rehearse --layout-only into a folder that holds files",
         [&] { occupied("dev"); },
         {delta, {"rehearse", "OLD", "PKG", "--layout-only", "DIR/dev"}},
         2,
         "dev is not an empty folder",
         true},
        {"list of a folder", [] {}, {{"list", "OLD"}}, 2, "old is a folder, not a package", false},
        {"the version is read from the old release",
         [] {},
         {delta, {"list", "PKG"}},
         0,
         "version:    \"MDM_R1.0.3\"",
         true},
        {"an image file named like no partition's",
         [&] {
             simdev::write_bytes(new_rel + "/imagefs/ap_cpuap.img", {1, 2, 3});
         },
         {delta},
         2,
         "ap_cpuap.img: no partition has this image file (did you mean ap_cpuap.bin?)",
         false},
        {"a misspelt image folder",
         [&] {
             for (const std::string &r : {old_rel, new_rel}) {
                 ASSERT_EQ(rename((r + "/imagefs").c_str(), (r + "/imgfs").c_str()), 0);
             }
         },
         {delta},
         2,
         "imgfs: no part of the release layout is named so (did you mean imagefs?)",
         false},
        {"two identical releases",
         [&] {
             simdev::remove_tree(new_rel);
             simdev::copy_tree(old_rel, new_rel);
         },
         {delta},
         2,
         "the package would have no entries",
         false},
        {"two identical releases, an empty package asked for",
         [&] {
             simdev::remove_tree(new_rel);
             simdev::copy_tree(old_rel, new_rel);
         },
         {with({"--allow-empty"}), {"list", "PKG"}},
         0,
         "filetotal:  1\n  #    name                 type             size     offset image_size "
         "file_count  bounds\n  0    manifest             manifest",
         true},
        {"one changed name of a hard-linked pair",
         [&] {
             simdev::write_text(old_rel + "/rootfs/bin/a", "shared content\n");
             hard_link(old_rel + "/rootfs/bin/a", old_rel + "/rootfs/bin/b");
             simdev::write_text(new_rel + "/rootfs/bin/a", "new content of a\n");
             simdev::write_text(new_rel + "/rootfs/bin/b", "shared content\n");
         },
         {delta, {"rehearse", "OLD", "NEW", "PKG"}},
         0,
         "every file, image and partition equals the new release",
         true},
        {"both changed names of a hard-linked pair",
         [&] {
             simdev::write_text(old_rel + "/rootfs/bin/a", "shared content\n");
             hard_link(old_rel + "/rootfs/bin/a", old_rel + "/rootfs/bin/b");
             simdev::write_text(new_rel + "/rootfs/bin/a", "new content of a\n");
             simdev::write_text(new_rel + "/rootfs/bin/b", "new content of b, longer\n");
         },
         {delta, {"rehearse", "OLD", "NEW", "PKG"}},
         0,
         "every file, image and partition equals the new release",
         true},
        {"a folder losing its set-group-ID bit",
         [&] {
             simdev::make_dirs(old_rel + "/rootfs/srv");
             simdev::make_dirs(new_rel + "/rootfs/srv");
             chmod((old_rel + "/rootfs/srv").c_str(), 02775);
             chmod((new_rel + "/rootfs/srv").c_str(), 0775);
         },
         {delta},
         2,
         "/srv: the folder loses its set-group-ID bit (2775 -> 775)",
         false},
        {"an output that cannot be written, reported before any work",
         [] {},
         {{"delta", "--old", "OLD", "--new", "NEW", "-o", "DIR/no/such/folder/p"}},
         2,
         "dwo_fota_pack: delta: cannot write DIR/no/such/folder/p: No such file or directory\n",
         false},
        {"split of a full-layout package",
         [] {},
         {delta, {"split", "PKG", "DIR/parts"}},
         2,
         "holds a full-layout package; split takes compact-layout packages apart",
         true},
        {"extract of a compact-layout package",
         [&] { simdev::write_text(dir + "/a", "abc"); },
         {{"create", "--compact", "-o", "PKG", "a=DIR/a"}, {"extract", "PKG", "DIR/parts"}},
         2,
         "holds a compact-layout package; extract takes full-layout packages apart",
         true},
        {"list of a compact-layout package",
         [&] { simdev::write_text(dir + "/a", "abc"); },
         {{"create", "--compact", "-o", "PKG", "a=DIR/a"}, {"list", "PKG"}},
         0,
         "layout:     compact",
         true},
        {"--version", [] {}, {{"--version"}}, 0, "dwo_fota_pack ", false},
        {"help delta", [] {}, {{"help", "delta"}}, 0, "usage: dwo_fota_pack delta", false},
        {"--opt=value", [] {}, {{"delta", "--old=OLD", "--new=NEW", "--output=PKG"}}, 0, "", true},
        {"validate: every entry applied on the host gives the new release",
         [] {},
         {delta, {"validate", "OLD", "NEW", "PKG"}},
         0,
         "validate: every entry gives the new release",
         true},
        {"a power cut in the middle of the rehearsal",
         [] {},
         {delta, {"rehearse", "OLD", "NEW", "PKG", "--cut", "2"}},
         0,
         "power cut at checkpoint 2",
         true},
        {"a deliberately wrong package, validated",
         [&] {
             simdev::copy_tree(new_rel, dir + "/other");
             simdev::write_text(dir + "/other/rootfs/bin/app", "not the new program\n");
         },
         {{"delta", "--old", "OLD", "--new", "DIR/other", "-o", "PKG"},
          {"validate", "OLD", "NEW", "PKG"}},
         1,
         "rootfs           DIFFERS: rootfs (the root file system): 1 differences: /bin/app: "
         "content differs",
         true},
        {"an owner change for an agent without owner records",
         [&] {
             // Run as root (as CI does): the new release gives the program another owner.
             EXPECT_EQ(chown((new_rel + "/rootfs/bin/app").c_str(), 1000, 1001), 0);
         },
         {delta},
         2,
         "/bin/app: owner 0:0 -> 1000:1001; the agent does not read owner records (capability "
         "links)",
         false},
        {"a deliberately wrong package",
         [&] {
             // Built for a release with another program; rehearsed against the new one.
             simdev::copy_tree(new_rel, dir + "/other");
             simdev::write_text(dir + "/other/rootfs/bin/app", "not the new program\n");
         },
         {{"delta", "--old", "OLD", "--new", "DIR/other", "-o", "PKG"},
          {"rehearse", "OLD", "NEW", "PKG"}},
         1,
         "DIFFERS rootfs (the root file system): 1 differences: /bin/app: content differs",
         true},
    };
    for (const fault &c : cases) {
        SCOPED_TRACE(c.what);
        base_releases();
        simdev::remove_tree(pkg);
        simdev::remove_tree(dir + "/parts");
        simdev::remove_tree(dir + "/other");
        c.setup();
        run_result r;
        for (const std::vector<std::string> &args : c.runs) {
            r = pack(args);
        }
        EXPECT_EQ(r.exit_status, c.exit_status) << r.out << r.err;
        std::string needle = c.needle;
        for (size_t at = needle.find("DIR"); at != std::string::npos; at = needle.find("DIR")) {
            needle.replace(at, 3, dir);
        }
        if (needle.back() == '\n') {
            EXPECT_EQ(r.err, needle);  // alone: nothing was done before the check
            needle.pop_back();
        }
        const std::string &where = c.exit_status == 2 ? r.err : r.out;
        EXPECT_NE(where.find(needle), std::string::npos) << r.out << r.err;
        if (c.exit_status == 2) {
            // Every error is one line, the last one, with the tool's name first; progress lines
            // may come before it.
            std::vector<std::string> lines;
            for (size_t at = 0; at < r.err.size();) {
                const size_t end = r.err.find('\n', at);
                lines.push_back(r.err.substr(at, end - at));
                at = end == std::string::npos ? r.err.size() : end + 1;
            }
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back().rfind("dwo_fota_pack: ", 0), 0u) << r.err;
            EXPECT_NE(lines.back().find(needle), std::string::npos) << r.err;
            EXPECT_EQ(std::count_if(
                          lines.begin(), lines.end(),
                          [](const std::string &l) { return l.rfind("dwo_fota_pack:", 0) == 0; }),
                      1)
                << r.err;
            EXPECT_FALSE(simdev::exists(dir + "/parts")) << "something was written";
        }
        EXPECT_EQ(simdev::exists(pkg), c.package_written);
        for (const std::string &p : simdev::tree_paths(dir)) {
            EXPECT_EQ(p.find(".tmp"), std::string::npos) << p;
        }
    }
}

// Out of memory is one error line and exit status 2, with nothing left behind: no package, no
// temporary file beside it. The address space is limited with ulimit -v, which a sanitizer
// build cannot run under (it reserves terabytes of shadow memory at start).
TEST_F(PackFaults, OutOfMemoryIsOneErrorAndLeavesNothing)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "ulimit -v and AddressSanitizer do not go together";
#endif
#if defined(__arm__)
    // The 32-bit ARM suite runs under qemu-arm, whose own buffers the limit would cut.
    GTEST_SKIP() << "ulimit -v would limit the user-mode emulator, not only the tool";
#endif
    const bytes image = simdev::random_bytes(48u << 20, 11);
    bytes image2 = image;
    image2[1000] ^= 1;
    simdev::write_tree(old_rel, {text_item("rootfs/etc_ro/dwo_version", "dwo_version=R1\n"),
                                 file_item("imagefs/ap_cpuap.bin", image)});
    simdev::write_tree(new_rel, {text_item("rootfs/etc_ro/dwo_version", "dwo_version=R2\n"),
                                 file_item("imagefs/ap_cpuap.bin", image2)});
    const run_result r = simdev::run_program(
        {"/bin/sh", "-c", "ulimit -v 90000 && exec \"$0\" \"$@\"", DWO_FOTA_PACK_BIN, "delta",
         "--old", old_rel, "--new", new_rel, "-o", pkg, "--quiet", "--jobs", "1"});
    EXPECT_EQ(r.exit_status, 2) << r.err;
    EXPECT_NE(r.err.find("dwo_fota_pack: delta: out of memory"), std::string::npos) << r.err;
    EXPECT_FALSE(simdev::exists(pkg));
    for (const std::string &p : simdev::tree_paths(dir)) {
        EXPECT_EQ(p.find(".tmp"), std::string::npos) << p;
    }
}

// A key that cannot be read is an error before anything is listed: a listing followed by an
// error would read like a verdict.
TEST_F(PackFaults, ListChecksItsKeyBeforeListing)
{
    base_releases();
    ASSERT_EQ(pack({"delta", "--old", "OLD", "--new", "NEW", "-o", "PKG", "--quiet"}).exit_status,
              0);
    simdev::write_text(dir + "/maker.pub", "not a key\n");
    const run_result r = pack({"list", "PKG", "--key", "DIR/maker.pub"});
    EXPECT_EQ(r.exit_status, 2) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("dwo_fota_pack: list: ", 0), 0u) << r.err;
}

TEST_F(PackFaults, ExtendedAttributesAreRefusedNotDropped)
{
    base_releases();
    const std::string file = new_rel + "/rootfs/bin/app";
    if (setxattr(file.c_str(), "user.dwo_test", "1", 1, 0) != 0) {
        GTEST_SKIP() << "the temporary folder's file system keeps no user attributes";
    }
    run_result r = pack({"delta", "--old", "OLD", "--new", "NEW", "-o", "PKG"});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_NE(r.err.find("/bin/app: extended attributes (user.dwo_test) set; the file records "
                         "cannot carry them"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(simdev::exists(pkg));
}

TEST_F(PackFaults, StreamOutputsGoToStandardOutput)
{
    base_releases();
    run_result r = pack({"delta", "--old", "OLD", "--new", "NEW", "-o", "-", "--quiet"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    ASSERT_GE(r.out.size(), 68u);
    EXPECT_EQ(r.out.substr(0, 4), std::string("\x88\x55\xaa\x55", 4));
    EXPECT_FALSE(simdev::exists("-"));
    simdev::write_bytes(pkg, bytes(r.out.begin(), r.out.end()));
    EXPECT_EQ(pack({"list", "PKG"}).exit_status, 0);

    // list for scripts and the decoded records: types, the manifest, checksums in hexadecimal.
    r = pack({"list", "PKG", "--json", "--files"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    for (const char *part :
         {"{\"schema\": 2, \"command\": \"list\", \"package\": ", "\"layout\": \"full\"",
          "\"version\": \"MDM_R1.0.3\"", "{\"name\": \"manifest\", \"type\": \"manifest\"",
          "{\"name\": \"cpuap\", \"type\": \"patch\"",
          "\"records\": [{\"op\": \"modify\", \"path\": \"/bin/app\", \"mode\": \"755\"",
          "\"manifest\": {\"present\": true", "\"target_version\": \"MDM_R1.0.4\"",
          "\"verdict\": {\"code\": \"ok\", \"text\": \"ok\"}}\n"}) {
        EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
    }
    r = pack({"list", "PKG", "--files"});
    // Operation, mode, data length (the patch), old size, old and new checksums, path, and the
    // patch's format.
    EXPECT_NE(r.out.find("       modify     755 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("      20000 0xffd911b7 0xffd911b8  /bin/app  (patch: bsdiff40)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("crc:        0x"), std::string::npos) << r.out;
    // A changed file that travels whole is named as a replacement, not as an added file.
    EXPECT_NE(r.out.find("       replace    644 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  /etc_ro/dwo_version\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("       add "), std::string::npos) << r.out;

    // The generator's progress on a large input, and none with --quiet.
    simdev::write_bytes(dir + "/a", simdev::random_bytes(6 << 20, 3));
    simdev::write_bytes(dir + "/b", simdev::random_bytes(6 << 20, 4));
    r = pack({"diff", "DIR/a", "DIR/b", "-"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out.substr(0, 8), "BSDIFF40");
    EXPECT_NE(r.err.find("diff: 100%"), std::string::npos) << r.err;
    r = pack({"diff", "DIR/a", "DIR/b", "DIR/p", "--quiet"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
}

// The agent's progress file after a whole update: the last command, finished, every entry byte
// of its list done; never a temporary file left beside it.
TEST_F(PackFaults, TheAgentLeavesItsProgressFileComplete)
{
    base_releases();
    ASSERT_EQ(pack({"delta", "--old", "OLD", "--new", "NEW", "-o", "PKG", "--quiet"}).exit_status,
              0);
    run_result r = pack({"rehearse", "OLD", "NEW", "PKG", "--keep", "DIR/dev"});
    ASSERT_EQ(r.exit_status, 0) << r.out;
    const std::string text = simdev::read_text(dir + "/dev/cache/dwo_fota/progress");
    EXPECT_EQ(text.rfind("command=update_system\npartition=cpuap\nstep=finished\n", 0), 0u) << text;
    const size_t done = text.find("bytes_done=");
    const size_t total = text.find("bytes_total=");
    ASSERT_NE(done, std::string::npos);
    ASSERT_NE(total, std::string::npos);
    const long d = atol(text.c_str() + done + 11);
    EXPECT_GT(d, 0);
    EXPECT_EQ(d, atol(text.c_str() + total + 12)) << text;
    EXPECT_FALSE(simdev::exists(dir + "/dev/cache/dwo_fota/progress.dwo-tmp"));
}

// The reference update script of docs/integrator.md on a simulated device holding the old
// release (laid out by rehearse with an agent that does nothing): "start" verifies and starts
// the system update, each "boot" goes on, until the update is done and then cleared.
TEST_F(PackFaults, TheReferenceUpdateScriptTakesTheDeviceToTheNewRelease)
{
    base_releases();
    ASSERT_EQ(pack({"delta", "--old", "OLD", "--new", "NEW", "-o", "PKG", "--quiet"}).exit_status,
              0);
    EXPECT_EQ(pack({"rehearse", "OLD", "NEW", "PKG", "--agent", "/bin/true", "--keep", "DIR/dev"})
                  .exit_status,
              1);  // nothing happened on it: the device still holds the old release
    const std::string dev = dir + "/dev";
    const std::vector<std::string> env = {"DWO_FOTA_ROOT=" + dev,
                                          std::string("DWO_FOTA_AGENT=") + DWO_FOTA_RECO_BIN};
    const std::string script = std::string(DWO_SOURCE_DIR) + "/scripts/dwo_fota_update.sh";
    run_result r = simdev::run_program({"/bin/sh", script, "start"}, env);
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    std::vector<std::string> seen;
    for (int boot = 0; boot < 4; ++boot) {
        seen.push_back(simdev::read_text(dev + "/cache/dwo_fota/update_status"));
        r = simdev::run_program({"/bin/sh", script, "boot"}, env);
        EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    }
    EXPECT_EQ(seen[0].substr(0, 1), "0");  // verified; the mirror copy asked for
    EXPECT_EQ(seen[1].substr(0, 1), "2");  // the second update_system run finished it
    EXPECT_EQ(simdev::read_text(dev + "/cache/dwo_fota/update_status").substr(0, 1), "6");
    EXPECT_EQ(simdev::read_text(dev + "/etc_ro/dwo_version"), "dwo_version=MDM_R1.0.4\n");
    EXPECT_EQ(simdev::read_bytes(dev + "/mnt/imagefs/ap_cpuap.bin"),
              simdev::read_bytes(new_rel + "/imagefs/ap_cpuap.bin"));
    EXPECT_EQ(simdev::read_bytes(dev + "/bin/app"),
              simdev::read_bytes(new_rel + "/rootfs/bin/app"));
}

}  // namespace

// Links travel only to an agent whose capability file names "links"; the package then
// requires it, and validate and rehearse find every link as the new release has it.
TEST_F(PackFaults, LinksTravelToAnAgentThatReadsThem)
{
    base_releases();
    const std::string o = old_rel + "/rootfs";
    const std::string n = new_rel + "/rootfs";
    simdev::write_text(n + "/bin/hl_app", "new applet host\n");
    simdev::make_dirs(o + "/lib");
    simdev::make_dirs(n + "/lib");
    simdev::write_text(o + "/lib/libfoo.so.1", "foo 1\n");
    simdev::write_text(n + "/lib/libfoo.so.2", "foo 2\n");
    ASSERT_EQ(symlink("app", (o + "/bin/sh").c_str()), 0);
    ASSERT_EQ(symlink("hl_app", (n + "/bin/sh").c_str()), 0);        // re-pointed
    ASSERT_EQ(symlink("app", (n + "/bin/ls").c_str()), 0);           // added
    ASSERT_EQ(symlink("libfoo.so.1", (o + "/lib/libfoo.so").c_str()), 0);
    ASSERT_EQ(symlink("libfoo.so.2", (n + "/lib/libfoo.so").c_str()), 0);
    ASSERT_EQ(symlink("app", (o + "/bin/gone").c_str()), 0);         // removed
    simdev::write_text(o + "/bin/was_file", "a file\n");               // a link replacing a file
    ASSERT_EQ(symlink("/bin/app", (n + "/bin/was_file").c_str()), 0);

    // Without the capability the links are refused, as before.
    run_result r = pack({"delta", "--old", "OLD", "--new", "NEW", "-o", "PKG"});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_NE(r.err.find("/bin/ls: an added symbolic link (-> app)"), std::string::npos) << r.err;
    EXPECT_FALSE(simdev::exists(pkg));

    const std::string caps = "# capabilities\nlinks\n";
    simdev::write_text(o + "/etc_ro/dwo_fota_features", caps);
    simdev::write_text(n + "/etc_ro/dwo_fota_features", caps);
    r = pack({"delta", "--old", "OLD", "--new", "NEW", "-o", "PKG"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    r = pack({"list", "PKG", "--files"});
    EXPECT_NE(r.out.find("/bin/sh -> hl_app\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("/lib/libfoo.so -> libfoo.so.2\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("       link "), std::string::npos) << r.out;
    r = pack({"list", "PKG", "--json"});
    EXPECT_NE(r.out.find("\"requires\": [\"links\"]"), std::string::npos) << r.out;
    r = pack({"validate", "OLD", "NEW", "PKG"});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    r = pack({"rehearse", "OLD", "NEW", "PKG"});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
}

// Owners, set-ID modes and a file capability travel from the release trees to an agent that
// reads owner and attribute records: a new file of a service user, an owner change, a set-user-ID
// program, a folder that loses its set-group-ID bit, a link of another owner, a program that gets
// security.capability and one that keeps it while its content changes (written anew, it would
// lose it). validate and rehearse find every path as the new release has it; an agent of the
// releases before these records refuses the package at verify, naming what it lacks.
TEST_F(PackFaults, OwnersModesAndCapabilitiesTravelToAnAgentThatReadsThem)
{
    base_releases();
    const std::string o = old_rel + "/rootfs";
    const std::string n = new_rel + "/rootfs";
    const std::string cap = std::string("\x01\x00\x00\x02\x00\x04\x00\x00", 8) + std::string(12, '\0');
    for (const std::string &r : {o, n}) {
        simdev::make_dirs(r + "/var/spool");
        simdev::make_dirs(r + "/srv");
        simdev::write_text(r + "/bin/ping", "ping 1\n");
        simdev::write_text(r + "/bin/httpd", "httpd 1\n");
    }
    simdev::write_text(n + "/bin/httpd", "httpd 2, a little longer\n");
    ASSERT_EQ(chmod((o + "/var/spool").c_str(), 02775), 0);
    ASSERT_EQ(chown((o + "/var/spool").c_str(), 0, 50), 0);
    ASSERT_EQ(chown((n + "/var/spool").c_str(), 0, 50), 0);
    ASSERT_EQ(chmod((n + "/var/spool").c_str(), 0775), 0);          // loses set-group-ID
    simdev::write_text(n + "/srv/data.txt", "service data\n");      // new, of a service user
    ASSERT_EQ(chown((n + "/srv/data.txt").c_str(), 1000, 1001), 0);
    ASSERT_EQ(symlink("data.txt", (n + "/srv/current").c_str()), 0);
    ASSERT_EQ(lchown((n + "/srv/current").c_str(), 1000, 1001), 0);
    ASSERT_EQ(chown((n + "/bin/app").c_str(), 33, 33), 0);          // owner change and content
    ASSERT_EQ(chmod((n + "/bin/app").c_str(), 0755), 0);
    simdev::write_text(n + "/bin/su", "su\n");                      // set-user-ID program
    ASSERT_EQ(chmod((n + "/bin/su").c_str(), 04755), 0);
    ASSERT_EQ(setxattr((n + "/bin/ping").c_str(), "security.capability", cap.data(), cap.size(), 0),
              0);
    for (const std::string &r : {o, n}) {
        ASSERT_EQ(
            setxattr((r + "/bin/httpd").c_str(), "security.capability", cap.data(), cap.size(), 0),
            0);
    }

    // An agent whose capability file names neither: each change refused, by path.
    run_result r = pack({"delta", "--old", "OLD", "--new", "NEW", "-o", "PKG"});
    EXPECT_EQ(r.exit_status, 2);
    for (const char *needle :
         {"/srv/data.txt: owner 0:0 (a new entry) -> 1000:1001; the agent does not read owner "
          "records (capability links)",
          "/bin/app: owner 0:0 -> 33:33", "/var/spool: the folder loses its set-group-ID bit",
          "/bin/ping: extended attributes (security.capability) set; the file records cannot "
          "carry them (capability xattrs)"}) {
        EXPECT_NE(r.err.find(needle), std::string::npos) << needle << "\n" << r.err;
    }
    EXPECT_FALSE(simdev::exists(pkg));
    // With links alone, the file that keeps its capability but is written anew is refused.
    for (const std::string &rel : {old_rel, new_rel}) {
        simdev::write_text(rel + "/rootfs/etc_ro/dwo_fota_features", "links\n");
    }
    ASSERT_EQ(removexattr((n + "/bin/ping").c_str(), "security.capability"), 0);
    r = pack({"delta", "--old", "OLD", "--new", "NEW", "-o", "PKG"});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_NE(r.err.find("/bin/httpd: written anew, which drops its extended attributes "
                         "(security.capability); the agent does not read attribute records"),
              std::string::npos)
        << r.err;
    ASSERT_EQ(setxattr((n + "/bin/ping").c_str(), "security.capability", cap.data(), cap.size(), 0),
              0);

    for (const std::string &rel : {old_rel, new_rel}) {
        simdev::write_text(rel + "/rootfs/etc_ro/dwo_fota_features", "links\nxattrs\n");
    }
    r = pack({"delta", "--old", "OLD", "--new", "NEW", "-o", "PKG"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    r = pack({"list", "PKG", "--files"});
    for (const char *needle :
         {"/srv/data.txt (owner 1000:1001)\n", "/srv/current (owner 1000:1001)\n",
          "/bin/app (owner 33:33)\n", "/var/spool (owner 0:50)\n",
          "/bin/ping (security.capability=0100000200040000000000000000000000000000)\n",
          "/bin/httpd (security.capability=0100000200040000000000000000000000000000)\n",
          "       xattr "}) {
        EXPECT_NE(r.out.find(needle), std::string::npos) << needle << "\n" << r.out;
    }
    EXPECT_EQ(r.out.find("/bin/su (owner"), std::string::npos) << r.out;  // root's, as made
    r = pack({"list", "PKG", "--json"});
    EXPECT_NE(r.out.find("\"requires\": [\"links\", \"xattrs\"]"), std::string::npos) << r.out;
    r = pack({"validate", "OLD", "NEW", "PKG"});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    r = pack({"rehearse", "OLD", "NEW", "PKG", "--keep", "DIR/dev"});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    // The simulated device holds the capability below its own prefix, not as a real one.
    char buf[64];
    EXPECT_EQ(getxattr((dir + "/dev/bin/ping").c_str(), "security.capability", buf, sizeof buf), -1);
    EXPECT_EQ(getxattr((dir + "/dev/bin/ping").c_str(), "user.dwo_sim.security.capability", buf,
                       sizeof buf),
              20);

    // validate sees an owner, a mode or an attribute that differs from the release.
    simdev::copy_tree(new_rel, dir + "/other");
    ASSERT_EQ(chown((dir + "/other/rootfs/srv/data.txt").c_str(), 1000, 1002), 0);
    ASSERT_EQ(removexattr((dir + "/other/rootfs/bin/httpd").c_str(), "security.capability"), 0);
    r = pack({"validate", "OLD", "DIR/other", "PKG"});
    EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("/srv/data.txt: owner 1000:1001, the release has 1000:1002"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("/bin/httpd: extended attributes differ (security.capability)"),
              std::string::npos)
        << r.out;

    // The agent of the releases before these records: refused at verify, the capability named.
    simdev::remove_tree(dir + "/dev");
    EXPECT_EQ(pack({"rehearse", "OLD", "NEW", "PKG", "--agent", "/bin/true", "--keep", "DIR/dev"})
                  .exit_status,
              1);
    const std::vector<std::string> env = {"DWO_FOTA_ROOT=" + dir + "/dev"};
    const std::string work = dir + "/dev/cache/dwo_fota/";
    r = simdev::run_program({DWO_FOTA_RECO_NOLINKS_BIN, "verify"}, env);
    EXPECT_NE(r.out.find("the package requires links, which this agent does not have (it reads: "
                         "patch2 patch2-xz)"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("delta verify is failed!!!"), std::string::npos) << r.out;
    EXPECT_EQ(simdev::read_text(work + "update_status").substr(0, 1), "1");
    // The same package passes this release's agent.
    ASSERT_EQ(rename((work + "delta.package.verifyFailed").c_str(),
                     (work + "delta.package").c_str()),
              0);
    r = simdev::run_program({DWO_FOTA_RECO_BIN, "verify"}, env);
    EXPECT_NE(r.out.find("delta verify is OK"), std::string::npos) << r.out;
    EXPECT_EQ(simdev::read_text(work + "update_status").substr(0, 1), "0");
}
