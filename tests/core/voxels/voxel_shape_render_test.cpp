// The GPU side of voxel shapes on the real device: the grid, brick and index buffers hold what
// the rebuild produced, the voxel images read back as the grid and its brick masks, resizing and
// destruction replace and release them, rebuilds and destruction leave no buffers or draws behind,
// the choice between the full surface and the compound, and a one-voxel shape drawn into a G-buffer.
#include "core/voxels/voxel_shape_render.h"

#include "core/components/camera_manager.h"
#include "core/components/component_registry.h"
#include "core/components/entity_manager.h"
#include "core/components/node_manager.h"
#include "core/file_system.h"
#include "core/jobs.h"
#include "core/resource_registry.h"
#include "core/settings.h"
#include "core/voxels/palette_manager.h"
#include "core/voxels/voxel_shape_manager.h"
#include "core/voxels/voxel_shape_resources.h"
#include "renderer/src/bindless.h"
#include "renderer/src/draw_calls.h"
#include "renderer/src/gpu_memory.h"
#include "renderer/src/helper.h"
#include "renderer/src/materials.h"
#include "renderer/src/picking.h"
#include "renderer/src/renderer.h"
#include "renderer/src/resources_buffer.h"
#include "renderer/src/resources_gpu_program.h"
#include "renderer/src/resources_image.h"
#include "renderer/src/uniforms.h"
#include "tests/core/voxels/voxel_test_managers.h"
#include "tests/renderer/src/render_test_environment.h"

