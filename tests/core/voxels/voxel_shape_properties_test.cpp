// The voxel shape component by reflected property name: the fixed name list, round trips of
// every type, narrow fields, and the warnings for unknown names and mismatched types.
#include "core/components/component_registry.h"
#include "core/components/entity_manager.h"
#include "core/components/node_manager.h"
#include "core/physics/physics_world.h"
#include "core/resource_registry.h"
#include "core/voxels/palette_manager.h"
#include "core/voxels/voxel_shape_manager.h"
#include "core/voxels/voxel_shape_resources.h"
#include "tests/core/voxels/voxel_test_managers.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace Lumbra::Core::Voxels
{
namespace
{
namespace Shapes = VoxelShapeManager;
namespace Entities = Components::EntityManager;

// These tests drive the voxel shape component purely through its reflected property interface and
// check that Variant values set by name reach the component's typed getters. The fixture starts
// the shape dependencies, the physics world and the shape manager, then makes one entity with one
// shape for each test. TearDown reverses that: the entity goes first while the manager can still
// release its component, then the shapes, then physics. Narrow integer fields, rejected floats and
// the warnings for wrong names or types are each checked against the fresh component's defaults.
class VoxelShapePropertiesTest : public testing::Test
{
protected:
  Ref entity;
  Ref shape;

  void SetUp() override
  {
    Lumbra::Test::init_voxel_shape_dependencies();
    PhysicsWorld::init();
    Shapes::init();
    entity = Entities::create_entity(Name("vsp_shape"));
    shape = Shapes::create(entity);
  }
  void TearDown() override
  {
    Entities::destroy_entities(&entity, 1);
    Shapes::shutdown();
    PhysicsWorld::shutdown();
  }
};

TEST_F(VoxelShapePropertiesTest, ListsTheReflectedNamesInOrderWithOnlyTheCollisionGroupUnserialised)
{
  Array<PropertyInfo> listed;
  // The list is fixed and ordered, so adding or moving a property changes what this test expects.
  Shapes::list_properties(listed);
  const char* expected[] = {"VoxelShapeName",
                            "PaletteName",
                            "Flags",
                            "RigidBodyFlags",
                            "CollisionGroup",
                            "CustomSize",
                            "Pivot",
                            "LinearDamping",
                            "AngularDamping",
                            "Density",
                            "DepenetrationVelocityFactor",
                            "NumPositionIterations",
                            "NumVelocityIterations",
                            "FractureType",
                            "MaxNumConvexSubdivisions"};
  ASSERT_EQ(listed.size(), std::size(expected));
  for (size_t i = 0; i < listed.size(); ++i)
  {
    EXPECT_STREQ(listed[i].name, expected[i]);
    // CollisionGroup carries flags 1, which the test name reads as not serialised; every other
    // property must have 0.
    EXPECT_EQ(listed[i].flags, std::string(expected[i]) == "CollisionGroup" ? 1 : 0) << expected[i];
  }
}

TEST_F(VoxelShapePropertiesTest, ValuesRoundTripAndReachTheComponent)
{
  struct Case
  {
    const char* name;
    Variant value;
  };
  // One value for each listed property, each of the type that property expects and none equal to a
  // fresh component's default.
  const Case cases[] = {
      {"VoxelShapeName", Variant::of(ValueTypes::name_type(), Name("vsp_tree"))},
      {"PaletteName", Variant::of(ValueTypes::name_type(), Name("vsp_palette"))},
      {"Flags", Variant::of(ValueTypes::uint_type(), u32(Shapes::ShapeFlags::dynamic_body))},
      {"RigidBodyFlags", Variant::of(ValueTypes::uint_type(), u32(Shapes::BodyFlags::kinematic))},
      {"CollisionGroup", Variant::of(ValueTypes::uint_type(), u32(2))},
      {"CustomSize", Variant::of(ValueTypes::uvec3(), glm::uvec3(4, 5, 6))},
      {"Pivot", Variant::of(ValueTypes::vec3(), glm::vec3(1.5f, 0.0f, -2.0f))},
      {"LinearDamping", Variant::of(ValueTypes::float_type(), 0.25f)},
      {"AngularDamping", Variant::of(ValueTypes::float_type(), 0.5f)},
      {"Density", Variant::of(ValueTypes::float_type(), 2.0f)},
      {"DepenetrationVelocityFactor", Variant::of(ValueTypes::float_type(), 5.0f)},
      {"NumPositionIterations", Variant::of(ValueTypes::uint_type(), u32(8))},
      {"NumVelocityIterations", Variant::of(ValueTypes::uint_type(), u32(2))},
      {"FractureType", Variant::of(ValueTypes::uint_type(), u32(3))},
      {"MaxNumConvexSubdivisions", Variant::of(ValueTypes::uint_type(), u32(4))},
  };
  for (const Case& c : cases)
  {
    // set_property returns true only when the name exists and the Variant type matches.
    ASSERT_TRUE(Shapes::set_property(shape, c.name, c.value)) << c.name;
    const Variant read = Shapes::get_property(shape, c.name);
    EXPECT_EQ(read.type, c.value.type) << c.name;
    // memcmp covers the whole payload, not just the value's bytes, so any unused payload bytes
    // must match as well.
    EXPECT_EQ(0, std::memcmp(read.payload, c.value.payload, sizeof(read.payload))) << c.name;
  }
  // The typed getters prove the values reached the component itself and not just a stored Variant.
  EXPECT_EQ(Shapes::get_voxel_shape_name(shape), Name("vsp_tree"));
  // The uvec3 (4, 5, 6) comes back as the component's u16vec3.
  EXPECT_EQ(Shapes::get_custom_size(shape), glm::u16vec3(4, 5, 6));
  EXPECT_EQ(Shapes::get_collision_group(shape), 2);
  EXPECT_EQ(Shapes::get_body_settings(shape).position_iterations, 8u);
}

TEST_F(VoxelShapePropertiesTest, NarrowFieldsKeepTheLowBytesAndUnusableFloatsAreIgnored)
{
  Shapes::set_property(shape, "Flags", Variant::of(ValueTypes::uint_type(), u32(0x1234)));
  // Flags is a u8, so 0x1234 keeps only its low byte, 0x34.
  EXPECT_EQ(Shapes::get_flags(shape), 0x34);
  Shapes::set_property(shape, "CustomSize", Variant::of(ValueTypes::uvec3(), glm::uvec3(70000, 1, 2)));
  // Custom size is u16 per axis, and 70000 becomes 0xFFFF rather than its low 16 bits.
  EXPECT_EQ(Shapes::get_custom_size(shape), glm::u16vec3(0xFFFF, 1, 2));
  Shapes::set_property(shape, "Density", Variant::of(ValueTypes::float_type(), std::nanf("")));
  Shapes::set_property(shape, "LinearDamping", Variant::of(ValueTypes::float_type(), -1.0f));
  // NaN density is refused, so the default of 1 stays.
  EXPECT_EQ(Shapes::get_body_settings(shape).density, 1.0f);
  // Negative damping is refused the same way, leaving the default of 0.1.
  EXPECT_EQ(Shapes::get_body_settings(shape).linear_damping, 0.1f);
}

TEST_F(VoxelShapePropertiesTest, UnknownNamesAndMismatchedTypesWarnAndChangeNothing)
{
  // The mark records the warnings logged from here on, so the checks below see only this test's
  // messages.
  Lumbra::Test::LogMark mark;
  // A vec4 given for the vec3 pivot is rejected, and set_property returns false.
  EXPECT_FALSE(Shapes::set_property(shape, "Pivot", Variant::of(ValueTypes::vec4(), glm::vec4(1.0f))));
  EXPECT_FALSE(Shapes::set_property(shape, "NoSuchProperty", Variant::of(ValueTypes::uint_type(), u32(1))));
  // An unknown name reads back as a Variant whose type is the empty Name.
  EXPECT_EQ(Shapes::get_property(shape, "NoSuchProperty").type, Name());
  // The rejected vec4 left the pivot at its default of zero.
  EXPECT_EQ(Shapes::get_pivot(shape), glm::vec3(0.0f));
  EXPECT_TRUE(mark.warned("Variant type mismatch. Expected 'vec3', got 'vec4'!"));
  EXPECT_TRUE(mark.warned("Failed to find property named 'NoSuchProperty'!"));
}
} // namespace
} // namespace Lumbra::Core::Voxels
