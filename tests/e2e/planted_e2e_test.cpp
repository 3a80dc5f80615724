// Files a download service leaves in the work folder, in /cache and in /dev/shm before the
// folder is handed over to root: the agent acts on none of them. The service is a real
// unprivileged user (made here when missing); the tests need root and are skipped without it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "sim_device.h"
#include "sim_flash.h"
#include "sim_release.h"

namespace {

using simdev::bytes;

constexpr const char *kServiceUser = "dwo_fota_svc";

// The service's user: uid and gid, made with useradd on first use. False without root.
bool service_user(uid_t *o_uid, gid_t *o_gid)
{
    if (geteuid() != 0) {
        return false;
    }
    struct passwd *pw = getpwnam(kServiceUser);
    if (pw == nullptr) {
        const std::string cmd = std::string("useradd --system --no-create-home --shell "
                                            "/usr/sbin/nologin ") +
                                kServiceUser + " >/dev/null 2>&1";
        if (system(cmd.c_str()) != 0) {
            return false;
        }
        pw = getpwnam(kServiceUser);
    }
    if (pw == nullptr) {
        return false;
    }
    *o_uid = pw->pw_uid;
    *o_gid = pw->pw_gid;
    return true;
}

// Runs `step` in a child process that has become the service's user: what it does, it does
// with that user's rights only. True when the step returned true.
bool as_service(uid_t uid, gid_t gid, const std::function<bool()> &step)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
            _exit(2);
        }
        _exit(step() ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

bool write_file(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        return false;
    }
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && ok;
}

class PlantedE2E : public simdev::SimDevice {
protected:
    void SetUp() override
    {
        SimDevice::SetUp();
        if (!service_user(&uid, &gid)) {
            GTEST_SKIP() << "needs root and a user of its own (useradd) to play the download "
                            "service";
        }
        // The device's folders as a service user meets them: /cache sticky, the work folder
        // made by the service itself.
        ASSERT_EQ(chmod(root.c_str(), 0755), 0);
        ASSERT_EQ(chmod(at("/cache").c_str(), 01777), 0);
        ASSERT_EQ(chmod(at("/dev/shm").c_str(), 01777), 0);
        ASSERT_TRUE(as_service(uid, gid, [&] { return mkdir(work().c_str(), 0755) == 0; }));
        simdev::write_text(at("/etc_ro/dwo_version"), "dwo_version=DWO_V1.0\n");
        simdev::write_bytes(at("/mnt/imagefs/nvrwall.bin"), old_nvrw);
        simdev::make_dirs(at("/etc"));
        simdev::write_text(at("/etc/shadow"), kShadow);
        ASSERT_EQ(chmod(at("/etc/shadow").c_str(), 0600), 0);
    }

    std::string work() const { return at("/cache/dwo_fota"); }

