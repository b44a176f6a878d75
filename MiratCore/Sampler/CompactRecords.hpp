#pragma once
// Single records of other subsystems as small views: cleanup items, installed applications and their
// leftovers, lines of the action log, and what can be moved to another disk and what was moved.
// Unlike the status view these write null where a figure is unknown, so a reader sees the key.
#include "MiratCore/Cleanup/Cleanup.hpp"
#include "MiratCore/Cleanup/Uninstall.hpp"
#include "MiratCore/Cleanup/UninstallLeftovers.hpp"
#include "MiratCore/Disk/Relocation.hpp"
#include "MiratCore/Foundation/MiratStore.hpp"
#include "MiratCore/Sampler/Compact.hpp"

namespace mirat::Compact {

View cleanupItem(const Cleanup::Item& item);
View uninstallApp(const Uninstall::App& app);
View leftover(const Uninstall::Leftover& leftover);
View action(const MiratStore::Action& action);
// Reads the relocation records and asks the relocation service for candidates (in the home folder) and
// disks; changes nothing. A missing or undecodable records file lists nothing as moved.
View relocations();
View relocationCandidate(const Relocation::Candidate& candidate);
View relocationDisk(const Relocation::Disk& disk);

}  // namespace mirat::Compact