#include <glm/gtc/packing.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace Lumbra::Core::Voxels
{
namespace
{
namespace Shapes = VoxelShapeManager;
namespace Render = VoxelShapeRender;
namespace Entities = Components::EntityManager;
namespace Nodes = Components::NodeManager;
namespace Buffers = Renderer::ResourcesBuffer;
namespace Images = Renderer::ResourcesImage;
namespace Support = Lumbra::Test;

// These tests check the GPU objects VoxelShapeRender keeps for voxel shape components on a real
// device. The VoxelShapeRenderTest fixture makes shapes that start empty and have no physics,
// fills their grids from a predicate, and its frame() runs Shapes::update and then waits for the
// rebuild jobs, after which the buffers and images hold the rebuilt data. Helpers copy mapped
// buffers, and copy voxel images back through a readback buffer, so they can be compared byte for
// byte with the render data. VoxelShapeDrawTest loads a small G-buffer renderer config, draws
// shapes through the generic mesh pass, and reads back the G-buffer images, motion vectors and
// picked entity.
constexpr u32 palette_colour = 0xFF3366CC; // 0xAARRGGBB

// Returns an empty vector when the buffer is not mapped or is shorter than count, so a comparison
// fails instead of reading past the buffer's end.
std::vector<u8> buffer_bytes(Ref buffer, size_t count)
{
  const u8* mapped = static_cast<const u8*>(Buffers::get_mapped(buffer));
  if (!mapped || count > Buffers::get_size(buffer))
    return {};
  return std::vector<u8>(mapped, mapped + count);
}

// The raw bytes of all the array's elements, in memory order, for comparing with GPU copies.
template <typename T> std::vector<u8> bytes_of(const Array<T>& array)
{
  const u8* data = reinterpret_cast<const u8*>(array.data());
  return std::vector<u8>(data, data + array.size() * sizeof(T));
}

// The texels of a voxel image (R8_UINT, one byte each), read while it rests shader-read-only.
std::vector<u8> image_bytes(Ref image)
{
  // The device must be idle so no rebuild or draw is still writing the image while it is copied.
  Renderer::RenderSystem::wait_idle();
  const glm::uvec3 extent = Images::get_extent(image);
  const u32 size = extent.x * extent.y * extent.z;
  // The readback is rounded up to whole words: a 5 x 3 x 3 grid has 45 texels and gets a 48-byte
  // buffer.
  Support::ReadbackBuffer readback((size + 3u) & ~3u);
  const VkImage handle = Images::get_image(image);
  const VkCommandBuffer command_buffer = Renderer::RenderSystem::begin_immediate_submission();
  // Moves the image from shader-read to transfer-source so it can be copied. The barrier at 406
  // moves it back so the renderer finds the layout it left.
  Renderer::Helper::image_barrier(
      command_buffer, handle, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
      VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_TRANSFER_READ_BIT,
      VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
  VkBufferImageCopy region{};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {extent.x, extent.y, extent.z};
  vkCmdCopyImageToBuffer(command_buffer, handle, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.handle(), 1,
                         &region);
  Renderer::Helper::image_barrier(
      command_buffer, handle, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
      VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_READ_BIT, VK_ACCESS_SHADER_READ_BIT,
      VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
  Renderer::RenderSystem::end_immediate_submission();
  std::vector<u8> bytes = readback.bytes();
  // Trims the word padding, so 48 bytes go back to the 45 real texels.
  bytes.resize(std::min<size_t>(bytes.size(), size));
  return bytes;
}

class VoxelShapeRenderTest : public testing::Test
{
protected:
  Array<Ref> entities;
  // had_compounds records whether the setting existed at all, and compounds holds its value, so
  // TearDown can restore it.
  bool had_compounds = false;
  bool compounds = false;

  void SetUp() override
  {
    LB_REQUIRE_RENDER_SYSTEM();
    Lumbra::Test::init_voxel_shape_dependencies();
    Shapes::init();
    const Ref palette = PaletteManager::get_or_create(Name("vsr_palette"), Name("default"));
    PaletteManager::get_words(palette)[0] = palette_colour;
    PaletteManager::upload(palette);
    had_compounds = get_setting(Name("vs_use_aabb_compounds_for_rendering")) != nullptr;
    compounds = get_setting_or(Name("vs_use_aabb_compounds_for_rendering"), false);
    // Turned on so every shape also builds the compound index buffer these tests check.
    set_setting_bool("vs_use_aabb_compounds_for_rendering", true);
  }
  void TearDown() override
  {
    // TearDown returns early when no render system is available, matching the requirement checked
    // in SetUp.
    if (!Support::ensure_render_system())
      return;
    // Rebuild jobs finish first, so none is still working on a component when its entity is
    // destroyed.
    Shapes::wait_for_rebuilds();
    Entities::destroy_entities(entities.data(), static_cast<u32>(entities.size()));
    Shapes::shutdown();
    // When the setting did not exist before, it is left false.
    set_setting_bool("vs_use_aabb_compounds_for_rendering", had_compounds && compounds);
    Renderer::RenderSystem::wait_idle();
  }

  // A shape of `size` whose voxels are `value` where `solid` says so.
  Ref make_shape(glm::u16vec3 size, bool (*solid)(u32 x, u32 y, u32 z), u8 value = 1)
  {
    const Ref entity = Entities::create_entity(Name("vsr_shape"));
    entities.push_back(entity);
    const Ref component = Shapes::create(entity);
    Shapes::set_custom_size(component, size);
    Shapes::set_palette_name(component, Name("vsr_palette"));
    Shapes::set_flags(component, Shapes::ShapeFlags::start_empty | Shapes::ShapeFlags::no_physics);
    Shapes::init_from_resource(&component, 1);
    u8* grid = Shapes::get_grid_for_writing(component);
    for (u32 z = 0; z < size.z; ++z)
      for (u32 y = 0; y < size.y; ++y)
        for (u32 x = 0; x < size.x; ++x)
          grid[voxel_index(size, x, y, z)] = solid(x, y, z) ? value : 0;
    return component;
  }

  static void frame()
  {
    Shapes::update();
    Shapes::wait_for_rebuilds();
  }
};

// Alternating voxels, plus the whole bottom layer, give a shape with many exposed faces.
bool checker(u32 x, u32 y, u32 z)
{
  return ((x + y + z) & 1) == 0 || y == 0;
}
bool everything(u32, u32, u32)
{
  return true;
}
bool nothing(u32, u32, u32)
{
  return false;
}

TEST_F(VoxelShapeRenderTest, BuffersHoldWhatTheRebuildProduced)
{
  // Odd sizes: the brick grid rounds up and the grid's byte count is no whole number of words.
  const Ref component = make_shape({5, 3, 3}, &checker);
  // 5 x 3 x 3 gives 45 grid bytes. With two voxels per brick side the bricks are 3 x 2 x 2, which
  // is 12 masks.
  frame();
  const Render::Objects objects = Render::get_objects(component);
  const Shapes::RenderData data = Shapes::get_render_data(component);
  ASSERT_TRUE(Buffers::is_live(objects.grid_buffer));
  ASSERT_TRUE(Buffers::is_live(objects.brick_buffer));
  ASSERT_TRUE(Buffers::is_live(objects.surface_index_buffer));
  ASSERT_TRUE(Buffers::is_live(objects.compound_index_buffer));
  ASSERT_EQ(data.grid->size(), 45u);
  ASSERT_EQ(data.brick_masks->size(), 12u);

  // Each row names a GPU buffer, the render data it must mirror, and the name and type the buffer
  // must carry.
  struct Expectation
  {
    const char* what;
    Ref buffer;
    std::vector<u8> bytes;
    const char* name;
    Renderer::BufferType type;
  };
  const Expectation expectations[] = {
      {"grid", objects.grid_buffer, bytes_of(*data.grid), "_VoxelDataBuffer", Renderer::BufferType::Storage},
      {"bricks", objects.brick_buffer, bytes_of(*data.brick_masks), "_VoxelDataBuffer",
       Renderer::BufferType::Storage},
      {"surface", objects.surface_index_buffer, bytes_of(*data.surface_indices), "_VoxelShapeIndexBuffer",
       Renderer::BufferType::Index32},
      {"compound", objects.compound_index_buffer, bytes_of(*data.compound_indices), "_VoxelShapeIndexBuffer",
       Renderer::BufferType::Index32},
  };
  for (const Expectation& e : expectations)
  {
    SCOPED_TRACE(e.what);
    EXPECT_EQ(Buffers::get_name(e.buffer), Name(e.name));
    EXPECT_EQ(Buffers::get_type(e.buffer), e.type);
    // Every buffer is sized in whole 4-byte words, so it may be longer than its data, as at 521.
    EXPECT_EQ(Buffers::get_size(e.buffer) % 4, 0u);
    EXPECT_GE(Buffers::get_size(e.buffer), e.bytes.size());
    EXPECT_EQ(buffer_bytes(e.buffer, e.bytes.size()), e.bytes);
  }
  // The storage buffers must be registered in the bindless table for shaders to reach them.
  EXPECT_NE(Buffers::get_bindless_index(objects.grid_buffer), Renderer::Bindless::no_index);
  EXPECT_NE(Buffers::get_bindless_index(objects.brick_buffer), Renderer::Bindless::no_index);
  // The padding of the last word reads as empty voxels.
  EXPECT_EQ(buffer_bytes(objects.grid_buffer, 48)[45], 0);
  // The index buffer of a draw is as long as the index list: four bytes per index.
  EXPECT_EQ(Buffers::get_size(objects.surface_index_buffer), data.surface_indices->size() * 4);
}

TEST_F(VoxelShapeRenderTest, RebuildsReplaceBuffersAndDestructionReleasesThemAll)
{
  // Counts taken before the shape, so the later checks measure only this shape's buffers and
  // indices.
  const u32 buffers_before = Buffers::active_count();
  const u32 indices_before = Buffers::free_bindless_index_count();
  const Ref component = make_shape({4, 4, 4}, &everything);
  frame();
  const u32 buffers_with_shape = Buffers::active_count();
  // Four buffers per shape: grid, bricks, surface indices and compound indices.
  EXPECT_EQ(buffers_with_shape, buffers_before + 4);
  Render::Objects previous = Render::get_objects(component);
  for (u32 round = 0; round < 4; ++round)
  {
    SCOPED_TRACE(round);
    // Clearing a different voxel each round makes every rebuild produce new data.
    Shapes::set_voxel(component, {u8(round), 0, 0}, 0);
    Shapes::request_rebuild(component);
    Shapes::update();
    // Until the rebuild is finalised the draws keep the buffers they had.
    EXPECT_EQ(Render::get_objects(component).grid_buffer, previous.grid_buffer);
    Shapes::wait_for_rebuilds();
    const Render::Objects now = Render::get_objects(component);
    EXPECT_NE(now.grid_buffer, previous.grid_buffer);
    // Once the rebuild is finalised the old buffers are released, so the live count stays the same
    // at 554.
    EXPECT_FALSE(Buffers::is_live(previous.grid_buffer));
    EXPECT_FALSE(Buffers::is_live(previous.surface_index_buffer));
    EXPECT_EQ(Buffers::active_count(), buffers_with_shape);
    // 4 x 4 x 4 = 64 grid bytes, a whole number of words, so no padding is read.
    EXPECT_EQ(buffer_bytes(now.grid_buffer, 64), bytes_of(*Shapes::get_render_data(component).grid));
    previous = now;
    // A frame between rounds lets the released bindless indices age out like in a running game.
    Support::run_frames(1);
  }

  // A component destroyed while its job runs leaves its new buffers to the finalisation.
  const Ref doomed = make_shape({3, 3, 3}, &everything);
  // Update starts the job, and the component is destroyed before the wait that would finalise it.
  Shapes::update();
  Shapes::destroy(doomed);
  Shapes::wait_for_rebuilds();
  // Back to the count with one shape, so the doomed shape's new buffers were released rather than
  // left live.
  EXPECT_EQ(Buffers::active_count(), buffers_with_shape);

  Shapes::destroy(component);
  // Destroying releases the buffers at once, but their bindless indices come back only after three
  // frames, at 571.
  EXPECT_EQ(Buffers::active_count(), buffers_before);
  EXPECT_FALSE(Render::get_objects(component).grid_buffer.valid());
  Support::run_frames(3);
  EXPECT_EQ(Buffers::free_bindless_index_count(), indices_before);
}

TEST_F(VoxelShapeRenderTest, VoxelImagesHoldTheGridAndItsBrickMasks)
{
  struct Case
  {
    glm::u16vec3 size;
    glm::uvec3 bricks;
  };
  // Odd sizes round the brick grid up; a flat grid still gets 3D images.
  const Case cases[] = {
      {{5, 3, 3}, {3, 2, 2}}, {{4, 4, 4}, {2, 2, 2}}, {{7, 1, 1}, {4, 1, 1}}, {{1, 1, 1}, {1, 1, 1}}};
  for (const Case& c : cases)
  {
    SCOPED_TRACE(testing::Message() << c.size.x << " x " << c.size.y << " x " << c.size.z);
    // No frame runs before the checks: init_from_resource in make_shape has already created both
    // images at full size.
    const Ref component = make_shape(c.size, &checker, 7);
    const Render::Objects objects = Render::get_objects(component);
    const Ref images[2] = {objects.grid_image, objects.brick_image};
    const glm::uvec3 extents[2] = {glm::uvec3(c.size), c.bricks};
    for (u32 i = 0; i < 2; ++i)
    {
      ASSERT_TRUE(Images::is_live(images[i]));
      EXPECT_EQ(Images::get_name(images[i]), Name("_VoxelDataImageGpu"));
      EXPECT_EQ(Images::get_extent(images[i]), extents[i]);
      EXPECT_EQ(Images::get_format(images[i]), VK_FORMAT_R8_UINT);
      EXPECT_EQ(Images::get_image_type(images[i]), VK_IMAGE_TYPE_3D);
      EXPECT_EQ(Images::get_view_type(images[i]), VK_IMAGE_VIEW_TYPE_3D);
      // Shaders both sample and write these images, so both usage bits must be set.
      const u8 usage = Renderer::ImageUsage::sampled | Renderer::ImageUsage::storage;
      EXPECT_EQ(Images::get_usage(images[i]) & usage, usage);
    }
    // Sized when the component was initialised; shown to the lighting once a frame has started.
    EXPECT_EQ(Render::get_image_indices(component).grid, -1);
    EXPECT_EQ(Render::get_image_indices(component).brick, -1);
    frame();
    // One rendered frame after the rebuild is what makes the indices visible.
    Support::run_frames(1);
    const Render::ImageIndices indices = Render::get_image_indices(component);
    EXPECT_EQ(indices.grid, i32(Images::get_bindless_index(objects.grid_image)));
    EXPECT_EQ(indices.brick, i32(Images::get_bindless_index(objects.brick_image)));
    EXPECT_GE(indices.grid, 0);
    EXPECT_GE(indices.brick, 0);
    // Grid and brick images have different bindless slots.
    EXPECT_NE(indices.grid, indices.brick);

    const Shapes::RenderData data = Shapes::get_render_data(component);
    // One R8 texel per voxel and one per brick mask, so the readback equals the render data byte
    // for byte.
    EXPECT_EQ(image_bytes(objects.grid_image), bytes_of(*data.grid));
    EXPECT_EQ(image_bytes(objects.brick_image), bytes_of(*data.brick_masks));
  }
  // Two shapes never share an index.
  const Render::ImageIndices first = Render::get_image_indices(Shapes::get_component(entities[0]));
  const Render::ImageIndices second = Render::get_image_indices(Shapes::get_component(entities[1]));
  EXPECT_NE(first.grid, second.grid);
  EXPECT_NE(first.grid, second.brick);
  EXPECT_NE(first.brick, second.brick);
}

TEST_F(VoxelShapeRenderTest, RebuildsRefillTheImagesAndResizingReplacesThem)
{
  // Indices earlier tests released come back first, so the counts below are this test's alone.
  Support::run_frames(3);
  const u32 images_before = Images::active_count();
  const u32 indices_before = Images::free_bindless_index_count();
  const Ref component = make_shape({4, 4, 4}, &everything, 3);
  frame();
  Support::run_frames(1);
  const Render::Objects sized = Render::get_objects(component);
  const Render::ImageIndices old_indices = Render::get_image_indices(component);
  // Two images per shape, grid and bricks.
  EXPECT_EQ(Images::active_count(), images_before + 2);

  // A rebuild at the same size fills the same pair again.
  Shapes::set_voxel(component, {1, 2, 3}, 0);
  Shapes::set_voxel(component, {0, 0, 0}, 9);
  Shapes::request_rebuild(component);
  frame();
  Support::run_frames(1);
  // The same grid image object is refilled, not replaced.
  EXPECT_EQ(Render::get_objects(component).grid_image, sized.grid_image);
  EXPECT_EQ(image_bytes(sized.grid_image), bytes_of(*Shapes::get_render_data(component).grid));
  EXPECT_EQ(image_bytes(sized.brick_image), bytes_of(*Shapes::get_render_data(component).brick_masks));

  // Sizing to the same size keeps the pair; another size replaces it.
  Shapes::resize_grid(component, {4, 4, 4});
  EXPECT_EQ(Render::get_objects(component).grid_image, sized.grid_image);
  // 6 x 2 x 3 voxels give bricks of 3 x 1 x 2.
  Shapes::resize_grid(component, {6, 2, 3});
  const Render::Objects resized = Render::get_objects(component);
  EXPECT_FALSE(Images::is_live(sized.grid_image));
  EXPECT_FALSE(Images::is_live(sized.brick_image));
  EXPECT_EQ(Images::get_extent(resized.grid_image), glm::uvec3(6, 2, 3));
  EXPECT_EQ(Images::get_extent(resized.brick_image), glm::uvec3(3, 1, 2));
  // The pair was swapped, not added to, so the count still includes only two images.
  EXPECT_EQ(Images::active_count(), images_before + 2);
  // The old indices stay taken while frames in flight may still read them through the old views.
  EXPECT_EQ(Images::free_bindless_index_count(), indices_before - 4);
  u8* grid = Shapes::get_grid_for_writing(component);
  for (u32 i = 0; i < 6 * 2 * 3; ++i)
    grid[i] = u8(i % 3);
  Shapes::request_rebuild(component);
  frame();
  Support::run_frames(1);
  const Render::ImageIndices new_indices = Render::get_image_indices(component);
  EXPECT_EQ(new_indices.grid, i32(Images::get_bindless_index(resized.grid_image)));
  EXPECT_NE(new_indices.grid, old_indices.grid);
  EXPECT_NE(new_indices.grid, old_indices.brick);
  EXPECT_NE(new_indices.brick, old_indices.grid);
  EXPECT_NE(new_indices.brick, old_indices.brick);
  EXPECT_EQ(image_bytes(resized.grid_image), bytes_of(*Shapes::get_render_data(component).grid));
  EXPECT_EQ(image_bytes(resized.brick_image), bytes_of(*Shapes::get_render_data(component).brick_masks));
  Support::run_frames(2);
  // After two more frames the old pair's indices are free again, leaving only the new pair's two
  // taken.
  EXPECT_EQ(Images::free_bindless_index_count(), indices_before - 2);

  // Destroying the component releases the pair; its indices return after the frames in flight.
  Shapes::destroy(component);
  EXPECT_FALSE(Images::is_live(resized.grid_image));
  EXPECT_FALSE(Images::is_live(resized.brick_image));
  EXPECT_EQ(Images::active_count(), images_before);
  EXPECT_EQ(Render::get_image_indices(component).grid, -1);
  // Destroying does not free the indices at once; they come back after three frames, at 686.
  EXPECT_EQ(Images::free_bindless_index_count(), indices_before - 2);
  Support::run_frames(3);
  EXPECT_EQ(Images::free_bindless_index_count(), indices_before);
}

TEST_F(VoxelShapeRenderTest, ARebuildOfAnEarlierSizeLeavesTheNewImagesEmpty)
{
  const Ref component = make_shape({4, 4, 4}, &everything, 5);
  frame();
  Support::run_frames(1);
  // The grid is resized while a rebuild of the old size runs; that rebuild must not fill the new pair.
  Shapes::set_voxel(component, {0, 0, 0}, 6);
  Shapes::request_rebuild(component);
  Shapes::update();
  Shapes::resize_grid(component, {2, 2, 2});
  Shapes::wait_for_rebuilds();
  Support::run_frames(1);
  const Render::Objects objects = Render::get_objects(component);
  // The new images are all zero: 8 grid texels and 1 brick mask.
  EXPECT_EQ(image_bytes(objects.grid_image), std::vector<u8>(8, 0));
  EXPECT_EQ(image_bytes(objects.brick_image), std::vector<u8>(1, 0));
  // The rebuild of the new size fills it.
  Shapes::get_grid_for_writing(component)[7] = 4;
  Shapes::request_rebuild(component);
  frame();
  Support::run_frames(1);
  EXPECT_EQ(image_bytes(objects.grid_image), (std::vector<u8>{0, 0, 0, 0, 0, 0, 0, 4}));
  // The single brick mask has only bit 7 set, matching the one filled voxel, index 7.
  EXPECT_EQ(image_bytes(objects.brick_image), std::vector<u8>(1, 0x80));
}

TEST_F(VoxelShapeRenderTest, ShapesWithoutSurfaceHoldNoIndexBuffers)
{
  // Compounds are switched off for this test only; TearDown restores the original value.
  set_setting_bool("vs_use_aabb_compounds_for_rendering", false);
  const Ref empty = make_shape({2, 2, 2}, &nothing);
  const Ref cube = make_shape({2, 2, 2}, &everything);
  frame();
  const Render::Objects hollow = Render::get_objects(empty);
  EXPECT_TRUE(Buffers::is_live(hollow.grid_buffer));
  // An empty shape keeps its grid buffer but gets no surface index buffer and no draw.
  EXPECT_FALSE(hollow.surface_index_buffer.valid());
  EXPECT_FALSE(hollow.surface_draw.valid());
  EXPECT_FALSE(Shapes::get_state(empty) & Shapes::StateBits::has_surface);
  // Compounds are built only while the setting asks for them.
  const Render::Objects solid = Render::get_objects(cube);
  EXPECT_TRUE(Buffers::is_live(solid.surface_index_buffer));
  // With the setting off, even a solid cube gets no compound index buffer.
  EXPECT_FALSE(solid.compound_index_buffer.valid());
  EXPECT_TRUE(Shapes::get_state(cube) & Shapes::StateBits::has_surface);
}

TEST(VoxelShapeRenderSizeTest, ProjectedSizeShrinksWithDistanceAndIsCappedAtOne)
{
  Renderer::CameraView perspective;
  perspective.projection[0][0] = 1.0f;
  // The formula uses the magnitude of the projection's y scale, so a flipped y gives the same
  // size.
  perspective.projection[1][1] = -2.0f; // y down: the sign must not matter
  Renderer::CameraView orthographic;
  orthographic.orthographic = true;
  orthographic.orthographic_size = 10.0f;
  struct Case
  {
    const char* what;
    const Renderer::CameraView* view;
    glm::vec3 center;
    float radius;
    float expected;
  };
  // sqrt(pi / 4 * (r * 1 / d) * (r * 2 / d)) for the perspective cases.
  const Case cases[] = {
      {"ahead", &perspective, {0.0f, 0.0f, -10.0f}, 1.0f, std::sqrt(0.25f * 3.14159265f * 0.1f * 0.2f)},
      {"twice as far",
       &perspective,
       {0.0f, 0.0f, -20.0f},
       1.0f,
       std::sqrt(0.25f * 3.14159265f * 0.05f * 0.1f)},
      {"close and large", &perspective, {0.0f, 0.0f, -2.0f}, 1.9f, 1.0f},
      {"camera inside", &perspective, {0.0f, 0.0f, 0.5f}, 1.0f, 1.0f},
      {"behind", &perspective, {0.0f, 0.0f, 10.0f}, 1.0f, -1.0f},
      {"orthographic", &orthographic, {0.0f, 0.0f, -500.0f}, 2.5f, 0.25f},
      {"orthographic larger than the view", &orthographic, {0.0f, 0.0f, -5.0f}, 40.0f, 1.0f},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(Render::projected_size(*c.view, c.center, c.radius), c.expected, 1e-5f) << c.what;
}

// ---- Drawn into a G-buffer through the mesh step ----

const char* gbuffer_renderer_config = R"({
  "name": "VoxelShapeRenderTest",
  "images": [
    {"name": "GBufferAlbedo", "imageFormat": "R16G16B16A16Float", "renderSize": [32, 32], "initialLayout": "TransferSrc"},
    {"name": "GBufferNormal", "imageFormat": "R16G16B16A16Float", "renderSize": [32, 32], "initialLayout": "TransferSrc"},
    {"name": "GBufferId", "imageFormat": "R32UInt", "renderSize": [32, 32], "initialLayout": "ColorAttachment"},
    {"name": "MotionVectors", "imageFormat": "R16G16Float", "renderSize": [32, 32], "initialLayout": "ColorAttachment"},
    {"name": "GBufferDepth", "imageFormat": "Depth", "renderSize": [32, 32], "initialLayout": "DepthStencilAttachment"}
  ],
  "renderSteps": [
    {"type": "ImageMemoryBarrier", "image": "GBufferAlbedo", "sourceImageLayout": "TransferSrc", "targetImageLayout": "ColorAttachment"},
    {"type": "ImageMemoryBarrier", "image": "GBufferNormal", "sourceImageLayout": "TransferSrc", "targetImageLayout": "ColorAttachment"},
    {"type": "RenderPassGenericMesh", "name": "GBuffer", "materialPasses": ["GBufferVoxel"], "renderOrder": "FrontToBack",
     "outputs": [["GBufferAlbedo", [0.0, 0.0, 0.0, 0.0]], ["GBufferNormal", [0.0, 0.0, 0.0, 0.0]],
                 ["GBufferId", [0.0]], ["MotionVectors", [0.0, 0.0, 0.0, 0.0]], ["GBufferDepth", [0.0]]]},
    {"type": "ImageMemoryBarrier", "image": "GBufferAlbedo", "sourceImageLayout": "ColorAttachment", "targetImageLayout": "TransferSrc"},
    {"type": "ImageMemoryBarrier", "image": "GBufferNormal", "sourceImageLayout": "ColorAttachment", "targetImageLayout": "TransferSrc"}
  ]})";

// One material pass, GBufferVoxel, with no vertex layout. It binds the per-instance vertex and
// fragment buffers and the per-frame block.
const char* gbuffer_pass_config = R"({
  "name": "VoxelShapeRenderTest",
  "boundResources": [{"name": "GBuffer", "resources": [
    ["Buffer", "PerInstance", "PerInstanceVertex", "Vertex"],
    ["Buffer", "PerInstance", "PerInstanceFragment", "Fragment"],
    ["Buffer", "PerFrame", "PerFrame", "Fragment"]]}],
  "materialPasses": [
    {"name": "GBufferVoxel", "renderPass": "GBuffer", "baseVertexGpuProgram": "gbuffer_voxel.vert",
     "baseFragmentGpuProgram": "gbuffer_voxel.frag", "vertexLayout": "None", "boundResources": "GBuffer"}
  ]})";

// The G-buffer at the full render size (the size the "PerFrame" block describes), with the motion
// vectors readable between frames.
const char* motion_renderer_config = R"({
  "name": "VoxelShapeMotionTest",
  "images": [
    {"name": "GBufferAlbedo", "imageFormat": "R16G16B16A16Float", "renderSize": "Full", "initialLayout": "ColorAttachment"},
    {"name": "GBufferNormal", "imageFormat": "R16G16B16A16Float", "renderSize": "Full", "initialLayout": "ColorAttachment"},
    {"name": "GBufferId", "imageFormat": "R32UInt", "renderSize": "Full", "initialLayout": "ColorAttachment"},
    {"name": "MotionVectors", "imageFormat": "R16G16Float", "renderSize": "Full", "initialLayout": "TransferSrc"},
    {"name": "GBufferDepth", "imageFormat": "Depth", "renderSize": "Full", "initialLayout": "DepthStencilAttachment"}
  ],
  "renderSteps": [
    {"type": "ImageMemoryBarrier", "image": "MotionVectors", "sourceImageLayout": "TransferSrc", "targetImageLayout": "ColorAttachment"},
    {"type": "RenderPassGenericMesh", "name": "GBuffer", "materialPasses": ["GBufferVoxel"], "renderOrder": "FrontToBack",
     "outputs": [["GBufferAlbedo", [0.0, 0.0, 0.0, 0.0]], ["GBufferNormal", [0.0, 0.0, 0.0, 0.0]],
                 ["GBufferId", [0.0]], ["MotionVectors", [0.0, 0.0, 0.0, 0.0]], ["GBufferDepth", [0.0]]]},
    {"type": "ImageMemoryBarrier", "image": "MotionVectors", "sourceImageLayout": "ColorAttachment", "targetImageLayout": "TransferSrc"}
  ]})";

