#pragma once
// HTTP(S) GET over libcurl, the one network client of the system.
#include <chrono>
#include <cstddef>
#include <map>
#include <string>

namespace support::http {

struct Request {
    std::string url;
    std::map<std::string, std::string> headers;
    std::chrono::milliseconds timeout{15000};
    // Bodies larger than this fail with a transport error.
    std::size_t maxBodyBytes = 64 * 1024 * 1024;
    // Up to 10 hops, HTTP and HTTPS only.
    bool followRedirects = true;
    // Redirects may lead to HTTPS addresses only; one to any other scheme fails the request.
    bool httpsOnlyRedirects = false;
    // Extra trust anchor (a PEM file) for tests that serve HTTPS with a throwaway certificate. The
    // system's certificate folder stays trusted; verification is never switched off.
    std::string caFile;
};

struct Response {
    bool transportOk = false;  // false: no HTTP response at all (connection, time-out, size limit)
    long status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    std::string error;  // the transport error when transportOk is false
};

Response get(const Request& request);

// Writes the body to a file instead of memory (for large downloads); the file is created or replaced,
// atomically, and only when the transfer completed with a 2xx status (other statuses are returned with
// no file written, the old one left in place).
Response download(const Request& request, const std::string& toPath);

// Process-wide extra CA file used when a request names none (set by tests; empty by default).
void setDefaultCaFile(const std::string& path);

}  // namespace support::http
