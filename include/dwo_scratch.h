// The agent's private scratch folder under /dev/shm, which every local user may write.
//
// One folder per run, made with a fresh name exclusively (mode 0700, root's), so that no other
// user can put a file, link or folder where the agent's scratch files go. Every scratch file is
// created inside it exclusively without following a link; clean-up removes only this folder's
// content, through the folder's own handle (never a pattern over /dev/shm).
#pragma once

#include <string>

// The device path of the folder ("/dev/shm/dwo_fota.XXXXXX"), made on first use; "" when it
// cannot be made (the reason is logged once).
std::string dwo_scratch_dir();
// The device path of a scratch file of that name in the folder ("" without a folder).
std::string dwo_scratch_path(const char *i_name);
// Removes everything in the folder (links themselves, never what they point at).
void dwo_scratch_clean();
// Cleans and removes the folder; the next use makes a new one.
void dwo_scratch_end();
