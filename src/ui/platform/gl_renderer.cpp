/*
 * Turns a list of draw commands into OpenGL calls for one window. Each frame is compared with the
 * last one; the damaged regions are replayed command by command into one shared vertex batch, and
 * the result is resolved or copied into the window. Shapes, text and images join that batch, which
 * is sent when the program, blend mode or texture changes, so code that alters GL state must flush
 * first. The clip stack, the stencil level and the text state carry over from one command to the
 * next, so commands have to run in order. Positions stay in logical points up to the vertex
 * shader; scissor boxes and glyph placement use pixels. All GL work needs the window's context
 * current on the calling thread.
 */
#include "ui/platform/gl_renderer.hpp"

// Has to come before the GL headers: glext.h declares functions such as glCreateShader only when
// this is defined.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <SDL.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "core/utf8.hpp"
#include "ui/platform/fonts.hpp"
#include "ui/platform/glx_present.hpp"
#include "ui/platform/svg.hpp"

namespace quarn::ui::platform {

using quarn::ui::premul_color;

namespace {

// Maps points with y down to clip space with y up. `viewport` is the frame size in points, not
// pixels: in an 800 by 600 frame, position (400, 150) becomes (0, 0.5).
constexpr const char* kVertexSource = R"(#version 330 core
layout(location = 0) in vec2 pos;
layout(location = 1) in vec2 uv;
layout(location = 2) in vec4 color;
uniform vec2 viewport;
out vec2 v_uv;
out vec4 v_color;
void main() {
    gl_Position = vec4(pos.x / viewport.x * 2.0 - 1.0, 1.0 - pos.y / viewport.y * 2.0, 0.0, 1.0);
    v_uv = uv;
    v_color = color;
}
)";

// Used for stencil fills, where colour writes are off. Visible plain shapes go through the glyph
// program instead, so that they share its batch.
constexpr const char* kSolidSource = R"(#version 330 core
in vec2 v_uv;
in vec4 v_color;
out vec4 frag;
void main() { frag = v_color; }
)";

// Quads are drawn with a vertex colour of 1, so texels pass unchanged. The blending multiplies the
// source by one, which means the texels must already be premultiplied.
constexpr const char* kTextureSource = R"(#version 330 core
in vec2 v_uv;
in vec4 v_color;
uniform sampler2D tex0;
out vec4 frag;
void main() { frag = texture(tex0, v_uv) * v_color; }
)";

// Glyph coverage from the single-channel atlas times the premultiplied text colour. Solid shapes are
// drawn by the same program with u < 0 (full coverage), so that shapes and text batch together.
constexpr const char* kGlyphSource = R"(#version 330 core
in vec2 v_uv;
in vec4 v_color;
uniform sampler2D tex0;
out vec4 frag;
void main() { frag = v_uv.x < 0.0 ? v_color : v_color * texture(tex0, v_uv).r; }
)";

// Texture coordinates 0 to 1 become -1 to 1 around the centre, so `d` is 1 on the edge of the
// inscribed ellipse and everything beyond is discarded. With offsets 0.5 and 1.0, a fragment at d
// = 0.75 gets t = 0.5, an even mix of both colours.
constexpr const char* kGradientSource = R"(#version 330 core
in vec2 v_uv;
in vec4 v_color;
uniform vec4 color0;
uniform float offset0;
uniform vec4 color1;
uniform float offset1;
out vec4 frag;
void main() {
    vec2 p = (v_uv - 0.5) * 2.0;
    float d = length(p);
    if (d > 1.0) discard;
    float t = clamp((d - offset0) / (offset1 - offset0), 0.0, 1.0);
    frag = mix(color0, color1, t);
}
)";

// BT.601 limited range.
constexpr const char* kNv12Source = R"(#version 330 core
in vec2 v_uv;
in vec4 v_color;
uniform sampler2D tex0;
uniform sampler2D tex1;
out vec4 frag;
void main() {
    float y = texture(tex0, v_uv).r * 255.0;
    vec2 cbcr = texture(tex1, v_uv).rg * 255.0;
    float c = 1.164383 * (y - 16.0);
    float u = cbcr.x - 128.0;
    float v = cbcr.y - 128.0;
    vec3 rgb = vec3(c + 1.596027 * v, c - 0.391762 * u - 0.812968 * v, c + 2.017232 * u);
    frag = vec4(clamp(rgb / 255.0, 0.0, 1.0), 1.0);
}
)";

// Returns 0 when compilation fails. GL never hands out 0 as a shader name, so callers can test the
// result directly.
GLuint compile(GLenum type, const char* src) {
    GLuint s = glCreateShader(type);
    glShaderSource(s, 1, &src, nullptr);
    glCompileShader(s);
    GLint ok = 0;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        glDeleteShader(s);
        return 0;
    }
    return s;
}

// Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
std::int32_t round_i(float v) {
    return static_cast<std::int32_t>(std::lround(v));
}

// Appends six vertices forming two triangles that share the diagonal from top right to bottom
// left. Corners are repeated because batches are drawn as plain triangles without an index buffer.
void append_quad(std::vector<Vertex>& out, float x0, float y0, float x1, float y1, float u0, float v0,
                 float u1, float v1, std::array<float, 4> c) {
    const Vertex tl{x0, y0, u0, v0, c[0], c[1], c[2], c[3]};
    const Vertex tr{x1, y0, u1, v0, c[0], c[1], c[2], c[3]};
    const Vertex bl{x0, y1, u0, v1, c[0], c[1], c[2], c[3]};
    const Vertex br{x1, y1, u1, v1, c[0], c[1], c[2], c[3]};
    out.insert(out.end(), {tl, tr, bl, tr, br, bl});
}

TextStyle style_of(const FontFamily& family, float size, bool bold, bool italic) {
    return TextStyle{family, size, bold, italic};
}

// Whether a shape, text or icon paints nothing inside `area`. Images and video frames are never
// skipped: drawing them keeps their textures and frame guards alive.
bool outside(const DrawCommand& c, const Rect& area) {
    if (std::holds_alternative<cmd::DrawImage>(c) || std::holds_alternative<cmd::DrawImageInverted>(c) ||
        std::holds_alternative<cmd::DrawNv12Frame>(c))
        return false;
    // A command without bounds is never reported as outside, so it is replayed for every region
    // and counts as reaching every area.
    const auto b = command_bounds(c);
    if (!b) return false;
    // Edges are half-open, so shapes that merely touch the area are outside: with an area from x =
    // 0 to 10, a shape starting at x = 10 paints nothing in it. The sums are 64-bit so that large
    // rectangles cannot overflow.
    return std::int64_t{b->x} + b->w <= area.x || std::int64_t{area.x} + area.w <= b->x ||
           std::int64_t{b->y} + b->h <= area.y || std::int64_t{area.y} + area.h <= b->y;
}

}  // namespace

// Overlap of two rectangles, computed in 64 bits. {0,0,10,10} and {6,4,10,10} give {6,4,4,6}.
// Rectangles that do not meet give a zero width or height, never a negative one.
Rect intersect_rect(Rect a, Rect b) {
    const std::int64_t left = std::max(a.x, b.x), top = std::max(a.y, b.y);
    const std::int64_t right = std::min<std::int64_t>(std::int64_t{a.x} + a.w, std::int64_t{b.x} + b.w);
    const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{a.y} + a.h, std::int64_t{b.y} + b.h);
    return Rect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                static_cast<std::int32_t>(std::max<std::int64_t>(right - left, 0)),
                static_cast<std::int32_t>(std::max<std::int64_t>(bottom - top, 0))};
}

// ---------------------------------------------------------------------------------------------------

