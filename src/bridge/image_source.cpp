/*
 * Decides from the file name what kind of image a path holds, checks that the file is readable and
 * not empty, and finds the expanded size where that is possible without decompressing. Raw files
 * answer with their own length, and ZIP archives with the size recorded for their one image entry;
 * the other formats leave it unset. ZIP data from a file and from memory meet in open_and_choose,
 * which owns the opened archive while chosen_entry_bytes picks the entry.
 */
#include "bridge/image_source.hpp"

#include <zip.h>

#include <cstring>
#include <system_error>

#include "core/json/debug_quote.hpp"

namespace quarn::bridge {

namespace {

std::string debug_text(std::string_view text) {
    std::string out;
    core::json::debug_quoted(out, text);
    return out;
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The lower-cased extension of the last component of a '/'-separated name: the text after its last
// dot, unless that dot starts the component ("" when there is none).
std::string extension_of(std::string_view name) {
    // Only the last component counts: "v1.2/disk.IMG" gives "img", "disk.tar.gz" gives "gz", and
    // both ".img" and "v1.2/disk" give "".
    const auto slash = name.rfind('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    std::string out(name.substr(dot + 1));
    for (char& c : out)
        c = ascii_lower(c);
    return out;
}

// Expects the lower-cased output of extension_of; an empty or unknown extension gives nothing.
std::optional<ImageKind> kind_for(std::string_view extension) {
    if (extension == "img" || extension == "bin" || extension == "raw") return ImageKind::Raw;
    if (extension == "zip") return ImageKind::Zip;
    if (extension == "gz") return ImageKind::Gzip;
    if (extension == "bz2") return ImageKind::Bzip2;
    if (extension == "xz") return ImageKind::Xz;
    if (extension == "zst") return ImageKind::Zstd;
    return std::nullopt;
}

// The text belongs to the zip_error_t, so it is copied into a string here, before the callers
// release the error.
std::string zip_error_text(zip_error_t* error) {
    const char* text = zip_error_strerror(error);
    return text ? text : "unknown error";
}

// Closes the archive on every return path. zip_discard drops it without writing anything back,
// which suits read-only use; copying is deleted because two owners would discard it twice.
class Archive {
public:
    explicit Archive(zip_t* archive) : archive_(archive) {}
    ~Archive() {
        if (archive_) zip_discard(archive_);
    }
    Archive(const Archive&) = delete;
    zip_t* get() const { return archive_; }

private:
    zip_t* archive_;
};

// Picks the image entry of an opened archive and answers its uncompressed size.
expected<std::uint64_t, BridgeError> chosen_entry_bytes(zip_t* archive, const std::filesystem::path& path) {
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    std::optional<zip_uint64_t> image;
    std::optional<zip_uint64_t> only_file;
    std::size_t images = 0;
    std::size_t files = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive, index, 0, &stat) != 0)
            return unexpected(archive_error(path, zip_error_text(zip_get_error(archive))));
        // libzip flags the stat fields it filled in, so the name is used only if its bit is set.
        // An entry without a name still counts as a file.
        const std::string_view name = (stat.valid & ZIP_STAT_NAME) && stat.name ? stat.name : "";
        // A trailing slash, forward or backward, marks a directory entry, which counts neither as
        // a file nor as an image.
        if (!name.empty() && (name.back() == '/' || name.back() == '\\')) continue;
        ++files;
        only_file = index;
        const std::string extension = extension_of(name);
        if (extension == "img" || extension == "bin" || extension == "raw") {
            ++images;
            image = index;
        }
    }
    if (images > 1)
        return unexpected(BridgeError::invalid_argument("ZIP archive " + debug_text(path.string()) +
                                                        " contains multiple img/bin/raw entries"));
    // Without an img, bin or raw entry, a lone file is taken whatever its name: an archive holding
    // just "firmware" works, one with two text files or none at all is refused. With "readme.txt"
    // and "disk.img", the image has already been chosen above.
    if (images == 0) {
        if (files != 1)
            return unexpected(BridgeError::invalid_argument("ZIP archive " + debug_text(path.string()) +
                                                            " does not contain an image entry"));
        image = only_file;
    }
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, *image, 0, &stat) != 0)
        return unexpected(archive_error(path, zip_error_text(zip_get_error(archive))));
    // A size that libzip does not report is treated as 0 and so refused like an empty image.
    const std::uint64_t size = (stat.valid & ZIP_STAT_SIZE) ? stat.size : 0;
    if (size == 0) return unexpected(BridgeError::invalid_argument("expanded image must not be empty"));
    return size;
}