// The sample's programs compiled once for the suite; the renderer, material and draw managers,
// picking and the camera and voxel shape managers started for each test.
class VoxelShapeDrawTest : public testing::Test
{
protected:
  // Holds the sample's compiled programs for the whole suite. It stays null when no render system
  // is available.
  static inline Support::SampleProgramFolder* shared = nullptr;
  Array<Ref> entities;
  // These record whether this test started the camera manager and picking, so TearDown shuts down
  // only what it started.
  bool started_cameras = false;
  bool started_picking = false;

  static void SetUpTestSuite()
  {
    if (Support::ensure_render_system())
      shared = new Support::SampleProgramFolder({"managers/gpu_programs"});
  }

  static void TearDownTestSuite()
  {
    delete shared;
    shared = nullptr;
  }

  void SetUp() override
  {
    LB_REQUIRE_RENDER_SYSTEM();
    // The config files must be written before load_renderer_config reads them from the shared
    // folder.
    Support::write_file(shared->file("base/config/renderer_config.json"), gbuffer_renderer_config);
    Support::write_file(shared->file("base/config/material_pass_config.json"), gbuffer_pass_config);
    Renderer::init_renderer_managers();
    Renderer::DrawCalls::init();
    Renderer::Uniforms::init_uniform_manager();
    Renderer::Materials::init_material_manager();
    ASSERT_TRUE(Renderer::load_renderer_config());
    ASSERT_GE(Renderer::Materials::find_material_pass(Name("GBufferVoxel")), 0);
    started_picking = !Renderer::Picking::is_initialized();
    Renderer::Picking::init();
    // Picking records its result after the render steps, once the GBufferId image has been
    // written.
    Renderer::add_after_steps_callback(&Renderer::Picking::record_pick);

    Lumbra::Test::init_voxel_shape_dependencies();
    // The camera manager is started only when no Camera component type is registered yet.
    started_cameras = !get_component_operations(Name("Camera"));
    if (started_cameras)
      Components::CameraManager::init();
    Shapes::init();
  }