struct GlRenderer::Program {
    GLuint id = 0;
    // A location stays -1 for a uniform that the fragment source does not use. Code that serves
    // several programs checks for this before setting one.
    GLint viewport = -1, tex0 = -1, tex1 = -1, color0 = -1, offset0 = -1, color1 = -1, offset1 = -1;
    // Needs the context to be current, so programs must be destroyed before the context is.
    ~Program() {
        if (id) glDeleteProgram(id);
    }
    // Links the shared vertex shader with one fragment shader and looks up every uniform that any
    // of the programs has. Returns null if a shader does not compile or the program does not link,
    // and leaves no GL object behind in either case.
    static std::unique_ptr<Program> build(const char* fragment) {
        GLuint vs = compile(GL_VERTEX_SHADER, kVertexSource);
        GLuint fs = compile(GL_FRAGMENT_SHADER, fragment);
        if (!vs || !fs) {
            if (vs) glDeleteShader(vs);
            if (fs) glDeleteShader(fs);
            return nullptr;
        }
        // Created before linking so that the destructor deletes the program when the link check
        // below returns early.
        auto p = std::make_unique<Program>();
        p->id = glCreateProgram();
        glAttachShader(p->id, vs);
        glAttachShader(p->id, fs);
        glLinkProgram(p->id);
        // Shaders attached to a program are only marked for deletion here; GL frees them together
        // with the program.
        glDeleteShader(vs);
        glDeleteShader(fs);
        GLint ok = 0;
        glGetProgramiv(p->id, GL_LINK_STATUS, &ok);
        if (!ok) return nullptr;
        p->viewport = glGetUniformLocation(p->id, "viewport");
        p->tex0 = glGetUniformLocation(p->id, "tex0");
        p->tex1 = glGetUniformLocation(p->id, "tex1");
        p->color0 = glGetUniformLocation(p->id, "color0");
        p->offset0 = glGetUniformLocation(p->id, "offset0");
        p->color1 = glGetUniformLocation(p->id, "color1");
        p->offset1 = glGetUniformLocation(p->id, "offset1");
        // Sampler uniforms are set on the program in use and are kept by it, so assigning texture
        // units 0 and 1 once is enough for all later draws.
        glUseProgram(p->id);
        if (p->tex0 >= 0) glUniform1i(p->tex0, 0);
        if (p->tex1 >= 0) glUniform1i(p->tex1, 1);
        return p;
    }
};

std::unique_ptr<WindowRenderer> make_gl_renderer(WindowHandle handle, SDL_Window* window, float scale,
                                                 std::int32_t width, std::int32_t height) {
    return GlRenderer::create(handle, window, scale, width, height);
}

// Returns null for a missing window, a size below 1, a failed context or a failed init.
std::unique_ptr<GlRenderer> GlRenderer::create(WindowHandle handle, SDL_Window* window, float scale,
                                               std::int32_t width, std::int32_t height) {
    if (!window || width < 1 || height < 1) return nullptr;
    SDL_GLContext ctx = SDL_GL_CreateContext(window);
    if (!ctx) {
        spdlog::warn("[ui] GL context creation failed for window={:#x}: {}", handle, SDL_GetError());
        return nullptr;
    }
    // From here on the renderer owns the context: if init fails, dropping `r` runs the destructor,
    // which frees whatever was created and deletes the context.
    std::unique_ptr<GlRenderer> r(new GlRenderer(handle, window, ctx));
    if (!r->init(scale, width, height)) return nullptr;
    return r;
}

GlRenderer::GlRenderer(WindowHandle handle, SDL_Window* window, void* context)
    : handle_(handle), window_(window), context_(context) {}

// Creates everything that lives as long as the context. The multisampled target is not made here;
// the first render builds it at the right pixel size.
bool GlRenderer::init(float scale, std::int32_t width, std::int32_t height) {
    SDL_GL_MakeCurrent(window_, context_);
    // One thread presents every window: waiting for vertical blank per window would divide the frame
    // rate by the number of windows.
    SDL_GL_SetSwapInterval(0);
    solid_ = Program::build(kSolidSource);
    texture_ = Program::build(kTextureSource);
    glyph_ = Program::build(kGlyphSource);
    gradient_ = Program::build(kGradientSource);
    if (!solid_ || !texture_ || !glyph_ || !gradient_) {
        spdlog::warn("[ui] GL renderer for window={:#x} could not build its shader programs", handle_);
        return false;
    }
    nv12_ = Program::build(kNv12Source);  // optional: video frames are skipped without it
    if (nv12_) set_nv12_render_available(true);

    glGenVertexArrays(1, &vao_);
    glGenBuffers(1, &vbo_);
    // The vertex array object records the attribute layout together with the buffer bound at this
    // point. Later draws only bind it and refill the same buffer.
    glBindVertexArray(vao_);
    glBindBuffer(GL_ARRAY_BUFFER, vbo_);
    glEnableVertexAttribArray(0);
    glEnableVertexAttribArray(1);
    glEnableVertexAttribArray(2);
    // Offsets follow the layout of Vertex, eight floats in a row: position at byte 0, texture
    // coordinates at 8, colour at 16. Changing Vertex means changing these three calls and
    // append_quad.
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, sizeof(Vertex), reinterpret_cast<void*>(0));
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, sizeof(Vertex), reinterpret_cast<void*>(8));
    glVertexAttribPointer(2, 4, GL_FLOAT, GL_FALSE, sizeof(Vertex), reinterpret_cast<void*>(16));

    GLint max_samples = 0;
    glGetIntegerv(GL_MAX_SAMPLES, &max_samples);
    // At most four samples, and at least one whatever the driver reports: 8 becomes 4, 0 becomes
    // 1.
    samples_ = std::clamp(max_samples, 1, 4);

    glGenTextures(1, &atlas_texture_);
    glBindTexture(GL_TEXTURE_2D, atlas_texture_);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // Reserves storage only, one byte per texel. Glyph coverage arrives later through
    // upload_atlas, just before a glyph batch is drawn.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, atlas_.size(), atlas_.size(), 0, GL_RED, GL_UNSIGNED_BYTE, nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);

    // Sets the size and scale and marks the first frame for a full redraw.
    resize(width, height, scale);
    copy_sub_buffer_ = can_copy_sub_buffer();
    // Drawn straight into the window, a frame looks as resolved from the target only when the window's
    // channels have the target's 8 bits (blending happens at the precision of the buffer drawn into).
    GLint red = 0, green = 0, blue = 0;
    // GL_BACK_LEFT names an attachment of the window's own framebuffer, so framebuffer 0 has to be
    // bound for the three queries.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_BACK_LEFT, GL_FRAMEBUFFER_ATTACHMENT_RED_SIZE,
                                          &red);
    glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_BACK_LEFT, GL_FRAMEBUFFER_ATTACHMENT_GREEN_SIZE,
                                          &green);
    glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_BACK_LEFT, GL_FRAMEBUFFER_ATTACHMENT_BLUE_SIZE,
                                          &blue);
    window_rgb8_ = red == 8 && green == 8 && blue == 8;
    return true;
}

// GL names belong to this context, so it is made current before anything is deleted and is itself
// deleted last.
GlRenderer::~GlRenderer() {
    if (!context_) return;
    SDL_GL_MakeCurrent(window_, context_);
    for (auto& g : nv12_guards_) {
        glDeleteTextures(1, &g.luma);
        glDeleteTextures(1, &g.chroma);
    }
    nv12_guards_.clear();
    if (cached_frame_) glDeleteTextures(1, &cached_frame_->texture);
    drop_targets();
    if (atlas_texture_) glDeleteTextures(1, &atlas_texture_);
    if (vbo_) glDeleteBuffers(1, &vbo_);
    if (vao_) glDeleteVertexArrays(1, &vao_);
    // Reset by hand because members are destroyed only after this body ends, when the context is
    // gone and glDeleteProgram could no longer run in it.
    solid_.reset();
    texture_.reset();
    glyph_.reset();
    gradient_.reset();
    nv12_.reset();
    SDL_GL_MakeCurrent(window_, nullptr);
    SDL_GL_DeleteContext(context_);
}

// Takes a new size in points and a new scale, and forgets everything tied to the old one: clips,
// stencil level and render targets. The next render rebuilds the targets and draws in full.
void GlRenderer::resize(std::int32_t width, std::int32_t height, float scale) {
    // Scales below 1 and NaN become 1; 1.5 stays 1.5.
    scale_ = (std::isnan(scale) || scale < 1.0f) ? 1.0f : scale;
    width_ = width;
    height_ = height;
    clip_stack_.clear();
    stencil_level_ = 0;
    redraw_all_ = true;
    if (context_) {
        SDL_GL_MakeCurrent(window_, context_);
        drop_targets();
    }
}

// Deletes the offscreen target and zeroes its names and size, so a second call does nothing and
// the next ensure_targets sees that it has to build. The context must be current.
void GlRenderer::drop_targets() {
    if (fbo_) glDeleteFramebuffers(1, &fbo_);
    if (color_rb_) glDeleteRenderbuffers(1, &color_rb_);
    if (stencil_rb_) glDeleteRenderbuffers(1, &stencil_rb_);
    fbo_ = color_rb_ = stencil_rb_ = 0;
    target_w_ = target_h_ = 0;
}

// Builds the multisampled target at the given pixel size, or returns at once when the existing one
// fits.
void GlRenderer::ensure_targets(std::int32_t pw, std::int32_t ph) {
    if (fbo_ && pw == target_w_ && ph == target_h_) return;
    drop_targets();
    ++target_rebuilds_;
    // Fresh renderbuffers have undefined contents, so a partial redraw would leave garbage around
    // its regions.
    redraw_all_ = true;
    glGenRenderbuffers(1, &color_rb_);
    glBindRenderbuffer(GL_RENDERBUFFER, color_rb_);
    // Colour and stencil storage must have the same size and sample count, otherwise the
    // framebuffer is incomplete and nothing can be drawn into it.
    glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples_, GL_RGBA8, pw, ph);
    glGenRenderbuffers(1, &stencil_rb_);
    glBindRenderbuffer(GL_RENDERBUFFER, stencil_rb_);
    glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples_, GL_DEPTH24_STENCIL8, pw, ph);
    glGenFramebuffers(1, &fbo_);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, color_rb_);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, stencil_rb_);
    target_w_ = pw;
    target_h_ = ph;
}

