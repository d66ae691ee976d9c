#include "ui/draw_command.hpp"

#include <fmt/format.h>

#include <array>

namespace quarn::ui {

namespace {

std::string rect_str(const Rect& r) {
    return fmt::format("({}, {}, {}, {})", r.x, r.y, r.w, r.h);
}
std::string color_str(Color c) {
    return fmt::format("0x{:08x}", c.value);
}

struct Printer {
    std::string operator()(const cmd::FillRect& c) const {
        return fmt::format("FillRect {} {}", color_str(c.color), rect_str(c.rect));
    }
    std::string operator()(const cmd::FillRoundedRect& c) const {
        return fmt::format("FillRoundedRect {} {} radii [{}]", color_str(c.color), rect_str(c.rect),
                           fmt::join(c.radii, ", "));
    }
    std::string operator()(const cmd::StrokeRoundedRect& c) const {
        return fmt::format("StrokeRoundedRect {} {} radii [{}]", color_str(c.color), rect_str(c.rect),
                           fmt::join(c.radii, ", "));
    }
    std::string operator()(const cmd::DrawLine& c) const {
        return fmt::format("DrawLine ({}, {}) -> ({}, {}) {}", c.x1, c.y1, c.x2, c.y2, color_str(c.color));
    }
    std::string operator()(const cmd::FillCircle& c) const {
        return fmt::format("FillCircle ({}, {}) r {} {}", c.cx, c.cy, c.radius, color_str(c.color));
    }
    std::string operator()(const cmd::StrokeArc& c) const {
        return fmt::format("StrokeArc ({}, {}) r {} {}..{} deg {}", c.cx, c.cy, c.radius, c.start_deg,
                           c.end_deg, color_str(c.color));
    }
    std::string operator()(const cmd::StrokePolyline& c) const {
        std::string s = fmt::format("StrokePolyline {} width {}", color_str(c.color), c.width);
        if (c.dash) s += fmt::format(" dash {}/{}@{}", c.dash->on, c.dash->off, c.dash->phase);
        for (const auto& p : c.points)
            s += fmt::format(" ({}, {})", p.x, p.y);
        return s;
    }
    std::string operator()(const cmd::FillPolygon& c) const {
        std::string s = fmt::format("FillPolygon {}", color_str(c.color));
        for (const auto& p : c.points)
            s += fmt::format(" ({}, {})", p.x, p.y);
        return s;
    }
    std::string operator()(const cmd::SetFont& c) const {
        return fmt::format("SetFont {} {}{}{}", c.family ? *c.family : std::string_view("<ui>"), c.size,
                           c.bold ? " bold" : "", c.italic ? " italic" : "");
    }
    std::string operator()(const cmd::SetTextColor& c) const { return "SetTextColor " + color_str(c.color); }
    std::string operator()(const cmd::SetTextFlag& c) const { return fmt::format("SetTextFlag {}", c.flag); }
    std::string operator()(const cmd::DrawTextAt& c) const {
        return fmt::format("DrawTextAt ({}, {}) \"{}\"", c.x, c.y, c.text);
    }
    std::string operator()(const cmd::DrawText& c) const {
        return fmt::format("DrawText {} \"{}\"", rect_str(c.rect), c.text);
    }
    std::string operator()(const cmd::DrawTextEx& c) const {
        return fmt::format("DrawTextEx align {} {} \"{}\"", c.align, rect_str(c.rect), c.text);
    }
    std::string operator()(const cmd::DrawChar& c) const {
        return fmt::format("DrawChar align {} {} U+{:04X}", c.align, rect_str(c.rect),
                           static_cast<std::uint32_t>(c.ch));
    }
    std::string operator()(const cmd::DrawTextRun& c) const {
        return fmt::format("DrawTextRun {} {} \"{}\"", color_str(c.color), rect_str(c.rect), c.text);
    }
    std::string operator()(const cmd::DrawCellRun& c) const {
        return fmt::format("DrawCellRun cell {} {} \"{}\"", c.cell_width, rect_str(c.rect),
                           c.text ? *c.text : "");
    }
    std::string operator()(const cmd::PushClip& c) const { return "PushClip " + rect_str(c.rect); }
    std::string operator()(const cmd::PushClipRoundRect& c) const {
        return fmt::format("PushClipRoundRect r {} {}", c.radius, rect_str(c.rect));
    }
    std::string operator()(const cmd::PopClip&) const { return "PopClip"; }
    std::string operator()(const cmd::Unused20&) const { return "Unused20"; }
    std::string operator()(const cmd::Unused21&) const { return "Unused21"; }
    std::string operator()(const cmd::RegionStart& c) const { return "RegionStart " + rect_str(c.rect); }
    std::string operator()(const cmd::RegionEnd&) const { return "RegionEnd"; }
    std::string operator()(const cmd::FillRadialGradient& c) const {
        std::string s = "FillRadialGradient " + rect_str(c.rect);
        for (const auto& st : c.stops)
            s += fmt::format(" {}:{}", st.offset, color_str(st.color));
        return s;
    }
    std::string operator()(const cmd::DrawImage& c) const {
        return fmt::format("DrawImage{} {}x{} -> ({}, {}, {}, {})", c.cacheable ? " cacheable" : "",
                           c.image_width, c.image_height, c.x, c.y, c.w, c.h);
    }
    std::string operator()(const cmd::DrawImageInverted& c) const {
        return fmt::format("DrawImageInverted {}x{} -> ({}, {}, {}, {})", c.image_width, c.image_height, c.x,
                           c.y, c.w, c.h);
    }
    std::string operator()(const cmd::DrawNv12Frame& c) const {
        return fmt::format("DrawNv12Frame {} key {:x}:{:x}", rect_str(c.rect), c.key.a, c.key.b);
    }
    std::string operator()(const cmd::DrawSvg& c) const {
        return fmt::format("DrawSvg scale {} {} ({} bytes)", c.scale, rect_str(c.rect), c.svg.size());
    }
    std::string operator()(const cmd::DrawSvgTint& c) const {
        return fmt::format("DrawSvgTint {} scale {} {} ({} bytes)", color_str(c.tint), c.scale,
                           rect_str(c.rect), c.svg.size());
    }
};

}  // namespace

const char* command_name(const DrawCommand& c) {
    static constexpr std::array<const char*, std::variant_size_v<DrawCommand>> kNames = {
        "FillRect",    "FillRoundedRect",   "StrokeRoundedRect", "DrawLine",          "FillCircle",
        "StrokeArc",   "StrokePolyline",    "FillPolygon",       "SetFont",           "SetTextColor",
        "SetTextFlag", "DrawTextAt",        "DrawText",          "DrawTextEx",        "DrawChar",
        "DrawTextRun", "DrawCellRun",       "PushClip",          "PushClipRoundRect", "PopClip",
        "Unused20",    "Unused21",          "RegionStart",       "RegionEnd",         "FillRadialGradient",
        "DrawImage",   "DrawImageInverted", "DrawNv12Frame",     "DrawSvg",           "DrawSvgTint",
    };
    return kNames[c.index()];
}

std::string debug_string(const DrawCommand& c) {
    return std::visit(Printer{}, c);
}

}  // namespace quarn::ui
