// The grammar bundles: download from a loopback HTTPS mirror with a test CA, the checks on arrival
// and at load, and the ABI check of a loaded library.

#include "app/syntax/grammar_bundles.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "app/syntax/highlight_worker.hpp"
#include "support.hpp"

namespace quarn::app::syntax {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes exact, which the digests and the byte flips below rely on. A file
// that cannot be opened reads as an empty string.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces any existing content. The stream is a temporary, so it is flushed and closed when the
// statement ends and the next step sees the whole file.
void write(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// The mask drops the file type bits, so a directory compares as plain 0700. `st` starts zeroed, so
// a failed stat gives 0, which matches none of the modes expected below.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// A CA, a certificate for 127.0.0.1 signed by it, and the mirror serving `root`.
class Mirror {
public:
    // Keys and certificates go into the parent of `root`, beside the served tree and not in it.
    // That parent must exist before the constructor runs.
    explicit Mirror(const fs::path& root) : dir_(root.parent_path()) {
        const auto run = [](std::vector<std::string> argv) {
            const auto r = quarn::test::run_process(argv);
            EXPECT_EQ(r.exit_code, 0) << r.err;
        };
        const std::string ca_key = (dir_ / "ca.key").string(), ca = (dir_ / "ca.pem").string();
        const std::string key = (dir_ / "srv.key").string(), csr = (dir_ / "srv.csr").string();
        const std::string cert = (dir_ / "srv.pem").string(), ext = (dir_ / "srv.ext").string();
        run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=quarn grammar test CA"});
        run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             key, "-out", csr, "-subj", "/CN=127.0.0.1"});
        // The address has to stand in subjectAltName, since TLS clients match an IP there and not
        // in the common name. The file must be written before the signing step, which reads it
        // through -extfile.
        write(ext, "subjectAltName=IP:127.0.0.1\n");
        run({"openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out",
             cert, "-days", "2", "-extfile", ext});
        ca_ = ca;
        server_ = std::make_unique<quarn::test::ChildProcess>(std::vector<std::string>{
            "python3", std::string(QUARN_SYNTAX_TEST_DIR) + "/https_mirror.py", root.string(), cert, key});
        // The server reports its port in a line: "port 40123" has its space at index 4, so
        // substr(5) yields "40123". Without such a line `url_` stays empty, which SetUp turns into
        // a fatal failure.
        const auto line = server_->wait_for_line("port ");
        EXPECT_TRUE(line) << server_->transcript();
        if (line) url_ = "https://127.0.0.1:" + line->substr(line->find(' ') + 1);
    }
    const std::string& url() const { return url_; }
    const fs::path& ca() const { return ca_; }

private:
    fs::path dir_;
    fs::path ca_;
    std::string url_;
    std::unique_ptr<quarn::test::ChildProcess> server_;
};

// Each test gets its own copy of the built json bundle to serve, so it can spoil the mirror
// without touching the build's grammars.
class BundlesTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(mirror_root_);
        fs::copy(test::build_grammars() / "json", mirror_root_ / "json", fs::copy_options::recursive);
        mirror_ = std::make_unique<Mirror>(mirror_root_);
        ASSERT_FALSE(mirror_->url().empty());
    }

    // Declared first because `mirror_root_` is built from it; it is also destroyed last, after the
    // mirror's server.
    quarn::test::TempDir dir_;
    fs::path mirror_root_ = dir_ / "mirror" / "root";
    std::unique_ptr<Mirror> mirror_;
};

TEST_F(BundlesTest, CleanDownloadFillsThePrivateCache) {
    GrammarBundles bundles(builtin_bundles());
    bundles.set_source(mirror_->url());
    bundles.set_ca_file(mirror_->ca());
    const fs::path cache = dir_ / "cache";
    ASSERT_TRUE(bundles.set_cache_dir(cache));
    // The name is given twice on purpose: a duplicate counts as one fetched bundle.
    const auto fetched = bundles.download({"json", "json"});
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(*fetched, 1u);
    EXPECT_EQ(mode_of(cache), 0700u);
    EXPECT_EQ(mode_of(cache / "json"), 0700u);
    for (const char* f : {"libtree-sitter-json.so", "highlights.scm", "injections.scm"}) {
        EXPECT_EQ(mode_of(cache / "json" / f), 0600u) << f;
    }
    EXPECT_EQ(bundles.downloaded_names(), std::vector<std::string>{"json"});
    EXPECT_TRUE(bundles.grammar("json"));
    EXPECT_TRUE(bundles.highlights_query("json"));
    // Cached bundles are not fetched again.
    EXPECT_EQ(bundles.download({"json"}).value_or(99), 0u);
    EXPECT_FALSE(bundles.download({"no-such-language"}));
}