// Draws one frame and shows it. Work is limited to what changed since the last frame, unless
// `redraw_all_` asks for everything; an unchanged frame draws and presents nothing. With `wait`,
// the call returns only after GL has finished its queued work.
void GlRenderer::render(const std::vector<DrawCommand>& commands, std::int32_t width, std::int32_t height,
                        bool wait) {
    // Returning here leaves `last_frame_` and `redraw_all_` as they were, so the damage of the
    // next frame still includes the changes this one failed to show.
    if (SDL_GL_MakeCurrent(window_, context_) != 0) {
        spdlog::warn("[ui] GL render skipped frame for window={:#x}", handle_);
        return;
    }
    if (width != width_ || height != height_) resize(width, height, scale_);
    // The pixel size is rounded and is at least 1: 801 points at scale 1.25 are 1001.25, so 1001
    // pixels.
    const std::int32_t pw = std::max(round_i(static_cast<float>(std::max(width, 1)) * scale_), 1);
    const std::int32_t ph = std::max(round_i(static_cast<float>(std::max(height, 1)) * scale_), 1);
    // Must run before the damage is worked out: it can set `redraw_all_`, and damage_pixels clamps
    // to the target size set here.
    ensure_targets(pw, ph);

    // After a resize, a rebuilt target or a failed presentation the last frame no longer describes
    // what is on screen, so the comparison is skipped and the whole frame is damaged.
    const FrameDamage damage =
        redraw_all_ ? FrameDamage{FrameDamage::Kind::Full, {}} : frame_damage(last_frame_, commands);
    // Each damaged area becomes its rectangle of target pixels; none means the whole target.
    std::vector<PixelRect> regions;
    // Areas that lie wholly off the target yield no pixels and are dropped; if all of them do,
    // nothing is drawn.
    for (const Rect& r : damage.rects)
        if (auto px = damage_pixels(r)) regions.push_back(*px);
    const bool full = damage.kind == FrameDamage::Kind::Full;
    // A small change of whole pixels (a typed character) is drawn straight into the window's back
    // buffer and copied out from there: it looks the same without multisampling, and the resolve pass
    // (a second trip through a software rasteriser's threads) is saved. The multisampled target keeps
    // its old pixels there, which no later frame shows: a partial frame redraws its regions whole
    // before resolving them, and a full one redraws everything.
    const bool direct =
        !full && !regions.empty() && copy_sub_buffer_ && window_rgb8_ && pixel_exact(commands, damage.rects);
    draw_calls_ = 0;
    target_top_ = 0;
    if (full || !regions.empty()) {
        if (direct) {
            int dw = 0, dh = 0;
            SDL_GL_GetDrawableSize(window_, &dw, &dh);
            // GL counts rows from the bottom, while the frame belongs at the top of the drawable.
            // With a drawable 610 pixels high and a frame of 600, drawing starts at row 10. In the
            // offscreen target the offset is 0.
            target_top_ = std::max(dh, 1) - ph;
            glBindFramebuffer(GL_FRAMEBUFFER, 0);
        } else {
            glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
        }
        glViewport(0, target_top_, pw, ph);
        glDisable(GL_DEPTH_TEST);
        glDisable(GL_CULL_FACE);
        glEnable(GL_BLEND);
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        glClearColor(0, 0, 0, 0);
        glClearStencil(0);
        glBindVertexArray(vao_);
        // A partial frame clears, draws and presents its regions only; the rest of the target stays.
        auto draw = [&](const std::optional<PixelRect>& region, const Rect* only) {
            region_ = region;
            // glClear obeys the stencil mask, and set_stencil leaves that mask at 0 when clipping
            // ends. Without opening it here, the stencil would keep the last frame's values.
            glStencilMask(0xff);
            if (region_) {
                glEnable(GL_SCISSOR_TEST);
                // Limits the clear to the region, with rows counted from the bottom: in a target
                // 600 high, a region at y = 20 with height 30 starts at row 550.
                glScissor(region_->x, target_top_ + ph - region_->y - region_->h, region_->w, region_->h);
            } else {
                glDisable(GL_SCISSOR_TEST);
            }
            // In the window's buffer no clip uses the stencil, and a clear that the first draw paints
            // over is a pass of its own through a software rasteriser: skipped there.
            if (!direct || !only || !opaque_first(commands, *only))
                glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
            // Switched on again because a full frame turned it off for its clear, and
            // apply_scissor only sets the box, not the test.
            glEnable(GL_SCISSOR_TEST);
            clip_stack_.clear();
            stencil_level_ = 0;
            set_stencil(StencilState::Disabled, 0);
            apply_scissor();
            replay(commands, only);
            region_.reset();
        };
        if (full) {
            draw(std::nullopt, nullptr);
        } else {
            // Each region is replayed by itself, starting from its own clear or from an opaque
            // fill, so translucent shapes do not blend twice where regions overlap.
            for (std::size_t i = 0; i < damage.rects.size(); ++i) {
                if (auto px = damage_pixels(damage.rects[i])) draw(*px, &damage.rects[i]);
            }
            ++partial_frames_;
            if (direct) ++direct_frames_;
        }
        // Runs once all regions are drawn, because an image counts as used if any of them drew it.
        // Frames that draw nothing skip this and keep the cached texture.
        release_unused_frame_texture();
    }
    bool presented = true;
    if (direct) {
        // The copy stands to the left of && so that every region is attempted even after one has
        // failed.
        for (const auto& region : regions)
            presented =
                copy_sub_buffer(region.x, target_top_ + ph - region.y - region.h, region.w, region.h) &&
                presented;
        if (wait) glFinish();
    } else if (damage.kind != FrameDamage::Kind::None) {
        // An unchanged frame is not presented again: the window still shows it.
        present(full ? std::vector<PixelRect>{} : regions, wait);
    } else if (wait) {
        glFinish();
    }
    // apply_scissor adds this offset to each box, so it goes back to the value that fits the
    // offscreen target.
    target_top_ = 0;
    shaped_.end_frame();
    // Becomes the base for the next comparison.
    last_frame_ = commands;
    // The regions drawn straight into the window's buffer are missing from the target: should they not
    // have reached the window, the next frame draws and presents everything from the target.
    redraw_all_ = !presented;
}

// Tells whether drawing without multisampling would give the same pixels in the given areas. One
// command that reaches an area and is not on the list below is enough to refuse.
bool GlRenderer::pixel_exact(const std::vector<DrawCommand>& commands, const std::vector<Rect>& areas) const {
    // Whole logical points are whole pixels at a whole scale.
    if (scale_ != std::floor(scale_)) return false;
    // Commands that paint in none of the areas do not matter: a circle elsewhere in the window
    // does not prevent direct drawing.
    for (const auto& c : commands) {
        const bool reaches =
            std::any_of(areas.begin(), areas.end(), [&](const Rect& a) { return !outside(c, a); });
        if (!reaches) continue;
        // Only axis-aligned fills, text, plain clips and state changes qualify. Curves and lines
        // need the smoothed edges of the multisampled target, and rounded clips need the stencil,
        // which direct drawing does without.
        const bool exact = std::visit(
            [](const auto& m) {
                using M = std::decay_t<decltype(m)>;
                // Glyph quads start on a whole pixel (glyph_quad) and are cut at whole-point clips.
                return std::is_same_v<M, cmd::FillRect> || std::is_same_v<M, cmd::SetFont> ||
                       std::is_same_v<M, cmd::SetTextColor> || std::is_same_v<M, cmd::SetTextFlag> ||
                       std::is_same_v<M, cmd::DrawTextAt> || std::is_same_v<M, cmd::DrawText> ||
                       std::is_same_v<M, cmd::DrawTextEx> || std::is_same_v<M, cmd::DrawChar> ||
                       std::is_same_v<M, cmd::DrawTextRun> || std::is_same_v<M, cmd::DrawCellRun> ||
                       std::is_same_v<M, cmd::PushClip> || std::is_same_v<M, cmd::PopClip> ||
                       std::is_same_v<M, cmd::RegionStart> || std::is_same_v<M, cmd::RegionEnd>;
            },
            c);
        if (!exact) return false;
    }
    return true;
}

