/*
 * Runs blocking HTTP GETs through libcurl and returns the body in memory or writes it to a file.
 * Both public calls share one routine that builds a fresh easy handle per request, and libcurl
 * feeds header lines and body chunks to two callbacks working on one Transfer record. A failure
 * comes back inside the Response as an error text with transportOk false. Downloading wraps that
 * routine in a temporary file and a rename. The state that outlives a request is the default CA
 * path, guarded by a mutex, and the one-time libcurl setup.
 */
#include "Support/Http.hpp"

#include <cctype>
#include <algorithm>
#include <cstdio>
#include <curl/curl.h>
#include <limits>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace support::http {
namespace {

std::mutex& caMutex() {
    static std::mutex m;
    return m;
}

// Hands out a reference to the shared string, so hold caMutex() for as long as you read or assign
// through it.
std::string& defaultCaFile() {
    static std::string path;
    return path;
}

// libcurl's global setup must come before any handle is made; call_once makes concurrent first
// requests wait for a single run of it.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// These deleters let perform return early at any point without leaking the handle or the header
// list.
struct EasyFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
// The result of fclose is dropped here, so download has to flush and sync before the file is
// closed to notice a write error.
struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Text of blanks alone gives an empty string; " text/html\r\n" gives "text/html".
std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    return std::string(s.substr(b, e - b));
}

// Where the body goes, and how much of it is allowed.
struct Transfer {
    // Both pointers are borrowed from the caller of the transfer. When file is null the body goes
    // to response->body.
    Response* response = nullptr;
    std::FILE* file = nullptr;
    std::size_t limit = 0;
    std::size_t received = 0;
    // libcurl sees only a short count when the body callback stops, so these flags keep the reason
    // for perform's error text.
    bool tooLarge = false;
    bool writeFailed = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    // Comparing with the room left avoids the overflow that received + n could have, and min keeps
    // the subtraction from wrapping. With a limit of 100 and 90 received, a chunk of 10 passes and
    // one of 11 stops the transfer.
    if (n > t->limit - std::min(t->limit, t->received)) {
        t->tooLarge = true;
        return 0;  // aborts the transfer
    }
    t->received += n;
    if (t->file) {
        if (std::fwrite(data, 1, n, t->file) != n) {
            t->writeFailed = true;
            return 0;
        }
    } else {
        t->response->body.append(data, n);
    }
    return n;
}

// libcurl calls this once per complete header line, without a terminating null, hence the view
// with an explicit length. Returning n even for ignored lines keeps the transfer going.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    std::string_view line(data, n);
    // Each response of a redirect chain starts again with its status line; keep only the last one's.
    if (line.substr(0, 5) == "HTTP/") {
        t->response->headers.clear();
        return n;
    }
    auto colon = line.find(':');
    // The blank line that ends a header block has no colon and leaves here.
    if (colon == std::string_view::npos) return n;
    std::string name = trim(line.substr(0, colon));
    if (name.empty()) return n;
    // Lower-casing makes "ETag" and "etag" one key. The cast to unsigned char is needed because
    // tolower is undefined for negative values.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = trim(line.substr(colon + 1));
    auto& headers = t->response->headers;
    auto it = headers.find(name);
    if (it == headers.end()) {
        headers.emplace(std::move(name), std::move(value));
    } else {
        it->second += ", " + value;  // repeated fields combine as HTTP defines
    }
    return n;
}

// A CR or LF in a value would start a header line of its own, and a null would cut the text short
// at c_str(). Names are held to printable ASCII without space or colon.
bool validHeader(const std::string& name, const std::string& value) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        if (c <= ' ' || c == ':' || c >= 0x7F) return false;
    }
    for (unsigned char c : value) {
        if (c == '\r' || c == '\n' || c == '\0') return false;
    }
    return true;
}

