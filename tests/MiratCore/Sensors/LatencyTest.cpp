// The latency record, connect times against local sockets, the race of the fallbacks, and the public
// address from a local HTTPS echo service.
#include <gtest/gtest.h>

#include "MiratCore/Foundation/LocalHttpsServer.hpp"  // first: it sets up the TLS build of the HTTP server

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>

#include "MiratCore/Sensors/Latency.hpp"
#include "MiratCore/Sensors/PublicAddress.hpp"
#include "TestSupport.hpp"

namespace {

using mirat::Latency;
using mirat::PublicAddress;

// A TCP socket bound to 127.0.0.1 on a free port; listening unless told otherwise.
class LocalPort {
public:
    explicit LocalPort(bool listening) {
        // Close-on-exec keeps the socket from being inherited by programs started from this
        // process.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        // The port stays 0 from the initialisation, which makes the system choose a free one at
        // bind. getsockname then reads back the number chosen.
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        // Bound but not listening: connections are refused, and no one else can take the port meanwhile.
        if (listening) {
            // Nothing ever calls accept. The kernel completes connections into the backlog by
            // itself, which is all that a connect time needs.
            EXPECT_EQ(::listen(fd_, 16), 0);
        }
    }
    // The port is given up here, so the object has to live as long as the test uses its number.
    ~LocalPort() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The failure count covers failures in a row and goes back to 0 on a success, while attempts
// counts both kinds: three failures and one success make 4. A later failure clears lastMs but
// leaves the earlier samples alone.
TEST(LatencyRecord, CountsFailuresAndKeepsTheNewestSamples) {
    Latency l;
    const support::Date d{1'800'000'000};
    for (int i = 0; i < 3; ++i) l.record(std::nullopt, d);
    EXPECT_EQ(l.failures, 3);
    EXPECT_FALSE(l.lastMs);
    l.record(12.5, d + 1);
    EXPECT_EQ(l.failures, 0);
    EXPECT_EQ(l.lastMs, 12.5);
    EXPECT_EQ(l.attempts, 4);
    EXPECT_EQ(l.date, d + 1);
    l.record(std::nullopt, d + 2);
    EXPECT_FALSE(l.lastMs);
    EXPECT_EQ(l.samples, std::vector<double>{12.5});

    Latency full;
    // One more sample than fits: after recording 1 to 41 the oldest is dropped, so the list runs
    // from 2 to 41 and holds 40.
    for (int i = 1; i <= 41; ++i) full.record(i, d);
    ASSERT_EQ(full.samples.size(), Latency::keep);
    EXPECT_EQ(full.samples.front(), 2);
    EXPECT_EQ(full.samples.back(), 41);
}

// Jitter is the mean step between neighbouring samples: 10 to 14 is 4, 14 to 11 is 3, and half of
// 7 is 3.5. A single sample has an average but no step, so its jitter is absent.
TEST(LatencyRecord, AverageAndJitter) {
    Latency l;
    EXPECT_FALSE(l.average());
    EXPECT_FALSE(l.jitter());
    l.samples = {10};
    EXPECT_EQ(l.average(), 10);
    EXPECT_FALSE(l.jitter());
    l.samples = {10, 14, 11};
    EXPECT_EQ(l.jitter(), 3.5);
    // 35 divided by 3 has no exact binary value, hence the tolerance.
    EXPECT_NEAR(*l.average(), 35.0 / 3, 1e-12);
}

TEST(LatencyRecord, Json) {
    Latency l;
    l.record(20.25, support::Date{1'800'000'000});
    l.record(std::nullopt, support::Date{1'800'000'060});
    auto text = support::json::encodeValue(l);
    ASSERT_TRUE(text);
    // The last attempt failed, so lastMs is absent and its key is left out of the text, not
    // written as null.
    EXPECT_EQ(*text, R"({"attempts":2,"date":"2027-01-15T08:01:00Z","failures":1,"samples":[20.25]})");
    EXPECT_EQ(support::json::decode<Latency>(*text), l);
    auto withLast = support::json::parse(*text);
    withLast["lastMs"] = 3.5;
    EXPECT_EQ(support::json::decode<Latency>(withLast.dump()).lastMs, 3.5);
    // Only lastMs may be missing. Taking away any one of the other keys must make decoding fail,
    // not fill in a default.
    for (const char* key : {"samples", "failures", "attempts", "date"}) {
        auto j = support::json::parse(*text);
        j.erase(key);
        EXPECT_FALSE(support::json::tryDecode<Latency>(j.dump())) << key;
    }
}

TEST(LatencyConnect, LocalListenerClosedPortAndBadInput) {
    LocalPort open(true), closed(false);
    auto ms = Latency::connectTime("127.0.0.1", open.port(), 5);
    ASSERT_TRUE(ms);
    // A local connect may take almost no time, so zero is accepted.
    EXPECT_GE(*ms, 0);
    EXPECT_FALSE(Latency::connectTime("127.0.0.1", closed.port(), 5));
    // Only a plain dotted IPv4 address is taken. Names are not looked up, and even a trailing
    // space is refused. The port is open, so it is the text that causes the failure.
    for (const char* text : {"::1", "localhost", "127.0.0", "", "127.0.0.1 "})
        EXPECT_FALSE(Latency::connectTime(text, open.port(), 5)) << text;
    // A limit that is not positive and finite, or too long in milliseconds for poll, gives nothing at once.
    for (double limit : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity(), 2147483.648, 1e300})
        EXPECT_FALSE(Latency::connectTime("127.0.0.1", open.port(), limit)) << limit;
    // This is 2147483647 milliseconds, the largest value that fits the int poll takes. The
    // 2147483.648 refused above is one millisecond more.
    EXPECT_TRUE(Latency::connectTime("127.0.0.1", open.port(), 2147483.647));
}

// A connector whose answers the test scripts: per address a time or a failure, optionally held back
// until the test lets it go.
struct Script {
    // Guards all the fields below, as the connectors may run on several threads at once.
    std::mutex mutex;
    // Serves two kinds of waiters, held connectors and waitFinished, so changes are announced with
    // notify_all.
    std::condition_variable changed;
    std::map<std::string, std::optional<double>> answers;
    std::set<std::string> held;
    std::vector<std::string> calls;
    // Lets a test wait for calls that go on after race has returned.
    int finished = 0;

    // The connector owns a share of the script, so a late call can still use it after the test has
    // moved its own pointer to a new one.
    Latency::Connector connector(std::shared_ptr<Script> self) {
        return [self](const std::string& address, double) -> std::optional<double> {
            std::unique_lock lock(self->mutex);
            self->calls.push_back(address);
            // The wait gives up the lock, so a held address doesn't stop the others from
            // answering.
            self->changed.wait(lock, [&] { return !self->held.count(address); });
            ++self->finished;
            self->changed.notify_all();
            // An address that wasn't scripted gets an empty entry here and so counts as a failure.
            return self->answers[address];
        };
    }
    void release(const std::string& address) {
        std::lock_guard lock(mutex);
        held.erase(address);
        changed.notify_all();
    }
    void waitFinished(int count) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return finished >= count; });
    }
};

TEST(LatencyRace, PrimaryFirstThenTheFirstFallbackToAnswer) {
    auto s = std::make_shared<Script>();
    s->answers = {{"p", 7.0}, {"a", 1.0}, {"b", 2.0}};
    // The primary wins with 7.0 although a fallback would have been faster: the race doesn't look
    // for the lowest time.
    EXPECT_EQ(Latency::race({"p", "a", "b"}, 1, s->connector(s)), 7.0);
    EXPECT_EQ(s->calls, std::vector<std::string>{"p"});  // the fallbacks are never contacted

    // The first fallback answers only after the second has won; the late answer finds the race still there.
    s = std::make_shared<Script>();
    s->answers = {{"p", std::nullopt}, {"a", 1.0}, {"b", 5.0}, {"c", std::nullopt}};
    s->held = {"a"};
    // The primary fails and a is held back, so b's 5.0 is the first answer, even though a has the
    // smaller number.
    EXPECT_EQ(Latency::race({"p", "a", "b", "c"}, 30, s->connector(s)), 5.0);
    s->release("a");
    // Four calls were made: p, a, b and c. Waiting for all of them makes sure that the late one
    // has run before the script is replaced.
    s->waitFinished(4);

    EXPECT_FALSE(Latency::race({}, 1, s->connector(s)));
    s = std::make_shared<Script>();
    EXPECT_FALSE(Latency::race({"p"}, 1, s->connector(s)));
    // A limit of 0 ends the race before any contact. The single p in the calls checked next comes
    // from the race before.
    EXPECT_FALSE(Latency::race({"p", "a"}, 0, s->connector(s)));
    EXPECT_EQ(s->calls, std::vector<std::string>{"p"});
}

// The fallback would answer 3.0 but is held past the limit, so the caller gets nothing. Releasing
// it afterwards lets the call left behind finish within the test.
TEST(LatencyRace, TheWaiterGivesUpHalfASecondAfterTheLimit) {
    auto s = std::make_shared<Script>();
    s->answers = {{"p", std::nullopt}, {"a", 3.0}};
    s->held = {"a"};
    EXPECT_FALSE(Latency::race({"p", "a"}, 0.01, s->connector(s)));
    s->release("a");
    s->waitFinished(2);
}

TEST(LatencyRace, AllRefusedEndsWithoutWaitingForTheLimit) {
    LocalPort closed(false);
    // The same refused address stands in for the primary and three fallbacks.
    Latency::setTargets({"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1"}, closed.port());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Latency::probe(600));
    // The limit is 600 seconds, so finishing within 300 shows that the refusals ended the race.
    // The wide margin keeps a slow machine from failing the test.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(300));

    LocalPort open(true);
    Latency::setTargets({"127.0.0.1", "127.0.0.1"}, open.port());
    EXPECT_TRUE(Latency::probe(5));
    // An empty list brings back the built-in targets, and the port returns to 443 with them. This
    // also keeps the local addresses from reaching later tests.
    Latency::setTargets({});
    EXPECT_EQ(Latency::targets().size(), 4u);
    EXPECT_EQ(Latency::port(), 443);
    EXPECT_EQ(Latency::primary(), Latency::targets().front());
    EXPECT_EQ(Latency::fallbacks().size(), 3u);
}

class PublicAddressFixture : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<testsupport::LocalHttpsServer>(dir.path());
        // The handler runs on a server thread, so it takes the mutex that answer uses as well. It
        // notes what the client sent and replies with whatever was set last.
        server->routes().Get("/", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            userAgent = req.get_header_value("User-Agent");
            format = req.get_param_value("format");
            res.status = status;
            res.set_content(body, "application/json");
        });
        server->start();
        PublicAddress::setUrl(server->url("/?format=json"));
    }
    void TearDown() override { PublicAddress::setUrl(""); }
    void answer(int s, std::string b) {
        std::lock_guard lock(mutex);
        status = s;
        body = std::move(b);
    }

    // Declared before the server so that it is destroyed after it, because the server was given
    // this directory.
    testsupport::TempDir dir;
    std::unique_ptr<testsupport::LocalHttpsServer> server;
    std::mutex mutex;
    int status = 200;
    std::string body;
    std::string userAgent, format;
};

