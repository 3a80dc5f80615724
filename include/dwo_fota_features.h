// What this agent can read, by name: the capability table. A package names in its manifest
// (`requires=`) the capabilities it needs, and the agent refuses one that names a capability it
// does not have. The same names, one per line, make the capability file that a release installs
// with the agent (/etc_ro/dwo_fota_features), from which the package builder learns what the
// device's agent reads.
#pragma once

#include <string>

// Capabilities (add new ones at the end; a name never changes meaning):
//   patch2        the second binary patch format (dwo_patch_format.h) with bzip2 streams
//   patch2-xz     its LZMA2 streams (dictionary at most 8 MiB)
#define DWO_FEATURE_PATCH2 "patch2"
#define DWO_FEATURE_PATCH2_XZ "patch2-xz"
// links         root file system link records (make or re-point, delete link) and owner
//               records (owner, group, set-ID mode of a path)
#define DWO_FEATURE_LINKS "links"
// xattrs        root file system attribute records (extended attributes such as
//               security.capability set or removed)
#define DWO_FEATURE_XATTRS "xattrs"
// deflate       root file system deflate records: a gzip file (or whole-file zlib stream)
//               patched as its content and rebuilt byte for byte (dwo_fota_deflate.h)
#define DWO_FEATURE_DEFLATE "deflate"

// The capability file on the device and in a release's rootfs/.
#define DWO_FOTA_FEATURES_FILE "/etc_ro/dwo_fota_features"

// True when this agent has the capability `name`.
bool dwo_feature_known(const std::string &name);

// This agent's capabilities, separated by blanks.
std::string dwo_features_list();

// The capability file's text for this agent: a comment line, then one name per line.
std::string dwo_features_text();