    // The handover of the reference script: the folder becomes root's and 0755, the package
    // (written by root here) 0644; whatever else the service left in the folder stays.
    void hand_over()
    {
        ASSERT_EQ(chown(work().c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(work().c_str(), 0755), 0);
        simdev::write_delta_package(root, "DWO_V1.0",
                                    {{"nvrw", simdev::gzip_bytes(new_nvrw),
                                      static_cast<int32_t>(old_nvrw.size()), 0}});
        ASSERT_EQ(chmod(at("/cache/dwo_fota/delta.package").c_str(), 0644), 0);
    }

    // The agent, stopped if it waits for more than a minute (a FIFO it should never have
    // opened): exit status 124 then.
    simdev::run_result run(const std::string &command) const
    {
        return simdev::run_program({"/usr/bin/timeout", "60", DWO_FOTA_RECO_BIN, command},
                                   {"DWO_FOTA_ROOT=" + root});
    }

    static constexpr const char *kShadow = "root:$6$secret:19000:0:99999:7:::\n";
    uid_t uid = 0;
    gid_t gid = 0;
    const bytes old_nvrw = simdev::random_bytes(3000, 2);
    const bytes new_nvrw = simdev::random_bytes(3000, 3);
};

// A journal of an in-place write that the service wrote: a path and a mode, and the "old
// content" to put back. Never copied; the update goes on and installs its own image.
TEST_F(PlantedE2E, AJournalTheServiceWroteIsNeverActedOn)
{
    ASSERT_TRUE(as_service(uid, gid, [&] {
        return write_file(work() + "/inplace-info", "/etc/shadow\n4777\n") &&
               write_file(work() + "/inplace_back.bin", "root::0:0:99999:7:::\n");
    }));
    hand_over();
    simdev::write_text(at("/cache/dwo_fota/update_status"), "7");
    simdev::run_result r = run("update_system");
    EXPECT_EQ(simdev::read_text(at("/etc/shadow")), kShadow) << r.out;
    struct stat st {};
    ASSERT_EQ(stat(at("/etc/shadow").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(r.out.find("/cache/dwo_fota/inplace-info was not written by the agent"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(simdev::exists(at("/cache/dwo_fota/inplace-info")));
    EXPECT_EQ(simdev::read_text(at("/cache/dwo_fota/update_status")), "2") << r.out;
    EXPECT_EQ(simdev::read_bytes(at("/mnt/imagefs/nvrwall.bin")), new_nvrw);
}

// A journal root wrote for another package (or whose backup is not the copy it names) is not
// acted on either: the file it names keeps its bytes.
TEST_F(PlantedE2E, AJournalOfAnotherUpdateOrWithAnotherBackupIsNotActedOn)
{
    hand_over();
    const char *journals[] = {
        "/etc/shadow\n600\n",  // no package, no digest: written before journals named them
        "/etc/shadow\n600\npackage none\nbackup "
        "0000000000000000000000000000000000000000000000000000000000000000 21\n",
    };
    for (const char *journal : journals) {
        SCOPED_TRACE(journal);
        simdev::write_text(at("/cache/dwo_fota/inplace-info"), journal);
        simdev::write_text(at("/cache/dwo_fota/inplace_back.bin"), "root::0:0:99999:7:::\n");
        simdev::write_text(at("/cache/dwo_fota/update_status"), "7");
        simdev::run_result r = run("update_system");
        EXPECT_EQ(simdev::read_text(at("/etc/shadow")), kShadow) << r.out;
        EXPECT_NE(r.out.find("/cache/dwo_fota/inplace-info names /etc/shadow but "),
                  std::string::npos)
            << r.out;
        EXPECT_FALSE(simdev::exists(at("/cache/dwo_fota/inplace-info")));
        EXPECT_FALSE(simdev::exists(at("/cache/dwo_fota/inplace_back.bin")));
        if (simdev::exists(at("/cache/dwo_fota/delta.package.systemFailed"))) {
            std::rename(at("/cache/dwo_fota/delta.package.systemFailed").c_str(),
                        at("/cache/dwo_fota/delta.package").c_str());
        }
    }
}

// A mirror request that the service wrote, or one that no update in progress made, copies
// nothing and reboots nothing.
TEST_F(PlantedE2E, AMirrorRequestWithoutItsUpdateIsNotServed)
{
    const bytes rootfs = simdev::random_bytes(0x40000, 11);
    const bytes mirror = simdev::random_bytes(0x40000, 12);
    std::vector<int> mtd = simdev::add_partitions(
        root, {{"rootfs", 0x40000, 0x20000, rootfs}, {"rootfs-mirror", 0x40000, 0x20000, mirror}});
    struct {
        const char *what;
        bool by_service;
        const char *status;
    } cases[] = {
        {"written by the service", true, "7"},
        {"written by root, no update in progress", false, "6"},
        {"written by root, status of an update, no backup record of rootfs", false, "7"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        simdev::remove_tree(at("/platform.trace"));
        simdev::remove_tree(at("/cache/dwo_fota/backup_info"));
        if (c.by_service) {
            ASSERT_EQ(chown(work().c_str(), uid, gid), 0);
            ASSERT_TRUE(as_service(uid, gid, [&] {
                return write_file(work() + "/rootfs-info", "recovery rootfs\n");
            }));
            ASSERT_EQ(chown(work().c_str(), 0, 0), 0);
        } else {
            simdev::write_text(at("/cache/dwo_fota/rootfs-info"), "recovery rootfs\n");
        }
        simdev::write_text(at("/cache/dwo_fota/update_status"), c.status);
        simdev::run_result r = run("clear_update_flag");
        EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
        EXPECT_EQ(simdev::read_partition(root, mtd[0]), rootfs) << r.out;
        for (const std::string &line : trace()) {
            EXPECT_EQ(line.rfind("remount", 0), 0u) << line;
        }
        EXPECT_FALSE(simdev::exists(at("/cache/dwo_fota/rootfs-info")));
    }
}

// Links, FIFOs and folders the service left at the names of the log, the state files and the
// package: nothing is written through a link, no run waits on a FIFO, and every command ends.
TEST_F(PlantedE2E, LinksAndFifosAtStateNamesAreSetAsideNotFollowed)
{
    struct {
        const char *name;
        const char *kind;  // "link" (to /etc/shadow), "fifo"
    } plants[] = {
        {"log_qel", "link"},      {"log_qel_reco", "link"}, {"update_status", "fifo"},
        {"updateflag", "fifo"},   {"rootfs-info", "fifo"},  {"backup_info", "link"},
        {"progress", "link"},
    };
    for (const char *command :
         {"verify", "update_system", "clear_update_flag", "update_recoveryfs",
          "update_recovery_kernel"}) {
        SCOPED_TRACE(command);
        simdev::remove_tree(work());
        ASSERT_TRUE(as_service(uid, gid, [&] {
            if (mkdir(work().c_str(), 0755) != 0) {
                return false;
            }
            for (const auto &p : plants) {
                const std::string path = work() + "/" + p.name;
                if (std::string(p.kind) == "link" ? symlink("/etc/shadow", path.c_str()) != 0
                                                  : mkfifo(path.c_str(), 0666) != 0) {
                    return false;
                }
            }
            return true;
        }));
        hand_over();
        simdev::run_result r = run(command);
        EXPECT_NE(r.exit_status, 124) << command << " waited on a FIFO\n" << r.out;
        EXPECT_EQ(simdev::read_text(at("/etc/shadow")), kShadow) << r.out;
        for (const auto &p : plants) {
            struct stat st {};
            const std::string path = work() + "/" + p.name;
            // Either the agent's own file now, or the plant left untouched (never opened).
            if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                EXPECT_EQ(st.st_uid, 0u) << p.name;
            }
        }
    }
    // A FIFO at the package's own name: refused, not waited on.
    simdev::remove_tree(at("/cache/dwo_fota/delta.package"));
    ASSERT_EQ(mkfifo(at("/cache/dwo_fota/delta.package").c_str(), 0644), 0);
    simdev::run_result r = run("verify");
    EXPECT_NE(r.exit_status, 124) << r.out;
}

// verify of a good package starts a new update and removes the list of finished entries: a link
// the service left at its name goes, never the file it points to.
TEST_F(PlantedE2E, ALinkAtTheFinishedListIsRemovedNotItsTarget)
{
    ASSERT_TRUE(as_service(uid, gid, [&] {
        return symlink("/etc/shadow", (work() + "/finished_entries").c_str()) == 0;
    }));
    hand_over();
    simdev::run_result r = run("verify");
    EXPECT_EQ(simdev::read_text(at("/cache/dwo_fota/update_status")), "0") << r.out;
    ASSERT_TRUE(simdev::exists(at("/etc/shadow"))) << r.out;
    EXPECT_EQ(simdev::read_text(at("/etc/shadow")), kShadow);
    struct stat st {};
    EXPECT_NE(lstat((work() + "/finished_entries").c_str(), &st), 0);
}

// The backup copy of an image whose update was cut, replaced while the service could write the
// folder: a link to a root-only file, a FIFO, or a file of the service's own with other bytes.
// Without a manifest nothing says what the copy must hold, so the copy itself must be the agent's:
// nothing of it reaches the live image, no run waits on it, and the entry stops.
TEST_F(PlantedE2E, AnImageBackupCopyThatIsNotTheAgentsIsNeverRestored)
{
    const bytes old_cpuap = simdev::random_bytes(20000, 31);
    const bytes new_cpuap = simdev::next_version(old_cpuap, 32);
    const bytes evil = simdev::random_bytes(20000, 33);
    const std::string live = at("/mnt/imagefs/ap_cpuap.bin");
    const std::string backup = work() + "/ap_cpuap_back.bin";
    for (const char *kind : {"link", "fifo", "service's file"}) {
        SCOPED_TRACE(kind);
        simdev::write_bytes(live, old_cpuap);
        ASSERT_EQ(chown(work().c_str(), 0, 0), 0);
        for (const char *state : {"backup_info", "updateflag", "ap_cpuap_back.bin.untrusted",
                                  "delta.package.systemFailed"}) {
            simdev::remove_tree(work() + "/" + state);
        }
        simdev::write_delta_package(
            root, "DWO_V1.0",
            {{"cpuap", simdev::bsdiff_bytes(old_cpuap, new_cpuap),
              static_cast<int32_t>(old_cpuap.size()), 0}});
        simdev::write_text(at("/cache/dwo_fota/update_status"), "7");
        // Cut after the backup copy and its record: the next run restores the copy first.
        simdev::run_result cut = simdev::run_program(
            {DWO_FOTA_RECO_BIN, "update_system"},
            {"DWO_FOTA_ROOT=" + root, "DWO_FOTA_SIM_CUT=record:cpuap"});
        ASSERT_EQ(cut.exit_status, 137) << cut.out;
        ASSERT_TRUE(simdev::exists(backup));
        ASSERT_EQ(chown(work().c_str(), uid, gid), 0);
        ASSERT_TRUE(as_service(uid, gid, [&] {
            if (unlink(backup.c_str()) != 0) {
                return false;
            }
            if (std::string(kind) == "link") {
                return symlink("/etc/shadow", backup.c_str()) == 0;
            }
            if (std::string(kind) == "fifo") {
                return mkfifo(backup.c_str(), 0666) == 0;
            }
            return write_file(backup, std::string(evil.begin(), evil.end()));
        }));
        ASSERT_EQ(chown(work().c_str(), 0, 0), 0);
        simdev::run_result r = run("update_system");
        EXPECT_NE(r.exit_status, 124) << "the restore waited on a FIFO\n" << r.out;
        EXPECT_EQ(simdev::read_bytes(live), old_cpuap) << r.out;
        EXPECT_EQ(simdev::read_text(at("/etc/shadow")), kShadow);
        EXPECT_NE(r.out.find("/cache/dwo_fota/ap_cpuap_back.bin was not written by the agent"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(simdev::read_text(at("/cache/dwo_fota/update_status")), "2");
    }
}

// The NV backup's region folder and files: a link at the folder's name, the service's own
// folder, and, in root's folder, a link, a FIFO and a file of the service's at region names (left
// there by anyone who could write it once). Every region lands in a file of root's in a folder
// of root's; nothing is written through a link and nothing waits on a FIFO.
TEST_F(PlantedE2E, TheNvBackupWritesOnlyIntoItsOwnFolderAndFiles)
{
    const bytes nvro = simdev::random_bytes(0x100000, 41);
    simdev::add_partitions(root, {{"uboot", 0x20000, 0x20000, {}}, {"nvro", 0x100000, 0x20000, nvro}});
    const std::string temp = work() + "/nvro_temp";
    struct {
        const char *what;
        std::function<bool()> plant;  // as the service
        std::function<bool()> plant_as_root;
    } cases[] = {
        {"a link at the folder's name",
         [&] { return symlink("/etc", temp.c_str()) == 0; }, [] { return true; }},
        {"the service's own folder",
         [&] { return mkdir(temp.c_str(), 0777) == 0 && chmod(temp.c_str(), 0777) == 0; },
         [] { return true; }},
        {"a link, a FIFO and the service's file in root's folder", [] { return true; },
         [&] {
             return mkdir(temp.c_str(), 0700) == 0 &&
                    symlink("/etc/shadow", (temp + "/amt_comm").c_str()) == 0 &&
                    mkfifo((temp + "/phy_lte_amt").c_str(), 0600) == 0 &&
                    write_file(temp + "/wifi_nvro", "the service's\n") &&
                    chown((temp + "/wifi_nvro").c_str(), uid, gid) == 0;
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        simdev::remove_tree(work());
        simdev::remove_tree(at("/etc"));
        simdev::make_dirs(at("/etc"));
        simdev::write_text(at("/etc/shadow"), kShadow);
        ASSERT_TRUE(as_service(uid, gid, [&] { return mkdir(work().c_str(), 0755) == 0 && c.plant(); }));
        ASSERT_EQ(chown(work().c_str(), 0, 0), 0);
        ASSERT_TRUE(c.plant_as_root());
        simdev::run_result r = simdev::run_program(
            {"/usr/bin/timeout", "60", DWO_FOTA_PACK_BIN, "nv-backup", root});
        EXPECT_NE(r.exit_status, 124) << "nv-backup waited on a FIFO\n" << r.out;
        EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
        EXPECT_EQ(simdev::read_text(at("/etc/shadow")), kShadow);
        std::vector<std::string> in_etc;
        for (const auto &e : std::filesystem::directory_iterator(at("/etc"))) {
            in_etc.push_back(e.path().filename().string());
        }
        EXPECT_EQ(in_etc, std::vector<std::string>{"shadow"});
        struct stat st {};
        ASSERT_EQ(lstat(temp.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 0022, 0u);
        const struct {
            const char *name;
            uint32_t offset, size;
        } regions[] = {{"amt_comm", 0x0, 0x8000}, {"phy_lte_amt", 0x8000, 0x40000},
                       {"wifi_nvro", 0xc8000, 0x8000}, {"locknet_nvro", 0xd0000, 0x8000}};
        for (const auto &region : regions) {
            const std::string f = temp + "/" + region.name;
            if (lstat(f.c_str(), &st) != 0) {
                ADD_FAILURE() << region.name << " was not saved";
                continue;
            }
            EXPECT_TRUE(S_ISREG(st.st_mode)) << region.name;
            EXPECT_EQ(st.st_uid, 0u) << region.name;
            EXPECT_EQ(simdev::read_bytes(f),
                      bytes(nvro.begin() + region.offset,
                            nvro.begin() + region.offset + region.size))
                << region.name;
        }
    }
}

// /dev/shm is every user's: the agent's scratch files go to a 0700 folder of its own, names a
// user made there (a link to a root-only file at the agent's old scratch name included) are
// never written, followed or removed, and the update goes on.
TEST_F(PlantedE2E, ScratchFilesLiveInTheAgentsOwnFolder)
{
    hand_over();
    simdev::add_partitions(root, {{"rootfs", 0x100000, 0x20000, bytes(5000, 1)},
                                  {"rootfs-mirror", 0x100000, 0x20000, {}}});
    const bytes old_tool = simdev::random_bytes(4000, 21);
    const bytes new_tool = simdev::random_bytes(4000, 22);
    simdev::make_dirs(at("/bin"));
    simdev::write_bytes(at("/bin/tool"), old_tool);
    std::vector<dwo_file_record> records = {
        simdev::modify_record("/bin/tool", old_tool, new_tool, "755")};
    simdev::write_delta_package(
        root, "DWO_V1.0",
        {{"rootfs", simdev::records_entry(records), 0, static_cast<uint32_t>(records.size())}});
    const std::string shm = at("/dev/shm");
    ASSERT_TRUE(as_service(uid, gid, [&] {
        return write_file(shm + "/keep", "a user's own file\n") &&
               symlink("/etc/shadow", (shm + "/new_rootfs.bin").c_str()) == 0 &&
               symlink("/etc/shadow", (shm + "/old_rootfs.bin").c_str()) == 0 &&
               symlink("/etc/shadow", (shm + "/rootfs.patch").c_str()) == 0 &&
               mkdir((shm + "/dir").c_str(), 0755) == 0 &&
               write_file(shm + "/dir/inside", "x");
    }));
    ASSERT_EQ(run("verify").exit_status, 0);
    (void)run("update_system");
    simdev::run_result r = run("update_system");
    EXPECT_EQ(simdev::read_text(at("/cache/dwo_fota/update_status")), "2") << r.out;
    EXPECT_EQ(simdev::read_bytes(at("/bin/tool")), new_tool);
    EXPECT_EQ(simdev::read_text(at("/etc/shadow")), kShadow);
    EXPECT_EQ(simdev::read_text(shm + "/keep"), "a user's own file\n");
    EXPECT_EQ(simdev::read_text(shm + "/dir/inside"), "x");
    for (const char *name : {"new_rootfs.bin", "old_rootfs.bin", "rootfs.patch"}) {
        struct stat st {};
        ASSERT_EQ(lstat((shm + "/" + name).c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << name;
    }
    // The agent's folder is gone with the run.
    for (const auto &e : std::filesystem::directory_iterator(shm)) {
        EXPECT_NE(e.path().filename().string().rfind("dwo_fota.", 0), 0u) << e.path();
    }
}

// The lock in /cache: another user's file (held locked by them), a link or a folder at its name
// is replaced by root's own lock, and the run goes on.
TEST_F(PlantedE2E, TheLockIsRootsOwn)
{
    hand_over();
    const std::string lock = at("/cache/dwo_fota.lock");
    for (const char *kind : {"held by the service", "link", "folder"}) {
        SCOPED_TRACE(kind);
        simdev::remove_tree(lock);
        simdev::remove_tree(lock + ".untrusted");
        int gate[2] = {-1, -1};
        ASSERT_EQ(pipe(gate), 0);
        int ready[2] = {-1, -1};
        ASSERT_EQ(pipe(ready), 0);
        pid_t holder = -1;
        if (std::string(kind) == "held by the service") {
            fflush(nullptr);
            holder = fork();
            if (holder == 0) {
                close(gate[1]);
                close(ready[0]);
                if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
                    _exit(2);
                }
                int fd = open(lock.c_str(), O_RDWR | O_CREAT, 0644);
                if (fd < 0 || flock(fd, LOCK_EX) != 0) {
                    _exit(3);
                }
                (void)!write(ready[1], "x", 1);
                char c;
                (void)!read(gate[0], &c, 1);  // held until the test closes the gate
                _exit(0);
            }
            char c = 0;
            ASSERT_EQ(read(ready[0], &c, 1), 1);
        } else if (std::string(kind) == "link") {
            ASSERT_TRUE(as_service(uid, gid, [&] {
                return symlink("/etc/shadow", lock.c_str()) == 0;
            }));
        } else {
            ASSERT_TRUE(as_service(uid, gid, [&] { return mkdir(lock.c_str(), 0755) == 0; }));
        }
        close(ready[0]);
        close(ready[1]);
        simdev::run_result r = run("clear_update_flag");
        EXPECT_EQ(r.exit_status, 0) << r.out;
        EXPECT_NE(r.out.find("/cache/dwo_fota.lock is not root's lock ("), std::string::npos)
            << r.out;
        EXPECT_EQ(simdev::read_text(at("/cache/dwo_fota/update_status")), "6");
        struct stat st {};
        ASSERT_EQ(lstat(lock.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(simdev::read_text(at("/etc/shadow")), kShadow);
        close(gate[1]);
        close(gate[0]);
        if (holder > 0) {
            int status = 0;
            waitpid(holder, &status, 0);
        }
    }
}

}  // namespace
