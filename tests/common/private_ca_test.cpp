// The private CA: name normalisation, the certificates it issues as the openssl command line reads
// them, re-issuing over an expiring certificate, foreign CA key types, and a real TLS handshake.

#include "common/private_ca.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include "test_process.hpp"

using namespace quarn::common;
using quarn::test::run_process;
using quarn::test::TempDir;

namespace {

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

quarn::test::ProcessResult openssl(std::vector<std::string> args, const std::string& input = {}) {
    args.insert(args.begin(), "openssl");
    return run_process(args, input);
}

// A root and a server certificate in <dir>/certs.
struct IssuedCa {
    TempDir dir;
    std::filesystem::path ca_cert = dir / "certs/root-ca.pem";
    std::filesystem::path ca_key = dir / "certs/root-ca.key";
    std::filesystem::path cert = dir / "certs/server.pem";
    std::filesystem::path key = dir / "certs/server.key";

    explicit IssuedCa(const std::vector<std::string>& names = {"localhost", "127.0.0.1", "::1",
                                                               " Example.COM. "}) {
        auto root = generate_root_ca(ca_cert, ca_key);
        EXPECT_TRUE(root) << root.error();
        auto leaf = issue_leaf_certificate(ca_cert, ca_key, cert, key, names);
        EXPECT_TRUE(leaf) << leaf.error();
    }
};

}  // namespace

TEST(PrivateCa, NormalizesSubjectAlternativeNames) {
    const std::string label63(63, 'a'), label64(64, 'a');
    const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    const std::vector<std::pair<std::string, std::string>> accepted = {
        {"  Example.COM.  ", "example.com"},
        {"[::1]", "::1"},
        {"::1", "::1"},
        {"2001:DB8:0:0::1", "2001:db8::1"},
        {"[10.0.0.1]", "10.0.0.1"},
        {"192.168.001.1", "192.168.001.1"},  // leading zeros: a DNS name, not an address
        {"host-1.example..", "host-1.example"},
        {label63 + ".example", label63 + ".example"},
        {name253, name253},
        {"\xE3\x80\x80localhost\t", "localhost"},
    };
    for (const auto& [entry, normalized] : accepted) {
        auto r = normalize_san(entry);
        ASSERT_TRUE(r) << entry << ": " << r.error();
        EXPECT_EQ(*r, normalized) << entry;
    }
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"*.example.com", "Wildcard SAN entries are not supported"},
        {"0.0.0.0", "Unspecified IP addresses cannot be used as SAN entries"},
        {"[::]", "Unspecified IP addresses cannot be used as SAN entries"},
        {"   ", "SAN must not be empty"},
        {"", "SAN must not be empty"},
        {" a_b.example ", "Invalid DNS SAN entry: a_b.example"},
        {"-a.example", "Invalid DNS SAN entry: -a.example"},
        {"a-.example", "Invalid DNS SAN entry: a-.example"},
        {label64 + ".example", "Invalid DNS SAN entry: " + label64 + ".example"},
        {name253 + "c", "Invalid DNS SAN entry: " + name253 + "c"},
        {"a..example", "Invalid DNS SAN entry: a..example"},
        {".", "Invalid DNS SAN entry: ."},
        {"b\xC3\xBC"
         "cher.example",
         "Invalid DNS SAN entry: b\xC3\xBC"
         "cher.example"},
    };
    for (const auto& [entry, error] : refused) {
        auto r = normalize_san(entry);
        ASSERT_FALSE(r) << entry << " gave " << *r;
        EXPECT_EQ(r.error(), error);
    }

    auto list = normalize_sans({"b.example", "A.example", "b.example"});
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, (std::vector<std::string>{"a.example", "b.example"}));
    EXPECT_TRUE(normalize_sans({})->empty());
    EXPECT_EQ(normalize_sans({"ok.example", "*.x", " "}).error(), "Wildcard SAN entries are not supported");
}

TEST(PrivateCa, FormatsTimestampsInRfc3339) {
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "1970-01-01T00:00:00+00:00"},
        {-1, "1969-12-31T23:59:59+00:00"},
        {951782400, "2000-02-29T00:00:00+00:00"},
        {1700000000, "2023-11-14T22:13:20+00:00"},
        {-62167219200, "0000-01-01T00:00:00+00:00"},
        {253402300799, "9999-12-31T23:59:59+00:00"},
        {-62167219201, ""},
        {253402300800, ""},
    };
    for (const auto& [secs, text] : cases)
        EXPECT_EQ(format_timestamp(secs), text) << secs;
}

