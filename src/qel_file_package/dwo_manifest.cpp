// The package manifest on the device: parser, digests, key and signature checks, and the one
// pass over a package that sums and hashes it.
#include "dwo_manifest.h"

// SHA256_Init/Update/Final are marked deprecated in favour of EVP since OpenSSL 3.0; they are
// still part of its API, and they are what keeps the provider tables out of the static agent.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <decaf/ed255.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <unistd.h>

#include "dwo_fota_features.h"
#include "dwo_partitions.h"
#include "platform/platform.h"
#include "qel_common.h"
#include "qel_fota_dua_verify.h"

namespace {

// The unit of reading for dwo_sha256_file and dwo_package_scan, 262144 bytes.
constexpr size_t kScanBlock = 256 * 1024;
constexpr size_t kKeyFileMax = 16 * 1024;

// dwo_sha256_ctx holds the OpenSSL state as plain bytes. If a library's SHA256_CTX outgrew them,
// the init call would write past the buffer, so the build stops here instead.
static_assert(sizeof(SHA256_CTX) <= sizeof(dwo_sha256_ctx::state) &&
                  alignof(SHA256_CTX) <= alignof(dwo_sha256_ctx),
              "dwo_sha256_ctx cannot hold the SHA-256 state");

SHA256_CTX *sha_state(dwo_sha256_ctx *ctx) { return reinterpret_cast<SHA256_CTX *>(ctx->state); }

// The DER prefix of an Ed25519 SubjectPublicKeyInfo (RFC 8410): SEQUENCE (42 bytes) { SEQUENCE
// (5) { OID 1.3.101.112 } BIT STRING (33 bytes, no unused bits) }, followed by the 32-byte key.
constexpr uint8_t kEd25519Spki[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                    0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
constexpr uint8_t kEd25519Oid[] = {0x06, 0x03, 0x2b, 0x65, 0x70};
constexpr char kPemBegin[] = "-----BEGIN PUBLIC KEY-----";
constexpr char kPemEnd[] = "-----END PUBLIC KEY-----";

// Value 0 to 63 of one digit of the standard base64 alphabet, or -1. Padding and white space also
// give -1, so base64_decode has to handle them before it calls this.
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
    // acc gathers six bits per digit and gives up a byte as soon as eight are there. QUJD has the
    // values 16, 20, 9 and 3 and yields the three bytes 0x41, 0x42, 0x43. Older bits drop off the
    // top of acc, which is harmless because only the lowest bits + 8 are still needed.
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
        // A digit after padding is refused, so two padded blocks cannot be joined into one.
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
    // Digits and padding together must fill groups of four, and the padding must match the last
    // group: three digits take one '=', two take two. A lone digit left over can never pass, since
    // it would need three.
    return pad <= 2 && (digits + pad) % 4 == 0 && (pad == 0 || digits % 4 == 4 - pad);
}

// One DER tag and length at *at; the content then lies at *at .. *at + *o_len.
bool der_header(const std::vector<uint8_t> &der, size_t *at, uint8_t tag, size_t *o_len)
{
    // The tag byte and the first length byte must both be present before either is read.
    if (*at + 2 > der.size() || der[*at] != tag) {
        return false;
    }
    size_t len = der[*at + 1];
    *at += 2;
    // With the high bit set, the low seven bits give the number of length bytes that follow: 0x82
    // 0x01 0x00 means two bytes and a length of 256. The indefinite form (0x80) and lengths of
    // more than two bytes are refused, which is ample for a key file of at most 16 KiB.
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
    // Written as a subtraction so that it cannot overflow; *at is at most der.size() here. From
    // this point a caller may read len bytes at *at without a check of its own.
    if (len > der.size() - *at) {
        return false;
    }
    *o_len = len;
    return true;
}

// Upper-case digits give -1, so each digest, key identifier and signature has exactly one accepted
// spelling.
int hex_value(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// Exactly 2 * n lower-case hexadecimal digits.
bool parse_hex(const std::string &text, uint8_t *out, size_t n)
{
    // The exact length is checked first, so the indexes below stay inside the text. On a bad digit
    // later on, out may already hold some of the bytes.
    if (text.size() != 2 * n) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        int hi = hex_value(text[2 * i]);
        int lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        out[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return true;
}

// Plain decimal digits with one spelling per number: 0 is accepted, while 007, +7 and an empty
// text are not. *out is written only on success.
bool parse_decimal(const std::string &text, uint64_t *out)
{
    // Nineteen digits are at most 9999999999999999999, which is below 2^64, so the sum below
    // cannot wrap. Some 20-digit numbers would fit as well, but they are refused.
    if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0')) {
        return false;
    }
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *out = v;
    return true;
}

// A name or version field: printable, no blank, not empty.
bool plain_word(const std::string &text, size_t max_len)
{
    if (text.empty() || text.size() > max_len) {
        return false;
    }
    for (char c : text) {
        // The cast matters where char is signed: bytes from 0x80 up would be negative there and
        // would be taken for control characters instead of being caught by the upper limit.
        if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f) {
            return false;
        }
    }
    return true;
}

// Each single blank separates, so two in a row give an empty piece between them: "a  b" becomes
// "a", "" and "b". An empty value gives one empty piece. The callers reject empty pieces through
// plain_word or the piece count, which is how stray blanks become errors.
std::vector<std::string> split_blanks(const std::string &value)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t sp = value.find(' ', start);
        out.push_back(
            value.substr(start, sp == std::string::npos ? std::string::npos : sp - start));
        if (sp == std::string::npos) {
            return out;
        }
        start = sp + 1;
    }
}

// Always returns -1, so a caller can set the reason and leave in one statement. o_why must not be
// null.
int fail_why(std::string *o_why, const std::string &why)
{
    *o_why = why;
    return -1;
}

