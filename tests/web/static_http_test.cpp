// Hosted folders through the real manager: TLS from a private CA in a temporary folder, curl,
// openssl s_client and raw sockets as clients, the settings watcher over the real configuration store.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "common/async/runtime.hpp"
#include "common/async/task.hpp"
#include "common/test_deadline.hpp"
#include "common/test_process.hpp"
#include "server/config/store.hpp"
#include "server/private_ca.hpp"
#include "server/process_fixtures/support.hpp"
#include "server/runtime/service_tasks.hpp"
#include "server/runtime/tls_config.hpp"
#include "server/web/static_http/manager.hpp"

namespace quarn::server::web::static_http {
namespace {

namespace fs = std::filesystem;
using runtime::HostedDirectory;

// One HTTP answer as the clients here received it. A status of 0 means that no complete head
// arrived; raw keeps all bytes for failure messages.
struct Response {
    int status = 0;
    // Mutable so that tests can use the index operator on a const Response. That operator inserts
    // an empty value for a missing name, so a check for absence has to use count instead.
    mutable std::map<std::string, std::string>
        headers;  // lower-case names; a repeated name keeps its last value
    std::string body;
    std::string raw;
};

Response parse_response(const std::string& raw) {
    Response r;
    r.raw = raw;
    const std::size_t start = 0;
    const std::size_t end = raw.find("\r\n\r\n");
    // Without a blank line, or with fewer bytes than "HTTP/1.1 200" has, only raw is filled in and
    // the status stays 0.
    if (end == std::string::npos || raw.size() < 12) return r;
    const std::string head = raw.substr(start, end - start);
    r.body = raw.substr(end + 4);
    std::size_t line_end = head.find("\r\n");
    // "HTTP/1.1 " is nine characters long, so the three digits start at offset 9.
    r.status = std::atoi(head.substr(9, 3).c_str());
    // line_end stands on the CRLF before the line to read, hence the steps of 2. The head was cut
    // before its closing blank line, so the last header has no CRLF after it and runs to the end.
    while (line_end != std::string::npos) {
        const std::size_t next = head.find("\r\n", line_end + 2);
        const std::string line =
            head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (char& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // Skips the colon and one blank, so a header must come as "Name: value".
            r.headers[name] = line.substr(colon + 2);
        }
        line_end = next;
    }
    return r;
}

// Everything the server sends on a plain connection until it closes; the request may go in pieces.
std::string exchange(const std::string& address, std::uint16_t port, const std::vector<std::string>& pieces,
                     std::chrono::milliseconds gap = {}) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    // Bounds each read at 20 s, so a server that neither answers nor closes cannot hang the test.
    timeval timeout{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string out;
    // A refused connection also returns an empty string. Tests that expect "" therefore accept
    // both a closed port and a server that hangs up without an answer.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            // The pause lets the server see the earlier piece alone before the next one arrives.
            if (i > 0) std::this_thread::sleep_for(gap);
            (void)::send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL);
        }
        char buffer[65536];
        // Reads until the server closes, the connection fails or the timeout strikes; whatever
        // came before that is returned.
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

void write_file(const fs::path& path, const std::string& content) {
    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // a server reads it.
    std::ofstream(path, std::ios::binary) << content;
}

// Gives every test its own home folder with a private CA, a configuration store, a hosting manager
// and a small site. A test usually hosts the folder, trades the grant for a cookie and then sends
// requests with it. curl() goes over TLS, plain() and exchange() over bare TCP. Some tests replace
// the manager to set other connection limits, and must do so before hosting.
class StaticHttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        ca = std::make_shared<PrivateCaManager>(PrivateCaManager::paths_in(home / "certs"));
        // The certificate has to exist before the TLS configuration is made, because that step's
        // result is unwrapped without a check.
        ASSERT_TRUE(ca->ensure_certificate({}));
        tls = runtime::ServerTlsConfig::with_resolver([r = ca->resolver()] { return r.resolve(); }).value();
        auto loaded = config::ConfigManager::load_from_path_blocking(home / "server.json");
        ASSERT_TRUE(loaded);
        config = *loaded;
        manager = std::make_shared<StaticHttpManager>(config, tls, runtime.executor());
        site = home / "site";
        fs::create_directories(site / "sub");
        write_file(site / "ten.bin", "0123456789");
        write_file(site / "empty.txt", "");
        write_file(site / "sub" / "index.html", "<p>index</p>");
    }
    void TearDown() override {
        // The order matters: folders are stopped while the runtime still runs, because
        // stop_directory is awaited on it. Then this reference to the manager goes, and the
        // runtime is shut down last.
        for (const auto& root : manager->hosted_roots())
            runtime.block_on(manager->stop_directory(root));
        manager.reset();
        runtime.shutdown();
    }

    HostedDirectory host(const fs::path& path) {
        auto hosted = runtime.block_on(manager->host_directory(path.string()));
        EXPECT_TRUE(hosted) << (hosted ? "" : hosted.error());
        // A function that returns a value cannot use ASSERT, so a failure is recorded and a
        // default HostedDirectory returned. The test itself goes on unless it checks the port.
        return hosted ? *hosted : HostedDirectory{};
    }
    std::string https(std::uint16_t port, const std::string& target) const {
        return "https://127.0.0.1:" + std::to_string(port) + target;
    }
    // curl over TLS, trusting the private root; -i puts the head before the body.
    Response curl(std::vector<std::string> args) const {
        // --path-as-is stops curl from resolving dot segments itself, so the server sees the
        // target as the test wrote it. --max-time ends a transfer that hangs.
        std::vector<std::string> argv = {
            "curl", "-s", "-i", "--path-as-is", "--cacert", ca->paths().ca_cert.string(), "--max-time", "30"};
        argv.insert(argv.end(), args.begin(), args.end());
        return parse_response(test::run_process(argv).out);
    }
    // The share token exchanged for a cookie in a cookie jar.
    fs::path cookie_jar(const HostedDirectory& hosted) const {
        // The port in the name keeps the jars of different folders apart.
        const fs::path jar = home / ("jar-" + std::to_string(hosted.port));
        const Response r = curl({"-c", jar.string(), https(hosted.port, "/?share_token=" + hosted.grant)});
        EXPECT_EQ(r.status, 303) << r.raw;
        return jar;
    }
    // The cookie header value, for raw requests.
    std::string cookie(const HostedDirectory& hosted) const {
        const Response r = parse_response(
            exchange("127.0.0.1", hosted.port, {"GET /?share_token=" + hosted.grant + " HTTP/1.1\r\n\r\n"}));
        const std::string set = r.headers.count("set-cookie") ? r.headers.at("set-cookie") : "";
        // Keeps name=value and cuts off the attributes, since a Cookie header carries none. With
        // no Set-Cookie the result is empty, which callers can assert on.
        return set.substr(0, set.find(';'));
    }
    Response plain(std::uint16_t port, const std::string& head) const {
        return parse_response(exchange("127.0.0.1", port, {head}));
    }
    // Stores new hosting settings. Tests without a watcher call it before host(), so that the
    // folder starts with them.
    void set_hosting(std::uint16_t start, std::uint16_t end, config::StaticHttpBindAddress bind) {
        auto stored = runtime.block_on(
            config->update([=](config::TerminalServerConfig& c) -> expected<void, config::ConfigError> {
                c.server.static_http_port_start = start;
                c.server.static_http_port_end = end;
                c.server.static_http_bind_address = bind;
                return {};
            }));
        ASSERT_TRUE(stored);
    }

    // Declared first and so destroyed last: the files are still there while the members below are
    // being torn down.
    test::TempDir home;
    test::LogCapture logs;
    common::async::Runtime runtime{common::async::Runtime::Options{.worker_threads = 2}};
    std::shared_ptr<PrivateCaManager> ca;
    std::shared_ptr<runtime::ServerTlsConfig> tls;
    std::shared_ptr<config::ConfigManager> config;
    std::shared_ptr<StaticHttpManager> manager;
    fs::path site;
};

