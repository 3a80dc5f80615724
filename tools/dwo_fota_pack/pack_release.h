// What the host tool reads from a release folder besides the builder's own reading.
#pragma once

#include <string>

struct release_version {
    bool present = false;
    std::string value;    // the dwo_version value
    std::string path;     // RELEASE/rootfs/etc_ro/dwo_version
    std::string problem;  // why there is none
};

// The version that the release installs in /etc_ro/dwo_version, read by the agent's own
// key=value reader as the device reads it. 0 (with present or problem set), or -1 with *o_error
// when the file exists but holds no usable value.
int pack_read_release_version(const std::string &release_dir, release_version *o,
                              std::string *o_error);

// What the agent of a device holding the release `old_dir` decides at verify, by its own rules,
// about the package at the delivery path of the simulated device that DWO_FOTA_ROOT names (laid
// out from that release): the installed version file must be there to compare the package's
// version with, and the package's integrity (its signature, where the release holds a key or
// requires signatures; the manifest; the digests) and release checks (security version, device
// type) must pass. "" when it accepts; otherwise the refusal, naming the rule.
std::string pack_device_refusal(const std::string &old_dir);
