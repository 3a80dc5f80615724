// Test support: two release folders and a package path in a fresh folder per test, and the host
// tool run on them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim_device.h"

namespace simdev {

class ReleasePair : public ::testing::Test {
protected:
    // `prefix` names the test's temporary folder.
    explicit ReleasePair(const char *prefix) : prefix_(prefix) {}
    void SetUp() override;
    void TearDown() override;

    // dwo_fota_pack with `args`. One of the words OLD, NEW, PKG or DIR at the start of an
    // argument or right after its first "=" (and followed by its end, "/" or ",") stands for the
    // old release, the new release, the package or the folder; nothing else is replaced, so
    // paths made from the members pass as they are.
    run_result pack(const std::vector<std::string> &args) const;

    std::string dir;      // the test's folder, removed with it
    std::string old_rel;  // DIR/old
    std::string new_rel;  // DIR/new
    std::string pkg;      // DIR/delta.package

private:
    const char *prefix_;
};

}  // namespace simdev
