// The delta builder's part of the manifest: the images each entry expects and produces, and the
// new release's version.
#include "delta_internal.h"

#include <algorithm>

namespace dwo_delta_detail {

namespace {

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
        const size_t end = std::min(text.find('\n', start), text.size());
        const std::string line = strip_blanks(text.substr(start, end - start));
        if (line.rfind("dwo_version", 0) == 0 && line.find('=') != std::string::npos) {
            return strip_blanks(line.substr(line.find('=') + 1));
        }
        start = end + 1;
    }
    return {};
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
