// The integrity verdict that the verification adds to its own checks, computed as the agent
// computes it (manifest read, scan of the entries, verdict), for the targets that compare the
// verification with its parts. 0 or -1; *o_why says why.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "dwo_package_policy.h"
#include "fuzz_support.h"
#include "qel_file_package.h"

inline int fuzz_integrity_verdict(const std::string &host_path, uint64_t length, std::string *o_why)
{
    FILE *f = fopen(host_path.c_str(), "rb");
    if (f == nullptr) {
        fuzz::fail("cannot open %s", host_path.c_str());
    }
    dwo_package_manifest pm;
    std::string read_why;
    const int read_rc = dwo_package_manifest_read(f, length, &pm, &read_why);
    if (read_rc != 0 && read_rc != -1) {
        fuzz::fail("dwo_package_manifest_read returned %d", read_rc);
    }
    std::vector<dwo_digest> sha;
    uint32_t sum = 0;
    if (fseek(f, QEL_FULL_HEADER_SIZE, SEEK_SET) != 0 ||
        dwo_package_scan(f, read_rc == 0 ? &pm : nullptr, &sum, &sha) != 0) {
        // A file shorter than its header: the verification fails before its integrity step.
        fclose(f);
        *o_why = "no header";
        return -1;
    }
    fclose(f);
    const int verdict = dwo_package_integrity_verdict(pm, read_rc, read_why, sha, o_why);
    if (verdict != 0 && verdict != -1) {
        fuzz::fail("dwo_package_integrity_verdict returned %d", verdict);
    }
    return verdict;
}
