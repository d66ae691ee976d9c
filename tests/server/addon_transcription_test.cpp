// The transcription executor: WAV and form encoding, the script's envelope, and uploads to a speech
// stand-in in python3 over HTTPS whose certificate key the test pins (addon_fixtures/speech_receiver.py
// reads each upload with Python's own multipart parser; sox and ffprobe read the WAV it kept).

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <boost/json.hpp>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>

#include "addon_test_support.hpp"
#include "process_fixtures/support.hpp"
#include "server/addon/host.hpp"
#include "server/addon/http_client.hpp"
#include "server/addon/multipart.hpp"
#include "server/addon/transcription.hpp"
#include "server/addon/wav.hpp"

namespace addon = quarn::server::addon;
namespace fs = std::filesystem;
using quarn::test::TempHome;
using quarn::test::write_file;

namespace {

// Reads two bytes with the low one first. The unsigned char casts matter: where char is signed, a
// byte such as 0xFF would widen to -1 and its sign bits would swamp the other half. Bytes 01 80
// give 0x8001, 32769. The caller must keep at + 1 inside the string.
std::uint16_t u16_at(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      static_cast<unsigned char>(bytes[at + 1]) << 8);
}

// Joins two u16_at halves, low half first, and widens the upper one before the shift so the
// arithmetic stays unsigned. Bytes 80 3E 00 00 give 0x00003E80, 16000.
std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
    return u16_at(bytes, at) | static_cast<std::uint32_t>(u16_at(bytes, at + 2)) << 16;
}

// write_wav gets only a start pointer and no length, so the buffer must already have the size that
// wav_size gives for the same sample count. Three samples need 44 + 3 * 2 = 50 bytes.
std::string wav_of(const std::vector<float>& samples) {
    std::string bytes(addon::wav_size(samples.size()), '\0');
    addon::write_wav(samples, reinterpret_cast<std::uint8_t*>(bytes.data()));
    return bytes;
}

// A self-signed certificate and key in `dir`, and the SHA-256 of its public key.
addon::PublicKeyPin make_certificate(const fs::path& dir, const std::string& name) {
    // Needs the openssl program on the PATH. With -nodes the key is stored without a passphrase,
    // and -subj answers the name questions, so neither this call nor the receiver that loads the
    // key waits for input.
    auto made = quarn::test::run_process({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                          "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                                          "/CN=speech", "-keyout", (dir / (name + ".key")).string(), "-out",
                                          (dir / (name + ".crt")).string()});
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
    // function returns one. After a failed run the missing file leaves cert null and the early
    // return below ends the function.
    EXPECT_EQ(made.exit_code, 0) << made.err;
    addon::PublicKeyPin pin{};
    FILE* file = std::fopen((dir / (name + ".crt")).c_str(), "r");
    X509* cert = file ? PEM_read_X509(file, nullptr, nullptr, nullptr) : nullptr;
    if (file) std::fclose(file);
    if (!cert) return pin;
    unsigned char* der = nullptr;
    // Encodes the whole public key structure, algorithm included, not just the key bits, so the
    // pin is a hash over that encoding. A null der makes OpenSSL allocate the buffer, which is why
    // it is released with OPENSSL_free. The X509_PUBKEY belongs to cert and is not freed
    // separately.
    const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    SHA256(der, static_cast<std::size_t>(length), pin.data());
    OPENSSL_free(der);
    X509_free(cert);
    return pin;
}

