// The device's key file and signatures (dwo_device_key.h): the PEM reader, key identifiers,
// Ed25519 verification, whether signatures are required.
#include "dwo_device_key.h"

#include <decaf/ed255.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "manifest_fields.h"
#include "platform/platform.h"
#include "qel_common.h"

using dwo_manifest_fields::fail_why;

namespace {

constexpr size_t kKeyFileMax = 16 * 1024;

// The DER prefix of an Ed25519 SubjectPublicKeyInfo (RFC 8410): SEQUENCE (42 bytes) { SEQUENCE
// (5) { OID 1.3.101.112 } BIT STRING (33 bytes, no unused bits) }, followed by the 32-byte key.
constexpr uint8_t kEd25519Spki[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                    0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
constexpr uint8_t kEd25519Oid[] = {0x06, 0x03, 0x2b, 0x65, 0x70};
constexpr char kPemBegin[] = "-----BEGIN PUBLIC KEY-----";
constexpr char kPemEnd[] = "-----END PUBLIC KEY-----";

int base64_value(char c)
{
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

// Decodes the base64 body of a PEM block; white space is skipped, '=' padding ends the data.
// False for any other character, a bad length or data after the padding.
bool base64_decode(const char *text, size_t len, std::vector<uint8_t> *out)
{
    uint32_t acc = 0;
    int bits = 0;
    size_t digits = 0;
    size_t pad = 0;
    for (size_t i = 0; i < len; ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            continue;
        }
        if (c == '=') {
            ++pad;
            continue;
        }
        const int v = base64_value(c);
        if (v < 0 || pad > 0) {
            return false;
        }
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        ++digits;
        if (bits >= 8) {
            bits -= 8;
            out->push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    return pad <= 2 && (digits + pad) % 4 == 0 && (pad == 0 || digits % 4 == 4 - pad);
}

// One DER tag and length at *at; the content then lies at *at .. *at + *o_len.
bool der_header(const std::vector<uint8_t> &der, size_t *at, uint8_t tag, size_t *o_len)
{
    if (*at + 2 > der.size() || der[*at] != tag) {
        return false;
    }
    size_t len = der[*at + 1];
    *at += 2;
    if (len & 0x80) {
        const size_t n = len & 0x7f;
        if (n == 0 || n > 2 || *at + n > der.size()) {
            return false;
        }
        len = 0;
        for (size_t i = 0; i < n; ++i) {
            len = (len << 8) | der[*at + i];
        }
        *at += n;
    }
    if (len > der.size() - *at) {
        return false;
    }
    *o_len = len;
    return true;
}

}  // namespace

void dwo_key_id(const uint8_t raw_pub[DWO_ED25519_KEY_LEN], uint8_t out[DWO_KEY_ID_LEN])
{
    dwo_digest d;
    dwo_sha256(raw_pub, DWO_ED25519_KEY_LEN, &d);
    memcpy(out, d.bytes, DWO_KEY_ID_LEN);
}

int dwo_pubkey_from_pem(const uint8_t *pem, size_t len, uint8_t o_raw[DWO_ED25519_KEY_LEN],
                        std::string *o_why)
{
    if (len == 0) {
        return fail_why(o_why, "it is empty");
    }
    // The first public key block; text around it (comments, other blocks) is ignored.
    const std::string_view text(reinterpret_cast<const char *>(pem), len);
    const size_t begin = text.find(kPemBegin);
    const size_t body = begin == std::string_view::npos ? begin : begin + strlen(kPemBegin);
    const size_t end = body == std::string_view::npos ? body : text.find(kPemEnd, body);
    std::vector<uint8_t> der;
    if (end == std::string_view::npos || !base64_decode(text.data() + body, end - body, &der)) {
        return fail_why(o_why, "it holds no PEM public key");
    }
    // SEQUENCE { SEQUENCE { OID, parameters... } BIT STRING }: any other key type has another
    // algorithm identifier.
    size_t at = 0;
    size_t spki_len = 0;
    size_t alg_len = 0;
    if (!der_header(der, &at, 0x30, &spki_len) || at + spki_len != der.size() ||
        !der_header(der, &at, 0x30, &alg_len)) {
        return fail_why(o_why, "it holds no PEM public key");
    }
    if (alg_len < sizeof kEd25519Oid ||
        memcmp(der.data() + at, kEd25519Oid, sizeof kEd25519Oid) != 0) {
        return fail_why(o_why, "its key is not an Ed25519 key");
    }
    // An Ed25519 key info other than the plain 32-byte key (parameters, another length) is not
    // a key at all.
    if (der.size() != sizeof kEd25519Spki + DWO_ED25519_KEY_LEN ||
        memcmp(der.data(), kEd25519Spki, sizeof kEd25519Spki) != 0) {
        return fail_why(o_why, "it holds no PEM public key");
    }
    memcpy(o_raw, der.data() + sizeof kEd25519Spki, DWO_ED25519_KEY_LEN);
    return 0;
}

bool dwo_manifest_signature_ok(const dwo_manifest &m, const uint8_t *text,
                               const uint8_t raw_pub[DWO_ED25519_KEY_LEN])
{
    if (!m.is_signed) {
        return false;
    }
    // Plain Ed25519 (RFC 8032): no context, message not prehashed.
    return decaf_ed25519_verify(m.signature, raw_pub, text, m.signed_len, 0,
                                DECAF_ED25519_NO_CONTEXT, 0) == DECAF_SUCCESS;
}

void dwo_device_key_load(dwo_device_key *o_key)
{
    *o_key = {};
    errno = 0;
    unique_file f(qel_fopen(DWO_FOTA_PUBKEY_FILE, "rb"));
    if (!f) {
        if (errno == ENOENT) {
            if (dwo_signature_required()) {
                o_key->present = true;
                o_key->why = std::string("signatures are required on this device") +
                             (dwo_signature_required_by_build()
                                  ? " (agent build)"
                                  : " (" DWO_FOTA_SIGNATURE_REQUIRED_FILE ")") +
                             ", and its public key file " DWO_FOTA_PUBKEY_FILE
                             " is missing: every package is refused";
            }
            return;
        }
        o_key->present = true;
        o_key->why = std::string("the public key file " DWO_FOTA_PUBKEY_FILE " cannot be read: ") +
                     strerror(errno);
        return;
    }
    o_key->present = true;
    std::vector<uint8_t> text(kKeyFileMax + 1);
    size_t got = fread(text.data(), 1, text.size(), f.get());
    std::string why;
    if (ferror(f.get()) != 0) {
        why = std::string("it cannot be read: ") + strerror(errno);
    } else if (got > kKeyFileMax) {
        why = "it is larger than " + std::to_string(kKeyFileMax) + " bytes";
    } else if (dwo_pubkey_from_pem(text.data(), got, o_key->raw, &why) == 0) {
        o_key->usable = true;
        return;
    }
    o_key->why = "the public key file " DWO_FOTA_PUBKEY_FILE " is unusable (" + why +
                 "): every package is refused";
}

bool dwo_signature_required()
{
    return dwo_signature_required_by_build() ||
           access(plat_path(DWO_FOTA_SIGNATURE_REQUIRED_FILE).c_str(), F_OK) == 0;
}