TEST_F(PublicAddressFixture, FetchTakesOnlyAnAddressFromA200Answer) {
    answer(200, R"({"ip":"203.0.113.7"})");
    const auto before = support::Date::now();
    auto fetched = PublicAddress::fetch();
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->ip, "203.0.113.7");
    // One second of leeway for the stored time.
    EXPECT_GE(fetched->date, before - 1);
    EXPECT_EQ(userAgent, "VelkoMirat");
    EXPECT_EQ(format, "json");

    struct Case {
        int status;
        std::string body;
        std::optional<std::string> ip;
    };
    // Spaces after the object leave it valid JSON, so the size is the only reason for that case to
    // be refused.
    const std::string padding(70 * 1024, ' ');
    for (const Case& c : {Case{200, R"({"ip":"2001:db8::1","country":"NL"})", "2001:db8::1"},
                          Case{503, R"({"ip":"203.0.113.7"})", std::nullopt},
                          Case{200, R"({"ip":"not an address"})", std::nullopt},
                          Case{200, R"({"ip":"203.0.113.7"})" + padding, std::nullopt},  // over the body limit
                          Case{200, R"(["203.0.113.7"])", std::nullopt}, Case{200, R"({"ip":7})", std::nullopt},
                          Case{200, "203.0.113.7", std::nullopt}}) {
        answer(c.status, c.body);
        auto got = PublicAddress::fetch();
        // Only the address is compared, since the date varies. The body is cut to 40 characters to
        // keep the padding out of the message.
        EXPECT_EQ(got ? std::optional<std::string>(got->ip) : std::nullopt, c.ip) << c.status << " " << c.body.substr(0, 40);
    }
}

