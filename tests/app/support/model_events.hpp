#pragma once
// What the model's handlers returned, in the terms tests compare: which events, in order, and the
// status lines among them.

#include <cstddef>
#include <vector>

#include "app/app_state/messages.hpp"

namespace quarn::app::test {

// The alternatives of the events, in order.
using EventKinds = std::vector<std::size_t>;

inline EventKinds kinds(const app_state::UiEvents& events) {
    EventKinds out;
    for (const auto& e : events)
        out.push_back(e.what.index());
    return out;
}

template <class T>
std::size_t kind_of() {
    return app_state::ModelEvent(T{}).index();
}

template <class... T>
EventKinds kinds_of() {
    return {app_state::ModelEvent(T{}).index()...};
}

template <class T>
bool has_event(const app_state::UiEvents& events) {
    for (const auto& e : events) {
        if (app_state::holds<T>(e)) return true;
    }
    return false;
}

inline const app_state::StatusMessage* status_of(const app_state::UiEvents& events) {
    for (const auto& e : events) {
        if (const auto* s = app_state::get_if<app_state::StatusMessage>(e)) return s;
    }
    return nullptr;
}

}  // namespace quarn::app::test