TEST_F(StaticHttpTest, ShareTokenGivesASecureCookieThatOpensTheFolder) {
    const HostedDirectory hosted = host(site);
    ASSERT_NE(hosted.port, 0);

    // The token's exchange over TLS: 303 to the target without the token, a Secure cookie of this folder.
    const Response redirect = curl({https(hosted.port, "/sub/?share_token=" + hosted.grant + "&a=1")});
    EXPECT_EQ(redirect.status, 303) << redirect.raw;
    // Only the token is cut from the target; the path and the other parameter survive the
    // redirect.
    EXPECT_EQ(redirect.headers["location"], "/sub/?a=1");
    EXPECT_EQ(redirect.headers["referrer-policy"], "no-referrer");
    EXPECT_EQ(redirect.headers["content-length"], "0");
    EXPECT_TRUE(redirect.headers["set-cookie"].starts_with("quarn_static_"))
        << redirect.headers["set-cookie"];
    EXPECT_NE(redirect.headers["set-cookie"].find("Secure"), std::string::npos);

    // The token is reusable; the cookie opens files.
    const fs::path jar = cookie_jar(hosted);
    const Response file = curl({"-b", jar.string(), https(hosted.port, "/ten.bin")});
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, "0123456789");
    EXPECT_EQ(file.headers["content-type"], "application/octet-stream");
    // The server ends the connection after its answer, which is what lets exchange() read until
    // the close.
    EXPECT_EQ(file.headers["connection"], "close");
    EXPECT_EQ(curl({"-b", jar.string(), https(hosted.port, "/sub/")}).body, "<p>index</p>");

    // With a cookie a POST is refused by method; with a token it still gets its cookie.
    const Response post = curl({"-b", jar.string(), "-X", "POST", https(hosted.port, "/ten.bin")});
    // The method is judged only after access: the same POST without a cookie or token would get no
    // answer.
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.headers["allow"], "GET, HEAD");
    // The token works again here, after the two exchanges above, so a share grant is not used up.
    EXPECT_EQ(curl({"-X", "POST", https(hosted.port, "/?share_token=" + hosted.grant)}).status, 303);

    // Neither cookie nor token, or a wrong one: not a byte back, plain or TLS.
    EXPECT_EQ(exchange("127.0.0.1", hosted.port, {"GET /ten.bin HTTP/1.1\r\n\r\n"}), "");
    EXPECT_EQ(exchange("127.0.0.1", hosted.port,
                       {"GET /?share_token=wrong HTTP/1.1\r\nCookie: quarn_static_x=y\r\n\r\n"}),
              "");
    // The second argument is fed to the client as input. With -quiet the session details are left
    // out, so the output holds only what the server sent.
    const auto s_client =
        test::run_process({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(hosted.port),
                           "-CAfile", ca->paths().ca_cert.string(), "-verify_return_error", "-quiet"},
                          "GET /ten.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(s_client.out, "");
    // Shows that the silence above is not due to a certificate the client rejected.
    EXPECT_EQ(s_client.err.find("verify error"), std::string::npos) << s_client.err;
}

