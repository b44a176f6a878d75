#pragma once
// The version order every update source shares, and the fetch that update reads use by default.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "MiratCore/Foundation/URLError.hpp"

namespace mirat::AppUpdates {

// Takes a URL and gives the bytes of its body; throws on failure. Blocking.
using Fetch = std::function<std::string(const std::string& url)>;

// One GET with a 15 s time-out and "User-Agent: VelkoMirat", following redirects to https addresses
// only (any other fails as a transport failure). A transport failure throws URLError with
// the transport's description; anything but status 200 throws URLError::Code::badServerResponse.
std::string fetch(const std::string& url);

// The fetch handed to the self-update check, so the suite's feed is read with the same request.
inline const Fetch defaultFetch{&fetch};

// The numeric parts of a version: runs of number characters (by Unicode numeric type, judged on the
// first scalar of each character), each read from at most its first nine characters, where only
// ASCII digits convert; a run that does not convert is dropped.
std::vector<std::int64_t> versionParts(std::string_view version);

// True when version a is newer than version b: parts compared in order, missing parts as 0. A version
// without any part is never newer, and nothing is newer than it.
bool isNewer(std::string_view a, std::string_view b);

}  // namespace mirat::AppUpdates
