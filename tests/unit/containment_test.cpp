// The simulated device is a chroot: every path, also through symbolic links planted in the
// device folder, stays inside DWO_FOTA_ROOT, for the agent's own file operations and for the
// commands it runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "dwo_fota_rootfs.h"
#include "host/file_record_writer.h"
#include "platform/platform.h"
#include "qel_common.h"
#include "sim_device.h"

namespace {

using simdev::bytes;

std::string real(const std::string &p)
{
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

mode_t mode_of(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

void link_at(const std::string &target, const std::string &link)
{
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
}

// What the kernel makes of a device path in a chroot at `root`: openat2 with RESOLVE_IN_ROOT.
// Empty when the path does not resolve (missing, loop) or the kernel has no openat2.
std::string kernel_resolution(const std::string &root, const std::string &device_path)
{
    int dir = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return {};
    }
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT;
    int fd = static_cast<int>(syscall(SYS_openat2, dir, device_path.c_str(), &how, sizeof how));
    close(dir);
    if (fd < 0) {
        return {};
    }
    std::string out = real("/proc/self/fd/" + std::to_string(fd));
    close(fd);
    return out;
}

// False only where the system call does not exist (ENOSYS), as under user-mode emulation.
bool openat2_available()
{
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    int fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how));
    if (fd >= 0) {
        close(fd);
        return true;
    }
    return errno != ENOSYS;
}

// A device folder with links out of it, as a tree copied from a real root file system keeps
// them, and host folders outside it that must never change.
class ContainmentTest : public simdev::SimDevice {
protected:
    void SetUp() override
    {
        SimDevice::SetUp();
        root = real(root);
        setenv("DWO_FOTA_ROOT", root.c_str(), 1);
        outside = real(simdev::make_temp_dir("dwo_fota_outside"));
        simdev::write_text(outside + "/victim", "host file");
        simdev::make_dirs(outside + "/folder");
        simdev::write_text(outside + "/folder/keep", "host folder content");
        ASSERT_EQ(chmod(outside.c_str(), 0755), 0);

        simdev::make_dirs(at("/var"));
        simdev::make_dirs(at("/etc"));
        simdev::make_dirs(at("/cache/dwo_fota"));
        link_at(outside, at("/var/run"));                      // absolute, to a host folder
        link_at(outside + "/folder", at("/data"));             // absolute, to a host folder
        link_at("../../../../../../../../..", at("/etc/up"));  // relative, climbing
        link_at(outside + "/victim", at("/etc/victim"));       // absolute, to a host file
        link_at("loop_b", at("/etc/loop_a"));
        link_at("loop_a", at("/etc/loop_b"));
    }
    void TearDown() override
    {
        simdev::remove_tree(outside);
        SimDevice::TearDown();
    }
    // The host folders are as SetUp left them.
    void expect_outside_unchanged()
    {
        EXPECT_EQ(simdev::read_text(outside + "/victim"), "host file");
        EXPECT_EQ(simdev::read_text(outside + "/folder/keep"), "host folder content");
        EXPECT_EQ(mode_of(outside), 0755u);
        EXPECT_EQ(mode_of(outside + "/victim"), 0644u);
        size_t entries = 0;
        for (const auto &e : std::filesystem::recursive_directory_iterator(outside)) {
            (void)e;
            ++entries;
        }
        EXPECT_EQ(entries, 3u) << "something was created outside the root";
    }
    std::string outside;
};

TEST_F(ContainmentTest, LinksResolveInsideTheRootAsTheKernelResolvesThemInAChroot)
{
    // Targets inside the root for the links, so that the kernel's resolution can be compared.
    simdev::make_dirs(at(outside + "/folder"));
    simdev::write_text(at(outside + "/victim"), "inside");
    simdev::make_dirs(at("/cache/x"));
    link_at("/cache", at("/etc/cache_abs"));
    link_at("../cache", at("/etc/cache_rel"));
    link_at("cache_rel/x", at("/etc/chain"));

    struct {
        std::string device_path;
        std::string want;
    } cases[] = {
        {"/var/run/victim", root + outside + "/victim"},
        {"/var/run", root + outside},
        {"/data/keep", root + outside + "/folder/keep"},
        {"/data/", root + outside + "/folder/"},
        {"/etc/up/etc/passwd", root + "/etc/passwd"},
        {"/etc/up", root + "/"},
        {"/etc/victim", root + outside + "/victim"},
        {"/etc/cache_abs/dwo_fota", root + "/cache/dwo_fota"},
        {"/etc/cache_rel/dwo_fota", root + "/cache/dwo_fota"},
        {"/etc/chain", root + "/cache/x"},
        {"/etc/chain/../../etc", root + "/etc"},
        // A missing folder and ".." back to existing ground: links are looked up again.
        {"/nothing/../var/run/victim", root + outside + "/victim"},
        {"/etc/victim/below", root + outside + "/victim/below"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.device_path);
        EXPECT_EQ(plat_path(c.device_path.c_str()), c.want);
        const std::string kernel = kernel_resolution(root, c.device_path);
        if (!kernel.empty()) {
            std::string want = c.want;
            while (want.size() > root.size() + 1 && want.back() == '/') {
                want.pop_back();
            }
            EXPECT_EQ(want.back() == '/' ? want.substr(0, want.size() - 1) : want, kernel);
        }
    }
    // The comparison must have happened wherever the system call exists; qemu-user (the armhf
    // run) does not emulate openat2, and there the table is checked against itself only.
    if (openat2_available()) {
        EXPECT_FALSE(kernel_resolution(root, "/etc/up/var/run/victim").empty())
            << "openat2 with RESOLVE_IN_ROOT found nothing: the table was not compared";
    } else {
        std::printf("note: no openat2 here (ENOSYS); the table was checked against itself only\n");
    }

    // Removing a name never follows a link in its last component; a trailing "/" does.
    EXPECT_EQ(plat_path_nofollow("/var/run"), root + "/var/run");
    EXPECT_EQ(plat_path_nofollow("/etc/up/var/run"), root + "/var/run");
    EXPECT_EQ(plat_path_nofollow("/data/"), root + outside + "/folder/");
    EXPECT_EQ(plat_path_nofollow("/data/keep"), root + outside + "/folder/keep");

    // Links that loop resolve to a name nothing can open, create or remove.
    for (const char *p : {"/etc/loop_a", "/etc/loop_a/f", "/etc/loop_b/"}) {
        SCOPED_TRACE(p);
        const std::string host = plat_path(p);
        EXPECT_EQ(host.rfind(root + "/", 0), std::string::npos) << host;
        EXPECT_LT(open(host.c_str(), O_RDWR | O_CREAT, 0644), 0);
        int status = -1;
        ASSERT_EQ(plat_run({"mkdir", "-p", "--", host}, &status), 0);
        EXPECT_NE(status, 0);
    }
    expect_outside_unchanged();
}

