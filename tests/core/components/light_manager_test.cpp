// Light components: the registered type, the property defaults and their file form, and the frame's
// light records for a view (which lights get one, and the bytes of a record) on the device's light
// buffer.
#include "core/components/light_manager.h"

#include "core/components/component_registry.h"
#include "core/components/entity_manager.h"
#include "core/components/node_manager.h"
#include "renderer/src/light_buffer.h"
#include "tests/renderer/src/render_test_environment.h"
#include "tests/test_support.h"

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace Lumbra::Test
{
namespace
{
using Core::Name;
using Core::Ref;
using Core::Variant;
namespace ValueTypes = Core::ValueTypes;
namespace Entities = Core::Components::EntityManager;
namespace Nodes = Core::Components::NodeManager;
namespace Lights = Core::Components::LightManager;
namespace LightBuffer = Renderer::LightBuffer;

// Starts a fresh light manager for every test, on top of Entity and Node managers that are started
// only when absent.
class LightManagerTest : public ::testing::Test
{
protected:
  // Every entity a test creates. All of them are destroyed together in TearDown, before the light
  // manager stops.
  Core::Array<Ref> entities;

  void SetUp() override
  {
    if (!Core::get_component_operations(Name("Entity")))
      Entities::init();
    if (!Core::get_component_operations(Name("Node")))
      Nodes::init();
    // The mark captures only what Lights::init logs, so the first test can look for the start-up
    // message afterwards.
    LogMark mark;
    Lights::init();
    init_lines = mark.lines();
  }
  void TearDown() override
  {
    Entities::destroy_entities(entities.data(), u32(entities.size()));
    // Shut down on every test because SetUp always starts the light manager.
    Lights::shutdown();
  }

  Ref make_light(const glm::vec3& position, Ref parent = Core::invalid_ref)
  {
    const Ref entity = Entities::create_entity(Name("light entity"));
    entities.push_back(entity);
    const Ref node = Entities::get_node(entity);
    // The light is attached before its position is set, so the position is local to the parent.
    // update_transforms then gives the world transform that the records read.
    if (parent.valid())
      Nodes::attach(node, Entities::get_node(parent));
    Nodes::set_local_position(node, position);
    Nodes::update_transforms(&node, 1);
    // Returns the light component, not the entity; the entity is the one pushed into entities.
    return Lights::create(entity);
  }

  std::vector<LoggedLine> init_lines;
};

TEST_F(LightManagerTest, DefaultsAndPropertiesTravelThroughTheSerializer)
{
  bool logged = false;
  for (const LoggedLine& line : init_lines)
    logged |= line.message.find("Initializing Light Component Manager...") != std::string::npos;
  EXPECT_TRUE(logged);
  ASSERT_NE(Core::get_component_operations(Name("Light")), nullptr);
  // The registry's operations table reports the light type id for the "Light" name.
  EXPECT_EQ(Core::get_component_operations(Name("Light"))->get_type_id(), Core::TypeIds::light);

  const Ref light = make_light(glm::vec3(0.0f));
  ASSERT_TRUE(Lights::is_live(light));
  EXPECT_EQ(Lights::get_component(entities[0]), light);
  EXPECT_EQ(Lights::get_entity(light), entities[0]);
  EXPECT_EQ(Lights::get_property(light, "radius").as<float>(), 5.0f);
  EXPECT_EQ(Lights::get_property(light, "color").as<glm::vec3>(), glm::vec3(1.0f));
  EXPECT_EQ(Lights::get_property(light, "intensity").as<float>(), 5.0f);
  // The IES profile name starts out as an invalid Name rather than an empty one.
  EXPECT_FALSE(Lights::get_property(light, "iesProfileName").as<Name>().valid());
  EXPECT_EQ(Lights::get_property(light, "fogIntensity").as<float>(), 1.0f);
  EXPECT_EQ(Lights::get_property(light, "shadowIntensity").as<float>(), 0.0f);

  Lights::set_radius(light, 12.5f);
  Lights::set_color(light, glm::vec3(0.25f, 0.5f, 2.0f));
  Lights::set_intensity(light, 40.0f);
  // The IES name goes through the generic property path, which reports whether the value was
  // applied.
  EXPECT_TRUE(
      Lights::set_property(light, "iesProfileName", Variant::of(ValueTypes::name_type(), Name("spot"))));
  Lights::set_fog_intensity(light, 0.125f);
  Lights::set_shadow_intensity(light, 0.75f);

  const Core::ComponentSerializer* serializer = Core::get_component_serializer(Name("Light"));
  ASSERT_NE(serializer, nullptr);
  rapidjson::Document document(rapidjson::kObjectType);
  serializer->write(light, document, document.GetAllocator(), Core::SerializeOptions{});
  // Each property is written as a member named by its property key.
  for (const char* member :
       {"radius", "color", "intensity", "iesProfileName", "fogIntensity", "shadowIntensity"})
    EXPECT_TRUE(document.HasMember(member)) << member;
  // A property is written as an object with its value under "value", not as a bare number.
  ASSERT_TRUE(document["radius"].IsObject() && document["radius"].HasMember("value"));
  EXPECT_EQ(document["radius"]["value"].GetFloat(), 12.5f);

  // A second light that still holds the defaults, so read has to overwrite every field for the
  // checks below to pass.
  const Ref copy = make_light(glm::vec3(0.0f));
  serializer->read(copy, document, Core::SerializeOptions{});
  EXPECT_EQ(Lights::get_radius(copy), 12.5f);
  EXPECT_EQ(Lights::get_color(copy), glm::vec3(0.25f, 0.5f, 2.0f));
  EXPECT_EQ(Lights::get_intensity(copy), 40.0f);
  EXPECT_EQ(Lights::get_ies_profile_name(copy), Name("spot"));
  EXPECT_EQ(Lights::get_fog_intensity(copy), 0.125f);
  EXPECT_EQ(Lights::get_shadow_intensity(copy), 0.75f);

  // Reset writes the defaults again.
  Lights::reset(copy);
  EXPECT_EQ(Lights::get_radius(copy), 5.0f);
  EXPECT_EQ(Lights::get_color(copy), glm::vec3(1.0f));
  EXPECT_FALSE(Lights::get_ies_profile_name(copy).valid());
}

// The records need the device's light buffer.
class LightRecordTest : public LightManagerTest
{
protected:
  // True only when this fixture brought up the light buffer, so TearDown leaves a buffer that was
  // started elsewhere running.
  bool started_buffer = false;

  void SetUp() override
  {
    // Checked before LightManagerTest::SetUp, so a skipped test starts no light manager at all.
    LB_REQUIRE_RENDER_SYSTEM();
    LightManagerTest::SetUp();
    started_buffer = !LightBuffer::is_initialized();
    LightBuffer::init();
    ASSERT_TRUE(LightBuffer::is_initialized());
  }
  void TearDown() override
  {
    // Mirrors the skip in SetUp: when the render environment is not ready nothing was started, so
    // nothing is torn down.
    if (!render_environment().ready)
      return;
    LightManagerTest::TearDown();
    if (started_buffer)
      LightBuffer::shutdown();
  }

  // A camera at (0, 0, 10) looking down -z: 1 radian of vertical field of view, square, planes at
  // 0.1 and 100.
  static Renderer::CameraView view()
  {
    Renderer::CameraView view;
    view.fov = 1.0f;
    view.aspect_ratio = 1.0f;
    view.near_plane = 0.1f;
    view.far_plane = 100.0f;
    // view() builds a new view on every call from the same values, so the byte checks and the
    // records always see the same camera.
    Renderer::finish_camera_view(view, glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, 10.0f)));
    return view;
  }

  // The current frame's records as bytes.
  static std::vector<u8> record_bytes()
  {
    // The record count times the size of one record gives the span of bytes to copy.
    const u8* records = reinterpret_cast<const u8*>(LightBuffer::get_records());
    return std::vector<u8>(records,
                           records + LightBuffer::get_record_count() * sizeof(Renderer::LightRecord));
  }
  // memcpy reads a value at any byte offset, without needing the vector's storage to be aligned
  // for T.
  template <typename T> static T at(const std::vector<u8>& bytes, size_t offset)
  {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
  }
};

