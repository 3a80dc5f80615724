// Names in a host folder, for the host tools that walk release trees and simulated devices.
#pragma once

#include <string>
#include <vector>

// The names in folder `dir` without "." and "..", sorted. 0, or -1 (errno set) when the folder
// cannot be opened or read to its end; *o_names then holds what was read.
int dwo_folder_names(const std::string &dir, std::vector<std::string> *o_names);