Response perform(const Request& request, std::FILE* file) {
    globalInit();
    Response response;
    Transfer transfer;
    transfer.response = &response;
    transfer.file = file;
    transfer.limit = request.maxBodyBytes;

    std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
    if (!curl) {
        response.error = "cannot set up the HTTP client";
        return response;
    }
    std::unique_ptr<curl_slist, ListFree> headerList;
    for (const auto& [name, value] : request.headers) {
        if (!validHeader(name, value)) {
            response.error = "invalid request header \"" + name + "\"";
            return response;
        }
        // "Name;" is curl's way to send a header with an empty value ("Name:" would remove it).
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        // On failure curl_slist_append returns null and leaves the old list intact, still owned by
        // headerList. On success it returns the head, which is the same pointer once the list is
        // not empty, so ownership must be released before reset or the live list would be freed.
        curl_slist* grown = curl_slist_append(headerList.get(), line.c_str());
        if (!grown) {
            response.error = "out of memory";
            return response;
        }
        headerList.release();
        headerList.reset(grown);
    }
    // The default is copied under the lock, so the lock is not held during the transfer and a
    // later change does not touch this request.
    std::string caFile = request.caFile;
    if (caFile.empty()) {
        std::lock_guard lock(caMutex());
        caFile = defaultCaFile();
    }

    // Zeroed so that an empty first byte shows below that libcurl left no message.
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    // Keeps libcurl from using signals for time-outs, which would be unsound in a process with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
    // Only HTTP(S), also for redirects: a feed must not send us to file:// or another scheme.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, request.httpsOnlyRedirects ? "https" : "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    // libcurl reads 0 as no time limit, so a zero or negative timeout is raised to 1 ms. The limit
    // covers the whole transfer, redirects included.
    long timeoutMs = static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, request.timeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    // Refuses early when the announced length is already too large; the body callback checks the rest.
    if (request.maxBodyBytes <= static_cast<std::size_t>(std::numeric_limits<curl_off_t>::max()))
        curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBodyBytes));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    // libcurl keeps the pointer without copying the list, so headerList must live until the
    // transfer ends.
    if (headerList) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headerList.get());
    if (!caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());

    CURLcode rc = curl_easy_perform(c);
    // Read before rc is checked, so a transfer cut off midway still reports its status; without
    // any response it stays 0.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    // A 404 or 500 also arrives here as transportOk, so callers must look at status themselves.
    if (rc == CURLE_OK) {
        response.transportOk = true;
        return response;
    }
    if (transfer.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
        response.error = "the response is larger than " + std::to_string(request.maxBodyBytes) + " bytes";
    } else if (transfer.writeFailed) {
        response.error = "cannot write the downloaded file";
    } else {
        response.error = errorBuffer[0] ? std::string(errorBuffer) : std::string(curl_easy_strerror(rc));
    }
    // Drops a partial body so that it cannot be taken for a whole one.
    response.body.clear();
    return response;
}

}  // namespace

Response get(const Request& request) { return perform(request, nullptr); }

Response download(const Request& request, const std::string& toPath) {
    // Into a temporary file beside the target, renamed over it only when a whole 2xx body arrived,
    // so a failed or refused download never replaces what was there.
    std::string tmpl = toPath + ".download-XXXXXX";
    // mkstemp overwrites the X characters in tmpl, which from here on holds the real name for the
    // rename and unlink. Being in the target's folder keeps the rename on one file system.
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) {
        Response response;
        response.error = "cannot create " + tmpl;
        return response;
    }
    // The stream takes over fd only if fdopen succeeds; otherwise the descriptor must be closed by
    // hand.
    std::unique_ptr<std::FILE, FileClose> file(::fdopen(fd, "wb"));
    if (!file) {
        ::close(fd);
        ::unlink(tmpl.c_str());
        Response response;
        response.error = "cannot create " + tmpl;
        return response;
    }
    Response response = perform(request, file.get());
    // Buffered writes may fail only now, for instance on a full disk. Syncing before the rename
    // keeps the target name from pointing at data that never reached the disk.
    bool flushed = std::fflush(file.get()) == 0 && ::fsync(::fileno(file.get())) == 0;
    file.reset();
    // An earlier transport error keeps its own message.
    if (response.transportOk && !flushed) {
        response.transportOk = false;
        response.error = "cannot write the downloaded file";
    }
    // The body of a refused request, such as a 404 page, went to the temporary file and is deleted
    // with it; transportOk stays true.
    bool keep = response.transportOk && response.status >= 200 && response.status < 300;
    if (keep && std::rename(tmpl.c_str(), toPath.c_str()) != 0) {
        response.transportOk = false;
        response.error = "cannot replace " + toPath;
        keep = false;
    }
    if (!keep) ::unlink(tmpl.c_str());
    return response;
}

void setDefaultCaFile(const std::string& path) {
    std::lock_guard lock(caMutex());
    defaultCaFile() = path;
}

}  // namespace support::http
