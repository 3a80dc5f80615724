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

// What a signed root file system record may ask for, from its header alone: its name (and a
// link's target, read from the link's folder) stays out of the other partitions' mount points
// and the agent's own folders (/mnt/imagefs, /recovery, /cache, /dev, /proc, /sys and the
// configured device paths); an attribute record names an attribute of the allowed list
// (security.capability, user.*, and the build setting DWO_FOTA_EXTRA_XATTRS); no mode is set-ID
// and writable by others. dwo_rootfs_name_safe includes these checks: the same answer at
// verify, in the delta builder and when the record is applied. False with *o_why.
bool dwo_rootfs_record_allowed(const file_head &h, std::string *o_why);
// The same place check on the record's name as it resolves on the device now (links made by
// earlier records, a final link the write path follows): false with *o_why.
bool dwo_rootfs_resolved_allowed(const file_head &h, std::string *o_why);
// True for an extended attribute a record may set or remove (the allowed list above).
bool dwo_rootfs_xattr_allowed(const std::string &i_name);
// True for a device path in a place no root file system record may name.
bool dwo_rootfs_path_forbidden(const std::string &i_device_path);
