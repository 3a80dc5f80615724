// Names in a host folder, for the host tools that walk release trees and simulated devices.
#pragma once

#include <string>
#include <vector>

// The names in folder `dir` without "." and "..", sorted. 0, or -1 (errno set) when the folder
// cannot be opened or read to its end; *o_names then holds what was read.
int dwo_folder_names(const std::string &dir, std::vector<std::string> *o_names);

// The device's folders that the agent itself uses while the root file system is updated, or that
// are other file systems mounted on it, relative to the root (the device paths without their
// leading "/"): the work folder, scratch space, image files, recovery program, /proc and /sys.
// A list of array elements, for the tables of the delta builder and the simulated device.
#define DWO_DEVICE_FOLDERS                                                                       \
    &DWO_FOTA_WORK_DIR[1], "dev/shm", &DWO_FOTA_IMAGE_FS[1], &DWO_FOTA_RECOVERY_DIR "/bin"[1],   \
        "proc", "sys"
