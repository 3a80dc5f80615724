// The entry table of a full-layout package, read whole, for the commands that apply packages.
#pragma once

#include <string>
#include <vector>

#include "qel_file_package.h"

struct package_table {
    head_info head{};
    std::vector<file_info> entries;
};

// 0, or -1 with *o_error (a short or damaged table).
int read_package_table(const std::string &path, package_table *o, std::string *o_error);
std::string entry_name(const file_info &e);
