// The PEM reader: round trips, headers and line endings, and its error texts.

#include "common/pem.hpp"

#include <gtest/gtest.h>

using namespace quarn::common;

TEST(Pem, ReadsBlocksWithHeadersAndAnyLineEnding) {
    const std::vector<std::uint8_t> data = {0x30, 0x82, 0x01, 0x00, 0xFF, 0x10, 0x20};
    const std::string encoded = encode_pem("CERTIFICATE", data);
    auto one = parse_pem(encoded);
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(one->label, "CERTIFICATE");
    EXPECT_EQ(one->contents, data);

    std::string crlf;
    for (char c : encoded) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    EXPECT_EQ(parse_pem(crlf)->contents, data);

    const std::string with_headers =
        "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\nAAEC\n"
        "-----END RSA PRIVATE KEY-----\n";
    EXPECT_EQ(parse_pem(with_headers)->contents, (std::vector<std::uint8_t>{0, 1, 2}));

    auto many = parse_pem_many("leading text\n" + encoded + "between\n" +
                               encode_pem("PRIVATE KEY", {1, 2, 3}) + "end");
    ASSERT_TRUE(many);
    ASSERT_EQ(many->size(), 2u);
    EXPECT_EQ((*many)[1].label, "PRIVATE KEY");
    EXPECT_TRUE(parse_pem_many("no blocks at all")->empty());
}

TEST(Pem, ReportsMalformedText) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"just text", "missing BEGIN tag"},
        {"-----BEGIN CERTIFICATE-----\nAAEC\n", "missing END tag"},
        {"-----BEGIN CERTIFICATE-----\nAAEC\n-----END PRIVATE KEY-----\n",
         "mismatching BEGIN (\"CERTIFICATE\") and END (\"PRIVATE KEY\") tags"},
        {"-----BEGIN CERTIFICATE-----\n\n-----END CERTIFICATE-----\n", "missing data"},
        {"-----BEGIN CERTIFICATE-----\nAA!C\n-----END CERTIFICATE-----\n", "invalid data: "},
        {"-----BEGIN CERTIFICATE-----\nAAE\n-----END CERTIFICATE-----\n", "invalid data: "},
        {"-----BEGIN CERTIFICATE-----\nAAEC\nKey: value\n-----END CERTIFICATE-----\n",
         "invalid header: Key: value"},
        {"-----BEGIN \xFF\xFE-----\nAAEC\n-----END \xFF\xFE-----\n", "invalid utf-8 value: "},
    };
    for (const auto& [text, error] : cases) {
        auto r = parse_pem(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().substr(0, error.size()), error) << text;
        EXPECT_FALSE(parse_pem_many(text).has_value() && text != "just text") << text;
    }
}