TEST(PrivateCa, IssuesCertificatesThatOpensslAccepts) {
    IssuedCa ca;
    EXPECT_EQ(mode_of(ca.dir / "certs"), 0700u);
    EXPECT_EQ(mode_of(ca.ca_key), 0600u);
    EXPECT_EQ(mode_of(ca.key), 0600u);
    EXPECT_EQ(mode_of(ca.ca_cert), 0644u);
    EXPECT_EQ(slurp(ca.key).rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);  // PKCS#8
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(ca.dir / "certs"), {}),
              4);  // no temporary files

    auto root_text = openssl({"x509", "-in", ca.ca_cert.string(), "-noout", "-text"});
    ASSERT_EQ(root_text.exit_code, 0) << root_text.err;
    for (const char* expected :
         {"Subject: CN = Ostrel Terminal Root CA", "Issuer: CN = Ostrel Terminal Root CA", "id-ecPublicKey",
          "prime256v1", "ecdsa-with-SHA256", "CA:TRUE", "Certificate Sign, CRL Sign"}) {
        EXPECT_NE(root_text.out.find(expected), std::string::npos) << expected;
    }

    auto leaf_text = openssl({"x509", "-in", ca.cert.string(), "-noout", "-text"});
    ASSERT_EQ(leaf_text.exit_code, 0);
    for (const char* expected :
         {"Subject: CN = Ostrel Terminal", "Issuer: CN = Ostrel Terminal Root CA", "prime256v1", "CA:FALSE",
          "Digital Signature", "TLS Web Server Authentication",
          "IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1, DNS:example.com, DNS:localhost"}) {
        EXPECT_NE(leaf_text.out.find(expected), std::string::npos) << expected << "\n" << leaf_text.out;
    }

    for (const auto& check : std::vector<std::vector<std::string>>{
             {"-purpose", "sslserver"}, {"-verify_hostname", "localhost"}, {"-verify_ip", "::1"}}) {
        std::vector<std::string> args = {"verify", "-CAfile", ca.ca_cert.string()};
        args.insert(args.end(), check.begin(), check.end());
        args.push_back(ca.cert.string());
        auto verified = openssl(args);
        EXPECT_EQ(verified.exit_code, 0) << check[0] << ": " << verified.out << verified.err;
    }
    auto wrong_host = openssl(
        {"verify", "-CAfile", ca.ca_cert.string(), "-verify_hostname", "other.example", ca.cert.string()});
    EXPECT_NE(wrong_host.exit_code, 0);

    // The server key belongs to the server certificate.
    auto cert_pub = openssl({"x509", "-in", ca.cert.string(), "-noout", "-pubkey"});
    auto key_pub = openssl({"pkey", "-in", ca.key.string(), "-pubout"});
    EXPECT_EQ(cert_pub.out, key_pub.out);
}

TEST(PrivateCa, SummarizesCertificates) {
    IssuedCa ca;
    const std::int64_t now = std::time(nullptr);
    auto leaf = certificate_info(ca.cert);
    ASSERT_TRUE(leaf) << leaf.error();
    EXPECT_EQ(leaf->subject, "CN=Ostrel Terminal");
    EXPECT_EQ(leaf->sans, (std::vector<std::string>{"127.0.0.1", "::1", "example.com", "localhost"}));
    EXPECT_FALSE(leaf->is_ca);
    EXPECT_EQ(leaf->not_after_unix - leaf->not_before_unix, 91 * 86400);
    EXPECT_NEAR(static_cast<double>(leaf->not_after_unix), static_cast<double>(now + 90 * 86400), 120.0);
    EXPECT_EQ(leaf->not_after, format_timestamp(leaf->not_after_unix));
    EXPECT_EQ(leaf->not_before.size(), 25u);

    auto fp = openssl({"x509", "-in", ca.cert.string(), "-noout", "-fingerprint", "-sha256"});
    ASSERT_EQ(leaf->fingerprint_sha256.size(), 95u);
    EXPECT_NE(fp.out.find("=" + leaf->fingerprint_sha256), std::string::npos) << fp.out;

    auto root = certificate_info(ca.ca_cert);
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->is_ca);
    EXPECT_TRUE(root->sans.empty());
    EXPECT_EQ(root->subject, "CN=Ostrel Terminal Root CA");
    EXPECT_EQ(root->not_after_unix - root->not_before_unix, 3651 * 86400);

    // Multi-valued names and unknown attributes, as another issuer may write them.
    TempDir dir;
    auto made = openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                         "-keyout", (dir / "k.pem").string(), "-out", (dir / "c.pem").string(), "-days", "1",
                         "-multivalue-rdn", "-subj", "/DC=org/O=Acme/CN=a+OU=b"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    auto other = certificate_info(dir / "c.pem");
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(other->subject, "DC=org, O=Acme, CN=a + OU=b");
}

