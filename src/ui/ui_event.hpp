#pragma once
// A model event travelling through a window's component tree.

namespace quarn::ui {

// What the application's model says happened. The application defines it (a variant of records named
// for what happened); the component tree only carries it from the root to the views.
struct ModelEvent;

struct UIEvent {
    explicit UIEvent(const ModelEvent& event) : what(event) {}
    const ModelEvent& what;
    bool consumed = false;  // set by the handler that took it; ends the walk
};

}  // namespace quarn::ui
