// Whether this agent build requires signatures (CMake option DWO_FOTA_REQUIRE_SIGNATURE). Alone
// in its file: an agent that defines the function itself (the test agent built with the option
// on) takes its own definition instead of this one.
#include "dwo_device_key.h"

bool dwo_signature_required_by_build()
{
#if defined(DWO_FOTA_REQUIRE_SIGNATURE) && DWO_FOTA_REQUIRE_SIGNATURE
    return true;
#else
    return false;
#endif
}
