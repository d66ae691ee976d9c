#pragma once
// One window's OpenGL renderer: replays a DrawCommand list into the window. Everything is drawn as
// triangles through a handful of small shader programs, 4× multisampled into an offscreen target that
// is resolved into the window; clipping uses the scissor rectangle plus the stencil buffer for
// rounded clips. Text goes through a glyph atlas; images, SVG icons and video frames are textures.
// Shapes and glyphs are appended to one vertex batch that is drawn only when the program, texture,
// clip or blend changes. Only the areas that differ from the last frame are drawn and presented.
// Render thread only.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "ui/draw_command.hpp"
#include "ui/frame_damage.hpp"
#include "ui/platform/glyph_atlas.hpp"
#include "ui/platform/nv12_frame.hpp"
#include "ui/platform/render_thread.hpp"
#include "ui/platform/shaped_run_cache.hpp"
#include "ui/tessellation.hpp"

namespace quarn::ui::platform {

using quarn::ui::Vertex;

enum class ClipKind : std::uint8_t { Plain, Rounded };
struct ClipEntry {
    ClipKind kind = ClipKind::Plain;
    std::int32_t radius = 0;
    Rect rect;     // the effective clip (plain) or the rounded rectangle itself
    Rect scissor;  // rounded: its intersection with the enclosing clip
};

// Left edge = max of lefts, width = max(min of right edges − left, 0); likewise vertically.
Rect intersect_rect(Rect a, Rect b);

class GlRenderer final : public WindowRenderer {
public:
    // Makes the window's GL context current on this thread and builds the programs; null when the
    // context or a required program cannot be made.
    static std::unique_ptr<GlRenderer> create(WindowHandle handle, SDL_Window* window, float scale,
                                              std::int32_t width, std::int32_t height);
    ~GlRenderer() override;

    void resize(std::int32_t width, std::int32_t height, float scale) override;
    void render(const std::vector<DrawCommand>& commands, std::int32_t width, std::int32_t height,
                bool wait) override;
    void invalidate() override { redraw_all_ = true; }
    // Whether the first draw reaching `area` is an opaque rectangle that fills all of it inside its
    // rectangular clips, so that clearing the area first changes none of its pixels.
    static bool opaque_first(const std::vector<DrawCommand>& commands, const Rect& area);

    // State after the last frame, for tests.
    std::uint8_t stencil_level() const { return stencil_level_; }
    std::size_t clip_depth() const { return clip_stack_.size(); }
    std::size_t nv12_guards() const { return nv12_guards_.size(); }
    bool has_cached_frame_texture() const { return cached_frame_.has_value(); }
    std::uint64_t texture_uploads() const { return texture_uploads_; }
    std::uint64_t target_rebuilds() const { return target_rebuilds_; }
    // Frames that redrew and presented only the part that changed since the one before.
    std::uint64_t partial_frames() const { return partial_frames_; }
    // Those of them drawn straight into the window's buffer, without the multisampled pass.
    std::uint64_t direct_frames() const { return direct_frames_; }
    // Draw calls of the last frame.
    std::uint64_t draw_calls() const { return draw_calls_; }
    // Text runs shaped (not found among those of the last frames) since the renderer was made.
    std::uint64_t runs_shaped() const { return shaped_.misses(); }

private:
    struct Program;
    struct Pipeline;
    struct CachedFrameTexture {
        SharedPixels pixels;
        unsigned texture = 0;
        std::int32_t width = 0, height = 0;
    };
    struct Nv12Guard {
        std::shared_ptr<std::function<void()>> drawn;
        std::shared_ptr<const Nv12Image> image;
        unsigned luma = 0, chroma = 0;
    };
    struct TextState {
        FontFamily family;
        float size = 12.0f;
        Color color{0xff000000};
        std::uint8_t flag = 0;
        bool bold = false;
        bool italic = false;
    };
    enum class Blend : std::uint8_t { SourceOver, Invert };
    enum class StencilState : std::uint8_t { Disabled, Increment, Decrement, Test };

    GlRenderer(WindowHandle handle, SDL_Window* window, void* context);
    bool init(float scale, std::int32_t width, std::int32_t height);
    void ensure_targets(std::int32_t pw, std::int32_t ph);
    void drop_targets();