// Tells whether the first thing painted inside `area` is an opaque rectangle that covers all of
// it, which makes a clear before it redundant. It tracks the clips itself, since it runs before
// the commands are replayed. Any doubt gives false, which only costs a clear.
bool GlRenderer::opaque_first(const std::vector<DrawCommand>& commands, const Rect& area) {
    std::vector<std::optional<Rect>> clips;  // nullopt: a clip that is not a plain rectangle
    for (const auto& c : commands) {
        if (const auto* p = std::get_if<cmd::PushClip>(&c)) {
            // Nested plain clips narrow each other. A plain clip inside a rounded one counts as
            // unknown too, because the rounded corners still cut it.
            std::optional<Rect> eff = p->rect;
            if (!clips.empty())
                eff = clips.back() ? std::optional(intersect_rect(*clips.back(), p->rect)) : std::nullopt;
            clips.push_back(eff);
            continue;
        }
        if (std::holds_alternative<cmd::PushClipRoundRect>(c)) {
            clips.push_back(std::nullopt);
            continue;
        }
        if (std::holds_alternative<cmd::PopClip>(c)) {
            // An unmatched pop is ignored, just as pop_clip ignores it during the replay.
            if (!clips.empty()) clips.pop_back();
            continue;
        }
        // These set state or mark regions and paint nothing, so the search goes on past them.
        if (std::holds_alternative<cmd::SetFont>(c) || std::holds_alternative<cmd::SetTextColor>(c) ||
            std::holds_alternative<cmd::SetTextFlag>(c) || std::holds_alternative<cmd::RegionStart>(c) ||
            std::holds_alternative<cmd::RegionEnd>(c))
            continue;
        if (outside(c, area)) continue;
        const auto* fill = std::get_if<cmd::FillRect>(&c);
        // The first command that can paint decides. Even if an opaque fill followed, something
        // translucent before it would have blended with old pixels.
        if (!fill || fill->color.a() != 255) return false;
        Rect painted = fill->rect;
        if (!clips.empty()) {
            if (!clips.back()) return false;
            painted = intersect_rect(painted, *clips.back());
        }
        // The area must lie fully inside what the fill paints. A fill {0,0,100,100} covers the
        // area {10,10,20,20}, but under a clip {0,0,25,100} it ends at x = 25, short of 30, and
        // the answer is false.
        return painted.x <= area.x && painted.y <= area.y &&
               std::int64_t{painted.x} + painted.w >= std::int64_t{area.x} + area.w &&
               std::int64_t{painted.y} + painted.h >= std::int64_t{area.y} + area.h;
    }
    // Nothing paints here at all, so the old pixels have to be cleared away.
    return false;
}

// Converts an area in points to target pixels, rounding outwards so that partly covered pixels are
// included. At scale 1.25, x = 3 with width 5 runs from 3.75 to 10 and becomes pixels 3 to 10, a
// width of 7.
std::optional<GlRenderer::PixelRect> GlRenderer::damage_pixels(const Rect& r) const {
    const auto x0 = std::clamp<std::int64_t>(
        static_cast<std::int64_t>(std::floor(static_cast<float>(r.x) * scale_)), 0, target_w_);
    const auto y0 = std::clamp<std::int64_t>(
        static_cast<std::int64_t>(std::floor(static_cast<float>(r.y) * scale_)), 0, target_h_);
    // The lower limit is `x0`, so an area to the left or right of the target ends up empty rather
    // than negative.
    const auto x1 = std::clamp<std::int64_t>(
        static_cast<std::int64_t>(std::ceil(static_cast<float>(std::int64_t{r.x} + r.w) * scale_)), x0,
        target_w_);
    const auto y1 = std::clamp<std::int64_t>(
        static_cast<std::int64_t>(std::ceil(static_cast<float>(std::int64_t{r.y} + r.h) * scale_)), y0,
        target_h_);
    if (x1 <= x0 || y1 <= y0) return std::nullopt;
    return PixelRect{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0),
                     static_cast<std::int32_t>(x1 - x0), static_cast<std::int32_t>(y1 - y0)};
}

