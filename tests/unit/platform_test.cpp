/*
 * Checks the platform layer and the boot flag call on a simulated device. Device paths are mapped
 * below the fixture's root, programs run from argument lists, and actions that leave no file
 * behind show up as trace lines. A boot_flag_call value is described, traced and invoked in its
 * system call, command and none forms.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/boot_flag.h"
#include "platform/platform.h"
#include "sim_device.h"

namespace {

using simdev::SimDevice;

class PlatformTest : public SimDevice {};

// A ".." at the top is dropped, so "/../../etc/passwd" ends as root + "/etc/passwd". A trailing
// slash survives, and a relative name comes back unmapped.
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
    // Parsed by a shell, this name would run touch x and leave x in the working directory, which
    // the last check looks for.
    std::string target = at("/a b;$(touch x)'\"");
    int status = -1;
    ASSERT_EQ(plat_run({"touch", target}, &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(simdev::exists(target));
    EXPECT_FALSE(simdev::exists("x"));

    // The return value tells whether the program ran, and status holds its exit code: false gives
    // 0 and 1, a program that cannot start gives -1.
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
    EXPECT_EQ(plat_boot_flag(2), 0);
    EXPECT_EQ(trace(),
              (std::vector<std::string>{"remount -o remount, rw /", "reboot", "syscall385 2"}));
}

// Every form of the build-time choice: what --version says and what the simulated device traces.
TEST_F(PlatformTest, BootFlagCallFormsAreDescribedAndTraced)
{
    struct {
        boot_flag_call call;
        const char *described;
        const char *traced;
    } cases[] = {
        {{boot_flag_kind::syscall, 385, ""}, "system call 385", "syscall385 1"},
        {{boot_flag_kind::syscall, 460, ""}, "system call 460", "syscall460 1"},
        {{boot_flag_kind::none, 0, ""}, "none", ""},
        {{boot_flag_kind::command, 0, "/sbin/boot flag"}, "command /sbin/boot flag",
         "command /sbin/boot flag 1"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(dwo_boot_flag_describe(c.call), c.described);
        EXPECT_EQ(dwo_boot_flag_trace(c.call, 1), c.traced);
    }
    // The default build: system call 385, as the device kernel has it.
    EXPECT_EQ(dwo_boot_flag_describe(dwo_boot_flag_configured()), "system call 385");
}

// The command form runs the program with the code as its one argument, without a shell, and
// tells a failing program apart; none does nothing.
TEST_F(PlatformTest, BootFlagCommandGetsTheCodeAsItsArgument)
{
    std::string script = at("/sbin/boot flag");
    simdev::make_dirs(at("/sbin"));
    // Logs the argument count and then each argument, so code 1 appends "1|1|". The closing test
    // makes the script fail for code 2 alone. The space in its path shows that the path is not
    // split.
    simdev::write_text(script, "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" >> \"$0.log\"\n"
                               "[ \"$1\" != 2 ]\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    boot_flag_call call{boot_flag_kind::command, 0, script.c_str()};
    EXPECT_EQ(dwo_boot_flag_invoke(call, 1), 0);
    EXPECT_EQ(dwo_boot_flag_invoke(call, 0), 0);
    EXPECT_EQ(dwo_boot_flag_invoke(call, 2), -1);
    EXPECT_EQ(simdev::read_text(script + ".log"), "1|1|1|0|1|2|");

    // A program that cannot be started gives the same -1 as one that fails.
    boot_flag_call missing{boot_flag_kind::command, 0, "/nonexistent/bootflag"};
    EXPECT_EQ(dwo_boot_flag_invoke(missing, 1), -1);
    EXPECT_EQ(dwo_boot_flag_invoke({boot_flag_kind::none, 0, ""}, 1), 0);
}

}  // namespace