    // Pixels of the target, rows counted from the top.
    struct PixelRect {
        std::int32_t x = 0, y = 0, w = 0, h = 0;
    };
    std::optional<PixelRect> damage_pixels(const Rect& r) const;
    // Whether every draw reaching the areas covers whole pixels only (rectangles and glyphs on the
    // pixel grid, rectangular clips), so that multisampling changes none of their pixels.
    bool pixel_exact(const std::vector<DrawCommand>& commands, const std::vector<Rect>& areas) const;
    // Presents the regions, or the whole target when there are none.
    void present(const std::vector<PixelRect>& regions, bool wait);
    // With `only` set, draws wholly outside it (window points) are skipped.
    void replay(const std::vector<DrawCommand>& commands, const Rect* only = nullptr);
    void apply_scissor();
    void set_stencil(StencilState s, std::uint8_t ref);
    void push_clip(Rect rect);
    void push_clip_round_rect(std::int32_t radius, Rect rect);
    void pop_clip();
    void fill_rounded_rect_stencil(Rect rect, std::int32_t radius);

    // The batch, drawn first when it was gathered for another program, blend or texture.
    std::vector<Vertex>& batch_for(const Program& program, Blend blend, unsigned texture);
    // Draws the batch.
    void flush();
    void draw_vertices(const Program& program, Blend blend, const std::vector<Vertex>& vertices,
                       unsigned texture = 0);
    // Solid triangles, batched with the glyphs.
    void draw_solid(const std::vector<Vertex>& vertices);
    void release_unused_frame_texture();
    void draw_shape(const DrawCommand& c);
    void draw_quad_texture(const Program& program, Blend blend, unsigned texture, float x, float y, float w,
                           float h);
    void draw_bgra_texture(const std::uint8_t* pixels, std::size_t size, std::int32_t iw, std::int32_t ih,
                           float x, float y, float w, float h, Blend blend = Blend::SourceOver);
    unsigned upload_bgra(const std::uint8_t* pixels, std::int32_t iw, std::int32_t ih);
    void draw_image(const cmd::DrawImage& img);
    void draw_svg(std::string_view svg, Rect rect, float scale);
    void draw_nv12(const cmd::DrawNv12Frame& f);

    void draw_text_ex(std::string_view text, Rect rect, std::uint8_t align, Color color);
    void draw_text_at(const cmd::DrawTextAt& t);
    void draw_cell_run(const cmd::DrawCellRun& run);
    // Appends the quad of a glyph at (pen x, baseline) in device pixels, clipped to `clip` (points).
    bool glyph_quad(struct ShapedGlyph const& g, float pen_x_px, float baseline_px, const Rect& clip,
                    std::array<float, 4> color);
    const ShapedLine& shaped(std::string_view text, const TextStyle& style, bool ligatures);
    void upload_atlas();

    WindowHandle handle_;
    SDL_Window* window_;
    void* context_;

    std::unique_ptr<Program> solid_, texture_, glyph_, gradient_, nv12_;
    unsigned vao_ = 0, vbo_ = 0;
    unsigned fbo_ = 0, color_rb_ = 0, stencil_rb_ = 0;
    std::int32_t target_w_ = 0, target_h_ = 0;
    // Rows of the drawn-into buffer below the target: the window's buffer can be taller than the frame.
    std::int32_t target_top_ = 0;
    int samples_ = 4;

    float scale_ = 1.0f;
    std::int32_t width_ = 0, height_ = 0;
    std::vector<ClipEntry> clip_stack_;
    std::uint8_t stencil_level_ = 0;
    TextState text_;

    GlyphAtlas atlas_;
    unsigned atlas_texture_ = 0;
    std::uint64_t atlas_generation_ = ~0ull;

    std::optional<CachedFrameTexture> cached_frame_;
    bool frame_texture_used_ = false;
    std::deque<Nv12Guard> nv12_guards_;
    std::uint64_t texture_uploads_ = 0;
    std::uint64_t target_rebuilds_ = 0;

    // The target keeps the last frame: the next one redraws only what differs from `last_frame_`,
    // inside `region_` (the scissor never leaves it), unless `redraw_all_` asks for everything.
    std::vector<DrawCommand> last_frame_;
    bool redraw_all_ = true;
    bool copy_sub_buffer_ = false;
    bool window_rgb8_ = false;  // the window's buffer has 8 bits a colour channel
    std::optional<PixelRect> region_;
    std::uint64_t partial_frames_ = 0;
    std::uint64_t direct_frames_ = 0;

    std::vector<Vertex> batch_;
    const Program* batch_program_ = nullptr;
    Blend batch_blend_ = Blend::SourceOver;
    unsigned batch_texture_ = 0;
    std::uint64_t draw_calls_ = 0;
    ShapedRunCache shaped_;
};

// The factory the global render thread uses.
std::unique_ptr<WindowRenderer> make_gl_renderer(WindowHandle handle, SDL_Window* window, float scale,
                                                 std::int32_t width, std::int32_t height);

}  // namespace quarn::ui::platform