// Moves the finished offscreen target into the window. An empty `regions` means the whole frame.
// ensure_targets must have run, since the sizes are those of the target.
void GlRenderer::present(const std::vector<PixelRect>& regions, bool wait) {
    // Resolve the multisampled target into the window (the blit obeys the scissor, so switch it off).
    glDisable(GL_SCISSOR_TEST);
    int dw = 0, dh = 0;
    SDL_GL_GetDrawableSize(window_, &dw, &dh);
    const std::int32_t pw = target_w_, ph = target_h_, top = std::max(dh, 1) - ph;
    glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo_);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    bool presented = false;
    if (!regions.empty() && copy_sub_buffer_) {
        // Only the regions: the window's front buffer keeps everything else. All resolves go first, so
        // that the first copy waits for them together rather than one flush of the rasteriser each.
        presented = true;
        for (const auto& region : regions) {
            const std::int32_t y = ph - region.y - region.h;
            // Resolving a multisampled buffer requires source and destination rectangles of the
            // same size, so the blit only shifts rows by `top` and never scales.
            glBlitFramebuffer(region.x, y, region.x + region.w, y + region.h, region.x, top + y,
                              region.x + region.w, top + y + region.h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        }
        for (const auto& region : regions)
            presented =
                copy_sub_buffer(region.x, top + ph - region.y - region.h, region.w, region.h) && presented;
    }
    // Reached for a full frame, when the window system cannot copy parts, or when a copy failed. A
    // swap replaces the entire window and leaves the back buffer undefined, so the whole target is
    // blitted before it.
    if (!presented) {
        glBlitFramebuffer(0, 0, pw, ph, 0, top, pw, top + ph, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        SDL_GL_SwapWindow(window_);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (wait) glFinish();
}

// ---------------------------------------------------------------------------------------------------
// Clipping

void GlRenderer::apply_scissor() {
    // Entries are intersected with their parents when pushed, so the top of the stack alone gives
    // the box. A rounded clip uses its bounding box here; the stencil cuts its corners.
    Rect r = clip_stack_.empty() ? Rect{0, 0, width_, height_}
                                 : (clip_stack_.back().kind == ClipKind::Plain ? clip_stack_.back().rect
                                                                               : clip_stack_.back().scissor);
    const std::int64_t x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
    // Cuts the box to the frame: x = -10 with width 50 becomes x = 0 with width 40. Boxes wholly
    // outside get width 0, since glScissor rejects negative sizes.
    const std::int64_t w =
        std::max<std::int64_t>(std::min<std::int64_t>(width_, std::int64_t{r.x} + r.w) - x0, 0);
    const std::int64_t h =
        std::max<std::int64_t>(std::min<std::int64_t>(height_, std::int64_t{r.y} + r.h) - y0, 0);
    const std::int32_t px = round_i(static_cast<float>(x0) * scale_);
    const std::int32_t py = round_i(static_cast<float>(y0) * scale_);
    const std::int32_t pw = round_i(static_cast<float>(w) * scale_);
    const std::int32_t ph = round_i(static_cast<float>(h) * scale_);
    // During a partial frame each clip is also held inside the region, so drawing cannot reach
    // pixels that were not cleared. Where clip and region do not meet, the box is empty.
    if (region_) {
        const std::int32_t x0 = std::max(px, region_->x), y0 = std::max(py, region_->y);
        const std::int32_t x1 = std::max(std::min(px + pw, region_->x + region_->w), x0);
        const std::int32_t y1 = std::max(std::min(py + ph, region_->y + region_->h), y0);
        glScissor(x0, target_top_ + target_h_ - y1, x1 - x0, y1 - y0);  // GL counts rows from the bottom
        return;
    }
    // GL counts scissor rows from the bottom of the target.
    glScissor(px, target_top_ + target_h_ - py - ph, pw, ph);
}

// Switches between raising, lowering and testing the clip level stored in the stencil buffer.
// `ref` is the number of rounded clips that a pixel must already be inside of. Queued vertices
// have to be flushed before calling this.
void GlRenderer::set_stencil(StencilState s, std::uint8_t ref) {
    switch (s) {
        case StencilState::Disabled:
            glDisable(GL_STENCIL_TEST);
            // Mask 0 keeps later draws from writing to the stencil; a clear has to open it again.
            glStencilMask(0);
            break;
        case StencilState::Increment:
        case StencilState::Decrement:
            glEnable(GL_STENCIL_TEST);
            // Only pixels at the current level change. A nested clip therefore counts only inside
            // its parent: with `ref` 1, pixels at 1 become 2 while those still at 0 stay 0.
            glStencilFunc(GL_EQUAL, ref, 0xff);
            glStencilOp(GL_KEEP, GL_KEEP, s == StencilState::Increment ? GL_INCR_WRAP : GL_DECR_WRAP);
            glStencilMask(0xff);
            break;
        case StencilState::Test:
            glEnable(GL_STENCIL_TEST);
            glStencilFunc(GL_EQUAL, ref, 0xff);
            glStencilOp(GL_KEEP, GL_KEEP, GL_KEEP);
            glStencilMask(0);
            break;
    }
}

// Flushes first because queued vertices were meant for the previous clip. The stored rectangle is
// already narrowed by the parent.
void GlRenderer::push_clip(Rect rect) {
    flush();
    Rect eff = rect;
    if (!clip_stack_.empty()) {
        const ClipEntry& top = clip_stack_.back();
        eff = intersect_rect(rect, top.kind == ClipKind::Plain ? top.rect : top.scissor);
    }
    clip_stack_.push_back({ClipKind::Plain, 0, eff, eff});
    apply_scissor();
}

// Adds a clip with rounded corners, using the scissor for its bounds and the stencil for its
// corners. The first one raises pixels inside the shape from 0 to 1, and drawing then passes only
// where the stencil is 1; a second inside it raises 1 to 2.
void GlRenderer::push_clip_round_rect(std::int32_t radius, Rect rect) {
    flush();
    Rect scissor = rect;
    if (!clip_stack_.empty()) {
        const ClipEntry& top = clip_stack_.back();
        scissor = intersect_rect(rect, top.kind == ClipKind::Plain ? top.rect : top.scissor);
    }
    // Keeps the uncut rectangle next to the narrowed scissor: popping has to draw exactly the same
    // shape again, and a narrowed one would have its rounded corners elsewhere.
    clip_stack_.push_back({ClipKind::Rounded, radius, rect, scissor});
    apply_scissor();
    set_stencil(StencilState::Increment, stencil_level_);
    fill_rounded_rect_stencil(rect, radius);
    // The level rises only after the fill, which compares against the parent's level.
    ++stencil_level_;
    set_stencil(StencilState::Test, stencil_level_);
}

// Undoes the last push. A pop on an empty stack is ignored, so unbalanced commands cannot break
// the stack.
void GlRenderer::pop_clip() {
    if (clip_stack_.empty()) return;
    flush();
    ClipEntry popped = clip_stack_.back();
    clip_stack_.pop_back();
    if (popped.kind == ClipKind::Rounded) {
        apply_scissor();
        // Lowers only pixels at the current level, which are those the matching push raised. The
        // same shape drawn under the parent's wider scissor thus brings back the parent's level.
        set_stencil(StencilState::Decrement, stencil_level_);
        fill_rounded_rect_stencil(popped.rect, popped.radius);
        --stencil_level_;
    }
    apply_scissor();
    // With no rounded clip left the test is switched off; otherwise drawing goes on against the
    // parent's level.
    if (stencil_level_ == 0) {
        set_stencil(StencilState::Disabled, 0);
    } else {
        set_stencil(StencilState::Test, stencil_level_);
    }
}

// Draws the shape into the stencil only, with the operation the caller has set. An empty rectangle
// draws nothing, yet the caller still raises the level, so no pixel matches and everything under
// that clip is hidden.
void GlRenderer::fill_rounded_rect_stencil(Rect rect, std::int32_t radius) {
    if (rect.w < 1 || rect.h < 1) return;
    std::vector<Vertex> v;
    quarn::ui::append_rounded_rect_fill(v, rect, Radii{radius, radius, radius, radius}, {0, 0, 0, 0});
    // Stencil only: the colour target stays as it is.
    flush();
    // The mask takes effect when vertices are sent, not when they are queued. Hence the flush
    // before, for older coloured vertices, and the flush after, which sends the shape while colour
    // is still off.
    glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    draw_vertices(*solid_, Blend::SourceOver, v);
    flush();
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
}

// ---------------------------------------------------------------------------------------------------
// Drawing

std::vector<Vertex>& GlRenderer::batch_for(const Program& program, Blend blend, unsigned texture) {
    // Vertices can share a draw call only if program, blend mode and texture all match; otherwise
    // the queued ones go out first, which keeps the painting order. Callers append straight to the
    // returned batch.
    if (batch_program_ != &program || batch_blend_ != blend || batch_texture_ != texture) {
        flush();
        batch_program_ = &program;
        batch_blend_ = blend;
        batch_texture_ = texture;
    }
    return batch_;
}

// Sends the queued vertices with the scissor, stencil and colour mask in force at this moment,
// then empties the batch.
void GlRenderer::flush() {
    if (batch_.empty() || batch_program_ == nullptr) {
        batch_.clear();
        return;
    }
    // The vertex shader divides by the frame size, so nothing can be placed in an empty frame.
    if (width_ <= 0 || height_ <= 0) {
        batch_.clear();
        return;
    }
    const Program& program = *batch_program_;
    // Glyphs queued since the last flush may exist only in the atlas's memory copy so far; the
    // texture must hold them before they are sampled.
    if (&program == glyph_.get()) upload_atlas();
    glUseProgram(program.id);
    if (program.viewport >= 0)
        glUniform2f(program.viewport, static_cast<float>(width_), static_cast<float>(height_));
    // Texture 0 means that the program samples nothing or that the caller has bound its own
    // textures, as draw_nv12 does.
    if (batch_texture_ != 0) {
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, batch_texture_);
    }
    if (batch_blend_ == Blend::SourceOver) {
        glBlendEquation(GL_FUNC_ADD);
        // Colours are premultiplied: result = source + destination × (1 - alpha). White at half
        // alpha arrives as 0.5, and over a destination of 0.4 it gives 0.5 + 0.4 × 0.5 = 0.7.
        glBlendFuncSeparate(GL_ONE, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    } else {
        // src × (1 − dst colour) + dst × (1 − src alpha); the destination's alpha is kept.
        glBlendEquation(GL_FUNC_ADD);
        glBlendFuncSeparate(GL_ONE_MINUS_DST_COLOR, GL_ONE_MINUS_SRC_ALPHA, GL_ZERO, GL_ONE);
    }
    glBindBuffer(GL_ARRAY_BUFFER, vbo_);
    // Replacing the whole buffer lets the driver supply new storage instead of waiting for draws
    // that still read the old one.
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(batch_.size() * sizeof(Vertex)), batch_.data(),
                 GL_STREAM_DRAW);
    glDrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(batch_.size()));
    ++draw_calls_;
    batch_.clear();
}

// Only queues the vertices; they are drawn at the next flush. Empty input returns before
// batch_for, so it does not break up the current batch.
void GlRenderer::draw_vertices(const Program& program, Blend blend, const std::vector<Vertex>& vertices,
                               unsigned texture) {
    if (vertices.empty()) return;
    auto& batch = batch_for(program, blend, texture);
    batch.insert(batch.end(), vertices.begin(), vertices.end());
}

// Queues a plain shape on the glyph program by setting u to -1, which its shader takes as full
// coverage. Switching between shapes and text then needs no flush.
void GlRenderer::draw_solid(const std::vector<Vertex>& vertices) {
    if (vertices.empty()) return;
    auto& batch = batch_for(*glyph_, Blend::SourceOver, atlas_texture_);
    // The batch may already hold glyphs whose u must be kept, so only the vertices added from here
    // on are changed.
    const std::size_t at = batch.size();
    batch.insert(batch.end(), vertices.begin(), vertices.end());
    for (std::size_t i = at; i < batch.size(); ++i)
        batch[i].u = -1.0f;
}

// Turns a shape command into triangles. Shapes that cannot be tessellated or come out empty draw
// nothing.
void GlRenderer::draw_shape(const DrawCommand& c) {
    quarn::ui::ShapeMesh mesh;
    if (!quarn::ui::tessellate(c, mesh) || mesh.vertices.empty()) return;
    if (mesh.pipeline == quarn::ui::ShapePipeline::Gradient) {
        const auto& g = mesh.gradient;
        // The gradient's colours are uniforms, which apply to a whole draw call. Flushing before
        // and after keeps each gradient alone with its values. The flush also comes before
        // glUseProgram because it may select another program, and glUniform writes to the one in
        // use.
        flush();
        glUseProgram(gradient_->id);
        glUniform4f(gradient_->color0, g.color0[0], g.color0[1], g.color0[2], g.color0[3]);
        glUniform1f(gradient_->offset0, g.offset0);
        glUniform4f(gradient_->color1, g.color1[0], g.color1[1], g.color1[2], g.color1[3]);
        glUniform1f(gradient_->offset1, g.offset1);
        draw_vertices(*gradient_, Blend::SourceOver, mesh.vertices);
        flush();
    } else {
        draw_solid(mesh.vertices);
    }
}

