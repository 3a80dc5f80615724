// Test support: a release pair and the host tool (release_pair.h).
#include "release_pair.h"

namespace simdev {

void ReleasePair::SetUp()
{
    dir = make_temp_dir(prefix_);
    old_rel = dir + "/old";
    new_rel = dir + "/new";
    pkg = dir + "/delta.package";
}

void ReleasePair::TearDown() { remove_tree(dir); }

run_result ReleasePair::pack(const std::vector<std::string> &args) const
{
    const std::pair<std::string, std::string> words[] = {
        {"OLD", old_rel}, {"NEW", new_rel}, {"PKG", pkg}, {"DIR", dir}};
    // The argument with the word at `at` replaced, or empty when no word stands there.
    auto replaced = [&](const std::string &a, size_t at) {
        for (const auto &[word, value] : words) {
            const size_t after = at + word.size();
            if (a.compare(at, word.size(), word) == 0 &&
                (after == a.size() || a[after] == '/' || a[after] == ',')) {
                return a.substr(0, at) + value + a.substr(after);
            }
        }
        return std::string();
    };
    std::vector<std::string> argv{DWO_FOTA_PACK_BIN};
    for (const std::string &a : args) {
        std::string x = replaced(a, 0);
        if (const size_t eq = a.find('='); x.empty() && eq != std::string::npos) {
            x = replaced(a, eq + 1);
        }
        argv.push_back(x.empty() ? a : x);
    }
    return run_program(argv);
}

}  // namespace simdev
