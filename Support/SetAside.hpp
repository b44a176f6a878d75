#pragma once
// Setting a damaged or unreadable file aside, so that the write that follows cannot destroy what may
// still be recovered by hand. Each place names what it sets aside in its own form ("<file>.unreadable-
// <seconds>", "<file>.damaged-<seconds>", …); two set-asides under one name (two programs in the same
// second, or the same program twice) take the first free name after it, and nothing ever replaces a
// file or folder that is already there, also when another program sets one aside at the same moment.
#include <optional>
#include <string>
#include <string_view>

namespace support::files {

// Moves the file or folder at `path` to `aside`, or, when that name is taken, to `aside` + "-1", "-2"…
// whichever is free first; from `firstNumber` on, and without the bare name, when it is above 0. The
// name it now has, or nothing when it could not be moved (errno tells why); it then stays where it was.
std::optional<std::string> setAside(const std::string& path, const std::string& aside, unsigned firstNumber = 0);

// Writes the bytes, flushed to disk, to a new file at the first free one of the same names: a copy kept
// of a file that stays where it is. The name written, or nothing when no file could be made or the
// write failed (what it wrote stays).
std::optional<std::string> keepAside(std::string_view bytes, const std::string& aside, unsigned firstNumber = 0);

}  // namespace support::files
