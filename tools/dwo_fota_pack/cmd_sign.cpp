// dwo_fota_pack keygen and sign: Ed25519 keys and package signatures.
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

// Creates key pairs, signs existing packages in place, and encodes new packages that carry a
// manifest. Signing works on the whole package in memory: read_package loads the bytes,
// dwo_package_resign changes them, and pack_output_commit comes last, so a package that was
// refused never reaches the commit. Both signing paths load the private key before they touch
// package data. Library errors travel in one err string, which pack_fail prints on the way out
// with a non-zero status.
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
    // fread returns 0 both at the end of the file and on an error, so ferror has to tell them
    // apart after the loop. A file of 2.5 MiB arrives as 1048576, 1048576 and 524288 bytes; only
    // the first got bytes are appended, because the rest of buf still holds the previous chunk.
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
    // The name comes only through -o, so a bare NAME is refused instead of being ignored.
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
    // The public key is read back from NAME.pub, so the id printed below belongs to what that file
    // holds. A failure here is reported although dwo_keygen has already succeeded.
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
    // The count must be checked before positional[0], the package, and positional[1], the key, are
    // used.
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
    // A failure to open the output ends the command before the package is read.
    if (pack_output_open(path, &out, &err) != 0) {
        return pack_fail("sign: %s", err.c_str());
    }
    std::vector<uint8_t> pkg;
    if (!read_package(path, &pkg, &err)) {
        return pack_fail("sign: %s", err.c_str());
    }
    // Works on pkg in memory and can change its length, so the size printed at the end is the one
    // after signing.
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

int pack_create_with_manifest(bool compact, const char *version, const char *target_version,
                              const char *sign_key, const std::vector<dwo_package_entry> &entries,
                              std::vector<uint8_t> *out)
{
    if (compact) {
        return pack_fail("create: a compact package carries no manifest");
    }
    dwo_signing_key key;
    std::string err;
    // Without sign_key the key is never filled, and the encoder below gets a null pointer instead
    // of &key, which gives an unsigned package.
    if (sign_key != nullptr && dwo_signing_key_load(sign_key, &key, &err) != 0) {
        return pack_fail("create: %s", err.c_str());
    }
    dwo_manifest_info info;
    // Without a target the manifest names the header's own version: version "1.4" and a null
    // target_version give the target "1.4".
    info.target_version = target_version != nullptr ? target_version : version;
    if (dwo_package_encode_with_manifest(version, entries, info,
                                         sign_key != nullptr ? &key : nullptr, out, &err) != 0) {
        return pack_fail("create: %s", err.c_str());
    }
    return 0;
}