// A capability list: names of at most 64 printable characters, one blank between them, none
// given twice. 0, or -1.
int split_capabilities(const std::string &value, std::vector<std::string> *o_caps)
{
    // An empty value is one empty name and therefore an error: a manifest with nothing to require
    // leaves the line out. Names found before a bad one stay in *o_caps.
    for (const std::string &c : split_blanks(value)) {
        if (!plain_word(c, 64) ||
            std::find(o_caps->begin(), o_caps->end(), c) != o_caps->end()) {
            return -1;
        }
        o_caps->push_back(c);
    }
    return 0;
}

// NAME SIZE SHA into one item; the kind's names must be unique.
int parse_item(const std::string &key, const std::string &value, size_t line_no,
               std::vector<dwo_manifest_item> *items, std::string *o_why)
{
    std::vector<std::string> f = split_blanks(value);
    dwo_manifest_item item;
    const std::string where = "manifest line " + std::to_string(line_no) + " (" + key + ")";
    // Exactly three pieces, so a doubled or trailing blank is caught here as a fourth piece.
    if (f.size() != 3) {
        return fail_why(o_why, where + ": expected NAME SIZE SHA256");
    }
    // One byte less than the name field of the entry table, which leaves room for a terminating
    // NUL.
    if (!plain_word(f[0], QEL_FULL_NAME_LEN - 1)) {
        return fail_why(o_why, where + ": bad entry name");
    }
    if (!parse_decimal(f[1], &item.size)) {
        return fail_why(o_why, where + ": bad size '" + f[1] + "'");
    }
    if (!parse_hex(f[2], item.sha.bytes, DWO_SHA256_LEN)) {
        return fail_why(o_why, where + ": bad SHA-256 digest");
    }
    item.name = f[0];
    // Uniqueness holds within one list only; the same name normally appears under entry and again
    // under expect or produce. dwo_package_manifest_check relies on it when it compares the
    // entries with the table.
    if (dwo_manifest_find(*items, item.name.c_str()) != nullptr) {
        return fail_why(o_why, where + ": entry " + item.name + " is named twice");
    }
    items->push_back(std::move(item));
    return 0;
}

// The name field need not end in a NUL when the name fills it, so the length is bounded by the
// field and not left to strlen.
std::string entry_name(const file_info &e)
{
    return std::string(e.name, strnlen(e.name, QEL_FULL_NAME_LEN));
}

// The other entries' data back to back after the table, in table order, and the manifest's data
// last in the file.
bool layout_ok(const dwo_package_manifest &pm, uint64_t length, std::string *o_why)
{
    // Expected offset of the next entry's data. With three table entries, entry 1 must start right
    // after the header and three table records, entry 2 at that offset plus the size of entry 1,
    // and the manifest (entry 0) after entry 2. pm.table must hold at least the manifest's own
    // entry.
    uint64_t pos = QEL_FULL_HEADER_SIZE + uint64_t{QEL_FULL_ENTRY_SIZE} * pm.table.size();
    for (size_t i = 1; i < pm.table.size(); ++i) {
        if (pm.table[i].offset != pos) {
            *o_why = "entry " + entry_name(pm.table[i]) + " does not start where the entry " +
                     "before it ends (offset " + std::to_string(pm.table[i].offset) +
                     ", expected " + std::to_string(pos) + ")";
            return false;
        }
        pos += pm.table[i].size;
    }
    const file_info &m = pm.table[0];
    // The second half ties the layout to the file length: no bytes may follow the manifest, and
    // none may be absent. Together with the loop above, each byte after the table belongs to
    // exactly one entry.
    if (m.offset != pos || uint64_t{m.offset} + m.size != length) {
        *o_why = "the manifest's data do not follow the last entry and end the file";
        return false;
    }
    return true;
}

}  // namespace

bool operator==(const dwo_digest &a, const dwo_digest &b)
{
    return memcmp(a.bytes, b.bytes, DWO_SHA256_LEN) == 0;
}

// Exact, case-sensitive match by linear search. The result points into items, so it is valid only
// until that vector changes. Null means the name is not there.
const dwo_manifest_item *dwo_manifest_find(const std::vector<dwo_manifest_item> &items,
                                           const char *name)
{
    for (const dwo_manifest_item &i : items) {
        if (i.name == name) {
            return &i;
        }
    }
    return nullptr;
}

