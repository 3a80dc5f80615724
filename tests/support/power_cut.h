// Test support: power cuts at the state-changing system calls of one agent command, through the
// tracer of tests/powercut (it kills the agent and every process it started before call N), in
// two models: the page cache kept ("kill"), and unsynced data lost ("lost").
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "sim_device.h"

namespace simdev {

// Copies the device folder `from` over `to` (which goes first).
void copy_device(const std::string &from, const std::string &to);

// The call numbers of a calls list (one call a line, its number first) whose line names
// `name` and none of the names in `but`, each with the call after it.
std::vector<long> calls_naming(const std::string &list, const std::string &name,
                               const std::vector<std::string> &but = {});

// The call numbers 1 to `calls`.
std::vector<long> every_call(long calls);

// A simulated device whose agent runs can be cut.
class PowerCutDevice : public SimDevice {
protected:
    // The tracer's record of unsynced writes and the kept device lie beside the device folder:
    // removed with it.
    void TearDown() override;

    // Keeps the device as it is now; restore_device puts it back before each cut.
    void keep_device() const;
    void restore_device() const;

    // Runs the agent under the tracer; with cut > 0 the power goes at that call; with `calls`
    // the tracer lists the state-changing calls there.
    run_result traced(const std::string &command, long cut, const std::string &calls = "");
    // The agent, untraced, with the same environment.
    run_result run(const std::string &command) const;
    // The state-changing calls of an uncut `command`.
    long count_calls(const std::string &command);
    // The model that loses unsynced data: files created or truncated since their last fsync
    // become empty, files written since then go back to their synced size.
    void lose_unsynced();

    // Cuts `command` at each call of `cuts`, in the kill model and then in the lost one: before
    // each cut `reset` puts the device back, and after it `check` looks at what the cut left,
    // under a trace naming the call and the model. A run that ends before its call is passed
    // over; with `every_cut_lands` it stops the loop as a failure.
    void for_each_cut(const std::string &command, const std::vector<long> &cuts,
                      const std::function<void()> &reset, const std::function<void()> &check,
                      bool every_cut_lands = false);

    // The agent's last update status.
    std::string status() const;
    // The package verify refused, put back with status 0, so that an update command runs it as
    // if verify had passed.
    void take_refused_package();
    std::string unsynced() const { return root + ".unsynced"; }

    // With no_pauses, the agent's fixed pauses are skipped (they change no file), for the tests
    // that run a command hundreds of times.
    bool no_pauses = false;

private:
    std::vector<std::string> env() const;
};

}  // namespace simdev