TEST_F(StaticHttpTest, RangesHeadAndEmptyFiles) {
    const HostedDirectory hosted = host(site);
    const std::string c = cookie(hosted);
    ASSERT_FALSE(c.empty());
    struct Case {
        const char* header;
        int status;
        const char* content_range;  // "" for none
        const char* body;
    };
    // The file has 10 bytes, numbered 0 to 9. A suffix of 3 gives 7-9, and an end of 100 is
    // clipped to 9. A start at 10 lies past the end, and a suffix of 0 asks for nothing, so both
    // are 416, as are several ranges. A unit other than bytes is ignored and the whole file sent.
    // The header name is recognised as Range or range, not as RANGE.
    const Case cases[] = {
        {"Range: bytes=0-0", 206, "bytes 0-0/10", "0"},    {"Range: bytes=-3", 206, "bytes 7-9/10", "789"},
        {"Range: bytes=5-", 206, "bytes 5-9/10", "56789"}, {"Range: bytes=8-100", 206, "bytes 8-9/10", "89"},
        {"range: bytes=+2-2", 206, "bytes 2-2/10", "2"},   {"Range: bytes=10-", 416, "bytes */10", ""},
        {"Range: bytes=-0", 416, "bytes */10", ""},        {"Range: bytes=0-1,5-6", 416, "bytes */10", ""},
        {"Range: bytes= 1-2", 416, "bytes */10", ""},      {"Range: items=0-1", 200, "", "0123456789"},
        {"RANGE: bytes=0-1", 200, "", "0123456789"},
    };
    for (const Case& k : cases) {
        const Response r = plain(hosted.port, std::string("GET /ten.bin HTTP/1.1\r\nCookie: ") + c + "\r\n" +
                                                  k.header + "\r\n\r\n");
        EXPECT_EQ(r.status, k.status) << k.header;
        EXPECT_EQ(r.body, k.body) << k.header;
        // The length is that of the bytes sent, not of the file: 3 for a suffix of 3, and 0 for a
        // 416.
        EXPECT_EQ(r.headers["content-length"], std::to_string(std::string_view(k.body).size())) << k.header;
        if (*k.content_range)
            EXPECT_EQ(r.headers["content-range"], k.content_range) << k.header;
        else
            EXPECT_EQ(r.headers.count("content-range"), 0u) << k.header;
    }
    // Over TLS too.
    const fs::path jar = cookie_jar(hosted);
    // The first -r is curl's range option and "-3" its value, a suffix range.
    EXPECT_EQ(curl({"-b", jar.string(), "-r", "-3", https(hosted.port, "/ten.bin")}).body, "789");

    const Response head = plain(hosted.port, "HEAD /ten.bin HTTP/1.1\r\nCookie: " + c + "\r\n\r\n");
    EXPECT_EQ(head.status, 200);
    // HEAD announces the size a GET would send, but sends no body. For a generated listing the
    // announced length is 0.
    EXPECT_EQ(head.headers["content-length"], "10");
    EXPECT_EQ(head.body, "");
    const Response listing_head = plain(hosted.port, "HEAD / HTTP/1.1\r\nCookie: " + c + "\r\n\r\n");
    EXPECT_EQ(listing_head.headers["content-length"], "0");
    EXPECT_EQ(listing_head.body, "");
    const Response empty =
        plain(hosted.port, "GET /empty.txt HTTP/1.1\r\nCookie: " + c + "\r\nRange: bytes=0-0\r\n\r\n");
    // No range can be satisfied in an empty file, yet the answer is a plain 200 and not a 416.
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.headers["content-length"], "0");
    EXPECT_EQ(empty.headers["content-type"], "text/plain; charset=utf-8");
    const Response index =
        plain(hosted.port, "GET /sub/ HTTP/1.1\r\nCookie: " + c + "\r\nRange: bytes=0-0\r\n\r\n");
    // An index page served for its folder ignores Range and comes whole.
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.body, "<p>index</p>");
}

