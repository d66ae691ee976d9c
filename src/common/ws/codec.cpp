/*
 * Turns protocol messages into WebSocket frames and binary frames back into messages, sealed or
 * plain. Encoding prefers the compact binary form where the caller allows it and the message has
 * one, and otherwise falls back to JSON. When sealed, both forms travel as binary frames whose
 * first plaintext byte is a tag, and decoding uses that tag to choose the parser. Both directions
 * share the cipher state in SharedCrypto, whose mutex is held around the cipher calls and the
 * return of a buffer, not while parsing.
 */
#include "common/ws/codec.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/protocol/binary_frame_parts.hpp"
#include "core/protocol/messages.hpp"

namespace quarn::common::ws {

namespace protocol = core::protocol;

namespace {

CodecError failed(std::string message) {
    return CodecError{CodecError::Kind::Failed, std::move(message), 0};
}

// Seals one body, which may come back as several frames. The lock ends before the frames are moved
// to `out`, and a failure adds none.
expected<void, CodecError> encrypt_into(SharedCrypto& shared, std::uint8_t tag,
                                        std::span<const std::uint8_t> body, std::vector<WsFrame>& out) {
    std::vector<Bytes> frames;
    {
        std::lock_guard lock(shared.mutex);
        auto encrypted = shared.crypto.encrypt_frame(tag, body);
        if (!encrypted) return unexpected(failed(encrypted.error().message));
        frames = std::move(*encrypted);
    }
    for (auto& frame : frames)
        out.push_back(WsFrame::binary(std::move(frame)));
    return {};
}

using Part = std::span<const std::uint8_t>;

// Runs on finished frames, so a sealed one is measured with its encryption overhead. A frame of
// exactly kMaxFrameBytes passes.
expected<void, CodecError> check_sizes(const std::vector<WsFrame>& frames) {
    for (const auto& frame : frames) {
        const std::size_t n = frame.data.size();
        if (n > kMaxFrameBytes)
            return unexpected(
                CodecError{CodecError::Kind::TooLarge, fmt::format("Message too large: {} bytes", n), n});
    }
    return {};
}

// Bytes [from, to) of what `parts` make in order, as the pieces of the parts that hold them.
void slice_parts(std::span<const Part> parts, std::size_t from, std::size_t to, std::vector<Part>& out) {
    // Both bounds are counted from the start of the current part and shrink as parts are passed.
    // For parts of 13 and 100 bytes and the range 10 to 50, the first gives its bytes 10 to 13;
    // then `to` becomes 37 and `from` 0, and the second gives bytes 0 to 37. The pieces are views,
    // so the parts must outlive them.
    for (const auto& part : parts) {
        if (from >= to) return;
        if (from >= part.size()) {
            from -= part.size();
            to -= part.size();
            continue;
        }
        const std::size_t end = std::min(to, part.size());
        out.push_back(part.subspan(from, end - from));
        if (to <= part.size()) return;
        to -= part.size();
        from = 0;
    }
}

// The compact binary frame that `parts` make (its head first), as "VTX1" chunks when it is longer than
// one, each sealed on its own, read where the parts are: the payload is not joined into a frame first.
expected<void, CodecError> seal_binary_frame(SharedCrypto& shared, std::span<const Part> parts,
                                             std::vector<WsFrame>& out) {
    std::size_t total = 0;
    for (const auto& part : parts)
        total += part.size();
    // `pieces` points at this local, so it has to live until the last seal() call.
    const std::uint8_t tag = kPlainBinary;
    std::vector<Part> pieces;
    pieces.reserve(parts.size() + 2);
    // Locks once for each chunk, so a long message leaves gaps in which decoding with the same
    // SharedCrypto can use the cipher.
    auto seal = [&]() -> expected<void, CodecError> {
        std::vector<Bytes> frames;
        {
            std::lock_guard lock(shared.mutex);
            auto encrypted = shared.crypto.encrypt_frame(std::span<const Part>(pieces));
            if (!encrypted) return unexpected(failed(encrypted.error().message));
            frames = std::move(*encrypted);
        }
        for (auto& frame : frames)
            out.push_back(WsFrame::binary(std::move(frame)));
        return {};
    };
    // A frame of exactly kMaxChunkPayload bytes still goes whole, with no chunk header.
    if (total <= protocol::kMaxChunkPayload) {
        pieces.emplace_back(&tag, 1);
        pieces.insert(pieces.end(), parts.begin(), parts.end());
        return seal();
    }
    protocol::FrameBytes header;
    // With a limit of M, a frame of 2M + 5 bytes yields chunks at 0, M and 2M of M, M and 5 bytes,
    // flagged first, neither and last. The total exceeds M here, so no chunk carries both flags.
    for (std::size_t start = 0; start < total; start += protocol::kMaxChunkPayload) {
        const std::size_t end = std::min(start + protocol::kMaxChunkPayload, total);
        std::uint8_t flags = start == 0 ? protocol::kChunkFirst : 0;
        if (end == total) flags |= protocol::kChunkLast;
        header.clear();
        protocol::append_magic(header, protocol::kChunkMagic);
        protocol::append_u8(header, flags);
        protocol::append_u64(header, total);
        protocol::append_u64(header, start);
        pieces.clear();
        pieces.emplace_back(&tag, 1);
        // Taken after the last append, since growth may move the header's bytes.
        pieces.emplace_back(header);
        slice_parts(parts, start, end, pieces);
        // Chunks already sealed stay in `out` on failure; the callers return the error and drop
        // that vector.
        if (auto ok = seal(); !ok) return ok;
    }
    return {};
}

// The same frame unsealed: whole, or its chunks.
void plain_binary_frame(std::span<const Part> parts, std::vector<WsFrame>& out) {
    protocol::FrameBytes frame;
    std::size_t total = 0;
    for (const auto& part : parts)
        total += part.size();
    frame.reserve(total);
    for (const auto& part : parts)
        frame.insert(frame.end(), part.begin(), part.end());
    for (auto& piece : protocol::cut_binary_frame(std::move(frame)))
        out.push_back(WsFrame::binary(std::move(piece)));
}

// Plain JSON leaves as a text frame, sealed JSON as binary frames under the kPlainJson tag.
expected<void, CodecError> encode_text(const protocol::Message& message, SharedCrypto* crypto,
                                       std::vector<WsFrame>& out) {
    auto text = message.to_text();
    if (!text) return unexpected(failed(text.error().message));
    if (crypto) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(text->data());
        return encrypt_into(*crypto, kPlainJson, std::span(p, text->size()), out);
    }
    out.push_back(WsFrame::text(*text));
    return {};
}

expected<std::vector<WsFrame>, CodecError> encode_one(const protocol::Message& message,
                                                      const std::shared_ptr<SharedCrypto>& crypto,
                                                      bool allow_binary) {
    std::vector<WsFrame> out;
    if (allow_binary && crypto) {
        // No value means that the message has no compact form; control then drops to the JSON
        // encoding at the end.
        if (auto parts = protocol::encode_binary_frame_parts(message)) {
            const Part both[] = {parts->head, parts->tail};
            if (auto ok = seal_binary_frame(*crypto, both, out); !ok) return unexpected(ok.error());
            if (auto ok = check_sizes(out); !ok) return unexpected(ok.error());
            return out;
        }
    } else if (allow_binary) {
        if (auto binary = protocol::to_transport_binary_frames(message)) {
            for (auto& frame : *binary)
                out.push_back(WsFrame::binary(std::move(frame)));
            if (auto ok = check_sizes(out); !ok) return unexpected(ok.error());
            return out;
        }
    }
    if (auto ok = encode_text(message, crypto.get(), out); !ok) return unexpected(ok.error());
    if (auto ok = check_sizes(out); !ok) return unexpected(ok.error());
    return out;
}

}  // namespace

