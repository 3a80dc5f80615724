#include <gtest/gtest.h>

#include "platform/platform.h"
#include "sim_device.h"

namespace {

using simdev::SimDevice;

class PlatformTest : public SimDevice {};

TEST_F(PlatformTest, PathsResolveBelowTheRootAndNeverClimbAboveIt)
{
    struct {
        const char *in;
        std::string want;
    } cases[] = {
        {"/cache/dwo_fota/updateflag", root + "/cache/dwo_fota/updateflag"},
        {"/cache/dwo_fota/", root + "/cache/dwo_fota/"},
        {"/", root + "/"},
        {"/../../etc/passwd", root + "/etc/passwd"},
        {"/a/./b/../c", root + "/a/c"},
        {"//dev//shm/x", root + "/dev/shm/x"},
        {"relative/name", "relative/name"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(plat_path(c.in), c.want) << c.in;
    }
}

TEST_F(PlatformTest, RunnerPassesArgumentsLiterallyAndReportsExitStatus)
{
    std::string target = at("/a b;$(touch x)'\"");
    int status = -1;
    ASSERT_EQ(plat_run({"touch", target}, &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(simdev::exists(target));
    EXPECT_FALSE(simdev::exists("x"));

    ASSERT_EQ(plat_run({"false"}, &status), 0);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(plat_run({"/nonexistent/program"}, &status), -1);
}

TEST_F(PlatformTest, ShellScriptsGetDevicePathsAsParameters)
{
    int status = -1;
    ASSERT_EQ(plat_shell("echo \"backup success\" > \"$1\"", {"/cache/reply"}, &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(simdev::read_text(at("/cache/reply")), "backup success\n");
}

TEST_F(PlatformTest, ActionsWithoutFileEffectAreTraced)
{
    EXPECT_EQ(plat_remount("-o remount, rw /"), 0);
    EXPECT_EQ(plat_reboot(), 0);
    plat_syscall385(2);
    EXPECT_EQ(trace(),
              (std::vector<std::string>{"remount -o remount, rw /", "reboot", "syscall385 2"}));
}

}  // namespace