TEST_F(StaticHttpTest, TargetsOutsideTheRootAreForbidden) {
    const fs::path outside = home / "outside";
    fs::create_directories(outside);
    write_file(outside / "secret.txt", "secret");
    // The links lie inside the root but lead out of it, so a check of the requested path alone
    // would let them through; the resolved path has to be checked.
    fs::create_symlink(outside / "secret.txt", site / "link.txt");
    fs::create_symlink(outside, site / "linkdir");
    fs::create_symlink(outside / "secret.txt", site / "sub" / "index.html.bak");
    fs::create_directories(site / "trap");
    fs::create_symlink(outside / "secret.txt", site / "trap" / "index.html");
    // A sibling whose name starts with the root's is outside it all the same.
    fs::create_directories(home / "site-private");
    write_file(home / "site-private" / "secret.txt", "secret");
    fs::create_symlink("../site-private/secret.txt", site / "peek.txt");
    fs::create_symlink("../site-private", site / "peekdir");
    write_file(site / "a", "");
    // A FIFO lies inside the root but is no regular file. A blocking open for reading would wait
    // for a writer that never comes.
    ASSERT_EQ(::mkfifo((site / "pipe").c_str(), 0600), 0);
    const HostedDirectory hosted = host(site);
    const std::string c = cookie(hosted);
    // A missing file gets the same 403 as a path that leads outside, so the answer does not tell
    // the two apart. Encoded slashes (%2f) and backslashes (%5c), broken escapes and bytes that
    // are not UTF-8 are refused as well. So is /./ten.bin, although it would resolve to a file
    // that exists.
    for (const char* target :
         {"/../x", "/%2e%2e/x", "/a%2fb", "/%zz", "/%e", "/%ff", "/missing.txt", "/link.txt",
          "/linkdir/secret.txt", "/./ten.bin", "/a%5cb", "/peek.txt", "/peekdir/secret.txt"}) {
        const Response r =
            plain(hosted.port, std::string("GET ") + target + " HTTP/1.1\r\nCookie: " + c + "\r\n\r\n");
        EXPECT_EQ(r.status, 403) << target;
        EXPECT_EQ(r.body, "Forbidden") << target;
    }
    const Response pipe = plain(hosted.port, "GET /pipe HTTP/1.1\r\nCookie: " + c + "\r\n\r\n");
    // The path is allowed, but there is nothing to serve: 404 here, in contrast to the 403 above.
    EXPECT_EQ(pipe.status, 404);
    EXPECT_EQ(pipe.body, "Not found");
    // An index.html that leads out of the root is not served; the folder is listed instead.
    const Response trap = plain(hosted.port, "GET /trap/ HTTP/1.1\r\nCookie: " + c + "\r\n\r\n");
    EXPECT_EQ(trap.status, 200);
    // Both checks are needed: the linked content must not appear, and the page must really be the
    // listing.
    EXPECT_EQ(trap.body.find("secret"), std::string::npos);
    EXPECT_NE(trap.body.find("Index of /trap"), std::string::npos);
}

TEST_F(StaticHttpTest, ListingsEscapeNamesAndTheFolderPath) {
    const fs::path folder = site / "d";
    fs::create_directories(folder / "z dir");
    write_file(folder / "a b&c.txt", "");
    write_file(folder / "B", "");
    const std::string hostile = "<img src=x onerror=alert(1)>";
    fs::create_directories(site / hostile);
    const HostedDirectory hosted = host(site);
    const std::string c = cookie(hosted);
    const Response listing = plain(hosted.port, "GET /d/ HTTP/1.1\r\nCookie: " + c + "\r\n\r\n");
    EXPECT_EQ(listing.headers["content-type"], "text/html; charset=utf-8");
    // Names are sorted by byte value, so B (0x42) comes before a (0x61). Links are percent-encoded
    // and visible text is HTML-escaped, which is why the same ampersand shows as %26 in one and
    // &amp; in the other. Folders end in a slash.
    EXPECT_EQ(listing.body,
              "<!doctype html><meta charset=utf-8><title>Index of /d</title><h1>Index of /d</h1><ul>"
              "<li><a href=\"../\">../</a></li>"
              "<li><a href=\"B\">B </a></li>"
              "<li><a href=\"a%20b%26c.txt\">a b&amp;c.txt </a></li>"
              "<li><a href=\"z%20dir/\">z dir/ </a></li></ul>");
    const Response root = plain(hosted.port, "GET / HTTP/1.1\r\nCookie: " + c + "\r\n\r\n");
    EXPECT_TRUE(root.body.starts_with("<!doctype html><meta charset=utf-8><title>Index of /</title>"))
        << root.body;
    // The root has no parent link, since nothing above it is served.
    EXPECT_EQ(root.body.find("../"), std::string::npos);
    // The name holds blanks and angle brackets, so it must be encoded to fit into a request line.
    const Response hostile_listing =
        plain(hosted.port, "GET /" + url_encode(hostile) + "/ HTTP/1.1\r\nCookie: " + c + "\r\n\r\n");
    EXPECT_NE(hostile_listing.body.find("<title>Index of /&lt;img src=x onerror=alert(1)&gt;</title>"),
              std::string::npos)
        << hostile_listing.body;
}

