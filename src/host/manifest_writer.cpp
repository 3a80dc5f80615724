// Host side of the package manifest: the writer, keys and signatures (OpenSSL's libcrypto).
#include "host/manifest_writer.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "dwo_package_policy.h"
#include "qel_common.h"

namespace {

// The deleters below carry no state, so each unique_ptr stays the size of a raw pointer. They let
// functions with several OpenSSL calls return at the first failure without freeing anything by
// hand.
struct pkey_free {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using unique_pkey = std::unique_ptr<EVP_PKEY, pkey_free>;
struct pkey_ctx_free {
    void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};
using unique_pkey_ctx = std::unique_ptr<EVP_PKEY_CTX, pkey_ctx_free>;
struct md_ctx_free {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
using unique_md_ctx = std::unique_ptr<EVP_MD_CTX, md_ctx_free>;
struct bio_free {
    void operator()(BIO *b) const { BIO_free(b); }
};
using unique_bio = std::unique_ptr<BIO, bio_free>;

// Stores the reason and returns -1, so that a caller can report and leave in one statement: return
// fail(o_error, ...). o_error is written without a check and must not be null.
int fail(std::string *o_error, const std::string &why)
{
    *o_error = why;
    return -1;
}

// True for a non-empty string made up of the bytes 0x21 to 0x7e. The manifest separates fields
// with blanks and ends lines with a newline, so a name or version holding either would be read
// back as something else: "1.2" passes, "1 2" and "" do not.
bool plain_word(const std::string &s)
{
    if (s.empty()) {
        return false;
    }
    for (char c : s) {
        if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f) {
            return false;
        }
    }
    return true;
}

// Replaces *out with the whole file. On failure *o_error names the path and the system's reason;
// *out may then hold the part read so far.
bool read_file(const std::string &path, std::vector<uint8_t> *out, std::string *o_error)
{
    unique_file f(fopen(path.c_str(), "rb"));
    if (!f) {
        *o_error = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    out->clear();
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f.get())) > 0) {
        out->insert(out->end(), buf, buf + n);
    }
    // fread returns 0 both at the end of the file and on an error, so only ferror tells a complete
    // file from one cut short.
    if (ferror(f.get()) != 0) {
        *o_error = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    return true;
}

// One line of the form key=name size sha256, with the digest in hex: a 1024-byte entry "boot"
// gives "entry=boot 1024 " and then two hex digits per digest byte. The blanks are the only
// separators, so the name must not contain one.
std::string item_line(const char *key, const dwo_manifest_item &i)
{
    return std::string(key) + "=" + i.name + " " + std::to_string(i.size) + " " +
           dwo_hex(i.sha.bytes, DWO_SHA256_LEN) + "\n";
}

// The text before the key_id line.
std::string manifest_body(const dwo_manifest &m)
{
    // The order of the lines is part of the signed text. finish_package calls this twice, first
    // for the length and then for the final text, so the output must depend on nothing but m.
    std::string t = DWO_MANIFEST_FORMAT_LINE "\n";
    t += "target_version=" + m.target_version + "\n";
    t += "base_version=" + m.base_version + "\n";
    // Written only when the release has them, so that a package of a release without them reads
    // on agents that do not know the lines.
    if (m.security_version > 0) {
        t += "security_version=" + std::to_string(m.security_version) + "\n";
    }
    if (!m.device_type.empty()) {
        t += "device_type=" + m.device_type + "\n";
    }
    // The digest has a fixed width in hex, so the line is equally long whether m.head is already
    // computed or still holds another value. The draft in finish_package relies on this.
    t += "head=" + dwo_hex(m.head.bytes, DWO_SHA256_LEN) + "\n";
    for (const dwo_manifest_item &i : m.entries) {
        t += item_line("entry", i);
    }
    for (const dwo_manifest_item &i : m.expect) {
        t += item_line("expect", i);
    }
    for (const dwo_manifest_item &i : m.produce) {
        t += item_line("produce", i);
    }
    // Writes one line with the words joined by single blanks, {"a", "b"} under "requires" becoming
    // "requires=a b". An empty list writes no line at all.
    auto caps = [&](const char *key, const std::vector<std::string> &v) {
        if (v.empty()) {
            return;
        }
        t += key;
        t += '=';
        for (size_t i = 0; i < v.size(); ++i) {
            t += (i > 0 ? " " : "") + v[i];
        }
        t += '\n';
    };
    caps("requires", m.requires_caps);
    caps("recovery_requires", m.recovery_requires);
    return t;
}

// Length of the two lines that finish_package appends to a signed manifest. Each sizeof counts the
// literal's NUL, hence the - 1; each byte of the id and the signature takes two hex digits, and
// the + 1 is the newline. A change to the text of those lines must be made here too, or the size
// check there fails.
constexpr size_t kSignatureTail = sizeof("key_id=") - 1 + 2 * DWO_KEY_ID_LEN + 1 +
                                  sizeof("signature=") - 1 + 2 * DWO_ED25519_SIG_LEN + 1;

// Signs msg with the private seed and fills sig; returns 0, or -1 if any OpenSSL step fails. The
// public half of key is not used here.
int sign_bytes(const dwo_signing_key &key, const std::string &msg, uint8_t sig[DWO_ED25519_SIG_LEN])
{
    unique_pkey pkey(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.seed, DWO_ED25519_KEY_LEN));
    unique_md_ctx ctx(EVP_MD_CTX_new());
    // In and out: the room in sig before the call, the number of bytes written after it.
    size_t sig_len = DWO_ED25519_SIG_LEN;
    // Ed25519 hashes internally, so no digest is named in the init call and the message goes
    // through the one-shot EVP_DigestSign instead of being fed in parts.
    if (!pkey || !ctx ||
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &sig_len, reinterpret_cast<const uint8_t *>(msg.data()),
                       msg.size()) != 1 ||
        sig_len != DWO_ED25519_SIG_LEN) {
        return -1;
    }
    return 0;
}

