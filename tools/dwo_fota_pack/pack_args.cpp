// The one argument parser of dwo_fota_pack, and the quiet wrapper around the agent's calls.
#include "pack_args.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "pack_commands.h"
#include "qel_log_message.h"

// Sorts a command's arguments into option values, flags and positionals, and runs agent calls with
// their standard output diverted. pack_parse_args stores an option under its table name whichever
// spelling was used, so get and has must be asked for that name, not the alias. pack_quiet_call
// swaps the standard output of the whole process, so it must restore it before returning and
// cannot run on two threads at once.
const char *pack_args::get(const char *name) const
{
    const char *v = nullptr;
    // Runs to the end so that the last value wins: -o a -o b gives b. The pointer returned lasts
    // until values changes.
    for (const auto &[k, val] : values) {
        if (k == name) {
            v = val.c_str();
        }
    }
    return v;
}

bool pack_args::has(const char *name) const
{
    for (const std::string &f : flags) {
        if (f == name) {
            return true;
        }
    }
    return get(name) != nullptr;
}

int pack_parse_args(const char *cmd, int argc, char **argv, std::initializer_list<pack_option> opts,
                    pack_args *out)
{
    bool only_positional = false;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        // A lone "-" and an empty argument are shorter than two characters, so they count as
        // positional.
        if (only_positional || a.size() < 2 || a[0] != '-') {
            out->positional.push_back(argv[i]);
            continue;
        }
        if (a == "--") {
            only_positional = true;
            continue;
        }
        // Only long options are split, at the first "=": --old=a=b gives --old and a=b, while -o=a
        // is looked up whole.
        const size_t eq = a.rfind("--", 0) == 0 ? a.find('=') : std::string::npos;
        const std::string key = eq == std::string::npos ? a : a.substr(0, eq);
        const pack_option *opt = nullptr;
        for (const pack_option &o : opts) {
            if (key == o.name || (o.alias != nullptr && key == o.alias)) {
                opt = &o;
            }
        }
        if (opt == nullptr) {
            return pack_fail_as("usage", "%s: unknown option '%s' (try 'dwo_fota_pack help %s')",
                                cmd, key.c_str(), cmd);
        }
        if (!opt->takes_value) {
            if (eq != std::string::npos) {
                return pack_fail_as("usage", "%s: %s takes no value", cmd, opt->name);
            }
            out->flags.emplace_back(opt->name);
            continue;
        }
        if (eq != std::string::npos) {
            out->values.emplace_back(opt->name, a.substr(eq + 1));
        } else if (i + 1 < argc) {
            // The next argument is taken whatever it looks like: --keep --json makes --json the
            // value.
            out->values.emplace_back(opt->name, argv[++i]);
        } else {
            return pack_fail_as("usage", "%s: %s needs a value", cmd, opt->name);
        }
    }
    return 0;
}

int pack_quiet_call(bool verbose, int (*call)(void *), void *ctx, std::string *o_reason,
                    bool own_log)
{
    if (verbose) {
        // Text still buffered has to leave before the swap, or it would come out on standard
        // error.
        fflush(stdout);
        const int saved = dup(STDOUT_FILENO);
        dup2(STDERR_FILENO, STDOUT_FILENO);
        const int rc = call(ctx);
        fflush(stdout);
        if (saved >= 0) {
            dup2(saved, STDOUT_FILENO);
            close(saved);
        }
        *o_reason = "see the messages above";
        return rc;
    }
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "dwo_fota_pack_msgs.XXXXXX").string();
    const int fd = mkstemp(tmpl.data());
    if (fd < 0) {
        *o_reason = std::string("cannot create a scratch file: ") + strerror(errno);
        return -1;
    }
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    // mkstemp has filled in the X's of tmpl by now, so the log's name is unique too.
    const std::string log_path = tmpl + ".log";
    // A log that is already open stays in use, and opened stays false so that it is not closed
    // below.
    const bool opened = own_log && g_log_info == nullptr &&
                        qel_open_message_file(&g_log_info, log_path.c_str(), 0) == 0;
    const int rc = call(ctx);
    fflush(stdout);
    if (opened) {
        qel_release_message_file();
    }
    if (saved >= 0) {
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }
    // The last non-empty line names the reason of a failure.
    std::string last;
    if (FILE *f = fdopen(fd, "r")) {
        // fd shares its file offset with the diverted output, which left it at the end; without
        // the rewind nothing would be read.
        rewind(f);
        char line[1024];
        while (fgets(line, sizeof line, f) != nullptr) {
            std::string s = line;
            while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) {
                s.pop_back();
            }
            if (!s.empty()) {
                last = s;
            }
        }
        // Closes fd as well, so only the other branch closes it directly.
        fclose(f);
    } else {
        close(fd);
    }
    unlink(tmpl.c_str());
    unlink(log_path.c_str());
    *o_reason = last.empty() ? "no message" : last;
    return rc;
}
