#include "app/input/mouse_encoding.hpp"

#include <algorithm>

#include "core/utf8.hpp"

namespace quarn::app::input {

std::optional<int> button_code(MouseButton button) {
    switch (button) {
        case MouseButton::Left:
            return 0;
        case MouseButton::Middle:
            return 1;
        case MouseButton::Right:
            return 2;
        case MouseButton::NoButton:
            break;
    }
    return std::nullopt;
}

std::optional<std::string> encode_mouse_report(MouseEncoding encoding, const MouseReportEvent& event,
                                               std::int64_t column, std::int64_t row, bool shift,
                                               bool control, bool alt) {
    int code = 0;
    switch (event.kind) {
        case MouseEventKind::Press: {
            auto b = button_code(event.button);
            if (!b) return std::nullopt;
            code = *b;
            break;
        }
        case MouseEventKind::Release:
            if (encoding == MouseEncoding::Sgr) {
                auto b = button_code(event.button);
                if (!b) return std::nullopt;
                code = *b;
            } else {
                code = 3;  // the old encodings cannot say which button went up
            }
            break;
        case MouseEventKind::Motion:
            if (event.button == MouseButton::NoButton) {
                code = 35;
            } else {
                code = *button_code(event.button) + 32;
            }
            break;
        case MouseEventKind::Wheel:
            code = event.wheel == WheelDirection::Up ? 64 : 65;
            break;
    }
    if (shift) code += 4;
    if (alt) code += 8;
    if (control) code += 16;
    column = std::max<std::int64_t>(column, 1);
    row = std::max<std::int64_t>(row, 1);

    switch (encoding) {
        case MouseEncoding::Sgr: {
            std::string out = "\x1b[<";
            out.append(std::to_string(code));
            out.push_back(';');
            out.append(std::to_string(column));
            out.push_back(';');
            out.append(std::to_string(row));
            out.push_back(event.kind == MouseEventKind::Release ? 'm' : 'M');
            return out;
        }
        case MouseEncoding::Utf8: {
            if (column > 32734 || row > 32734) return std::nullopt;
            std::string out = "\x1b[M";
            core::append_utf8(out, static_cast<char32_t>(code + 32));
            core::append_utf8(out, static_cast<char32_t>(column + 32));
            core::append_utf8(out, static_cast<char32_t>(row + 32));
            return out;
        }
        case MouseEncoding::Default: {
            // Positions beyond 95 would need bytes above 0x7F, which are not ASCII: no report.
            if (column > 95 || row > 95) return std::nullopt;
            std::string out = "\x1b[M";
            out.push_back(static_cast<char>(code + 32));
            out.push_back(static_cast<char>(column + 32));
            out.push_back(static_cast<char>(row + 32));
            return out;
        }
    }
    return std::nullopt;
}

}  // namespace quarn::app::input
