#include "screen/common/input.hpp"

#include "core/utf8.hpp"
#include "screen/common/wire.hpp"

namespace quarn::screen::common {
namespace {

using wire::load;

// Fixed field bytes after the tag; 0 for tags that are malformed, -1 for the two with a count.
constexpr int kFixed[15] = {0, 8, 10, 4, 0, -1, 8, 2, 4, 9, 5, 2, 1, 5, -1};

}  // namespace

std::string_view to_string(MouseButton button) {
    switch (button) {
        case MouseButton::Left:
            return "Left";
        case MouseButton::Right:
            return "Right";
        case MouseButton::Middle:
            return "Middle";
    }
    return "?";
}

std::string_view to_string(TouchAction action) {
    switch (action) {
        case TouchAction::Down:
            return "Down";
        case TouchAction::Up:
            return "Up";
        case TouchAction::Move:
            return "Move";
    }
    return "?";
}

std::vector<InputEvent> InputEvent::decode_all(std::span<const std::uint8_t> bytes) {
    std::vector<InputEvent> out;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::uint8_t tag = bytes[at];
        const std::uint8_t* p = bytes.data() + at + 1;
        const std::size_t left = bytes.size() - at - 1;
        if (tag == 0 || tag > 14 || kFixed[tag] == 0) break;
        std::size_t need = kFixed[tag] > 0 ? static_cast<std::size_t>(kFixed[tag]) : 2;
        if (left < need) break;
        if (tag == 5) need += load<std::uint16_t>(p);
        if (tag == 14) need += 4 * std::size_t{load<std::uint16_t>(p)};
        if (left < need) break;
        InputVariant v;
        switch (tag) {
            case 1:
                v = input::MouseMove{load<std::int32_t>(p), load<std::int32_t>(p + 4)};
                break;
            case 2:
                if (p[0] > 2) return out;
                v = input::MouseButton{MouseButton{p[0]}, p[1] != 0, load<std::int32_t>(p + 2),
                                       load<std::int32_t>(p + 6)};
                break;
            case 3:
                v = input::MouseScroll{load<std::int16_t>(p), load<std::int16_t>(p + 2)};
                break;
            case 5: {
                const std::string_view text(reinterpret_cast<const char*>(p + 2), need - 2);
                if (!core::valid_utf8(text)) return out;
                v = input::Text{std::string(text)};
                break;
            }
            case 6:
                v = input::MouseMoveRelative{load<std::int32_t>(p), load<std::int32_t>(p + 4)};
                break;
            case 7:
                if (p[0] > 2) return out;
                v = input::MouseButtonHere{MouseButton{p[0]}, p[1] != 0};
                break;
            case 8:
                v = input::MouseMoveNormalized{load<std::uint16_t>(p), load<std::uint16_t>(p + 2)};
                break;
            case 9:
                if (p[0] > 2) return out;
                v = input::Touch{TouchAction{p[0]}, load<std::uint32_t>(p + 1), load<std::uint16_t>(p + 5),
                                 load<std::uint16_t>(p + 7)};
                break;
            case 10:
                v = input::MobileKey{load<std::uint32_t>(p), p[4] != 0};
                break;
            case 11:
                v = input::MobileButton{p[0], p[1] != 0};
                break;
            case 12:
                v = input::Rotate{p[0] != 0};
                break;
            case 13:
                v = input::KeyHid{load<std::uint32_t>(p), p[4] != 0};
                break;
            case 14: {
                input::CompleteKeyState keys;
                keys.usages.reserve((need - 2) / 4);
                for (std::size_t i = 2; i < need; i += 4)
                    keys.usages.push_back(load<std::uint32_t>(p + i));
                v = std::move(keys);
                break;
            }
        }
        out.push_back(InputEvent{std::move(v)});
        at += 1 + need;
    }
    return out;
}

void InputEvent::encode(std::vector<std::uint8_t>& out) const {
    using wire::append;
    const auto b = [](bool v) { return static_cast<std::uint8_t>(v ? 1 : 0); };
    std::visit(
        [&]<typename T>(const T& e) {
            if constexpr (std::is_same_v<T, input::MouseMove>) {
                out.push_back(1), append(out, e.x), append(out, e.y);
            } else if constexpr (std::is_same_v<T, input::MouseButton>) {
                out.insert(out.end(), {2, static_cast<std::uint8_t>(e.button), b(e.pressed)});
                append(out, e.x), append(out, e.y);
            } else if constexpr (std::is_same_v<T, input::MouseScroll>) {
                out.push_back(3), append(out, e.dx), append(out, e.dy);
            } else if constexpr (std::is_same_v<T, input::Text>) {
                out.push_back(5), append(out, static_cast<std::uint16_t>(e.text.size()));
                out.insert(out.end(), e.text.begin(), e.text.end());
            } else if constexpr (std::is_same_v<T, input::MouseMoveRelative>) {
                out.push_back(6), append(out, e.dx), append(out, e.dy);
            } else if constexpr (std::is_same_v<T, input::MouseButtonHere>) {
                out.insert(out.end(), {7, static_cast<std::uint8_t>(e.button), b(e.pressed)});
            } else if constexpr (std::is_same_v<T, input::MouseMoveNormalized>) {
                out.push_back(8), append(out, e.x), append(out, e.y);
            } else if constexpr (std::is_same_v<T, input::Touch>) {
                out.insert(out.end(), {9, static_cast<std::uint8_t>(e.action)});
                append(out, e.pointer), append(out, e.x), append(out, e.y);
            } else if constexpr (std::is_same_v<T, input::MobileKey>) {
                out.push_back(10), append(out, e.code), out.push_back(b(e.pressed));
            } else if constexpr (std::is_same_v<T, input::MobileButton>) {
                out.insert(out.end(), {11, e.button, b(e.pressed)});
            } else if constexpr (std::is_same_v<T, input::Rotate>) {
                out.insert(out.end(), {12, b(e.landscape)});
            } else if constexpr (std::is_same_v<T, input::KeyHid>) {
                out.push_back(13), append(out, e.usage), out.push_back(b(e.pressed));
            } else if constexpr (std::is_same_v<T, input::CompleteKeyState>) {
                out.push_back(14), append(out, static_cast<std::uint16_t>(e.usages.size()));
                for (auto u : e.usages)
                    append(out, u);
            }
        },
        value);
}

}  // namespace quarn::screen::common
