// The manifest format: what the parser refuses, and the writer's packages as the device reads them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dwo_package_policy.h"
#include "host/manifest_writer.h"
#include "package_fixture.h"

namespace {

using pkgfix::entry;
using simdev::bytes;

// 64 lowercase hex digits, the length of a SHA-256 digest. Uppercase digits are refused further
// down.
const std::string kSha(64, 'a');
// The smallest manifest the parser takes. It ends with a line end, so a test can append a line and
// thereby introduce a single change.
const std::string kBody = "dwo_fota_manifest=1\ntarget_version=V2\nbase_version=V1\nhead=" + kSha +
                          "\nentry=cpuap 10 " + kSha + "\n";

// Hands the text over with its explicit length, so a NUL inside it reaches the parser instead of
// ending the text. Returns 0 on success, or -1 with the reason in why.
int parse(const std::string &text, dwo_manifest *m, std::string *why)
{
    return dwo_manifest_parse(reinterpret_cast<const uint8_t *>(text.data()), text.size(), m, why);
}

TEST(ManifestParse, AMinimalManifestParses)
{
    dwo_manifest m;
    std::string why;
    ASSERT_EQ(parse(kBody + "produce=cpuap 20 " + kSha + "\n", &m, &why), 0) << why;
    EXPECT_EQ(m.format, 1);
    EXPECT_EQ(m.target_version, "V2");
    EXPECT_EQ(m.base_version, "V1");
    ASSERT_EQ(m.entries.size(), 1u);
    EXPECT_EQ(m.entries[0].name, "cpuap");
    EXPECT_EQ(m.entries[0].size, 10u);
    ASSERT_EQ(m.produce.size(), 1u);
    EXPECT_EQ(m.produce[0].size, 20u);
    // Keys left out are no error: the manifest then reads as unsigned, with security version 0 and
    // an empty device type.
    EXPECT_FALSE(m.is_signed);
    EXPECT_EQ(m.security_version, 0u);
    EXPECT_EQ(m.device_type, "");
    ASSERT_EQ(parse(kBody + "security_version=7\ndevice_type=mdm-9x07\n", &m, &why), 0) << why;
    EXPECT_EQ(m.security_version, 7u);
    EXPECT_EQ(m.device_type, "mdm-9x07");
}

TEST(ManifestParse, EveryMalformedTextIsRefusedWithItsReason)
{
    const std::string sig(128, 'b');
    struct bad {
        std::string text;
        const char *why;
    };
    // Most cases append one bad line to kBody, so that the reason can only come from that line.
    // substr(20) drops the 20 bytes of the first line, to put another format in its place. The
    // explicit length 4 keeps the NUL in the string, which a plain literal would cut there.
    // 4294967296 is 2^32, one more than 32 bits hold, while 010 and 01 fail for their leading
    // zero. The key_id cases fix the order at the end: key_id, then signature, then nothing.
    const std::vector<bad> cases = {
        {"", "manifest is empty"},
        {kBody.substr(0, kBody.size() - 1), "truncated (its last line has no line end)"},
        {kBody + std::string("x\0y\n", 4), "NUL byte"},
        {"hello\n" + kBody, "not a manifest"},
        {"dwo_fota_manifest=2\n" + kBody.substr(20), "format '2' is not known"},
        {kBody + "color=blue\n", "unknown key"},
        {kBody + "head=" + kSha + "\n", "(head): given twice"},
        {kBody + "expect=cpuap 10 " + std::string(64, 'A') + "\n", "bad SHA-256 digest"},
        {kBody + "expect=cpuap 010 " + kSha + "\n", "bad size '010'"},
        {kBody + "expect=cpuap 10\n", "expected NAME SIZE SHA256"},
        {kBody + "entry=cpuap 10 " + kSha + "\n", "entry cpuap is named twice"},
        {kBody + "produce=uboot 10 " + kSha + "\n", "images of uboot, which has no entry line"},
        {kBody + "entry=manifest 10 " + kSha + "\n", "cannot describe itself"},
        {kBody + "signature=" + sig + "\n", "signature without a key_id line"},
        {kBody + "key_id=0011223344556677\n", "key_id without its signature"},
        {kBody + "key_id=0011223344556677\nentry=x 1 " + kSha + "\n",
         "key_id must be followed by the signature"},
        {kBody + "key_id=0011223344556677\nsignature=" + sig + "\nentry=x 1 " + kSha + "\n",
         "nothing may follow the signature"},
        {"dwo_fota_manifest=1\ntarget_version=V2\nbase_version=V1\n", "lacks its head line"},
        {kBody + std::string(DWO_MANIFEST_MAX_SIZE, 'x') + "\n", "allowed"},
        // A manifest saved with CR LF line ends is named as such, not as an unknown format.
        {"dwo_fota_manifest=1\r\ntarget_version=V2\r\n", "line 1 ends in CR LF"},
        {kBody + "security_version=01\n", "bad security version '01'"},
        {kBody + "security_version=4294967296\n", "bad security version"},
        {kBody + "security_version=1\nsecurity_version=2\n", "(security_version): given twice"},
        {kBody + "device_type=a b\n", "bad device type"},
        {kBody + "device_type=a\ndevice_type=a\n", "(device_type): given twice"},
    };
    for (const bad &c : cases) {
        dwo_manifest m;
        std::string why;
        EXPECT_EQ(parse(c.text, &m, &why), -1) << c.why;
        // Only a part of the reason is compared, so the wording around it may change without
        // touching the table.
        EXPECT_NE(why.find(c.why), std::string::npos) << "want: " << c.why << "\ngot: " << why;
    }
}

// A package from the writer, read back through a memory stream as verify reads the file.
struct read_back {
    dwo_package_manifest pm;
    // One digest for each row of pm.table, in the same order, computed from the data and not taken
    // from the manifest.
    std::vector<dwo_digest> sha;
    // Sum over the scanned bytes, to be compared in negated form with the word in the header.
    uint32_t sum = 0;
};
// Reads the manifest first, because the scan needs its table to know where each region lies. It
// uses EXPECT and not ASSERT, since ASSERT returns without a value and so works only in void
// functions. The stream reads straight from pkg, which must stay alive and unchanged until fclose.
read_back read_package(bytes &pkg)
{
    read_back r;
    FILE *f = fmemopen(pkg.data(), pkg.size(), "rb");
    EXPECT_NE(f, nullptr);
    std::string why;
    EXPECT_EQ(dwo_package_manifest_read(f, pkg.size(), &r.pm, &why), 0) << why;
    // The manifest lies at the end of the package, so reading it moves the stream; the scan has to
    // start right after the header.
    EXPECT_EQ(fseeko(f, QEL_FULL_HEADER_SIZE, SEEK_SET), 0);
    EXPECT_EQ(dwo_package_scan(f, &r.pm, &r.sum, &r.sha), 0);
    fclose(f);
    return r;
}

TEST(ManifestPackage, TheWritersPackagePassesEveryCheckAndItsCrc)
{
    // An empty entry in the middle and one at the end: every region is hashed, also the empty.
    const std::vector<dwo_package_entry> entries = {
        entry("rootfs", simdev::random_bytes(300000, 1), 0, 3), entry("nvrw", {}),
        entry("cpuap", simdev::random_bytes(70000, 2), 5000), entry("recovery", {})};
    dwo_manifest_info info;
    info.target_version = "V2";
    bytes pkg;
    std::string err;
    // The null key makes an unsigned package.
    ASSERT_EQ(dwo_package_encode_with_manifest("V1", entries, info, nullptr, &pkg, &err), 0) << err;
    read_back r = read_package(pkg);
    ASSERT_TRUE(r.pm.has_manifest);
    // Four entries and the manifest's own row, which comes first in the table. Entry i therefore
    // sits in row i + 1: cpuap is row 3 and the empty recovery is row 4.
    EXPECT_EQ(r.pm.table.size(), 5u);
    // Although its row is first, the manifest's data come last and end exactly with the package.
    EXPECT_EQ(uint64_t{r.pm.table[0].offset} + r.pm.table[0].size, pkg.size());
    dwo_device_key none;
    std::string why;
    // A device that holds no key accepts the unsigned manifest.
    EXPECT_EQ(dwo_package_manifest_check(r.pm, none, &why), 0) << why;
    EXPECT_EQ(dwo_package_entries_check(r.pm, r.sha, &why), 0) << why;
    // The header stores the negated sum, so both add up to 0 modulo 2^32: a sum of 0x10 would be
    // stored as 0xFFFFFFF0. get32 reads that word at offset 60.
    EXPECT_EQ(static_cast<int32_t>(0u - r.sum), static_cast<int32_t>(pkgfix::get32(pkg, 60)));
    // The digest of no bytes is a proper SHA-256 value, not zeros. An empty region must get it
    // too, or its row would not match the manifest.
    dwo_digest empty;
    dwo_sha256(nullptr, 0, &empty);
    EXPECT_TRUE(r.sha[4] == empty);

    // The last byte of the last non-empty entry changed: that entry, and only the scan sees it.
    bytes bent = pkg;
    bent[r.pm.table[3].offset + r.pm.table[3].size - 1] ^= 1;
    read_back b = read_package(bent);
    // The manifest text is untouched, so its own check still passes; the change shows only when
    // the digests of the data are compared.
    EXPECT_EQ(dwo_package_manifest_check(b.pm, none, &why), 0) << why;
    EXPECT_EQ(dwo_package_entries_check(b.pm, b.sha, &why), -1);
    EXPECT_NE(why.find("the data of the entry cpuap differ"), std::string::npos) << why;
}

TEST(ManifestPackage, ASignatureIsBoundToTheKeyAndTheText)
{
    std::string dir = simdev::make_temp_dir("dwo_manifest_keys");
    std::string err;
    // Writes a pair of files from one base path: k.key with the private key and k.pub with the
    // public one.
    ASSERT_EQ(dwo_keygen(dir + "/k", &err), 0) << err;
    EXPECT_EQ(dwo_keygen(dir + "/k", &err), -1);  // never replaces a key
    dwo_signing_key key;
    ASSERT_EQ(dwo_signing_key_load(dir + "/k.key", &key, &err), 0) << err;
    dwo_device_key device;
    // Loading the public key fills only the raw bytes, so the flags that make the key count on the
    // device are set by hand.
    device.present = device.usable = true;
    ASSERT_EQ(dwo_public_key_load(dir + "/k.pub", device.raw, &err), 0) << err;
    // The public half kept with the signing key has to equal the one in the separate file, or the
    // device would refuse what this key signs.
    EXPECT_EQ(memcmp(device.raw, key.pub, DWO_ED25519_KEY_LEN), 0);
    // Both keys are in memory by now, so the files are no longer needed.
    simdev::remove_tree(dir);

    dwo_manifest_info info;
    info.target_version = "V2";
    bytes pkg;
    ASSERT_EQ(dwo_package_encode_with_manifest("V1", {entry("cpuap", simdev::random_bytes(999, 3))},
                                               info, &key, &pkg, &err),
              0)
        << err;
    read_back r = read_package(pkg);
    std::string why;
    ASSERT_TRUE(r.pm.manifest.is_signed);
    EXPECT_EQ(dwo_package_manifest_check(r.pm, device, &why), 0) << why;
    // One byte of the signed text changed.
    r.pm.text[30] ^= 1;
    // The check runs over the raw text and not over the parsed fields, which are still the same
    // here.
    EXPECT_FALSE(dwo_manifest_signature_ok(r.pm.manifest, r.pm.text.data(), device.raw));
    // Flipping the same bit again restores the text, so the next refusal is due to the key alone.
    r.pm.text[30] ^= 1;
    device.raw[0] ^= 1;
    EXPECT_FALSE(dwo_manifest_signature_ok(r.pm.manifest, r.pm.text.data(), device.raw));
}

// Public key files as `openssl genpkey -algorithm ALG | openssl pkey -pubout` writes them.
const char kEd25519Pem[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEA/lWzdVKig4BXBmKZF9GxBoZYe+HrZexLMx3AthSHzSc=\n"
    "-----END PUBLIC KEY-----\n";
// The space merely splits the 64 digits; from_hex removes it.
const char kEd25519Raw[] = "fe55b37552a283805706629917d1b1068658 7be1eb65ec4b331dc0b61487cd27";
// Also a 32-byte key, so its length cannot tell it from an Ed25519 key; the algorithm named in the
// file has to.
const char kX25519Pem[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VuAyEApu+Adt1FzUx74+XAWQdnMVgY8X0ImJq7ngGT8CFgEmw=\n"
    "-----END PUBLIC KEY-----\n";
// A longer key whose base64 body takes two lines.
const char kEd448Pem[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MEMwBQYDK2VxAzoALq5sCsDZ0XPMhdmPE6yOeyCudb5hiTUEwTSvdV896N7BsZ7v\n"
    "C6xTaaaFRgiEE/H84Seg+9/v3+OA\n"
    "-----END PUBLIC KEY-----\n";
const char kP256Pem[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE58akgTVoQykk8yyExsbln8ONU2Re\n"
    "k5pwmgR2i7g1DJ89npFAkzAMQlc6tmA2/VMIkjv2VhGbpbCZDkBp86509w==\n"
    "-----END PUBLIC KEY-----\n";

// Drops spaces, then turns each pair of digits into a byte, so "fe 55" gives 0xfe and 0x55. A
// single digit left at the end is ignored, which is why the signature test checks the sizes of its
// vectors.
bytes from_hex(std::string hex)
{
    hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
    bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// The array parameter is really a pointer, so the compiler does not check its size: raw needs room
// for DWO_ED25519_KEY_LEN bytes.
int read_pem(const std::string &text, uint8_t raw[DWO_ED25519_KEY_LEN], std::string *why)
{
    return dwo_pubkey_from_pem(reinterpret_cast<const uint8_t *>(text.data()), text.size(), raw,
                               why);
}

TEST(ManifestKey, PublicKeyFilesReadAsOpensslWritesThem)
{
    const std::string pem = kEd25519Pem;
    const bytes raw = from_hex(kEd25519Raw);
    const std::string body = "MCowBQYDK2VwAyEA/lWzdVKig4BXBmKZF9GxBoZYe+HrZexLMx3AthSHzSc=";
    struct accepted {
        const char *what;
        std::string text;
    };
    // Variations in layout that must all give the same 32 bytes. In the last one, replace(11, 10,
    // ...) swaps the words PUBLIC KEY after "-----BEGIN " for CERTIFICATE. The end line of that
    // block keeps its old label, and the reader still has to pass over it to the real key.
    const accepted good[] = {
        {"as written", pem},
        {"CRLF line ends, no final newline",
         "-----BEGIN PUBLIC KEY-----\r\n" + body + "\r\n-----END PUBLIC KEY-----"},
        {"body folded over lines", "-----BEGIN PUBLIC KEY-----\n" + body.substr(0, 20) + "\n" +
                                       body.substr(20) + "\n-----END PUBLIC KEY-----\n"},
        {"text and another block before it",
         "comment\n" + std::string(kP256Pem).replace(11, 10, "CERTIFICATE") + pem},
    };
    for (const accepted &c : good) {
        uint8_t got[DWO_ED25519_KEY_LEN] = {};
        std::string why;
        EXPECT_EQ(read_pem(c.text, got, &why), 0) << c.what << ": " << why;
        EXPECT_EQ(bytes(got, got + DWO_ED25519_KEY_LEN), raw) << c.what;
    }

    struct refused {
        const char *what;
        std::string text;
        const char *why;
    };
    // The whole body is 60 base64 characters for 44 bytes. The cut leaves 57, which is 14 groups
    // of four and one character over.
    std::string cut = pem;
    cut.replace(cut.find("hSHzSc="), 7, "hSHz");  // two bytes of the key missing
    std::string bad_char = pem;
    // The first line takes 27 bytes with its line end, so index 40 falls inside the base64 body.
    bad_char[40] = '*';
    std::string after_pad = pem;
    // The length stays the same, but a data character now follows the padding sign.
    after_pad.replace(after_pad.find("Sc="), 3, "S=c");
    // Ed25519 key infos that are not the plain 32-byte key: a 33-byte key, and parameters after
    // the algorithm (RFC 8410 forbids them).
    const std::string long_key =
        "-----BEGIN PUBLIC KEY-----\n"
        "MCswBQYDK2VwAyIA/lWzdVKig4BXBmKZF9GxBoZYe+HrZexLMx3AthSHzScB\n"
        "-----END PUBLIC KEY-----\n";
    const std::string with_params =
        "-----BEGIN PUBLIC KEY-----\n"
        "MCwwBwYDK2VwBQADIQD+VbN1UqKDgFcGYpkX0bEGhlh74etl7EszHcC2FIfNJw==\n"
        "-----END PUBLIC KEY-----\n";
    // There are three distinct reasons. A well-formed key of another algorithm is named as such,
    // while a damaged file or an Ed25519 key of the wrong shape counts as holding no public key.
    const refused bad[] = {
        {"empty", "", "it is empty"},
        {"no PEM block", "fe55b37552a28380\n", "it holds no PEM public key"},
        {"no end line", pem.substr(0, pem.find("-----END")), "it holds no PEM public key"},
        {"a character outside base64", bad_char, "it holds no PEM public key"},
        {"data after the padding", after_pad, "it holds no PEM public key"},
        {"a cut key", cut, "it holds no PEM public key"},
        {"X25519", kX25519Pem, "its key is not an Ed25519 key"},
        {"Ed448", kEd448Pem, "its key is not an Ed25519 key"},
        {"P-256", kP256Pem, "its key is not an Ed25519 key"},
        {"a 33-byte key", long_key, "it holds no PEM public key"},
        {"algorithm parameters", with_params, "it holds no PEM public key"},
    };
    for (const refused &c : bad) {
        uint8_t got[DWO_ED25519_KEY_LEN] = {};
        std::string why;
        EXPECT_EQ(read_pem(c.text, got, &why), -1) << c.what;
        // Here the whole reason is compared, unlike in the manifest table, so a change of wording
        // has to be made here too.
        EXPECT_EQ(why, c.why) << c.what;
    }
    // The private key file is not a public key.
    std::string dir = simdev::make_temp_dir("dwo_manifest_pem");
    std::string err;
    ASSERT_EQ(dwo_keygen(dir + "/k", &err), 0) << err;
    const bytes priv = simdev::read_bytes(dir + "/k.key");
    // The directory goes before the checks on the private key, so that a failure there leaves
    // nothing behind.
    simdev::remove_tree(dir);
    uint8_t got[DWO_ED25519_KEY_LEN] = {};
    std::string why;
    EXPECT_EQ(dwo_pubkey_from_pem(priv.data(), priv.size(), got, &why), -1);
    EXPECT_EQ(why, "it holds no PEM public key");
}

// Guards against a signer and verifier that agree only with each other: these signatures come from
// outside this code. Each is accepted once as given and refused after a single bit is flipped.
TEST(ManifestKey, SignaturesOfOtherEd25519SignersVerify)
{
    // RFC 8032, 7.1, test 1 (empty message), and a signature made by `openssl pkeyutl -sign
    // -rawin` with the key of kEd25519Pem.
    struct vector {
        bytes pub;
        std::string message;
        bytes sig;
    };
    const vector vectors[] = {
        {from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"), "",
         from_hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a3"
                  "3bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b")},
        {from_hex(kEd25519Raw), "dwo_fota_manifest=1\ntarget_version=V2\n",
         from_hex("c83e7c659718040bf90c375c9a5abd44cd966a145174da45b414c9e8fd2daf3b7eeebde8bc6f"
                  "f2e37acc4a3b9abd6c7b9ea5d77583b31086709716145ce0110d")},
    };
    for (const vector &v : vectors) {
        // The sizes are asserted before memcpy and the verification, which would read past the end
        // of a shorter vector.
        ASSERT_EQ(v.pub.size(), size_t{DWO_ED25519_KEY_LEN});
        ASSERT_EQ(v.sig.size(), size_t{DWO_ED25519_SIG_LEN});
        // The manifest is filled in by hand, without the parser, because the messages are not
        // complete manifests.
        dwo_manifest m;
        m.is_signed = true;
        memcpy(m.signature, v.sig.data(), DWO_ED25519_SIG_LEN);
        // The signature covers the first signed_len bytes of the text. For the first vector that
        // is 0, so an empty message must verify as well.
        m.signed_len = v.message.size();
        const auto *text = reinterpret_cast<const uint8_t *>(v.message.data());
        EXPECT_TRUE(dwo_manifest_signature_ok(m, text, v.pub.data()));
        // S one larger (s is little-endian in the second half).
        m.signature[32] ^= 1;
        EXPECT_FALSE(dwo_manifest_signature_ok(m, text, v.pub.data()));
    }
}

}  // namespace
