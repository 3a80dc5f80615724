// Test support for packages: building them with the project's writer, then bending single fields
// the writer would never produce.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/package_writer.h"
#include "qel_common.h"
#include "qel_file_package.h"
#include "qel_log_message.h"
#include "sim_device.h"

namespace pkgfix {

using simdev::bytes;

inline dwo_package_entry entry(const std::string &name, bytes data, int32_t image_size = 0,
                               uint32_t file_count = 0)
{
    dwo_package_entry e;
    e.name = name;
    e.data = std::move(data);
    e.image_size = image_size;
    e.file_count = file_count;
    return e;
}

inline bytes full(const std::string &version, const std::vector<dwo_package_entry> &entries)
{
    bytes out;
    EXPECT_EQ(dwo_package_encode_full(version, entries, &out), 0);
    return out;
}

inline bytes compact(const std::vector<dwo_package_entry> &entries)
{
    bytes out;
    EXPECT_EQ(dwo_package_encode_compact(entries, &out), 0);
    return out;
}

inline void put32(bytes &b, size_t offset, uint32_t v) { le32_put(b.data() + offset, v); }
inline uint32_t get32(const bytes &b, size_t offset) { return le32_get(b.data() + offset); }

// Offset of a field of full-layout entry i.
inline size_t full_entry(size_t i, size_t field = 0)
{
    return QEL_FULL_HEADER_SIZE + QEL_FULL_ENTRY_SIZE * i + field;
}
inline size_t compact_entry(size_t i, size_t field = 0)
{
    return QEL_COMPACT_HEADER_SIZE + QEL_COMPACT_ENTRY_SIZE * i + field;
}

// Recomputes the crc of a full-layout package after its bytes were changed.
inline void reseal(bytes &b)
{
    uint32_t sum =
        dwo_package_byte_sum(b.data() + QEL_FULL_HEADER_SIZE, b.size() - QEL_FULL_HEADER_SIZE);
    put32(b, 60, 0u - sum);
}

// A simulated device whose message log is open as log_qel, so tests read what was logged.
class LoggedDevice : public simdev::SimDevice {
protected:
    void SetUp() override
    {
        SimDevice::SetUp();
        simdev::make_dirs(at("/cache/dwo_fota"));
        ASSERT_EQ(qel_open_message_file(&g_log_info, QEL_DUA_LOG_FILE, 0), 0);
    }
    void TearDown() override
    {
        qel_release_message_file();
        SimDevice::TearDown();
    }
    std::string log() const { return simdev::read_text(at(QEL_DUA_LOG_FILE)); }
};

}  // namespace pkgfix
