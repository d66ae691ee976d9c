#include "screen/client/convert.hpp"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quarn::screen::client {
namespace {

struct Coefficients {
    int y_scale, y_offset, cr_r, cb_g, cr_g, cb_b;
};

// Rows: BT.601, BT.709, BT.2020; columns: limited, full range.
constexpr Coefficients kTables[3][2] = {
    {{298, 16, 409, 100, 208, 516}, {256, 0, 359, 88, 183, 454}},
    {{298, 16, 459, 55, 136, 541}, {256, 0, 403, 48, 120, 475}},
    {{298, 16, 430, 48, 167, 548}, {256, 0, 378, 42, 146, 482}},
};

const Coefficients& table_for(std::uint8_t colour) {
    if (colour == 255) return kTables[0][0];
    int matrix = colour & 3;
    if (matrix == 3) matrix = 0;
    return kTables[matrix][(colour & 4) ? 1 : 0];
}

inline std::uint8_t clamp8(int v) {
    return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

void convert_rows(const std::uint8_t* y_plane, const std::uint8_t* uv_plane, std::size_t uv_stride,
                  std::uint32_t width, std::uint32_t row_begin, std::uint32_t row_end, const Coefficients& k,
                  std::uint8_t* out) {
    for (std::uint32_t row = row_begin; row < row_end; ++row) {
        const std::uint8_t* y = y_plane + std::size_t(row) * width;
        const std::uint8_t* uv = uv_plane + std::size_t(row / 2) * uv_stride;
        std::uint8_t* o = out + std::size_t(row) * width * 4;
        for (std::uint32_t x = 0; x < width; ++x) {
            const int u = uv[(x & ~1u)] - 128;
            const int v = uv[(x & ~1u) + 1] - 128;
            const int ys = (y[x] - k.y_offset) * k.y_scale + 128;
            o[0] = clamp8((ys + k.cb_b * u) >> 8);
            o[1] = clamp8((ys - k.cb_g * u - k.cr_g * v) >> 8);
            o[2] = clamp8((ys + k.cr_r * v) >> 8);
            o[3] = 255;
            o += 4;
        }
    }
}

// A fixed set of threads that split one job's rows; one job at a time.
class RowPool {
public:
    static RowPool& global() {
        static RowPool pool(std::max(1u, std::min(8u, std::thread::hardware_concurrency())));
        return pool;
    }

    void run(std::uint32_t rows, const std::function<void(std::uint32_t, std::uint32_t)>& job) {
        std::lock_guard one(job_mutex_);
        const std::uint32_t parts = std::min<std::uint32_t>(workers_.size() + 1, std::max(1u, rows / 16));
        if (parts <= 1) {
            job(0, rows);
            return;
        }
        const std::uint32_t step = (rows + parts - 1) / parts;
        {
            std::lock_guard lock(mutex_);
            job_ = &job;
            rows_ = rows;
            step_ = step;
            next_part_ = 1;  // part 0 runs here
            parts_ = parts;
            done_ = 0;
            ++generation_;
        }
        wake_.notify_all();
        job(0, std::min(step, rows));
        std::unique_lock lock(mutex_);
        finished_.wait(lock, [&] { return done_ == parts_ - 1; });
        job_ = nullptr;
    }

private:
    explicit RowPool(unsigned threads) {
        for (unsigned i = 1; i < threads; ++i)
            workers_.emplace_back([this] { work(); });
    }
    ~RowPool() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        for (auto& t : workers_)
            t.join();
    }

    void work() {
        std::uint64_t seen = 0;
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return quit_ || (generation_ != seen && next_part_ < parts_); });
            if (quit_) return;
            while (job_ && next_part_ < parts_) {
                const std::uint32_t part = next_part_++;
                const auto* job = job_;
                const std::uint32_t begin = part * step_, end = std::min(rows_, begin + step_);
                lock.unlock();
                if (begin < end) (*job)(begin, end);
                lock.lock();
                if (++done_ == parts_ - 1) finished_.notify_one();
            }
            seen = generation_;
        }
    }

    std::mutex job_mutex_;
    std::mutex mutex_;
    std::condition_variable wake_, finished_;
    const std::function<void(std::uint32_t, std::uint32_t)>* job_ = nullptr;
    std::uint32_t rows_ = 0, step_ = 0, next_part_ = 0, parts_ = 0, done_ = 0;
    std::uint64_t generation_ = 0;
    bool quit_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace

std::size_t nv12_size(std::uint32_t width, std::uint32_t height) {
    return std::size_t(width) * height + 2 * ((std::size_t(width) + 1) / 2) * ((std::size_t(height) + 1) / 2);
}

bool nv12_to_bgra(std::span<const std::uint8_t> nv12, std::uint32_t width, std::uint32_t height,
                  std::uint8_t colour, std::uint8_t* out) {
    if (width == 0 || height == 0 || nv12.size() < nv12_size(width, height)) return false;
    const Coefficients& k = table_for(colour);
    const std::uint8_t* y = nv12.data();
    const std::uint8_t* uv = y + std::size_t(width) * height;
    const std::size_t uv_stride = 2 * ((std::size_t(width) + 1) / 2);
    RowPool::global().run(height, [&](std::uint32_t begin, std::uint32_t end) {
        convert_rows(y, uv, uv_stride, width, begin, end, k, out);
    });
    return true;
}

}  // namespace quarn::screen::client