// The folder name as a page title in a real browser: no script runs.
TEST_F(StaticHttpTest, HostileFolderNameRunsNoScriptInChromium) {
    if (!fs::exists(QUARN_CHROMIUM_PATH)) GTEST_SKIP() << "no Chromium at " << QUARN_CHROMIUM_PATH;
    const std::string hostile = "<img src=x onerror=alert(1)>";
    fs::create_directories(site / hostile);
    const HostedDirectory hosted = host(site);
    // Computes the base64 SHA-256 of the certificate's public key in DER form, which identifies
    // the server's key to the probe. The path is passed as $1 and not pasted into the script, so
    // the shell does not interpret it; the second sh fills $0.
    const auto spki = test::run_process({"sh", "-c",
                                         "openssl x509 -in \"$1\" -pubkey -noout | openssl pkey -pubin "
                                         "-outform der | openssl dgst -sha256 -binary "
                                         "| base64",
                                         "sh", ca->paths().cert.string()});
    ASSERT_EQ(spki.exit_code, 0);
    std::string hash = spki.out;
    // base64 ends its output with a newline, which would not belong in the argument.
    while (!hash.empty() && (hash.back() == '\n'))
        hash.pop_back();
    const auto probe = test::run_process(
        {QUARN_NODE_PATH, std::string(QUARN_SOURCE_DIR) + "/tests/web/browser/static_listing_probe.mjs",
         "--modules", std::string(QUARN_BINARY_DIR) + "/web/node_modules", "--chromium", QUARN_CHROMIUM_PATH,
         "--url", https(hosted.port, "/" + url_encode(hostile) + "/?share_token=" + hosted.grant), "--spki",
         hash});
    ASSERT_EQ(probe.exit_code, 0) << probe.err;
    // The title holds the folder name as literal text, so the page was loaded and the markup shown
    // as characters; no dialog means that the handler never ran.
    EXPECT_EQ(probe.out, "{\"dialog\":false,\"title\":\"Index of /<img src=x onerror=alert(1)>\"}\n");
}

TEST_F(StaticHttpTest, HeadInTwoSegmentsIsReadWhole) {
    const HostedDirectory hosted = host(site);
    const std::string c = cookie(hosted);
    // The first piece has no cookie and no blank line. A server that judged it at once would hang
    // up without an answer, so a 200 shows that it waited for the rest.
    const Response r = parse_response(exchange(
        "127.0.0.1", hosted.port, {"GET /ten.bin HTTP/1.1\r\nHost: x\r\n", "Cookie: " + c + "\r\n\r\n"},
        std::chrono::milliseconds(200)));
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body, "0123456789");
}

TEST_F(StaticHttpTest, SameFolderTwiceOrThroughALinkIsOneService) {
    fs::create_symlink(site, home / "alias");
    const HostedDirectory first = host(site);
    // The dot-dot path and the link both resolve to the same folder, so the running service is
    // returned instead of a second one being started.
    const HostedDirectory again = host(site / "sub" / "..");
    const HostedDirectory linked = host(home / "alias");
    EXPECT_EQ(first.port, again.port);
    EXPECT_EQ(first.port, linked.port);
    EXPECT_EQ(first.grant, linked.grant);
    const std::string root = fs::canonical(site).string();
    const auto rows = hosted_service_rows();
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [&](const auto& row) { return row.root == root; }), 1);
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.root == root; });
    ASSERT_NE(row, rows.end());
    EXPECT_EQ(row->url, "https://127.0.0.1:" + std::to_string(first.port) + "/");

    auto missing = runtime.block_on(manager->host_directory((home / "nope").string()));
    ASSERT_FALSE(missing);
    // Only the start is compared, because the system's own error text follows.
    EXPECT_TRUE(
        missing.error().starts_with("Hosted directory does not exist: " + (home / "nope").string() + ": "));
    auto file = runtime.block_on(manager->host_directory((site / "ten.bin").string()));
    ASSERT_FALSE(file);
    // The message names the resolved path, not the one that was passed in.
    EXPECT_EQ(file.error(), "Hosted path is not a directory: " + fs::canonical(site / "ten.bin").string());
}

