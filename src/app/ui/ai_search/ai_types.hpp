#pragma once
// The AI search view's result records and its phases.

#include <cstdint>
#include <string>
#include <vector>

#include "app/ui/framework.hpp"

namespace quarn::app::ui::search {

enum class AiPhase : std::uint8_t { Idle = 0, Listening = 1, Thinking = 2, Results = 3 };

struct AiSearchLocation {
    std::string name;
    std::string snippet;
    std::uint32_t line = 0;
    friend bool operator==(const AiSearchLocation&, const AiSearchLocation&) = default;
};

struct AiSearchResultGroup {
    std::string summary;
    std::vector<AiSearchLocation> locations;
    friend bool operator==(const AiSearchResultGroup&, const AiSearchResultGroup&) = default;
};

// The question that a listening stage ended without words becomes.
inline constexpr std::string_view kAiSampleQuestion =
    "which file defines the theme hook and where is it applied";

}  // namespace quarn::app::ui::search
