// Draw calls on the real device: rectangles with per-instance data drawn by the mesh step and
// read back (one and two recording threads give the same pixels), sort order and chunking,
// occlusion results used only when available, per-instance memory running out, and the
// fullscreen step's "PerInstance" and "PerFrame" blocks. Validation errors fail.
#include "renderer/src/draw_calls.h"

#include "renderer/src/resources_buffer.h"
#include "renderer/src/resources_pipeline.h"
#include "tests/renderer/src/material_test_scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace Lumbra::Test
{
namespace
{
using namespace Renderer;
using Core::Name;
using Core::Ref;

TEST(DrawCallOrder, StableSortKeepsCollectionOrderOfEqualKeysBothWays)
{
  Core::Array<Ref> draws;
  Core::Array<u64> keys;
  const u64 key_values[] = {5, 1, 5, 1, 3, 5};
  for (u32 i = 0; i < 6; ++i)
  {
    draws.push_back(Ref::make(u16(i), 0, 0));
    keys.push_back(key_values[i]);
  }
  struct Case
  {
    bool back_to_front;
    std::vector<u16> order;
  };
  const Case cases[] = {{false, {1, 3, 4, 0, 2, 5}}, {true, {0, 2, 5, 4, 1, 3}}};
  for (const Case& c : cases)
  {
    Core::Array<Ref> sorted = draws;
    Core::Array<u64> sorted_keys = keys;
    DrawCalls::sort_draws(sorted, sorted_keys, c.back_to_front);
    std::vector<u16> order;
    for (u32 i = 0; i < sorted.size(); ++i)
    {
      order.push_back(sorted[i].index());
      EXPECT_EQ(sorted_keys[i], key_values[sorted[i].index()]);
    }
    EXPECT_EQ(order, c.order) << (c.back_to_front ? "BackToFront" : "FrontToBack");
  }
}

TEST(DrawCallOrder, ChunksHoldAtLeastOneDraw)
{
  struct Case
  {
    u32 draws, threads, chunk;
  };
  const Case cases[] = {{0, 2, 1},  {1, 2, 1},   {2, 3, 1},       {3, 8, 1},
                        {10, 3, 3}, {10, 1, 10}, {10000, 2, 5000}};
  for (const Case& c : cases)
    EXPECT_EQ(DrawCalls::chunk_size(c.draws, c.threads), c.chunk)
        << c.draws << " draws, " << c.threads << " threads";
}

// What the visibility updater of the scene puts on screen.
struct TestDraw
{
  Ref draw;
  glm::vec4 rectangle;
  glm::vec4 color;
  u64 key;
};
std::vector<TestDraw> scene_draws;

void fill_scene(const CameraView&, u32 camera_slot)
{
  for (const TestDraw& d : scene_draws)
  {
    std::memcpy(DrawCalls::get_vertex_data(d.draw), &d.rectangle, sizeof(glm::vec4));
    std::memcpy(DrawCalls::get_fragment_data(d.draw), &d.color, sizeof(glm::vec4));
    DrawCalls::add_visible(camera_slot, d.draw, d.key);
  }
}

class DrawCallTest : public MaterialScene
{
protected:
  void TearDown() override
  {
    DrawCalls::remove_render_data_updater(&fill_scene);
    scene_draws.clear();
    if (index_buffer.valid())
      ResourcesBuffer::destroy_buffer(index_buffer);
    MaterialScene::TearDown();
  }

  Ref add(const glm::vec4& rectangle, const glm::vec4& color, u64 key, Ref owner = Core::invalid_ref)
  {
    const Ref draw = DrawCalls::create_draw_call(Name("MtPass"), Core::invalid_ref, owner, 16, 16);
    EXPECT_TRUE(DrawCalls::is_live(draw));
    DrawCalls::set_vertex_count(draw, 6);
    scene_draws.push_back({draw, rectangle, color, key});
    return draw;
  }

  Ref index_buffer;
};

u32 pixel(const std::vector<u8>& pixels, u32 x, u32 y)
{
  const u8* p = &pixels[(y * 64 + x) * 4];
  return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3];
}

TEST_F(DrawCallTest, MeshStepDrawsInSortedOrderWithOneAndTwoRecordingThreads)
{
  // Left half red, right half green, a blue square over the middle (drawn after both), an
  // indexed white square, and two equal-key squares where the one collected later must win.
  add({-1.0f, -1.0f, 0.0f, 1.0f}, {1, 0, 0, 1}, 10);
  add({0.0f, -1.0f, 1.0f, 1.0f}, {0, 1, 0, 1}, 20);
  add({-0.25f, -0.25f, 0.25f, 0.25f}, {0, 0, 1, 1}, 30);
  const Ref indexed = add({-1.0f, 0.5f, -0.5f, 1.0f}, {1, 1, 1, 1}, 40);
  add({0.5f, 0.5f, 1.0f, 1.0f}, {1, 1, 0, 1}, 50);
  add({0.5f, 0.5f, 1.0f, 1.0f}, {1, 0, 1, 1}, 50);
  // A draw added with the lowest key but collected last still goes first: it is hidden.
  add({-0.25f, -0.25f, 0.25f, 0.25f}, {0, 1, 1, 1}, 1);

  const u16 indices[6] = {0, 1, 2, 3, 4, 5};
  BufferDescription description;
  description.name = Name("MtIndices");
  description.type = BufferType::Index16;
  description.size = sizeof(indices);
  description.initial_data = indices;
  index_buffer = ResourcesBuffer::create_buffer(description);
  ResourcesBuffer::create_resources(&index_buffer, 1);
  DrawCalls::set_vertex_count(indexed, 0);
  DrawCalls::set_index_buffer(indexed, index_buffer, 0, 6);
  DrawCalls::add_render_data_updater(&fill_scene);

  auto draw_and_read = [&]()
  {
    ::Lumbra::Test::render_frame(0.016f);
    const DrawCalls::RecordStats stats = DrawCalls::get_frame_statistics();
    EXPECT_EQ(stats.draws, 7u);
    EXPECT_EQ(stats.triangles, 14u);
    return read_image("MtTarget", 64, 64);
  };
  ASSERT_GE(DrawCalls::recording_thread_count(), 2u) << "the scene starts the Main pool with a worker";
  const std::vector<u8> two_threads = draw_and_read();
  DrawCalls::set_recording_thread_limit(1);
  EXPECT_EQ(DrawCalls::recording_thread_count(), 1u);
  const std::vector<u8> one_thread = draw_and_read();
  EXPECT_TRUE(one_thread == two_threads) << "recording threads changed the image";

  // Clip space y points down: row 0 is y = -1. Alpha is the sun intensity 3 / 4.
  struct Probe
  {
    u32 x, y, rgba;
  };
  const Probe probes[] = {
      {8, 24, 0xFF0000BF},  // left half
      {56, 24, 0x00FF00BF}, // right half
      {32, 32, 0x0000FFBF}, // middle square over both, above the hidden cyan one
      {4, 60, 0xFFFFFFBF},  // the indexed square
      {60, 60, 0xFF00FFBF}, // equal keys: the later one on top
  };
  for (const Probe& probe : probes)
    EXPECT_EQ(pixel(two_threads, probe.x, probe.y), probe.rgba) << "pixel " << probe.x << "," << probe.y;
}

TEST_F(DrawCallTest, OcclusionFlagsFollowOnlyAvailableResults)
{
  const Ref seen_owner = Ref::make(1, 1, 0);
  const Ref degenerate_owner = Ref::make(2, 1, 0);
  const Ref skipped_owner = Ref::make(3, 1, 0);
  add({-1.0f, -1.0f, 1.0f, 1.0f}, {1, 0, 0, 1}, 1, seen_owner);
  add({0.0f, 0.0f, 0.0f, 0.0f}, {0, 1, 0, 1}, 2, degenerate_owner); // no area: no samples pass
  // No vertices: never drawn, so its query never runs and its result is never available.
  const Ref skipped = add({-1.0f, -1.0f, 1.0f, 1.0f}, {0, 0, 1, 1}, 3, skipped_owner);
  DrawCalls::set_vertex_count(skipped, 0);
  DrawCalls::add_render_data_updater(&fill_scene);

  DrawCalls::set_occluded(seen_owner, true);
  DrawCalls::set_occluded(skipped_owner, false);
  // Frames 1 and 2 write pools into both slots, frames 3 and 4 read them two frames later.
  ::Lumbra::Test::render_frame(0.016f);
  EXPECT_TRUE(DrawCalls::is_occluded(seen_owner)) << "no pool was read yet";
  for (u32 i = 0; i < 3; ++i)
    ::Lumbra::Test::render_frame(0.016f);
  EXPECT_FALSE(DrawCalls::is_occluded(seen_owner));
  EXPECT_TRUE(DrawCalls::is_occluded(degenerate_owner));
  EXPECT_FALSE(DrawCalls::is_occluded(skipped_owner)) << "an unavailable result changed the flag";
}

TEST_F(DrawCallTest, FullPerInstanceChunkSkipsDrawsWithoutTouchingOtherThreads)
{
  ASSERT_GE(Uniforms::thread_count(), 2u);
  // Each draw takes a 16-byte vertex block and a 16 KiB fragment block, each on the next 256-byte
  // boundary: 16896 bytes a draw, so a 4 MiB chunk holds 248 draws.
  Core::Array<Ref> draws;
  for (u32 i = 0; i < 300; ++i)
    draws.push_back(
        DrawCalls::create_draw_call(Name("MtPass"), Core::invalid_ref, Core::invalid_ref, 16384, 16));
  const u32 frame = RenderSystem::get_frame_index();
  Uniforms::begin_frame_uniforms(frame);
  const Uniforms::Chunk neighbour = Uniforms::get_chunk(frame, 1);
  u8* sentinel = Uniforms::instance_memory(neighbour.start);
  std::memset(sentinel, 0xA5, 4096);

  u32 prepared = 0;
  {
    ScopedExpectedErrors errors;
    for (Ref draw : draws)
      prepared += DrawCalls::prepare_instance_uniforms(draw, 0) ? 1 : 0;
    EXPECT_EQ(errors.count(), 1) << "the overflow is reported once per frame and thread";
    EXPECT_FALSE(DrawCalls::prepare_instance_uniforms(draws[0], Uniforms::thread_count()))
        << "a thread without a chunk";
  }
  EXPECT_EQ(prepared, 248u);
  EXPECT_TRUE(DrawCalls::is_prepared(draws[prepared - 1]));
  EXPECT_FALSE(DrawCalls::is_prepared(draws[prepared]));
  const Uniforms::Chunk own = Uniforms::get_chunk(frame, 0);
  EXPECT_LE(own.cursor, own.start + own.size);
  for (u32 i = 0; i < 4096; ++i)
    ASSERT_EQ(sentinel[i], 0xA5) << "byte " << i << " of the next thread's chunk was written";

  Uniforms::begin_frame_uniforms(frame);
  EXPECT_TRUE(DrawCalls::prepare_instance_uniforms(draws.back(), 0)) << "a new frame has room again";
}

TEST_F(DrawCallTest, DrawsOfUnknownOrUnplacedMaterialPassesAreRefused)
{
  LogMark mark;
  EXPECT_FALSE(
      DrawCalls::create_draw_call(Name("MtLost"), Core::invalid_ref, Core::invalid_ref, 16, 16).valid());
  EXPECT_FALSE(
      DrawCalls::create_draw_call(Name("Nothing"), Core::invalid_ref, Core::invalid_ref, 16, 16).valid());
  EXPECT_FALSE(
      DrawCalls::create_draw_call(Name("MtPass"), Core::invalid_ref, Core::invalid_ref, 70000, 16).valid());
  EXPECT_TRUE(mark.warned("Material pass 'MtLost' does not exist")) << mark.joined_warnings();
}

TEST_F(DrawCallTest, DrawsSurviveMaterialReloadsAndSwapchainRecreation)
{
  add({-1.0f, -1.0f, 1.0f, 1.0f}, {0, 0, 1, 1}, 1);
  DrawCalls::add_render_data_updater(&fill_scene);
  RenderSystem::validate_swapchain(true); // reloads both configurations: new pipelines and sets
  EXPECT_TRUE(DrawCalls::is_live(scene_draws[0].draw));
  EXPECT_TRUE(ResourcesPipeline::get_pipeline(DrawCalls::get_pipeline(scene_draws[0].draw)));
  ::Lumbra::Test::render_frame(0.016f);
  EXPECT_EQ(pixel(read_image("MtTarget", 64, 64), 32, 32), 0x0000FFBFu);
}

TEST_F(DrawCallTest, FullscreenStepReadsPerInstanceDefinitionAndPerFrame)
{
  const std::string config = R"({
    "name": "Blocks",
    "uniformBuffers": [{"name": "MtSizes", "entries": ["BackbufferSize"]}],
    "images": [{"name": "MtBlocks", "imageFormat": "R8G8B8A8Unorm", "renderSize": [16, 16], "initialLayout": "TransferSrc"}],
    "renderSteps": [
      {"type": "ImageMemoryBarrier", "image": "MtBlocks", "sourceImageLayout": "TransferSrc", "targetImageLayout": "ColorAttachment"},
      {"type": "RenderPassGenericFullscreen", "name": "Blocks", "fragmentGpuProgram": "test_instance.frag",
       "perInstanceDataBufferName": "MtSizes", "inputs": [["Buffer", "PerFrame", "PerFrame", "Fragment"]],
       "outputs": [["MtBlocks", "LoadDontCare"]]},
      {"type": "ImageMemoryBarrier", "image": "MtBlocks", "sourceImageLayout": "ColorAttachment", "targetImageLayout": "TransferSrc"}
    ]})";
  ASSERT_TRUE(load_renderer_config_from(config.data(), config.size()));
  Uniforms::set_sun(glm::vec3(0.0f, 1.0f, 0.0f), 5.0f, glm::vec3(1.0f));
  ::Lumbra::Test::render_frame(0.016f);
  Uniforms::set_sun(glm::normalize(glm::vec3(0.35f, 0.85f, 0.4f)), 3.0f, glm::vec3(1.0f, 0.95f, 0.85f));
  const std::vector<u8> pixels = read_image("MtBlocks", 16, 16);
  const glm::uvec2 size = RenderSystem::get_render_size(RenderSize::Full);
  const u8* p = &pixels[(8 * 16 + 8) * 4];
  EXPECT_NEAR(p[0], std::round(size.x / 1000.0f * 255.0f), 1.0f);
  EXPECT_NEAR(p[1], std::round(size.y / 1000.0f * 255.0f), 1.0f);
  EXPECT_NEAR(p[2], std::round(0.5f * 255.0f), 1.0f);
}
} // namespace
} // namespace Lumbra::Test