TEST_F(StaticHttpTest, TakenRangeFallsBackToAnAssignedPort) {
    // Hold one port on both loopback addresses; the range is that port alone.
    const int v4 = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the kernel picks a free one; getsockname then reads which it
    // was.
    ASSERT_EQ(::bind(v4, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(v4, 1);
    socklen_t len = sizeof a;
    ::getsockname(v4, reinterpret_cast<sockaddr*>(&a), &len);
    const std::uint16_t taken = ntohs(a.sin_port);
    set_hosting(taken, taken, config::StaticHttpBindAddress::Local);
    // The folder must be hosted while the socket still holds the port; the socket is closed only
    // afterwards.
    const HostedDirectory hosted = host(site);
    ::close(v4);
    EXPECT_NE(hosted.port, taken);
    EXPECT_NE(hosted.port, 0);
    EXPECT_TRUE(logs.contains("no available static HTTP port in range " + std::to_string(taken) + "-" +
                              std::to_string(taken) + "; using an OS-assigned port"));
    EXPECT_EQ(plain(hosted.port, "GET /ten.bin HTTP/1.1\r\nCookie: " + cookie(hosted) + "\r\n\r\n").body,
              "0123456789");
}

TEST_F(StaticHttpTest, StopByAVanishedPathAndStopOfAnUnhostedFolder) {
    const fs::path doomed = home / "doomed";
    fs::create_directories(doomed);
    const HostedDirectory hosted = host(doomed);
    // Taken while the folder exists, because a path that is gone can no longer be resolved.
    // Stopping then works with this stored name alone.
    const std::string key = fs::canonical(doomed).string();
    fs::remove_all(doomed);
    EXPECT_TRUE(runtime.block_on(manager->stop_directory(key)));
    const auto rows = hosted_service_rows();
    EXPECT_TRUE(std::none_of(rows.begin(), rows.end(), [&](const auto& row) { return row.root == key; }));
    EXPECT_EQ(exchange("127.0.0.1", hosted.port, {"GET / HTTP/1.1\r\n\r\n"}), "");
    // Stopping again is no error: it returns false and leaves a line in the log.
    EXPECT_FALSE(runtime.block_on(manager->stop_directory(key)));
    EXPECT_TRUE(logs.contains("static HTTP server was not running when stop was requested"));
}

TEST_F(StaticHttpTest, ChangedRangeRestartsWithNewTokenAndCookieName) {
    const HostedDirectory before = host(site);
    const std::string old_cookie = cookie(before);
    ASSERT_FALSE(old_cookie.empty());
    // The subscription is made here, before the settings change, so the watcher has the old state
    // to compare with and cannot miss the update.
    auto watcher = common::async::spawn(runtime.executor(),
                                        runtime::run_static_hosting_watcher(config->subscribe(), manager));
    const auto current = config->current().server;
    // Lowering the end by one is enough to count as a changed range, while nearly all its ports
    // stay usable.
    set_hosting(current.static_http_port_start, static_cast<std::uint16_t>(current.static_http_port_end - 1),
                current.static_http_bind_address);
    HostedDirectory after = before;
    // host() on a folder already served returns the running service, so a new grant shows that it
    // was restarted. At most 200 waits of 50 ms, about 10 s.
    for (int i = 0; i < 200 && after.grant == before.grant; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        after = host(site);
    }
    watcher.abort();
    ASSERT_NE(after.grant, before.grant);
    const std::string request = "GET /ten.bin HTTP/1.1\r\nCookie: " + old_cookie + "\r\n\r\n";
    // Credentials from before the restart get no answer at all, neither the cookie nor the token.
    EXPECT_EQ(exchange("127.0.0.1", after.port, {request}), "");
    EXPECT_EQ(exchange("127.0.0.1", after.port, {"GET /?share_token=" + before.grant + " HTTP/1.1\r\n\r\n"}),
              "");
    EXPECT_EQ(plain(after.port, "GET /ten.bin HTTP/1.1\r\nCookie: " + cookie(after) + "\r\n\r\n").body,
              "0123456789");
}

// A non-loopback address of this host, if it has one.
std::optional<std::string> host_address() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        // An interface may have no address, in which case the pointer is null.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        found = text;
    }
    ::freeifaddrs(list);
    return found;
}

TEST_F(StaticHttpTest, PlainHttpFromAnotherAddressNeedsHttps) {
    const auto address = host_address();
    if (!address) GTEST_SKIP() << "this host has no non-loopback IPv4 address";
    const auto current = config->current().server;
    set_hosting(current.static_http_port_start, current.static_http_port_end,
                config::StaticHttpBindAddress::Any);
    const HostedDirectory hosted = host(site);
    // The cookie is fetched over loopback, where plain HTTP is allowed, so the refusal below
    // cannot be blamed on a missing cookie.
    const std::string c = cookie(hosted);
    // A connection to one of the host's own addresses also has that address as its source, so the
    // server sees a client that is not on loopback.
    const Response r = parse_response(
        exchange(*address, hosted.port, {"GET /ten.bin HTTP/1.1\r\nCookie: " + c + "\r\n\r\n"}));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
    EXPECT_EQ(r.headers["content-length"], "42");
    EXPECT_EQ(r.body, "HTTPS is required for non-loopback clients");
}

