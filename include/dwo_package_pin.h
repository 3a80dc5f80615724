// The delta package held open for the whole command: checked where it lies (a regular file, no
// link, owned by root or the agent's user and writable by nobody else, in a work folder of the same
// kind), opened once, and read through that one open file by every later open of its name. A
// file renamed over the package's name after the command began is never read.
#pragma once

#include <string>

// Opens QEL_DUA_DELTA_PACKAGE after checking it and its folder, and pins it: qel_fopen and
// qel_open of that path then reopen the pinned file (through /proc/self/fd) instead of the
// name. 0, or -1 with *o_why (nothing pinned).
int dwo_package_pin(std::string *o_why);
// The identity of the pinned package, which a journal or request of its update names: the
// SHA-256 of its size (8 bytes, little-endian) and its first MiB (header, entry table, manifest
// and signature). Null when no package is pinned.
struct dwo_digest;
const dwo_digest *dwo_package_identity();
// The same in hex, or "none" when no package is pinned.
std::string dwo_package_identity_hex();
// Closes the pinned package; later opens go by name again.
void dwo_package_unpin();

// The checks of dwo_package_pin on an open descriptor of the package and on its folder: 0, or
// -1 with *o_why.
int dwo_package_owner_check(int fd, std::string *o_why);
