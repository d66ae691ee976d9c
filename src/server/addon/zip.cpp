#include "server/addon/zip.hpp"

#include <zip.h>

#include <memory>
#include <optional>

#include "core/utf8.hpp"

namespace quarn::server::addon {

namespace {

struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct FileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using EntryFile = std::unique_ptr<zip_file_t, FileCloser>;

std::string error_text(zip_error_t* error) {
    return zip_error_strerror(error);
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

struct EntryError {
    bool at_open = false;
    std::string text;
};

// The entry's bytes, at most `limit` of them; the library checks the CRC once the end is read.
expected<std::string, EntryError> read_entry(zip_t* archive, const std::string& name, std::size_t limit) {
    EntryFile file(zip_fopen(archive, name.c_str(), 0));
    if (!file) return unexpected(EntryError{true, error_text(zip_get_error(archive))});
    std::string bytes;
    char buffer[64 * 1024];
    for (;;) {
        const zip_int64_t got = zip_fread(file.get(), buffer, sizeof buffer);
        if (got < 0) return unexpected(EntryError{false, error_text(zip_file_get_error(file.get()))});
        if (got == 0) break;
        if (bytes.size() + static_cast<std::size_t>(got) > limit)
            return unexpected(EntryError{false, "entry too large"});
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
}

}  // namespace

std::optional<std::string> file_stem(std::string_view name) {
    if (name.empty()) return std::nullopt;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::string(name);
    return std::string(name.substr(0, dot));
}

expected<AddonPackage, std::string> parse_addon_zip(std::span<const std::uint8_t> bytes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (!source) {
        std::string text = "invalid zip archive: " + error_text(&error);
        zip_error_fini(&error);
        return unexpected(std::move(text));
    }
    Archive archive(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (!archive) {
        zip_source_free(source);
        std::string text = "invalid zip archive: " + error_text(&error);
        zip_error_fini(&error);
        return unexpected(std::move(text));
    }
    zip_error_fini(&error);

    std::optional<std::string> manifest_name;
    std::optional<std::string> source_name;
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &stat) != 0 ||
            !(stat.valid & ZIP_STAT_NAME) || !stat.name)
            return unexpected("failed to read zip entry: " + error_text(zip_get_error(archive.get())));
        const std::string name = stat.name;
        if (name.find('/') != std::string::npos) continue;  // only top-level files count
        const std::string lower = lower_ascii(name);
        if (!manifest_name && lower.ends_with(".json"))
            manifest_name = name;
        else if (!source_name && lower.ends_with(".js"))
            source_name = name;
    }
    if (!manifest_name) return unexpected(std::string("zip must contain a .json manifest"));
    if (!source_name) return unexpected(std::string("zip must contain a .js source file"));

    const auto manifest_stem = file_stem(*manifest_name);
    if (!manifest_stem) return unexpected(std::string("manifest file has no name"));
    const auto source_stem = file_stem(*source_name);
    if (!source_stem) return unexpected(std::string("source file has no name"));
    if (*manifest_stem != *source_stem)
        return unexpected("zip manifest ('" + *manifest_name + "') and source ('" + *source_name +
                          "') must share the same basename");

    auto manifest_bytes = read_entry(archive.get(), *manifest_name, kMaxManifestEntry);
    if (!manifest_bytes) {
        const auto& e = manifest_bytes.error();
        return unexpected(
            (e.at_open ? "failed to read manifest from zip: " : "failed to read manifest bytes: ") + e.text);
    }
    auto manifest = parse_manifest(*manifest_bytes);
    if (!manifest) return unexpected("manifest is not valid JSON: " + manifest.error());

    auto source_bytes = read_entry(archive.get(), *source_name, kMaxSourceEntry);
    if (!source_bytes) {
        const auto& e = source_bytes.error();
        return unexpected((e.at_open ? "failed to read source from zip: " : "failed to read source bytes: ") +
                          e.text);
    }
    if (const auto bad = core::find_invalid_utf8(*source_bytes))
        return unexpected(
            "failed to read source bytes: stream did not contain valid UTF-8 (invalid byte at offset " +
            std::to_string(*bad) + ")");
    return AddonPackage{std::move(*manifest), std::move(*source_bytes)};
}

}  // namespace quarn::server::addon