TEST_F(ContainmentTest, RootfsRecordsThroughLinksOutOfTheRootChangeNothingOutside)
{
    auto rec = [](uint32_t op, const std::string &name, const std::string &mode,
                  const bytes &data = {}) {
        dwo_file_record r;
        r.operate = op;
        r.name = name;
        r.mode = mode;
        r.data = data;
        r.new_checksum = calc_buffer_checksum(data.data(), data.size());
        return r;
    };
    const bytes content = {'n', 'e', 'w'};
    simdev::make_dirs(at(outside));
    simdev::write_text(at(outside + "/victim"), "inside copy");
    const std::vector<dwo_file_record> records = {
        rec(FILE_OP_ADD, "/var/run/victim", "600", content),
        rec(FILE_OP_ADD, "/etc/victim", "600", content),
        rec(FILE_OP_ADD, "/etc/up/etc/up/new_file", "600", content),
        rec(FILE_OP_ADD_DIR, "/data/sub", "700"),
        rec(FILE_OP_DELETE_DIR, "/data/", ""),
        rec(FILE_OP_DELETE, "/etc/victim", ""),
        rec(FILE_OP_DELETE, "/etc/up/tmp/x", ""),
    };
    bytes entry;
    for (const dwo_file_record &r : records) {
        ASSERT_EQ(dwo_file_record_encode(r, &entry), 0);
    }
    simdev::write_bytes(at("/cache/dwo_fota/delta.package"), entry);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int rc = dwo_fota_update_rootfs("rootfs", "/cache/dwo_fota/delta.package", 0,
                                    static_cast<int32_t>(entry.size()),
                                    static_cast<uint32_t>(records.size()), 0);
    std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 0) << out;

    expect_outside_unchanged();
    // Each record acted where a chroot would have made it act: inside the root.
    EXPECT_EQ(simdev::read_bytes(at(outside + "/victim")), content);
    EXPECT_EQ(simdev::read_bytes(at("/new_file")), content);
    EXPECT_FALSE(simdev::exists(at(outside + "/folder")));
    // The delete removed the link itself, not the file it points at.
    EXPECT_FALSE(simdev::exists(at("/etc/victim")));
    EXPECT_TRUE(simdev::exists(at(outside + "/victim")));

    // A folder record never follows a final link: the link's folder keeps its mode.
    const mode_t before = mode_of(at(outside));
    entry.clear();
    ASSERT_EQ(dwo_file_record_encode(rec(FILE_OP_MODIFY_DIR, "/var/run", "700"), &entry), 0);
    simdev::write_bytes(at("/cache/dwo_fota/delta.package"), entry);
    testing::internal::CaptureStdout();
    rc = dwo_fota_update_rootfs("rootfs", "/cache/dwo_fota/delta.package", 0,
                                static_cast<int32_t>(entry.size()), 1, 0);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, -1) << out;
    EXPECT_NE(out.find("/var/run is a symbolic link, not a folder: the folder record does not "
                       "follow it, nothing written\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(mode_of(at(outside)), before);
}

TEST_F(ContainmentTest, FixedFilesOfTheAgentReachedThroughLinksStayInside)
{
    // The work folder and the scratch folder are links out of the root: the agent's own
    // writes (state files, the log, the clean-up of /dev/shm) follow them inside it.
    simdev::remove_tree(at("/cache"));
    simdev::remove_tree(at("/dev/shm"));
    link_at(outside, at("/cache"));
    link_at(outside + "/folder", at("/dev/shm"));
    simdev::make_dirs(at(outside + "/dwo_fota"));
    simdev::make_dirs(at(outside + "/folder"));
    simdev::write_text(at(outside + "/folder/scratch"), "scratch");
    simdev::write_text(at(outside + "/dwo_fota/update_status"), "0");

    // The status file is read and rewritten, the log opened, through the links.
    simdev::run_result r = reco({"set_update_flag"});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(simdev::read_text(at(outside + "/dwo_fota/update_status")), "7");
    EXPECT_TRUE(simdev::exists(at(outside + "/dwo_fota/log_qel")));
    (void)plat_shell("rm -fr \"$1\"/*", {"/dev/shm"});
    EXPECT_FALSE(simdev::exists(at(outside + "/folder/scratch")));
    expect_outside_unchanged();
}

}  // namespace