TEST(PrivateCa, KeepsAnExistingRootAndRefusesAnUnreadableOne) {
    IssuedCa ca;
    const std::string cert = slurp(ca.ca_cert), key = slurp(ca.ca_key);
    ASSERT_TRUE(generate_root_ca(ca.ca_cert, ca.ca_key));
    EXPECT_EQ(slurp(ca.ca_cert), cert);
    EXPECT_EQ(slurp(ca.ca_key), key);

    std::ofstream(ca.ca_cert) << "not a certificate";
    auto r = generate_root_ca(ca.ca_cert, ca.ca_key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "missing BEGIN tag");
    EXPECT_EQ(slurp(ca.ca_cert), "not a certificate");
    EXPECT_EQ(slurp(ca.ca_key), key);

    // Either file missing: a new root.
    std::filesystem::remove(ca.ca_key);
    ASSERT_TRUE(generate_root_ca(ca.ca_cert, ca.ca_key));
    EXPECT_NE(slurp(ca.ca_cert), cert);
    EXPECT_TRUE(certificate_info(ca.ca_cert)->is_ca);
}

TEST(PrivateCa, ReissuesOverACertificateNearItsEnd) {
    IssuedCa ca;
    // A server certificate with 10 days left, signed by the same root outside our code.
    auto csr = openssl({"req", "-new", "-key", ca.key.string(), "-subj", "/CN=Ostrel Terminal"});
    ASSERT_EQ(csr.exit_code, 0) << csr.err;
    auto signed_cert = openssl({"x509", "-req", "-CA", ca.ca_cert.string(), "-CAkey", ca.ca_key.string(),
                                "-CAcreateserial", "-days", "10", "-out", ca.cert.string()},
                               csr.out);
    ASSERT_EQ(signed_cert.exit_code, 0) << signed_cert.err;
    const std::int64_t now = std::time(nullptr);
    auto expiring = certificate_info(ca.cert);
    ASSERT_TRUE(expiring);
    EXPECT_LT(expiring->not_after_unix, now + 30 * 86400);

    const std::string old_key = slurp(ca.key);
    const std::string root = slurp(ca.ca_cert);
    ASSERT_TRUE(issue_leaf_certificate(ca.ca_cert, ca.ca_key, ca.cert, ca.key, {"localhost"}));
    auto renewed = certificate_info(ca.cert);
    ASSERT_TRUE(renewed);
    EXPECT_GT(renewed->not_after_unix, now + 89 * 86400);
    EXPECT_NE(renewed->fingerprint_sha256, expiring->fingerprint_sha256);
    EXPECT_EQ(renewed->sans, std::vector<std::string>{"localhost"});
    EXPECT_NE(slurp(ca.key), old_key);  // a new key for every certificate
    EXPECT_EQ(slurp(ca.ca_cert), root);
    EXPECT_EQ(openssl({"verify", "-CAfile", ca.ca_cert.string(), ca.cert.string()}).exit_code, 0);
}