// The speech stand-in on 127.0.0.1 with the certificate `name`.
class SpeechReceiver {
public:
    // Starts python3 and returns only once the receiver has announced its port, so requests can
    // follow at once. The certificate and key files must exist in `dir` before this; uploads are
    // kept in the same folder.
    SpeechReceiver(const fs::path& dir, const std::string& name)
        : process_({"python3", (quarn::test::kAddonFixtures / "speech_receiver.py").string(), "--cert",
                    (dir / (name + ".crt")).string(), "--key", (dir / (name + ".key")).string(), "--dir",
                    dir.string()}) {
        auto line = process_.wait_for_line("speech receiver listening on ");
        if (!line) throw std::runtime_error("the speech receiver did not start: " + process_.transcript());
        // The port is the last word of the announcement: a line ending in "on 40123" yields 40123.
        // The receiver picks the number, so nothing here may assume a fixed port.
        port_ = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(' ') + 1)));
    }
    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(port_) + path;
    }

    // Sets what the receiver answers to an upload, so it has to be called before the transcription
    // it is meant for. With `hang` the caller is left waiting, which the timeout test uses.
    void respond(const std::string& body, int status = 200, bool hang = false) {
        control("/__respond", boost::json::serialize(
                                  boost::json::object{{"body", body}, {"status", status}, {"hang", hang}}));
    }
    // Returns the array by value. Code that takes an element from the result must copy it or
    // finish with it in the same statement, because the array is a temporary there. Tests read
    // back() for their latest upload.
    boost::json::array uploads() {
        return boost::json::parse(control("/__requests", std::nullopt)).as_array();
    }

private:
    // Steering requests use the same TLS port and the same send path as the uploads, so they too
    // succeed only while the matching pin is set. A test that swaps or drops the pin must do its
    // steering first. A failed send becomes an exception because the callers return plain values.
    std::string control(const std::string& path, std::optional<std::string> body) {
        addon::AddonHttpRequest request;
        request.method = body ? "POST" : "GET";
        request.url = url(path);
        request.body = std::move(body);
        auto response = addon::send_addon_request(request);
        if (!response) throw std::runtime_error(response.error().text);
        return response->body;
    }

    quarn::test::ChildProcess process_;
    std::uint16_t port_ = 0;
};

// An addon whose transcribe_descriptor returns its "envelope" setting; a header "x-audio" with an empty
// value is filled with the audio description and the options the script got.
constexpr const char* kEnvelopeAddon = R"(
function transcribe_descriptor(audio, options) {
  var envelope = JSON.parse(addon.get_config("envelope"));
  var headers = envelope.descriptor && envelope.descriptor.headers;
  if (headers && headers["x-audio"] === "") headers["x-audio"] = JSON.stringify([audio, options]);
  return JSON.stringify(envelope);
}
)";

// Each test gets its own home folder, certificates, receiver process and addon host, so recorded
// uploads and prepared answers do not carry over from one test to the next.
class Transcription : public ::testing::Test {
protected:
    // The order matters: the receiver is started with the certificate files, the pin needs the
    // port that the receiver announces, and the addon's two files are written before the host is
    // given their folder.
    void SetUp() override {
        pin = make_certificate(home.path(), "good");
        other_pin = make_certificate(home.path(), "other");
        receiver.emplace(home.path(), "good");
        // The pin is registered through a free function and not held by the fixture, so it
        // outlives the test unless TearDown removes it. Otherwise a later receiver that got the
        // same port with a new key would meet a stale pin.
        addon::pin_loopback_key("127.0.0.1", receiver->port(), pin);
        write_file(home.addons() / "voicet.json",
                   R"({"id": "voicet", "name": "V", "description": "d", "author": "a", "email": "e",
"date": "d", "type": "asr"})");
        write_file(home.addons() / "voicet.js", kEnvelopeAddon);
        host = addon::AddonHost::with_dir(home.addons());
    }
    // Runs before the members are destroyed, so the receiver still exists and can name its port.
    void TearDown() override { addon::forget_loopback_pin("127.0.0.1", receiver->port()); }

    // Hands `envelope` to the script as a setting, and the script returns it as its own result. A
    // test thus decides in C++ what the addon answers, without writing another script.
    quarn::expected<std::string, std::string> transcribe(const std::string& envelope,
                                                         const std::vector<float>& samples = {0.25f},
                                                         addon::TranscriptionOptions options = {}) {
        return addon::run_transcription(*host, "voicet", {{"envelope", envelope}}, samples, options);
    }
    std::string envelope_for(const std::string& url, const std::string& more = "") {
        return R"({"code":0,"descriptor":{"url":")" + url + "\"" + more + "}}";
    }

    // Declared first and therefore destroyed last: the receiver, which keeps its uploads in this
    // folder, is gone before the folder is removed.
    TempHome home;
    addon::PublicKeyPin pin{}, other_pin{};
    // Optional because it cannot be built until SetUp has written the certificate it serves.
    std::optional<SpeechReceiver> receiver;
    std::shared_ptr<addon::AddonHost> host;
};

}  // namespace

