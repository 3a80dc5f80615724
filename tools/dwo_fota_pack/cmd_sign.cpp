// dwo_fota_pack keygen and sign, and the manifest part of list: Ed25519 keys, package signatures
// and the checks the agent makes on a package's manifest.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "dwo_package_policy.h"
#include "host/manifest_writer.h"
#include "pack_args.h"
#include "pack_commands.h"
#include "pack_util.h"
#include "qel_common.h"

namespace {

constexpr int kRejected = 1;

bool read_package(const char *path, std::vector<uint8_t> *out, std::string *err)
{
    unique_file f(fopen(path, "rb"));
    if (!f) {
        *err = std::string("cannot open ") + path + ": " + strerror(errno);
        return false;
    }
    out->clear();
    std::vector<uint8_t> buf(1 << 20);
    size_t got;
    while ((got = fread(buf.data(), 1, buf.size(), f.get())) > 0) {
        out->insert(out->end(), buf.begin(), buf.begin() + static_cast<long>(got));
    }
    if (ferror(f.get()) != 0) {
        *err = std::string("cannot read ") + path + ": " + strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

void pack_keygen_help(FILE *out)
{
    fprintf(out,
            "usage: dwo_fota_pack keygen -o NAME\n"
            "\n"
            "Makes an Ed25519 key pair for signing packages: NAME.key, the private key (PEM,\n"
            "created 0600; an existing file is never replaced), and NAME.pub, the public key\n"
            "(PEM). Install NAME.pub on the device as " DWO_FOTA_PUBKEY_FILE
            ";\n"
            "from then on the device accepts only packages signed with NAME.key.\n");
}

int pack_keygen(int argc, char **argv)
{
    pack_args a;
    if (int rc = pack_parse_args("keygen", argc, argv, {{"--output", "-o", true}}, &a); rc != 0) {
        return rc;
    }
    if (!a.positional.empty()) {
        return pack_fail("keygen: unexpected argument '%s' (keygen -o NAME)", a.positional[0]);
    }
    const char *name = a.get("--output");
    if (name == nullptr) {
        return pack_fail("keygen: no key name given (keygen -o NAME)");
    }
    std::string err;
    if (dwo_keygen(name, &err) != 0) {
        return pack_fail("keygen: %s", err.c_str());
    }
    uint8_t pub[DWO_ED25519_KEY_LEN];
    uint8_t id[DWO_KEY_ID_LEN];
    if (dwo_public_key_load(std::string(name) + ".pub", pub, &err) != 0) {
        return pack_fail("keygen: %s", err.c_str());
    }
    dwo_key_id(pub, id);
    printf("%s.key %s.pub: key %s\n", name, name, dwo_hex(id, DWO_KEY_ID_LEN).c_str());
    return 0;
}

void pack_sign_help(FILE *out)
{
    fprintf(out,
            "usage: dwo_fota_pack sign PKG KEY\n"
            "\n"
            "Adds or replaces the signature of the package PKG (which must carry a manifest, as\n"
            "packages made by delta do) with the private key file KEY. Only the manifest's data,\n"
            "its size in the table and the header's checksum change. A package that no longer\n"
            "matches its manifest is refused.\n");
}

int pack_sign(int argc, char **argv)
{
    pack_args a;
    if (int rc = pack_parse_args("sign", argc, argv, {}, &a); rc != 0) {
        return rc;
    }
    if (a.positional.size() != 2) {
        return pack_fail("sign: expected a package and a key (sign PKG KEY)");
    }
    const char *path = a.positional[0];
    dwo_signing_key key;
    std::string err;
    if (dwo_signing_key_load(a.positional[1], &key, &err) != 0) {
        return pack_fail("sign: %s", err.c_str());
    }
    // The signed package is written beside PKG and renamed over it.
    pack_output out;
    if (strcmp(path, "-") == 0) {
        return pack_fail("sign: PKG is a file, signed in place ('-' is not one)");
    }
    if (pack_output_open(path, &out, &err) != 0) {
        return pack_fail("sign: %s", err.c_str());
    }
    std::vector<uint8_t> pkg;
    if (!read_package(path, &pkg, &err)) {
        return pack_fail("sign: %s", err.c_str());
    }
    if (dwo_package_resign(&pkg, key, &err) != 0) {
        return pack_fail("sign: %s: %s", path, err.c_str());
    }
    if (pack_output_commit(&out, pkg, &err) != 0) {
        return pack_fail("sign: %s", err.c_str());
    }
    uint8_t id[DWO_KEY_ID_LEN];
    dwo_key_id(key.pub, id);
    printf("%s: signed by key %s, %zu bytes\n", path, dwo_hex(id, DWO_KEY_ID_LEN).c_str(),
           pkg.size());
    return 0;
}

namespace {

std::string json_names(const std::vector<std::string> &names)
{
    std::string t = "[";
    for (size_t i = 0; i < names.size(); ++i) {
        t += (i > 0 ? ", " : "") + json_text(names[i]);
    }
    return t + "]";
}

std::string json_items(const std::vector<dwo_manifest_item> &items)
{
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        out += (i ? ", " : "") + std::string("{\"name\": ") + json_text(items[i].name) +
               ", \"size\": " + std::to_string(items[i].size) + ", \"sha256\": \"" +
               dwo_hex(items[i].sha.bytes, DWO_SHA256_LEN) + "\"}";
    }
    return out + "]";
}

}  // namespace

int pack_list_manifest(FILE *package, uint64_t length, const char *pubkey_path, std::string *o_json)
{
    FILE *text = o_json != nullptr ? nullptr : stdout;
    auto say = [text](const char *fmt, auto... args) {
        if (text != nullptr) {
            fprintf(text, fmt, args...);
        }
    };
    dwo_package_manifest pm;
    std::string why;
    if (dwo_package_manifest_read(package, length, &pm, &why) != 0) {
        say("manifest:   cannot be read: %s\n", why.c_str());
        if (o_json != nullptr) {
            *o_json =
                "{\"present\": true, \"readable\": false, \"reason\": " + json_text(why) + "}";
        }
        return kRejected;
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
    if (!pm.has_manifest) {
        say("manifest:   none%s\n", key.usable ? " (a device with a key refuses the package)" : "");
        if (o_json != nullptr) {
            *o_json = "{\"present\": false}";
        }
        return key.usable ? kRejected : 0;
    }
    say("manifest:   %zu bytes\n", pm.text.size());
    if (text != nullptr) {
        dwo_manifest_print(stdout, pm.manifest, "  ");
    }
    int verdict = 0;
    std::string checks;
    auto check = [&](const char *what, int rc, const std::string &reason) {
        say("  check %-10s %s%s\n", what,
            rc == 0 ? "ok" : "FAILED: ", rc == 0 ? "" : reason.c_str());
        checks += (checks.empty() ? "" : ", ") + std::string("\"") + what +
                  "\": " + json_text(rc == 0 ? std::string("ok") : "failed: " + reason);
        if (rc != 0) {
            verdict = kRejected;
        }
    };
    // Everything but the signature, as a device without a key checks it.
    dwo_device_key none;
    int rc = dwo_package_manifest_check(pm, none, &why);
    check("layout", rc, why);
    std::vector<dwo_digest> sha;
    uint32_t sum = 0;
    if (rc == 0) {
        if (fseeko(package, QEL_FULL_HEADER_SIZE, SEEK_SET) != 0 ||
            dwo_package_scan(package, &pm, &sum, &sha) != 0) {
            return pack_fail("list: cannot read the package: %s", strerror(errno));
        }
        check("entries", dwo_package_entries_check(pm, sha, &why), why);
    }
    if (key.usable) {
        rc = dwo_package_manifest_check(pm, key, &why);
        check("signature", rc, why);
    } else {
        const char *state =
            pm.manifest.is_signed ? "not checked (give --key PUB)" : "none (unsigned)";
        say("  check %-10s %s\n", "signature", state);
        checks += std::string(checks.empty() ? "" : ", ") + "\"signature\": " + json_text(state);
    }
    if (o_json != nullptr) {
        const dwo_manifest &m = pm.manifest;
        *o_json =
            "{\"present\": true, \"bytes\": " + std::to_string(pm.text.size()) +
            ", \"target_version\": " + json_text(m.target_version) +
            ", \"base_version\": " + json_text(m.base_version) +
            ", \"security_version\": " + std::to_string(m.security_version) +
            ", \"device_type\": " + (m.device_type.empty() ? "null" : json_text(m.device_type)) +
            ", \"head\": \"" +
            dwo_hex(m.head.bytes, DWO_SHA256_LEN) + "\", \"entries\": " + json_items(m.entries) +
            ", \"expect\": " + json_items(m.expect) + ", \"produce\": " + json_items(m.produce) +
            ", \"requires\": " + json_names(m.requires_caps) +
            ", \"recovery_requires\": " + json_names(m.recovery_requires) + ", \"signed\": " + (m.is_signed ? "true" : "false") + ", \"checks\": {" + checks + "}}";
    }
    return verdict;
}

int pack_create_with_manifest(bool compact, const char *version, const char *target_version,
                              const char *sign_key, const std::vector<dwo_package_entry> &entries,
                              std::vector<uint8_t> *out)
{
    if (compact) {
        return pack_fail("create: a compact package carries no manifest");
    }
    dwo_signing_key key;
    std::string err;
    if (sign_key != nullptr && dwo_signing_key_load(sign_key, &key, &err) != 0) {
        return pack_fail("create: %s", err.c_str());
    }
    dwo_manifest_info info;
    info.target_version = target_version != nullptr ? target_version : version;
    if (dwo_package_encode_with_manifest(version, entries, info,
                                         sign_key != nullptr ? &key : nullptr, out, &err) != 0) {
        return pack_fail("create: %s", err.c_str());
    }
    return 0;
}