// Takes over `source` in every case: an opened archive owns it and frees it when discarded.
expected<std::uint64_t, BridgeError> open_and_choose(zip_source_t* source,
                                                     const std::filesystem::path& path) {
    zip_error_t error;
    zip_error_init(&error);
    Archive archive(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (!archive.get()) {
        // A failed open leaves the source with the caller, so it must be freed here.
        zip_source_free(source);
        // The message must be built before zip_error_fini releases the error.
        BridgeError failure = archive_error(path, zip_error_text(&error));
        zip_error_fini(&error);
        return unexpected(std::move(failure));
    }
    zip_error_fini(&error);
    return chosen_entry_bytes(archive.get(), path);
}

}  // namespace

// A damaged archive is reported as InvalidArgument, unlike a file that cannot be read, which is
// ImageUnreadable.
BridgeError archive_error(const std::filesystem::path& path, std::string_view reader_error) {
    return BridgeError::invalid_argument("invalid ZIP archive " + debug_text(path.string()) + ": " +
                                         std::string(reader_error));
}

// `path` serves only the error texts; nothing is read from disk.
expected<std::uint64_t, BridgeError> zip_image_bytes(std::span<const std::uint8_t> bytes,
                                                     const std::filesystem::path& path) {
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer, so `bytes` must stay valid for the whole call;
    // the archive is gone before it returns.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (!source) {
        BridgeError failure = archive_error(path, zip_error_text(&error));
        zip_error_fini(&error);
        return unexpected(std::move(failure));
    }
    zip_error_fini(&error);
    return open_and_choose(source, path);
}

expected<ImageInfo, BridgeError> inspect_image(const std::filesystem::path& path) {
    // The name is judged before the disk is touched, so a missing "a.txt" is reported as an
    // unsupported format, not as unreadable.
    const auto kind = kind_for(extension_of(path.filename().string()));
    if (!kind)
        return unexpected(
            BridgeError::invalid_argument("unsupported image format for " + debug_text(path.string()) +
                                          "; expected img, bin, raw, zip, gz, bz2, xz, or zst"));
    std::error_code ec;
    // The error_code overload reports a missing or inaccessible file without throwing.
    const auto length = std::filesystem::file_size(path, ec);
    if (ec) return unexpected(BridgeError::image_unreadable(path.string(), ec.message()));
    if (length == 0) return unexpected(BridgeError::invalid_argument("image file must not be empty"));

    ImageInfo info{*kind, length, std::nullopt};
    // The compressed formats other than ZIP return with the size unset, which makes the flash skip
    // its capacity check.
    if (*kind == ImageKind::Raw) info.expanded_bytes = length;
    if (*kind != ImageKind::Zip) return info;

    zip_error_t error;
    zip_error_init(&error);
    // Start 0 and length -1 cover the whole file.
    zip_source_t* source = zip_source_file_create(path.c_str(), 0, -1, &error);
    if (!source) {
        BridgeError failure = BridgeError::image_unreadable(path.string(), zip_error_text(&error));
        zip_error_fini(&error);
        return unexpected(std::move(failure));
    }
    zip_error_fini(&error);
    auto expanded = open_and_choose(source, path);
    if (!expanded) return unexpected(expanded.error());
    info.expanded_bytes = *expanded;
    return info;
}

}  // namespace quarn::bridge