// A loopback connection to the port that has sent nothing; reads wait at most `wait`.
int open_idle(std::uint16_t port, int wait_seconds = 30) {
    // The caller owns the descriptor and has to close it.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    timeval timeout{wait_seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

// Whether the server has closed the connection: end of stream (or a reset) within the read timeout.
bool closed_by_server(int fd) {
    char byte;
    return ::recv(fd, &byte, 1, 0) <= 0 && errno != EAGAIN;
}

// Still open: nothing to read, no end of stream.
bool still_open(int fd) {
    char byte;
    // MSG_DONTWAIT makes this a snapshot that returns at once. Any byte received would make it
    // false as well.
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

// Waits for the server to close one of `fds` that is not in `gone`: its index, or -1 when none closes.
int next_closed(const std::vector<int>& fds, const std::set<std::size_t>& gone) {
    const auto end = std::chrono::steady_clock::now() + quarn::test::kDeadline;
    while (std::chrono::steady_clock::now() < end) {
        // Rebuilt on every pass without the connections already gone; index maps a position in the
        // poll set back to one in fds.
        std::vector<pollfd> polled;
        std::vector<std::size_t> index;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (gone.count(i)) continue;
            polled.push_back({fds[i], POLLIN | POLLRDHUP, 0});
            index.push_back(i);
        }
        // Rounded up, so that a last fraction of a millisecond does not become a wait of 0 and
        // turn the loop into a busy one.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        const int wait = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
        // Covers a timeout as well as an interrupted call; the loop condition decides whether time
        // is left.
        if (::poll(polled.data(), polled.size(), wait) <= 0) continue;
        for (std::size_t k = 0; k < polled.size(); ++k) {
            char byte;
            if (polled[k].revents != 0 && ::recv(polled[k].fd, &byte, 1, MSG_DONTWAIT) <= 0 &&
                errno != EAGAIN)
                return static_cast<int>(index[k]);
        }
    }
    return -1;
}

TEST_F(StaticHttpTest, WaitingConnectionsNeverKeepTheOwnerOut) {
    // With 120 s for the first request, no connection is closed here for being slow, so each close
    // comes from the limit of 8 waiting places.
    manager = std::make_shared<StaticHttpManager>(
        config, tls, runtime.executor(),
        ConnectionLimits{.first_request = std::chrono::seconds(120), .waiting = 8});
    const HostedDirectory hosted = host(site);
    const std::string c = cookie(hosted);
    // A ninth idle connection sends one away: once it has gone, the server has taken in all nine and
    // every waiting place is held by an idle connection. Which one is the server's order of taking them
    // in, where connections made back to back can swap (the pool's own tests pin the oldest).
    std::vector<int> idle;
    for (int i = 0; i < 9; ++i)
        idle.push_back(open_idle(hosted.port));
    const int first = next_closed(idle, {});
    ASSERT_GE(first, 0) << "the ninth idle connection sent none away";
    // The owner's request sends another away and is answered; the other seven stay.
    const Response r = plain(hosted.port, "GET /ten.bin HTTP/1.1\r\nCookie: " + c + "\r\n\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "0123456789");
    const int second = next_closed(idle, {static_cast<std::size_t>(first)});
    ASSERT_GE(second, 0) << "the owner's request sent no idle connection away";
    // Exactly two may be gone, one for the ninth connection and one for the owner's. More would
    // mean that waiting connections are dropped without need.
    for (std::size_t i = 0; i < idle.size(); ++i)
        if (static_cast<int>(i) != first && static_cast<int>(i) != second)
            EXPECT_TRUE(still_open(idle[i])) << i;
    for (int fd : idle)
        ::close(fd);
}

// With the descriptor table full every accept fails (EMFILE); the folder's listener waits and goes on,
// and the connection that waited in the backlog is answered once descriptors are free again.
TEST_F(StaticHttpTest, AcceptingGoesOnAfterTheDescriptorTableWasFull) {
    // Hosting and the cookie exchange need descriptors of their own, so both come before the limit
    // is lowered. The client socket is made early for the same reason.
    const HostedDirectory hosted = host(site);
    const std::string c = cookie(hosted);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout{static_cast<time_t>(test::kDeadline.count()), 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The limit applies to descriptor numbers, not to how many are open, so it is set from the
    // highest number in use. The 8 leaves a little room, which the loop below fills.
    int highest = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(highest + 8);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    // Duplicates the client until dup fails, so that no descriptor is left for an accept.
    for (int fd; (fd = ::dup(client)) >= 0;)
        fillers.push_back(fd);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(hosted.port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the handshake for a listening socket by itself, so connecting succeeds
    // although the server cannot accept yet.
    const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    // Waits until a failed accept has been logged; freeing the descriptors sooner could let the
    // test pass without any failure.
    const bool failed = connected && logs.wait_for("static HTTP listener accept failed");
    // Descriptors and limit are restored before any ASSERT, since one that returned early would
    // leave the whole process short of descriptors.
    for (int fd : fillers)
        ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(connected);
    ASSERT_TRUE(failed) << ::testing::PrintToString(logs.lines());

    // Sent on the connection that waited, so an answer proves that the listener picked it up after
    // the failures.
    const std::string request = "GET /ten.bin HTTP/1.1\r\nCookie: " + c + "\r\n\r\n";
    (void)::send(client, request.data(), request.size(), MSG_NOSIGNAL);
    std::string raw;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(client, buffer, sizeof buffer, 0)) > 0;)
        raw.append(buffer, static_cast<std::size_t>(n));
    ::close(client);
    const Response r = parse_response(raw);
    EXPECT_EQ(r.status, 200) << raw;
    EXPECT_EQ(r.body, "0123456789");
}

// A peer that closes before its first byte gives its place and descriptors back at once, not at the
// first request's deadline.
TEST_F(StaticHttpTest, AConnectionClosedBeforeItsFirstByteEndsAtOnce) {
    manager = std::make_shared<StaticHttpManager>(
        config, tls, runtime.executor(), ConnectionLimits{.first_request = std::chrono::seconds(120)});
    const HostedDirectory hosted = host(site);
    // Counts this process's open descriptors. The iterator's own is included each time, so it
    // cancels out in comparisons.
    const auto open_now = [] {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
    };
    const auto before = open_now();
    std::vector<int> idle;
    for (int i = 0; i < 5; ++i)
        idle.push_back(open_idle(hosted.port));
    // Client and server share the process, so each connection costs three descriptors and five
    // cost 15. Waiting for them ensures that the server has taken all five in before they are
    // closed.
    ASSERT_TRUE(
        test::poll_until([&] { return open_now() >= before + 5 * 3; }));  // ours, theirs and the pool's
    for (int fd : idle)
        ::close(fd);
    // Ten seconds is far below the 120 s deadline, so only a reaction to the close itself can
    // bring the count down in time.
    EXPECT_TRUE(test::poll_until([&] { return open_now() <= before; }, std::chrono::seconds(10)))
        << open_now() - before << " descriptors still open";
}

TEST_F(StaticHttpTest, ConnectionsWithoutACompleteRequestGoAfterTheDeadline) {
    manager = std::make_shared<StaticHttpManager>(config, tls, runtime.executor(),
                                                  ConnectionLimits{.first_request = std::chrono::seconds(1)});
    const HostedDirectory hosted = host(site);
    // Three ways to stall: sending nothing, sending half a head, and starting a TLS handshake. The
    // 1 s deadline has to end each of them.
    const int silent = open_idle(hosted.port);
    const int partial = open_idle(hosted.port);
    const std::string start = "GET /ten.bin HTTP/1.1\r\nCookie: ";
    ::send(partial, start.data(), start.size(), MSG_NOSIGNAL);
    const int handshake = open_idle(hosted.port);
    const char hello_start = 0x16;  // a TLS record that never completes
    ::send(handshake, &hello_start, 1, MSG_NOSIGNAL);
    for (int fd : {silent, partial, handshake}) {
        // The sockets wait up to 30 s for a read, so the close has ample time to arrive after the
        // deadline.
        EXPECT_TRUE(closed_by_server(fd));
        ::close(fd);
    }
}

TEST_F(StaticHttpTest, AdmittedRequestsAreBounded) {
    manager =
        std::make_shared<StaticHttpManager>(config, tls, runtime.executor(), ConnectionLimits{.admitted = 1});
    const HostedDirectory hosted = host(site);
    const std::string c = cookie(hosted);
    {  // a large file, so that the answer outgrows the socket buffers
        std::ofstream big(site / "big.bin", std::ios::binary);
        // Seeking to 268,435,456 and writing one byte gives a file just over 256 MiB that is
        // mostly a hole on file systems that support sparse files.
        big.seekp(256 << 20);
        big.put('x');
    }
    // A reader that stops reading holds the folder's one place for answers. The cookie's own exchange
    // holds that place until the server has ended its connection, so the reader asks until answered.
    const std::string get_big = "GET /big.bin HTTP/1.1\r\nCookie: " + c + "\r\n\r\n";
    int stalled = -1;
    char head[12];
    // Each attempt closes the previous socket first, so at most one reader is left in the end.
    ASSERT_TRUE(quarn::test::poll_until([&] {
        if (stalled >= 0) ::close(stalled);
        stalled = open_idle(hosted.port);
        ::send(stalled, get_big.data(), get_big.size(), MSG_NOSIGNAL);
        // Takes exactly the 12 bytes of "HTTP/1.1 200" and then stops. The rest of the answer
        // fills the socket buffers, and the server stays stuck in its sending.
        return ::recv(stalled, head, sizeof head, MSG_WAITALL) == 12;
    }));
    EXPECT_EQ(std::string(head, 12), "HTTP/1.1 200");
    const std::string get_small = "GET /ten.bin HTTP/1.1\r\nCookie: " + c + "\r\n\r\n";
    // While the one place is taken, even a request with a valid cookie is closed without a byte.
    EXPECT_EQ(plain(hosted.port, get_small).raw, "");
    // Once it goes, answers come again.
    ::close(stalled);
    Response r;
    // The result of the poll is not checked here, because the body comparison fails if no 200 ever
    // came.
    quarn::test::poll_until([&] { return (r = plain(hosted.port, get_small)).status == 200; });
    EXPECT_EQ(r.body, "0123456789");
}

}  // namespace
}  // namespace quarn::server::web::static_http
