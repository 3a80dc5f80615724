// The manifest part of list: the manifest and each check the agent makes on it (the signature
// against a public key file when one is given), as a result value with its text and JSON forms.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "dwo_package_policy.h"

class json_writer;

struct manifest_listing {
    bool readable = true;
    std::string reason;  // why it cannot be read
    bool key_usable = false;
    dwo_package_manifest pm;
    struct check {
        const char *what;      // "layout", "entries", "signature"
        bool made = true;      // false: a state only ("none (unsigned)", "not checked ...")
        bool ok = true;
        std::string text;      // the reason of a failure, or the state
    };
    std::vector<check> checks;
    int verdict = 0;  // 0 passes, 1 the agent would refuse
};

// Reads the package's manifest and makes its checks. 0 with *o filled, or the exit status of a
// reported error.
int manifest_listing_run(FILE *package, uint64_t length, const char *pubkey_path,
                         manifest_listing *o);
void manifest_listing_text(FILE *out, const manifest_listing &m);
void manifest_listing_json(json_writer &j, const manifest_listing &m);