  void TearDown() override
  {
    // With no render system, the suite never created its folder and SetUp skipped, so there is
    // nothing to release.
    if (!shared)
      return;
    // The GPU goes idle before shapes and draws are released, so no frame in flight still uses
    // them.
    Renderer::RenderSystem::wait_idle();
    Shapes::wait_for_rebuilds();
    Entities::destroy_entities(entities.data(), static_cast<u32>(entities.size()));
    Shapes::shutdown();
    if (started_cameras)
      Components::CameraManager::shutdown();
    // The callback is removed before picking can be shut down, so no later frame calls into it.
    Renderer::remove_after_steps_callback(&Renderer::Picking::record_pick);
    Renderer::Picking::clear_pick_request();
    if (started_picking)
      Renderer::Picking::shutdown();
    Renderer::RenderSystem::wait_idle();
    Renderer::DrawCalls::shutdown();
    Renderer::Materials::shutdown_material_manager();
    Renderer::shutdown_renderer();
    Renderer::Uniforms::shutdown_uniform_manager();
    Renderer::RenderSystem::wait_idle();
  }

  Ref make_entity(const char* name, const glm::vec3& position)
  {
    const Ref entity = Entities::create_entity(Name(name));
    entities.push_back(entity);
    const Ref node = Entities::get_node(entity);
    Nodes::set_local_position(node, position);
    // The world transform is computed now so the first rendered frame already sees the position.
    Nodes::update_transforms(&node, 1);
    return entity;
  }