TEST(PrivateCa, SignsWithForeignCaKeyTypes) {
    for (const std::vector<std::string>& key_args :
         {std::vector<std::string>{"-newkey", "ed25519"},
          std::vector<std::string>{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-384"}}) {
        SCOPED_TRACE(key_args[1]);
        TempDir dir;
        std::vector<std::string> args = {"req",
                                         "-x509",
                                         "-nodes",
                                         "-days",
                                         "30",
                                         "-subj",
                                         "/CN=Imported CA",
                                         "-addext",
                                         "basicConstraints=critical,CA:TRUE",
                                         "-addext",
                                         "keyUsage=critical,keyCertSign",
                                         "-keyout",
                                         (dir / "ca.key").string(),
                                         "-out",
                                         (dir / "ca.pem").string()};
        args.insert(args.begin() + 1, key_args.begin(), key_args.end());
        auto made = openssl(args);
        ASSERT_EQ(made.exit_code, 0) << made.err;
        auto issued = issue_leaf_certificate(dir / "ca.pem", dir / "ca.key", dir / "s.pem", dir / "s.key",
                                             {"host.lan"});
        ASSERT_TRUE(issued) << issued.error();
        auto verified = openssl({"verify", "-CAfile", (dir / "ca.pem").string(), (dir / "s.pem").string()});
        EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
        auto text = openssl({"x509", "-in", (dir / "s.pem").string(), "-noout", "-issuer"});
        EXPECT_NE(text.out.find("CN = Imported CA"), std::string::npos) << text.out;
    }
}

TEST(PrivateCa, ReportsIssuingErrors) {
    IssuedCa ca;
    EXPECT_EQ(issue_leaf_certificate(ca.ca_cert, ca.ca_key, ca.cert, ca.key, {" "}).error(),
              "SAN must not be empty");
    EXPECT_EQ(issue_leaf_certificate(ca.ca_cert, ca.ca_key, ca.cert, ca.key, {}).error(),
              "At least one SAN is required");

    auto missing = issue_leaf_certificate(ca.ca_cert, ca.dir / "nope.key", ca.cert, ca.key, {"localhost"});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("Failed to read"), std::string::npos);

    std::ofstream(ca.dir / "bad.key") << "-----BEGIN PRIVATE KEY-----\nAAEC\n-----END EC PRIVATE KEY-----\n";
    EXPECT_EQ(issue_leaf_certificate(ca.ca_cert, ca.dir / "bad.key", ca.cert, ca.key, {"localhost"}).error(),
              "mismatching BEGIN (\"PRIVATE KEY\") and END (\"EC PRIVATE KEY\") tags");
    // A CA certificate file that holds only a key.
    EXPECT_FALSE(issue_leaf_certificate(ca.ca_key, ca.ca_key, ca.cert, ca.key, {"localhost"}));
}

TEST(PrivateCa, BuildsTrustStoresFromPem) {
    IssuedCa ca;
    const std::string root = slurp(ca.ca_cert), leaf = slurp(ca.cert), key = slurp(ca.ca_key);
    auto one = root_certificates_from_pem(key + root);
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(one->certificate_count(), 1u);
    EXPECT_EQ(root_certificates_from_pem(root + leaf)->certificate_count(), 2u);
    EXPECT_EQ(root_certificates_from_pem(key).error(), "The CA PEM does not contain a certificate");
    EXPECT_EQ(root_certificates_from_pem("").error(), "The CA PEM does not contain a certificate");
    EXPECT_FALSE(
        root_certificates_from_pem("-----BEGIN CERTIFICATE-----\nAAEC\n-----END CERTIFICATE-----\n"));
}

TEST(PrivateCa, ServerCertificateCompletesARealTlsHandshake) {
    IssuedCa ca;
    quarn::test::ChildProcess server({"openssl", "s_server", "-www", "-accept", "127.0.0.1:0", "-naccept",
                                      "2", "-cert", ca.cert.string(), "-key", ca.key.string()});
    auto accept = server.wait_for_line("ACCEPT");
    ASSERT_TRUE(accept) << "openssl s_server did not start";
    const std::string port = accept->substr(accept->rfind(':') + 1);

    auto client = [&](const std::string& host) {
        return openssl({"s_client", "-connect", "127.0.0.1:" + port, "-CAfile", ca.ca_cert.string(),
                        "-verify_return_error", "-verify_hostname", host, "-brief"});
    };
    auto good = client("localhost");
    EXPECT_EQ(good.exit_code, 0) << good.out << good.err;
    EXPECT_NE(good.err.find("Verification: OK"), std::string::npos) << good.err;
    auto bad = client("other.example");
    EXPECT_NE(bad.exit_code, 0);
}