// Draws a whole texture over a rectangle given in points. The first row of the uploaded pixels
// ends up at the top.
void GlRenderer::draw_quad_texture(const Program& program, Blend blend, unsigned texture, float x, float y,
                                   float w, float h) {
    std::vector<Vertex> v;
    append_quad(v, x, y, x + w, y + h, 0, 0, 1, 1, {1, 1, 1, 1});
    draw_vertices(program, blend, v, texture);
    // Textures of images live only as long as their draw.
    flush();
}

// Makes a new texture from tightly packed four-byte pixels, which GL_BGRA reorders on upload. The
// caller must have checked that the buffer is large enough, and has to delete the texture.
unsigned GlRenderer::upload_bgra(const std::uint8_t* pixels, std::int32_t iw, std::int32_t ih) {
    GLuint tex = 0;
    glGenTextures(1, &tex);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, tex);
    // Set each time because atlas and video uploads change the same global setting to 1.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, iw);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, iw, ih, 0, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
    // The row length is global too; left at the image's width, it would make the next atlas upload
    // read its rows at the wrong stride.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    ++texture_uploads_;
    return tex;
}

void GlRenderer::draw_bgra_texture(const std::uint8_t* pixels, std::size_t size, std::int32_t iw,
                                   std::int32_t ih, float x, float y, float w, float h, Blend blend) {
    if (iw < 1 || ih < 1 || w < 1 || h < 1) return;
    // glTexImage2D reads the full size without knowing the buffer's length, so short buffers are
    // skipped: 100 by 50 pixels need 20000 bytes.
    if (size < static_cast<std::size_t>(iw) * static_cast<std::size_t>(ih) * 4) return;
    GLuint tex = upload_bgra(pixels, iw, ih);
    draw_quad_texture(*texture_, blend, tex, x, y, w, h);
    // The quad has already been flushed, and GL keeps a deleted texture's data until draws using
    // it have finished.
    glDeleteTextures(1, &tex);
}

// Draws an image through a texture made for this draw alone or, if it is marked cacheable, through
// a single texture kept between frames. Missing, empty or too short pixel data draws nothing.
void GlRenderer::draw_image(const cmd::DrawImage& img) {
    if (!img.pixels) return;
    if (!img.cacheable) {
        draw_bgra_texture(img.pixels->data(), img.pixels->size(), img.image_width, img.image_height,
                          static_cast<float>(img.x), static_cast<float>(img.y), static_cast<float>(img.w),
                          static_cast<float>(img.h));
        return;
    }
    if (img.image_width < 1 || img.image_height < 1 || img.w < 1 || img.h < 1) return;
    if (img.pixels->size() < static_cast<std::size_t>(img.image_width) * img.image_height * 4) return;
    // Tells release_unused_frame_texture to keep the cached texture after this frame.
    frame_texture_used_ = true;
    // The texture is reused only when pixels, width and height all match. There is one slot, so a
    // second cacheable image in the same frame replaces the first.
    if (!(cached_frame_ && cached_frame_->pixels == img.pixels && cached_frame_->width == img.image_width &&
          cached_frame_->height == img.image_height)) {
        if (cached_frame_) glDeleteTextures(1, &cached_frame_->texture);
        GLuint tex = upload_bgra(img.pixels->data(), img.image_width, img.image_height);
        cached_frame_ = CachedFrameTexture{img.pixels, tex, img.image_width, img.image_height};
    }
    draw_quad_texture(*texture_, Blend::SourceOver, cached_frame_->texture, static_cast<float>(img.x),
                      static_cast<float>(img.y), static_cast<float>(img.w), static_cast<float>(img.h));
}

// Rasterises the drawing at the given scale on every call and draws the bitmap over the rectangle
// in points. If rasterising fails, nothing is drawn.
void GlRenderer::draw_svg(std::string_view svg, Rect rect, float scale) {
    auto raster =
        rasterize_svg({reinterpret_cast<const std::uint8_t*>(svg.data()), svg.size()}, rect.w, rect.h, scale);
    if (!raster) return;
    draw_bgra_texture(raster->pixels.data(), raster->pixels.size(), static_cast<std::int32_t>(raster->width),
                      static_cast<std::int32_t>(raster->height), static_cast<float>(rect.x),
                      static_cast<float>(rect.y), static_cast<float>(rect.w), static_cast<float>(rect.h));
}

// Draws a video frame looked up by key in the global cache, with separate textures for brightness
// and colour. A frame that is missing or too small is skipped, as is every frame when the shader
// could not be built.
void GlRenderer::draw_nv12(const cmd::DrawNv12Frame& f) {
    if (f.rect.w < 1 || f.rect.h < 1) return;
    auto entry = Nv12FrameCache::global().get(f.key);
    if (!entry || !entry->image) {
        spdlog::debug("[ui] NV12 draw: frame not in cache frame_key={:#x}:{:#x}", f.key.a, f.key.b);
        return;
    }
    if (!nv12_) {
        spdlog::warn("[ui] NV12 draw: shader pipeline unavailable");
        return;
    }
    const Nv12Image& img = *entry->image;
    const std::uint32_t w = entry->width, h = entry->height;
    // One luma byte per pixel, and one pair of chroma bytes for each 2 by 2 block: 640 by 480
    // needs 307200 and 153600 bytes. Smaller planes would be read past their end.
    if (w < 2 || h < 2 || img.y.size() < static_cast<std::size_t>(w) * h ||
        img.uv.size() < static_cast<std::size_t>(w / 2) * (h / 2) * 2) {
        spdlog::warn("[ui] NV12 draw: frame planes are smaller than the frame size");
        return;
    }
    // Sends what is queued before the texture bindings change, and so keeps the painting order.
    flush();
    GLuint tex[2] = {0, 0};
    glGenTextures(2, tex);
    // Rows are one byte per pixel and not padded; with the default alignment of 4, a width such as
    // 642 would be read skewed.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, tex[0]);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, static_cast<GLsizei>(w), static_cast<GLsizei>(h), 0, GL_RED,
                 GL_UNSIGNED_BYTE, img.y.data());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, tex[1]);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RG8, static_cast<GLsizei>(w / 2), static_cast<GLsizei>(h / 2), 0, GL_RG,
                 GL_UNSIGNED_BYTE, img.uv.data());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    std::vector<Vertex> v;
    append_quad(v, static_cast<float>(f.rect.x), static_cast<float>(f.rect.y),
                static_cast<float>(f.rect.x + f.rect.w), static_cast<float>(f.rect.y + f.rect.h), 0, 0, 1, 1,
                {1, 1, 1, 1});
    // No texture is passed, so flush leaves the two bindings made above in place.
    draw_vertices(*nv12_, Blend::SourceOver, v);
    flush();
    glActiveTexture(GL_TEXTURE0);
    // Called once the draw has been issued, which does not mean that the GPU has finished it.
    if (entry->drawn && *entry->drawn) (*entry->drawn)();
    // Textures stay alive for four more frames, so they are never freed while the GPU may read them.
    nv12_guards_.push_back(Nv12Guard{entry->drawn, entry->image, tex[0], tex[1]});
    // Guards also hold on to the image and its callback. The fifth one pushes out the oldest.
    while (nv12_guards_.size() > 4) {
        glDeleteTextures(1, &nv12_guards_.front().luma);
        glDeleteTextures(1, &nv12_guards_.front().chroma);
        nv12_guards_.pop_front();
    }
}

// ---------------------------------------------------------------------------------------------------
// Text

void GlRenderer::upload_atlas() {
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, atlas_texture_);
    // Rows changed since the last upload, as a half-open range.
    auto [begin, end] = atlas_.take_dirty_rows();
    // A new generation means the atlas was started over, so the texture matches no row any more
    // and all of it is sent.
    if (atlas_generation_ != atlas_.generation()) {
        atlas_generation_ = atlas_.generation();
        begin = 0;
        end = atlas_.size();
    }
    if (end > begin) {
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        // Full rows are sent, so the source offset is the first row times the atlas width: in an
        // atlas 1024 wide, rows 32 to 48 start at byte 32768.
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, begin, atlas_.size(), end - begin, GL_RED, GL_UNSIGNED_BYTE,
                        atlas_.pixels() + static_cast<std::size_t>(begin) * atlas_.size());
    }
}

