// The root file system record kinds beyond the six file and folder kinds (links, owners, attributes): the
// applier's hook for them and the checks every record's name passes.
#pragma once

#include <string>
#include <sys/types.h>

#include "dwo_fota_rootfs.h"

// Applies a record of a kind the six file and folder operations do not cover: FILE_OP_LINK,
// FILE_OP_DELETE_LINK, FILE_OP_OWNER, FILE_OP_XATTR. Any other code is skipped (0). 0 or -1, with the reason
// printed and logged.
int dwo_rootfs_apply_extra(const file_head &h);

// A record's permission text as octal bits ("644", "4755", "2775": one to four octal digits);
// false when it is not one.
bool dwo_rootfs_parse_mode(const char *text, mode_t *o_mode);

// False (with the reason) for a name no record may have: one with a ".." component.
bool dwo_rootfs_name_safe(const file_head &h, std::string *o_why);
