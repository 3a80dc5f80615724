// Links, owners, set-ID modes and extended attributes through the root file system applier on
// the simulated device.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "dwo_fota_rootfs.h"
#include "host/file_record_writer.h"
#include "qel_common.h"
#include "qel_fota_dua.h"
#include "sim_device.h"

namespace {

using simdev::bytes;

// A device path: apply() writes the package at its mapped host place, while the applier is handed
// the unmapped path.
constexpr const char *kPackage = "/cache/dwo_fota/delta.package";

// Builds a record whose checksum is computed from the very content it carries, so the two agree.
// An owner is not part of it and travels in a separate owner record.
dwo_file_record add(const std::string &name, const std::string &mode, const std::string &text)
{
    dwo_file_record r;
    r.operate = FILE_OP_ADD;
    r.name = name;
    r.mode = mode;
    r.data.assign(text.begin(), text.end());
    r.new_checksum = calc_buffer_checksum(r.data.data(), r.data.size());
    return r;
}

// The target is stored as the link's literal text and is not resolved here, so a test can pass
// relative, absolute or escaping targets alike.
dwo_file_record link(const std::string &name, const std::string &target)
{
    dwo_file_record r;
    r.operate = FILE_OP_LINK;
    r.name = name;
    r.link_target = target;
    return r;
}

// The base for records without content. It checks nothing, so tests also use it for incomplete or
// unknown records, such as a link without a target or operation 99.
dwo_file_record plain(uint32_t op, const std::string &name, const std::string &mode = "")
{
    dwo_file_record r;
    r.operate = op;
    r.name = name;
    r.mode = mode;
    return r;
}

// An owner record has no fields of its own and reuses the numeric ones: the user goes into
// old_size, the group into old_checksum and the type into new_checksum. For "/usr/bin/wall" with
// user 0 and group 5 that gives old_size 0 and old_checksum 5. An empty mode asks for a change of
// owner alone.
dwo_file_record owner(const std::string &name, uint32_t type, uint32_t uid, uint32_t gid,
                      const std::string &mode = "")
{
    dwo_file_record r = plain(FILE_OP_OWNER, name, mode);
    r.old_size = uid;
    r.old_checksum = gid;
    r.new_checksum = type;
    return r;
}

// The attribute travels in link_target, as "name=hex" to set it and as the bare name to remove it;
// old_size tells the two apart. "user.note=6869" stores the two bytes 0x68 0x69, which read back
// as "hi".
dwo_file_record xattr(const std::string &name, uint32_t type, const std::string &text,
                      bool remove = false)
{
    dwo_file_record r = plain(FILE_OP_XATTR, name);
    r.old_size = remove ? FILE_XATTR_REMOVE : FILE_XATTR_SET;
    r.new_checksum = type;
    r.link_target = text;
    return r;
}

// The value of an attribute of a host path, "<none>" when it has none.
std::string xattr_of(const std::string &path, const std::string &name)
{
    char buf[256];
    const ssize_t n = lgetxattr(path.c_str(), name.c_str(), buf, sizeof buf);
    return n < 0 ? std::string("<none>") : std::string(buf, static_cast<size_t>(n));
}

// Gives the link's stored text without following it, so a dangling link, or one with an absolute
// device target, can be compared too. A regular file and a missing path both give "<not a link>".
std::string link_of(const std::string &path)
{
    std::error_code ec;
    const auto t = std::filesystem::read_symlink(path, ec);
    return ec ? std::string("<not a link>") : t.string();
}

struct meta {
    uid_t uid;
    gid_t gid;
    mode_t mode;
};

// lstat describes a link and not its target, which lets a test tell the owner of /bin/ls from that
// of /bin/busybox. A path that cannot be read gives -1 for both owners and mode 0, values that no
// expectation here accepts.
meta meta_of(const std::string &path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return {static_cast<uid_t>(-1), static_cast<gid_t>(-1), 0};
    }
    // The mask drops the file type but keeps the set-ID and sticky bits, so 0104755 becomes 04755.
    return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

// Gives each test a small root tree of files and links plus a separate folder outside it. Tests
// hand records to apply() and then inspect the tree on the host, the captured output and, for
// escapes, the outside folder.
class RootfsLinksTest : public simdev::SimDevice {
protected:
    void SetUp() override
    {
        SimDevice::SetUp();
        simdev::make_dirs(at("/cache/dwo_fota"));
        simdev::make_dirs(at("/bin"));
        simdev::make_dirs(at("/lib"));
        simdev::make_dirs(at("/usr/bin"));
        simdev::make_dirs(at("/etc"));
        simdev::write_text(at("/bin/busybox"), "busybox 1");
        simdev::write_text(at("/bin/hl_busybox"), "busybox 2");
        simdev::write_text(at("/lib/libfoo.so.1"), "foo 1");
        simdev::write_text(at("/etc/svc.conf"), "svc");
        simdev::write_text(at("/etc/was_file"), "a file");
        // Link targets are relative to the folder of the link, so they stay inside the simulated
        // root when the host resolves them. For /usr/bin/old the two ".." steps lead from /usr/bin
        // to the root and then down to /bin/busybox.
        symlink("busybox", at("/bin/sh").c_str());
        symlink("busybox", at("/bin/was_link").c_str());
        symlink("libfoo.so.1", at("/lib/libfoo.so").c_str());
        symlink("../../bin/busybox", at("/usr/bin/old").c_str());
        // A host folder apart from the simulated root, which makes a write that escapes the root
        // visible.
        outside = simdev::make_temp_dir("dwo_fota_outside");
        simdev::write_text(outside + "/keep", "outside");
    }
    void TearDown() override
    {
        simdev::remove_tree(outside);
        SimDevice::TearDown();
    }
    // Encodes the records one behind the other into a single package and runs the applier over it
    // from offset 0, passing the total size in bytes and the number of records. The package, `out`
    // and `log` are replaced on each call, so expectations after it concern the latest run.
    int apply(const std::vector<dwo_file_record> &records)
    {
        bytes entry;
        for (const dwo_file_record &r : records) {
            // ASSERT_EQ cannot be used in a function that returns a value, so a record that fails
            // to encode is reported and the run goes on.
            EXPECT_EQ(dwo_file_record_encode(r, &entry), 0) << r.name;
        }
        simdev::write_bytes(at(kPackage), entry);
        // Written afresh for each run, because a successful run removes it and a failed one must
        // leave it. Without this a second apply() in the same test could not check either outcome.
        simdev::write_text(at(QEL_DUA_ROOTFS_INFO_FILE), "recovery rootfs");
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int rc = dwo_fota_update_rootfs("rootfs", kPackage, 0,
                                              static_cast<int32_t>(entry.size()),
                                              static_cast<uint32_t>(records.size()), 0);
        out = testing::internal::GetCapturedStdout();
        log = testing::internal::GetCapturedStderr();
        return rc;
    }
    // The outside folder holds its one file, nothing else.
    void expect_outside_untouched() const
    {
        // The count is needed because the loop alone would also pass over an empty folder, which
        // would hide a deleted file.
        size_t n = 0;
        for (const auto &e : std::filesystem::directory_iterator(outside)) {
            EXPECT_EQ(e.path().filename(), "keep");
            ++n;
        }
        EXPECT_EQ(n, 1u);
        EXPECT_EQ(simdev::read_text(outside + "/keep"), "outside");
    }
    std::string outside, out, log;
};

// One package mixes the kinds of change a release can bring, then the same package is applied
// again to the finished tree.
TEST_F(RootfsLinksTest, LinksOwnersAndSetIdModesTravel)
{
    // The order matters, since records are applied one after another: /bin/was_link is deleted
    // before it is added as a file, and a path is created before its owner record. The wall
    // program arrives with mode 755 and gets 2755 only from its owner record. Linux clears set-ID
    // bits when a file changes owner, so the mode has to be applied after the owner.
    const std::vector<dwo_file_record> records = {
        link("/bin/sh", "hl_busybox"),                 // re-pointed applet link
        link("/bin/ls", "busybox"),                    // added applet link
        add("/lib/libfoo.so.2", "755", "foo 2"),       // library chain moves on
        link("/lib/libfoo.so", "libfoo.so.2"),
        plain(FILE_OP_DELETE_LINK, "/usr/bin/old"),    // removed link
        link("/etc/was_file", "/bin/busybox"),         // a link replacing a file
        plain(FILE_OP_DELETE, "/bin/was_link"),        // a file replacing a link
        add("/bin/was_link", "644", "now a file"),
        add("/usr/sbin/ping", "4755", "ping"),         // set-user-ID program of root
        owner("/usr/sbin/ping", FILE_OWNER_FILE, 0, 0, "4755"),
        add("/usr/bin/wall", "755", "wall"),           // set-group-ID program of group 5
        owner("/usr/bin/wall", FILE_OWNER_FILE, 0, 5, "2755"),
        plain(FILE_OP_ADD_DIR, "/var/spool/mail", "2775"),
        owner("/var/spool/mail", FILE_OWNER_DIR, 8, 8, "2775"),
        owner("/etc/svc.conf", FILE_OWNER_FILE, 1000, 1001),  // an owner change alone
        owner("/bin/ls", FILE_OWNER_LINK, 7, 7),
        link("/opt/deep/tool", "../../bin/busybox"),   // folder made for it
    };
    ASSERT_EQ(apply(records), 0) << out << log;

    EXPECT_EQ(link_of(at("/bin/sh")), "hl_busybox");
    EXPECT_EQ(link_of(at("/bin/ls")), "busybox");
    EXPECT_EQ(link_of(at("/lib/libfoo.so")), "libfoo.so.2");
    // Reading through the link shows that its new target exists beside it, while the old library
    // file stays in place.
    EXPECT_EQ(simdev::read_text(at("/lib/libfoo.so")), "foo 2");
    EXPECT_EQ(simdev::read_text(at("/lib/libfoo.so.1")), "foo 1");
    // is_symlink looks at the name itself, so it would notice a link that is still there even if
    // its target were gone.
    EXPECT_FALSE(std::filesystem::is_symlink(at("/usr/bin/old")));
    EXPECT_FALSE(simdev::exists(at("/usr/bin/old")));
    EXPECT_EQ(link_of(at("/etc/was_file")), "/bin/busybox");
    EXPECT_FALSE(std::filesystem::is_symlink(at("/bin/was_link")));
    EXPECT_EQ(simdev::read_text(at("/bin/was_link")), "now a file");
    EXPECT_EQ(simdev::read_text(at("/bin/busybox")), "busybox 1");  // never written through a link
    EXPECT_EQ(link_of(at("/opt/deep/tool")), "../../bin/busybox");

    const meta ping = meta_of(at("/usr/sbin/ping"));
    EXPECT_EQ(ping.mode, 04755u);
    EXPECT_EQ(ping.uid, 0u);
    const meta wall = meta_of(at("/usr/bin/wall"));
    EXPECT_EQ(wall.gid, 5u);
    EXPECT_EQ(wall.mode, 02755u);  // kept through the change of group
    const meta mail = meta_of(at("/var/spool/mail"));
    EXPECT_EQ(mail.uid, 8u);
    EXPECT_EQ(mail.gid, 8u);
    EXPECT_EQ(mail.mode, 02775u);
    const meta svc = meta_of(at("/etc/svc.conf"));
    EXPECT_EQ(svc.uid, 1000u);
    EXPECT_EQ(svc.gid, 1001u);
    const meta ls = meta_of(at("/bin/ls"));
    EXPECT_EQ(ls.uid, 7u);
    // Owners are read from the host's file system, so the test has to run as user 0: the files it
    // creates itself are expected to belong to that user, and the records hand others to foreign
    // users.
    EXPECT_EQ(meta_of(at("/bin/busybox")).uid, 0u);  // the link's target keeps its owner

    // A new link is first made under a name ending in ".dwo-lnk" and then renamed over the real
    // one. None of these intermediate names may survive a successful run.
    for (const auto &e : std::filesystem::recursive_directory_iterator(root)) {
        EXPECT_EQ(e.path().string().find(".dwo-lnk"), std::string::npos) << e.path();
    }
    EXPECT_NE(log.find("file_head->operate : link\n"), std::string::npos);
    EXPECT_NE(log.find("file_head->operate : delete link\n"), std::string::npos);
    EXPECT_NE(log.find("file_head->operate : owner\n"), std::string::npos);
    // Success removes the restore request; the tests of refused records check that failure keeps
    // it.
    EXPECT_FALSE(simdev::exists(at(QEL_DUA_ROOTFS_INFO_FILE)));

    // A repeated run (an update redone after a cut) changes nothing and succeeds.
    ASSERT_EQ(apply(records), 0) << out << log;
    // In the second run /usr/bin/old is already gone, yet its delete record must not fail, and
    // /bin/was_link is deleted as a file and added again.
    EXPECT_EQ(link_of(at("/bin/sh")), "hl_busybox");
    EXPECT_EQ(meta_of(at("/usr/sbin/ping")).mode, 04755u);
    EXPECT_EQ(meta_of(at("/usr/bin/wall")).mode, 02755u);
    // `out` holds only the second run here. In the first run /bin/sh still pointed to busybox, so
    // this message could not come from there.
    EXPECT_NE(out.find("already links to hl_busybox, nothing to do"), std::string::npos);
}

// A symbolic link cannot be created over an existing name, so the leftover has to be cleared
// before the new link is made. Its stale target "elsewhere" must not end up in /bin/sh.
TEST_F(RootfsLinksTest, LeftoverLinkBesideTheNameIsReplaced)
{
    // A cut between making the link beside its name and the rename leaves it there.
    symlink("elsewhere", at("/bin/sh.dwo-lnk").c_str());
    ASSERT_EQ(apply({link("/bin/sh", "hl_busybox")}), 0) << out << log;
    EXPECT_EQ(link_of(at("/bin/sh")), "hl_busybox");
    EXPECT_FALSE(std::filesystem::is_symlink(at("/bin/sh.dwo-lnk")));
}

TEST_F(RootfsLinksTest, BadRecordsAreRefusedAndNothingOutsideTheRootIsTouched)
{
    // The root's depth below "/" on the host, so that a relative target reaches `outside`.
    std::string up;
    // With a root such as /tmp/ab the depth is 2, so four "../" are built. A link in /tmp/ab/bin
    // needs three to reach "/", and the extra one does no harm because ".." at "/" stays there.
    // Joined with the outside path less its leading slash, the target would really arrive there if
    // followed.
    const auto depth = static_cast<size_t>(std::count(root.begin(), root.end(), '/'));
    for (size_t i = 0; i < depth + 2; ++i) {
        up += "../";
    }
    const std::string out_rel = up + outside.substr(1) + "/x";
    // Followed on the host, this link leads to the host's own /etc, so the owner record aimed at
    // it must be refused by looking at the link itself.
    symlink("/etc", at("/etc_link").c_str());
    // Each case is a package of one record that must fail with -1 and print the given part of a
    // message to standard output.
    struct bad_case {
        const char *what;
        dwo_file_record rec;
        const char *message;
        const char *untouched;  // a device path that must not exist afterwards ("" for none)
    };
    // The cases share one tree, so each refusal must also leave it fit for the next case. Where
    // the path exists beforehand, `untouched` is empty, and several of those paths are checked
    // after the loop instead.
    const bad_case cases[] = {
        {"relative target escaping", link("/bin/evil", out_rel), "leaves the root file system",
         "/bin/evil"},
        {"absolute target climbing", link("/bin/evil", "/../../x"), "leaves the root file system",
         "/bin/evil"},
        {"name with ..", add("/bin/../../" + outside.substr(1) + "/f", "644", "x"),
         "\"..\" component", ""},
        {"link name with ..", link("/bin/../../evil", "busybox"), "\"..\" component", ""},
        {"link without target", plain(FILE_OP_LINK, "/bin/empty"), "without a target",
         "/bin/empty"},
        {"owner of a missing path", owner("/etc/missing", FILE_OWNER_FILE, 1, 1),
         "does not exist: no owner set", "/etc/missing"},
        {"a link where a folder is expected", owner("/etc_link", FILE_OWNER_DIR, 1, 1),
         "is not a folder: no owner set", ""},
        {"a link over a folder", link("/etc", "/bin"), "is a folder", ""},
        {"delete link of a file", plain(FILE_OP_DELETE_LINK, "/etc/svc.conf"),
         "is not a symbolic link: not removed", ""},
        {"a mode on a link", owner("/bin/sh", FILE_OWNER_LINK, 0, 0, "777"),
         "cannot be set on a symbolic link", ""},
        {"an unknown owner type", owner("/etc/svc.conf", 9, 1, 1), "unknown type 9", ""},
    };
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(apply({c.rec}), -1) << out << log;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        if (c.untouched[0] != '\0') {
            // A dangling link counts as missing for a check that follows links, so the name itself
            // is tested as well.
            EXPECT_FALSE(std::filesystem::is_symlink(at(c.untouched)));
            EXPECT_FALSE(simdev::exists(at(c.untouched)));
        }
        // A failed run keeps the restore request.
        EXPECT_TRUE(simdev::exists(at(QEL_DUA_ROOTFS_INFO_FILE)));
        expect_outside_untouched();
    }
    EXPECT_TRUE(std::filesystem::is_directory(at("/etc")));
    EXPECT_EQ(simdev::read_text(at("/etc/svc.conf")), "svc");
    // The refused record asked for user 1, so user 0 shows that the unknown type was rejected
    // before any change of owner.
    EXPECT_EQ(meta_of(at("/etc/svc.conf")).uid, 0u);
    EXPECT_EQ(link_of(at("/etc_link")), "/etc");
}

