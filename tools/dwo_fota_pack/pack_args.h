// The one argument parser of dwo_fota_pack: every command declares its options in a table and
// gets the same conventions: "--opt value" and "--opt=value", short aliases ("-o FILE"), flags,
// "--" ending the options, and "-" as an ordinary argument (standard input or output).
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

struct pack_option {
    const char *name;   // "--old"
    const char *alias;  // "-o", or nullptr
    bool takes_value;
};

struct pack_args {
    std::vector<std::pair<std::string, std::string>> values;  // option name -> value, in order
    std::vector<std::string> flags;
    std::vector<const char *> positional;

    // The last value given for the option, or nullptr.
    const char *get(const char *name) const;
    bool has(const char *name) const;
};

// Parses the arguments of command `cmd`. 0, or the exit status of the error already reported
// (one line on standard error).
int pack_parse_args(const char *cmd, int argc, char **argv, std::initializer_list<pack_option> opts,
                    pack_args *out);

// Runs a library call whose messages (standard output and the message log) are the agent's own
// chatter: they are kept in a scratch file and dropped, unless `verbose` (then they go to
// standard error). On a failure, *o_reason gets the last message line, for the one-line error.
// Returns the call's result. With own_log false no scratch log is opened (for a call that opens
// the agent's log itself).
int pack_quiet_call(bool verbose, int (*call)(void *), void *ctx, std::string *o_reason,
                    bool own_log = true);
