/*
 * Keeps resumable sessions on disk as a JSON array, so that they can be read back later. encode
 * turns each session into a SavedSession, with byte arrays as hex and the v7 counters as decimal
 * text, and decode reverses it. save writes that text through atomic_write under a mutex and then
 * syncs the folder; load reads the file and passes it to decode. Problems end in a false or an
 * empty list plus at most a log line, so callers of save and load get no error text.
 */
#include "screen/server/session_state.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "common/atomic_write.hpp"
#include "core/json/document.hpp"
#include "core/json/rules.hpp"
#include "screen/server/logging.hpp"

namespace quarn::screen::server::session_state {

namespace json = ::quarn::core::json;
namespace cs = ::quarn::screen::common::server;

// One [source spec, frame counter] pair, written as a two-element array.
struct Watermark {
    std::string spec;
    std::uint32_t frame = 0;
};

// The counters are decimal text: a JSON reader that holds numbers as doubles loses digits above
// 2^53.
struct SavedV7State {
    std::uint32_t server_cid = 0;
    std::uint32_t peer_cid = 0;
    std::string video_pn_base;
    std::string seq_pn_base;
    std::string next_seq_pn;
    std::uint8_t epoch = 0;
    std::uint16_t stream_tag_mask = 0;
};
QUARN_DESCRIBE(SavedV7State,
               (server_cid, peer_cid, video_pn_base, seq_pn_base, next_seq_pn, epoch, stream_tag_mask))
QUARN_JSON_RECORD(SavedV7State, json::plain, json::defaulted("stream_tag_mask"))

struct SavedSession {
    std::string addr;
    std::uint8_t version = 0;
    std::uint8_t ext_version = 0;
    std::uint8_t os = 0;
    std::vector<std::string> sources;
    std::optional<std::vector<std::string>> grant_sources;
    std::string client_label;
    std::string token_hex;
    // 176 hex digits for 88 bytes of keys, absent for a session without them.
    std::optional<std::string> cipher_hex;
    std::uint32_t command_sent_no = 0;
    std::vector<Watermark> stream_watermarks;
    std::optional<SavedV7State> v7;
    // Where the viewer's own window is (absent in files of older versions).
    std::optional<std::string> viewer_display;
    std::optional<std::string> viewer_host;
};
QUARN_DESCRIBE(SavedSession,
               (addr, version, ext_version, os, sources, grant_sources, client_label, token_hex, cipher_hex,
                command_sent_no, stream_watermarks, v7, viewer_display, viewer_host))
QUARN_JSON_RECORD(SavedSession, json::plain, json::defaulted("grant_sources"), json::defaulted("cipher_hex"),
                  json::defaulted("command_sent_no"), json::defaulted("stream_watermarks"),
                  json::defaulted("v7"))

bool json_read(json::Reader& r, Watermark& out) {
    // When the reader has failed already, its own error is kept, since it names the cause more
    // exactly.
    auto bad = [&] {
        if (!r.failed()) r.fail_here("invalid type: expected a [spec, frame] pair");
        return false;
    };
    if (r.peek() != json::Token::Array || !r.begin_array()) return bad();
    if (r.next_element(true) != json::Reader::Next::Item || !r.read_string(out.spec)) return bad();
    std::uint64_t frame = 0;
    if (r.next_element(false) != json::Reader::Next::Item || !r.read_unsigned(0xffffffffu, "u32", frame))
        return bad();
    out.frame = static_cast<std::uint32_t>(frame);
    // A third element makes the pair invalid: ["a", 5] is read, ["a", 5, 6] is refused.
    if (r.next_element(false) != json::Reader::Next::End) return bad();
    return true;
}
// Order and count have to match json_read, which takes the spec first and accepts nothing after
// the frame.
void json_write(json::Writer& w, const Watermark& value) {
    w.begin_array();
    w.string(value.spec);
    w.unsigned_integer(value.frame);
    w.end_array();
}
void json_debug(std::string& out, const Watermark& value) {
    out += "[" + value.spec + ", " + std::to_string(value.frame) + "]";
}

namespace {

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const auto b : bytes) {
        // High nibble first: 0xa5 gives 'a' from 0xa5 >> 4 = 10 and '5' from 0xa5 & 15 = 5.
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The length must be exactly two digits per byte, so unhex<16> takes 32 characters; a wrong length
// or a non-hex character gives nothing, not a partial array. Upper-case digits are read too,
// though hex writes lower-case.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> unhex(std::string_view text) {
    if (text.size() != N * 2) return std::nullopt;
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        const int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops at the first non-digit and takes no sign or leading space for an unsigned
    // type, so the end check refuses 12x, and the error code refuses -1 and values past 2^64 - 1.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// One write at a time: two writers would share the temporary file's folder entry otherwise.
std::mutex g_write_mutex;

}  // namespace

std::filesystem::path state_path() {
    if (const char* v = std::getenv("QUARN_SCREEN_SESSION_STATE"); v && *v) return v;
    return logging::log_dir() / "resumable-sessions.json";
}

std::optional<cs::Endpoint> parse_endpoint(std::string_view text) {
    // The last colon splits host from port, since an IPv6 host has colons of its own:
    // [v6%zone]:7000 becomes [v6%zone] and 7000.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto host = text.substr(0, colon);
    const auto port = parse_u64(text.substr(colon + 1));
    if (!port || *port > 65535) return std::nullopt;
    if (!host.empty() && host.front() == '[') {
        if (host.size() < 2 || host.back() != ']') return std::nullopt;
        host = host.substr(1, host.size() - 2);
        host = host.substr(0, host.find('%'));
        // Brackets are for IPv6, so a bracketed text without a colon is refused. The branch below
        // refuses the reverse, an IPv6 address without brackets, whose last group could be
        // mistaken for a port.
        if (host.find(':') == std::string_view::npos) return std::nullopt;
    } else if (host.find(':') != std::string_view::npos) {
        return std::nullopt;
    }
    auto ip = common::token::IpAddress::parse(host);
    if (!ip) return std::nullopt;
    return cs::Endpoint{*ip, static_cast<std::uint16_t>(*port)};
}

std::string encode(const std::vector<cs::ResumableSession>& sessions) {
    std::vector<SavedSession> saved;
    for (const auto& s : sessions) {
        SavedSession out;
        out.addr = cs::to_string(s.peer);
        out.version = s.version;
        out.ext_version = s.ext_version;
        out.os = s.os;
        out.sources = s.sources;
        out.grant_sources = s.grant_sources;
        out.client_label = s.grant_label;
        out.token_hex = hex(s.token);
        if (s.keys) out.cipher_hex = hex(*s.keys);
        out.command_sent_no = s.command_sent_no;
        for (const auto& [spec, frame] : s.stream_frames)
            out.stream_watermarks.push_back({spec, frame});
        // The initialiser goes by position, so its order has to follow SavedV7State's members; a
        // swap among the three texts would compile unnoticed.
        if (s.v7)
            out.v7 = SavedV7State{s.v7->server_cid,
                                  s.v7->peer_cid,
                                  std::to_string(s.v7->video_pn_base),
                                  std::to_string(s.v7->seq_pn_base),
                                  std::to_string(s.v7->next_seq_pn),
                                  s.v7->epoch,
                                  s.v7->stream_tag_mask};
        if (s.viewer) {
            out.viewer_display = s.viewer->display;
            out.viewer_host = s.viewer->host;
        }
        saved.push_back(std::move(out));
    }
    auto text = json::write_document(saved);
    return text ? *text : std::string();
}

bool save(const std::vector<cs::ResumableSession>& sessions, const std::filesystem::path& path) {
    const auto text = encode(sessions);
    // encode gives an empty text when it fails; returning here leaves the earlier snapshot in
    // place. The encoding runs before the lock, so it does not hold up another writer.
    if (text.empty()) return false;
    std::lock_guard lock(g_write_mutex);
    if (auto done = ::quarn::common::atomic_write(path, text, true); !done) {
        if (auto log = logging::log())
            log->debug("resumable-session snapshot write failed: {}", done.error());
        return false;
    }
    // The leases in the file hold only once the rename survives a power loss too.
    const int dir = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = dir >= 0 && ::fsync(dir) == 0;
    if (dir >= 0) ::close(dir);
    // A failure here returns false although the new file is already in place, so false does not
    // mean that the old content remains.
    if (!synced)
        if (auto log = logging::log()) log->debug("resumable-session snapshot folder sync failed");
    return synced;
}

bool save(const std::vector<cs::ResumableSession>& sessions) {
    return save(sessions, state_path());
}

quarn::expected<std::vector<cs::ResumableSession>, std::string> decode(std::string_view text) {
    auto saved = json::read_document<std::vector<SavedSession>>(text);
    if (!saved) return quarn::unexpected(saved.error().message());
    std::vector<cs::ResumableSession> out;
    for (auto& s : *saved) {
        auto peer = parse_endpoint(s.addr);
        auto token = unhex<16>(s.token_hex);
        // An entry with an unusable address or token is left out on its own, and the others are
        // still restored; malformed JSON has already refused the whole text above.
        if (!peer || !token) continue;
        cs::ResumableSession r;
        r.peer = *peer;
        r.version = s.version;
        r.ext_version = s.ext_version;
        r.os = s.os;
        r.sources = std::move(s.sources);
        r.grant_sources = std::move(s.grant_sources);
        r.grant_label = std::move(s.client_label);
        r.token = *token;
        // The display and the host are written together; with one of them missing, no viewer is
        // restored.
        if (s.viewer_display && s.viewer_host)
            r.viewer = common::token::ViewerScreen{std::move(*s.viewer_display), std::move(*s.viewer_host)};
        if (s.cipher_hex) r.keys = unhex<88>(*s.cipher_hex);
        r.command_sent_no = s.command_sent_no;
        for (auto& w : s.stream_watermarks)
            r.stream_frames.emplace_back(std::move(w.spec), w.frame);
        if (s.v7) {
            const auto video = parse_u64(s.v7->video_pn_base), seq = parse_u64(s.v7->seq_pn_base),
                       next = parse_u64(s.v7->next_seq_pn);
            // The three texts must all parse; otherwise the session comes back without v7 and
            // keeps its other fields. The values go by position, as in encode.
            if (video && seq && next)
                r.v7 = cs::V7State{s.v7->server_cid, s.v7->peer_cid,       *video, *seq, *next,
                                   s.v7->epoch,      s.v7->stream_tag_mask};
        }
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<cs::ResumableSession> load(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened, as before the first save, gives an empty list with no log
    // line.
    if (!in) return {};
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return {};
    auto sessions = decode(text);
    // The caller sees a corrupt file as no sessions; the file itself is not touched here.
    if (!sessions) {
        if (auto log = logging::log()) log->warn("resumable-session snapshot is corrupt; ignoring it");
        return {};
    }
    return std::move(*sessions);
}

}  // namespace quarn::screen::server::session_state
