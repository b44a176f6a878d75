/*
 * Runs http::get and http::download against httplib servers started inside the test process on the
 * loopback interface, so status, headers, body limits, time-outs, redirects and certificate checks
 * are seen over real sockets. The fixture owns the counter, mutex, condition variable and flag
 * that the route handlers use by reference from the server's threads. At teardown the flag is set
 * before the server is stopped, because stopping joins the server thread. The two plain TEST cases
 * do without the fixture: one needs a port where nothing listens, the other a TLS server with a
 * certificate made on the spot.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "Support/Http.hpp"
#include "TestSupport.hpp"

namespace http = support::http;
using namespace std::chrono_literals;

namespace {

// Runs an httplib server on 127.0.0.1 on a free port for the life of the object.
class LocalServer {
public:
    // Binding happens before the thread starts, so the port is known as soon as the constructor
    // returns. The loop then waits up to 500 x 2 ms, about a second, for the listener to run, so
    // that a very short test does not reach stop() before there is anything to stop.
    explicit LocalServer(std::unique_ptr<httplib::Server> server) : server_(std::move(server)) {
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(2ms);
    }
    // stop() makes listen_after_bind() return, which lets the join finish; destroying a thread
    // that is still joinable would end the process.
    ~LocalServer() {
        server_->stop();
        thread_.join();
    }
    int port() const { return port_; }
    httplib::Server& server() { return *server_; }

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = -1;
};

// Handlers shared by the plain and the TLS server.
void addRoutes(httplib::Server& s, std::atomic<int>& hits, std::mutex& m, std::condition_variable& cv,
               bool& released) {
    // The handlers keep references to the caller's objects, not copies, so those objects must
    // outlive the server.
    s.Get("/hello", [&](const httplib::Request& req, httplib::Response& res) {
        // Handlers run on server threads while the test reads the count on its own, hence the
        // atomic.
        ++hits;
        res.status = 201;
        res.set_header("X-Reply", "Some Value");
        // Without the request header the value is empty and the body is "hello " with its trailing
        // space, which the redirect test relies on.
        res.set_content("hello " + req.get_header_value("X-Velko"), "text/plain");
    });
    s.Get(R"(/status/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
        res.status = std::stoi(req.matches[1]);
        res.set_content("status body", "text/plain");
    });
    s.Get(R"(/bytes/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
        res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "application/octet-stream");
    });
    // No Content-Length: only the running count can stop it.
    s.Get(R"(/chunked/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
        // The provider is called after this handler has returned, so the total lives in a
        // shared_ptr that the provider's copy keeps alive.
        auto total = std::make_shared<size_t>(std::stoul(req.matches[1]));
        res.set_chunked_content_provider("application/octet-stream",
                                         [total](size_t offset, httplib::DataSink& sink) {
                                             // offset counts the bytes sent so far. For 100000 the
                                             // provider writes 24 pieces of 4096 (98304), then one
                                             // of 1696, and the next call finds offset 100000 and
                                             // ends the body.
                                             if (offset >= *total) {
                                                 sink.done();
                                                 return true;
                                             }
                                             std::string piece(std::min<size_t>(4096, *total - offset), 'y');
                                             return sink.write(piece.data(), piece.size());
                                         });
    });
    s.Get("/redirect", [&](const httplib::Request&, httplib::Response& res) {
        res.set_header("X-Hop", "first");
        res.set_redirect("/hello");
    });
    s.Get("/redirect-to-file", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("file:///etc/passwd");
    });
    // Every answer points back here, so only the client giving up can end the request.
    s.Get("/loop", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    // Answers only when the test lets it, so a time-out is certain and teardown is quick.
    s.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        std::unique_lock lock(m);
        // The predicate covers both a spurious wake-up and a release that came before the wait
        // began. The 10 s cap frees the server thread even if nobody releases it.
        cv.wait_for(lock, 10s, [&] { return released; });
        res.set_content("late", "text/plain");
    });
}

class HttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = std::make_unique<httplib::Server>();
        addRoutes(*s, hits, m, cv, released);
        server = std::make_unique<LocalServer>(std::move(s));
        ASSERT_GT(server->port(), 0);
    }
    void TearDown() override {
        {
            // The flag changes under the mutex the handler waits with, so the wake-up cannot slip
            // in between its check of the flag and its sleep.
            std::lock_guard lock(m);
            released = true;
        }
        cv.notify_all();
        // Must follow the release: the join would otherwise wait for a /slow handler to run out
        // its 10 s.
        server.reset();
        http::setDefaultCaFile("");
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(server->port()) + path;
    }
    http::Request request(const std::string& path) const {
        http::Request r;
        r.url = url(path);
        r.timeout = 10s;
        return r;
    }

    std::atomic<int> hits{0};
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    // Declared last and so destroyed first, before the state its handlers refer to.
    std::unique_ptr<LocalServer> server;
};

}  // namespace

TEST_F(HttpTest, ReturnsStatusHeadersAndBody) {
    auto req = request("/hello");
    req.headers = {{"X-Velko", "abc def"}};
    auto r = http::get(req);
    ASSERT_TRUE(r.transportOk) << r.error;
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.body, "hello abc def");
    // Header names are looked up in lower case whatever the server sent; the count below shows
    // that the original spelling is no key.
    EXPECT_EQ(r.headers["x-reply"], "Some Value");
    EXPECT_EQ(r.headers["content-type"], "text/plain");
    EXPECT_EQ(r.headers.count("X-Reply"), 0u);

    // Error statuses are HTTP answers, not transport failures.
    for (int status : {204, 404, 500}) {
        auto e = http::get(request("/status/" + std::to_string(status)));
        EXPECT_TRUE(e.transportOk) << status;
        EXPECT_EQ(e.status, status);
    }
}

TEST_F(HttpTest, BodyLimitAbortsTheTransfer) {
    struct Case {
        std::string path;
        size_t limit;
        bool ok;
    };
    // The limit is inclusive: 1000 bytes pass at 1000 and fail at 999, and an empty body passes at
    // 0. The chunked cases fail both early (5000) and on the very last byte (99999).
    const Case cases[] = {
        {"/bytes/1000", 1000, true},     {"/bytes/1000", 999, false},      {"/bytes/0", 0, true},
        {"/chunked/100000", 100000, true}, {"/chunked/100000", 5000, false}, {"/chunked/100000", 99999, false},
    };
    for (const auto& c : cases) {
        auto req = request(c.path);
        req.maxBodyBytes = c.limit;
        auto r = http::get(req);
        EXPECT_EQ(r.transportOk, c.ok) << c.path << " limit " << c.limit << ": " << r.error;
        if (c.ok) {
            // In each passing case the limit equals the body's size, so it serves as the expected
            // length too.
            EXPECT_EQ(r.body.size(), c.limit) << c.path;
        } else {
            // What had arrived before the abort is not handed to the caller.
            EXPECT_TRUE(r.body.empty());
            EXPECT_NE(r.error.find("larger than"), std::string::npos) << r.error;
        }
    }
}

TEST_F(HttpTest, TimesOut) {
    auto req = request("/slow");
    req.timeout = 200ms;
    auto started = std::chrono::steady_clock::now();
    auto r = http::get(req);
    EXPECT_FALSE(r.transportOk);
    EXPECT_FALSE(r.error.empty());
    // The bound sits far above the 200 ms asked for, to allow for a slow machine, but below the 10
    // s after which /slow answers by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(HttpTest, FollowsRedirectsOverHttpOnly) {
    auto r = http::get(request("/redirect"));
    ASSERT_TRUE(r.transportOk) << r.error;
    // 201 is what /hello answers, so the result is that of the last hop and not the 302 before it.
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.body, "hello ");
    EXPECT_EQ(r.headers.count("x-hop"), 0u) << "headers are the final response's";
    EXPECT_EQ(r.headers.count("location"), 0u);

    auto req = request("/redirect");
    req.followRedirects = false;
    auto direct = http::get(req);
    ASSERT_TRUE(direct.transportOk);
    EXPECT_EQ(direct.status, 302);
    EXPECT_EQ(direct.headers["location"], "/hello");
    EXPECT_EQ(direct.headers["x-hop"], "first");

    // The first hop is plain HTTP and allowed; it is the scheme of the redirect's target that
    // makes the request fail.
    EXPECT_FALSE(http::get(request("/redirect-to-file")).transportOk);
    EXPECT_FALSE(http::get(request("/loop")).transportOk);
}

TEST_F(HttpTest, RefusesUnsafeRequestsWithoutSendingThem) {
    auto req = request("/hello");
    // A line break inside a value would end this header and start a second one on the wire.
    req.headers = {{"X-Velko", "a\r\nX-Injected: 1"}};
    auto r = http::get(req);
    EXPECT_FALSE(r.transportOk);
    // /hello counts its calls, so zero shows that the request was refused before it reached the
    // server.
    EXPECT_EQ(hits.load(), 0);

    for (const char* bad : {"file:///etc/hostname", "ftp://127.0.0.1/x", "not a url"}) {
        http::Request other;
        other.url = bad;
        other.timeout = 2s;
        EXPECT_FALSE(http::get(other).transportOk) << bad;
    }
}

TEST(Http, ConnectionRefusedIsATransportError) {
    // A bound socket that does not listen: connecting to it is refused at once.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at zero, so the kernel picks a free one and getsockname() below tells
    // which. The socket stays open during the request so that no other program can take the port.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    http::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
    req.timeout = 5s;
    auto r = http::get(req);
    ::close(fd);
    EXPECT_FALSE(r.transportOk);
    // No HTTP answer came, so the status stays 0.
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.error.empty());
}

TEST_F(HttpTest, DownloadReplacesTheFileOnlyOnSuccess) {
    testsupport::TempDir dir;
    const std::string target = dir.path() + "/file.bin";
    testsupport::writeText(target, "old");

    // A downloaded body goes to the file and leaves the result's body empty.
    auto ok = http::download(request("/bytes/300000"), target);
    ASSERT_TRUE(ok.transportOk) << ok.error;
    EXPECT_EQ(ok.status, 200);
    EXPECT_TRUE(ok.body.empty());
    EXPECT_EQ(testsupport::readText(target), std::string(300000, 'x'));

    testsupport::writeText(target, "old");
    auto notFound = http::download(request("/status/404"), target);
    // A 404 is still a completed transfer, so transportOk alone does not mean the file was
    // replaced; callers have to look at the status too.
    EXPECT_TRUE(notFound.transportOk);
    EXPECT_EQ(notFound.status, 404);
    EXPECT_EQ(testsupport::readText(target), "old");

    auto req = request("/chunked/100000");
    // This failure comes in the middle of the body, after a good status, and must still leave the
    // old content in place.
    req.maxBodyBytes = 1000;
    auto tooLarge = http::download(req, target);
    EXPECT_FALSE(tooLarge.transportOk);
    EXPECT_EQ(testsupport::readText(target), "old");

    // No temporary file is left behind.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    // The one entry is the target itself.
    EXPECT_EQ(entries, 1u);

    EXPECT_FALSE(http::download(request("/bytes/10"), dir.path() + "/missing/file").transportOk);
}

namespace {

// Owns the key and certificate. Both free functions accept null, so a half-filled object can be
// destroyed after a failed assertion.
struct Throwaway {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    ~Throwaway() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

void addExtension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is both issuer and subject here, as it signs itself.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    ASSERT_NE(ext, nullptr);
    // X509_add_ext() adds a copy, at the end for -1, so the extension is still freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A self-signed certificate for 127.0.0.1 that lives for one test.
void makeCertificate(Throwaway& t) {
    t.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    ASSERT_NE(t.key, nullptr);
    t.cert = X509_new();
    // The field counts from zero: 2 means X.509 version 3, the one that has extensions.
    X509_set_version(t.cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(t.cert), 1);
    // Valid from a minute ago until an hour from now, in seconds relative to the current time.
    X509_gmtime_adj(X509_getm_notBefore(t.cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(t.cert), 3600);
    // The key has to be set before the extensions, as the "hash" identifier below is computed from
    // it.
    X509_set_pubkey(t.cert, t.key);
    // This points into the certificate, so adding an entry changes the subject directly.
    X509_NAME* name = X509_get_subject_name(t.cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                               -1, 0);
    X509_set_issuer_name(t.cert, name);
    addExtension(t.cert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(t.cert, NID_subject_key_identifier, "hash");
    addExtension(t.cert, NID_subject_alt_name, "IP:127.0.0.1");
    // Signing comes last because the signature covers every field set above.
    ASSERT_GT(X509_sign(t.cert, t.key, EVP_sha256()), 0);
}

}  // namespace

TEST(Http, HttpsVerifiesAgainstTheGivenCaFile) {
    Throwaway t;
    makeCertificate(t);
    // A fatal assertion in a helper leaves only that helper, so the test has to stop by itself.
    if (HasFatalFailure()) return;
    testsupport::TempDir dir;
    const std::string caFile = dir.path() + "/ca.pem";
    {
        std::FILE* f = std::fopen(caFile.c_str(), "w");
        ASSERT_NE(f, nullptr);
        PEM_write_X509(f, t.cert);
        std::fclose(f);
    }
    auto tls = std::make_unique<httplib::SSLServer>(t.cert, t.key);
    ASSERT_TRUE(tls->is_valid());
    tls->Get("/secure", [](const httplib::Request&, httplib::Response& res) { res.set_content("tls", "text/plain"); });
    LocalServer server(std::move(tls));
    ASSERT_GT(server.port(), 0);

    http::Request req;
    req.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/secure";
    req.timeout = 10s;

    auto untrusted = http::get(req);
    EXPECT_FALSE(untrusted.transportOk) << "an unknown certificate must not be accepted";

    req.caFile = caFile;
    auto trusted = http::get(req);
    ASSERT_TRUE(trusted.transportOk) << trusted.error;
    EXPECT_EQ(trusted.status, 200);
    EXPECT_EQ(trusted.body, "tls");

    // With the request's own CA file cleared, only the default can make this request succeed.
    req.caFile.clear();
    http::setDefaultCaFile(caFile);
    auto byDefault = http::get(req);
    http::setDefaultCaFile("");
    EXPECT_TRUE(byDefault.transportOk) << byDefault.error;
    EXPECT_EQ(byDefault.body, "tls");

    // The name in the certificate is checked too.
    req.url = "https://localhost:" + std::to_string(server.port()) + "/secure";
    req.caFile = caFile;
    auto wrongName = http::get(req);
    EXPECT_FALSE(wrongName.transportOk);
    // The error has to speak of SSL, which tells a refused certificate from a failure to connect:
    // the certificate names the IP address only, not localhost.
    EXPECT_NE(wrongName.error.find("SSL"), std::string::npos) << wrongName.error;
}
