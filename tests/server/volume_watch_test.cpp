// The volume watch: mount-table parsing and comparison, the debounce, and the watch of a fake
// mount table standing in for /proc/self/mountinfo (tests cannot mount).

#include "server/volume_watch.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/test_process.hpp"
#include "pty_test_support.hpp"

namespace vw = quarn::server::volume_watch;
using namespace std::chrono_literals;

namespace {

// In this format the first field is the mount id and the fifth the mount point, with a space in a
// path written as octal \040. The lines have one, none and two optional fields before the " - ",
// so their length varies.
constexpr std::string_view kTable =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "35 22 0:31 / /proc rw,nosuid - proc proc rw\n"
    "41 22 8:17 / /media/user/USB\\040STICK rw,nosuid shared:5 master:2 - vfat /dev/sdb1 rw\n";

// The stream is a temporary that is closed at the end of the statement, so the text is in the file
// when the function returns. An existing file is truncated and rewritten in place.
void write_file(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(VolumeWatchTest, ParsesMountIdsAndDecodedMountPoints) {
    // Each bad line is skipped by itself: one has too few fields, one has a path in fifth place
    // but an id that is no number, and one is empty.
    const std::string text = std::string(kTable) + "garbage\nx 1 2 3 /bad\n\n";
    EXPECT_EQ(vw::parse_mountinfo(text),
              (std::vector<vw::MountEntry>{{22, "/"}, {35, "/proc"}, {41, "/media/user/USB STICK"}}));
}

TEST(VolumeWatchTest, OnlyMountsThatAppearGoOrMoveAreChanges) {
    const std::vector<vw::MountEntry> before{{22, "/"}, {41, "/media/a"}, {42, "/mnt/b"}};
    struct Case {
        std::vector<vw::MountEntry> after;
        std::vector<vw::MountChange> changes;
    };
    // Mounts are matched by id. Id 41 at a new point therefore gives a removal and an appearance,
    // and id 51 at the occupied /mnt/b counts as new although the path was there before.
    const Case cases[] = {
        {before, {}},  // a remount keeps id and point
        {{{22, "/"}, {41, "/media/a"}, {42, "/mnt/b"}, {50, "/media/c"}}, {{"/media/c", true}}},
        {{{22, "/"}, {42, "/mnt/b"}}, {{"/media/a", false}}},
        {{{22, "/"}, {41, "/media/moved"}, {42, "/mnt/b"}}, {{"/media/a", false}, {"/media/moved", true}}},
        {{{22, "/"}, {41, "/media/a"}, {42, "/mnt/b"}, {51, "/mnt/b"}}, {{"/mnt/b", true}}},  // mounted over
    };
    for (const auto& c : cases)
        EXPECT_EQ(vw::diff_mounts(before, c.after), c.changes);
}

TEST(VolumeWatchTest, BurstOfNoticesSettlesIntoOneRescan) {
    struct Case {
        int notices;
        int rescans;
    };
    for (const auto& c : {Case{0, 0}, Case{1, 1}, Case{5, 1}}) {
        auto [tx, rx] = quarn::common::async::make_unbounded_channel<vw::Notice>();
        for (int i = 0; i < c.notices; ++i)
            ASSERT_TRUE(tx.send(vw::Notice{}));
        // Must come before run_debounce, which works on this thread and returns only when the
        // channel has closed.
        tx = {};  // the channel closes once the notices are taken
        int rescans = 0;
        vw::run_debounce(rx, 10s, [&] { ++rescans; });  // a closing channel ends the quiet wait
        EXPECT_EQ(rescans, c.rescans) << c.notices;
    }
}

TEST(VolumeWatchTest, RewrittenMountTableTriggersARescan) {
    quarn::test::TempDir dir;
    const auto table = dir / "mountinfo";
    write_file(table, kTable);
    quarn::server::session::testing::CallCounter rescans;
    auto watch = vw::VolumeWatch::spawn(rescans.callback(), {table, 20ms});
    ASSERT_TRUE(watch->watching());

    write_file(table, std::string(kTable) + "60 22 0:40 / /mnt/new rw - tmpfs tmpfs rw\n");
    ASSERT_TRUE(rescans.wait_for(1));

    // Replaced by rename, the way whole-file rewrites are done, with the mount gone again.
    write_file(dir / "next", kTable);
    // The rename puts a different file under the watched name, so a watch tied to the old file
    // alone would miss it.
    std::filesystem::rename(dir / "next", table);
    ASSERT_TRUE(rescans.wait_for(2));
    // The watch is ended before the count is read, so the final comparison also covers any rescan
    // beyond the two expected.
    watch.reset();
    EXPECT_EQ(rescans.count(), 2);
}

TEST(VolumeWatchTest, WatchesTheRealMountTableAndStopsCleanly) {
    auto real = vw::VolumeWatch::spawn([] {});
    EXPECT_TRUE(real->watching());
    real.reset();

    // A missing table still yields a watch object, which reports that it is not watching.
    auto missing = vw::VolumeWatch::spawn([] {}, {"/quarn/no/such/mountinfo", 20ms});
    EXPECT_FALSE(missing->watching());
}

}  // namespace
