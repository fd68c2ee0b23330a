// Immediate-mode debug geometry: lines and triangles any system appends during a frame, kept per
// frame in flight in the "Debug" vertex buffer and drawn by the built-in step "RenderPassDebug"
// over "Output" with a depth test against "GBufferDepth". Appending is safe from several
// threads at once (main thread and jobs); everything else is main thread only.
#pragma once
#include "core/ref.h"
#include "core/types.h"
#include "renderer/src/render_system.h"

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

namespace Lumbra::Renderer::DebugGeometry
{
// One vertex of the "DebugVertex" layout (20 bytes).
struct DebugVertex
{
  glm::vec3 position; // world space
  u32 color;          // R8G8B8A8, red in the low byte
  u32 mode;           // low 8 bits reach the shaders
};
static_assert(sizeof(DebugVertex) == 20);

enum class List : u8
{
  Lines = 0,
  Triangles = 1,
};
constexpr u32 list_count = 2;
constexpr u32 max_vertices_per_list = 1000000;
constexpr u64 buffer_size =
    u64(RenderSystem::frames_in_flight) * list_count * max_vertices_per_list * sizeof(DebugVertex);

// Mode bits the debug programs understand.
namespace Mode
{
constexpr u32 plain = 0;
constexpr u32 shaded = 1; // triangles lit by their face normal
} // namespace Mode

// Creates the "Debug" buffer ("Allocated %.2f MB of debug line/vertex memory..."), hooks the
// frame start and registers the built-in pass "RenderPassDebug". Needs the render system and the
// renderer managers; call before the configuration loads.
void init();
// Releases the pass objects and the buffer (deferred).
void shutdown();
bool is_initialized();

// Appends a line to the current frame's line list. A line is stored whole or not at all: false
// once the list cannot take both vertices (the rest of the frame's lines are dropped too).
bool add_line(const glm::vec3& start, const glm::vec3& end, const glm::vec4& color, u32 mode = Mode::plain);
// Appends `count` world-space vertices (whole triangles; a trailing partial one is ignored) to the
// current frame's triangle list. While culling is on, triangles whose counter-clockwise front faces
// away from the current camera's position are skipped. Triangles that no longer fit are dropped
// whole. Returns how many vertices were stored.
u32 add_triangles(const glm::vec3* vertices, u32 count, const glm::vec4& color, u32 mode = Mode::plain);

// Shapes built on lines and triangles.
// A box from its centre, half extents and rotation: twelve edges, or twelve triangles when solid.
void add_box(const glm::vec3& center, const glm::vec3& half_extents, const glm::quat& rotation,
             const glm::vec4& color, bool solid = false, u32 mode = Mode::plain);
// Three circles around the axes (`segments` lines each, at least 3).
void add_sphere(const glm::vec3& center, float radius, const glm::vec4& color, u32 segments = 24,
                u32 mode = Mode::plain);
// The rotated axes from `origin`: red +X, green +Y, blue +Z, each `size` long.
void add_axis_cross(const glm::vec3& origin, const glm::quat& rotation, float size, u32 mode = Mode::plain);

// The global debug culling switch (on at start).
void set_culling(bool enabled);
bool get_culling();
// Where the culling test looks from; the renderer's current camera position unless overridden
// (tools and tests; nullptr removes the override).
void set_culling_position_override(const glm::vec3* position);

// R8G8B8A8 from a colour in [0, 1] (clamped, rounded).
u32 pack_color(const glm::vec4& color);

// The current frame's vertices of a list (mapped buffer memory; null before init) and count.
const DebugVertex* get_vertices(List list);
u32 get_vertex_count(List list);
// The frame slot appends go to (the frame that is recorded next, or the one being recorded).
u32 get_write_frame();

// The built-in pass callables (registered by init; exposed for tools and tests).
void configure_pass();
void execute_pass(float elapsed, Core::Ref camera);
} // namespace Lumbra::Renderer::DebugGeometry
