// A download's folder stream written by the application: whatever the peer sends, every file lands
// under the download's folder, and nothing beside it is created or changed.

#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "app/app_state/transfer.hpp"

namespace fs = std::filesystem;

namespace {

// <private temp>/fuzz-XXXXXX holding "root" (the download's folder) and "beside" (must stay empty).
const fs::path& base() {
    static const fs::path dir = [] {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        const char* home = std::getenv("HOME");
        fs::path parent =
            runtime && *runtime ? fs::path(runtime) : fs::path(home ? home : ".") / ".ostrelterminal" / "tmp";
        fs::create_directories(parent);
        std::string pattern = (parent / "download-writer-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        return fs::path(pattern);
    }();
    return dir;
}

void check_nothing_beside() {
    for (const auto& entry : fs::directory_iterator(base())) {
        const auto name = entry.path().filename();
        if (name != "root" && name != "beside") std::abort();
    }
    if (!fs::is_empty(base() / "beside")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path root = base() / "root";
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(root);
    fs::create_directories(base() / "beside");
    // A link inside the folder that leads beside it.
    fs::create_directory_symlink(base() / "beside", root / "link", ec);
    {
        quarn::app::app_state::DownloadWriter writer(
            root, std::make_shared<quarn::transport::FolderStreamControl>());
        const std::span<const std::uint8_t> bytes(data, size);
        // In two pieces, as a body arrives.
        const std::size_t half = size / 2;
        writer.push(bytes.subspan(0, half));
        writer.push(bytes.subspan(half));
        for (const auto& written : writer.written())
            if (!quarn::transport::path_stays_under(root, written)) std::abort();
    }
    check_nothing_beside();
    return 0;
}
