#pragma once
// The one way the system starts external commands: by absolute path with an argument list, never
// through a shell with outside text in it. The child gets its own process group, stdin from
// /dev/null, and its stdout and stderr are read concurrently so neither pipe can fill up.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace support::spawn {

struct Options {
    // Extra environment entries (added to, or replacing, the caller's).
    std::map<std::string, std::string> environment;
    // At the deadline the group gets SIGTERM and half a second to go before its SIGKILL.
    bool gracefulStop = false;
    // The run ends only when the child has exited and its standard output is closed, or at the deadline
    // (timedOut, the group stopped): a background process holding the output is waited for.
    bool waitForOutputEnd = false;
    // Working folder of the child; empty keeps the caller's.
    std::string workingDirectory;
    // Bytes written to the child's stdin (instead of /dev/null) when set.
    std::optional<std::string> input;
    // For callers that must come back soon after the deadline: once the group is killed, the child is
    // reaped by at most 20 polls 50 ms apart and is otherwise left to a background reaper (`stuck`).
    bool boundedReap = false;
    // At the deadline the child gets SIGTERM before the group's SIGKILL.
    bool terminateBeforeKill = false;
    // Standard error goes into the standard output pipe, so the two keep their order of writing;
    // stderrText stays empty.
    bool mergeErrors = false;
    // At the deadline the child itself gets SIGKILL after its group, in case it left the group.
    bool killChildAfterGroup = false;
    // The child gets SIGKILL when its starter ends, however it ends (killed, or stopped by a Ctrl-C the
    // terminal sent to the starter's group only): work such as a copy never outlives the one that waits
    // for it. Not for startDetached.
    bool endWithCaller = false;
    // Descriptors of ours the child keeps open, as 3, 4… in this order (a lock it then holds too).
    std::vector<int> keepDescriptors;
};

struct Result {
    bool started = false;     // false when the program could not be started at all
    bool timedOut = false;    // the deadline passed and the group was killed
    int exitCode = -1;        // the exit status when the child exited normally, else -1
    int signal = 0;           // the terminating signal, if any
    std::string stdoutText;
    std::string stderrText;
    std::string error;        // why it could not start
    int pid = -1;             // the child's pid once started
    bool stuck = false;       // boundedReap: the killed child was not reaped in time
    bool noPipes = false;     // not started because its pipes could not be made

    bool ok() const { return started && !timedOut && exitCode == 0; }
};

// All three refuse a path that is not absolute (started == false / nothing). The child gets the
// caller's environment with Options::environment merged over it, default handling of the usual
// signals, and no descriptor of ours but its stdin, stdout and stderr (and Options::keepDescriptors).

// Runs the program and waits at most `timeout` (measured on a monotonic clock). At the deadline the
// whole process group is killed (SIGKILL) and the child reaped; timedOut is set. Once the child has
// exited, output still in the pipes is read, but a background process it left holding them is not
// waited for beyond a short quiet spell.
Result run(const std::string& path, const std::vector<std::string>& args, std::chrono::milliseconds timeout,
           const Options& options = {});

// Runs the program and waits for it however long it takes.
Result runUnlimited(const std::string& path, const std::vector<std::string>& args, const Options& options = {});

// Starts a program that outlives its starter: new session, no pipes (output to /dev/null), not waited
// for by the caller (a background reaper collects it if it ends while the caller still runs).
// Options::input is not used (stdin is /dev/null). Returns the pid, or nothing when it could not start.
std::optional<int> startDetached(const std::string& path, const std::vector<std::string>& args,
                                 const Options& options = {});

}  // namespace support::spawn