// A program's file capability (security.capability, version 2: cap_net_bind_service, effective)
// and a user attribute are set after the content, removed when the release drops them; the
// simulated device keeps security.* below its prefix, so nothing takes effect on the host.
TEST_F(RootfsLinksTest, ExtendedAttributesAreSetAndRemoved)
{
    const std::string cap_hex = "0100000200040000000000000000000000000000";
    // The explicit length 8 is needed because the literal contains NUL bytes, which would
    // otherwise end the string after its first byte. With the 12 zero bytes the value has 20
    // bytes, matching the 40 hexadecimal digits above.
    const std::string cap = std::string("\x01\x00\x00\x02\x00\x04\x00\x00", 8) + std::string(12, '\0');
    // Does two jobs: it finds out whether the file system keeps user attributes at all, and it
    // leaves behind the attribute that a record below removes.
    if (setxattr(at("/etc/svc.conf").c_str(), "user.dwo_probe", "1", 1, 0) != 0) {
        GTEST_SKIP() << "the temporary folder's file system keeps no user attributes";
    }
    // The owner comes before the capability because Linux drops security.capability when a file
    // changes owner. Removing user.never_there, which was not set, must count as success; the
    // second run relies on the same rule for user.dwo_probe.
    const std::vector<dwo_file_record> records = {
        add("/usr/sbin/httpd", "755", "httpd"),
        owner("/usr/sbin/httpd", FILE_OWNER_FILE, 33, 33, "755"),
        xattr("/usr/sbin/httpd", FILE_OWNER_FILE, "security.capability=" + cap_hex),
        xattr("/etc", FILE_OWNER_DIR, "user.note=6869"),
        xattr("/etc/svc.conf", FILE_OWNER_FILE, "user.dwo_probe", true),
        xattr("/etc/svc.conf", FILE_OWNER_FILE, "user.never_there", true),
    };
    ASSERT_EQ(apply(records), 0) << out << log;
    const std::string httpd = at("/usr/sbin/httpd");
    EXPECT_EQ(xattr_of(httpd, "user.dwo_sim.security.capability"), cap);
    EXPECT_EQ(xattr_of(httpd, "security.capability"), "<none>");
    EXPECT_EQ(meta_of(httpd).uid, 33u);
    EXPECT_EQ(xattr_of(at("/etc"), "user.note"), "hi");
    EXPECT_EQ(xattr_of(at("/etc/svc.conf"), "user.dwo_probe"), "<none>");
    EXPECT_NE(log.find("file_head->operate : xattr\n"), std::string::npos);
    ASSERT_EQ(apply(records), 0) << out << log;  // redone after a cut
    EXPECT_EQ(xattr_of(httpd, "user.dwo_sim.security.capability"), cap);

    // Each record is refused on its own. "123" has an odd digit and so is no whole number of
    // bytes, setting needs a value after the name, and removing must not carry one.
    const struct {
        const char *what;
        dwo_file_record rec;
        const char *message;
    } cases[] = {
        {"no attribute", xattr("/etc/svc.conf", FILE_OWNER_FILE, ""), "without an attribute"},
        {"odd hexadecimal", xattr("/etc/svc.conf", FILE_OWNER_FILE, "user.a=123"),
         "cannot be read"},
        {"no value to set", xattr("/etc/svc.conf", FILE_OWNER_FILE, "user.a"), "cannot be read"},
        {"a value to remove", xattr("/etc/svc.conf", FILE_OWNER_FILE, "user.a=01", true),
         "cannot be read"},
        {"a missing path", xattr("/etc/missing", FILE_OWNER_FILE, "user.a=01"), "does not exist"},
        {"a link where a file is expected", xattr("/bin/sh", FILE_OWNER_FILE, "user.a=01"),
         "is not a file"},
        {"a link type", xattr("/bin/sh", FILE_OWNER_LINK, "user.a=01"),
         "for a symbolic link: refused"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(apply({c.rec}), -1) << out << log;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_TRUE(simdev::exists(at(QEL_DUA_ROOTFS_INFO_FILE)));
    }
    EXPECT_EQ(xattr_of(at("/bin/busybox"), "user.a"), "<none>");  // not through the link
}

// The unknown kind is no error: the run still returns 0. Had the applier stepped over the wrong
// number of bytes, the next header would be read from the wrong place and /etc/after would not
// appear.
TEST_F(RootfsLinksTest, UnknownKindsAreSkippedByTheirHeader)
{
    // An agent skips a kind it does not know by the header alone; the new kinds are header only
    // for that reason, so a record after one stays in step.
    dwo_file_record unknown = plain(99, "/unknown");
    ASSERT_EQ(apply({unknown, add("/etc/after", "644", "after")}), 0) << out << log;
    EXPECT_EQ(simdev::read_text(at("/etc/after")), "after");
    EXPECT_FALSE(simdev::exists(at("/unknown")));
}

// Needs no simulated device, as the record is encoded and decoded in memory. Name and target lie
// one behind the other, each with its NUL, so h.name read as a C string stops after "/bin/sh".
// Here they take 7 + 1 + 7 + 1 = 16 bytes.
TEST(FileRecordLink, TargetSharesTheNameField)
{
    dwo_file_record r = link("/bin/sh", "busybox");
    bytes out;
    ASSERT_EQ(dwo_file_record_encode(r, &out), 0);
    file_head h;
    file_head_decode(out.data(), &h);
    std::string target;
    ASSERT_TRUE(file_head_link_target(h, &target));
    EXPECT_EQ(target, "busybox");
    EXPECT_STREQ(h.name, "/bin/sh");
    EXPECT_STREQ(file_operate_word(FILE_OP_LINK), "link");
    EXPECT_EQ(file_operate_word(99), nullptr);
    // Name, target and their two NULs must fit the 256 bytes.
    r.link_target = std::string(256 - r.name.size() - 1, 'x');
    // "/bin/sh" has 7 characters, so the target has 248 and the sum is 7 + 1 + 248 + 1 = 257, one
    // too many. With one character less it is exactly 256 and fits.
    EXPECT_EQ(dwo_file_record_encode(r, &out), -1);
    r.link_target.pop_back();
    EXPECT_EQ(dwo_file_record_encode(r, &out), 0);
}

}  // namespace
