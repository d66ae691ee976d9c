/*
 * Holds the thread's state cell and hands out guarded access to it, plus one sender that other
 * threads may use. The accessors that return guards go through borrow, which takes the borrow
 * first and then finds the target. install must run on a thread before that thread reads the
 * state, whereas send_off_thread needs only the shared sender.
 */
#include "app/app_state/global.hpp"

#include <mutex>

namespace quarn::app::app_state::global {
namespace {

thread_local std::shared_ptr<AppStateCell> t_app_state;

std::mutex g_sender_mutex;
std::optional<ui::Sender<AppMessage>> g_off_thread_sender;

// Takes one borrow for the guard, releasing it again when the lookup after it fails.
template <class T, bool Exclusive, class Lookup>
BorrowGuard<T, Exclusive> borrow(Lookup lookup) {
    auto held = cell();
    if constexpr (Exclusive) {
        held->acquire_exclusive();
    } else {
        held->acquire_shared();
    }
    T* target = nullptr;
    // No guard exists yet, so its destructor cannot give the borrow back; without this release a
    // failed window lookup would leave the cell borrowed for good.
    try {
        target = lookup(held->value());
    } catch (...) {
        if constexpr (Exclusive) {
            held->release_exclusive();
        } else {
            held->release_shared();
        }
        throw;
    }
    return BorrowGuard<T, Exclusive>(std::move(held), target);
}

}  // namespace

void install(AppState state) {
    {
        std::lock_guard lock(g_sender_mutex);
        // Cloned before the state is moved into the cell below.
        if (!g_off_thread_sender) g_off_thread_sender = state.ui_sender.clone();
    }
    t_app_state = std::make_shared<AppStateCell>(std::move(state));
}

std::shared_ptr<AppStateCell> cell() {
    if (!t_app_state) throw PanicError("AppState global not initialized");
    return t_app_state;
}

InstanceRef instance() {
    return borrow<const AppState, false>([](AppState& s) -> const AppState* { return &s; });
}

// The reference does not keep the cell alive: it is valid only while the slot or a guard still
// holds it.
const AppState& model() {
    return cell()->value();
}

InstanceRefMut instance_mut() {
    return borrow<AppState, true>([](AppState& s) { return &s; });
}

WindowRef window(WindowId id) {
    return borrow<const WindowState, false>(
        [id](AppState& s) -> const WindowState* { return &s.window_state(id); });
}

// The counter belongs to the whole cell, so holding one window exclusively makes borrowing any
// other window, or the instance, throw.
WindowRefMut window_mut(WindowId id) {
    return borrow<WindowState, true>([id](AppState& s) { return &s.window_state(id); });
}

void send_off_thread(AppMessage message) {
    std::optional<ui::Sender<AppMessage>> sender;
    {
        // The lock covers only the copy; the send runs without it, so a slow send does not block
        // other threads here.
        std::lock_guard lock(g_sender_mutex);
        sender = g_off_thread_sender;
    }
    if (sender) (void)sender->send(std::move(message));
}

void reset_for_testing() {
    t_app_state.reset();
    std::lock_guard lock(g_sender_mutex);
    g_off_thread_sender.reset();
}

}  // namespace quarn::app::app_state::global
