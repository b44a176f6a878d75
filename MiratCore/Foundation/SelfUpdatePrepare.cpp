// Download, checksum, unpacking and verification of a release's disk image.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "MiratCore/Foundation/InfoPlist.hpp"
#include "MiratCore/Foundation/SelfUpdate.hpp"
#include "MiratCore/Foundation/UrlParts.hpp"
#include "Support/Files.hpp"
#include "Support/HexDigits.hpp"
#include "Support/Http.hpp"
#include "Support/Paths.hpp"
#include "Support/Spawn.hpp"
#include "Support/Tools.hpp"

// VELKO_TEAM_ID, the maker's developer team that signs the suite's applications, is a build setting.

namespace mirat::SelfUpdate {

namespace fs = std::filesystem;

namespace {

// Disk-image tools may take long on a big image, but never forever.
constexpr auto kToolTimeLimit = std::chrono::minutes(15);
constexpr std::size_t kChunk = 1024 * 1024;

void detach(const std::string& mountPoint) {
    runTool(support::tools::path("hdiutil"), {"detach", "-quiet", "-force", mountPoint});
}

// The path through which the work folder may be removed, or nothing. The work folder is the suite's
// own folder in the cache place the user chose (XDG_CACHE_HOME, or ~/.cache), which may lie outside the
// home folder or behind a link (caches on another disk or on tmpfs): it is judged from that place with
// its links resolved, and nothing below the place may be a link.
std::optional<std::string> clearablePath(const std::string& work) {
    if (support::paths::isSafeToModify(work)) return work;
    const std::string place = support::paths::cachesFolder() + "/";
    if (work.compare(0, place.size(), place) != 0) return std::nullopt;
    const auto resolved = support::paths::resolvingLinks(place);
    if (!resolved) return std::nullopt;
    const std::string path = support::files::join(*resolved, work.substr(place.size()));
    if (!support::paths::isSafeToModifyInside(path, *resolved)) return std::nullopt;
    return path;
}

// Removes the work folder of an earlier run, following no link and entering no file system mounted
// inside (an image still attached there). What cannot be removed, or a folder the destructive-step
// check refuses, fails the update: an earlier run's files must never mix into this one's.
void clearWorkFolder(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return;
    const auto clearable = clearablePath(path);
    if (!clearable || !support::files::removeTree(*clearable))
        throw Failure("cannot clear the work folder " + path);
}

void createFolder(const std::string& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) throw fs::filesystem_error("cannot create folder", path, ec);
}

}  // namespace

std::int32_t runTool(const std::string& program, const std::vector<std::string>& args) {
    support::spawn::Result result = support::spawn::run(program, args, kToolTimeLimit);
    if (!result.started || result.timedOut || result.signal != 0) return -1;
    return result.exitCode;
}

std::string fileSHA256(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        throw std::system_error(ENOMEM, std::generic_category(), "cannot start SHA-256");
    std::vector<unsigned char> buffer(kChunk);
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "cannot read " + path);
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
    }
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
    std::string text;
    for (const auto& pair : hexDigits(digest)) text += pair;
    return text;
}

std::string codeRequirement(const Product& product) {
    return "identifier \"" + product.bundleID +
           "\" and anchor apple generic and certificate leaf[subject.OU] = \"" VELKO_TEAM_ID "\"";
}

void verifyBundle(const std::string& appPath, const std::string& expectedVersion, const Product& product,
                  const platform::CodeSignature& codeSignature) {
    auto info = InfoPlist::read(appPath + "/Contents/Info.plist");
    if (!info || info->text("CFBundleIdentifier") != product.bundleID) throw Failure("not " + product.name);
    if (info->text("CFBundleShortVersionString") != expectedVersion) throw Failure("version is not " + expectedVersion);
    if (!codeSignature.satisfies(appPath, codeRequirement(product), kSignatureCheckFlags))
        throw Failure("the signature is not " + product.name + "'s");
    if (runTool(support::tools::path("spctl"), {"--assess", "--type", "execute", appPath}) != 0)
        throw Failure("not notarized by Apple");
}

std::string prepare(const Release& release, const Product& product, const std::function<void(Step)>& progress,
                    const platform::CodeSignature& codeSignature) {
    const std::string work = workFolder(product);
    const std::string image = work + "/update.dmg";
    const std::string mountPoint = work + "/mount";
    const std::string newFolder = work + "/new";
    const std::string destination = newFolder + "/" + product.name + ".app";

    // An image left attached by an interrupted run is detached before its folder is removed.
    if (fs::is_directory(mountPoint)) detach(mountPoint);
    clearWorkFolder(work);
    createFolder(work);

    if (progress) progress(Step::downloading);
    if (!UrlParts::parse(release.url)) throw Failure("bad url");

    support::http::Request request;
    request.url = release.url;
    request.timeout = std::chrono::seconds(60);
    request.headers["User-Agent"] = "VelkoMirat";
    request.maxBodyBytes = std::size_t(8) * 1024 * 1024 * 1024;
    const std::string partial = work + "/.update.dmg.download";
    support::http::Response response = support::http::download(request, partial);
    if (!response.transportOk) {
        ::unlink(partial.c_str());
        throw URLError(URLError::Code::unknown, response.error);
    }
    if (response.status != 200) {
        ::unlink(partial.c_str());
        throw Failure("download: HTTP error");
    }
    std::error_code ec;
    fs::rename(partial, image, ec);
    if (ec) throw fs::filesystem_error("cannot move the download", partial, image, ec);

    if (progress) progress(Step::verifying);
    if (fileSHA256(image) != release.sha256) throw Failure("SHA-256 does not match version.json");

    createFolder(mountPoint);
    if (runTool(support::tools::path("hdiutil"),
                {"attach", "-nobrowse", "-readonly", "-noautoopen", "-mountpoint", mountPoint, image}) != 0)
        throw Failure("the DMG did not open");

    try {
        createFolder(newFolder);
        std::optional<std::string> source;
        for (const auto& name : product.bundleNames()) {
            std::string candidate = mountPoint + "/" + name;
            if (FileManager::standard().exists(candidate)) {
                source = candidate;
                break;
            }
        }
        if (!source || runTool(support::tools::path("ditto"), {*source, destination}) != 0)
            throw Failure("no " + product.name + ".app" + " in the DMG");
        verifyBundle(destination, release.version, product, codeSignature);
        ::unlink(image.c_str());
        if (progress) progress(Step::ready);
    } catch (...) {
        detach(mountPoint);
        throw;
    }
    detach(mountPoint);
    return destination;
}

}  // namespace mirat::SelfUpdate
