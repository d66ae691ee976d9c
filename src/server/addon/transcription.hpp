#pragma once
// Speech recognition through addons of the speech kinds. The audio never enters the script: the
// addon's transcribe_descriptor(audio, options) only says where to send it (URL, headers, query, the
// member of the JSON answer that holds the transcript); the server posts the samples there as a WAV
// file in a multipart form and reads the transcript back. Blocking: callers run it on a worker thread.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/expected.hpp"
#include "server/addon/host_functions.hpp"

namespace quarn::server::addon {

class AddonHost;

struct TranscriptionDescriptor {
    std::string url;
    std::map<std::string, std::string> headers;  // string members only
    std::map<std::string, std::string> query;    // string members only
    std::string response_text_path = "text";     // one top-level member, not a path
};

// The script's return envelope: {"code": 0, "descriptor": {...}} or {"code": n, "error": "..."}.
expected<TranscriptionDescriptor, std::string> read_transcription_envelope(std::string_view text);

// The transcript in a 2xx answer's body: the body itself when it is not JSON, else the string member
// `path`.
expected<std::string, std::string> read_transcript(std::string_view body, const std::string& path);

struct TranscriptionOptions {
    std::chrono::milliseconds timeout = std::chrono::seconds(180);  // of the upload
};

// Runs the addon's transcribe_descriptor for `samples` (mono, 16 kHz) and uploads them: the transcript
// or the error text. `config` is the addon's stored settings; its secrets are decrypted here.
expected<std::string, std::string> run_transcription(const AddonHost& host, const std::string& addon_id,
                                                     const ConfigMap& config, std::span<const float> samples,
                                                     const TranscriptionOptions& options = {});

}  // namespace quarn::server::addon
