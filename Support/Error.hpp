#pragma once
#include <stdexcept>
#include <string>

namespace support {

// The one error type of the system: what() is the localized description shown to users or agents.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace support
