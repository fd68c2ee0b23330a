// The particle instance records drawn by the sample's G-buffer step at 160 x 90 from the fallback
// view: cubes of the records' colour and size where the records put them (read back from the
// G-buffer), their emission glowing in the lit image, nothing for a count of 0 or without the
// buffer, and the count clamped to the block.
#include "renderer/src/particle_instances.h"

#include "renderer/src/camera_view.h"
#include "renderer/src/renderer.h"
#include "renderer/src/screenshot.h"
#include "tests/renderer/src/render_test_environment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace Lumbra::Test
{
namespace
{
using Core::Name;
using Renderer::ParticleInstances::InstanceRecord;
namespace Particles = Renderer::ParticleInstances;

constexpr glm::uvec2 frame_size{160, 90};

InstanceRecord make_record(const glm::vec3& position, float size, u32 color, float emissive)
{
  InstanceRecord record{};
  std::memcpy(record.position, &position, sizeof(record.position));
  std::memcpy(record.previous_position, &position, sizeof(record.previous_position));
  record.size = size;
  record.one = 1.0f;
  record.color = color;
  record.emissive = emissive;
  return record;
}

float srgb_to_linear(float c)
{
  return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

// The pixel (column, row) a world point lands on in the fallback view.
glm::uvec2 pixel_of(const glm::vec3& world)
{
  const glm::mat4 view_projection =
      Renderer::fallback_camera_view(float(frame_size.x) / float(frame_size.y)).view_projection;
  const glm::vec4 clip = view_projection * glm::vec4(world, 1.0f);
  const glm::vec2 ndc = glm::vec2(clip) / clip.w;
  return glm::uvec2((ndc * 0.5f + 0.5f) * glm::vec2(frame_size));
}

struct Image
{
  Core::Array<float> rgba;
  glm::uvec2 size{0, 0};
  glm::vec4 at(glm::uvec2 p) const
  {
    const size_t i = (size_t(p.y) * size.x + p.x) * 4;
    return i + 3 < rgba.size() ? glm::vec4(rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]) : glm::vec4(-1.0f);
  }
};

Image read(const char* name)
{
  Image image;
  EXPECT_TRUE(Renderer::Screenshot::read_image(Name(name), image.rgba, image.size)) << name;
  EXPECT_EQ(image.size, frame_size) << name;
  return image;
}

class ParticleInstancesTest : public ::testing::Test
{
protected:
  static inline SampleProgramFolder* shared = nullptr;

  static void SetUpTestSuite()
  {
    if (ensure_render_system())
      shared = new SampleProgramFolder({"managers/gpu_programs", "managers/materials", "config"});
  }

  static void TearDownTestSuite()
  {
    delete shared;
    shared = nullptr;
  }

  void SetUp() override
  {
    LB_REQUIRE_RENDER_SYSTEM();
    start_scene_renderer(frame_size);
    Particles::init();
    ASSERT_TRUE(Particles::is_initialized());
    ASSERT_TRUE(Renderer::load_renderer_config());
  }

  void TearDown() override
  {
    if (!shared)
      return;
    Renderer::RenderSystem::wait_idle();
    Particles::shutdown();
    stop_scene_renderer();
  }

  // A few frames, each writing the records into its own block first, as the simulation does.
  static void render_records(const std::vector<InstanceRecord>& records)
  {
    for (int frame = 0; frame < 3; ++frame)
    {
      InstanceRecord* block = Particles::frame_block();
      if (block && !records.empty())
        std::memcpy(block, records.data(), records.size() * sizeof(InstanceRecord));
      Particles::set_instance_count(u32(records.size()));
      ::Lumbra::Test::render_scene_frame(0.016f);
    }
  }
};

TEST_F(ParticleInstancesTest, RecordsBecomeCubesOfTheirColourWhereTheyAreAndGlow)
{
  struct Case
  {
    glm::vec3 position;
    u32 color;      // RGB8, R in the low byte
    float emissive; // reaches the lighting as albedo alpha x 6
  };
  const Case cases[] = {{{0.0f, 0.0f, 0.0f}, 0x0000FFu, 12.0f},  // red, glowing
                        {{-16.0f, 0.0f, 0.0f}, 0x00FF00u, 0.0f}, // green
                        {{14.0f, 6.0f, 0.0f}, 0x804020u, 3.0f}}; // a brown
  std::vector<InstanceRecord> records;
  for (const Case& c : cases)
    records.push_back(make_record(c.position, 5.0f, c.color, c.emissive));
  render_records(records);
  const Image albedo = read("GBufferAlbedo");
  const Image normal = read("GBufferNormal");
  const Image lit = read("OutputResolved");

  for (const Case& c : cases)
  {
    const glm::uvec2 p = pixel_of(c.position);
    ASSERT_LT(p.x, frame_size.x);
    ASSERT_LT(p.y, frame_size.y);
    const glm::vec4 expected(srgb_to_linear(float(c.color & 0xFFu) / 255.0f),
                             srgb_to_linear(float((c.color >> 8) & 0xFFu) / 255.0f),
                             srgb_to_linear(float((c.color >> 16) & 0xFFu) / 255.0f), c.emissive / 6.0f);
    const glm::vec4 got = albedo.at(p);
    for (int k = 0; k < 4; ++k)
      EXPECT_NEAR(got[k], expected[k], 0.01f) << "record at x " << c.position.x << ", channel " << k;
    EXPECT_FLOAT_EQ(normal.at(p).w, 2.0f) << "fully rough particle at x " << c.position.x;
  }
  // The cubes are about 5 units across: 12 units to the side of one is empty.
  const glm::uvec2 empty = pixel_of({-8.0f, -8.0f, 0.0f});
  EXPECT_EQ(albedo.at(empty), glm::vec4(0.0f));
  EXPECT_EQ(normal.at(empty).w, 0.0f);
  // The glowing red cube is saturated red in the lit image.
  const glm::vec4 glow = lit.at(pixel_of(cases[0].position));
  EXPECT_GT(glow.r, 0.9f);
  EXPECT_LT(glow.g, 0.2f);

  // With a count of 0 the same blocks draw nothing: the G-buffer keeps its clear value and the lit
  // image changes where the cubes were.
  Particles::set_instance_count(0);
  render_records({});
  const Image albedo_none = read("GBufferAlbedo");
  const Image lit_none = read("OutputResolved");
  for (const Case& c : cases)
  {
    EXPECT_EQ(albedo_none.at(pixel_of(c.position)), glm::vec4(0.0f)) << "record at x " << c.position.x;
    EXPECT_NE(lit_none.at(pixel_of(c.position)), lit.at(pixel_of(c.position)))
        << "record at x " << c.position.x;
  }
}

TEST_F(ParticleInstancesTest, TheCountIsClampedToTheBlockAndEachFrameHasItsOwnBlock)
{
  InstanceRecord* first = Particles::frame_block();
  ASSERT_NE(first, nullptr);
  // A full block of records placed nowhere (size 0) draws without reading past the block.
  std::memset(static_cast<void*>(first), 0, Particles::max_instances * sizeof(InstanceRecord));
  Particles::set_instance_count(Particles::max_instances + 5);
  EXPECT_EQ(Particles::get_instance_count(), Particles::max_instances);
  ::Lumbra::Test::render_scene_frame(0.016f);
  InstanceRecord* second = Particles::frame_block();
  EXPECT_NE(second, first);
  // The other frame in flight starts with its own count.
  EXPECT_EQ(Particles::get_instance_count(), 0u);
  Renderer::RenderSystem::wait_idle();
  EXPECT_EQ(read("GBufferAlbedo").at(frame_size / 2u), glm::vec4(0.0f));
}

TEST_F(ParticleInstancesTest, NothingIsDrawnWithoutTheBuffer)
{
  Particles::shutdown();
  EXPECT_FALSE(Particles::is_initialized());
  EXPECT_EQ(Particles::frame_block(), nullptr);
  Particles::set_instance_count(3);
  EXPECT_EQ(Particles::get_instance_count(), 0u);
  for (int frame = 0; frame < 2; ++frame)
    ::Lumbra::Test::render_scene_frame(0.016f);
  EXPECT_EQ(read("GBufferAlbedo").at(pixel_of(glm::vec3(0.0f))), glm::vec4(0.0f));
  EXPECT_EQ(Renderer::DrawCalls::get_frame_statistics().draws, 0u);
}
} // namespace
} // namespace Lumbra::Test
