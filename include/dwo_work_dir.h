// The work folder held open for the command, and the one answer to "may the agent trust this
// file or folder": owned by root (or the agent's own user) and writable by nobody else.
//
// The download service may write into /cache/dwo_fota until the update starts (and may keep
// files open that it made there). Every state file, journal, backup, temporary file, log and
// the package is therefore opened relative to one checked handle on the folder, never through a
// link, never blocking on a FIFO or a device, and only when it is a regular file that root wrote.
// Anything else found under such a name is named in the log and set aside as "<name>.untrusted".
#pragma once

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

// Suffix of a file that was set aside because the agent did not write it.
#define DWO_UNTRUSTED_SUFFIX ".untrusted"

// 0 when st belongs to root or the agent's user and is writable by nobody else (a folder may be
// writable by others when it is sticky and i_sticky_ok); else -1 with *o_why naming i_what.
int dwo_owner_only(const struct stat &i_st, const std::string &i_what, std::string *o_why,
                   bool i_sticky_ok = false);

// Opens and checks the work folder DWO_FOTA_WORK_DIR: not a link, a folder, dwo_owner_only, and
// the folders above it owner-only or sticky (nobody can move the checked folder aside). With
// i_create a missing folder is made first (0700). 0 with the handle held; -1 with *o_why and no
// handle, after which every open of a work file fails with EPERM. A held handle is reused as long
// as the folder's path still names it.
int dwo_work_dir_open(bool i_create, std::string *o_why);
// The held handle, opening an existing folder first when none is held; -1 when there is none or
// it failed the check.
int dwo_work_dir_fd();
// Closes the handle.
void dwo_work_dir_close();

// The file name when i_device_path names a file directly in the work folder, else "".
std::string dwo_work_name(const char *i_device_path);

// Opens the file i_name of the work folder with open(2) flags, relative to the handle: a link,
// FIFO, device or folder under the name is refused (and set aside) before it is opened, the open
// never follows a link and never blocks, and the file opened must be regular and pass
// dwo_owner_only. A file that fails is named in the log and set aside; with O_CREAT a new file
// (i_mode) then takes the name, otherwise -1 with errno EPERM. -1 with errno as open's otherwise.
int dwo_work_open(const char *i_name, int i_flags, mode_t i_mode = 0644);

// A folder of the work folder (nvro_temp), held open for the files in it: not a link, a folder,
// dwo_owner_only; anything else under the name is named in the log and set aside, and with
// i_create a new folder (0700) takes the name. A descriptor the caller closes, or -1 (errno;
// EPERM for a name that was set aside without i_create).
int dwo_work_subdir_open(const char *i_name, bool i_create);
// Opens i_name in a folder held by dwo_work_subdir_open exactly as dwo_work_open opens a file of
// the work folder; i_folder is the folder's device path with its final slash, for the messages.
int dwo_dir_open(int i_dir, const char *i_folder, const char *i_name, int i_flags,
                 mode_t i_mode = 0644);

// True when the name exists in the work folder (any kind of file, links not followed).
bool dwo_work_exists(const char *i_name);
// Removes the name from the work folder (a link itself, never its target) and syncs the folder.
// 0, or -1 (errno) when it could not be removed; a missing name counts as removed.
int dwo_work_unlink(const char *i_name);
// Renames within the work folder and syncs it: 0 or -1 (errno).
int dwo_work_rename(const char *i_from, const char *i_to);
// fsync of the work folder.
int dwo_work_sync();