// Completes a package whose header, table and entry data are in *pkg (the manifest's table
// slot, entry 0, already named): the manifest (with `m` giving everything but head) goes last,
// with the head digest over the final table, the signature and the crc.
int finish_package(std::vector<uint8_t> *pkg, dwo_manifest m, const dwo_signing_key *key,
                   std::string *o_error)
{
    // The manifest starts where the package ends now, so this length is also its offset in the
    // table.
    const size_t prefix = pkg->size();
    // The table must hold the manifest's size before the head digest is taken, and the digest is
    // itself a line of the manifest. The draft breaks the circle: its head value is not final, but
    // its length is.
    const std::string draft = manifest_body(m);
    const size_t msize = draft.size() + (key != nullptr ? kSignatureTail : 0);
    // Size and offset are stored as 32-bit fields, so the end of the manifest has to fit in 32
    // bits as well.
    if (prefix + msize > UINT32_MAX) {
        return fail(o_error, "the package would pass 4 GiB");
    }
    // Points into the vector's buffer, so it is valid only until the insert below, which may move
    // the data.
    uint8_t *entry0 = pkg->data() + QEL_FULL_HEADER_SIZE;
    le32_put(entry0 + 256, static_cast<uint32_t>(msize));
    le32_put(entry0 + 260, static_cast<uint32_t>(prefix));
    le32_put(entry0 + 264, 0);
    le32_put(entry0 + 268, 0);
    head_info h;
    head_info_decode(pkg->data(), &h);
    const size_t table_end =
        QEL_FULL_HEADER_SIZE + QEL_FULL_ENTRY_SIZE * static_cast<size_t>(h.filetotal);
    // The digest is taken over a separate copy of the header and table, sized from the file count
    // in the header: with 3 entries it is the header plus three table slots.
    std::vector<uint8_t> head(pkg->begin(), pkg->begin() + static_cast<long>(table_end));
    dwo_manifest_head_bytes(pkg->data(), head.data());
    dwo_sha256(head.data(), head.size(), &m.head);
    // Built again now that m.head is set. The signature is made over exactly this text, before the
    // key_id and signature lines are added; through the digests in it, it also covers the table
    // and the entries' data.
    std::string text = manifest_body(m);
    if (key != nullptr) {
        uint8_t id[DWO_KEY_ID_LEN];
        uint8_t sig[DWO_ED25519_SIG_LEN];
        dwo_key_id(key->pub, id);
        if (sign_bytes(*key, text, sig) != 0) {
            return fail(o_error, "cannot sign the manifest");
        }
        text += "key_id=" + dwo_hex(id, DWO_KEY_ID_LEN) + "\n";
        text += "signature=" + dwo_hex(sig, DWO_ED25519_SIG_LEN) + "\n";
    }
    // The table already states msize, so a text of another length would contradict it. The upper
    // limit is tested here as well, before anything is appended to the package.
    if (text.size() != msize || msize > DWO_MANIFEST_MAX_SIZE) {
        return fail(o_error, "the manifest would be " + std::to_string(text.size()) +
                                 " bytes; the agent reads at most " +
                                 std::to_string(DWO_MANIFEST_MAX_SIZE));
    }
    pkg->insert(pkg->end(), text.begin(), text.end());
    // Summed last, because the manifest's own bytes count too. The header is left out, so writing
    // the result into it does not change the sum.
    uint32_t sum = dwo_package_byte_sum(pkg->data() + QEL_FULL_HEADER_SIZE,
                                        pkg->size() - QEL_FULL_HEADER_SIZE);
    // Stores the two's complement, so that the byte sum plus this field is 0 modulo 2^32: a sum of
    // 0x100 is stored as 0xFFFFFF00.
    le32_put(pkg->data() + 60, 0u - sum);
    return 0;
}

}  // namespace

