// Image inspection over files made by Debian's archivers, and the flash engine and task table against
// the fake board (this platform finds no TF-card disk, so every flash ends with the wait's time-out).

#include "bridge/flash.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "bridge/image_source.hpp"
#include "common/async/runtime.hpp"
#include "common/async/timer.hpp"
#include "fake_boards.hpp"

namespace quarn::bridge {
namespace {

using testing::FakeBoards;
namespace fs = std::filesystem;

void write_file(const fs::path& path, std::size_t bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

void run(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

std::string quoted(const fs::path& path) {
    return "\"" + path.string() + "\"";
}

TEST(BridgeImage, KindsAndSizes) {
    FakeBoards fake;  // for its private folder
    const fs::path dir = fake.dir();
    write_file(dir / "raw" / "disk.IMG", 100);
    write_file(dir / "raw" / "disk.tar", 10);
    write_file(dir / "raw" / "disk", 10);
    write_file(dir / "raw" / "empty.zst", 0);
    write_file(dir / "src" / "x.img", 5000);
    run("cd " + (dir / "src").string() + " && gzip -k x.img && xz -k x.img && zstd -q x.img");
    // Archives: a folder with one image, one "dat", an img and a raw, two txt, a 0-byte image.
    write_file(dir / "z1" / "boot" / "sd.img", 4096);
    write_file(dir / "z2" / "firmware.dat", 300);
    write_file(dir / "z3" / "a.img", 1), write_file(dir / "z3" / "b.raw", 1);
    write_file(dir / "z4" / "a.txt", 1), write_file(dir / "z4" / "b.txt", 1);
    write_file(dir / "z5" / "zero.img", 0);
    for (int i = 1; i <= 5; ++i)
        run("cd " + (dir / ("z" + std::to_string(i))).string() + " && zip -qr ../z" + std::to_string(i) +
            ".zip .");
    std::ofstream(dir / "corrupt.zip") << "PK\x03\x04 this is not an archive";

    struct Case {
        fs::path path;
        std::optional<ImageInfo> info;
        std::string error;  // the display text, or its start when it ends with "*"
    };
    const std::vector<Case> cases = {
        {dir / "raw" / "disk.IMG", ImageInfo{ImageKind::Raw, 100, 100}, ""},
        {dir / "raw" / "disk.tar", std::nullopt,
         "invalid argument: unsupported image format for " + quoted(dir / "raw" / "disk.tar") +
             "; expected img, bin, raw, zip, gz, bz2, xz, or zst"},
        {dir / "raw" / "disk", std::nullopt,
         "invalid argument: unsupported image format for " + quoted(dir / "raw" / "disk") +
             "; expected img, bin, raw, zip, gz, bz2, xz, or zst"},
        {dir / "raw" / "empty.zst", std::nullopt, "invalid argument: image file must not be empty"},
        {dir / "raw" / "missing.img", std::nullopt,
         "image file " + quoted(dir / "raw" / "missing.img") + " could not be read: *"},
        {dir / "src" / "x.img.gz", ImageInfo{ImageKind::Gzip, fs::file_size(dir / "src" / "x.img.gz"), {}},
         ""},
        {dir / "src" / "x.img.xz", ImageInfo{ImageKind::Xz, fs::file_size(dir / "src" / "x.img.xz"), {}}, ""},
        {dir / "src" / "x.img.zst", ImageInfo{ImageKind::Zstd, fs::file_size(dir / "src" / "x.img.zst"), {}},
         ""},
        {dir / "z1.zip", ImageInfo{ImageKind::Zip, fs::file_size(dir / "z1.zip"), 4096}, ""},
        {dir / "z2.zip", ImageInfo{ImageKind::Zip, fs::file_size(dir / "z2.zip"), 300}, ""},
        {dir / "z3.zip", std::nullopt,
         "invalid argument: ZIP archive " + quoted(dir / "z3.zip") +
             " contains multiple img/bin/raw entries"},
        {dir / "z4.zip", std::nullopt,
         "invalid argument: ZIP archive " + quoted(dir / "z4.zip") + " does not contain an image entry"},
        {dir / "z5.zip", std::nullopt, "invalid argument: expanded image must not be empty"},
        {dir / "corrupt.zip", std::nullopt,
         "invalid argument: invalid ZIP archive " + quoted(dir / "corrupt.zip") + ": *"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto info = inspect_image(c.path);
        if (c.info) {
            ASSERT_TRUE(info) << info.error().to_string();
            EXPECT_EQ(*info, *c.info);
        } else {
            ASSERT_FALSE(info);
            const std::string text = info.error().to_string();
            if (c.error.ends_with("*"))
                EXPECT_TRUE(text.starts_with(c.error.substr(0, c.error.size() - 1))) << text;
            else
                EXPECT_EQ(text, c.error);
        }
    }
}

constexpr FlashTiming kQuick{std::chrono::milliseconds(300), std::chrono::milliseconds(100)};

OstrelBridgeManager manager() {
    return std::move(*OstrelBridgeManager::create());
}

// Waits (under one generous deadline) until the board's task is no longer preparing or writing.
FlashTaskStatus settled(const OstrelBridgeManager& m, const std::string& sn) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        FlashTaskStatus status = flash_status(m, sn);
        if (status.state != FlashTaskState::Preparing && status.state != FlashTaskState::Writing)
            return status;
        if (std::chrono::steady_clock::now() > deadline) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

const std::string kTimedOut =
    "hub child device not found: TF-card disk with capacity was not detected within 15 seconds after routing "
    "SD_SEL to host (0): unsupported platform: hub enumeration is Windows-only in this version (udev / IOKit "
    "TODO)";

TEST(BridgeFlash, TaskTableRefusesASecondRunAndStartsAfreshAfterAFailure) {
    FakeBoards fake;
    fake.set("[" + FakeBoards::board("TASK1") + "]");
    write_file(fake.dir() / "fw.img", 100);
    write_file(fake.dir() / "fw.gz", 7);
    write_file(fake.dir() / "empty.img", 0);
    auto m = manager();
    common::async::Runtime runtime({.worker_threads = 2});

    const FlashTaskStatus idle = flash_status(m, "task1");
    EXPECT_EQ(idle.sn, "task1");
    EXPECT_EQ(idle.state, FlashTaskState::Idle);
    EXPECT_FALSE(idle.image_path);

    auto first = runtime.block_on(start_flash_inner(m, "TASK1", fake.dir() / "fw.img", false, kQuick));
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(first->state, FlashTaskState::Preparing);
    EXPECT_EQ(first->total_bytes, 100u);
    EXPECT_EQ(first->source_total_bytes, 100u);
    auto second = runtime.block_on(start_flash_inner(m, "task1", fake.dir() / "fw.img", false, kQuick));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().to_string(),
              "invalid argument: a flash task is already running for this bridge");

    const FlashTaskStatus failed = settled(m, "Task1");
    EXPECT_EQ(failed.state, FlashTaskState::Failed);
    EXPECT_EQ(failed.sn, "TASK1");
    EXPECT_EQ(failed.error, kTimedOut);
    EXPECT_FALSE(failed.requires_elevation);

    // An empty image fails at inspection and leaves the entry as it was.
    auto empty = runtime.block_on(start_flash_inner(m, "TASK1", fake.dir() / "empty.img", false, kQuick));
    EXPECT_EQ(empty.error().to_string(), "invalid argument: image file must not be empty");
    EXPECT_EQ(flash_status(m, "TASK1").error, kTimedOut);
    EXPECT_EQ(
        runtime.block_on(start_flash_inner(m, "nope", fake.dir() / "fw.img", false, kQuick)).error().kind(),
        BridgeError::Kind::NotFound);

    auto again = runtime.block_on(start_flash_inner(m, "task1", fake.dir() / "fw.gz", false, kQuick));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->state, FlashTaskState::Preparing);
    EXPECT_EQ(again->total_bytes, 0u);
    EXPECT_FALSE(again->error);
    EXPECT_EQ(flash_status(m, "TASK1").sn, "task1");
    settled(m, "TASK1");
}

TEST(BridgeFlash, RoutesTheCardToTheHostAndTimesOutAfterFifteenSeconds) {
    FakeBoards fake;
    fake.set("[" + FakeBoards::board("ONSBC") + "," + FakeBoards::board("ONHOST") + "]");
    write_file(fake.dir() / "fw.img", 100);
    auto m = manager();
    ASSERT_TRUE(m.open("ONSBC")->set_sd_route(SdRoute::Sbc));
    const std::size_t before = fake.writes("ONSBC").size();
    common::async::Runtime runtime({.worker_threads = 2});
    auto sbc = runtime.spawn(flash_image(m, "ONSBC", fake.dir() / "fw.img", false));
    auto host = runtime.spawn(flash_image(m, "onhost", fake.dir() / "fw.img", true));
    const auto start = std::chrono::steady_clock::now();
    for (auto* task : {&sbc, &host}) {
        auto outcome = task->join_blocking();
        ASSERT_TRUE(outcome);
        ASSERT_FALSE(*outcome);
        EXPECT_EQ(outcome->error().to_string(), kTimedOut);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(14));
    std::vector<std::pair<int, int>> routed;
    const auto writes = fake.writes("ONSBC");
    for (std::size_t i = before; i < writes.size(); ++i) {
        if (writes[i].bytes[1] == command::kSetGpio)
            routed.emplace_back(writes[i].bytes[2], writes[i].bytes[3]);
    }
    EXPECT_EQ(routed, (std::vector<std::pair<int, int>>{{0, 0}}));
    for (const auto& report : fake.writes("onhost"))
        EXPECT_NE(report.bytes[1], command::kSetGpio);
}

}  // namespace
}  // namespace quarn::bridge