// Turns the manifest text into *o_manifest, one KEY=VALUE line at a time, and stops at the first
// problem. It checks form and consistency within the text only; the signature, the digests and the
// match with the package are left to dwo_package_manifest_check. After -1 the manifest may be
// partly filled and must not be used.
int dwo_manifest_parse(const uint8_t *data, size_t len, dwo_manifest *o_manifest,
                       std::string *o_why)
{
    *o_manifest = {};
    dwo_manifest &m = *o_manifest;
    if (len > DWO_MANIFEST_MAX_SIZE) {
        return fail_why(o_why, "manifest is " + std::to_string(len) + " bytes, more than the " +
                                   std::to_string(DWO_MANIFEST_MAX_SIZE) + " allowed");
    }
    if (len == 0) {
        return fail_why(o_why, "manifest is empty");
    }
    // A NUL would end the text early for code that treats it as a C string, so what such code sees
    // could differ from what is signed.
    if (memchr(data, '\0', len) != nullptr) {
        return fail_why(o_why, "manifest holds a NUL byte");
    }
    // This also guarantees that the memchr in the loop finds a line end each time, which is why
    // its result is used without a null test.
    if (data[len - 1] != '\n') {
        return fail_why(o_why, "manifest is truncated (its last line has no line end)");
    }
    bool have_target = false, have_base = false, have_head = false, have_key_id = false;
    bool have_requires = false, have_recovery_requires = false;
    bool have_security = false, have_device_type = false;
    size_t pos = 0;
    size_t line_no = 0;
    while (pos < len) {
        const uint8_t *nl = static_cast<const uint8_t *>(memchr(data + pos, '\n', len - pos));
        const size_t line_start = pos;
        std::string line(reinterpret_cast<const char *>(data + pos),
                         static_cast<size_t>(nl - (data + pos)));
        pos = static_cast<size_t>(nl - data) + 1;
        ++line_no;
        if (!line.empty() && line.back() == '\r') {
            return fail_why(o_why, "manifest line " + std::to_string(line_no) +
                                       " ends in CR LF (a carriage return before the line "
                                       "end): manifest lines end in LF only");
        }
        // is_signed is set by the signature line, so the next line, even an empty one, ends up
        // here. Nothing unsigned can be added after the signature.
        if (m.is_signed) {
            return fail_why(o_why, "manifest line " + std::to_string(line_no) +
                                       ": nothing may follow the signature");
        }
        if (line_no == 1) {
            if (line != DWO_MANIFEST_FORMAT_LINE) {
                // 18 is the length of "dwo_fota_manifest=", so what is quoted is just the format
                // number. Other first lines are reported as not being a manifest at all.
                return fail_why(o_why,
                                line.rfind("dwo_fota_manifest=", 0) == 0
                                    ? "manifest format '" + line.substr(18) +
                                          "' is not known (this agent reads 1)"
                                    : std::string("not a manifest (first line is not " +
                                                  std::string(DWO_MANIFEST_FORMAT_LINE) + ")"));
            }
            m.format = 1;
            continue;
        }
        // Split at the first '=', so a value may contain further ones.
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            return fail_why(o_why, "manifest line " + std::to_string(line_no) + ": no '='");
        }
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        const std::string where = "manifest line " + std::to_string(line_no) + " (" + key + ")";
        // key_id ends the signed part. If other keys could stand between it and the signature,
        // they would be read without being covered by the signature.
        if (have_key_id && key != "signature") {
            return fail_why(o_why, where + ": key_id must be followed by the signature");
        }
        // Marks a key as seen and refuses a second one, so no later line can silently replace an
        // earlier value. It fills *o_why itself; the caller only has to return.
        auto once = [&](bool *seen) {
            if (*seen) {
                fail_why(o_why, where + ": given twice");
                return false;
            }
            *seen = true;
            return true;
        };
        if (key == "target_version" || key == "base_version") {
            // The two keys share this branch, and their first letter tells them apart: 't' for
            // target_version, otherwise base_version.
            if (!once(key[0] == 't' ? &have_target : &have_base)) {
                return -1;
            }
            if (!plain_word(value, QEL_FULL_VERSION_LEN - 1)) {
                return fail_why(o_why, where + ": bad version text");
            }
            (key[0] == 't' ? m.target_version : m.base_version) = value;
        } else if (key == "security_version") {
            if (!once(&have_security)) {
                return -1;
            }
            // parse_decimal accepts up to 19 digits, so the 32-bit limit needs its own test:
            // 4294967295 passes and 4294967296 does not. dwo_security_version_parse applies the
            // same limit to the device's file.
            if (!parse_decimal(value, &m.security_version) || m.security_version > UINT32_MAX) {
                return fail_why(o_why, where + ": bad security version '" + value + "'");
            }
        } else if (key == "device_type") {
            if (!once(&have_device_type)) {
                return -1;
            }
            if (!plain_word(value, DWO_DEVICE_TYPE_MAX)) {
                return fail_why(o_why, where + ": bad device type");
            }
            m.device_type = value;
        } else if (key == "head") {
            if (!once(&have_head)) {
                return -1;
            }
            if (!parse_hex(value, m.head.bytes, DWO_SHA256_LEN)) {
                return fail_why(o_why, where + ": bad SHA-256 digest");
            }
        } else if (key == "entry" || key == "expect" || key == "produce") {
            // The three kinds have the same line format and differ only in the list they fill.
            // These keys may repeat, so they do not go through once.
            std::vector<dwo_manifest_item> *items = key == "entry"    ? &m.entries
                                                    : key == "expect" ? &m.expect
                                                                      : &m.produce;
            if (parse_item(key, value, line_no, items, o_why) != 0) {
                return -1;
            }
            // The entry lines carry digests, and the manifest cannot contain the digest of its own
            // text. Its table entry is covered by the head digest instead.
            if (key == "entry" &&
                strcmp(m.entries.back().name.c_str(), DWO_MANIFEST_ENTRY_NAME) == 0) {
                return fail_why(o_why, where + ": the manifest cannot describe itself");
            }
        } else if (key == "requires" || key == "recovery_requires") {
            if (!once(key == "requires" ? &have_requires : &have_recovery_requires)) {
                return -1;
            }
            std::vector<std::string> *caps =
                key == "requires" ? &m.requires_caps : &m.recovery_requires;
            if (split_capabilities(value, caps) != 0) {
                return fail_why(o_why, where + ": bad capability list");
            }
        } else if (key == "key_id") {
            // No separate check for a second key_id is needed: with this flag set, the test above
            // lets only a signature line through.
            have_key_id = true;
            if (!parse_hex(value, m.key_id, DWO_KEY_ID_LEN)) {
                return fail_why(o_why, where + ": bad key identifier");
            }
            // The signature covers the bytes before the key_id line, including the line end just
            // before it. If that line starts at byte 500, bytes 0 to 499 are signed, and neither
            // the key_id line nor the signature line is.
            m.signed_len = line_start;
        } else if (key == "signature") {
            if (!have_key_id) {
                return fail_why(o_why, where + ": signature without a key_id line before it");
            }
            if (!parse_hex(value, m.signature, DWO_ED25519_SIG_LEN)) {
                return fail_why(o_why, where + ": bad signature digits");
            }
            m.is_signed = true;
        } else {
            return fail_why(o_why, where + ": unknown key");
        }
    }
    // Without this, a manifest cut off after its key_id line would look like an unsigned one.
    if (have_key_id && !m.is_signed) {
        return fail_why(o_why, "manifest is truncated (key_id without its signature)");
    }
    // These three are needed by each package. security_version, device_type and the capability
    // lists are optional, so their absence is not an error here.
    if (!have_target || !have_base || !have_head) {
        return fail_why(o_why, std::string("manifest lacks its ") +
                                   (!have_target ? "target_version"
                                    : !have_base ? "base_version"
                                                 : "head") +
                                   " line");
    }
    // Checked after the loop because the lines may come in any order: an expect line may stand
    // before the entry line it refers to.
    for (const auto *items : {&m.expect, &m.produce}) {
        for (const dwo_manifest_item &i : *items) {
            if (dwo_manifest_find(m.entries, i.name.c_str()) == nullptr) {
                return fail_why(
                    o_why, "manifest describes images of " + i.name + ", which has no entry line");
            }
        }
    }
    return 0;
}

