#pragma once
// Leftovers an uninstall could not remove for a reason that may pass (a protected container, a missing
// permission, a passing error), kept in the store's "uninstall-leftovers.json" after the application is
// gone, so they can be listed and removed again later with the same checks as the uninstall.
// Failures that cannot get better (not found again, refused by the path check) are not kept.
#include <string>
#include <vector>

#include "MiratCore/Cleanup/UninstallRun.hpp"

namespace mirat::Uninstall {

// The store file.
std::string rememberedFile();

// Writes the failures worth keeping, in order, or removes the file when none is.
void remember(const std::vector<Failure>& failures);
// The remembered failures whose paths still exist, in file order; a file that does not decode as a
// whole gives none.
std::vector<Failure> loadRemembered();
// Whether trying again can help now: a protected container only once its data can be listed.
bool canRetry(const Failure& failure);
// Removes the remembered paths again. An application bundle is taken only from an Applications folder
// and only by its plain path (no link, nothing to standardize); anything else must pass the Library check.
Result removeLeftovers(const std::vector<Failure>& failures, bool permanent, const std::string& home, bool log,
                       const Remover& remover = nullptr);

}  // namespace mirat::Uninstall