// Creates name.key and name.pub as PEM files. The private file is written and closed first; a
// failure while writing it removes it again, and the public file is then not started.
int dwo_keygen(const std::string &name, std::string *o_error)
{
    const std::string priv_path = name + ".key";
    const std::string pub_path = name + ".pub";
    unique_pkey_ctx pctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY *raw = nullptr;
    if (!pctx || EVP_PKEY_keygen_init(pctx.get()) != 1 || EVP_PKEY_keygen(pctx.get(), &raw) != 1) {
        return fail(o_error, "cannot generate an Ed25519 key");
    }
    unique_pkey key(raw);
    // O_EXCL makes the call fail when the file exists, so an earlier private key is never
    // overwritten. The mode is given at creation so that the file does not start out readable by
    // others.
    int fd = open(priv_path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        return fail(o_error, "cannot create " + priv_path + ": " + strerror(errno));
    }
    (void)fchmod(fd, 0600);  // whatever the umask
    FILE *f = fdopen(fd, "wb");
    if (f == nullptr) {
        // After a failed fdopen the descriptor still belongs to this function; after a successful
        // one the stream closes it.
        close(fd);
        unlink(priv_path.c_str());
        return fail(o_error, "cannot write " + priv_path);
    }
    bool ok = PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // sync_and_close stands first in the condition so that the stream is closed even when the PEM
    // write has failed.
    if (sync_and_close(f) != 0 || !ok) {
        unlink(priv_path.c_str());
        return fail(o_error, "cannot write " + priv_path);
    }
    FILE *p = fopen(pub_path.c_str(), "wb");
    ok = p != nullptr && PEM_write_PUBKEY(p, key.get()) == 1;
    if (p == nullptr || sync_and_close(p) != 0 || !ok) {
        return fail(o_error, "cannot write " + pub_path);
    }
    return 0;
}

