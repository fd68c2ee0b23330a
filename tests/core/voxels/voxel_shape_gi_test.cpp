// Voxel shapes as GI chunk records: the bytes of a record for a rotated, scaled node with a pivot,
// and the gather over real voxel shape components (one record per chunk box, static and dynamic
// runs with their own distances, disabled nodes left out).
#include "core/voxels/voxel_shape_gi.h"

#include "core/components/entity_manager.h"
#include "core/components/node_manager.h"
#include "core/physics/physics_world.h"
#include "core/voxels/palette_manager.h"
#include "core/voxels/voxel_shape_manager.h"
#include "tests/core/voxels/voxel_test_managers.h"
#include "tests/test_support.h"

#include <glm/gtc/quaternion.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace Lumbra::Core::Voxels
{
namespace
{
namespace Shapes = VoxelShapeManager;
namespace Entities = Components::EntityManager;
namespace Nodes = Components::NodeManager;
using Renderer::ChunkRecord;

class VoxelShapeGiTest : public Lumbra::Test::VoxelShapeWorld
{
protected:
  VoxelShapeGiTest() : VoxelShapeWorld("gi_palette") {}

  Ref make_node(const glm::vec3& position, const glm::quat& orientation, const glm::vec3& size)
  {
    return Entities::get_node(make_entity(position, orientation, size));
  }

  // A shape of `size` voxels, solid except for x in [gap_begin, gap_end), rebuilt so its chunk box
  // list exists.
  Ref make_shape(glm::u16vec3 size, const glm::vec3& position, bool dynamic, u32 gap_begin = 0,
                 u32 gap_end = 0)
  {
    const Ref component = make_solid_shape(
        make_entity(position), size,
        u8(Shapes::ShapeFlags::no_physics | (dynamic ? Shapes::ShapeFlags::dynamic_body : 0)));
    u8* grid = Shapes::get_grid_for_writing(component);
    for (u32 i = 0; i < u32(voxel_count(size)); ++i)
      if (i % size.x >= gap_begin && i % size.x < gap_end)
        grid[i] = 0;
    Shapes::request_immediate_rebuild(component);
    Shapes::update();
    Shapes::wait_for_rebuilds();
    Shapes::update();
    return component;
  }

  static Array<ChunkRecord> gather(const Renderer::GiGatherView& view, bool dynamic_shapes)
  {
    Array<ChunkRecord> records;
    VoxelShapeGi::prepare();
    VoxelShapeGi::gather(view, dynamic_shapes, records);
    return records;
  }
};

float float_at(const ChunkRecord& record, u32 offset)
{
  float value = 0.0f;
  std::memcpy(&value, reinterpret_cast<const u8*>(&record) + offset, 4);
  return value;
}

u32 word_at(const ChunkRecord& record, u32 offset)
{
  u32 value = 0;
  std::memcpy(&value, reinterpret_cast<const u8*>(&record) + offset, 4);
  return value;
}

// Box (0,0,0)-(1,2,3) with pivot (1,0,0) under a node at (10,0,0), turned 90 degrees about +Y,
// scaled by 2: the voxels' cubes span the local box [-1.5,0.5] x [-0.5,2.5] x [-0.5,3.5], scaled
// [-3,1] x [-1,5] x [-1,7], and the turn takes x to -z and z to x.
TEST_F(VoxelShapeGiTest, RecordBytesOfARotatedScaledNode)
{
  const glm::quat turn = glm::angleAxis(glm::radians(90.0f), glm::vec3(0.0f, 1.0f, 0.0f));
  const Ref node = make_node(glm::vec3(10.0f, 0.0f, 0.0f), turn, glm::vec3(2.0f));
  const VoxelShapeGi::Placement placement{glm::vec3(1.0f, 0.0f, 0.0f), Nodes::get_world_position(node),
                                          Nodes::get_world_orientation(node), Nodes::get_world_size(node),
                                          Nodes::get_world_matrix(node)};
  const VoxelBox box{{0, 0, 0}, {1, 2, 3}, 0x3F};
  const ChunkRecord record = VoxelShapeGi::make_chunk_record(box, placement, 5, -1, -1);
  const float half_turn = std::sqrt(0.5f);
  const float radius = std::sqrt(116.0f) * 0.5f;
  struct Field
  {
    u32 offset;
    float value;
  };
  const Field floats[] = {
      {0, 13.0f},   {4, 2.0f},
      {8, 1.0f}, // centre
      {12, 2.0f},   {16, 3.0f},
      {20, 4.0f}, // half extents
      {24, 0.0f},   {28, half_turn},
      {32, 0.0f},   {36, half_turn}, // rotation x, y, z, w
      {40, 9.0f},   {44, -1.0f},
      {48, -1.0f}, // bounds minimum
      {52, 17.0f},  {56, 5.0f},
      {60, 3.0f}, // bounds maximum
      {64, 13.0f},  {68, 2.0f},
      {72, 1.0f}, // bounds centre
      {76, radius}, {80, radius * radius},
  };
  for (const Field& field : floats)
    EXPECT_NEAR(float_at(record, field.offset), field.value, 1e-4f) << "offset " << field.offset;
  struct Word
  {
    u32 offset;
    u32 value;
  };
  const Word words[] = {
      {84, 0xFFFFFFFFu}, {88, 0xFFFFFFFFu}, {92, 5}, // brick image, grid image, palette buffer
      {96, 0x040302u},   {100, 0},                   // size 2 x 3 x 4, minimum corner
  };
  for (const Word& word : words)
    EXPECT_EQ(word_at(record, word.offset), word.value) << "offset " << word.offset;

  const ChunkRecord moved =
      VoxelShapeGi::make_chunk_record(VoxelBox{{32, 1, 200}, {63, 1, 255}, 0}, placement, -1, -1, -1);
  EXPECT_EQ(moved.box_size, 0x380120u);
  EXPECT_EQ(moved.box_min, 0xC80120u);
}

TEST_F(VoxelShapeGiTest, GatherMakesOneRecordPerChunkBoxPerKind)
{
  // Two blocks of 8 voxels, one in each of two 32-voxel chunks along x.
  const Ref near_static = make_shape({48, 8, 8}, glm::vec3(0.0f, 0.0f, -10.0f), false, 8, 40);
  const Ref far_static = make_shape({8, 8, 8}, glm::vec3(0.0f, 0.0f, -500.0f), false);
  const Ref far_dynamic = make_shape({8, 8, 8}, glm::vec3(0.0f, 0.0f, -500.0f), true);
  const Ref near_dynamic = make_shape({8, 8, 8}, glm::vec3(0.0f, 0.0f, -10.0f), true);
  const u32 near_chunks = u32(Shapes::get_render_data(near_static).chunk_boxes->size());
  ASSERT_EQ(near_chunks, 2u);
  ASSERT_EQ(Shapes::get_render_data(far_static).chunk_boxes->size(), 1u);
  ASSERT_EQ(Shapes::get_render_data(far_dynamic).chunk_boxes->size(), 1u);
  ASSERT_EQ(Shapes::get_render_data(near_dynamic).chunk_boxes->size(), 1u);

  Renderer::GiGatherView view;               // at the origin looking down -Z; static distance 0, dynamic 50
  EXPECT_EQ(gather(view, false).size(), 3u); // static shapes are not culled by distance
  const Array<ChunkRecord> dynamic = gather(view, true);
  ASSERT_EQ(dynamic.size(), 1u); // the far dynamic shape is beyond 50
  EXPECT_LT(dynamic[0].aabb_center.z, -5.0f);
  EXPECT_GT(dynamic[0].aabb_center.z, -15.0f);

  view.static_rendering_distance = 100.0f;
  EXPECT_EQ(gather(view, false).size(), near_chunks);
  // Between the shapes: what lies behind the camera by more than the culling distance goes.
  view.camera_position = glm::vec3(0.0f, 0.0f, -300.0f);
  view.static_rendering_distance = 0.0f;
  EXPECT_EQ(gather(view, false).size(), 1u); // the far shape, ahead
  view.camera_direction = glm::vec3(0.0f, 0.0f, 1.0f);
  EXPECT_EQ(gather(view, false).size(), near_chunks); // the near shape, now ahead

  Nodes::set_flags(Shapes::get_node(near_static), Nodes::NodeFlags::disabled);
  EXPECT_EQ(gather(Renderer::GiGatherView{}, false).size(), 1u);
}
} // namespace
} // namespace Lumbra::Core::Voxels