void dwo_sha256_init(dwo_sha256_ctx *ctx) { (void)SHA256_Init(sha_state(ctx)); }

void dwo_sha256_update(dwo_sha256_ctx *ctx, const void *data, size_t len)
{
    // Lets a caller pass an empty vector, whose data() may be null.
    if (len > 0) {
        (void)SHA256_Update(sha_state(ctx), data, len);
    }
}

void dwo_sha256_final(dwo_sha256_ctx *ctx, dwo_digest *out)
{
    (void)SHA256_Final(out->bytes, sha_state(ctx));
}

void dwo_sha256(const uint8_t *data, size_t len, dwo_digest *out)
{
    dwo_sha256_ctx ctx;
    dwo_sha256_init(&ctx);
    dwo_sha256_update(&ctx, data, len);
    dwo_sha256_final(&ctx, out);
}

std::string dwo_hex(const uint8_t *data, size_t len)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out(len * 2, '0');
    // Two digits per byte, high half first, in the same lower-case form that parse_hex accepts:
    // the byte 0xa5 becomes a5.
    for (size_t i = 0; i < len; ++i) {
        out[2 * i] = kDigits[data[i] >> 4];
        out[2 * i + 1] = kDigits[data[i] & 15];
    }
    return out;
}

// Hashes the file that qel_fopen opens for the path, so a pinned path is read through its pinned
// descriptor. Both outputs are written only on success.
int dwo_sha256_file(const char *device_path, dwo_digest *o_sha, uint64_t *o_size)
{
    unique_file f(qel_fopen(device_path, "rb"));
    if (!f) {
        return -1;
    }
    dwo_sha256_ctx ctx;
    dwo_sha256_init(&ctx);
    std::vector<uint8_t> buf(kScanBlock);
    uint64_t size = 0;
    size_t got;
    while ((got = fread(buf.data(), 1, buf.size(), f.get())) > 0) {
        dwo_sha256_update(&ctx, buf.data(), got);
        size += got;
    }
    // The loop also ends on a read error; the digest of the part read so far must not be returned
    // as that of the file.
    if (ferror(f.get()) != 0) {
        return -1;
    }
    dwo_sha256_final(&ctx, o_sha);
    *o_size = size;
    return 0;
}

void dwo_manifest_head_bytes(const uint8_t in[QEL_FULL_HEADER_SIZE],
                             uint8_t out[QEL_FULL_HEADER_SIZE])
{
    // The head digest is taken over this copy, so bytes 60 to 63 of the header may change without
    // making the manifest's digest wrong. The other header bytes are kept. in and out must not
    // overlap.
    memcpy(out, in, QEL_FULL_HEADER_SIZE);
    memset(out + 60, 0, 4);
}

// The identifier is the start of the SHA-256 of the raw key, not of its PEM text, so reformatting
// the key file does not change it.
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
    // npos is handed on from begin to body to end, so one test of end covers an absent first
    // marker as well as an absent second one, and text.find is never given a start computed from
    // npos.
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
    // The outer SEQUENCE has to fill the decoded bytes exactly, so trailing data are refused.
    // der_header moves at past each header, which leaves it at the algorithm's OID.
    if (!der_header(der, &at, 0x30, &spki_len) || at + spki_len != der.size() ||
        !der_header(der, &at, 0x30, &alg_len)) {
        return fail_why(o_why, "it holds no PEM public key");
    }
    // Tested apart from the full prefix below so that a valid key of another type gets a reason of
    // its own. The length test comes first and keeps memcmp inside der.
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
    // The size was just checked: the 12 prefix bytes are followed by exactly 32 key bytes, 44 in
    // all, which agrees with the outer length 0x2a (42) plus its 2 header bytes.
    memcpy(o_raw, der.data() + sizeof kEd25519Spki, DWO_ED25519_KEY_LEN);
    return 0;
}

// text must be the same bytes that dwo_manifest_parse read into m, because signed_len is a
// position in them. An unsigned manifest gives false; key_id is not compared here.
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

