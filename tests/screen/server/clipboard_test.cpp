// The host clipboard channel over a scripted clipboard (echo suppression, what is broadcast, the
// handle rebuilt after failures) and the X11 clipboard under a private Xvfb, read and written by xclip.

#include "screen/server/clipboard/clipboard.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <fstream>

#include "common/test_deadline.hpp"
#include "screen/common/platform/x11_clipboard.hpp"
#include "xvfb_fixture.hpp"

namespace cb = quarn::screen::server::clipboard;
namespace xp = quarn::screen::common::platform;
using namespace std::chrono_literals;

namespace {

struct Board {
    quarn::expected<std::optional<std::string>, std::string> content = std::optional<std::string>{};
    std::optional<std::string> set_error;
    std::vector<std::string> written;
    int made = 0;
};

class Scripted final : public cb::Facility {
public:
    explicit Scripted(Board& b) : b_(b) {}
    quarn::expected<std::optional<std::string>, std::string> get_text() override { return b_.content; }
    quarn::expected<void, std::string> set_text(const std::string& text) override {
        if (b_.set_error) return quarn::unexpected(*b_.set_error);
        b_.written.push_back(text);
        b_.content = std::optional<std::string>{text};
        return {};
    }

private:
    Board& b_;
};

cb::FacilityFactory factory(Board& b, bool works = true) {
    return [&b, works]() -> quarn::expected<std::unique_ptr<cb::Facility>, std::string> {
        ++b.made;
        if (!works) return quarn::unexpected(std::string("no display"));
        return std::unique_ptr<cb::Facility>(new Scripted(b));
    };
}

void copy(Board& b, std::optional<std::string> text) {
    b.content = std::move(text);
}

TEST(HostClipboard, BroadcastsNewHostTextButNotTheEchoOfAViewersText) {
    Board b;
    cb::HostClipboard host(factory(b));
    copy(b, "before");
    auto echo = std::make_shared<cb::EchoSuppress>();
    cb::Watcher w(host, echo);
    const auto t0 = cb::Clock::now();
    EXPECT_FALSE(w.poll(t0));  // what was there at start is not news

    copy(b, "host text");
    EXPECT_EQ(w.poll(t0), "host text");
    EXPECT_FALSE(w.poll(t0));  // unchanged

    // A viewer's text is written, and its echo within 2 s is swallowed once.
    ASSERT_TRUE(host.set_text("from viewer", *echo, t0));
    EXPECT_EQ(b.written, std::vector<std::string>{"from viewer"});
    EXPECT_FALSE(w.poll(t0 + 2s));
    copy(b, "other");
    EXPECT_EQ(w.poll(t0 + 2s), "other");
    copy(b, "from viewer");  // copied again on the host later: the record was used up
    EXPECT_EQ(w.poll(t0 + 2s), "from viewer");

    // Applied, then copied on the host only after the record aged out.
    ASSERT_TRUE(host.set_text("late", *echo, t0));
    copy(b, "x");
    EXPECT_EQ(w.poll(t0 + 1s), "x");
    copy(b, "late");
    EXPECT_EQ(w.poll(t0 + 3s), "late");

    // An image (no text) and an empty text are never broadcast; text after the image is.
    copy(b, std::nullopt);
    EXPECT_FALSE(w.poll(t0 + 4s));
    copy(b, std::optional<std::string>{""});
    EXPECT_FALSE(w.poll(t0 + 4s));
    copy(b, "after image");
    EXPECT_EQ(w.poll(t0 + 4s), "after image");
}

TEST(HostClipboard, FailuresRebuildTheHandleAndWritesReportWhy) {
    Board b;
    cb::HostClipboard host(factory(b));
    b.content = quarn::unexpected(std::string("owner gone"));
    EXPECT_FALSE(host.get_text());
    EXPECT_EQ(b.made, 2);  // created on first use, rebuilt after the failed read
    b.set_error = "refused";
    auto echo = std::make_shared<cb::EchoSuppress>();
    auto failed = host.set_text("t", *echo);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "clipboard error: set failed: refused");
    EXPECT_EQ(b.made, 3);
    {
        std::lock_guard lock(echo->mutex);
        EXPECT_TRUE(echo->at);  // recorded before writing, whatever the outcome
    }

    Board none;
    cb::HostClipboard absent(factory(none, false));
    EXPECT_FALSE(absent.get_text());
    EXPECT_EQ(absent.sequence_number(), 0u);
    EXPECT_EQ(absent.set_text("t", *echo).error().message(),
              "operation not supported: clipboard unavailable");
}

// ---- X11 ---------------------------------------------------------------------------------------------

std::string sh(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[65536];
        std::size_t n = 0;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

std::string temp_file(const std::string& bytes) {
    char name[] = "/tmp/quarn-clip-XXXXXX";
    const int fd = mkstemp(name);
    close(fd);
    std::ofstream(name, std::ios::binary) << bytes;
    return name;
}

// xclip -i stays in the background as the owner until the selection is taken.
void xclip_in(const std::string& bytes, const char* target = "UTF8_STRING") {
    const auto path = temp_file(bytes);
    ASSERT_EQ(std::system(("xclip -selection clipboard -t " + std::string(target) + " -i " + path +
                           " >/dev/null 2>&1")
                              .c_str()),
              0);
    std::remove(path.c_str());
}

std::string big_text() {
    std::string s;
    while (s.size() < xp::kClipboardTextLimit - 8)
        s += "line " + std::to_string(s.size()) + " \xE2\x82\xAC\n";
    return s.substr(0, xp::kClipboardTextLimit - 3) + "end";
}

TEST(X11Clipboard, TextGoesBothWaysWholeOrInIncrPieces) {
    quarn::test::Xvfb x("320x200x24");
    if (!x.ok()) GTEST_SKIP() << "Xvfb cannot run here";
    auto opened = xp::X11Clipboard::open();
    ASSERT_TRUE(opened) << opened.error();
    auto& clip = **opened;
    auto none = clip.get_text();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);  // nobody owns the clipboard

    // The largest text leaves room for the mark the second half adds.
    for (const std::string& text :
         {std::string("a\xC3\xA9\xE2\x82\xAC\t\xE4\xB8\xAD"), big_text().substr(1)}) {
        ASSERT_TRUE(clip.set_text(text));
        EXPECT_EQ(sh("xclip -selection clipboard -o -t UTF8_STRING"), text) << text.size();
        xclip_in(text + "!");
        EXPECT_TRUE(quarn::test::poll_until([&] {
            auto r = clip.get_text();
            return r && *r == std::optional<std::string>{text + "!"};
        })) << text.size();
    }
    // STRING both ways goes through Latin-1.
    ASSERT_TRUE(clip.set_text("caf\xC3\xA9 \xE2\x82\xAC"));
    EXPECT_EQ(sh("xclip -selection clipboard -o -t STRING"), "caf\xE9 ?");
    auto reads = [&](std::optional<std::string> want) {
        return quarn::test::poll_until([&] {
            auto r = clip.get_text();
            return r && *r == want;
        });
    };
    xclip_in("na\xEFve", "STRING");
    EXPECT_TRUE(reads("na\xC3\xAFve"));
    // An image is no text; neither is a text over the transport's limit.
    xclip_in("\x89PNG\r\n", "image/png");
    EXPECT_TRUE(reads(std::nullopt));
    xclip_in("marker");
    EXPECT_TRUE(reads("marker"));
    xclip_in(big_text() + "too long");
    EXPECT_TRUE(reads(std::nullopt));
    EXPECT_FALSE(clip.set_text(big_text() + "too long"));
}

}  // namespace
