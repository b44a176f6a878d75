#pragma once
// The desktop's Trash: moves a file or folder out of the way so the user can still put it back.
// The item is always moved, never copied: a volume whose Trash cannot be used refuses the item.
// Safe to call from many threads; each call stands alone.
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "Support/Error.hpp"

namespace platform {

// A failed file operation as callers sort it: the description people read, the error's domain and code,
// and the system error number underneath when the domain is not the system's own (0 when none).
class FileError : public support::Error {
public:
    static constexpr std::string_view posixDomain = "posix";

    FileError(const std::string& description, std::string domain, int code, int underlyingErrno = 0)
        : support::Error(description), domain_(std::move(domain)), code_(code), underlying_(underlyingErrno) {}
    // An error of the system's own numbers, described as the system describes them.
    static FileError fromErrno(int errnoValue) {
        return FileError(std::error_code(errnoValue, std::generic_category()).message(), std::string(posixDomain),
                         errnoValue);
    }

    const std::string& domain() const { return domain_; }
    int code() const { return code_; }
    int underlyingErrno() const { return underlying_; }

private:
    std::string domain_;
    int code_;
    int underlying_;
};

class Trash {
public:
    virtual ~Trash() = default;
    // Moves the item at `path` (a link itself, never what it points to) into the Trash and returns the
    // path it has there; empty when the backend keeps no path. Throws FileError when it cannot.
    virtual std::string trash(const std::string& path) = 0;
    // Deletes for good an item this Trash holds (a path trash() gave back) with what the Trash keeps
    // about it, so that its name is free again; a link goes, never what it points to. True when nothing
    // of the item is left; an item of which anything stays keeps what the Trash knows of it.
    virtual bool erase(const std::string& trashedPath) = 0;
};

// The current user's own Trash. Made afresh on each call, so that it follows the home folder and
// XDG_DATA_HOME of that moment.
std::shared_ptr<Trash> machineTrash();

}  // namespace platform