// Leaves one of three states. Not present: there is no key file and none is demanded. Present but
// not usable: why holds the reason, and callers refuse each package. Usable: raw holds the key.
// Callers have to test present and usable together, since "not usable" alone also fits the first
// state.
void dwo_device_key_load(dwo_device_key *o_key)
{
    *o_key = {};
    // Cleared so that an old ENOENT from an earlier call cannot be mistaken for an absent key
    // file.
    errno = 0;
    unique_file f(qel_fopen(DWO_FOTA_PUBKEY_FILE, "rb"));
    if (!f) {
        if (errno == ENOENT) {
            if (dwo_signature_required()) {
                // Marked present although there is no file, so that the absent key leads to
                // refusal and not to the unsigned path.
                o_key->present = true;
                o_key->why = std::string("signatures are required on this device") +
                             (dwo_signature_required_by_build() ? " (agent build)"
                                                                : " (" DWO_FOTA_SIGNATURE_REQUIRED_FILE ")") +
                             ", and its public key file " DWO_FOTA_PUBKEY_FILE
                             " is missing: every package is refused";
            }
            return;
        }
        // A key file that exists but cannot be opened must not count as "no key", or an I/O or
        // permission problem would switch the signature check off.
        o_key->present = true;
        o_key->why = std::string("the public key file " DWO_FOTA_PUBKEY_FILE " cannot be read: ") +
                     strerror(errno);
        return;
    }
    o_key->present = true;
    // One byte more than allowed, so that an oversized file shows itself: 16384 bytes are
    // accepted, and a read of 16385 means the file is too large.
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

namespace {

// Reads a small device file whole. 1 with its bytes, 0 when it does not exist, -1 (*o_why)
// when it cannot be read or is larger than `max`.
int read_small_file(const char *device_path, size_t max, std::vector<uint8_t> *o_text,
                    std::string *o_why)
{
    // The result 0 depends on errno being ENOENT, so a value left by an earlier call has to go
    // first.
    errno = 0;
    unique_file f(qel_fopen(device_path, "rb"));
    if (!f) {
        if (errno == ENOENT) {
            return 0;
        }
        return fail_why(o_why, std::string(device_path) + " cannot be read: " + strerror(errno));
    }
    // The extra byte tells a file of exactly max bytes from a longer one. assign also removes what
    // an earlier call left, which matters because dwo_package_release_check uses one vector for
    // two files.
    o_text->assign(max + 1, 0);
    const size_t got = fread(o_text->data(), 1, o_text->size(), f.get());
    if (ferror(f.get()) != 0) {
        return fail_why(o_why, std::string(device_path) + " cannot be read: " + strerror(errno));
    }
    if (got > max) {
        return fail_why(o_why, std::string(device_path) + " is larger than " +
                                   std::to_string(max) + " bytes");
    }
    o_text->resize(got);
    return 1;
}

// The text without blanks, tabs and line ends around it.
std::string_view trimmed(const uint8_t *text, size_t len)
{
    // The result is a view into the caller's bytes and lives no longer than they do. For " 7\n"
    // both searches find index 1, so the view is the single character 7.
    std::string_view v(reinterpret_cast<const char *>(text), len);
    const size_t b = v.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) {
        return {};
    }
    return v.substr(b, v.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

int dwo_security_version_parse(const uint8_t *text, size_t len, uint64_t *o_value,
                               std::string *o_why)
{
    const std::string v(trimmed(text, len));
    // An empty or blank file fails in parse_decimal, so it is an error and not version 0. *o_value
    // may have been set when the number is too large; it counts only when the result is 0.
    if (!parse_decimal(v, o_value) || *o_value > UINT32_MAX) {
        return fail_why(o_why, "it does not hold one decimal integer from 0 to 4294967295");
    }
    return 0;
}

int dwo_device_type_parse(const uint8_t *text, size_t len, std::string *o_value,
                          std::string *o_why)
{
    std::string_view v(reinterpret_cast<const char *>(text), len);
    // Only the first line counts; later lines may hold anything. Without a line end, find gives
    // npos and substr keeps the whole text. The trim then removes a carriage return before the
    // line end.
    v = v.substr(0, v.find('\n'));
    const std::string line(trimmed(reinterpret_cast<const uint8_t *>(v.data()), v.size()));
    if (!plain_word(line, DWO_DEVICE_TYPE_MAX)) {
        return fail_why(o_why, "its first line is not one word of 1 to " +
                                   std::to_string(DWO_DEVICE_TYPE_MAX) + " printable characters");
    }
    *o_value = line;
    return 0;
}

bool dwo_signature_required()
{
    // Either source is enough. For the file only its existence counts, so an empty one works as
    // well.
    return dwo_signature_required_by_build() ||
           access(plat_path(DWO_FOTA_SIGNATURE_REQUIRED_FILE).c_str(), F_OK) == 0;
}

// Decides whether the package suits what is installed: no lower security version, and the same
// device type if the manifest names one. Null stands for a package without a manifest. The device
// files are read afresh on each call.
int dwo_package_release_check(const dwo_manifest *i_manifest, std::string *o_why)
{
    std::vector<uint8_t> text;
    std::string why;
    uint64_t installed = 0;
    // rc 0 means there is no such file: installed stays 0 and no package can be below it. A file
    // that exists but cannot be read or parsed gives -1 and refuses the package, so damage to it
    // does not lower the bar.
    int rc = read_small_file(DWO_SECURITY_VERSION_FILE, 64, &text, &why);
    if (rc > 0 && dwo_security_version_parse(text.data(), text.size(), &installed, &why) != 0) {
        why = std::string(DWO_SECURITY_VERSION_FILE) + ": " + why;
        rc = -1;
    }
    if (rc < 0) {
        return fail_why(o_why, "the installed security version is unknown (" + why +
                                   "): every package is refused");
    }
    // A package without a manifest counts as version 0, so it passes only while the installed
    // version is 0 too.
    const uint64_t target = i_manifest != nullptr ? i_manifest->security_version : 0;
    // Equal versions are accepted: with 3 installed, a package with 3 or 4 passes and one with 2
    // is refused.
    if (target < installed) {
        return fail_why(o_why, "the package installs security version " + std::to_string(target) +
                                   (i_manifest == nullptr ? " (it has no manifest)" : "") +
                                   ", below the installed release's " +
                                   std::to_string(installed) + ": no rollback");
    }
    // A package that names no device type fits any device, and the device's own file is then not
    // read at all.
    if (i_manifest == nullptr || i_manifest->device_type.empty()) {
        return 0;
    }
    std::string device_type;
    rc = read_small_file(DWO_DEVICE_TYPE_FILE, 256, &text, &why);
    if (rc == 0) {
        return fail_why(o_why, "the package is made for the device type " +
                                   i_manifest->device_type + ", and this device names none (" +
                                   DWO_DEVICE_TYPE_FILE + " is missing)");
    }
    // The order matters: text holds the file only when the read succeeded. Both steps leave their
    // reason in why.
    if (rc < 0 || dwo_device_type_parse(text.data(), text.size(), &device_type, &why) != 0) {
        return fail_why(o_why, std::string("the device type of this device is unknown (") +
                                   DWO_DEVICE_TYPE_FILE + ": " + why + ")");
    }
    if (device_type != i_manifest->device_type) {
        return fail_why(o_why, "the package is made for the device type " +
                                   i_manifest->device_type + ", this device is " + device_type);
    }
    return 0;
}

// Reads the header, the entry table and the manifest text, and parses the latter. 0 with
// has_manifest false means an ordinary package without a manifest; -1 means that there is one but
// it cannot be used. It moves the stream's position, so a caller has to seek before it reads on.
int dwo_package_manifest_read(FILE *package, uint64_t length, dwo_package_manifest *o_pm,
                              std::string *o_why)
{
    *o_pm = {};
    dwo_package_manifest &pm = *o_pm;
    pm.length = length;
    if (length < QEL_FULL_HEADER_SIZE + QEL_FULL_ENTRY_SIZE || fseeko(package, 0, SEEK_SET) != 0) {
        return 0;
    }
    // Only the header and the first table entry at first: the manifest, if there is one, is entry
    // 0, so its name decides before the entry count is relied on.
    pm.head.resize(QEL_FULL_HEADER_SIZE + QEL_FULL_ENTRY_SIZE);
    if (fread(pm.head.data(), 1, pm.head.size(), package) != pm.head.size()) {
        return 0;
    }
    file_info first;
    file_info_decode(pm.head.data() + QEL_FULL_HEADER_SIZE, &first);
    if (strncmp(first.name, DWO_MANIFEST_ENTRY_NAME, QEL_FULL_NAME_LEN) != 0) {
        // head is filled only for packages with a manifest, so the bytes read for the test are
        // dropped.
        pm.head.clear();
        return 0;
    }
    // From here on a problem is an error. Falling back to "no manifest" would let a damaged
    // manifest pass under the looser rules.
    pm.has_manifest = true;
    head_info h;
    head_info_decode(pm.head.data(), &h);
    // This bound comes before the count is used for a size, so the table's size and the memory for
    // it stay limited whatever the header says.
    if (h.filetotal < 1 || h.filetotal > DWO_MANIFEST_MAX_ENTRIES) {
        return fail_why(o_why, "the entry count " + std::to_string(h.filetotal) +
                                   " cannot be right for a package with a manifest (1 to " +
                                   std::to_string(DWO_MANIFEST_MAX_ENTRIES) + ")");
    }
    const size_t table_end =
        QEL_FULL_HEADER_SIZE + QEL_FULL_ENTRY_SIZE * static_cast<size_t>(h.filetotal);
    if (table_end > length) {
        return fail_why(o_why, "the entry table is cut short");
    }
    // The stream already stands after the first entry, so only the rest of the table is read and
    // appended. With a single entry table_end equals have, and nothing is read.
    const size_t have = pm.head.size();
    pm.head.resize(table_end);
    if (table_end > have &&
        fread(pm.head.data() + have, 1, table_end - have, package) != table_end - have) {
        return fail_why(o_why, "the entry table cannot be read");
    }
    pm.table.resize(static_cast<size_t>(h.filetotal));
    for (size_t i = 0; i < pm.table.size(); ++i) {
        file_info_decode(pm.head.data() + QEL_FULL_HEADER_SIZE + QEL_FULL_ENTRY_SIZE * i,
                         &pm.table[i]);
    }
    const file_info &m = pm.table[0];
    // Checked before the resize below, so the size field of the table cannot demand a large
    // allocation.
    if (m.size > DWO_MANIFEST_MAX_SIZE) {
        return fail_why(o_why, "manifest is " + std::to_string(m.size) + " bytes, more than the " +
                                   std::to_string(DWO_MANIFEST_MAX_SIZE) + " allowed");
    }
    if (!dwo_package_entry_in_bounds(m, length)) {
        return fail_why(o_why, "the manifest's data reach past the end of the file");
    }
    pm.text.resize(m.size);
    // For an empty manifest the read is skipped, and dwo_manifest_parse then refuses it as empty.
    if (fseeko(package, static_cast<off_t>(m.offset), SEEK_SET) != 0 ||
        (m.size > 0 && fread(pm.text.data(), 1, m.size, package) != m.size)) {
        return fail_why(o_why, "the manifest cannot be read");
    }
    return dwo_manifest_parse(pm.text.data(), pm.text.size(), &pm.manifest, o_why);
}

// Builds a chain in which each link vouches for the next: the device key for the manifest text,
// the text's head digest for the header and table, and the table for names, sizes and places of
// the entries. The entries' data are not read here; dwo_package_entries_check compares their
// digests. pm must come from a successful dwo_package_manifest_read with has_manifest set.
int dwo_package_manifest_check(const dwo_package_manifest &pm, const dwo_device_key &key,
                               std::string *o_why)
{
    const dwo_manifest &m = pm.manifest;
    // Repeated here although dwo_package_integrity_verdict tests it as well, so that other callers
    // cannot skip the signature by passing an unusable key.
    if (key.present && !key.usable) {
        return fail_why(o_why, key.why);
    }
    if (key.usable) {
        uint8_t want_id[DWO_KEY_ID_LEN];
        dwo_key_id(key.raw, want_id);
        if (!m.is_signed) {
            return fail_why(o_why, "the package is not signed, and the device holds the key " +
                                       dwo_hex(want_id, DWO_KEY_ID_LEN));
        }
        // Compared before the signature so that a package made for another key gets a reason that
        // names both keys. The match alone proves nothing; the signature check that follows
        // decides.
        if (memcmp(want_id, m.key_id, DWO_KEY_ID_LEN) != 0) {
            return fail_why(o_why, "the package is signed by the key " +
                                       dwo_hex(m.key_id, DWO_KEY_ID_LEN) +
                                       ", the device's key is " + dwo_hex(want_id, DWO_KEY_ID_LEN));
        }
        if (!dwo_manifest_signature_ok(m, pm.text.data(), key.raw)) {
            return fail_why(o_why, "the manifest's signature is not valid for the key " +
                                       dwo_hex(want_id, DWO_KEY_ID_LEN));
        }
    }
    uint8_t head68[QEL_FULL_HEADER_SIZE];
    dwo_manifest_head_bytes(pm.head.data(), head68);
    dwo_sha256_ctx ctx;
    dwo_digest head{};
    // One digest over two pieces: the header copy with its four zeroed bytes, then the table
    // exactly as read. This order has to match the way the head line was made.
    dwo_sha256_init(&ctx);
    dwo_sha256_update(&ctx, head68, sizeof head68);
    dwo_sha256_update(&ctx, pm.head.data() + QEL_FULL_HEADER_SIZE,
                      pm.head.size() - QEL_FULL_HEADER_SIZE);
    dwo_sha256_final(&ctx, &head);
    // From here on pm.table, which was decoded from the same bytes, agrees with what the
    // manifest's maker saw.
    if (!(head == m.head)) {
        return fail_why(o_why,
                        "the header or the entry table differs from the manifest's head "
                        "digest");
    }
    if (!layout_ok(pm, pm.length, o_why)) {
        return -1;
    }
    if (m.entries.size() != pm.table.size() - 1) {
        // Every manifest name is unique; the table is checked against it name by name below.
        if (m.entries.size() > pm.table.size() - 1) {
            for (const dwo_manifest_item &i : m.entries) {
                bool found = false;
                for (size_t t = 1; t < pm.table.size() && !found; ++t) {
                    found = entry_name(pm.table[t]) == i.name;
                }
                if (!found) {
                    return fail_why(o_why, "the manifest names the entry " + i.name +
                                               ", which the package does not have");
                }
            }
        }
    }
    // Starts at 1 because table entry 0 is the manifest, which has no entry line.
    for (size_t t = 1; t < pm.table.size(); ++t) {
        const std::string name = entry_name(pm.table[t]);
        // Two table entries of one name would both match the same manifest line, so duplicates are
        // refused first. The comparison is quadratic, but DWO_MANIFEST_MAX_ENTRIES bounds the
        // table.
        for (size_t u = 1; u < t; ++u) {
            if (entry_name(pm.table[u]) == name) {
                return fail_why(o_why, "the package has two entries named " + name);
            }
        }
        const dwo_manifest_item *i = dwo_manifest_find(m.entries, name.c_str());
        if (i == nullptr) {
            return fail_why(o_why, "the entry " + name + " is not in the manifest");
        }
        if (i->size != pm.table[t].size) {
            return fail_why(o_why, "the entry " + name + " is " + std::to_string(pm.table[t].size) +
                                       " bytes, the manifest " + "says " + std::to_string(i->size));
        }
    }
    if (m.entries.size() != pm.table.size() - 1) {
        return fail_why(o_why, "the manifest names entries the package does not have");
    }
    // A single unknown name refuses the package, so a package can demand support that an older
    // agent lacks and be turned down by it before anything is installed.
    for (const std::string &c : m.requires_caps) {
        if (!dwo_feature_known(c)) {
            return fail_why(o_why, "the package requires " + c +
                                       ", which this agent does not have (it reads: " +
                                       dwo_features_list() + ")");
        }
    }
    // Only the presence of a recovery entry is tested here. Whether this agent knows the listed
    // capabilities is a separate question, answered by dwo_manifest_recovery_requires_check.
    if (!m.recovery_requires.empty() &&
        dwo_manifest_find(m.entries, dwo_partition_name(dwo_part_kind::recovery)) == nullptr) {
        return fail_why(o_why,
                        "the manifest's recovery_requires needs a recovery entry, and the "
                        "package has none");
    }
    head_info h;
    head_info_decode(pm.head.data(), &h);
    // The version field may be full and lack a NUL, so its length is bounded by the field.
    const std::string header_version(h.version, strnlen(h.version, QEL_FULL_VERSION_LEN));
    if (header_version != m.base_version) {
        return fail_why(o_why, "the header's version " + header_version +
                                   " differs from the manifest's base_version " + m.base_version);
    }
    return 0;
}

// Kept apart from dwo_package_manifest_check, so an unknown capability in this list does not make
// that check fail; a caller that depends on it has to call this too.
int dwo_manifest_recovery_requires_check(const dwo_manifest &m, std::string *o_why)
{
    for (const std::string &c : m.recovery_requires) {
        if (!dwo_feature_known(c)) {
            return fail_why(o_why, "the package's update_system entries require " + c +
                                       ", which this agent does not have (it reads: " +
                                       dwo_features_list() + ")");
        }
    }
    return 0;
}

// Reads the rest of the package once and feeds each block both to the byte sum and to the digest
// of the entry it belongs to. The stream must stand right after the header, and *io_sum must hold
// the sum so far. The block is static, so two scans must not run at the same time.
int dwo_package_scan(FILE *package, const dwo_package_manifest *pm, uint32_t *io_sum,
                     std::vector<dwo_digest> *o_entry_sha)
{
    // One block for the whole process: the pass runs in constant memory.
    alignas(64) static uint8_t block[kScanBlock];
    (void)posix_fadvise(fileno(package), 0, 0, POSIX_FADV_SEQUENTIAL);
    o_entry_sha->clear();
    // The entry regions in file order; hashed only when they lie back to back as the layout
    // requires (otherwise the layout check refuses the package anyway).
    std::string ignored;
    // Without a manifest or with a bad layout only the sum is made and o_entry_sha stays empty,
    // which dwo_package_entries_check reports as data that could not be hashed.
    const bool hash = pm != nullptr && pm->has_manifest && pm->table.size() >= 1 &&
                      layout_ok(*pm, pm->length, &ignored);
    dwo_sha256_ctx ctx;
    // Entry 0, the manifest, lies last in the file and is not hashed; its slot in o_entry_sha
    // exists only to keep the indexes equal to those of the table.
    size_t region = 1;  // table index of the entry being hashed
    uint64_t region_left = 0;
    if (hash) {
        o_entry_sha->resize(pm->table.size());
    }
    auto start_region = [&]() {
        dwo_sha256_init(&ctx);
        region_left = pm->table[region].size;
    };
    auto finish_region = [&]() {
        dwo_sha256_final(&ctx, &(*o_entry_sha)[region]);
        ++region;
    };
    // File offset of the next block, matching the position the caller left the stream at.
    uint64_t pos = QEL_FULL_HEADER_SIZE;
    const uint64_t table_end =
        hash ? QEL_FULL_HEADER_SIZE + uint64_t{QEL_FULL_ENTRY_SIZE} * pm->table.size() : 0;
    if (hash && region < pm->table.size()) {
        start_region();
    }
    uint32_t sum = *io_sum;
    for (;;) {
        size_t got = fread(block, 1, sizeof block, package);
        sum = dwo_package_byte_sum(block, got, sum);
        // Feed the part of the block that lies in entry data to the current entries.
        size_t at = 0;
        if (hash && pos < table_end) {
            // Skips the table bytes in this block. With 300 table bytes left and a full block,
            // hashing starts at byte 300; if the table covers the whole block, at equals got and
            // nothing is hashed yet.
            at = static_cast<size_t>(std::min<uint64_t>(table_end - pos, got));
        }
        while (hash && at < got && region < pm->table.size()) {
            // Takes up to the end of the entry or of the block, whichever comes first. For entries
            // of 10, 0 and 5 bytes the loop takes 10, 0 and 5 and closes a digest after each; an
            // entry longer than the block stays open, and ctx carries its state into the next one.
            size_t take = static_cast<size_t>(std::min<uint64_t>(region_left, got - at));
            if (take > 0) {
                dwo_sha256_update(&ctx, block + at, take);
            }
            at += take;
            region_left -= take;
            if (region_left == 0) {
                finish_region();
                if (region < pm->table.size()) {
                    start_region();
                }
            }
        }
        pos += got;
        // A short read means the end of the file or an error, and ferror tells them apart after
        // the loop. A file that is an exact multiple of the block size ends with a read of 0
        // bytes.
        if (got < sizeof block) {
            break;
        }
    }
    // Entries of size 0 at the very end are finished without data.
    while (hash && region < pm->table.size() && region_left == 0 && !ferror(package)) {
        finish_region();
        if (region < pm->table.size()) {
            start_region();
        }
    }
    *io_sum = sum;
    // The sum is stored even when the read failed, so a caller has to look at the result before it
    // uses it.
    return ferror(package) != 0 ? -1 : 0;
}

// Compares the digests from dwo_package_scan with the entry lines. entry_sha is indexed like
// pm.table, so both must come from the same package.
int dwo_package_entries_check(const dwo_package_manifest &pm,
                              const std::vector<dwo_digest> &entry_sha, std::string *o_why)
{
    if (entry_sha.size() != pm.table.size()) {
        return fail_why(o_why, "the entries' data could not be hashed");
    }
    for (size_t t = 1; t < pm.table.size(); ++t) {
        const std::string name = entry_name(pm.table[t]);
        const dwo_manifest_item *i = dwo_manifest_find(pm.manifest.entries, name.c_str());
        // A name without an entry line counts as a mismatch, so this check does not depend on
        // dwo_package_manifest_check having run first.
        if (i == nullptr || !(i->sha == entry_sha[t])) {
            return fail_why(o_why,
                            "the data of the entry " + name + " differ from the manifest's digest");
        }
    }
    return 0;
}

// Joins the results of the earlier read and scan with the device's key and release files into one
// answer. On 0 *o_why is a report of what was checked, or empty for a package without a manifest;
// on -1 it is the reason for the refusal.
int dwo_package_integrity_verdict(const dwo_package_manifest &pm, int read_rc,
                                  const std::string &read_why,
                                  const std::vector<dwo_digest> &entry_sha, std::string *o_why)
{
    dwo_device_key key;
    dwo_device_key_load(&key);
    // Comes first, so a broken key file refuses packages with and without a manifest alike, and
    // the message names the device's problem and not the package's.
    if (key.present && !key.usable) {
        return fail_why(o_why, key.why);
    }
    // Must come before has_manifest is looked at, because a failed read can leave pm only partly
    // filled.
    if (read_rc != 0) {
        return fail_why(o_why, read_why);
    }
    if (!pm.has_manifest) {
        // Otherwise removing the manifest from a signed package would be enough to avoid the
        // signature check.
        if (key.usable) {
            return fail_why(o_why,
                            "the package has no manifest, and the device holds a public "
                            "key: only signed packages are accepted");
        }
        if (dwo_package_release_check(nullptr, o_why) != 0) {
            return -1;
        }
        o_why->clear();  // checked exactly as a package without a manifest always was
        return 0;
    }
    // The short circuit keeps the reason of the first check that failed. The manifest is checked
    // before its entry digests and its release fields are relied on.
    if (dwo_package_manifest_check(pm, key, o_why) != 0 ||
        dwo_package_entries_check(pm, entry_sha, o_why) != 0 ||
        dwo_package_release_check(&pm.manifest, o_why) != 0) {
        return -1;
    }
    *o_why = "package manifest ok: " + std::to_string(pm.manifest.entries.size()) +
             " entries and the head digest match";
    // A usable key here means the signature was verified above. Without one, the report says
    // openly that a signature was present but not checked.
    if (key.usable) {
        *o_why += ", signed by the device's key " + dwo_hex(pm.manifest.key_id, DWO_KEY_ID_LEN);
    } else {
        *o_why += pm.manifest.is_signed ? ", signature not checked (no public key installed)"
                                        : ", unsigned";
    }
    *o_why += "; installs " + pm.manifest.target_version;
    return 0;
}
