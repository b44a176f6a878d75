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

void createFolder(const std::string& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) throw fs::filesystem_error("cannot create folder", path, ec);
}

[[noreturn]] void failWithErrno(const char* what, const std::string& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

std::function<void()>& clearingHook() {
    static std::function<void()> hook;
    return hook;
}

Failure cannotUse(const std::string& folder, const std::string& why) {
    return Failure("cannot use " + folder + ": " + why);
}

// Opens the suite's folder in the cache place, and makes it (0700) when `make` and it is missing. The
// place must be one where no other user can rename, remove or swap anything, or they could put a
// folder of theirs in place of the suite's after the checks; the suite's folder must be the user's own
// and is narrowed to 0700 when others may write in it. A link there (the folder moved to another disk)
// is followed when what it leads to passes the same checks.
support::files::Descriptor openSuiteFolder(const std::string& suite, bool make) {
    using support::files::Descriptor;
    const std::string place = support::files::parentPath(suite);
    if (make) createFolder(place);  // the place the user chose, links and all
    if (const auto why = support::files::safeFromOthers(place); !why.empty()) throw cannotUse(place, why);
    const Descriptor placeFd(::open(place.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!placeFd) failWithErrno("cannot open folder", place, errno);
    const std::string name = fs::path(suite).filename().string();
    Descriptor suiteFd(support::files::openFolderAt(placeFd.get(), name, make));
    if (!suiteFd) {
        const int error = errno;
        if (error != ELOOP && error != ENOTDIR) failWithErrno(make ? "cannot create folder" : "cannot open folder", suite, error);
        struct stat entry {};
        if (::fstatat(placeFd.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(entry.st_mode))
            throw cannotUse(suite, "it is a file, not a folder");
        std::error_code ec;
        const std::string target = fs::read_symlink(suite, ec).string();
        const std::string shown = suite + " (a link to " + target + ")";
        if (const auto why = support::files::safeFromOthers(suite); !why.empty()) throw cannotUse(shown, why);
        suiteFd.reset(::open(suite.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!suiteFd) failWithErrno("cannot open folder", suite, errno);
        if (const auto why = support::files::keptFromOthers(suiteFd.get()); !why.empty()) throw cannotUse(shown, why);
        return suiteFd;
    }
    if (const auto why = support::files::keptFromOthers(suiteFd.get()); !why.empty()) throw cannotUse(suite, why);
    return suiteFd;
}

// Makes the work folder anew: empty, and the user's own. Another user may have made the work folder
// first, filled it, or swap it for a link while it is removed: it is opened without following links
// and must be the user's own; an earlier one is removed through the descriptors opened here, never by
// path.
void makeWorkFolder(const std::string& work, const std::string& mountPoint) {
    using support::files::Descriptor;
    const std::string suite = support::files::parentPath(work);
    const std::string name = fs::path(work).filename().string();
    const Failure cannotClear("cannot clear the work folder " + work);

    const Descriptor suiteFd = openSuiteFolder(suite, true);
    const Descriptor workFd(support::files::openFolderAt(suiteFd.get(), name, false));
    const int openError = errno;
    if (workFd) {
        if (const auto why = support::files::keptFromOthers(workFd.get()); !why.empty()) throw cannotUse(work, why);
        // An image left attached by an interrupted run is detached before its folder is removed.
        if (fs::is_directory(mountPoint)) detach(mountPoint);
        if (clearingHook()) clearingHook()();
        // What is mounted inside, or cannot be removed, fails the update: an earlier run's files must
        // never mix into this one's.
        if (!support::files::removeTreeAt(suiteFd.get(), name, workFd.get())) throw cannotClear;
    } else if (openError == ELOOP || openError == ENOTDIR) {
        // A link or a file in the user's own folder goes itself, never what it leads to.
        if (clearingHook()) clearingHook()();
        if (::unlinkat(suiteFd.get(), name.c_str(), 0) != 0 && errno != ENOENT) throw cannotClear;
    } else if (openError != ENOENT) {
        throw cannotClear;
    }
    if (::mkdirat(suiteFd.get(), name.c_str(), 0700) != 0) {
        if (errno == EEXIST) throw cannotClear;  // something was put there meanwhile
        failWithErrno("cannot create folder", work, errno);
    }
    // The steps that follow go by path: it must lead to the folder made here.
    const Descriptor made(support::files::openFolderAt(suiteFd.get(), name, false));
    struct stat mine {}, there {};
    if (!made || ::fstat(made.get(), &mine) != 0 || ::stat(work.c_str(), &there) != 0 || mine.st_dev != there.st_dev ||
        mine.st_ino != there.st_ino)
        throw cannotClear;
}

}  // namespace

std::int32_t runTool(const std::string& program, const std::vector<std::string>& args) {
    support::spawn::Result result = support::spawn::run(program, args, kToolTimeLimit);
    if (!result.started || result.timedOut || result.signal != 0) return -1;
    return result.exitCode;
}

std::string fileSHA256(const std::string& path) {
    const support::files::Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    const int fd = file.get();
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

void checkWorkFolder(const Product& product) {
    const std::string work = workFolder(product);
    const support::files::Descriptor suiteFd = openSuiteFolder(support::files::parentPath(work), false);
    const std::string name = fs::path(work).filename().string();
    const support::files::Descriptor workFd(support::files::openFolderAt(suiteFd.get(), name, false));
    if (!workFd) {
        if (errno == ELOOP || errno == ENOTDIR) throw cannotUse(work, "it is a link or a file, not a folder");
        failWithErrno("cannot open folder", work, errno);
    }
    if (const auto why = support::files::keptFromOthers(workFd.get()); !why.empty()) throw cannotUse(work, why);
}

void setClearingHookForTesting(std::function<void()> hook) { clearingHook() = std::move(hook); }

std::string prepare(const Release& release, const Product& product, const std::function<void(Step)>& progress,
                    const platform::CodeSignature& codeSignature) {
    const std::string work = workFolder(product);
    const std::string image = work + "/update.dmg";
    const std::string mountPoint = work + "/mount";
    const std::string newFolder = work + "/new";
    const std::string destination = newFolder + "/" + product.name + ".app";

    makeWorkFolder(work, mountPoint);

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
