#pragma once
// What the swap and the rename share: starting "/bin/sh -c <script> <name> <arguments>" detached, and
// the small text operations on their arguments.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mirat::ShellScript {

// Every occurrence of `what` in `text` replaced by `with`.
std::string replacingAll(std::string text, std::string_view what, std::string_view with);

// The path without its last component, as the platform's path text does: trailing slashes are
// ignored, "/x" gives "/", and a name without a folder gives "".
std::string deletingLastPathComponent(const std::string& path);

// Starts the shell with the arguments, both outputs to the null device, and does not wait; gives its
// pid. Throws support::Error when it cannot start.
int startDetached(const std::vector<std::string>& shellArguments);

}  // namespace mirat::ShellScript