expected<std::vector<WsFrame>, CodecError> encode_websocket_messages(
    protocol::Message message, const std::shared_ptr<SharedCrypto>& crypto, bool allow_binary) {
    return encode_one(message, crypto, allow_binary);
}

// Joins a run of Output messages into one. Only the first one's session and offset are kept, so
// the run must be of one session and without gaps: 20 bytes at offset 100 and 5 bytes at 120
// become 25 bytes at 100.
expected<std::vector<WsFrame>, CodecError> encode_websocket_output_run(
    std::span<const protocol::Message> run, const std::shared_ptr<SharedCrypto>& crypto, bool allow_binary) {
    if (run.empty()) return std::vector<WsFrame>{};
    if (run.size() == 1) return encode_one(run.front(), crypto, allow_binary);
    const auto& first = run.front().get<protocol::Output>();
    std::vector<WsFrame> out;
    if (!allow_binary) {
        protocol::Output joined{first.session_id, first.start_offset, {}};
        for (const auto& message : run) {
            const auto& data = message.get<protocol::Output>().data;
            joined.data.insert(joined.data.end(), data.begin(), data.end());
        }
        return encode_websocket_messages(std::move(joined), crypto, false);
    }
    // The head of the first one's frame stands for the run: it holds no length, so the data of the
    // others follows it as if it were the first one's.
    auto head =
        protocol::encode_binary_frame_parts(protocol::Output{first.session_id, first.start_offset, {}});
    if (!head) return unexpected(failed("Output has no binary frame"));
    // Views into `head` and the run's messages, which both live until the frames are made.
    std::vector<Part> parts;
    parts.reserve(run.size() + 1);
    parts.emplace_back(head->head);
    for (const auto& message : run)
        parts.emplace_back(message.get<protocol::Output>().data);
    if (crypto) {
        if (auto ok = seal_binary_frame(*crypto, parts, out); !ok) return unexpected(ok.error());
    } else {
        plain_binary_frame(parts, out);
    }
    if (auto ok = check_sizes(out); !ok) return unexpected(ok.error());
    return out;
}

