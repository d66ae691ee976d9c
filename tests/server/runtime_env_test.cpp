/*
 * Exercises the helpers behind server start-up by calling them directly, with no server or async
 * runtime: values read from the environment, the lock that keeps a second server out, and the
 * wording and classification of peer addresses. The environment tests set process-wide variables
 * just before each read, so they rely on nothing else changing those variables meanwhile. The lock
 * tests work on real files in a temporary folder, and the log capture lets the TLS test count
 * warnings as well as results.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "process_fixtures/support.hpp"
#include "server/runtime/env.hpp"
#include "server/runtime/instance_lock.hpp"
#include "server/runtime/tcp.hpp"

namespace quarn::server::runtime {
namespace {

TEST(EnvPorts, ReadsOnlyAWholeDecimalPort) {
    // One leading plus is accepted but blanks are not, so nothing is trimmed here. 65535 is the
    // largest value 16 bits hold; 70000 must give no value rather than wrap round to 4464. Zero is
    // a real result, distinct from "no port".
    const struct {
        const char* value;
        std::optional<std::uint16_t> port;
    } cases[] = {{"8443", 8443},          {"+8443", 8443},         {"0", 0},
                 {"65535", 65535},        {" 8443", std::nullopt}, {"8443 ", std::nullopt},
                 {"70000", std::nullopt}, {"", std::nullopt},      {"84a3", std::nullopt},
                 {"-1", std::nullopt},    {"++1", std::nullopt}};
    for (const auto& c : cases) {
        ::setenv("QUARN_TEST_PORT", c.value, 1);
        EXPECT_EQ(read_env_u16("QUARN_TEST_PORT"), c.port) << '"' << c.value << '"';
    }
    ::unsetenv("QUARN_TEST_PORT");
    EXPECT_EQ(read_env_u16("QUARN_TEST_PORT"), std::nullopt);
    ::setenv("QUARN_TEST_PORT", "\xff\xfe", 1);
    EXPECT_EQ(read_env_u16("QUARN_TEST_PORT"), std::nullopt) << "not valid text";
}

TEST(EnvTlsPair, NeedsBothPathsAndWarnsAboutHalfAPair) {
    // Capturing starts before the first call so that the emptiness check further down covers the
    // full pair and the missing pair alike.
    test::LogCapture logs;
    EXPECT_EQ(normalize_tls_path("  /a/cert.pem \n"), "/a/cert.pem");
    EXPECT_EQ(normalize_tls_path(" \t "), std::nullopt);
    EXPECT_EQ(resolve_tls_pair("/c", "/k", "here"), (TlsPair{"/c", "/k"}));
    EXPECT_EQ(resolve_tls_pair(std::nullopt, std::nullopt, "here"), std::nullopt);
    EXPECT_TRUE(logs.lines().empty());
    // Half a pair gives the same result as no pair; the single warning is what tells them apart.
    // The third argument is the wording the warning uses for the source of the paths.
    EXPECT_EQ(resolve_tls_pair("/c", std::nullopt, "TLS_CERT_FILE and TLS_KEY_FILE"), std::nullopt);
    EXPECT_EQ(
        logs.count("Ignoring TLS configuration from TLS_CERT_FILE and TLS_KEY_FILE because both certificate "
                   "and private key paths are required."),
        1u);
}

TEST(InstanceLock, OneHolderAtATimeAndALeftoverFileIsReused) {
    test::TempDir dir;
    const std::string path = (dir.path() / "quarn-server.lock").string();
    InstanceLock first = acquire_instance_lock(path);
    ASSERT_TRUE(std::holds_alternative<HeldLock>(first));
    // flock belongs to the open file, so a second open in the same process contends like another server.
    EXPECT_TRUE(std::holds_alternative<LockHeldElsewhere>(acquire_instance_lock(path)));
    // Releasing gives up the lock but leaves the file, so the file's presence alone does not mean
    // that a server is running.
    std::get<HeldLock>(first).release();
    EXPECT_TRUE(std::filesystem::exists(path)) << "the lock file stays for the next run";
    InstanceLock again = acquire_instance_lock(path);
    EXPECT_TRUE(std::holds_alternative<HeldLock>(again));

    // The parent folder does not exist and is not created, so the open itself fails. That must
    // come back as an error, not as a lock held by another server.
    const auto error = acquire_instance_lock((dir.path() / "missing" / "x.lock").string());
    ASSERT_TRUE(std::holds_alternative<LockError>(error));
    EXPECT_EQ(std::get<LockError>(error).message, "file open or create error");
}

TEST(InstanceLock, LockPathIsUnderTheHomeFolder) {
    test::TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    // Asking for the name also creates the folder, which is why the directory check comes after
    // this call.
    EXPECT_EQ(singleton_instance_name(), (home.path() / ".ostrelterminal" / "quarn-server.lock").string());
    EXPECT_TRUE(std::filesystem::is_directory(home.path() / ".ostrelterminal"));
}

// The family flag is stored as given and not worked out from the text, so each caller has to pass
// one that matches the address.
PeerAddress peer(const char* ip, std::uint16_t port, bool v6) {
    PeerAddress p;
    p.ip = ip;
    p.port = port;
    p.is_v6 = v6;
    return p;
}

TEST(PeerAddresses, OnlyLoopbackCountsAsLocal) {
    struct Case {
        PeerAddress peer;
        bool loopback;
        std::string text;
    };
    const std::vector<Case> cases = {
        {peer("127.0.0.1", 5000, false), true, "127.0.0.1:5000"},
        {peer("127.3.2.1", 1, false), true, "127.3.2.1:1"},
        {peer("::1", 5000, true), true, "[::1]:5000"},
        {peer("::ffff:127.0.0.1", 7, true), true, "[::ffff:127.0.0.1]:7"},
        {peer("192.0.2.2", 5000, false), false, "192.0.2.2:5000"},
        {peer("fd00::2", 5000, true), false, "[fd00::2]:5000"},
        {peer("::ffff:192.0.2.2", 7, true), false, "[::ffff:192.0.2.2]:7"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.peer.is_loopback(), c.loopback) << c.text;
        EXPECT_EQ(c.peer.to_string(), c.text);
    }
}

}  // namespace
}  // namespace quarn::server::runtime
