#include "qel_common.h"

#include <string>
#include <unistd.h>

#include "platform/platform.h"

int sync_and_close(FILE *stream)
{
    if (stream == nullptr) {
        return 0;
    }
    int rc = 0;
    if (fflush(stream) != 0) {
        rc = -1;
    }
    if (fsync(fileno(stream)) != 0) {
        rc = -1;
    }
    if (fclose(stream) != 0) {
        rc = -1;
    }
    return rc;
}

FILE *qel_fopen(const char *device_path, const char *mode)
{
    std::string real = plat_path(device_path);
    return fopen(real.c_str(), mode);
}
