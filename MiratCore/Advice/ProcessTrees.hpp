#pragma once
// Process trees and simulator devices in one sample of processes: the descendants of given roots, the
// suite's own processes (never touched), the device behind a simulator's "launchd_sim", the installed
// simulator devices, which running simulators belong to some AI work, and which processes belong to
// which guest job.
//
// Everything but `simulatorDeviceNames` is a pure function of its arguments. A caller that asks several
// questions about one sample (the overload guard, once per sample over every process of the machine)
// builds one `SampleIndex` and passes it, so the lookups and the children map are made once.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "MiratCore/Processes/ProcessSample.hpp"

namespace mirat {

using PidSet = std::set<std::int32_t>;

// One sample's processes, indexed once: by pid (the first sample with a pid), children by parent pid
// (in sample order), and the running simulators by device.
class SampleIndex {
public:
    // Keeps a reference to `samples`, which must outlive the index.
    explicit SampleIndex(const std::vector<ProcessSample>& samples);

    const std::vector<ProcessSample>& samples() const { return samples_; }
    const ProcessSample* find(std::int32_t pid) const;
    bool contains(std::int32_t pid) const { return byPid_.count(pid) > 0; }
    // The samples whose parent is `pid`, in sample order.
    const std::vector<const ProcessSample*>& childrenOf(std::int32_t pid) const;
    // UDID -> pid of its "launchd_sim" (a later sample replaces an earlier one).
    const std::map<std::string, std::int32_t>& launchdByUDID() const { return launchdByUDID_; }

private:
    const std::vector<ProcessSample>& samples_;
    std::unordered_map<std::int32_t, const ProcessSample*> byPid_;
    std::unordered_map<std::int32_t, std::vector<const ProcessSample*>> children_;
    std::map<std::string, std::int32_t> launchdByUDID_;
};

// The roots that are pids of samples, with all their descendants among the samples; empty for no roots.
PidSet processTreePids(const PidSet& roots, const std::vector<ProcessSample>& samples);
PidSet processTreePids(const PidSet& roots, const SampleIndex& index);

// The samples of category aiTask, order kept.
std::vector<ProcessSample> aiTaskSamples(const std::vector<ProcessSample>& samples);

// The suite's own: named "velmirat", or running from inside one of its application bundles.
bool isSuiteProcess(const ProcessSample& sample);
std::vector<ProcessSample> dropSuiteProcesses(const std::vector<ProcessSample>& samples);

// The simulator device (UDID) a "launchd_sim" process serves, read from its arguments: the 36 characters
// after the first "/Devices/", when exactly four of them are hyphens.
std::optional<std::string> launchdSimUDID(const ProcessSample& sample);

// UDID -> device name of the devices in a simulators' Devices folder (links in its path resolved first),
// from each device folder's "device.plist" (XML or binary). Entries without a readable plist or a text
// "name" are left out; a folder that cannot be listed gives the empty map.
std::map<std::string, std::string> simulatorDeviceNames(const std::string& devicesFolder);

// Which running simulators belong to the AI work of `claimers`: those already in `known` while their
// "launchd_sim" runs, and those a claimer names in its arguments, by UDID or by a device name that only
// one device has.
struct SimulatorAttribution {
    std::set<std::string> devices;                // attributed UDIDs
    std::vector<ProcessSample> samples;           // the attributed simulators' process trees
    std::map<std::int32_t, std::string> names;    // "launchd_sim" pid -> device name ("Simulator" when unknown)

    bool operator==(const SimulatorAttribution&) const = default;
};
SimulatorAttribution attributeSimulators(const std::vector<ProcessSample>& processes,
                                         const std::vector<ProcessSample>& claimers,
                                         const std::set<std::string>& known,
                                         const std::map<std::string, std::string>& deviceNames);

// The same over an index, with the tree samples as pointers into it.
struct SimulatorClaims {
    std::set<std::string> devices;
    std::vector<const ProcessSample*> samples;
    std::map<std::int32_t, std::string> names;
};
SimulatorClaims attributeSimulators(const SampleIndex& index, const std::vector<const ProcessSample*>& claimers,
                                    const std::set<std::string>& known,
                                    const std::map<std::string, std::string>& deviceNames);

// Pid -> root pid of its guest job, for the guest pids among the samples and their descendants; a
// process reachable from two guest roots belongs to the smaller root.
std::map<std::int32_t, std::int32_t> guestRoots(const PidSet& guests, const std::vector<ProcessSample>& samples);
std::unordered_map<std::int32_t, std::int32_t> guestRoots(const PidSet& guests, const SampleIndex& index);

}  // namespace mirat
