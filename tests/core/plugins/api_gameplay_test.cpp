// The component tables of the gameplay components: the block every table starts with, walked for
// each type on its real manager, and the type-specific slots.
#include "core/components/camera_manager.h"
#include "core/components/entity_manager.h"
#include "core/plugins/api_registry.h"
#include "tests/core/components/gameplay_managers.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace Lumbra::Test
{
namespace
{
using namespace Core;

// The first fifteen slots of any component table.
struct ComponentBlockView
{
  // Drives the plugin-facing component tables of seven gameplay component types on their real
  // managers. Each table is fetched from ApiRegistry by name and viewed through
  // ComponentBlockView, which holds only the slots every table starts with. This lets one loop
  // create a component, find it from its entity and by index, read and write back every property
  // it reports, and destroy it. For Node the test uses the component the entity already has and
  // never destroys it. Separate tests cover the type-specific slots of custom data, camera
  // controllers and flipbooks, and the active camera's mouse ray.
  LB_COMPONENT_BLOCK
};

// Calls ApiRegistry::init before each lookup so a test needs no setup of its own; the static_cast
// from void checks nothing, so Table must match the registered name.
template <typename Table> const Table* table(const char* name)
{
  ApiRegistry::init();
  return static_cast<const Table*>(ApiRegistry::get_api(name));
}

class PluginComponentApis : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // The camera manager is started only if no Camera operations are registered yet, and
    // started_cameras records this so TearDown shuts down only what this fixture started.
    if (!get_component_operations(Name("Camera")))
    {
      Components::CameraManager::init();
      started_cameras = true;
    }
  }
  void TearDown() override
  {
    // Every entity made through make is destroyed in one call, before the camera manager is shut
    // down.
    Components::EntityManager::destroy_entities(entities.data(), static_cast<u32>(entities.size()));
    if (started_cameras)
      Components::CameraManager::shutdown();
  }
  Ref make(const char* name)
  {
    // Entities are kept so TearDown can destroy them; make returns the newest one.
    entities.push_back(Components::EntityManager::create_entity(Name(name)));
    return entities.back();
  }

  ScopedGameplayManagers managers;
  Array<Ref> entities;
  bool started_cameras = false;
};

TEST_F(PluginComponentApis, EveryTableStartsWithTheSameWorkingBlock)
{
  struct Case
  {
    const char* table;
    const char* type;
  };
  const Case cases[] = {
      {"lb_component_camera_i", "Camera"},
      {"lb_component_light_i", "Light"},
      {"lb_component_post_effect_volume_i", "PostEffectVolume"},
      {"lb_component_flipbook_animation_i", "FlipbookAnimation"},
      {"lb_component_camera_controller_i", "CameraController"},
      {"lb_component_custom_data_i", "CustomData"},
      {"lb_component_node_i", "Node"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.table);
    const auto* block = table<ComponentBlockView>(c.table);
    ASSERT_NE(block, nullptr);
    EXPECT_STREQ(Name(block->get_type()).text(), c.type);
    EXPECT_EQ(block->refresh, nullptr) << "these types hold no resources to refresh";
    // An extra entity made just before the owner gives the table more than one live component, so
    // a lookup that ignored its argument could return the wrong one.
    make("other");
    const Ref entity = make("owner");
    const u32 before = block->get_num_active();
    // Every entity already carries a Node, so for Node the existing component is fetched rather
    // than created, and the active count is not expected to grow.
    const lb_ref component =
        std::string(c.type) == "Node" ? block->get_component(entity.value) : block->create(entity.value);
    ASSERT_TRUE(block->is_alive(component));
    if (std::string(c.type) != "Node")
    {
      EXPECT_EQ(block->get_num_active(), before + 1);
    }
    EXPECT_EQ(block->get_component(entity.value), component);
    EXPECT_EQ(block->get_entity(component), entity.value);
    const u32 index = block->get_index(component);
    ASSERT_LT(index, block->get_num_active());
    EXPECT_EQ(block->get_component_at(index), component);
    // Index get_num_active is one past the last live component, so it must give LB_INVALID_REF.
    EXPECT_EQ(block->get_component_at(block->get_num_active()), LB_INVALID_REF);

    // Two values are added to custom data so the property walk below has stored values to visit;
    // the count of 2 shows add_value appends.
    if (std::string(c.type) == "CustomData")
    {
      const auto* custom = table<lb_component_custom_data_i>(c.table);
      const auto* base = table<lb_base_i>("lb_base_i");
      custom->add_value(component, base->variant_from_float(1.5f));
      custom->add_value(component, base->variant_from_uint(7));
      EXPECT_EQ(custom->get_value_count(component), 2u);
    }
    // The array holds 64 names and the loop also stops at 64 in case get_property_names reports
    // more than fit.
    const char* names[64] = {};
    const u32 count = block->get_property_names(component, names, 64);
    ASSERT_GT(count, 0u);
    for (u32 i = 0; i < count && i < 64; ++i)
    {
      SCOPED_TRACE(names[i]);
      EXPECT_TRUE(block->has_property(component, names[i]));
      const lb_variant value = block->get_property(component, names[i]);
      EXPECT_EQ(block->get_property_type(component, names[i]), value.type);
      // Type 0 is what an unknown property reads as (checked below), so only values with a real
      // type are written back.
      if (value.type != 0)
      {
        EXPECT_TRUE(block->set_property(component, names[i], value)) << "a value read can be written back";
      }
    }
    EXPECT_FALSE(block->has_property(component, "noSuchProperty"));
    // LogMark collects the warnings logged from here on, so the read of an unknown name can be
    // checked for its warning.
    LogMark mark;
    EXPECT_EQ(block->get_property(component, "noSuchProperty").type, 0u);
    EXPECT_TRUE(mark.warned("noSuchProperty")) << mark.joined_warnings();

    if (std::string(c.type) != "Node")
    {
      // After destroy every slot must reject the old handle: is_alive, get_entity and the property
      // list all report nothing.
      block->destroy(component);
      EXPECT_FALSE(block->is_alive(component));
      EXPECT_EQ(block->get_entity(component), LB_INVALID_REF);
      EXPECT_EQ(block->get_property_names(component, names, 64), 0u);
    }
  }
}