// Fills both halves of o_key from one PEM private key; the public half is derived by OpenSSL, so
// the .pub file is not needed for signing.
int dwo_signing_key_load(const std::string &path, dwo_signing_key *o_key, std::string *o_error)
{
    std::vector<uint8_t> pem;
    if (!read_file(path, &pem, o_error)) {
        return -1;
    }
    // The BIO reads from pem's buffer without copying it, so pem must outlive it, as the order of
    // declaration ensures.
    unique_bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    unique_pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    // The type is checked before the raw bytes are fetched, since the seed and public buffers have
    // the sizes of Ed25519 keys.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        return fail(o_error, path + " holds no Ed25519 private key (PEM)");
    }
    // In and out lengths: the room in the buffers before the calls, the bytes written after them.
    size_t n = DWO_ED25519_KEY_LEN;
    size_t m = DWO_ED25519_KEY_LEN;
    if (EVP_PKEY_get_raw_private_key(key.get(), o_key->seed, &n) != 1 ||
        EVP_PKEY_get_raw_public_key(key.get(), o_key->pub, &m) != 1) {
        return fail(o_error, path + ": the key cannot be read");
    }
    return 0;
}

int dwo_public_key_load(const std::string &path, uint8_t o_raw[DWO_ED25519_KEY_LEN],
                        std::string *o_error)
{
    std::vector<uint8_t> pem;
    if (!read_file(path, &pem, o_error)) {
        return -1;
    }
    std::string why;
    // The parser's reason does not say which file it concerns, so the path is put in front of it.
    if (dwo_pubkey_from_pem(pem.data(), pem.size(), o_raw, &why) != 0) {
        return fail(o_error, path + ": " + why);
    }
    return 0;
}

// Checks the input, records size and SHA-256 of every entry in a manifest, encodes the package
// with an empty manifest as entry 0, and lets finish_package fill that in. A null key gives an
// unsigned manifest.
int dwo_package_encode_with_manifest(const std::string &version,
                                     const std::vector<dwo_package_entry> &entries,
                                     const dwo_manifest_info &info, const dwo_signing_key *key,
                                     std::vector<uint8_t> *out, std::string *o_error)
{
    // The manifest takes one slot of the table, hence the + 1 here and the - 1 in the message.
    if (entries.size() + 1 > DWO_MANIFEST_MAX_ENTRIES) {
        return fail(o_error, "a package with a manifest holds at most " +
                                 std::to_string(DWO_MANIFEST_MAX_ENTRIES - 1) + " entries");
    }
    if (!plain_word(info.target_version) || info.target_version.size() >= QEL_FULL_VERSION_LEN ||
        !plain_word(version)) {
        return fail(o_error, "the versions must be 1 to 51 characters without blanks");
    }
    dwo_manifest m;
    m.format = 1;
    m.target_version = info.target_version;
    m.base_version = version;
    m.security_version = info.security_version;
    m.device_type = info.device_type;
    if (m.security_version > UINT32_MAX ||
        (!m.device_type.empty() &&
         (!plain_word(m.device_type) || m.device_type.size() > DWO_DEVICE_TYPE_MAX))) {
        return fail(o_error, "the security version or the device type cannot be written");
    }
    m.expect = info.expect;
    m.produce = info.produce;
    m.requires_caps = info.requires_caps;
    m.recovery_requires = info.recovery_requires;
    std::vector<dwo_package_entry> all;
    all.reserve(entries.size() + 1);
    // The manifest has to be the first entry, because finish_package writes size and offset into
    // the first table slot. Its data stay empty until then.
    all.push_back({DWO_MANIFEST_ENTRY_NAME, {}, 0, 0});
    for (const dwo_package_entry &e : entries) {
        if (!plain_word(e.name) || e.name == DWO_MANIFEST_ENTRY_NAME) {
            return fail(o_error, "entry name '" + e.name +
                                     "' cannot be described by a manifest (blank or 'manifest')");
        }
        // m.entries holds the entries accepted so far, so the second of two equal names is the one
        // refused. The scan is quadratic, but the entry limit above bounds it.
        for (const dwo_manifest_item &i : m.entries) {
            if (i.name == e.name) {
                return fail(o_error, "entry name '" + e.name + "' given twice");
            }
        }
        dwo_manifest_item item;
        item.name = e.name;
        item.size = e.data.size();
        dwo_sha256(e.data.data(), e.data.size(), &item.sha);
        m.entries.push_back(item);
        all.push_back(e);
    }
    // The writer lays the data out back to back in table order; the manifest's empty data sit
    // at the end, where finish_package puts its text.
    if (dwo_package_encode_full(version, all, out) != 0) {
        return fail(o_error,
                    "the package cannot be encoded (a name, the version or a size "
                    "does not fit)");
    }
    return finish_package(out, std::move(m), key, o_error);
}

