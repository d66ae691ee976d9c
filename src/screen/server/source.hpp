#pragma once
// What to capture: the source spec text and its parsed form, and the catalogue of what can be captured
// now. One stream exists per canonical spec text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/expected.hpp"

namespace quarn::screen::server {

namespace source_kind {
struct MainDisplay {
    bool operator==(const MainDisplay&) const = default;
};
struct Display {
    std::string id;  // UUID, or the decimal display id
    bool operator==(const Display&) const = default;
};
struct DisplayName {
    std::string name;
    bool operator==(const DisplayName&) const = default;
};
struct Window {
    std::uint32_t number = 0;
    bool operator==(const Window&) const = default;
};
struct WindowTitle {
    std::string title;
    bool operator==(const WindowTitle&) const = default;
};
struct Simulator {
    std::string udid;
    bool operator==(const Simulator&) const = default;
};
struct Android {
    std::string serial;  // empty: the Android source without a chosen device
    bool operator==(const Android&) const = default;
};
struct Avd {
    std::string name;
    bool operator==(const Avd&) const = default;
};
struct VirtualDisplay {
    bool operator==(const VirtualDisplay&) const = default;
};
}  // namespace source_kind

// The variant's index is the tag that pipelines and comparisons use.
struct SourceSelection
    : std::variant<source_kind::MainDisplay, source_kind::Display, source_kind::DisplayName,
                   source_kind::Window, source_kind::WindowTitle, source_kind::Simulator,
                   source_kind::Android, source_kind::Avd, source_kind::VirtualDisplay> {
    using variant::variant;

    // "invalid source spec '{text}'" for anything that is not a spec.
    static quarn::expected<SourceSelection, std::string> parse(std::string_view text);
    // The canonical text; parse(spec()) gives the same selection back.
    std::string spec() const;
};

enum class SourceKind : std::uint8_t { Display, Window, Android, Simulator };

struct SourceStatus {
    enum class State : std::uint8_t { Available, Busy, Streaming, Unavailable };
    State state = State::Available;
    std::string reason;  // for Unavailable
    bool operator==(const SourceStatus&) const = default;
};

// One catalogue row.
struct SourceEntry {
    std::string id;  // the source text that selects it
    std::string title;
    SourceStatus status;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    bool primary = false;
    SourceKind kind = SourceKind::Display;
};

namespace source {
// What can be captured now. Never fails.
std::vector<SourceEntry> catalog();
// Its display rows: the X display's monitors; else the server's own virtual display; else "virtual".
std::vector<SourceEntry> display_catalog();
}  // namespace source

// "Display", "Window", "Android", "Simulator".
std::string_view kind_name(SourceKind kind);
// "Available", "Busy", "Streaming", or "Unavailable(\"reason\")".
std::string status_debug(const SourceStatus& status);

}  // namespace quarn::screen::server