  // The motion vector (RG16F) at a pixel of "MotionVectors", in the TransferSrc layout.
  static glm::vec2 read_motion(glm::uvec2 pixel)
  {
    Renderer::RenderSystem::wait_idle();
    const Ref image = Renderer::ResourcesImage::find(Name("MotionVectors"));
    // Four bytes: one RG16F texel.
    Support::ReadbackBuffer readback(4);
    const VkCommandBuffer command_buffer = Renderer::RenderSystem::begin_immediate_submission();
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageOffset = {i32(pixel.x), i32(pixel.y), 0};
    region.imageExtent = {1, 1, 1};
    vkCmdCopyImageToBuffer(command_buffer, Renderer::ResourcesImage::get_image(image),
                           VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.handle(), 1, &region);
    Renderer::RenderSystem::end_immediate_submission();
    const std::vector<u8> bytes = readback.bytes();
    u16 half[2] = {0, 0};
    // If the readback came back short, the vector stays zero rather than reading past the data.
    if (bytes.size() >= 4)
      std::memcpy(half, bytes.data(), 4);
    return {glm::unpackHalf1x16(half[0]), glm::unpackHalf1x16(half[1])};
  }

  // The RGBA16F texels of an image in the TransferSrc layout.
  static std::vector<glm::vec4> read_image(const char* name)
  {
    Renderer::RenderSystem::wait_idle();
    const Ref image = Renderer::ResourcesImage::find(Name(name));
    // 32 x 32 texels at 8 bytes each, matching the renderSize of the G-buffer config.
    Support::ReadbackBuffer readback(32 * 32 * 8);
    const VkCommandBuffer command_buffer = Renderer::RenderSystem::begin_immediate_submission();
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {32, 32, 1};
    vkCmdCopyImageToBuffer(command_buffer, Renderer::ResourcesImage::get_image(image),
                           VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.handle(), 1, &region);
    Renderer::RenderSystem::end_immediate_submission();
    const std::vector<u8> bytes = readback.bytes();
    std::vector<glm::vec4> texels(32 * 32);
    // Texels are unpacked only when the full byte count arrived; otherwise all stay zero.
    for (size_t i = 0; i < texels.size() && bytes.size() == 32 * 32 * 8; ++i)
    {
      u16 half[4];
      std::memcpy(half, bytes.data() + i * 8, 8);
      texels[i] = glm::vec4(glm::unpackHalf1x16(half[0]), glm::unpackHalf1x16(half[1]),
                            glm::unpackHalf1x16(half[2]), glm::unpackHalf1x16(half[3]));
    }
    return texels;
  }
};