TEST(TranscriptionEncoding, WavSamplesAndHeader) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Samples are clamped to the range -1 to 1, scaled by 32767 and rounded: 0.5 * 32767 = 16383.5
    // becomes 16384, and -0.5 mirrors it. The lowest result is -32767, not -32768, and NaN turns
    // into silence.
    const std::pair<float, std::int16_t> samples[] = {{1.5f, 32767},    {-1.5f, -32767}, {nan, 0},
                                                      {0.5f, 16384},    {-0.5f, -16384}, {0.0f, 0},
                                                      {1.0f / 32767, 1}};
    for (const auto& [in, out] : samples)
        EXPECT_EQ(addon::pcm16_sample(in), out) << in;

    const std::string empty = wav_of({});
    ASSERT_EQ(empty.size(), 44u);
    EXPECT_EQ(empty.substr(0, 4), "RIFF");
    // This size leaves out the first 8 bytes of the file: 44 - 8 = 36 without samples. The size at
    // offset 40 counts sample bytes only, hence 0.
    EXPECT_EQ(u32_at(empty, 4), 36u);
    EXPECT_EQ(empty.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32_at(empty, 16), 16u);
    EXPECT_EQ(u16_at(empty, 20), 1u);
    EXPECT_EQ(u16_at(empty, 22), 1u);
    EXPECT_EQ(u32_at(empty, 24), 16000u);
    // Bytes per second: 16000 samples * 1 channel * 2 bytes. The two checks below are the same
    // figure for one frame, 2 bytes, and for one sample, 16 bits.
    EXPECT_EQ(u32_at(empty, 28), 32000u);
    EXPECT_EQ(u16_at(empty, 32), 2u);
    EXPECT_EQ(u16_at(empty, 34), 16u);
    EXPECT_EQ(empty.substr(36, 4), "data");
    EXPECT_EQ(u32_at(empty, 40), 0u);
    // Three samples add 6 bytes, so the sizes become 36 + 6 = 42 and 6, and the samples begin at
    // offset 44, two bytes apart.
    const std::string three = wav_of({1.5f, -1.5f, nan});
    EXPECT_EQ(u32_at(three, 4), 42u);
    EXPECT_EQ(u32_at(three, 40), 6u);
    EXPECT_EQ(u16_at(three, 44), 32767u);
    // u16_at returns an unsigned value, so the expected -32767 is cast and compared as 32769.
    EXPECT_EQ(u16_at(three, 46), static_cast<std::uint16_t>(-32767));

    const std::string boundary = addon::multipart_boundary();
    EXPECT_TRUE(boundary.starts_with("----ostrelsupervisor"));
    // The fixed prefix is 20 characters long, so the search starts at the generated part, which
    // may hold lowercase hex digits only.
    EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef", 20), std::string::npos) << boundary;
    // A fixed boundary makes the whole body predictable. The comparison goes by length, so the
    // zero bytes inside the WAV are compared as well.
    const std::string body = addon::wav_form_body(std::vector<float>{0.5f}, "B");
    EXPECT_EQ(body,
              "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n"
              "Content-Type: audio/wav\r\n\r\n" +
                  wav_of({0.5f}) + "\r\n--B--\r\n");
}