// Queues one glyph at a pen position in pixels, cut to `clip` in points. It is rasterised only if
// the atlas does not hold it yet. Returns false only if the glyph does not fit even an empty
// atlas; blank or fully clipped glyphs count as success.
bool GlRenderer::glyph_quad(const ShapedGlyph& g, float pen_x_px, float baseline_px, const Rect& clip,
                            std::array<float, 4> color) {
    const float fx = std::floor(pen_x_px);
    // Quads sit on whole pixels, and the fraction is baked into the bitmap in quarter steps, so a
    // glyph has at most four variants. A pen at 10.6 gives pixel 10 and step 2, rasterised with a
    // shift of 0.5.
    const std::uint8_t sub =
        static_cast<std::uint8_t>(std::clamp(static_cast<int>((pen_x_px - fx) * 4.0f), 0, 3));
    const AtlasKey key{g.face->id(), g.glyph, sub};
    const AtlasEntry* e = atlas_.find(key);
    AtlasEntry placed;
    if (!e) {
        GlyphBitmap bm = TextShaper::for_thread().rasterize(g.face, g.glyph, static_cast<float>(sub) / 4.0f);
        auto ins = atlas_.insert(key, bm.width, bm.height, bm.left, bm.top, bm.coverage.data());
        if (!ins) {
            // Atlas full: draw what is queued with the current contents, then start over.
            flush();
            // Clearing frees the places that queued quads refer to, which is why the flush has to
            // come first.
            atlas_.clear();
            ins = atlas_.insert(key, bm.width, bm.height, bm.left, bm.top, bm.coverage.data());
            if (!ins) return false;
        }
        // Copied because `ins` ends with this block while `e` is used further down.
        placed = *ins;
        e = &placed;
    }
    // Glyphs such as a space have no pixels but are still kept in the atlas, so they are not
    // rasterised again.
    if (e->width == 0 || e->height == 0) return true;
    const float inv = 1.0f / scale_;
    // Whole pixels are converted back to points, which the vertex shader expects: at scale 2, a
    // pen at 21.3 with left 1 gives (21 + 1) / 2 = 11. `top` counts upwards from the baseline and
    // is therefore subtracted.
    float x0 = (fx + static_cast<float>(e->left)) * inv;
    float y0 = (std::round(baseline_px + g.y) - static_cast<float>(e->top)) * inv;
    float x1 = x0 + static_cast<float>(e->width) * inv;
    float y1 = y0 + static_cast<float>(e->height) * inv;
    const float as = static_cast<float>(atlas_.size());
    float u0 = static_cast<float>(e->x) / as, v0 = static_cast<float>(e->y) / as;
    float u1 = static_cast<float>(e->x + e->width) / as, v1 = static_cast<float>(e->y + e->height) / as;
    // Text is clipped to its rectangle: cut the quad and its texture coordinates alike.
    const float cx0 = static_cast<float>(clip.x), cy0 = static_cast<float>(clip.y);
    const float cx1 = cx0 + static_cast<float>(clip.w), cy1 = cy0 + static_cast<float>(clip.h);
    if (x1 <= cx0 || x0 >= cx1 || y1 <= cy0 || y0 >= cy1) return true;
    // Moves the texture coordinate by the same share as the edge. A quad from 8 to 18 with
    // coordinates 0 to 0.1, cut at 10, loses 2 of 10 points and starts at 0.02. The spans are
    // taken before either cut, so cutting both sides stays correct.
    auto cut = [](float& a0, float& a1, float& t0, float& t1, float lo, float hi) {
        const float span = a1 - a0, tspan = t1 - t0;
        if (a0 < lo) {
            t0 += (lo - a0) / span * tspan;
            a0 = lo;
        }
        if (a1 > hi) {
            t1 -= (a1 - hi) / span * tspan;
            a1 = hi;
        }
    };
    cut(x0, x1, u0, u1, cx0, cx1);
    cut(y0, y1, v0, v1, cy0, cy1);
    append_quad(batch_for(*glyph_, Blend::SourceOver, atlas_texture_), x0, y0, x1, y1, u0, v0, u1, v1, color);
    return true;
}

// Draws one line of text, vertically centred in the rectangle and clipped to it. Alignment 0 is
// left, 1 is centred and any other value is right.
void GlRenderer::draw_text_ex(std::string_view text, Rect rect, std::uint8_t align, Color color) {
    if (text.empty() || rect.w < 1 || rect.h < 1) return;
    const TextStyle style = style_of(text_.family, text_.size, text_.bold, text_.italic);
    const ShapedLine& line = shaped(text, style, true);
    if (line.glyphs.empty()) return;
    const float inv = 1.0f / scale_;
    const float width = line.width * inv, ascent = line.ascent * inv, descent = line.descent * inv;
    float offset = 0.0f;
    if (align == 1) {
        // Negative when the text is wider than the rectangle, so centred text loses both ends and
        // right-aligned text loses its start.
        offset = (static_cast<float>(rect.w) - width) / 2.0f;
    } else if (align != 0) {
        offset = static_cast<float>(rect.w) - width;
    }
    // Centres ascent plus descent in the rectangle. With height 20, ascent 12 and descent 4, the
    // baseline lies 14 below the top and the text fills 2 to 18.
    const float baseline =
        static_cast<float>(rect.y) + (static_cast<float>(rect.h) + ascent - descent) / 2.0f;
    // The baseline is put on a whole pixel so that all glyphs of the line share it. The horizontal
    // origin keeps its fraction, which glyph_quad handles.
    const float baseline_px = std::round(baseline * scale_);
    const float origin_px = (static_cast<float>(rect.x) + offset) * scale_;
    const auto c = premul_color(color);
    for (const auto& g : line.glyphs)
        glyph_quad(g, origin_px + g.x, baseline_px, rect, c);
}

// Draws text whose baseline is about at `y`, by building a rectangle that just holds it. Text that
// measures nothing is skipped.
void GlRenderer::draw_text_at(const cmd::DrawTextAt& t) {
    auto [w, h, d] = TextShaper::for_thread().measure(
        t.text, style_of(text_.family, text_.size, text_.bold, text_.italic));
    if (w <= 0 && h <= 0) return;
    const float a = h - d;
    // With ascent 11.2, descent 3.4 and y = 100, the top is 100 + 4 - 15 = 89 and the height 15;
    // centring then puts the baseline at 100.4. Sizes are rounded up so that the clip does not cut
    // the last glyph.
    const std::int32_t top =
        t.y + static_cast<std::int32_t>(std::ceil(d)) - static_cast<std::int32_t>(std::ceil(a + d));
    draw_text_ex(
        t.text,
        Rect{t.x, top, static_cast<std::int32_t>(std::ceil(w)), static_cast<std::int32_t>(std::ceil(a + d))},
        0, text_.color);
}