float srgb_to_linear(u32 byte)
{
  const float c = float(byte) / 255.0f;
  // The standard sRGB decoding: a linear segment below 0.04045, and a 2.4 power above it.
  return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

glm::vec3 linear_colour(u32 word)
{
  // The words are 0xAARRGGBB, so red is bits 16..23: for 0xFF3366CC red is 0x33 and blue is 0xCC.
  return {srgb_to_linear((word >> 16) & 0xFF), srgb_to_linear((word >> 8) & 0xFF),
          srgb_to_linear(word & 0xFF)};
}

TEST_F(VoxelShapeDrawTest, EachVoxelOfABoxFaceShowsItsOwnPaletteEntry)
{
  // Three voxels in a row that mesh into one box: the fragments of its front face must still
  // find their own voxels. Entry 1 glows at half strength.
  const u32 colours[3] = {0xFF3366CC, 0xFFE0B040, 0xFF10A020};
  const Ref palette = PaletteManager::get_or_create(Name("vsr_draw_palette"), Name("default"));
  u32* words = PaletteManager::get_words(palette);
  for (u32 i = 0; i < 3; ++i)
    words[i] = colours[i];
  const float glow = 0.5f;
  // The float for entry 1 goes at word 2 * num_entries + 1. The test expects it in the middle
  // voxel's albedo alpha.
  std::memcpy(&words[2 * PaletteManager::num_entries + 1], &glow, 4);
  PaletteManager::upload(palette);

  const Ref shape_entity = make_entity("vsr_row", {0.0f, 0.0f, 0.0f});
  const Ref shape = Shapes::create(shape_entity);
  Shapes::set_custom_size(shape, {3, 1, 1});
  Shapes::set_pivot(shape, {1.0f, 0.0f, 0.0f}); // the middle voxel sits on the node
  Shapes::set_palette_name(shape, Name("vsr_draw_palette"));
  Shapes::set_flags(shape, Shapes::ShapeFlags::start_empty | Shapes::ShapeFlags::no_physics);
  Shapes::init_from_resource(&shape, 1);
  u8* grid = Shapes::get_grid_for_writing(shape);
  // Voxel values 1, 2 and 3 show palette words 0, 1 and 2, as the expected colours at 1003 show.
  grid[0] = 1, grid[1] = 2, grid[2] = 3;
  Shapes::update();
  Shapes::wait_for_rebuilds();
  // All three voxels must merge into one box for the test to check per-voxel colour within one
  // face.
  ASSERT_EQ(Shapes::get_render_data(shape).surface_boxes->size(), 1u);
  ASSERT_TRUE(Renderer::DrawCalls::is_live(Render::get_objects(shape).surface_draw));

  // An orthographic camera in front, looking along -Z: half height 2 world units.
  const Ref camera_entity = make_entity("vsr_camera", {0.0f, 0.0f, 10.0f});
  const Ref camera = Components::CameraManager::create(camera_entity);
  Components::CameraManager::reset(camera);
  Components::CameraManager::set_projection_type(camera,
                                                 Components::CameraManager::ProjectionType::orthographic);
  Components::CameraManager::set_scale(camera, 2.0f);
  Components::CameraManager::set_active_camera(camera);

  // The pick is at the centre of the view, where the middle voxel sits.
  Renderer::Picking::request_pick({0.5f, 0.5f});
  // Several frames let the rebuilt draw, the camera and the pick all settle.
  for (int i = 0; i < 4; ++i)
    ::Lumbra::Test::render_frame(0.016f);
  const std::vector<glm::vec4> albedo = read_image("GBufferAlbedo");
  const std::vector<glm::vec4> normal = read_image("GBufferNormal");

  // The views take the aspect ratio of the full render size: with half height 2 the half width is
  // 2 * aspect, so world x lands in column (x / (4 * aspect) + 0.5) * 32.
  const glm::uvec2 full = Renderer::RenderSystem::get_render_size(Renderer::RenderSize::Full);
  const float aspect = float(full.x) / float(full.y);
  for (u32 i = 0; i < 3; ++i)
  {
    SCOPED_TRACE(i);
    const float world_x = float(i) - 1.0f;
    // For example, with an aspect of 16 / 9, world x = -1 gives (-1 / 7.11 + 0.5) x 32 = 11.5, so
    // column 11.
    const u32 column = u32((world_x / (4.0f * aspect) + 0.5f) * 32.0f);
    // Row 16 is the middle row of 32, where world y = 0 lands.
    const glm::vec4 texel = albedo[16 * 32 + column];
    const glm::vec3 expected = linear_colour(colours[i]);
    EXPECT_NEAR(texel.r, expected.r, 2e-3f);
    EXPECT_NEAR(texel.g, expected.g, 2e-3f);
    EXPECT_NEAR(texel.b, expected.b, 2e-3f);
    EXPECT_NEAR(texel.a, i == 1 ? glow : 0.0f, 1e-3f);
    // The visible face is the +Z one, towards the camera.
    EXPECT_NEAR(glm::distance(glm::vec3(normal[16 * 32 + column]), glm::vec3(0.0f, 0.0f, 1.0f)), 0.0f, 1e-3f);
    EXPECT_EQ(normal[16 * 32 + column].w, 2.0f) << "1 + the default material's full roughness";
  }
  // Above the row nothing was drawn.
  EXPECT_EQ(normal[2 * 32 + 16], glm::vec4(0.0f));
  EXPECT_EQ(albedo[2 * 32 + 16], glm::vec4(0.0f));
  // The id written under the centre names the shape's entity.
  EXPECT_EQ(Renderer::Picking::get_picked(), shape_entity);
}

TEST_F(VoxelShapeDrawTest, MotionVectorsFollowTheCamera)
{
  // Swaps in the full-size config so the motion vectors match the render size the per-frame block
  // describes.
  Support::write_file(shared->file("base/config/renderer_config.json"), motion_renderer_config);
  ASSERT_TRUE(Renderer::load_renderer_config());
  // A wall wider and taller than the view, 10 units in front of an orthographic camera.
  const Ref palette = PaletteManager::get_or_create(Name("vsr_motion_palette"), Name("default"));
  PaletteManager::get_words(palette)[0] = 0xFF808080;
  PaletteManager::upload(palette);
  const Ref shape = Shapes::create(make_entity("vsr_wall", {0.0f, 0.0f, 0.0f}));
  // At 12 x 8 voxels with a centred pivot, the wall spans x -6..6 and y -4..4, beyond the 4-high,
  // 4 x aspect-wide view.
  Shapes::set_custom_size(shape, {12, 8, 1});
  Shapes::set_pivot(shape, {5.5f, 3.5f, 0.0f});
  Shapes::set_palette_name(shape, Name("vsr_motion_palette"));
  Shapes::set_flags(shape, Shapes::ShapeFlags::start_empty | Shapes::ShapeFlags::no_physics);
  Shapes::init_from_resource(&shape, 1);
  u8* grid = Shapes::get_grid_for_writing(shape);
  for (u32 i = 0; i < 12 * 8; ++i)
    grid[i] = 1;
  Shapes::update();
  Shapes::wait_for_rebuilds();

  const Ref camera_entity = make_entity("vsr_motion_camera", {0.0f, 0.0f, 10.0f});
  const Ref camera = Components::CameraManager::create(camera_entity);
  Components::CameraManager::reset(camera);
  Components::CameraManager::set_projection_type(camera,
                                                 Components::CameraManager::ProjectionType::orthographic);
  Components::CameraManager::set_scale(camera, 2.0f); // half height 2
  Components::CameraManager::set_active_camera(camera);
  const glm::uvec2 full = Renderer::RenderSystem::get_render_size(Renderer::RenderSize::Full);
  const float aspect = float(full.x) / float(full.y);
  const glm::uvec2 centre = full / 2u;

  // After three still frames the previous and current camera are the same, so the motion is zero.
  for (int i = 0; i < 3; ++i)
    ::Lumbra::Test::render_frame(0.016f);
  EXPECT_NEAR(glm::length(read_motion(centre)), 0.0f, 1e-4f) << "a still camera";

  // The camera moves right and up: what it sees moves left and down on screen (UV y points down),
  // by the distance over the view's extent (4 * aspect wide, 4 high).
  const Ref node = Entities::get_node(camera_entity);
  // Moves the camera 0.5 right and 0.25 up. On the next frame the centre's motion is -0.5 / (4 x
  // aspect) on x and 0.25 / 4 = 0.0625 on y.
  Nodes::set_local_position(node, {0.5f, 0.25f, 10.0f});
  Nodes::update_transforms(&node, 1);
  ::Lumbra::Test::render_frame(0.016f);
  const glm::vec2 moved = read_motion(centre);
  EXPECT_NEAR(moved.x, -0.5f / (4.0f * aspect), 2e-3f);
  EXPECT_NEAR(moved.y, 0.25f / 4.0f, 2e-3f);
  ::Lumbra::Test::render_frame(0.016f);
  // One more frame with no movement makes the previous camera equal the current one, so the motion
  // returns to zero.
  EXPECT_NEAR(glm::length(read_motion(centre)), 0.0f, 1e-4f) << "still again";
}
} // namespace
} // namespace Lumbra::Core::Voxels