TEST_F(LightRecordTest, OnlyLightsThatCanLightTheViewGetARecord)
{
  constexpr float infinity = std::numeric_limits<float>::infinity();
  // At the origin the view is tan(0.5) * 10 = 5.46 wide to each side.
  struct Case
  {
    const char* what;
    glm::vec3 position;
    float radius;
    float intensity;
    bool disabled;
    bool disabled_parent;
    bool recorded;
  };
  // At x = 7 a radius of 2.5 reaches in to 4.5, inside the half width of 5.46; at x = 12 a radius
  // of 2 stops at 10, outside it. At z = 14 a radius of 2 reaches z = 12, still behind the camera
  // at 10, while z = 11 reaches z = 9, 1 unit in front of the camera and past the 0.1 near plane.
  // z = -95 is 105 units away, so its nearest point at 103 lies beyond the far plane at 100. The
  // epsilon cases sit on either side of FLT_EPSILON.
  const Case cases[] = {
      {"in the view", {1.0f, 2.0f, 0.0f}, 3.0f, 7.0f, false, false, true},
      {"centre beside the view, sphere reaching in", {7.0f, 0.0f, 0.0f}, 2.5f, 7.0f, false, false, true},
      {"beside the view", {12.0f, 0.0f, 0.0f}, 2.0f, 7.0f, false, false, false},
      {"behind the camera", {0.0f, 0.0f, 14.0f}, 2.0f, 7.0f, false, false, false},
      {"behind the camera, reaching past the near plane",
       {0.0f, 0.0f, 11.0f},
       2.0f,
       7.0f,
       false,
       false,
       true},
      {"beyond the far plane", {0.0f, 0.0f, -95.0f}, 2.0f, 7.0f, false, false, false},
      {"radius 0", {1.0f, 2.0f, 0.0f}, 0.0f, 7.0f, false, false, false},
      {"negative radius", {1.0f, 2.0f, 0.0f}, -3.0f, 7.0f, false, false, false},
      {"infinite radius", {1.0f, 2.0f, 0.0f}, infinity, 7.0f, false, false, false},
      {"zero intensity", {1.0f, 2.0f, 0.0f}, 3.0f, 0.0f, false, false, false},
      {"intensity below the float epsilon", {1.0f, 2.0f, 0.0f}, 3.0f, 1.0e-7f, false, false, false},
      {"intensity at the float epsilon", {1.0f, 2.0f, 0.0f}, 3.0f, 1.1920929e-7f, false, false, true},
      {"disabled node", {1.0f, 2.0f, 0.0f}, 3.0f, 7.0f, true, false, false},
      {"disabled parent", {1.0f, 2.0f, 0.0f}, 3.0f, 7.0f, false, true, false},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    // Stays default-constructed unless the case asks for a disabled parent; make_light attaches
    // only a valid parent.
    Ref parent;
    if (c.disabled_parent)
    {
      parent = Entities::create_entity(Name("light parent"));
      entities.push_back(parent);
      // The parent is disabled before the light is created under it.
      Nodes::set_flags(Entities::get_node(parent), Nodes::NodeFlags::disabled);
    }
    const Ref light = make_light(c.position, parent);
    if (c.disabled)
      Nodes::set_flags(Entities::get_node(Lights::get_entity(light)), Nodes::NodeFlags::disabled);
    Lights::set_radius(light, c.radius);
    Lights::set_intensity(light, c.intensity);
    // Colour, fog and shadow intensity are the same in every case, so the byte checks can compare
    // them with constants.
    Lights::set_color(light, glm::vec3(0.5f, 0.25f, 1.0f));
    Lights::set_fog_intensity(light, 0.5f);
    Lights::set_shadow_intensity(light, 0.75f);

    // Writes this view's records directly and returns how many were written; the buffer's count
    // has to agree with that number.
    const u32 written = Lights::write_light_records(view());
    EXPECT_EQ(written, c.recorded ? 1u : 0u);
    ASSERT_EQ(LightBuffer::get_record_count(), written);
    if (written == 1)
    {
      const std::vector<u8> bytes = record_bytes();
      // Bytes 0 to 11 hold the light's position in view space, so the expected value goes through
      // the same view matrix.
      const glm::vec3 view_position = glm::vec3(view().view * glm::vec4(c.position, 1.0f));
      EXPECT_NEAR(at<float>(bytes, 0), view_position.x, 1e-5f);
      EXPECT_NEAR(at<float>(bytes, 4), view_position.y, 1e-5f);
      EXPECT_NEAR(at<float>(bytes, 8), view_position.z, 1e-5f);
      // Radius and intensity are copied unchanged; the world position follows as a vec4 with w =
      // 1.
      EXPECT_EQ(at<float>(bytes, 12), c.radius);
      EXPECT_EQ(at<glm::vec4>(bytes, 16), glm::vec4(c.position, 1.0f));
      EXPECT_EQ(at<glm::vec3>(bytes, 32), glm::vec3(0.5f, 0.25f, 1.0f));
      EXPECT_EQ(at<float>(bytes, 44), c.intensity); // pre-exposed by 2^0
      EXPECT_EQ(at<glm::vec4>(bytes, 48), glm::vec4(0.0f));
      EXPECT_EQ(at<i32>(bytes, 68), -1); // no IES profile
      EXPECT_EQ(at<i32>(bytes, 72), 0);
      EXPECT_EQ(at<float>(bytes, 76), 0.5f);
      EXPECT_EQ(at<float>(bytes, 88), 0.75f);
      EXPECT_EQ(at<u32>(bytes, 92), 0u);
    }
    // Each case alone in the world.
    Entities::destroy_entities(entities.data(), u32(entities.size()));
    // Clearing the list keeps TearDown from destroying the same entities a second time.
    entities.clear();
  }
}

