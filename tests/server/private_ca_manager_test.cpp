#include <gtest/gtest.h>

#include <atomic>

#include "common/private_ca.hpp"
#include "process_fixtures/support.hpp"
#include "server/private_ca.hpp"

namespace quarn::server {
namespace {

constexpr std::int64_t kDay = 86'400;

std::int64_t wall_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A manager over a temporary folder whose clock and machine addresses the test moves.
struct Fixture {
    test::TempDir dir;
    std::shared_ptr<std::atomic<std::int64_t>> offset = std::make_shared<std::atomic<std::int64_t>>(0);
    std::shared_ptr<std::vector<std::string>> addresses =
        std::make_shared<std::vector<std::string>>(std::vector<std::string>{"localhost", "127.0.0.1", "::1"});

    std::unique_ptr<PrivateCaManager> manager() const {
        PrivateCaManager::Options options;
        options.now = [offset = offset] { return wall_now() + offset->load(); };
        options.automatic_sans = [addresses = addresses] { return *addresses; };
        return std::make_unique<PrivateCaManager>(PrivateCaManager::paths_in(dir.path()), options);
    }
    std::string server_cert() const { return test::read_text(dir / "server.crt"); }
    std::vector<std::string> server_sans() const {
        return common::certificate_info(dir / "server.crt")->sans;
    }
};

TEST(PrivateCaManager, IssuesOnceAndReusesAFittingCertificateOnTheNextStart) {
    Fixture f;
    auto first = f.manager();
    EXPECT_FALSE(first->current_identity());
    ASSERT_TRUE(first->ensure_certificate({}));
    const std::string issued = f.server_cert();
    ASSERT_FALSE(issued.empty());
    ASSERT_TRUE(first->current_identity());
    EXPECT_EQ(first->current_identity()->fingerprint_sha256(),
              common::certificate_info(f.dir / "server.crt")->fingerprint_sha256);

    auto second = f.manager();  // a restart
    ASSERT_TRUE(second->ensure_certificate({}));
    EXPECT_EQ(f.server_cert(), issued);
    EXPECT_EQ(second->current_identity()->fingerprint_sha256(),
              first->current_identity()->fingerprint_sha256());
    EXPECT_FALSE(second->last_error());
}

TEST(PrivateCaManager, ReissuesWhenNamesChangeOrExpiryNears) {
    Fixture f;
    auto manager = f.manager();
    ASSERT_TRUE(manager->ensure_certificate({}));
    std::string current = f.server_cert();

    // Server certificates run 90 days: 59 days on, 31 are left (kept); 61 days on, 29 (reissued).
    f.offset->store(59 * kDay);
    ASSERT_TRUE(manager->ensure_certificate({}));
    EXPECT_EQ(f.server_cert(), current);
    f.offset->store(61 * kDay);
    ASSERT_TRUE(manager->ensure_certificate({}));
    EXPECT_NE(f.server_cert(), current);
    current = f.server_cert();
    f.offset->store(0);

    f.addresses->push_back("192.0.2.77");  // a new interface address appears
    ASSERT_TRUE(manager->ensure_certificate({}));
    EXPECT_NE(f.server_cert(), current);
    auto sans = f.server_sans();
    EXPECT_NE(std::find(sans.begin(), sans.end(), "192.0.2.77"), sans.end());
    current = f.server_cert();

    ASSERT_TRUE(manager->ensure_certificate({"Box.Example.NET."}));  // extra names, normalised
    sans = f.server_sans();
    EXPECT_NE(std::find(sans.begin(), sans.end(), "box.example.net"), sans.end());
    current = f.server_cert();
    ASSERT_TRUE(manager->ensure_certificate({"box.example.net"}));
    EXPECT_EQ(f.server_cert(), current) << "the same set of names";

    ASSERT_TRUE(manager->reissue_certificate({"box.example.net"}));
    EXPECT_NE(f.server_cert(), current) << "reissue always issues";
}

TEST(PrivateCaManager, ARemovedRootFileMeansANewServerCertificate) {
    for (const char* removed : {"root-ca.pem", "root-ca.key"}) {
        Fixture f;
        auto manager = f.manager();
        ASSERT_TRUE(manager->ensure_certificate({}));
        const std::string before = f.server_cert();
        std::filesystem::remove(f.dir / removed);
        ASSERT_TRUE(manager->ensure_certificate({}));
        EXPECT_NE(f.server_cert(), before) << removed;
    }
}

TEST(PrivateCaManager, ARejectedExtraNameFailsEveryCallAndKeepsTheOldIdentity) {
    Fixture f;
    test::LogCapture logs;
    auto manager = f.manager();
    ASSERT_TRUE(manager->ensure_certificate({}));
    const auto identity = manager->current_identity();
    for (int i = 0; i < 2; ++i) {
        auto outcome = manager->ensure_certificate({"*.example.net"});
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), "Wildcard SAN entries are not supported");
    }
    EXPECT_EQ(manager->last_error(), "Wildcard SAN entries are not supported");
    EXPECT_EQ(logs.count("Private CA certificate update failed: Wildcard SAN entries are not supported"), 2u);
    EXPECT_EQ(manager->current_identity(), identity);
    ASSERT_TRUE(manager->ensure_certificate({}));
    EXPECT_FALSE(manager->last_error()) << "a success clears the error";
}

TEST(PrivateCaManager, ReloadNeedsAPrivateKey) {
    Fixture f;
    auto manager = f.manager();
    ASSERT_TRUE(manager->ensure_certificate({}));
    const auto identity = manager->current_identity();
    std::ofstream(f.dir / "server.key") << "no key here\n";
    auto reloaded = manager->reload_identity();
    ASSERT_FALSE(reloaded);
    EXPECT_EQ(reloaded.error(), "Managed TLS private key is missing");
    EXPECT_EQ(manager->current_identity(), identity);
    EXPECT_EQ(manager->resolver().debug_string(), "ReloadableCertificate { cell: .. }");
}

TEST(AutomaticSans, NamesTheLoopbackAndEveryUsableAddressOnce) {
    const auto sans = automatic_sans();
    for (const char* name : {"localhost", "127.0.0.1", "::1"})
        EXPECT_NE(std::find(sans.begin(), sans.end(), name), sans.end()) << name;
    EXPECT_TRUE(std::is_sorted(sans.begin(), sans.end()));
    EXPECT_EQ(std::adjacent_find(sans.begin(), sans.end()), sans.end());
    for (const auto& san : sans) {
        EXPECT_FALSE(san.starts_with("127.") && san != "127.0.0.1") << san;
        EXPECT_FALSE(san.starts_with("ff")) << san;
        EXPECT_NE(san, "0.0.0.0");
        EXPECT_NE(san, "::");
    }
    auto combined = combined_sans({"localhost"}, {" Example.org ", "192.0.2.1", "localhost"});
    ASSERT_TRUE(combined);
    EXPECT_EQ(*combined, (std::vector<std::string>{"192.0.2.1", "example.org", "localhost"}));
    EXPECT_FALSE(combined_sans({"localhost"}, {"0.0.0.0"}));
}

}  // namespace
}  // namespace quarn::server
