#include "server/web/api/addon_export.hpp"

#include <zip.h>

#include <ctime>
#include <memory>

namespace quarn::server::web::api {

namespace {

struct SourceFree {
    void operator()(zip_source_t* source) const { zip_source_free(source); }
};
using Source = std::unique_ptr<zip_source_t, SourceFree>;

// The zip format's earliest date. libzip turns a time_t into the DOS date in local time, so the
// time_t is made from local time as well.
std::time_t zip_epoch() {
    std::tm tm{};
    tm.tm_year = 80;
    tm.tm_mday = 1;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

std::string archive_error(zip_t* archive) {
    return zip_error_strerror(zip_get_error(archive));
}

expected<void, std::string> add_entry(zip_t* archive, const std::string& name, const std::string& bytes) {
    // The buffer is read when the archive is closed; `bytes` outlives that.
    zip_source_t* data = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    if (!data) return unexpected("failed to add zip entry: " + archive_error(archive));
    const zip_int64_t index = zip_file_add(archive, name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        zip_source_free(data);
        return unexpected("failed to add zip entry: " + archive_error(archive));
    }
    const auto entry = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive, entry, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_mtime(archive, entry, zip_epoch(), 0) != 0 ||
        zip_file_set_external_attributes(archive, entry, 0, ZIP_OPSYS_UNIX, 0100644u << 16) != 0)
        return unexpected("failed to write zip entry: " + archive_error(archive));
    return {};
}

}  // namespace

expected<std::string, std::string> export_addon_zip(const std::string& id,
                                                    const addon::AddonInstance& instance) {
    auto manifest = addon::write_manifest(instance.manifest);
    if (!manifest) return unexpected("failed to encode manifest: " + manifest.error());

    zip_error_t error;
    zip_error_init(&error);
    Source buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
    if (!buffer) {
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return unexpected("failed to add zip entry: " + text);
    }
    zip_t* archive = zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error);
    if (!archive) {
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return unexpected("failed to add zip entry: " + text);
    }
    zip_error_fini(&error);
    // The archive releases its source when it is closed or discarded; the bytes are read after that.
    zip_source_keep(buffer.get());

    auto added = add_entry(archive, id + ".json", *manifest);
    if (added) added = add_entry(archive, id + ".js", instance.source);
    if (!added) {
        zip_discard(archive);
        return unexpected(added.error());
    }
    if (zip_close(archive) != 0) {
        std::string text = archive_error(archive);
        zip_discard(archive);
        return unexpected("failed to finalize zip: " + text);
    }

    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_source_stat(buffer.get(), &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE) ||
        zip_source_open(buffer.get()) != 0)
        return unexpected("failed to finalize zip: " +
                          std::string(zip_error_strerror(zip_source_error(buffer.get()))));
    std::string bytes(static_cast<std::size_t>(stat.size), '\0');
    const zip_int64_t read = zip_source_read(buffer.get(), bytes.data(), bytes.size());
    zip_source_close(buffer.get());
    if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size)
        return unexpected("failed to finalize zip: " +
                          std::string(zip_error_strerror(zip_source_error(buffer.get()))));
    return bytes;
}

}  // namespace quarn::server::web::api
