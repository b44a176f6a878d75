/*
 * Turns installed bundles into update candidates, taking the receipt, the build number and the
 * feed from inside the bundle. A store receipt is tried first and decides the source even if the
 * bundle also names a feed; the feed is the fallback when the receipt or the bundle identifier is
 * missing.
 */
#include "MiratCore/Updates/UpdateCandidates.hpp"

#include <filesystem>
#include <system_error>

#include "MiratCore/Foundation/InfoPlist.hpp"
#include "MiratCore/Foundation/UrlParts.hpp"
#include "MiratCore/Updates/TestFlight.hpp"

namespace mirat::AppUpdates {

std::optional<Candidate> candidate(const Uninstall::App& app) {
    std::optional<InfoPlist> plist = InfoPlist::read(app.path + "/Contents/Info.plist");
    std::optional<std::string> build;
    // Read ahead of both branches because either kind of candidate carries it. An unreadable
    // Info.plist leaves it empty, which does not stop a store candidate but does end the feed
    // branch.
    if (plist) build = plist->text("CFBundleVersion");

    // Something at the receipt's place, links followed: a broken link is no receipt.
    std::error_code ec;
    auto receipt = std::filesystem::status(app.path + "/Contents/_MASReceipt/receipt", ec);
    bool hasReceipt = !ec && std::filesystem::exists(receipt);
    if (hasReceipt && app.bundleID) {
        Candidate c;
        c.app = app;
        c.build = std::move(build);
        c.source = TestFlight::isTestFlightBuild(app.path) ? Source::testFlight : Source::appStore;
        return c;
    }

    if (!plist) return std::nullopt;
    std::optional<std::string> feed = plist->text("SUFeedURL");
    if (!feed) return std::nullopt;
    std::optional<UrlParts> parts = UrlParts::parse(*feed);
    if (!parts || parts->scheme != "https") return std::nullopt;
    Candidate c;
    c.app = app;
    c.build = std::move(build);
    c.source = Source::sparkle;
    c.feed = std::move(feed);
    return c;
}

std::vector<Candidate> candidates(const std::vector<Uninstall::App>& apps) {
    std::vector<Candidate> result;
    for (const auto& app : apps) {
        if (auto c = candidate(app)) result.push_back(std::move(*c));
    }
    return result;
}

}  // namespace mirat::AppUpdates