TEST(TranscriptionEncoding, Envelopes) {
    struct Case {
        std::string envelope;
        std::string error;  // empty: accepted
    };
    // The code must be a whole number: "0" as a string and 1.5 are both refused as missing. A
    // nonzero code is an error whatever its sign. The last case is accepted: its url is trimmed,
    // and the header and query entries that are not strings are dropped without an error.
    const Case cases[] = {
        {"nope", "addon return is not valid JSON: "},
        {"[1]", "addon return must be a JSON object"},
        {R"({"code":"0"})", "addon return missing numeric 'code'"},
        {R"({"code":1.5})", "addon return missing numeric 'code'"},
        {R"({"code":3})", "addon error (code=3): (addon reported an error with no message)"},
        {R"({"code":-2,"error":"no key"})", "addon error (code=-2): no key"},
        {R"({"code":0})", "addon return code=0 but missing 'descriptor'"},
        {R"({"code":0,"descriptor":"x"})", "descriptor must be a JSON object"},
        {R"({"code":0,"descriptor":{"url":"  "}})", "descriptor missing non-empty 'url'"},
        {R"({"code":0,"descriptor":{"url":7}})", "descriptor missing non-empty 'url'"},
        {R"({"code":0,"descriptor":{"url":" http://h/x ","headers":{"a":"1","n":2},"query":{"q":"v","o":{}},"response_text_path":"t"}})",
         ""},
    };
    for (const auto& c : cases) {
        auto read = addon::read_transcription_envelope(c.envelope);
        // An empty error marks an accepted envelope. The values checked in this branch belong to
        // the single accepted case, so another one needs the same descriptor or its own
        // expectations in Case.
        if (c.error.empty()) {
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(read->url, "http://h/x");
            EXPECT_EQ(read->headers, (std::map<std::string, std::string>{{"a", "1"}}));
            EXPECT_EQ(read->query, (std::map<std::string, std::string>{{"q", "v"}}));
            EXPECT_EQ(read->response_text_path, "t");
        } else {
            ASSERT_FALSE(read) << c.envelope;
            // Compared by prefix because the JSON parser's own message follows the first case's
            // text.
            EXPECT_TRUE(read.error().starts_with(c.error)) << read.error();
        }
    }
    // A body that is not JSON is itself the transcript. Once it is a JSON object, the key must be
    // present and hold a string, or the read fails.
    EXPECT_EQ(*addon::read_transcript("plain words", "text"), "plain words");
    EXPECT_EQ(*addon::read_transcript(R"({"t":"hi"})", "t"), "hi");
    EXPECT_EQ(addon::read_transcript(R"({"other":"hi"})", "text").error(), "response missing key 'text'");
    EXPECT_EQ(addon::read_transcript(R"({"text":5})", "text").error(), "response missing key 'text'");
}

