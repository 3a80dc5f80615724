// Encodes one root file system record field by field, as dwo_fota_update_rootfs decodes it.
#include <cstring>

#include "host/file_record_writer.h"
#include "qel_common.h"

int dwo_file_record_encode(const dwo_file_record &rec, std::vector<uint8_t> *out)
{
    if (rec.name.size() >= FILE_HEAD_NAME_LEN || rec.mode.size() >= FILE_HEAD_MODE_LEN ||
        rec.name.find('\0') != std::string::npos || rec.mode.find('\0') != std::string::npos ||
        rec.data.size() > 0xFFFFFFFFu || (!carries_data(rec.operate) && !rec.data.empty())) {
        return -1;
    }
    // A link's name, its NUL, its target and the target's NUL share the name field.
    if (!rec.link_target.empty() &&
        (rec.link_target.find('\0') != std::string::npos ||
         rec.name.size() + 1 + rec.link_target.size() >= FILE_HEAD_NAME_LEN)) {
        return -1;
    }
    uint8_t head[FILE_HEAD_SIZE] = {};
    memcpy(head, rec.name.data(), rec.name.size());
    if (!rec.link_target.empty()) {
        memcpy(head + rec.name.size() + 1, rec.link_target.data(), rec.link_target.size());
    }
    le32_put(head + 256, static_cast<uint32_t>(rec.data.size()));
    le32_put(head + 264, rec.old_size);
    le32_put(head + 268, rec.operate);
    le32_put(head + 272, rec.old_checksum);
    le32_put(head + 276, rec.new_checksum);
    memcpy(head + 280, rec.mode.data(), rec.mode.size());
    out->insert(out->end(), head, head + FILE_HEAD_SIZE);
    out->insert(out->end(), rec.data.begin(), rec.data.end());
    return 0;
}
