#pragma once
// An addon as the zip archive that the upload route takes back: "{id}.json" with the manifest and
// "{id}.js" with the source, both deflated, dated 1980-01-01 00:00 and marked as 0644 regular files, so
// the same addon always gives the same bytes.

#include <string>

#include "core/expected.hpp"
#include "server/addon/records.hpp"

namespace quarn::server::web::api {

// The archive's bytes, or "failed to encode manifest: ...", "failed to add zip entry: ...",
// "failed to write zip entry: ..." or "failed to finalize zip: ...".
expected<std::string, std::string> export_addon_zip(const std::string& id,
                                                    const addon::AddonInstance& instance);

}  // namespace quarn::server::web::api
