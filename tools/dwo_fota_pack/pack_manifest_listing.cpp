// The manifest part of list.
#include "pack_manifest_listing.h"

#include <cerrno>
#include <cstring>

#include "host/manifest_writer.h"
#include "pack_commands.h"
#include "pack_json.h"
#include "qel_common.h"

// Checks a package's manifest and shows the outcome as text or JSON. manifest_listing_run reads
// the manifest, makes the layout, entries and signature checks, and fills one manifest_listing;
// the two output functions just format that struct, so the run has to come first. What is wrong
// with the package goes into the struct with verdict 1 and a return of 0, while a key file that
// does not load or a package that cannot be scanned is reported through pack_fail and its status
// returned.
int manifest_listing_run(FILE *package, uint64_t length, const char *pubkey_path,
                         manifest_listing *o)
{
    std::string why;
    if (dwo_package_manifest_read(package, length, &o->pm, &why) != 0) {
        o->readable = false;
        o->reason = why;
        o->verdict = 1;
        return 0;
    }
    dwo_device_key key;
    if (pubkey_path != nullptr) {
        key.present = true;
        std::string err;
        key.usable = dwo_public_key_load(pubkey_path, key.raw, &err) == 0;
        if (!key.usable) {
            return pack_fail("list: %s", err.c_str());
        }
    }
    o->key_usable = key.usable;
    if (!o->pm.has_manifest) {
        // A package without a manifest passes unless a usable key was given, as a device with a
        // key refuses it.
        o->verdict = key.usable ? 1 : 0;
        return 0;
    }
    // The verdict never goes back: after a failed layout check it stays 1 even if the signature
    // check passes. reason is a reference, so it is read after a call in the same argument list
    // has filled why.
    auto check = [o](const char *what, int rc, const std::string &reason) {
        o->checks.push_back({what, true, rc == 0, rc == 0 ? "" : reason});
        o->verdict = rc != 0 ? 1 : o->verdict;
    };
    // Everything but the signature, as a device without a key checks it.
    dwo_device_key none;
    int rc = dwo_package_manifest_check(o->pm, none, &why);
    check("layout", rc, why);
    std::vector<dwo_digest> sha;
    uint32_t sum = 0;
    // The entries are scanned and checked just for a layout that passed; the signature check below
    // runs either way.
    if (rc == 0) {
        if (fseeko(package, QEL_FULL_HEADER_SIZE, SEEK_SET) != 0 ||
            dwo_package_scan(package, &o->pm, &sum, &sha) != 0) {
            return pack_fail("list: cannot read the package: %s", strerror(errno));
        }
        check("entries", dwo_package_entries_check(o->pm, sha, &why), why);
    }
    if (key.usable) {
        rc = dwo_package_manifest_check(o->pm, key, &why);
        check("signature", rc, why);
    } else {
        // made is false here, so this is a state and leaves the verdict alone.
        o->checks.push_back({"signature", false, true,
                             o->pm.manifest.is_signed ? "not checked (give --key PUB)"
                                                      : "none (unsigned)"});
    }
    return 0;
}

void manifest_listing_text(FILE *out, const manifest_listing &m)
{
    if (!m.readable) {
        fprintf(out, "manifest:   cannot be read: %s\n", m.reason.c_str());
        return;
    }
    if (!m.pm.has_manifest) {
        fprintf(out, "manifest:   none%s\n",
                m.key_usable ? " (a device with a key refuses the package)" : "");
        return;
    }
    fprintf(out, "manifest:   %zu bytes\n", m.pm.text.size());
    dwo_manifest_print(out, m.pm.manifest, "  ");
    for (const manifest_listing::check &c : m.checks) {
        if (!c.made) {
            fprintf(out, "  check %-10s %s\n", c.what, c.text.c_str());
        } else {
            fprintf(out, "  check %-10s %s%s\n", c.what, c.ok ? "ok" : "FAILED: ",
                    c.ok ? "" : c.text.c_str());
        }
    }
}

namespace {

void json_names(json_writer &j, const std::vector<std::string> &names)
{
    j.begin_array();
    for (const std::string &n : names) {
        j.str(n);
    }
    j.end_array();
}

void json_items(json_writer &j, const std::vector<dwo_manifest_item> &items)
{
    j.begin_array();
    for (const dwo_manifest_item &i : items) {
        j.begin_object().key("name").str(i.name).key("size").unum(i.size);
        j.key("sha256").str(dwo_hex(i.sha.bytes, DWO_SHA256_LEN)).end_object();
    }
    j.end_array();
}

}  // namespace

// Writes exactly one object, so the caller has to be where the writer expects a value, such as
// just after a key.
void manifest_listing_json(json_writer &j, const manifest_listing &m)
{
    if (!m.readable) {
        j.begin_object().key("present").boolean(true).key("readable").boolean(false);
        j.key("reason").str(m.reason).end_object();
        return;
    }
    if (!m.pm.has_manifest) {
        j.begin_object().key("present").boolean(false).end_object();
        return;
    }
    const dwo_manifest &mf = m.pm.manifest;
    j.begin_object().key("present").boolean(true).key("bytes").unum(m.pm.text.size());
    j.key("target_version").str(mf.target_version).key("base_version").str(mf.base_version);
    j.key("security_version").unum(mf.security_version);
    j.key("device_type").str_or_null(mf.device_type);
    j.key("head").str(dwo_hex(mf.head.bytes, DWO_SHA256_LEN));
    // The key stays pending until begin_array in json_items takes it as its value.
    j.key("entries");
    json_items(j, mf.entries);
    j.key("expect");
    json_items(j, mf.expect);
    j.key("produce");
    json_items(j, mf.produce);
    j.key("requires");
    json_names(j, mf.requires_caps);
    j.key("recovery_requires");
    json_names(j, mf.recovery_requires);
    j.key("signed").boolean(mf.is_signed);
    j.key("checks").begin_object();
    for (const manifest_listing::check &c : m.checks) {
        // One string per check: "ok", "failed: " with the reason, or the bare state such as "none
        // (unsigned)".
        j.key(c.what).str(!c.made ? c.text : c.ok ? std::string("ok") : "failed: " + c.text);
    }
    j.end_object().end_object();
}
