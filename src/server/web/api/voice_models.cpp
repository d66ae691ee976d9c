/*
 * Answers two web requests: which catalogue speech models are present in a models folder, and the
 * start of a model's download from a public hub. Presence is judged by file contents: the folder
 * tree is walked, each folder's configuration is matched to a catalogue id, and weights and marker
 * files then decide whether that model is usable. A download first claims its key in the shared
 * manager, then writes a "downloading" marker and runs on the blocking pool after the request is
 * answered. The manager holds live progress in memory, while the markers keep the state on disk,
 * so both are updated when a transfer starts and ends.
 */
#include "server/web/api/voice_models.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/json.hpp>
#include <fstream>
#include <vector>

#include "common/async/spawn_blocking.hpp"
#include "common/async/task.hpp"
#include "core/utf8.hpp"
#include "server/runtime/env.hpp"
#include "server/web/api/json_body.hpp"

namespace quarn::server::web::api {

namespace fs = std::filesystem;
namespace json = ::quarn::core::json;
using config::ConfigError;

// The ids must equal the strings that recognise() builds, suffix included, because scan() and
// model_destination() look up discovered folders by id. The array's order is the order of rows in
// the answer, and an empty last column makes a ModelScope request for that row a bad request.
const std::array<VoiceModel, 15> kVoiceModels = {{
    {"qwen3-asr-0.6b", "Qwen/Qwen3-ASR-0.6B", "Qwen/Qwen3-ASR-0.6B"},
    {"qwen3-asr-0.6b-8bit", "mlx-community/Qwen3-ASR-0.6B-8bit", "mlx-community/Qwen3-ASR-0.6B-8bit"},
    {"qwen3-asr-0.6b-4bit", "mlx-community/Qwen3-ASR-0.6B-4bit", "mlx-community/Qwen3-ASR-0.6B-4bit"},
    {"qwen3-asr-1.7b", "Qwen/Qwen3-ASR-1.7B", "Qwen/Qwen3-ASR-1.7B"},
    {"qwen3-asr-1.7b-8bit", "mlx-community/Qwen3-ASR-1.7B-8bit", "mlx-community/Qwen3-ASR-1.7B-8bit"},
    {"qwen3-asr-1.7b-4bit", "mlx-community/Qwen3-ASR-1.7B-4bit", "mlx-community/Qwen3-ASR-1.7B-4bit"},
    {"fun-asr-nano-2512", "FunAudioLLM/Fun-ASR-Nano-2512", "FunAudioLLM/Fun-ASR-Nano-2512"},
    {"fun-asr-nano-2512-8bit", "mlx-community/Fun-ASR-Nano-2512-8bit",
     "mlx-community/Fun-ASR-Nano-2512-8bit"},
    {"fun-asr-nano-2512-4bit", "mlx-community/Fun-ASR-Nano-2512-4bit",
     "mlx-community/Fun-ASR-Nano-2512-4bit"},
    {"fun-asr-mlt-nano-2512", "FunAudioLLM/Fun-ASR-MLT-Nano-2512", "FunAudioLLM/Fun-ASR-MLT-Nano-2512"},
    {"fun-asr-mlt-nano-2512-8bit", "mlx-community/Fun-ASR-MLT-Nano-2512-8bit",
     "mlx-community/Fun-ASR-MLT-Nano-2512-8bit"},
    {"fun-asr-mlt-nano-2512-4bit", "mlx-community/Fun-ASR-MLT-Nano-2512-4bit",
     "mlx-community/Fun-ASR-MLT-Nano-2512-4bit"},
    {"parakeet-tdt-0.6b-v3", "nvidia/parakeet-tdt-0.6b-v3", "nv-community/parakeet-tdt-0.6b-v3"},
    {"parakeet-tdt-0.6b-v3-8bit", "sonic-speech/parakeet-tdt-0.6b-v3-int8", ""},
    {"parakeet-tdt-0.6b-v3-4bit", "sonic-speech/parakeet-tdt-0.6b-v3-int4", ""},
}};

QUARN_DESCRIBE(DownloadProgress, (status, progress, message))
QUARN_JSON_RECORD(DownloadProgress, json::plain)

struct ModelAvailability {
    // One row of the listing, also used as the answer to a download request. `path` is set only
    // when `available` is true, and `download` only when the manager holds an entry, including a
    // failed one.
    std::string id;
    bool available = false;
    std::optional<std::string> path;
    std::optional<DownloadProgress> download;
};
QUARN_DESCRIBE(ModelAvailability, (id, available, path, download))
QUARN_JSON_RECORD(ModelAvailability, json::plain)

struct ModelScan {
    // One row per catalogue entry, present or not, in catalogue order.
    std::vector<ModelAvailability> models;
};
QUARN_DESCRIBE(ModelScan, (models))
QUARN_JSON_RECORD(ModelScan, json::plain)

namespace {

// Configuration texts are small; a larger or special file is not a model's.
constexpr std::uintmax_t kMaxConfigBytes = std::uintmax_t{4} << 20;

// Empty for a missing, non-regular or oversized file and for one that cannot be opened, so callers
// treat these cases alike. An empty file gives an empty string, not nullopt.
std::optional<std::string> read_text(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    const std::uintmax_t size = fs::file_size(file, ec);
    if (ec || size > kMaxConfigBytes) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(static_cast<std::size_t>(size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(size));
    // The file may have become shorter since its size was taken, so the text is cut to the bytes
    // really read.
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

// Malformed JSON gives the same empty result as an absent file, so a broken configuration simply
// fails to identify a model.
std::optional<boost::json::value> read_json(const fs::path& file) {
    auto text = read_text(file);
    if (!text) return std::nullopt;
    boost::system::error_code ec;
    boost::json::value value = boost::json::parse(*text, ec);
    if (ec) return std::nullopt;
    return value;
}

bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Looks up a JSON Pointer and gives null when the path does not exist. The result points into
// `root`, which must outlive it.
const boost::json::value* at(const boost::json::value& root, std::string_view pointer) {
    boost::system::error_code ec;
    return root.find_pointer(pointer, ec);
}

std::optional<std::uint64_t> unsigned_at(const boost::json::value& root, std::string_view pointer) {
    const boost::json::value* found = at(root, pointer);
    if (!found) return std::nullopt;
    // Boost.JSON stores a parsed 8 as int64 and uses uint64 only for numbers beyond the int64
    // range, so both kinds are checked. Negative numbers, fractions and strings give nullopt.
    if (const auto* u = found->if_uint64()) return *u;
    if (const auto* i = found->if_int64(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
    return std::nullopt;
}

// An empty optional equals neither number, so a model without known bits keeps its plain id:
// "qwen3-asr-0.6b" with 4 becomes "qwen3-asr-0.6b-4bit", and with nothing or 16 stays as it is.
std::string with_bits(std::string id, std::optional<std::uint64_t> bits) {
    if (bits == 8u) return id + "-8bit";
    if (bits == 4u) return id + "-4bit";
    return id;
}

// The catalogue id of the model in `folder`, if it is one.
std::optional<std::string> recognise(const fs::path& folder) {
    // The unquantised Fun-ASR layout is recognised by config.yaml beside model.pt. It is tested
    // first, so such a folder is settled here even if it also has a config.json.
    if (auto yaml = read_text(folder / "config.yaml"); yaml && is_file(folder / "model.pt"))
        return yaml->find("use_low_frame_rate: true") != std::string::npos ? "fun-asr-nano-2512"
                                                                           : "fun-asr-mlt-nano-2512";
    const auto config = read_json(folder / "config.json");
    if (!config) return std::nullopt;
    const boost::json::value* type_value = at(*config, "/model_type");
    const std::string type =
        type_value && type_value->is_string() ? std::string(type_value->get_string()) : "";
    // A "quantization" entry takes precedence over "quantization_config" merely by being present.
    // If the chosen one yields no number, the separate quantization_config.json is tried.
    std::optional<std::uint64_t> bits = at(*config, "/quantization")
                                            ? unsigned_at(*config, "/quantization/bits")
                                            : unsigned_at(*config, "/quantization_config/bits");
    if (!bits) bits = quantization_bits(folder);

    if (type == "funasr") {
        // Stays false when neither the flag nor the README settles the question, which selects the
        // MLT id.
        bool nano = false;
        if (const boost::json::value* low = at(*config, "/adaptor/use_low_frame_rate");
            low && low->is_bool()) {
            nano = low->get_bool();
        } else if (auto readme = read_text(folder / "README.md")) {
            // The MLT name is ruled out explicitly, so a README that mentions both names counts as
            // MLT.
            nano = readme->find("Fun-ASR-MLT-Nano") == std::string::npos &&
                   readme->find("Fun-ASR-Nano") != std::string::npos;
        }
        // Under this model type only the 8-bit and 4-bit variants are identified; without one of
        // those numbers the folder is not given an id.
        if (bits != 8u && bits != 4u) return std::nullopt;
        return with_bits(nano ? "fun-asr-nano-2512" : "fun-asr-mlt-nano-2512", bits);
    }

    bool parakeet = type == "parakeet_tdt";
    if (const boost::json::value* arch = at(*config, "/architectures");
        !parakeet && arch && arch->is_array()) {
        for (const auto& name : arch->get_array())
            if (name.is_string() && name.get_string() == "ParakeetForTDT") parakeet = true;
    }
    if (!parakeet) {
        // Third way to spot the model, for folders whose config.json names neither the type nor
        // the architecture. The bits must come from the folder's own quantization_config.json
        // here, and the weights file must exist, since a list of durations alone would be weak
        // evidence.
        const auto own_bits = quantization_bits(folder);
        const boost::json::value* durations = at(*config, "/model_defaults/tdt_durations");
        parakeet = (own_bits == 4u || own_bits == 8u) && durations && durations->is_array() &&
                   is_file(folder / "model.safetensors");
    }
    if (parakeet) return with_bits("parakeet-tdt-0.6b-v3", bits);

    // The audio and text sections may sit under "thinker_config" or at the top level. Each is
    // looked up separately, the nested place first, and both must be found.
    const boost::json::value* audio = at(*config, "/thinker_config/audio_config");
    if (!audio) audio = at(*config, "/audio_config");
    const boost::json::value* text = at(*config, "/thinker_config/text_config");
    if (!text) text = at(*config, "/text_config");
    if (!text || !audio) return std::nullopt;
    // The encoder depth tells the two sizes apart: 18 layers with 8 bits gives
    // "qwen3-asr-0.6b-8bit", 24 layers without bits gives "qwen3-asr-1.7b". Another depth or a
    // missing number means no match.
    const auto layers = unsigned_at(*audio, "/encoder_layers");
    if (layers == 18u) return with_bits("qwen3-asr-0.6b", bits);
    if (layers == 24u) return with_bits("qwen3-asr-1.7b", bits);
    return std::nullopt;
}

ModelScan scan(const std::string& models_text) {
    const std::string folder = trimmed(models_text);
    const fs::path models(folder);
    // One copy of the manager's entries serves all rows, so its lock is not held during the disk
    // walk. The progress reported is therefore that from before the walk.
    const auto downloads = manager()->entries();
    // The tree is walked once and the result shared by the rows, rather than searched again for
    // each model.
    const auto discovered = discover_models(models);
    ModelScan answer;
    for (const VoiceModel& model : kVoiceModels) {
        const fs::path destination = model_destination(models, model.id, discovered);
        std::error_code ec;
        // Recognition needs little more than a configuration, which can be on disk before the
        // weights are. Hence a model is available only if it also has a weights file and neither
        // marker of an unfinished or failed transfer.
        const bool available = !discovered.empty() && discovered.contains(std::string(model.id)) &&
                               !fs::exists(destination / "downloading", ec) &&
                               !fs::exists(destination / ".quarn-download-failed", ec) &&
                               has_model_weights(destination);
        ModelAvailability row{std::string(model.id), available, std::nullopt, std::nullopt};
        if (available) row.path = core::lossy_utf8(destination.string());
        // The key must be built from the same folder text as in start_download(), or a running
        // download would not show up in its row.
        if (auto entry = downloads.find(download_key(folder, model.id)); entry != downloads.end())
            row.download = entry->second;
        answer.models.push_back(std::move(row));
    }
    return answer;
}

std::string lowered(std::string_view text) {
    std::string out = core::lossy_utf8(text);
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // bytes above 127 would be where char is signed. Letters are lowered byte by byte, so this is
    // no full Unicode case folding.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

}  // namespace

// Depth-first walk with an explicit stack. The root itself is tested first, so pointing directly
// at a model's folder finds that model.
std::map<std::string, fs::path> discover_models(const fs::path& root) {
    std::map<std::string, fs::path> found;
    std::vector<fs::path> stack{root};
    while (!stack.empty()) {
        const fs::path folder = std::move(stack.back());
        stack.pop_back();
        if (auto id = recognise(folder)) {
            // emplace keeps the folder already stored when a second one yields the same id.
            found.emplace(*id, folder);
            continue;
        }
        std::error_code ec;
        fs::directory_iterator entries(folder, ec);
        // A folder that cannot be opened is skipped, and the walk goes on with the others.
        if (ec) continue;
        for (const auto& entry : entries) {
            std::error_code type_ec;
            // symlink_status looks at the entry itself rather than its target, so a link to a
            // parent folder cannot make the walk endless. The root is pushed without this test and
            // may be a link.
            if (entry.symlink_status(type_ec).type() == fs::file_type::directory)
                stack.push_back(entry.path());
        }
    }
    return found;
}

// Checks names only, not sizes or contents. The index files stand for weights that are split over
// several files.
bool has_model_weights(const fs::path& folder) {
    for (const char* name : {"model.pt", "model.safetensors", "model.safetensors.index.json",
                             "pytorch_model.bin", "pytorch_model.bin.index.json"})
        if (is_file(folder / name)) return true;
    return false;
}

std::optional<std::uint64_t> quantization_bits(const fs::path& folder) {
    const auto config = read_json(folder / "quantization_config.json");
    if (!config) return std::nullopt;
    return unsigned_at(*config, "/bits");
}

// Builds the result one component at a time and gives up at the first one without a match. With
// "Qwen3-ASR-0.6B" on disk, a request for "qwen3-asr-0.6b" returns the path in the disk's
// spelling.
std::optional<fs::path> resolve_case_insensitive(const fs::path& path) {
    fs::path result;
    for (const fs::path& part : path) {
        const std::string name = part.string();
        // Roots and dot components are not names to be found in a directory listing, so they are
        // taken over unchanged.
        if (part.has_root_name() || part.has_root_directory() || name == "." || name == ".." || name == "/") {
            result /= part;
            continue;
        }
        std::error_code ec;
        // An exact match wins over one that differs in case, and it saves listing the directory.
        if (fs::exists(result / part, ec)) {
            result /= part;
            continue;
        }
        // For a relative path nothing has been gathered at the first component, so the current
        // directory is listed.
        fs::directory_iterator entries(result.empty() ? fs::path(".") : result, ec);
        if (ec) return std::nullopt;
        const std::string wanted = lowered(name);
        std::optional<fs::path> match;
        for (const auto& entry : entries) {
            // Listing order is unspecified: if several entries differ from the name only in case,
            // the first one listed is taken.
            if (lowered(entry.path().filename().string()) == wanted) {
                match = entry.path().filename();
                break;
            }
        }
        if (!match) return std::nullopt;
        result /= *match;
    }
    return result;
}

// A recognised folder wins whatever its name, then a folder named like the id in any letter case,
// and last the plain joined path, which need not exist yet.
fs::path model_destination(const fs::path& models, std::string_view id,
                           const std::map<std::string, fs::path>& discovered) {
    if (auto found = discovered.find(std::string(id)); found != discovered.end()) return found->second;
    if (auto resolved = resolve_case_insensitive(models / id)) return *resolved;
    return models / id;
}

std::string resolve_model_path(std::string_view models_text, std::string_view relative_text) {
    const std::string relative = trimmed(relative_text);
    if (models_text.empty() || relative.empty()) return std::string(models_text);
    const fs::path models(models_text);
    const fs::path joined = models / relative;
    // The direct lookups come before discovery because discovery walks the whole tree and reads
    // configurations along the way.
    if (has_model_weights(joined)) return joined.string();
    if (auto resolved = resolve_case_insensitive(joined); resolved && has_model_weights(*resolved))
        return resolved->string();
    const auto discovered = discover_models(models);
    if (auto found = discovered.find(relative); found != discovered.end()) return found->second.string();
    // Nothing with weights was found, so the caller must be ready for a path that may not exist.
    return joined.string();
}

// The folder enters the key as text and is not resolved, so a link and its target give two
// different keys.
std::string download_key(std::string_view models, std::string_view id) {
    return trimmed(models) + "::" + std::string(id);
}

namespace {

enum class ModelSource { HuggingFace, ModelScope };
QUARN_DESCRIBE_ENUM(ModelSource, HuggingFace, ModelScope)
QUARN_JSON_ENUM_NAMES(ModelSource, "huggingface", "modelscope")

struct DownloadForm {
    std::string directory;
    ModelSource source = ModelSource::HuggingFace;
};
QUARN_DESCRIBE(DownloadForm, (directory, source))
QUARN_JSON_RECORD(DownloadForm, json::plain)

// A started (or already running) download, or the answer without one.
struct DownloadStart {
    ModelAvailability answer;
    std::optional<std::string> repository;  // set when a task is to be spawned
    // This and `key` are filled in only together with `repository`; otherwise both are empty.
    fs::path destination;
    std::string key;
};

const VoiceModel* catalogue_row(std::string_view id) {
    for (const VoiceModel& model : kVoiceModels)
        if (model.id == id) return &model;
    return nullptr;
}

// Creates the file or empties an existing one. `ec` is written only on failure, with EIO standing
// in when errno is zero so that the error cannot read as success.
void touch(const fs::path& file, std::error_code& ec) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) ec = std::error_code(errno ? errno : EIO, std::generic_category());
}

// Checks the request, claims the download and prepares its folder, but transfers nothing itself.
// It walks directories and writes files, so it must run on the blocking pool.
expected<DownloadStart, ConfigError> start_download(const std::string& id, const DownloadForm& form) {
    const VoiceModel* model = catalogue_row(id);
    if (!model) return unexpected(ConfigError::bad_request("unsupported ASR model '" + id + "'"));
    const std::string directory = trimmed(form.directory);
    if (directory.empty()) return unexpected(ConfigError::bad_request("model directory is required"));
    std::string_view repository = model->huggingface;
    if (form.source == ModelSource::ModelScope) {
        if (model->modelscope.empty())
            return unexpected(ConfigError::bad_request("ModelScope does not provide '" + id + "'"));
        repository = model->modelscope;
    }
    const fs::path models(directory);
    // Reusing a discovered folder lets a repeated request continue in the place where the model
    // already is, even if that folder is not named after the id.
    const fs::path destination = model_destination(models, id, discover_models(models));
    const std::string key = download_key(directory, id);
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) return unexpected(ConfigError::bad_request(ec.message()));

    const bool has_entries = fs::is_directory(destination, ec) && !fs::is_empty(destination, ec);
    // A folder with content and neither marker is taken as complete and left untouched. A
    // "downloading" marker does not prove that a transfer is running, since it outlasts a process
    // that was stopped; the manager decides that below.
    if (has_entries && !fs::exists(destination / "downloading", ec) &&
        !fs::exists(destination / ".quarn-download-failed", ec))
        return DownloadStart{{id, true, core::lossy_utf8(destination.string()), std::nullopt}, {}, {}, {}};
    fs::remove(destination / ".quarn-download-failed", ec);

    const DownloadProgress queued{"queued", 0u, std::nullopt};
    // Checks and claims in one step: of two simultaneous requests one gets nullopt and goes on,
    // while the other gets the existing entry and returns without a repository, so no second task
    // is started. A failed entry does not block a new attempt.
    if (auto running = manager()->start(key, queued))
        return DownloadStart{{id, false, std::nullopt, running}, {}, {}, {}};
    touch(destination / "downloading", ec);
    if (ec) {
        // The key was claimed just above. Left in place, the "queued" entry would turn away later
        // requests although no task exists.
        manager()->remove(key);
        return unexpected(ConfigError::bad_request(ec.message()));
    }
    return DownloadStart{{id, false, std::nullopt, queued}, std::string(repository), destination, key};
}

// Brings disk and manager to their final state. Success leaves neither a marker nor an entry, so
// the next scan judges the model by its files alone.
void finish_download(const DownloadContext& context, const fs::path& destination,
                     const expected<void, std::string>& outcome) {
    std::error_code ec;
    fs::remove(destination / "downloading", ec);
    if (outcome) {
        fs::remove(destination / ".quarn-download-failed", ec);
        context.manager->remove(context.key);
        return;
    }
    runtime::server_log()->warn("ASR model download failed: {}", outcome.error());
    // The entry carries the message to the listing for as long as the process lives. The marker
    // written next survives a restart and keeps a partial folder from being listed as available.
    context.manager->set(context.key, DownloadProgress{"failed", std::nullopt, outcome.error()});
    touch(destination / ".quarn-download-failed", ec);
}

// Stops the transfer when the task is aborted (the server shutting down), so that the blocking pool
// is not held until the file ends.
struct CancelOnExit {
    std::shared_ptr<std::atomic<bool>> flag;
    ~CancelOnExit() { flag->store(true); }
};

// The arguments are taken by value because the coroutine outlives the request that spawned it.
Async<void> download_task(std::string repository, fs::path destination, std::string source,
                          std::shared_ptr<DownloadContext> context) {
    // Shares the context's flag. If the coroutine is destroyed while suspended below, the
    // destructor sets the flag for the work on the pool; after a normal end, setting it has no
    // effect because the transfer is over.
    CancelOnExit cancel{context->cancelled};
    // The work owns copies and a share of the context, so it can go on after the coroutine's frame
    // is gone. finish_download() is part of the work for the same reason: the outcome is recorded
    // even if nobody awaits it.
    auto work = [repository, destination, source, context] {
        auto outcome = download_repository(repository, destination, source, *context);
        finish_download(*context, destination, outcome);
    };
    co_await common::async::spawn_blocking(common::async::current_blocking_pool(), std::move(work));
}

// The model id of a download path: the path without its leading "/api/voice/models/" and trailing
// "/download" repetitions, and without trailing slashes.
std::string download_id(std::string_view path) {
    constexpr std::string_view kPrefix = "/api/voice/models/";
    constexpr std::string_view kSuffix = "/download";
    // For example, "/api/voice/models/qwen3-asr-0.6b/download" loses its prefix, then its suffix,
    // and leaves "qwen3-asr-0.6b". Whatever else remains is compared with the catalogue in
    // start_download() and refused if unknown.
    while (path.starts_with(kPrefix))
        path.remove_prefix(kPrefix.size());
    while (path.ends_with(kSuffix))
        path.remove_suffix(kSuffix.size());
    while (path.ends_with('/'))
        path.remove_suffix(1);
    return std::string(path);
}

}  // namespace

// Answers as soon as the download is claimed, without waiting for the transfer; clients follow its
// progress through the listing.
Async<RouteResult> download_voice_model(RouteCall call) {
    auto form = parse_body<DownloadForm>(call.request);
    if (!form) co_return unexpected(form.error());
    const std::string id = download_id(normalized_path(call.request.target));
    auto work = [id, form = *form] { return start_download(id, form); };
    auto started = co_await common::async::spawn_blocking_expected(std::move(work));
    // Two layers of result: the outer one reports that the blocking call itself failed and becomes
    // an I/O error, the inner one carries the request errors from start_download().
    if (!started) co_return unexpected(ConfigError::io(started.error().message));
    if (!*started) co_return unexpected(started->error());
    DownloadStart& start = **started;
    // Set only for the request that claimed the key, so an installed model or a running download
    // is answered without a new task.
    if (start.repository) {
        auto context = std::make_shared<DownloadContext>();
        context->manager = manager();
        context->key = start.key;
        context->hub = HubSettings::from_environment();
        auto executor = co_await boost::asio::this_coro::executor;
        common::async::spawn(
            executor,
            download_task(*start.repository, start.destination,
                          form->source == ModelSource::ModelScope ? "modelscope" : "huggingface", context));
    }
    co_return json_answer(start.answer);
}

Async<RouteResult> get_voice_models(RouteCall call) {
    std::string folder;
    const auto params = parse_query_params(call.request.target);
    // A directory in the query overrides the configured one. A missing or blank value falls back
    // to the model path in the server's configuration.
    if (auto directory = params.find("directory");
        directory != params.end() && !trimmed(directory->second).empty()) {
        folder = directory->second;
    } else {
        auto store = config_store(call.handles);
        if (!store) co_return unexpected(store.error());
        const config::TerminalServerConfig snapshot = co_await (*store)->snapshot();
        folder = snapshot.asr.model_path;
    }
    // The walk reads many files, so it runs on the blocking pool with its own copy of the folder
    // text.
    auto work = [folder] { return scan(folder); };
    auto scanned = co_await common::async::spawn_blocking_expected(std::move(work));
    if (!scanned) co_return unexpected(ConfigError::io(scanned.error().message));
    co_return json_answer(*scanned);
}

}  // namespace quarn::server::web::api
