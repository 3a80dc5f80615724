// Test support: power cuts of agent commands (power_cut.h).
#include "power_cut.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "qel_common.h"

namespace simdev {

void copy_device(const std::string &from, const std::string &to)
{
    std::filesystem::remove_all(to);
    std::filesystem::copy(
        from, to,
        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
}

std::vector<long> calls_naming(const std::string &list, const std::string &name,
                               const std::vector<std::string> &but)
{
    std::vector<long> cuts;
    std::string calls = read_text(list);
    size_t pos = 0;
    while (pos < calls.size()) {
        size_t end = calls.find('\n', pos);
        std::string line = calls.substr(pos, end - pos);
        pos = end == std::string::npos ? calls.size() : end + 1;
        bool skip = line.find(name) == std::string::npos;
        for (const std::string &b : but) {
            skip = skip || line.find(b) != std::string::npos;
        }
        if (!skip) {
            cuts.push_back(std::stol(line));
            cuts.push_back(std::stol(line) + 1);
        }
    }
    return cuts;
}

std::vector<long> every_call(long calls)
{
    std::vector<long> cuts;
    for (long n = 1; n <= calls; ++n) {
        cuts.push_back(n);
    }
    return cuts;
}

void PowerCutDevice::TearDown()
{
    std::error_code ec;
    std::filesystem::remove(unsynced(), ec);
    std::filesystem::remove_all(root + ".before", ec);
    SimDevice::TearDown();
}

void PowerCutDevice::keep_device() const { copy_device(root, root + ".before"); }

void PowerCutDevice::restore_device() const { copy_device(root + ".before", root); }

run_result PowerCutDevice::traced(const std::string &command, long cut, const std::string &calls)
{
    std::vector<std::string> argv = {DWO_POWERCUT_CUTTER, "-r", root, "-u", unsynced()};
    if (cut > 0) {
        argv.insert(argv.end(), {"-n", std::to_string(cut)});
    }
    if (!calls.empty()) {
        argv.insert(argv.end(), {"-l", calls});
    }
    argv.insert(argv.end(), {"--", DWO_FOTA_RECO_BIN, command});
    return run_program(argv, env());
}

run_result PowerCutDevice::run(const std::string &command) const
{
    return run_program({DWO_FOTA_RECO_BIN, command}, env());
}

std::vector<std::string> PowerCutDevice::env() const
{
    std::vector<std::string> e = {"DWO_FOTA_ROOT=" + root};
    if (no_pauses) {
        const char *asan = getenv("ASAN_OPTIONS");
        e.push_back("LD_PRELOAD=" DWO_POWERCUT_NOSLEEP);
        e.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                    ":verify_asan_link_order=0");
    }
    return e;
}

long PowerCutDevice::count_calls(const std::string &command)
{
    std::string calls = root + ".calls";
    EXPECT_EQ(traced(command, 0, calls).exit_status != 137, true);
    std::string text = read_text(calls);
    std::filesystem::remove(calls);
    return static_cast<long>(std::count(text.begin(), text.end(), '\n'));
}

void PowerCutDevice::lose_unsynced()
{
    std::string text = read_text(unsynced());
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        size_t t1 = line.find('\t');
        size_t t2 = line.find('\t', t1 + 1);
        std::string path = line.substr(t2 + 1);
        if (!std::filesystem::is_regular_file(path)) {
            continue;
        }
        uintmax_t size = line[0] == '1' ? 0 : std::stoull(line.substr(t1 + 1, t2 - t1 - 1));
        size = std::min(size, std::filesystem::file_size(path));
        std::filesystem::resize_file(path, size);
    }
}

void PowerCutDevice::for_each_cut(const std::string &command, const std::vector<long> &cuts,
                                  const std::function<void()> &reset,
                                  const std::function<void()> &check, bool every_cut_lands)
{
    for (bool lose : {false, true}) {
        for (long n : cuts) {
            SCOPED_TRACE(std::to_string(n) + (lose ? " lost" : " kill"));
            reset();
            if (every_cut_lands) {
                ASSERT_EQ(traced(command, n).exit_status, 137);
            } else if (traced(command, n).exit_status != 137) {
                continue;
            }
            if (lose) {
                lose_unsynced();
            }
            check();
        }
    }
}

std::string PowerCutDevice::status() const { return read_text(at(QEL_DUA_UPDATE_STATUS_FILE)); }

void PowerCutDevice::take_refused_package()
{
    ASSERT_TRUE(exists(at(QEL_DUA_DELTA_VERIFY_FAILED)));
    std::filesystem::rename(at(QEL_DUA_DELTA_VERIFY_FAILED), at(QEL_DUA_DELTA_PACKAGE));
    write_text(at(QEL_DUA_UPDATE_STATUS_FILE), "0");
}

}  // namespace simdev
