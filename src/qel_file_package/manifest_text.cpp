// The manifest's text format: the parser of dwo_manifest.h.
#include "dwo_manifest.h"

#include <algorithm>
#include <cstring>

#include "manifest_fields.h"
#include "qel_common.h"
#include "qel_file_package.h"

using namespace dwo_manifest_fields;

namespace dwo_manifest_fields {

bool parse_decimal(const std::string &text, uint64_t *out)
{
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

bool plain_word(const std::string &text, size_t max_len)
{
    if (text.empty() || text.size() > max_len) {
        return false;
    }
    for (char c : text) {
        if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f) {
            return false;
        }
    }
    return true;
}

int fail_why(std::string *o_why, const std::string &why)
{
    *o_why = why;
    return -1;
}

}  // namespace dwo_manifest_fields

namespace {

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

// A capability list: names of at most 64 printable characters, one blank between them, none
// given twice. 0, or -1.
int split_capabilities(const std::string &value, std::vector<std::string> *o_caps)
{
    for (const std::string &c : split_blanks(value)) {
        if (!plain_word(c, 64) || std::find(o_caps->begin(), o_caps->end(), c) != o_caps->end()) {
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
    if (f.size() != 3) {
        return fail_why(o_why, where + ": expected NAME SIZE SHA256");
    }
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
    if (dwo_manifest_find(*items, item.name.c_str()) != nullptr) {
        return fail_why(o_why, where + ": entry " + item.name + " is named twice");
    }
    items->push_back(std::move(item));
    return 0;
}

}  // namespace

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
    if (memchr(data, '\0', len) != nullptr) {
        return fail_why(o_why, "manifest holds a NUL byte");
    }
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
        if (m.is_signed) {
            return fail_why(o_why, "manifest line " + std::to_string(line_no) +
                                       ": nothing may follow the signature");
        }
        if (line_no == 1) {
            if (line != DWO_MANIFEST_FORMAT_LINE) {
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
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            return fail_why(o_why, "manifest line " + std::to_string(line_no) + ": no '='");
        }
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        const std::string where = "manifest line " + std::to_string(line_no) + " (" + key + ")";
        if (have_key_id && key != "signature") {
            return fail_why(o_why, where + ": key_id must be followed by the signature");
        }
        auto once = [&](bool *seen) {
            if (*seen) {
                fail_why(o_why, where + ": given twice");
                return false;
            }
            *seen = true;
            return true;
        };
        if (key == "target_version" || key == "base_version") {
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
            std::vector<dwo_manifest_item> *items = key == "entry"    ? &m.entries
                                                    : key == "expect" ? &m.expect
                                                                      : &m.produce;
            if (parse_item(key, value, line_no, items, o_why) != 0) {
                return -1;
            }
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
            have_key_id = true;
            if (!parse_hex(value, m.key_id, DWO_KEY_ID_LEN)) {
                return fail_why(o_why, where + ": bad key identifier");
            }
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
    if (have_key_id && !m.is_signed) {
        return fail_why(o_why, "manifest is truncated (key_id without its signature)");
    }
    if (!have_target || !have_base || !have_head) {
        return fail_why(o_why, std::string("manifest lacks its ") +
                                   (!have_target ? "target_version"
                                    : !have_base ? "base_version"
                                                 : "head") +
                                   " line");
    }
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