// Replaces the manifest's signature, or adds one, without touching the entries' data. The package
// is edited in place: once the old manifest is cut off, a failure leaves *io_package incomplete.
int dwo_package_resign(std::vector<uint8_t> *io_package, const dwo_signing_key &key,
                       std::string *o_error)
{
    std::vector<uint8_t> &pkg = *io_package;
    dwo_package_manifest pm;
    std::string why;
    // The manifest reader takes a FILE, so the buffer is opened as one. It is closed again before
    // the vector is resized, because the stream refers to the vector's memory.
    FILE *mem = fmemopen(pkg.data(), pkg.size(), "rb");
    if (mem == nullptr) {
        return fail(o_error, "out of memory");
    }
    int rc = dwo_package_manifest_read(mem, pkg.size(), &pm, &why);
    fclose(mem);
    if (rc != 0) {
        return fail(o_error, "its manifest cannot be read: " + why);
    }
    if (!pm.has_manifest) {
        return fail(o_error, "it has no manifest (make it with delta, or create --manifest)");
    }
    // Checked as a device without a key would: an altered package is not signed.
    dwo_device_key none;
    if (dwo_package_manifest_check(pm, none, &why) != 0) {
        return fail(o_error, "its manifest does not match it: " + why);
    }
    // Cuts the package at the manifest's offset, leaving header, table and data as finish_package
    // expects them: a manifest at offset 9000 of a 9600-byte package leaves 9000 bytes, and the
    // new one starts there again.
    pkg.resize(pm.table[0].offset);
    // The old key id and signature do not carry over, since manifest_body writes neither; the head
    // digest is computed anew.
    dwo_manifest m = pm.manifest;
    m.is_signed = false;
    return finish_package(&pkg, std::move(m), &key, o_error);
}

// Prints a manifest for people, with indent before every line. Nothing is verified here: the
// digests and the key id are shown as the manifest gives them.
void dwo_manifest_print(FILE *out, const dwo_manifest &m, const char *indent)
{
    fprintf(out, "%sformat %d, installs %s on %s\n", indent, m.format, m.target_version.c_str(),
            m.base_version.c_str());
    fprintf(out, "%ssecurity version %llu%s\n", indent,
            static_cast<unsigned long long>(m.security_version),
            m.device_type.empty() ? ", any device type" : (", device type " + m.device_type).c_str());
    fprintf(out, "%shead   %s\n", indent, dwo_hex(m.head.bytes, DWO_SHA256_LEN).c_str());
    // The padding lines up kind, name and size in columns; a longer name or size is printed whole
    // and shifts the rest of its line.
    auto items = [&](const char *kind, const std::vector<dwo_manifest_item> &v) {
        for (const dwo_manifest_item &i : v) {
            fprintf(out, "%s%-7s %-16s %10llu %s\n", indent, kind, i.name.c_str(),
                    static_cast<unsigned long long>(i.size),
                    dwo_hex(i.sha.bytes, DWO_SHA256_LEN).c_str());
        }
    };
    items("entry", m.entries);
    items("expect", m.expect);
    items("produce", m.produce);
    auto caps = [&](const char *kind, const std::vector<std::string> &v) {
        if (!v.empty()) {
            std::string t;
            for (const std::string &c : v) {
                t += (t.empty() ? "" : " ") + c;
            }
            fprintf(out, "%s%s %s\n", indent, kind, t.c_str());
        }
    };
    caps("requires", m.requires_caps);
    caps("recovery requires", m.recovery_requires);
    // Tells whether the manifest carries a signature, not whether that signature matches a key.
    if (m.is_signed) {
        fprintf(out, "%ssigned by key %s\n", indent, dwo_hex(m.key_id, DWO_KEY_ID_LEN).c_str());
    } else {
        fprintf(out, "%sunsigned\n", indent);
    }
}