// Draws text on a fixed grid, such as a terminal row, with a width in cells and a colour for each
// character. The whole run is shaped at once and its glyphs are then pulled back to their columns.
void GlRenderer::draw_cell_run(const cmd::DrawCellRun& run) {
    if (!run.text || !run.cell_widths || !run.colors) return;
    const std::string& text = *run.text;
    const auto& widths = *run.cell_widths;
    const auto& colors = *run.colors;
    auto& shaper = TextShaper::for_thread();
    const TextStyle style = style_of(text_.family, text_.size, text_.bold, text_.italic);
    // Widths and colours are per code point, so the text is decoded to compare the counts and to
    // index them.
    std::u32string chars = decode_utf8(text);
    const std::size_t n = chars.size();

    // Draws stretches of equal colour as separate texts, each starting at its own column. If the
    // counts do not match, characters cannot be placed, and the whole text is drawn in the first
    // colour.
    auto slow_path = [&] {
        if (n != 0 && n == colors.size() && n == widths.size()) {
            std::size_t i = 0;
            std::uint32_t before = 0;
            while (i < n) {
                std::size_t j = i;
                std::uint32_t own = 0;
                std::string part;
                while (j < n && colors[j] == colors[i]) {
                    own += widths[j];
                    core::append_utf8(part, chars[j]);
                    ++j;
                }
                // Counted from the start of the run, so rounding does not add up: with cells 8.4
                // wide and 3 cells before, the stretch starts 25.2 after the run's x. Two cells of
                // its own make a width of 17.
                Rect r{round_i(static_cast<float>(run.rect.x) + run.cell_width * static_cast<float>(before)),
                       run.rect.y,
                       static_cast<std::int32_t>(std::ceil(run.cell_width * static_cast<float>(own))),
                       run.rect.h};
                draw_text_ex(part, r, 0, colors[i]);
                before += own;
                i = j;
            }
        } else if (!colors.empty()) {
            draw_text_ex(text, run.rect, 0, colors.front());
        }
    };

    // Written as !(x > 0) so that a NaN cell width is caught as well.
    if (text.empty() || run.rect.w < 1 || run.rect.h < 1 || !(run.cell_width > 0) || n != widths.size() ||
        n != colors.size()) {
        slow_path();
        return;
    }
    FontFace* primary = shaper.primary(style, scale_);
    if (!primary) {
        slow_path();
        return;
    }
    // Ligatures are off because a glyph joining several characters could not follow their separate
    // columns and colours.
    const ShapedLine& line = shaped(text, style, false);

    // Line metrics of the primary font alone, as the cell height was measured: rows of every script
    // share its baseline, and its descenders and underscores stay inside the cell. Taller fallback
    // glyphs are clipped to the cell.
    thread_local std::unordered_map<std::string, std::pair<double, double>> line_metrics;
    // The scale is left out of the key because these metrics are taken at scale 1, in points.
    std::string key = std::string(text_.family.value_or("")) + '|' + std::to_string(text_.size) +
                      (text_.bold ? "b" : "r") + (text_.italic ? "i" : "");
    auto it = line_metrics.find(key);
    if (it == line_metrics.end()) {
        const FontFace* face = shaper.primary(style, 1.0f);
        double lh, asc;
        if (!face) {
            // Without a font the line height comes from the text size alone, with the ascent taken
            // as 0.8 of it.
            lh = std::max(std::ceil(static_cast<double>(text_.size)), 1.0);
            asc = 0.8 * lh;
        } else {
            asc = face->ascent();
            lh = std::max({std::ceil(asc + face->descent()), static_cast<double>(text_.size), 1.0});
        }
        it = line_metrics.emplace(key, std::make_pair(lh, asc)).first;
    }
    const auto [line_height, ascent] = it->second;
    // Spare height is split evenly and rounded down to a whole point. With a cell 20 high, a line
    // height of 17 and an ascent of 13.2, the baseline is 13.2 + 1 = 14.2 below the top.
    const float baseline =
        static_cast<float>(run.rect.y) +
        static_cast<float>(ascent + std::floor((static_cast<double>(run.rect.h) - line_height) / 2.0));

    // Left edge of each character in points, plus a last entry for the end of the run: widths 1,
    // 2, 1 with cells of 8 give 0, 8, 24, 32.
    std::vector<float> col(n + 1, 0.0f);
    for (std::size_t i = 0; i < n; ++i)
        col[i + 1] = col[i] + run.cell_width * static_cast<float>(widths[i]);

    const float baseline_px = std::round(baseline * scale_);
    const float origin_px = static_cast<float>(run.rect.x) * scale_;
    std::size_t g = 0;
    while (g < line.glyphs.size()) {
        // Clusters: consecutive glyphs of one character move together; each snaps to its cell column
        // when shaping drifted it by more than a point.
        std::size_t end = g + 1;
        while (end < line.glyphs.size() && line.glyphs[end].cluster == line.glyphs[g].cluster)
            ++end;
        // Limited to the last character so that the lookups in `col` and `colors` stay in range; n
        // is at least 1 here.
        const std::size_t s = std::min<std::size_t>(line.glyphs[g].cluster, n - 1);
        const float x0 = line.glyphs[g].x / scale_;
        const float target = col[s];
        // With the column at 80, a cluster shaped at 81.5 goes back to 80, while one at 80.6 stays
        // where it is.
        const float base = std::fabs(x0 - target) > 1.0f ? target : x0;
        const auto c = premul_color(colors[s]);
        // A bitmap glyph (colour emoji) may be wider than the cells it takes: it never draws over the
        // next ones.
        Rect clip = run.rect;
        if (line.glyphs[g].face->bitmap_scale() < 1.0f) {
            std::size_t last = s + 1;
            while (last < n && widths[last] == 0)
                ++last;
            // The left edge is rounded down and the width up, so the clip does not shave fractions
            // off the character's cells.
            clip.x = run.rect.x + static_cast<std::int32_t>(std::floor(col[s]));
            clip.w = static_cast<std::int32_t>(std::ceil(col[last] - col[s]));
        }
        for (std::size_t k = g; k < end; ++k) {
            // Glyphs keep their distance from the first of the cluster, so accents stay in place
            // on their base when it snaps.
            const float x = base + (line.glyphs[k].x / scale_ - x0);
            glyph_quad(line.glyphs[k], origin_px + x * scale_, baseline_px, clip, c);
        }
        g = end;
    }
}

// Looks the line up by text, style, scale and ligature flag, with a callback that shapes it on
// this thread's shaper. The result is a reference into the cache, so callers use it at once and do
// not keep it.
const ShapedLine& GlRenderer::shaped(std::string_view text, const TextStyle& style, bool ligatures) {
    return shaped_.get(text, style, scale_, ligatures,
                       [](std::string_view t, const TextStyle& s, float scale, bool lig) {
                           return TextShaper::for_thread().shape(t, s, scale, lig);
                       });
}

// ---------------------------------------------------------------------------------------------------

void GlRenderer::replay(const std::vector<DrawCommand>& commands, const Rect* only) {
    // Painting order is command order. With `only`, commands that paint nothing in that area are
    // skipped.
    for (const auto& c : commands) {
        if (only && outside(c, *only)) continue;
        std::visit(
            [&](const auto& m) {
                using M = std::decay_t<decltype(m)>;
                if constexpr (std::is_same_v<M, cmd::FillRect> || std::is_same_v<M, cmd::FillRoundedRect> ||
                              std::is_same_v<M, cmd::StrokeRoundedRect> || std::is_same_v<M, cmd::DrawLine> ||
                              std::is_same_v<M, cmd::FillCircle> || std::is_same_v<M, cmd::StrokeArc> ||
                              std::is_same_v<M, cmd::StrokePolyline> || std::is_same_v<M, cmd::FillPolygon> ||
                              std::is_same_v<M, cmd::FillRadialGradient>) {
                    draw_shape(c);
                } else if constexpr (std::is_same_v<M, cmd::SetFont>) {
                    // Setting commands draw nothing; they change the state that later text
                    // commands read.
                    text_.family = m.family;
                    text_.size = m.size;
                    text_.bold = m.bold;
                    text_.italic = m.italic;
                } else if constexpr (std::is_same_v<M, cmd::SetTextColor>) {
                    text_.color = m.color;
                } else if constexpr (std::is_same_v<M, cmd::SetTextFlag>) {
                    text_.flag = m.flag;
                } else if constexpr (std::is_same_v<M, cmd::DrawTextAt>) {
                    draw_text_at(m);
                } else if constexpr (std::is_same_v<M, cmd::DrawText>) {
                    draw_text_ex(m.text, m.rect, 0, text_.color);
                } else if constexpr (std::is_same_v<M, cmd::DrawTextEx>) {
                    draw_text_ex(m.text, m.rect, m.align, text_.color);
                } else if constexpr (std::is_same_v<M, cmd::DrawChar>) {
                    std::string s;
                    core::append_utf8(s, m.ch);
                    draw_text_ex(s, m.rect, m.align, text_.color);
                } else if constexpr (std::is_same_v<M, cmd::DrawTextRun>) {
                    // Runs carry their own colour and leave the current text colour alone.
                    draw_text_ex(m.text, m.rect, 0, m.color);
                } else if constexpr (std::is_same_v<M, cmd::DrawCellRun>) {
                    draw_cell_run(m);
                } else if constexpr (std::is_same_v<M, cmd::PushClip>) {
                    push_clip(m.rect);
                } else if constexpr (std::is_same_v<M, cmd::PushClipRoundRect>) {
                    push_clip_round_rect(m.radius, m.rect);
                } else if constexpr (std::is_same_v<M, cmd::PopClip>) {
                    pop_clip();
                } else if constexpr (std::is_same_v<M, cmd::DrawImage>) {
                    draw_image(m);
                } else if constexpr (std::is_same_v<M, cmd::DrawImageInverted>) {
                    if (m.pixels) {
                        draw_bgra_texture(m.pixels->data(), m.pixels->size(), m.image_width, m.image_height,
                                          static_cast<float>(m.x), static_cast<float>(m.y),
                                          static_cast<float>(m.w), static_cast<float>(m.h), Blend::Invert);
                    }
                } else if constexpr (std::is_same_v<M, cmd::DrawNv12Frame>) {
                    draw_nv12(m);
                } else if constexpr (std::is_same_v<M, cmd::DrawSvg>) {
                    draw_svg(m.svg, m.rect, m.scale);
                } else if constexpr (std::is_same_v<M, cmd::DrawSvgTint>) {
                    // If tinting fails, the icon is left out rather than drawn in its original
                    // colours.
                    if (auto tinted = tint_svg(m.svg, m.tint.value)) draw_svg(*tinted, m.rect, m.scale);
                }
                // Positions 20-23 (the unnamed ones and the region markers) are skipped.
            },
            c);
    }
    // The last batch has to go out while this region's scissor is still set, before the next
    // region replaces it.
    flush();
}

void GlRenderer::release_unused_frame_texture() {
    // Frees the cached image once a drawn frame did without it, so a closed picture does not hold
    // video memory.
    if (!frame_texture_used_ && cached_frame_) {
        glDeleteTextures(1, &cached_frame_->texture);
        cached_frame_.reset();
    }
    // Cleared for the next frame, in which draw_image has to set it again.
    frame_texture_used_ = false;
}

}  // namespace quarn::ui::platform