TEST(PublicAddressParts, AddressesBodiesAndJson) {
    // Both IPv4 and IPv6 are accepted, but only as the whole text: a leading space or a network
    // suffix is refused.
    for (const char* text : {"1.2.3.4", "::1", "2001:db8::1", "::ffff:1.2.3.4"}) EXPECT_TRUE(PublicAddress::isAddress(text)) << text;
    for (const char* text : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "host.example", " 1.2.3.4", "1.2.3.4/24"})
        EXPECT_FALSE(PublicAddress::isAddress(text)) << text;
    EXPECT_FALSE(PublicAddress::addressInBody(std::string(R"({"ip":"1.2.3.4)") + '\0' + R"(x"})"));
    EXPECT_FALSE(PublicAddress::addressInBody("{"));

    const PublicAddress a{"203.0.113.7", support::Date{1'800'000'000}};
    auto text = support::json::encodeValue(a);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"date":"2027-01-15T08:00:00Z","ip":"203.0.113.7"})");
    EXPECT_EQ(support::json::decode<PublicAddress>(*text), a);
    // Both keys are required: an address without its date is refused, and so is a date alone.
    EXPECT_FALSE(support::json::tryDecode<PublicAddress>(R"({"ip":"1.2.3.4"})"));
    EXPECT_FALSE(support::json::tryDecode<PublicAddress>(R"({"date":"2027-01-15T08:00:00Z"})"));
}

}  // namespace
