// Lists a host folder: opened, read to its end (a read error is an error, not the end) and closed.
#include "host/folder_names.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

int dwo_folder_names(const std::string &dir, std::vector<std::string> *o_names)
{
    o_names->clear();
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        return -1;
    }
    errno = 0;
    while (const dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            o_names->emplace_back(e->d_name);
        }
        errno = 0;
    }
    const int read_errno = errno;
    closedir(d);
    std::sort(o_names->begin(), o_names->end());
    if (read_errno != 0) {
        errno = read_errno;
        return -1;
    }
    return 0;
}