TEST_F(Transcription, UploadAsThePeerReadsIt) {
    // One second of a 440 Hz tone at 16000 samples per second. The duration of 1 and the 32000
    // sample bytes expected below follow from this length.
    std::vector<float> tone(16000);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.5f * std::sin(2 * std::numbers::pi_v<float> * 440 * static_cast<float>(i) / 16000);
    auto text = transcribe(
        envelope_for(
            receiver->url("/v1/audio/transcriptions"),
            R"(,"headers":{"x-audio":"","authorization":"Bearer t","n":7},"query":{"language":"de"})"),
        tone);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "hello world");

    // auto copies the object out of the temporary array; a reference here would dangle after this
    // statement.
    const auto upload = receiver->uploads().back().as_object();
    EXPECT_EQ(upload.at("path"), "/v1/audio/transcriptions");
    EXPECT_EQ(upload.at("query").at("language").as_array()[0], "de");
    const auto& headers = upload.at("headers").as_object();
    EXPECT_TRUE(headers.at("content-type")
                    .as_string()
                    .starts_with("multipart/form-data; boundary=----ostrelsupervisor"));
    EXPECT_EQ(headers.at("authorization"), "Bearer t");
    EXPECT_FALSE(headers.contains("n"));  // a number is no header
    // Both sides are parsed, so spacing and key order do not matter. The second element is the
    // options object, empty because the test set no options.
    EXPECT_EQ(boost::json::parse(headers.at("x-audio").as_string()),
              boost::json::parse(
                  R"([{"duration_s":1,"filename":"audio.wav","mime":"audio/wav","sample_count":16000},{}])"));
    EXPECT_EQ(upload.at("multipart"), true);
    const auto& part = upload.at("parts").as_array().at(0).as_object();
    EXPECT_EQ(part.at("name"), "file");
    EXPECT_EQ(part.at("filename"), "audio.wav");
    EXPECT_EQ(part.at("content_type"), "audio/wav");
    EXPECT_EQ(part.at("size").as_int64(), 44 + 32000);

    // This is the path of the file the receiver kept, not its bytes. Two separate tools read it,
    // so the header is checked by more than the tests' own offsets.
    const std::string wav(upload.at("wav").as_string());
    auto sox = quarn::test::run_process({"sox", "--i", wav});
    ASSERT_EQ(sox.exit_code, 0) << sox.err;
    EXPECT_NE(sox.out.find("Channels       : 1"), std::string::npos) << sox.out;
    EXPECT_NE(sox.out.find("Sample Rate    : 16000"), std::string::npos) << sox.out;
    EXPECT_NE(sox.out.find("Precision      : 16-bit"), std::string::npos) << sox.out;
    // nw=1 drops ffprobe's section markers, which leaves exactly the three lines compared below.
    auto probe =
        quarn::test::run_process({"ffprobe", "-v", "error", "-show_entries",
                                  "stream=codec_name,sample_rate,channels", "-of", "default=nw=1", wav});
    ASSERT_EQ(probe.exit_code, 0) << probe.err;
    EXPECT_EQ(probe.out, "codec_name=pcm_s16le\nsample_rate=16000\nchannels=1\n");

    // No samples: a 44-byte file.
    ASSERT_TRUE(transcribe(envelope_for(receiver->url("/x")), {}));
    EXPECT_EQ(receiver->uploads().back().at("parts").as_array()[0].at("size").as_int64(), 44);
}

TEST_F(Transcription, OstrelVoiceDescribesTheLocalService) {
    const addon::ConfigMap config = {
        {"base_url", "https://localhost:" + std::to_string(receiver->port()) + "//"},
        {"access_token", "tok"},
        {"language", " fr "}};
    auto text = addon::run_transcription(*host, "ostrel-voice", config, std::vector<float>(160, 0.1f));
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "hello world");
    auto upload = receiver->uploads().back().as_object();
    EXPECT_EQ(upload.at("path"), "/v1/audio/transcriptions");
    EXPECT_EQ(upload.at("headers").at("authorization"), "Bearer tok");
    EXPECT_EQ(upload.at("query").at("language").as_array()[0], "fr");

    // "AUTO" in capitals counts as automatic, so no language is sent at all, and without an access
    // token there must be no authorization header.
    auto automatic = addon::run_transcription(*host, "ostrel-voice",
                                              {{"base_url", config.at("base_url")}, {"language", "AUTO"}},
                                              std::vector<float>(16));
    ASSERT_TRUE(automatic) << automatic.error();
    upload = receiver->uploads().back().as_object();
    EXPECT_TRUE(upload.at("query").as_object().empty());
    EXPECT_FALSE(upload.at("headers").as_object().contains("authorization"));
}