TEST_F(LightRecordTest, RecordsAreWrittenForTheFirstCameraOncePerFrame)
{
  const Ref first = make_light({1.0f, 2.0f, 0.0f});
  make_light({-1.0f, 0.0f, 0.0f});
  // Opens a frame of records. update_render_data writes for camera slot 0 only, and only once per
  // frame.
  LightBuffer::begin_frame_records();
  Lights::update_render_data(view(), 1);
  EXPECT_EQ(LightBuffer::get_record_count(), 0u) << "another camera's switch wrote records";
  Lights::update_render_data(view(), 0);
  ASSERT_EQ(LightBuffer::get_record_count(), 2u);
  // The light created first gets the first record.
  EXPECT_EQ(LightBuffer::get_records()[0].world_position, glm::vec4(1.0f, 2.0f, 0.0f, 1.0f));

  // Coming back to the first camera in the same frame keeps the frame's records.
  const Ref node = Entities::get_node(Lights::get_entity(first));
  // The light moves to (3, 0, 0), but the frame's records must still show its old position.
  Nodes::set_local_position(node, {3.0f, 0.0f, 0.0f});
  Nodes::update_transforms(&node, 1);
  Lights::update_render_data(view(), 0);
  ASSERT_EQ(LightBuffer::get_record_count(), 2u);
  EXPECT_EQ(LightBuffer::get_records()[0].world_position, glm::vec4(1.0f, 2.0f, 0.0f, 1.0f));
  // Writing anew starts the frame's records over.
  EXPECT_EQ(Lights::write_light_records(view()), 2u);
  // The rewritten first record now carries the moved position.
  EXPECT_EQ(LightBuffer::get_records()[0].world_position, glm::vec4(3.0f, 0.0f, 0.0f, 1.0f));
}
} // namespace
} // namespace Lumbra::Test
