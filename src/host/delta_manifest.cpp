// The delta builder's part of the manifest: the images each entry expects and produces, and the
// new release's version.
#include "delta_internal.h"

#include <algorithm>

#include "dwo_package_policy.h"

namespace dwo_delta_detail {

namespace {

// Reads what a release's root file system tree says about itself, and describes images for the
// manifest. Both readers probe a file before loading it, so an absent file can be told apart from
// a bad one. The version lookup answers every failure with an empty string, while the security
// lookup takes only absence as normal and stops with an error on the rest. The image helper
// appends one line, with size and hash, to the caller's list.
std::string strip_blanks(const std::string &s)
{
    const size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) {
        return {};
    }
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

}  // namespace

std::string release_version(const std::string &rootfs)
{
    std::vector<uint8_t> bytes;
    std::string ignored;
    if (probe_file(rootfs + "/etc_ro/dwo_version", &ignored) != 1 ||
        read_file(rootfs + "/etc_ro/dwo_version", &bytes, &ignored) != 0) {
        return {};
    }
    const std::string text(bytes.begin(), bytes.end());
    size_t start = 0;
    while (start < text.size()) {
        // Without a final newline find gives npos, which min cuts to the text size, so the last
        // line is still read and the loop then ends.
        const size_t end = std::min(text.find('\n', start), text.size());
        const std::string line = strip_blanks(text.substr(start, end - start));
        if (line.rfind("dwo_version", 0) == 0 && line.find('=') != std::string::npos) {
            // The split is at the first '=', so "dwo_version = a=b" gives "a=b".
            return strip_blanks(line.substr(line.find('=') + 1));
        }
        start = end + 1;
    }
    return {};
}

int release_security(const std::string &rootfs, uint64_t *o_security_version,
                     std::string *o_device_type, std::string *o_error)
{
    *o_security_version = 0;
    // Both outputs are reset first, so an absent file leaves 0 or an empty string, not the
    // caller's old value.
    o_device_type->clear();
    struct one {
        const char *rel;
        bool security;
    };
    for (const one &f : {one{"/etc_ro/dwo_security_version", true},
                         one{"/etc_ro/dwo_device_type", false}}) {
        const std::string path = rootfs + f.rel;
        std::string why;
        const int present = probe_file(path, &why);
        if (present < 0) {
            *o_error = why;
            return -1;
        }
        if (present == 0) {
            continue;
        }
        std::vector<uint8_t> bytes;
        if (read_file(path, &bytes, o_error) != 0) {
            return -1;
        }
        const int rc =
            f.security
                ? dwo_security_version_parse(bytes.data(), bytes.size(), o_security_version, &why)
                : dwo_device_type_parse(bytes.data(), bytes.size(), o_device_type, &why);
        if (rc != 0) {
            *o_error = path + ": " + why;
            return -1;
        }
    }
    return 0;
}

void note_image(std::vector<dwo_manifest_item> *lines, const char *name,
                const std::vector<uint8_t> &image)
{
    dwo_manifest_item item;
    item.name = name;
    item.size = image.size();
    dwo_sha256(image.data(), image.size(), &item.sha);
    lines->push_back(std::move(item));
}

}  // namespace dwo_delta_detail
