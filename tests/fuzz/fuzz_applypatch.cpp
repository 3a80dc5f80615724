// Fuzz target: the binary patch applier on raw patch bytes (the input is the whole patch file)
// against a fixed 4 KiB old image.
//
// The agent's callers pass the room of the destination as the applier's bound; this target is
// such a caller with a room of 1 MiB. Checks: the result is 0 or -1; a patch announcing more
// than the bound is refused and leaves no new file; the old file and the patch are unchanged;
// on success the new file holds exactly the announced size; nothing outside the work folder is
// opened or changed, and nothing but the new file is left in it.
#include <unistd.h>

#include <cstring>

#include "dwo_fota_applypatch.h"
#include "dwo_fota_room.h"
#include "fuzz_support.h"

namespace {
constexpr int64_t kRoom = 1 << 20;
fuzz::bytes g_old;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::start_device("applypatch");
    g_old = fuzz::old_image();
    fuzz::put(fuzz::at("/cache/old.bin"), g_old);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string patch = fuzz::at("/cache/p.patch");
    const std::string new_file = fuzz::at("/cache/new.bin");
    fuzz::put(patch, data, size);
    (void)unlink(new_file.c_str());
    int64_t announced;
    int rc = -1;
    {
        // The new image may be built beside its name; the folder is checked afterwards.
        fuzz::watch w({"/cache/"});
        announced = dwo_patch_new_size("/cache/p.patch");
        rc = dwo_fota_applypatch_bounded("/cache/old.bin", "/cache/new.bin", "/cache/p.patch",
                                         kRoom);
    }
    fuzz::show("applier %d, announced %lld", rc, static_cast<long long>(announced));
    if (rc != 0 && rc != -1) {
        fuzz::fail("dwo_fota_applypatch returned %d", rc);
    }
    for (const std::string &p : fuzz::tree()) {
        if (p.rfind("/cache/", 0) == 0 && p != "/cache/" && p != "/cache/old.bin" &&
            p != "/cache/p.patch" && p != "/cache/new.bin" && p != "/cache/dwo_fota/") {
            fuzz::fail("%s is left behind (result %d)", p.c_str(), rc);
        }
    }
    fuzz::bytes now;
    if (!fuzz::get(fuzz::at("/cache/old.bin"), &now) || now != g_old) {
        fuzz::fail("the old file changed");
    }
    if (!fuzz::get(patch, &now) || now.size() != size ||
        (size > 0 && memcmp(now.data(), data, size) != 0)) {
        fuzz::fail("the patch file changed");
    }
    if (announced > kRoom && (rc != -1 || fuzz::exists(new_file))) {
        fuzz::fail("a patch announcing %lld bytes passed a bound of %lld",
                   static_cast<long long>(announced), static_cast<long long>(kRoom));
    }
    if (rc == 0) {
        if (announced < 0) {
            fuzz::fail("a patch without a readable header applied");
        }
        if (!fuzz::get(new_file, &now) || static_cast<int64_t>(now.size()) != announced) {
            fuzz::fail("success, but the new file holds %zu bytes of %lld announced", now.size(),
                       static_cast<long long>(announced));
        }
    }
    return 0;
}
