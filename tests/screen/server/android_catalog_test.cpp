/*
 * Runs the Android device catalog and the screenrecord helpers against scripted adb answers, with
 * no device attached. The fixture installs a fake tool set through set_tools; poll_android_devices
 * then refreshes the catalog from it, and the tests read the result from the cache directly or
 * through catalog_rows, which adds rows for images that are not running. The cache is shared by
 * the whole process, so the fixture empties it before a test starts, and its fields are touched
 * under its mutex. The Screenrecord tests need no fixture: they check size and back-off arithmetic
 * and a queue of encoded units bounded in bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "screen/server/android/catalog.hpp"
#include "screen/server/android/screenrecord.hpp"
#include "screen/server/android/tools.hpp"

namespace quarn::screen::server::android {
namespace {

using namespace std::chrono_literals;
namespace sc = screen_ctl;

// adb answers by the joined argument list; anything unlisted fails.
class ScriptedTools final : public Tools {
public:
    std::map<std::string, std::string> answers;
    std::vector<std::string> images;
    // Holds the joined key of run_adb calls, failed ones included, so a test can assert that a
    // command was sent even though no answer is scripted for it.
    std::vector<std::string> calls;
    // When false, run_adb fails even for keys that are in answers, which stands for adb breaking
    // after a good refresh.
    bool adb_works = true;

    quarn::expected<std::string, Error> adb_path() override { return "/fake/adb"; }
    quarn::expected<std::string, Error> run_adb(const std::vector<std::string>& args,
                                                std::chrono::milliseconds) override {
        // Arguments are joined with single spaces, so {"-s", "A", "reconnect", "offline"} becomes
        // "-s A reconnect offline". The keys in answers must match this form exactly, including
        // the full text of the shell batch.
        std::string key;
        for (const auto& a : args)
            key += (key.empty() ? "" : " ") + a;
        calls.push_back(key);
        auto it = answers.find(key);
        if (!adb_works || it == answers.end())
            return quarn::unexpected(Error::capture("adb " + key + " failed"));
        return it->second;
    }
    quarn::expected<std::string, Error> emulator_path() override {
        return quarn::unexpected(Error::capture("none"));
    }
    std::vector<std::string> list_avds() override { return images; }
    quarn::expected<sc::PathInfo, Error> set_sdk_override(const std::optional<std::string>&) override {
        return {};
    }
    quarn::expected<sc::PathInfo, Error> set_adb_override(const std::optional<std::string>&) override {
        return {};
    }
    quarn::expected<sc::PathInfo, Error> set_agent_dir_override(const std::optional<std::string>&) override {
        return {};
    }
    sc::PathInfo sdk_path_info() override { return {}; }
    sc::PathInfo adb_path_info() override { return {}; }
    sc::PathInfo agent_dir_info() override { return {}; }
};

// Builds the reply to the kPropsBatch shell command: marker lines with a value below them. Density
// stays empty and rotation is 0, so sizes are reported unrotated. The size argument is the whole
// `wm size` line, which lets a test pass one that does not parse.
std::string props(const std::string& model, const std::string& size) {
    return "==QUARN_MODEL==\n" + model + "\n==QUARN_SIZE==\n" + size +
           "\n==QUARN_DENSITY==\n==QUARN_ROTATION==\n0\n";
}

class Catalog : public ::testing::Test {
protected:
    void SetUp() override {
        tools = std::make_shared<ScriptedTools>();
        set_tools(tools);
        auto& c = catalog_cache();
        // The lock covers the whole reset. Clearing refreshing matters as much as clearing the
        // rows, because a test may leave it set, as the generic-row test does.
        std::lock_guard lock(c.mutex);
        c.entries.clear();
        c.running_images.clear();
        c.images.clear();
        c.refreshing = false;
    }
    void TearDown() override { set_tools(nullptr); }
    // Returns a copy made under the lock, so a test can inspect the rows without holding the mutex
    // while a refresh writes to the cache.
    std::vector<SourceEntry> entries() {
        std::lock_guard lock(catalog_cache().mutex);
        return catalog_cache().entries;
    }
    std::shared_ptr<ScriptedTools> tools;
};

// Titles fall back in steps: emulator-5554 takes its image name, emulator-5556 answers only "OK"
// and so takes its model, and R58M has an empty model and so takes its serial.
TEST_F(Catalog, RowsFromOneRefresh) {
    // The leading space lets this be appended to "-s <serial>" to form the same key that run_adb
    // builds from its arguments.
    const std::string batch = std::string(" shell ") + std::string(kPropsBatch);
    tools->answers = {
        {"start-server", ""},
        {"devices",
         "List of devices attached\nemulator-5554\tdevice\nemulator-5556\tdevice\nR58M\tdevice\nBAD\tdevice\n"
         "emulator-5558\toffline\nX\tunauthorized\n"},
        {"-s emulator-5554 emu avd name", "Pixel_7\nOK\n"},
        {"-s emulator-5554" + batch, props("sdk_gphone64", "Physical size: 1080x2400")},
        {"-s emulator-5556 emu avd name", "OK\n"},
        {"-s emulator-5556" + batch, props("Tablet Model", "Physical size: 1600x2560")},
        {"-s R58M" + batch, props("", "Physical size: 720x1600")},
        {"-s BAD" + batch, props("Odd", "Physical size: unknown")},
    };
    tools->images = {"Pixel_7", "Wear_OS"};
    poll_android_devices();
    const auto rows = entries();
    // Six serials are listed, but only the four in state "device" become rows, in the order of the
    // listing. The offline and unauthorized ones are left out.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].id, "android:emulator-5554");
    EXPECT_EQ(rows[0].title, "Pixel_7");
    EXPECT_EQ(rows[0].width, 1080u);
    EXPECT_EQ(rows[0].height, 2400u);
    EXPECT_EQ(rows[0].kind, SourceKind::Android);
    EXPECT_EQ(rows[1].title, "Tablet Model");
    EXPECT_EQ(rows[2].title, "R58M");
    // A size that cannot be parsed does not remove the device: BAD keeps its row, marked
    // Unavailable with the reason, and has no width.
    EXPECT_EQ(rows[3].status.state, SourceStatus::State::Unavailable);
    EXPECT_TRUE(
        rows[3].status.reason.starts_with("capture error: could not parse `wm size` output from device: "));
    EXPECT_FALSE(rows[3].width);
    // The offline emulator is asked to reconnect, and not listed.
    EXPECT_NE(std::find(tools->calls.begin(), tools->calls.end(), "-s emulator-5558 reconnect offline"),
              tools->calls.end());

    // Only the image whose emulator is not running is a row of its own.
    std::vector<std::string> ids;
    for (const auto& r : catalog_rows())
        ids.push_back(r.id);
    EXPECT_EQ(ids.back(), "avd:Wear_OS");
    // Pixel_7 is the name emulator-5554 reported for itself, so it already has a device row and
    // must not appear a second time as an image.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "avd:Pixel_7"), 0);

    // adb failing later keeps what the last good refresh found.
    {
        // catalog_rows may have started a background refresh. The test waits for it to end before
        // changing adb_works, a plain bool that the refresh reads through run_adb. The mutex is
        // released around the sleep, since the refresh needs it to finish.
        std::unique_lock lock(catalog_cache().mutex);
        while (catalog_cache().refreshing) {
            lock.unlock();
            std::this_thread::sleep_for(5ms);
            lock.lock();
        }
    }
    tools->adb_works = false;
    poll_android_devices();
    EXPECT_EQ(entries().size(), 4u);
}

// forget_absent takes the bare serials that are still present, while row ids carry the "android:"
// prefix. It drops the other rows without another poll, and an empty list drops them all.
TEST_F(Catalog, ADeviceAFresherListingLacksLeavesTheRowsAtOnce) {
    const std::string batch = std::string(" shell ") + std::string(kPropsBatch);
    tools->answers = {
        {"start-server", ""},
        {"devices", "List of devices attached\nA\tdevice\nB\tdevice\n"},
        {"-s A" + batch, props("Phone", "Physical size: 240x400")},
        {"-s B" + batch, props("Phone", "Physical size: 240x400")},
    };
    poll_android_devices();
    ASSERT_EQ(entries().size(), 2u);
    forget_absent({"B"});
    const auto rows = entries();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, "android:B");
    forget_absent({});
    EXPECT_TRUE(entries().empty());
}

TEST_F(Catalog, NoDeviceButAdbGivesTheGenericRow) {
    tools->answers = {{"start-server", ""}, {"devices", "List of devices attached\n"}};
    poll_android_devices();
    {
        // The inner block ends the lock before catalog_rows is called, as the mutex is not
        // recursive.
        std::lock_guard lock(catalog_cache().mutex);
        catalog_cache().refreshing = true;  // no background refresh in this test
    }
    const auto rows = catalog_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, "android");
    EXPECT_EQ(rows[0].title, "Android device");
}

// record_size swaps the sides for a quarter turn, rounds odd sides down to even and keeps them at
// 2 or more: 1081x2401 gives 1080x2400 and 3x1 gives 2x2. Angles wrap, so 270 + 360 counts as 270.
// failure_backoff doubles from 500 ms at the first failure to 4000 ms at the fourth, then returns
// nothing.
TEST(Screenrecord, SizesAndBackOff) {
    EXPECT_EQ(record_size(1080, 2400, 90), std::pair(2400u, 1080u));
    EXPECT_EQ(record_size(1081, 2401, 0), std::pair(1080u, 2400u));
    EXPECT_EQ(record_size(3, 1, 0), std::pair(2u, 2u));
    EXPECT_EQ(record_size(100, 200, 270 + 360), std::pair(200u, 100u));
    EXPECT_FALSE(failure_backoff(0));
    EXPECT_EQ(failure_backoff(1), 500ms);
    EXPECT_EQ(failure_backoff(3), 2000ms);
    EXPECT_EQ(failure_backoff(4), 4000ms);
    EXPECT_FALSE(failure_backoff(5));
}

// A pipeline that stops taking units costs at most the queue's bound: the oldest non-key units go
// first, keyframes stay, and a keyframe is asked for.
TEST(Screenrecord, TheUnitQueueIsBoundedInBytes) {
    auto keyframe = std::make_shared<std::atomic<bool>>(false);
    AuQueue q(keyframe, 1000);
    // Fills n bytes with 1 for a keyframe and 0 otherwise; the queue's bound counts these bytes.
    auto unit = [](std::size_t n, bool key) {
        return encoder::EncodedFrame{std::vector<std::uint8_t>(n, key), {}, key};
    };
    // These come to 300 + 200 + 200 = 700 bytes, under the bound, so no keyframe is requested yet.
    // The first push in the loop makes 900; the second would make 1100, so from there on older
    // units must go.
    q.push({unit(300, true), unit(200, false), unit(200, false)});
    EXPECT_FALSE(keyframe->load());
    for (int i = 0; i < 50; ++i) {
        q.push({unit(200, false)});
        ASSERT_LE(q.bytes(), 1000u);
    }
    EXPECT_TRUE(keyframe->load());
    auto first = q.pop(0ms);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->keyframe);
    EXPECT_EQ(first->bytes.size(), 300u);
    q.clear();
    // On an empty queue pop gives up after its timeout and returns nothing, instead of blocking.
    EXPECT_FALSE(q.pop(10ms));
}

}  // namespace
}  // namespace quarn::screen::server::android
