// Checks shared by the root file system record kinds: a record's mode text and its name.
#pragma once

#include <string>
#include <sys/types.h>

#include "dwo_fota_rootfs.h"

// A record's permission text as octal bits ("644", "4755", "2775": one to four octal digits);
// false when it is not one.
bool dwo_rootfs_parse_mode(const char *text, mode_t *o_mode);

// False (with the reason) for a name no record may have: one with a ".." component.
bool dwo_rootfs_name_safe(const file_head &h, std::string *o_why);