TEST_F(Transcription, DescriptorsAndAnswers) {
    struct Case {
        std::string name;
        std::string envelope;
        std::optional<std::pair<int, std::string>> answer;  // status and body the receiver gives
        std::string expected;                               // the transcript, or the error's start
        bool ok;
    };
    const std::string url = receiver->url("/t");
    // The first five cases fail before any upload reaches the receiver and so prepare no answer.
    // "missing text" and "another path" get the same body; only response_text_path differs, which
    // shows that the key defaults to "text".
    const Case cases[] = {
        {"ws",
         envelope_for("ws://127.0.0.1/x"),
         {},
         "WebSocket URL 'ws://127.0.0.1/x' is not supported by this HTTP request operation",
         false},
        {"wss", envelope_for("wss://h/x"), {}, "WebSocket URL 'wss://h/x' is not supported", false},
        {"ftp",
         envelope_for("ftp://h/x"),
         {},
         "unsupported request URL scheme 'ftp'; expected http, https, ws, or wss",
         false},
        {"unparsable", envelope_for("no scheme"), {}, "invalid request URL 'no scheme': ", false},
        {"code 3",
         R"({"code":3})",
         {},
         "addon error (code=3): (addon reported an error with no message)",
         false},
        {"plain text", envelope_for(url), std::pair{200, "just words"}, "just words", true},
        {"missing text", envelope_for(url), std::pair{200, R"({"transcript":"x"})"},
         "response missing key 'text'", false},
        {"another path", envelope_for(url, R"(,"response_text_path":"transcript")"),
         std::pair{200, R"({"transcript":"x"})"}, "x", true},
        {"status", envelope_for(url), std::pair{503, "busy"}, "HTTP 503", false},
    };
    for (const auto& c : cases) {
        // The answer must be in place before the upload on the next line asks for it.
        if (c.answer) receiver->respond(c.answer->second, c.answer->first);
        auto out = transcribe(c.envelope);
        EXPECT_EQ(out.has_value(), c.ok) << c.name << ": " << (out ? *out : out.error());
        EXPECT_TRUE((out ? *out : out.error()).starts_with(c.expected))
            << c.name << ": " << (out ? *out : out.error());
    }
    EXPECT_EQ(addon::run_transcription(*host, "missing", {}, {}).error(), "addon not found: missing");
}

TEST_F(Transcription, TransportFailuresAreReadable) {
    // Nothing listens on this port, so the connection is refused before TLS or a pin plays a part,
    // and the error names the connect phase.
    const std::uint16_t closed_port = quarn::test::free_port();
    const std::string refused_url = "https://127.0.0.1:" + std::to_string(closed_port) + "/t";
    auto refused = transcribe(envelope_for(refused_url));
    EXPECT_TRUE(refused.error().starts_with("for " + refused_url + " (connect) ")) << refused.error();

    // Sent while the right pin is still set, because this request passes the same key check as an
    // upload. The one-second timeout keeps the wait short.
    receiver->respond("", 200, /*hang=*/true);
    addon::TranscriptionOptions shortened;
    shortened.timeout = std::chrono::seconds(1);
    auto slow = transcribe(envelope_for(receiver->url("/t")), {0.1f}, shortened);
    EXPECT_NE(slow.error().find(" (timeout) "), std::string::npos) << slow.error();

    // Replaces the pin for this host and port while the receiver still presents the "good" key.
    // The new pin must count for the next call although earlier calls to the same port succeeded.
    addon::pin_loopback_key("127.0.0.1", receiver->port(), other_pin);
    auto mismatch = transcribe(envelope_for(receiver->url("/t")));
    EXPECT_NE(mismatch.error().find(" (request) "), std::string::npos) << mismatch.error();
    // Without a pin the chain check applies, and no public root signs this certificate.
    addon::forget_loopback_pin("127.0.0.1", receiver->port());
    auto unpinned = transcribe(envelope_for(receiver->url("/t")));
    // The streamed value is evaluated only if the check fails, which is when a transcript exists
    // to print.
    EXPECT_FALSE(unpinned) << *unpinned;
}
