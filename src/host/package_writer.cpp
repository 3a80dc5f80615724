// The one package writer of the project: encodes the full and the compact layout field by field.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "qel_common.h"
#include "host/package_writer.h"

namespace {

// Text that must fit a field with room for its terminator, and hold no NUL of its own.
bool fits_field(const std::string &text, size_t width)
{
    // Strictly less, so that one byte stays for the NUL: a field of 32 bytes takes at most 31
    // characters.
    return text.size() < width && text.find('\0') == std::string::npos;
}

}  // namespace

// Layout: header, table, then the data back to back in table order. *out is changed only after the
// checks have passed.
int dwo_package_encode_full(const std::string &version,
                            const std::vector<dwo_package_entry> &entries,
                            std::vector<uint8_t> *out)
{
    if (out == nullptr || !fits_field(version, QEL_FULL_VERSION_LEN) ||
        entries.size() > static_cast<size_t>(INT32_MAX)) {
        return -1;
    }
    // Summed in 64 bits so that the total cannot wrap before it is compared with the limit; the
    // 32-bit casts further down rely on that check.
    uint64_t total = QEL_FULL_HEADER_SIZE + uint64_t{QEL_FULL_ENTRY_SIZE} * entries.size();
    for (const dwo_package_entry &e : entries) {
        if (!fits_field(e.name, QEL_FULL_NAME_LEN)) {
            return -1;
        }
        total += e.data.size();
    }
    // Offsets and sizes are 32-bit fields.
    if (total > UINT32_MAX) {
        return -1;
    }
    // The zero fill supplies the terminators of the version and the names, and zeroes the bytes
    // that no field writes.
    out->assign(static_cast<size_t>(total), 0);
    uint8_t *p = out->data();
    le32_put(p, QEL_PACKAGE_MAGIC);
    le32_put(p + 4, static_cast<uint32_t>(entries.size()));
    memcpy(p + 8, version.data(), version.size());

    uint32_t offset =
        QEL_FULL_HEADER_SIZE + QEL_FULL_ENTRY_SIZE * static_cast<uint32_t>(entries.size());
    uint8_t *rec = p + QEL_FULL_HEADER_SIZE;
    for (const dwo_package_entry &e : entries) {
        memcpy(rec, e.name.data(), e.name.size());
        le32_put(rec + 256, static_cast<uint32_t>(e.data.size()));
        le32_put(rec + 260, offset);
        le32_put(rec + 264, static_cast<uint32_t>(e.image_size));
        le32_put(rec + 268, e.file_count);
        // data() of an empty vector may be null, which memcpy does not allow even for a length of
        // 0.
        if (!e.data.empty()) {
            memcpy(p + offset, e.data.data(), e.data.size());
        }
        // An empty entry shares its offset with the next one: sizes 10, 0 and 5 from offset B give
        // B, B + 10 and B + 10.
        offset += static_cast<uint32_t>(e.data.size());
        rec += QEL_FULL_ENTRY_SIZE;
    }
    uint32_t sum =
        dwo_package_byte_sum(p + QEL_FULL_HEADER_SIZE, out->size() - QEL_FULL_HEADER_SIZE);
    // Stores the negated sum, so that both add up to 0 modulo 2^32: a sum of 1000 is stored as
    // 4294966296.
    le32_put(p + 60, 0u - sum);
    return 0;
}

// Same scheme as the full layout with shorter records; version, image size, file count and
// checksum are not written, so those members of an entry are ignored.
int dwo_package_encode_compact(const std::vector<dwo_package_entry> &entries,
                               std::vector<uint8_t> *out)
{
    if (out == nullptr || entries.size() > static_cast<size_t>(INT32_MAX)) {
        return -1;
    }
    uint64_t total = QEL_COMPACT_HEADER_SIZE + uint64_t{QEL_COMPACT_ENTRY_SIZE} * entries.size();
    for (const dwo_package_entry &e : entries) {
        if (!fits_field(e.name, QEL_COMPACT_NAME_LEN)) {
            return -1;
        }
        total += e.data.size();
    }
    // Offsets of the compact layout are signed 32-bit fields.
    if (total > static_cast<uint64_t>(INT32_MAX)) {
        return -1;
    }
    out->assign(static_cast<size_t>(total), 0);
    uint8_t *p = out->data();
    le32_put(p, QEL_PACKAGE_MAGIC);
    le32_put(p + 4, static_cast<uint32_t>(entries.size()));

    uint32_t offset =
        QEL_COMPACT_HEADER_SIZE + QEL_COMPACT_ENTRY_SIZE * static_cast<uint32_t>(entries.size());
    uint8_t *rec = p + QEL_COMPACT_HEADER_SIZE;
    for (const dwo_package_entry &e : entries) {
        memcpy(rec, e.name.data(), e.name.size());
        le32_put(rec + 32, static_cast<uint32_t>(e.data.size()));
        le32_put(rec + 36, offset);
        if (!e.data.empty()) {
            memcpy(p + offset, e.data.data(), e.data.size());
        }
        offset += static_cast<uint32_t>(e.data.size());
        rec += QEL_COMPACT_ENTRY_SIZE;
    }
    return 0;
}

int dwo_package_write_file(const std::string &host_path, const std::vector<uint8_t> &bytes)
{
    FILE *f = fopen(host_path.c_str(), "wb");
    if (f == nullptr) {
        return -1;
    }
    // An empty vector skips fwrite and leaves an empty file, which counts as success.
    bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // Called after a short write too, so the stream is closed either way; data that fail to reach
    // the file here also make the result -1.
    if (sync_and_close(f) != 0) {
        ok = false;
    }
    return ok ? 0 : -1;
}
