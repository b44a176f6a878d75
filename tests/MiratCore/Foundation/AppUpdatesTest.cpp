/*
 * Compares version texts and fetches pages from a real HTTP server on the loopback address. The
 * server runs on its own thread and answers with the status named in the requested path, so one
 * route serves the different status cases. The version tests look at the split into numbers and at
 * the comparison separately. The last test needs the opposite of a server, a port where nothing
 * listens, to tell a failed connection from a bad reply.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "MiratCore/Foundation/AppUpdates.hpp"

using mirat::URLError;
namespace AppUpdates = mirat::AppUpdates;

TEST(VersionOrder, Examples) {
    struct Case {
        const char* a;
        const char* b;
        bool newer;
    };
    // Missing parts count as 0, so 2.0 and 2 are equal in both directions. If either side holds no
    // number, the answer is false: 1 is not newer than beta.
    const Case cases[] = {
        {"1.10", "1.9", true},
        {"1.9", "1.10", false},
        {"2.0.1", "2", true},
        {"2.0", "2", false},
        {"2", "2.0", false},
        {"1.0 (45)", "1.0 (44)", true},
        {"1.0b4", "1.0b3", true},
        {"v2", "1", true},
        {"release-3", "2.99", true},
        // Ten digits count as their first nine: both read 123456789.
        {"1234567899", "1234567890", false},
        {"1.2", "1.2", false},
        {"", "1", false},
        {"1", "", false},
        {"beta", "1", false},
        {"1", "beta", false},
        {"8", "7", true},
        {"0", "5", false},
    };
    for (const auto& c : cases) EXPECT_EQ(AppUpdates::isNewer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(VersionOrder, PartsAreRunsOfNumberCharactersWhereOnlyAsciiDigitsConvert) {
    using Parts = std::vector<std::int64_t>;
    EXPECT_EQ(AppUpdates::versionParts("1.0b3"), (Parts{1, 0, 3}));
    // Separators in a row make no empty parts, and leading zeros vanish in the conversion.
    EXPECT_EQ(AppUpdates::versionParts("..007--12.."), (Parts{7, 12}));
    EXPECT_EQ(AppUpdates::versionParts("12345678901"), (Parts{123456789}));
    // Arabic-Indic digits, superscripts, full-width digits and Roman numerals are number characters:
    // they make or extend a run, and such a run does not convert.
    EXPECT_EQ(AppUpdates::versionParts("1.\u0662.3"), (Parts{1, 3}));
    EXPECT_EQ(AppUpdates::versionParts("2\u00B2.4"), (Parts{4}));
    EXPECT_EQ(AppUpdates::versionParts("\uFF11.5"), (Parts{5}));
    EXPECT_EQ(AppUpdates::versionParts("\u216B 6"), (Parts{6}));
    // Past the ninth character another number character no longer matters.
    EXPECT_EQ(AppUpdates::versionParts("123456789\u0663"), (Parts{123456789}));
    // A digit with a combining mark is one character that is not a plain digit.
    EXPECT_EQ(AppUpdates::versionParts("1\u0301.2"), (Parts{2}));
    // Invalid UTF-8 separates like any other character.
    EXPECT_EQ(AppUpdates::versionParts("3\xff" "4"), (Parts{3, 4}));
    EXPECT_TRUE(AppUpdates::versionParts("").empty());
    // Runs that do not convert leave no part behind, not even a 0.
    EXPECT_TRUE(AppUpdates::versionParts("\u0662\u0663").empty());
    EXPECT_FALSE(AppUpdates::isNewer("\u0662", "1"));
}

namespace {

class FetchServer : public ::testing::Test {
protected:
    void SetUp() override {
        server.Get(R"(/status/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
            // Set on a server thread; the test reads it only after fetch has returned.
            userAgent = req.get_header_value("User-Agent");
            res.status = std::stoi(req.matches[1]);
            // HTTP allows no body with 204 or 304.
            if (res.status != 304 && res.status != 204) res.set_content("body " + req.matches[1].str(), "text/plain");
        });
        server.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
        // Binding before the thread starts makes the port known to url and lets early connections
        // wait in the queue.
        port = server.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port, 0);
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    void TearDown() override {
        // stop ends the listening loop; without it the join would wait forever. If SetUp failed
        // before starting the thread, there is nothing to join.
        server.stop();
        if (thread.joinable()) thread.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    httplib::Server server;
    std::thread thread;
    int port = -1;
    std::string userAgent;
};

}  // namespace

TEST_F(FetchServer, OnlyStatus200GivesTheBody) {
    EXPECT_EQ(AppUpdates::fetch(url("/status/200")), "body 200");
    EXPECT_EQ(userAgent, "VelkoMirat");
    EXPECT_EQ(AppUpdates::defaultFetch(url("/empty")), "");

    // 201 and 204 are successes in HTTP, yet they are refused as well.
    for (int status : {201, 204, 304, 404, 500}) {
        try {
            AppUpdates::fetch(url("/status/" + std::to_string(status)));
            ADD_FAILURE() << "status " << status << " was accepted";
        } catch (const URLError& e) {
            EXPECT_EQ(e.code(), URLError::Code::badServerResponse) << status;
        }
    }
}

TEST(Fetch, TransportFailureThrowsWithoutAResponse) {
    // A port that was just free: nothing listens there.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // Port 0 lets the system choose a free port, which getsockname then reports.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";
    try {
        AppUpdates::fetch(url);
        ADD_FAILURE() << "a refused connection gave a body";
    } catch (const URLError& e) {
        // badServerResponse is kept for a reply that did arrive.
        EXPECT_NE(e.code(), URLError::Code::badServerResponse);
    }
}
