#pragma once
// The UI thread's one AppState: a thread-local slot holding the state behind a cell whose borrows are
// checked at run time (any number of shared borrows, or one exclusive borrow). Components, handlers
// and ticks reach the state through these accessors; a conflicting borrow, an unknown window or use
// before start-up is a broken invariant and throws PanicError, which nothing catches.
//
// Take a guard for one change and drop it before calling into components: they borrow again.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "app/app_state/app_state.hpp"

namespace quarn::app::app_state {

// A broken invariant of the model: fatal by design.
class PanicError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// A value whose shared and exclusive borrows are counted at run time.
template <class T>
class BorrowCell {
public:
    template <class... Args>
    explicit BorrowCell(Args&&... args) : value_(std::forward<Args>(args)...) {}
    BorrowCell(const BorrowCell&) = delete;
    BorrowCell& operator=(const BorrowCell&) = delete;

    // The borrow counter: > 0 shared borrows, -1 one exclusive borrow.
    void acquire_shared() {
        if (borrows_ < 0) throw PanicError("AppState already mutably borrowed");
        ++borrows_;
    }
    void acquire_exclusive() {
        if (borrows_ != 0) throw PanicError("AppState already borrowed");
        borrows_ = -1;
    }
    void release_shared() { --borrows_; }
    void release_exclusive() { borrows_ = 0; }
    T& value() { return value_; }

private:
    T value_;
    std::int64_t borrows_ = 0;
};

using AppStateCell = BorrowCell<AppState>;

// A borrow of the state (or of one window of it): keeps the cell alive and the borrow held until it
// is dropped. Exclusive guards give mutable access.
template <class T, bool Exclusive>
class BorrowGuard {
public:
    BorrowGuard(std::shared_ptr<AppStateCell> cell, T* target) : cell_(std::move(cell)), target_(target) {}
    BorrowGuard(BorrowGuard&& other) noexcept
        : cell_(std::move(other.cell_)), target_(std::exchange(other.target_, nullptr)) {}
    BorrowGuard(const BorrowGuard&) = delete;
    BorrowGuard& operator=(const BorrowGuard&) = delete;
    BorrowGuard& operator=(BorrowGuard&&) = delete;
    ~BorrowGuard() {
        if (!cell_) return;
        if constexpr (Exclusive) {
            cell_->release_exclusive();
        } else {
            cell_->release_shared();
        }
    }

    T& operator*() const { return *target_; }
    T* operator->() const { return target_; }

private:
    std::shared_ptr<AppStateCell> cell_;
    T* target_;
};

using InstanceRef = BorrowGuard<const AppState, false>;
using InstanceRefMut = BorrowGuard<AppState, true>;
using WindowRef = BorrowGuard<const WindowState, false>;
using WindowRefMut = BorrowGuard<WindowState, true>;

namespace global {

// Start-up: stores the state in this thread's slot and its UI sender as the process-wide sender of
// send_off_thread (the first installed sender stays).
void install(AppState state);

// A new strong reference to the cell; "AppState global not initialized" before install.
std::shared_ptr<AppStateCell> cell();
InstanceRef instance();
// The views' read of the state, without a borrow: views run only between the main loop's changes
// (it applies their intents on its own turn), so their reads never overlap one.
const AppState& model();
InstanceRefMut instance_mut();
// One window's state; "WindowState must exist for the given window_id" for an unknown window.
WindowRef window(WindowId id);
WindowRefMut window_mut(WindowId id);

// Any thread: posts through the process-wide sender, or drops the message when none is installed
// yet or the UI thread's receiver is gone.
void send_off_thread(AppMessage message);

// Tests only: empties this thread's slot and forgets the process-wide sender.
void reset_for_testing();

}  // namespace global
}  // namespace quarn::app::app_state