TEST_F(BundlesTest, BadBundlesLeaveTheLanguageUncolouredAndTheCacheEmpty) {
    const fs::path lib = mirror_root_ / "json" / "libtree-sitter-json.so";
    const fs::path hl = mirror_root_ / "json" / "highlights.scm";
    // Read before any case runs, so each spoiled file derives from intact bytes.
    const std::string good_lib = read(lib), good_hl = read(hl);
    struct Case {
        const char* what;
        std::function<void()> spoil;
        const char* error;
    };
    const Case cases[] = {
        {"404", [&] { fs::remove(mirror_root_ / "json" / "injections.scm"); }, "404"},
        {"truncated", [&] { write(lib, good_lib.substr(0, good_lib.size() / 2)); },
         "does not match its digest"},
        {"flipped byte",
         [&] {
             std::string bad = good_hl;
             // Flipping one bit keeps the size the same, so a length check alone would not notice
             // it.
             bad[bad.size() / 2] ^= 0x01;
             write(hl, bad);
         },
         "does not match its digest"},
    };
    // request_parse takes no bundles object, so the test sets up the shared instance. Source and
    // CA hold for all cases; only the cache folder changes.
    auto& bundles = GrammarBundles::instance();
    bundles.set_source(mirror_->url());
    bundles.set_ca_file(mirror_->ca());
    int n = 0;
    for (const auto& c : cases) {
        // The old tree has to go first: without an overwrite option, fs::copy fails on files that
        // already exist.
        fs::remove_all(mirror_root_ / "json");
        fs::copy(test::build_grammars() / "json", mirror_root_ / "json", fs::copy_options::recursive);
        c.spoil();
        // A new folder per case (cache0, cache1, cache2) keeps the emptiness check below from
        // seeing another case's files.
        const fs::path cache = dir_ / ("cache" + std::to_string(n++));
        ASSERT_TRUE(bundles.set_cache_dir(cache));
        test::LogCapture log;
        const HighlightKey k{core::SessionId::new_random(), "x.json"};
        request_parse(k, "x.json", "{\"a\": 1}");
        std::vector<HighlightResult> got;
        const HighlightKey keys[] = {k};
        // The two answers may arrive in separate drains, so they are gathered across polls. The
        // size is asserted afterwards, before indexing, in case the wait ended early.
        quarn::test::poll_until([&] {
            for (auto& r : drain_highlight_results_for(keys))
                got.push_back(std::move(r));
            return got.size() >= 2;
        });
        ASSERT_EQ(got.size(), 2u) << c.what;
        EXPECT_TRUE(std::holds_alternative<ParserPending>(got[0].data)) << c.what;
        EXPECT_TRUE(std::holds_alternative<Unavailable>(got[1].data)) << c.what;
        EXPECT_TRUE(log.contains("worker: parser download failed for 'json'")) << c.what;
        EXPECT_TRUE(log.contains(c.error)) << c.what;
        EXPECT_TRUE(fs::is_empty(cache)) << c.what;
    }
}

TEST_F(BundlesTest, ACachedLibraryChangedAfterwardsIsRefused) {
    // The downloading object lives only in the inner block, so the later one has to load the
    // library from the changed file.
    const fs::path cache = dir_ / "cache";
    {
        GrammarBundles bundles(builtin_bundles());
        bundles.set_source(mirror_->url());
        bundles.set_ca_file(mirror_->ca());
        ASSERT_TRUE(bundles.set_cache_dir(cache));
        ASSERT_TRUE(bundles.download({"json"}));
    }
    const fs::path lib = cache / "json" / "libtree-sitter-json.so";
    std::string bytes = read(lib);
    bytes[bytes.size() - 1] ^= 0x40;
    write(lib, bytes);
    // No source is set here: the cache folder is still accepted, and the refusal comes only when
    // the grammar is asked for.
    GrammarBundles later(builtin_bundles());
    ASSERT_TRUE(later.set_cache_dir(cache));
    const auto grammar = later.grammar("json");
    ASSERT_FALSE(grammar);
    EXPECT_NE(grammar.error().find("does not match its digest"), std::string::npos) << grammar.error();
}

TEST(GrammarAbi, ALibraryOfAnOldAbiIsRefused) {
    quarn::test::TempDir dir;
    const fs::path folder = dir / "cache" / "json";
    fs::create_directories(folder);
    fs::copy_file(QUARN_ABI12_GRAMMAR, folder / "libtree-sitter-json.so");
    write(folder / "highlights.scm", "(string) @string\n");
    write(folder / "injections.scm", "\n");
    // The digests are taken from the very bytes placed in the cache, so the digest check passes
    // and the ABI check is reached. The query strings here must stay equal to those written above.
    GrammarBundles bundles({BundleInfo{"json", "tree_sitter_json", sha256_hex(read(QUARN_ABI12_GRAMMAR)),
                                       sha256_hex("(string) @string\n"), sha256_hex("\n")}});
    ASSERT_TRUE(bundles.set_cache_dir(dir / "cache"));
    const auto grammar = bundles.grammar("json");
    ASSERT_FALSE(grammar);
    EXPECT_NE(grammar.error().find("grammar ABI 12"), std::string::npos) << grammar.error();
}

}  // namespace
}  // namespace quarn::app::syntax
