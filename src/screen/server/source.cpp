/*
 * Turns source spec text into a typed selection and back, and builds the rows that show what can
 * be captured. Parsing tries the whole-word specs first and then the prefixes, and spec writes the
 * canonical spelling of a selection. The catalogue joins display, Android and simulator rows; the
 * virtual and sim: ids it builds are in the same spec text that parse accepts. Two small functions
 * at the end give kinds and statuses as text.
 */
#include "screen/server/source.hpp"

#include <charconv>

#include "core/json/debug_quote.hpp"
#include "screen/server/android/catalog.hpp"
#include "screen/server/platform/virtual_display.hpp"
#include "screen/server/platform/x11_capture.hpp"
#include "screen/server/simulator/simulator.hpp"

namespace quarn::screen::server {

namespace {

// Folds only A to Z and leaves other bytes as they are, so the result does not depend on the
// locale.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The rest after `prefix`, when `text` starts with it.
std::optional<std::string_view> after(std::string_view text, std::string_view prefix) {
    if (!text.starts_with(prefix)) return std::nullopt;
    return text.substr(prefix.size());
}

}  // namespace

// The words main, virtual and android match in any case, but prefixes must be lower case: MAIN is
// accepted and Window:7 is refused. Text that matches nothing ends in the invalid error, which
// quotes the input unchanged.
quarn::expected<SourceSelection, std::string> SourceSelection::parse(std::string_view text) {
    using namespace source_kind;
    auto invalid = [&] { return quarn::unexpected("invalid source spec '" + std::string(text) + "'"); };
    if (equals_ascii_nocase(text, "main")) return SourceSelection(MainDisplay{});
    if (equals_ascii_nocase(text, "virtual")) return SourceSelection(VirtualDisplay{});
    if (equals_ascii_nocase(text, "android")) return SourceSelection(Android{});
    if (auto rest = after(text, "display:")) {
        if (rest->empty()) return invalid();
        return SourceSelection(Display{std::string(*rest)});
    }
    // An empty name passes here, as an empty title does below, while display, sim, android and avd
    // refuse an empty value.
    if (auto rest = after(text, "name:")) return SourceSelection(DisplayName{std::string(*rest)});
    if (auto rest = after(text, "window:")) {
        std::string_view digits = *rest;
        // std::from_chars takes no plus sign, so one is removed first: window:+7 gives 7 and is
        // written back as window:7.
        if (digits.starts_with('+')) digits.remove_prefix(1);
        std::uint32_t number = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        // The whole rest must be digits that fit 32 bits: 7x stops before the end, 4294967296 is
        // out of range, and a lone plus leaves nothing to read.
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return invalid();
        return SourceSelection(Window{number});
    }
    if (auto rest = after(text, "title:")) return SourceSelection(WindowTitle{std::string(*rest)});
    if (auto rest = after(text, "sim:")) {
        if (rest->empty()) return invalid();
        return SourceSelection(Simulator{std::string(*rest)});
    }
    if (auto rest = after(text, "android:")) {
        // The source without a chosen device is spelled without the colon, as spec writes it for
        // an empty serial.
        if (rest->empty()) return invalid();
        return SourceSelection(Android{std::string(*rest)});
    }
    if (auto rest = after(text, "avd:")) {
        if (rest->empty()) return invalid();
        return SourceSelection(Avd{std::string(*rest)});
    }
    return invalid();
}

std::string SourceSelection::spec() const {
    using namespace source_kind;
    struct Visitor {
        std::string operator()(const MainDisplay&) const { return "main"; }
        std::string operator()(const Display& d) const { return "display:" + d.id; }
        std::string operator()(const DisplayName& d) const { return "name:" + d.name; }
        std::string operator()(const Window& w) const { return "window:" + std::to_string(w.number); }
        std::string operator()(const WindowTitle& w) const { return "title:" + w.title; }
        std::string operator()(const Simulator& s) const { return "sim:" + s.udid; }
        std::string operator()(const Android& a) const {
            return a.serial.empty() ? std::string("android") : "android:" + a.serial;
        }
        std::string operator()(const Avd& a) const { return "avd:" + a.name; }
        std::string operator()(const VirtualDisplay&) const { return "virtual"; }
    };
    return std::visit(Visitor{}, static_cast<const variant&>(*this));
}

namespace source {

std::vector<SourceEntry> display_catalog() {
    std::vector<SourceEntry> rows;
    // A failed query leaves rows empty, which leads to the fallbacks below instead of an error.
    if (auto monitors = platform::list_monitors()) rows = platform::display_rows(*monitors);
    // The server's own virtual displays are listed only where the host has no display of its own.
    // Each is a separate X server: its title names it, so that programs can be started on it.
    if (rows.empty())
        for (const auto& name : platform::virtual_display::own_displays()) {
            auto listed = platform::list_monitors(name);
            if (!listed || listed->empty()) continue;
            auto row = platform::display_rows(*listed).front();
            row.id = "virtual";
            row.title = "Virtual Display (DISPLAY=" + name + ")";
            rows.push_back(std::move(row));
            break;  // one row selects "virtual"
        }
    // Last resort, so the result has at least one row; its size stays unset because no display was
    // measured.
    if (rows.empty()) {
        SourceEntry row;
        row.id = "virtual";
        row.title = "Virtual Display";
        rows.push_back(row);
    }
    return rows;
}

// Displays, then the Android devices and images of the last background refresh, then the simulators.
// Windows are selectable by spec but not listed.
std::vector<SourceEntry> catalog() {
    auto rows = display_catalog();
    for (auto& row : android::catalog_rows())
        rows.push_back(std::move(row));
    for (const auto& sim : simulator::simulators().list()) {
        SourceEntry row;
        row.id = "sim:" + sim.udid;
        // A missing runtime and an empty one both leave the bare name, which avoids a title ending
        // in empty brackets.
        row.title = sim.runtime && !sim.runtime->empty() ? sim.name + " (" + *sim.runtime + ")" : sim.name;
        // Any state but Booted, the intermediate ones included, makes the row Unavailable with the
        // state in its reason, such as simulator is Booting.
        if (sim.state != "Booted")
            row.status = {SourceStatus::State::Unavailable, "simulator is " + sim.state};
        // The size is set only when both sides are known; otherwise both optionals stay empty.
        if (sim.width != 0 && sim.height != 0) {
            row.width = sim.width;
            row.height = sim.height;
        }
        row.kind = SourceKind::Simulator;
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace source

std::string_view kind_name(SourceKind kind) {
    switch (kind) {
        case SourceKind::Display:
            return "Display";
        case SourceKind::Window:
            return "Window";
        case SourceKind::Android:
            return "Android";
        case SourceKind::Simulator:
            return "Simulator";
    }
    return "Display";
}

std::string status_debug(const SourceStatus& status) {
    switch (status.state) {
        case SourceStatus::State::Available:
            return "Available";
        case SourceStatus::State::Busy:
            return "Busy";
        case SourceStatus::State::Streaming:
            return "Streaming";
        case SourceStatus::State::Unavailable: {
            std::string out = "Unavailable(";
            core::json::debug_quoted(out, status.reason);
            return out + ")";
        }
    }
    return "Available";
}

}  // namespace quarn::screen::server
