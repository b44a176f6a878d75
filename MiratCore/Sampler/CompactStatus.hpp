#pragma once
// The status view an agent reads to learn how loaded the machine is, what it may run now, which
// processes are its own and what to do next, with the process, application and sensor rows inside it.
// It decides nothing about load itself: levels, reasons and advice come from the snapshot's assessment.
// "Yours" always means started by the agent session the calling program runs under.
#include <cstdint>
#include <optional>

#include "MiratCore/Sampler/Compact.hpp"

namespace mirat::Compact {

using Agent = std::optional<std::int32_t>;

// The status dictionary; the caller's session from Session::myAgent, the time from the wall clock.
// `n`: how many processes and AI tasks to list; 0 or less lists none and leaves out the session keys.
View status(const MiratSnapshot& snapshot, std::int64_t n);
View status(const MiratSnapshot& snapshot, std::int64_t n, Agent myAgent, support::Date now);
// The assessment's advice, after the guard's note, followed by the sentences on long-CPU and heavy AI
// processes.
View advice(const MiratSnapshot& snapshot, Agent myAgent);
// {"disk_low": {...}} when the root volume has less than 30 GiB free, else an empty dictionary.
View diskLow(const MiratSnapshot& snapshot);
View diskLow(const MiratSnapshot& snapshot, support::Date now);

View sensors(const SensorReport& report);
View longCPURow(const LongCPUProcess& process, Agent myAgent);
View processRow(const ProcessSample& process, Agent myAgent);
View appRow(const AppGroup& group);
View fanRow(const FanInfo& fan);
View connectionRow(const NetworkConnection& connection);

}  // namespace mirat::Compact
