// Debug geometry on the real device: the per-frame caps keep whole primitives, appends from
// several threads never split one, back faces are culled against the camera, and the
// "RenderPassDebug" step draws lines and triangles into "Output" with the depth test
// against "GBufferDepth". Validation errors fail.
#include "renderer/src/debug_geometry.h"

#include "core/settings.h"
#include "renderer/src/renderer.h"
#include "renderer/src/resources_gpu_program.h"
#include "renderer/src/screenshot.h"
#include "tests/renderer/src/render_test_environment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace Lumbra::Test
{
namespace
{
using namespace Renderer;
namespace Programs = Renderer::ResourcesGpuProgram;
using Core::Name;
using DebugGeometry::DebugVertex;
using DebugGeometry::List;
constexpr u32 cap = DebugGeometry::max_vertices_per_list;

// The debug programs compiled once for the suite; empty lists at the start of every test.
class DebugGeometryTest : public ::testing::Test
{
protected:
  struct Shared
  {
    TempFolder folder;
    ScopedWorkingDirectory directory{folder.path()};
    std::string previous_shader_path;
  };
  static inline Shared* shared = nullptr;

  static void SetUpTestSuite()
  {
    if (!ensure_render_system())
      return;
    shared = new Shared;
    shared->previous_shader_path = current_shader_path();
    Core::set_setting_text("internal_asset_shader_path", LUMBRA_SAMPLE_DATA_DIR "/../../shaders");
    Programs::init();
    GpuProgramDescription vertex;
    vertex.name = Name("debug_geometry.vert");
    vertex.source_file = "debug_geometry.vert";
    vertex.type = GpuProgramType::Vertex;
    GpuProgramDescription fragment = vertex;
    fragment.name = Name("debug_geometry.frag");
    fragment.source_file = "debug_geometry.frag";
    fragment.type = GpuProgramType::Fragment;
    const Core::Ref programs[2] = {Programs::create_program(vertex), Programs::create_program(fragment)};
    Programs::compile_programs(programs, 2, false, false, false);
    Programs::create_program_resources(programs, 2);
  }

  static void TearDownTestSuite()
  {
    if (!shared)
      return;
    RenderSystem::wait_idle();
    Programs::shutdown();
    Core::set_setting_text("internal_asset_shader_path", shared->previous_shader_path.c_str());
    delete shared;
    shared = nullptr;
  }

  void SetUp() override
  {
    LB_REQUIRE_RENDER_SYSTEM();
    init_renderer_managers();
    DebugGeometry::init();
    ASSERT_TRUE(DebugGeometry::is_initialized());
    DebugGeometry::set_culling(false);
    run_frames(2); // both frame slots start empty
    ASSERT_EQ(DebugGeometry::get_vertex_count(List::Lines), 0u);
    ASSERT_EQ(DebugGeometry::get_vertex_count(List::Triangles), 0u);
  }

  void TearDown() override
  {
    if (!shared)
      return;
    DebugGeometry::set_culling(true);
    DebugGeometry::set_culling_position_override(nullptr);
    RenderSystem::wait_idle();
    shutdown_renderer();
    run_frames(2);
  }
};

TEST_F(DebugGeometryTest, ListsStopAtTheCapWithWholePrimitivesOnly)
{
  for (u32 i = 0; i < cap / 2; ++i)
    ASSERT_TRUE(DebugGeometry::add_line(glm::vec3(float(i), 0, 0), glm::vec3(float(i), 1, 0), glm::vec4(1)));
  EXPECT_FALSE(DebugGeometry::add_line(glm::vec3(-1), glm::vec3(-2), glm::vec4(1)));
  EXPECT_EQ(DebugGeometry::get_vertex_count(List::Lines), cap);
  const DebugVertex* lines = DebugGeometry::get_vertices(List::Lines);
  EXPECT_EQ(lines[cap - 1].position, glm::vec3(float(cap / 2 - 1), 1, 0));

  // 1,000,000 is no multiple of three: the last whole triangle ends at 999,999.
  std::vector<glm::vec3> triangles(cap + 3);
  for (u32 i = 0; i < triangles.size(); ++i)
    triangles[i] = glm::vec3(float(i / 3), float(i % 3), 0);
  EXPECT_EQ(DebugGeometry::add_triangles(triangles.data(), 6, glm::vec4(1)), 6u);
  EXPECT_EQ(DebugGeometry::add_triangles(triangles.data(), u32(triangles.size()), glm::vec4(1)), cap - 1 - 6);
  EXPECT_EQ(DebugGeometry::get_vertex_count(List::Triangles), cap - 1);
  EXPECT_EQ(DebugGeometry::add_triangles(triangles.data(), 3, glm::vec4(1)), 0u);
  EXPECT_EQ(DebugGeometry::get_vertex_count(List::Triangles), cap - 1);

  // The frame that draws these lists leaves them; the one after starts the slot again.
  run_frames(1);
  EXPECT_EQ(DebugGeometry::get_vertex_count(List::Lines), 0u);
  run_frames(1);
  EXPECT_EQ(DebugGeometry::get_vertex_count(List::Lines), 0u);
  EXPECT_TRUE(DebugGeometry::add_line(glm::vec3(0), glm::vec3(1), glm::vec4(1)));
}

TEST_F(DebugGeometryTest, ConcurrentAppendsNeverSplitAPrimitiveOrPassTheCap)
{
  constexpr u32 threads = 4;
  std::atomic<u64> lines_stored{0};
  std::atomic<u64> triangle_vertices_stored{0};
  std::vector<std::thread> workers;
  for (u32 t = 0; t < threads; ++t)
  {
    workers.emplace_back(
        [&, t]
        {
          u64 lines = 0, triangle_vertices = 0;
          // Every vertex of a primitive carries the primitive's tag in x and its thread in the mode.
          for (u32 i = 0; i < cap / 6; ++i)
          {
            const float tag = float(i);
            lines += DebugGeometry::add_line({tag, 0, 0}, {tag, 1, 0}, glm::vec4(1), t);
            const glm::vec3 pair[6] = {{tag, 0, 0}, {tag, 1, 0}, {tag, 2, 0},
                                       {tag, 0, 1}, {tag, 1, 1}, {tag, 2, 1}};
            triangle_vertices += DebugGeometry::add_triangles(pair, 6, glm::vec4(1), t);
          }
          lines_stored += lines;
          triangle_vertices_stored += triangle_vertices;
        });
  }
  for (std::thread& worker : workers)
    worker.join();

  // 4 x 166,666 lines ask for 1,333,328 vertices: the list is full to the last whole line.
  const u32 line_count = DebugGeometry::get_vertex_count(List::Lines);
  EXPECT_EQ(line_count, cap);
  EXPECT_EQ(lines_stored.load() * 2, line_count);
  const DebugVertex* lines = DebugGeometry::get_vertices(List::Lines);
  u32 split_lines = 0;
  for (u32 v = 0; v < line_count; v += 2)
    split_lines += lines[v].position.x != lines[v + 1].position.x || lines[v].mode != lines[v + 1].mode ||
                   lines[v].position.y != 0 || lines[v + 1].position.y != 1;
  EXPECT_EQ(split_lines, 0u);

  const u32 triangle_count = DebugGeometry::get_vertex_count(List::Triangles);
  EXPECT_EQ(triangle_count, cap - 1);
  EXPECT_EQ(triangle_vertices_stored.load(), triangle_count);
  const DebugVertex* triangles = DebugGeometry::get_vertices(List::Triangles);
  u32 split_triangles = 0;
  for (u32 v = 0; v < triangle_count; v += 3)
    for (u32 k = 0; k < 3; ++k)
      split_triangles += triangles[v + k].position.x != triangles[v].position.x ||
                         triangles[v + k].position.z != triangles[v].position.z ||
                         triangles[v + k].mode != triangles[v].mode ||
                         triangles[v + k].position.y != float(k);
  EXPECT_EQ(split_triangles, 0u);
}

TEST_F(DebugGeometryTest, BackFacesAreCulledAgainstTheCameraWhileTheSwitchIsOn)
{
  // Counter-clockwise seen from +Z.
  const glm::vec3 facing_plus_z[3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  const glm::vec3 facing_minus_z[3] = {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}};
  const struct
  {
    bool culling;
    glm::vec3 eye;
    u32 front_stored;
    u32 back_stored;
  } cases[] = {
      {true, {0.2f, 0.2f, 5.0f}, 3, 0},
      {true, {0.2f, 0.2f, -5.0f}, 0, 3},
      {false, {0.2f, 0.2f, 5.0f}, 3, 3},
  };
  for (const auto& entry : cases)
  {
    DebugGeometry::set_culling(entry.culling);
    DebugGeometry::set_culling_position_override(&entry.eye);
    EXPECT_EQ(DebugGeometry::add_triangles(facing_plus_z, 3, glm::vec4(1)), entry.front_stored);
    EXPECT_EQ(DebugGeometry::add_triangles(facing_minus_z, 3, glm::vec4(1)), entry.back_stored);
  }
  // A solid box seen from outside keeps the faces that point at the eye: from a corner, three.
  DebugGeometry::set_culling(true);
  const glm::vec3 corner(5.0f, 5.0f, 5.0f);
  DebugGeometry::set_culling_position_override(&corner);
  const u32 before = DebugGeometry::get_vertex_count(List::Triangles);
  DebugGeometry::add_box(glm::vec3(0), glm::vec3(1), glm::quat(1, 0, 0, 0), glm::vec4(1), true);
  EXPECT_EQ(DebugGeometry::get_vertex_count(List::Triangles) - before, 3u * 6u);
}

// The image row and column a world position lands on.
glm::ivec2 to_pixel(const glm::mat4& view_projection, const glm::vec3& world, glm::uvec2 size)
{
  const glm::vec4 clip = view_projection * glm::vec4(world, 1.0f);
  const glm::vec2 ndc = glm::vec2(clip) / clip.w;
  return glm::ivec2((ndc * 0.5f + 0.5f) * glm::vec2(size));
}

// A world position at a pixel centre and a clip depth of the current camera.
glm::vec3 at_pixel(const glm::mat4& inverse_view_projection, glm::vec2 pixel, glm::uvec2 size, float depth)
{
  const glm::vec2 ndc = (pixel + 0.5f) / glm::vec2(size) * 2.0f - 1.0f;
  const glm::vec4 world = inverse_view_projection * glm::vec4(ndc, depth, 1.0f);
  return glm::vec3(world) / world.w;
}

TEST_F(DebugGeometryTest, TheDebugStepDrawsWithTheDepthTestOfTheGBuffer)
{
  const glm::uvec2 size(96, 54);
  const glm::vec4 line_color(1.0f, 0.0f, 1.0f, 1.0f);
  const glm::vec4 triangle_color(0.0f, 1.0f, 0.0f, 1.0f);
  // Depth is reversed: 0 is the far plane, so everything drawn at depth 0.5 is in front of a
  // cleared G-buffer and behind one cleared to 1.
  const struct
  {
    float cleared_depth;
    bool visible;
  } cases[] = {{0.0f, true}, {1.0f, false}};
  for (const auto& entry : cases)
  {
    const std::string config = std::string(R"({
      "name": "Debug",
      "images": [
        {"name": "Output", "imageFormat": "R16G16B16A16Float", "renderSize": [96, 54],
         "initialLayout": "ColorAttachment"},
        {"name": "GBufferDepth", "imageFormat": "Depth", "renderSize": [96, 54], "initialLayout": "DepthStencilAttachment"}
      ],
      "renderSteps": [
        {"type": "RenderPassGenericClear", "name": "Clear",
         "outputs": [["Output", [0.0, 0.0, 0.0, 1.0]], ["GBufferDepth", [)") +
                               std::to_string(entry.cleared_depth) + R"(]]]},
        {"type": "RenderPassDebug"}
      ]})";
    ASSERT_TRUE(load_renderer_config_from(config.data(), config.size()));
    ::Lumbra::Test::render_frame(0.016f); // the camera view of the frame
    const CameraView view = get_current_camera_view();

    const glm::vec3 left = at_pixel(view.inverse_view_projection, {10, 27}, size, 0.5f);
    const glm::vec3 right = at_pixel(view.inverse_view_projection, {84, 27}, size, 0.5f);
    DebugGeometry::add_line(left, right, line_color);
    const glm::vec3 triangle[3] = {at_pixel(view.inverse_view_projection, {5, 2}, size, 0.5f),
                                   at_pixel(view.inverse_view_projection, {5, 20}, size, 0.5f),
                                   at_pixel(view.inverse_view_projection, {40, 2}, size, 0.5f)};
    DebugGeometry::add_triangles(triangle, 3, triangle_color);
    ::Lumbra::Test::render_frame(0.016f);

    Core::Array<float> rgba;
    glm::uvec2 read_size;
    ASSERT_TRUE(Screenshot::read_image(Name("Output"), rgba, read_size));
    ASSERT_EQ(read_size, size);
    auto pixel = [&](u32 x, u32 y)
    {
      const float* p = &rgba[(y * size.x + x) * 4];
      return glm::vec4(p[0], p[1], p[2], p[3]);
    };
    // Interpolated colours may land one half-float step below 1.
    auto near = [](const glm::vec4& a, const glm::vec4& b)
    { return glm::all(glm::lessThan(glm::abs(a - b), glm::vec4(2e-3f))); };
    const glm::vec4 black(0, 0, 0, 1);
    EXPECT_EQ(to_pixel(view.view_projection, (left + right) * 0.5f, size), glm::ivec2(47, 27));
    for (u32 x : {12u, 47u, 80u})
      EXPECT_TRUE(near(pixel(x, 27), entry.visible ? line_color : black)) << x;
    EXPECT_TRUE(near(pixel(47, 20), black));
    EXPECT_TRUE(near(pixel(10, 6), entry.visible ? triangle_color : black));
    EXPECT_TRUE(near(pixel(60, 40), black));
    RenderSystem::wait_idle();
    shutdown_renderer();
  }
}
} // namespace
} // namespace Lumbra::Test
