#pragma once
// Starting desktop programs without waiting for them, and opening addresses that carry a credential.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"

namespace quarn::app::utils {

// Starts args[0] from PATH in a grandchild, so nothing is left to reap and the caller never waits on
// it. With `fallback`, the grandchild first runs the program, waits, and runs the fallback when it
// fails. Without one, a program that cannot be started is reported ("cannot start xdg-open: ...").
expected<void, std::string> launch_detached(const std::vector<std::string>& args,
                                            const std::vector<std::string>& fallback = {});

// Addresses that carry a credential (a sign-in ticket), opened in the browser through private
// forwarding pages, so that the address never stands on a command line. A page is removed once the
// browser has had time to read it, and every page left is removed with the object (and at exit).
// Every such address of the application goes through here. Safe to use from any thread.
class PrivatePages {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kLifetime{60};

    // Pages go to `folder` (created 0700 when missing).
    explicit PrivatePages(std::filesystem::path folder);
    PrivatePages(const PrivatePages&) = delete;
    PrivatePages& operator=(const PrivatePages&) = delete;
    ~PrivatePages();

    // Writes a page (0600) that forwards to `url` and opens it as a file:// address with xdg-open. The
    // error says why nothing was opened; a page that could not be opened is removed at once.
    expected<std::filesystem::path, std::string> open(std::string_view url, Clock::time_point now);
    // Removes the pages written kLifetime or longer before `now`.
    void remove_expired(Clock::time_point now);
    void remove_all();
    // The pages not removed yet, oldest first.
    std::vector<std::filesystem::path> pages() const;

private:
    std::filesystem::path folder_;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::filesystem::path, Clock::time_point>> pages_;
};

}  // namespace quarn::app::utils