// An empty optional is no error: the frame was accepted but gives no message yet, and the caller
// can go on with the next frame and the same decoder.
expected<std::optional<protocol::Message>, CodecError> decode_websocket_binary_frame(
    std::span<const std::uint8_t> bytes, const std::shared_ptr<SharedCrypto>& crypto,
    protocol::TransportBinaryFrameDecoder& decoder) {
    auto decode_binary =
        [&decoder](
            std::span<const std::uint8_t> frame) -> expected<std::optional<protocol::Message>, CodecError> {
        auto decoded = decoder.decode_message_frame(frame);
        if (!decoded) return unexpected(failed(decoded.error().message));
        return std::move(*decoded);
    };

    // Once a cipher is agreed, plain frames are refused, so a connection cannot slip back to
    // plaintext. The reverse case fails too, for want of a key.
    if (!core::crypto::is_encrypted_message_frame(bytes)) {
        if (crypto)
            return unexpected(CodecError{CodecError::Kind::UnencryptedAfterNegotiation,
                                         "Received unencrypted binary frame after encryption was negotiated",
                                         0});
        return decode_binary(bytes);
    }
    if (!crypto)
        return unexpected(CodecError{CodecError::Kind::EncryptedBeforeNegotiation,
                                     "Received encrypted frame before encryption was negotiated", 0});

    // Declared outside the lock so that parsing below runs without holding the mutex.
    std::optional<Bytes> plaintext;
    {
        std::lock_guard lock(crypto->mutex);
        auto decrypted = crypto->crypto.decrypt_frame(bytes);
        if (!decrypted) return unexpected(failed(decrypted.error().message));
        plaintext = std::move(*decrypted);
    }
    if (!plaintext) return std::optional<protocol::Message>();
    if (plaintext->empty()) return unexpected(failed("Encrypted frame payload is empty"));
    const std::uint8_t tag = (*plaintext)[0];
    const auto body = std::span<const std::uint8_t>(*plaintext).subspan(1);
    // Starts as the error for an unknown tag. The branches overwrite it instead of returning, so
    // that the buffer, which `body` still views, is handed back only after parsing.
    expected<std::optional<protocol::Message>, CodecError> result =
        unexpected(failed(fmt::format("Unknown encrypted transport tag {}", tag)));
    if (tag == kPlainJson) {
        auto message = protocol::Message::deserialize(body);
        if (message)
            result = std::optional<protocol::Message>(std::move(*message));
        else
            result = unexpected(failed(message.error().message));
    } else if (tag == kPlainBinary) {
        result = decode_binary(body);
    }
    {
        // The decoded message owns what it needs; the buffer receives the next plaintext.
        std::lock_guard lock(crypto->mutex);
        crypto->crypto.recycle(std::move(*plaintext));
    }
    return result;
}

}  // namespace quarn::common::ws