TEST_F(PluginComponentApis, TypeSpecificSlots)
{
  const auto* base = table<lb_base_i>("lb_base_i");
  const auto* custom = table<lb_component_custom_data_i>("lb_component_custom_data_i");
  const lb_ref data = custom->create(make("data").value);
  const lb_variant values[2] = {base->variant_from_float(2.0f), base->variant_from_int(-3)};
  // set_values stores the variants in order, so index 1 holds the int -3 and index 2 lies past the
  // end and reads as type 0.
  custom->set_values(data, values, 2);
  EXPECT_EQ(base->variant_get_int(custom->get_value(data, 1)), -3);
  EXPECT_EQ(custom->get_value(data, 2).type, 0u);
  // Custom data properties are named by value index as text; index 0 holds a float, so a float
  // write succeeds and reads back.
  EXPECT_TRUE(custom->set_property(data, "0", base->variant_from_float(4.0f)));
  EXPECT_FLOAT_EQ(base->variant_get_float(custom->get_property(data, "0")), 4.0f);
  LogMark mark;
  // Index 1 holds an int, so a float write is refused with a type-mismatch warning; "x" names no
  // value at all.
  EXPECT_FALSE(custom->set_property(data, "1", base->variant_from_float(1.0f)));
  EXPECT_FALSE(custom->set_property(data, "x", base->variant_from_float(1.0f)));
  EXPECT_TRUE(mark.warned("Variant type mismatch. Expected 'int', got 'float'!")) << mark.joined_warnings();
  EXPECT_TRUE(mark.warned("Failed to find property named 'x'!")) << mark.joined_warnings();

  const auto* controllers = table<lb_component_camera_controller_i>("lb_component_camera_controller_i");
  const auto* nodes = table<lb_component_node_i>("lb_component_node_i");
  const lb_ref controller = controllers->create(make("rig").value);
  const lb_ref target = nodes->get_component(make("target").value);
  controllers->set_target(controller, target);
  EXPECT_EQ(controllers->get_target(controller), target);
  const float angles[3] = {0.25f, 1.0f, 0.0f};
  controllers->snap_angles(controller, angles);
  controllers->snap_angles(controller, nullptr); // ignored

  const auto* flipbooks = table<lb_component_flipbook_animation_i>("lb_component_flipbook_animation_i");
  const lb_ref flipbook = flipbooks->create(make("flip").value);
  LogMark frames;
  // 300 is above the 0..255 a byte holds, which is logged as a warning; the later write of 0 is
  // read back as the displayed frame.
  flipbooks->set_current_frame(flipbook, 300);
  EXPECT_TRUE(frames.warned("does not fit in a byte")) << frames.joined_warnings();
  flipbooks->set_current_frame(flipbook, 0);
  EXPECT_EQ(flipbooks->get_displayed_frame(flipbook), 0u);
}
// Places an unrotated camera at (3, 4, 10) and checks the mouse ray starts near it, has unit
// length and points toward negative Z.
TEST_F(PluginComponentApis, MouseRayStartsAtTheActiveCamera)
{
  const auto* world = table<lb_world_i>("lb_world_i");
  const auto* cameras = table<lb_component_camera_i>("lb_component_camera_i");
  const auto* nodes = table<lb_component_node_i>("lb_component_node_i");
  const Ref entity = make("plugin_camera");
  const lb_ref camera = cameras->create(entity.value);
  // The component handle is wrapped in a Ref to become the active camera that get_mouse_ray uses;
  // it is cleared at the end so later tests do not see it.
  Components::CameraManager::set_active_camera(Ref(camera));
  const lb_ref node = nodes->get_component(entity.value);
  const float position[3] = {3.0f, 4.0f, 10.0f};
  nodes->set_world_position(node, position);
  // Transforms are updated explicitly so the new position takes effect before the ray is built.
  nodes->update_transforms(&node, 1);

  float origin[3] = {}, direction[3] = {};
  ASSERT_TRUE(world->get_mouse_ray(origin, direction));
  EXPECT_NEAR(origin[0], 3.0f, 1.0f) << "on the near plane, by the camera";
  EXPECT_NEAR(origin[2], 10.0f, 1.0f);
  // A squared length near 1 shows the direction is normalised.
  EXPECT_NEAR(direction[0] * direction[0] + direction[1] * direction[1] + direction[2] * direction[2], 1.0f,
              1e-4f);
  EXPECT_LT(direction[2], 0.0f) << "a camera without rotation looks along -Z";
  // A null output pointer makes get_mouse_ray fail instead of writing.
  EXPECT_FALSE(world->get_mouse_ray(nullptr, direction));
  Components::CameraManager::set_active_camera(invalid_ref);
}
} // namespace
} // namespace Lumbra::Test
