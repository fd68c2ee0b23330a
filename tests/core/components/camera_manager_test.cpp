// Camera components: the projections (reversed depth, y down, orthographic half height), the
// view of a placed camera and the fallback view, the active-camera rules, access by reflected
// name, and the round trip through a file with hostile values refused.
#include "core/components/camera_manager.h"

#include "core/components/component_registry.h"
#include "core/components/entity_manager.h"
#include "core/components/node_manager.h"
#include "core/components/world.h"
#include "tests/test_support.h"

#include <glm/gtc/quaternion.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace Lumbra::Core::Components
{
namespace
{
namespace Cameras = CameraManager;
namespace Entities = EntityManager;
namespace Nodes = NodeManager;
namespace Support = Lumbra::Test;

// The entity and node managers are initialised only when the component registry does not know them
// yet, because earlier tests may already have registered them. The camera manager is initialised
// for each test and shut down after it.
class CameraManagerTest : public testing::Test
{
protected:
  Array<Ref> entities;

  void SetUp() override
  {
    if (!get_component_operations(Name("Entity")))
      Entities::init();
    if (!get_component_operations(Name("Node")))
      Nodes::init();
    Cameras::init();
  }
  void TearDown() override
  {
    // Every entity the test created is destroyed before the camera manager shuts down, including
    // entities loaded from files that were pushed later.
    Entities::destroy_entities(entities.data(), static_cast<u32>(entities.size()));
    Cameras::shutdown();
  }

  // The node's transform is updated before the camera is created, so compute_view reads the placed
  // pose. The reset leaves the camera at the defaults that later tests compare against.
  Ref make_camera(const char* name, const glm::vec3& position = glm::vec3(0.0f),
                  const glm::quat& orientation = glm::quat(1.0f, 0.0f, 0.0f, 0.0f))
  {
    const Ref entity = Entities::create_entity(Name(name));
    entities.push_back(entity);
    const Ref node = Entities::get_node(entity);
    Nodes::set_local_position(node, position);
    Nodes::set_local_orientation(node, orientation);
    Nodes::update_transforms(&node, 1);
    const Ref camera = Cameras::create(entity);
    Cameras::reset(camera);
    return camera;
  }
};

// Where a world point lands: normalised device x, y (y down) and depth.
glm::vec3 project(const Renderer::CameraView& view, const glm::vec3& point)
{
  // This is the perspective divide: the view_projection result is divided by w, giving normalised
  // x, y and depth.
  const glm::vec4 clip = view.view_projection * glm::vec4(point, 1.0f);
  return glm::vec3(clip) / clip.w;
}

TEST_F(CameraManagerTest, ProjectionsMapNearToOneFarToZeroAndUpToTheTopEdge)
{
  // At distance 10, a height of 10 * tangent is on the top edge. With aspect 2, a width of 20 *
  // tangent is on the right edge.
  const float tangent = std::tan(Cameras::default_fov * 0.5f);
  struct Case
  {
    const char* what;
    u8 type;
    float aspect;
    glm::vec3 point; // camera at the origin looking along -Z
    glm::vec3 expected;
  };
  // Depth is reversed, so near maps to 1 and far to 0. In perspective, a point at distance 10 with
  // near 1 and far 200 gets 1 * (200 - 10) / (10 * 199) = 0.0954774. In orthographic, depth is
  // (200 - d) / 199, giving 0.5 at d = 100.5 and 0.7537688 at d = 50. The half height is the scale
  // 5, and the half width is 5 * 2 = 10. Since y points down, y = 5 maps to -1 and y = -2.5 maps
  // to 0.5.
  const Case cases[] = {
      {"perspective near plane", 0, 2.0f, {0.0f, 0.0f, -1.0f}, {0.0f, 0.0f, 1.0f}},
      {"perspective far plane", 0, 2.0f, {0.0f, 0.0f, -200.0f}, {0.0f, 0.0f, 0.0f}},
      {"perspective top edge", 0, 2.0f, {0.0f, 10.0f * tangent, -10.0f}, {0.0f, -1.0f, 0.0954774f}},
      {"perspective right edge", 0, 2.0f, {20.0f * tangent, 0.0f, -10.0f}, {1.0f, 0.0f, 0.0954774f}},
      {"orthographic near plane", 1, 2.0f, {0.0f, 0.0f, -1.0f}, {0.0f, 0.0f, 1.0f}},
      {"orthographic far plane", 1, 2.0f, {0.0f, 0.0f, -200.0f}, {0.0f, 0.0f, 0.0f}},
      {"orthographic half height is the scale", 1, 2.0f, {0.0f, 5.0f, -100.5f}, {0.0f, -1.0f, 0.5f}},
      {"orthographic half width follows the aspect",
       1,
       2.0f,
       {-10.0f, -2.5f, -50.0f},
       {-1.0f, 0.5f, 0.7537688f}},
  };
  const Ref camera = make_camera("camera");
  Cameras::set_scale(camera, 5.0f);
  Cameras::set_near_plane(camera, 1.0f);
  Cameras::set_far_plane(camera, 200.0f);
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    // One camera serves every case, switching its projection type before the view is computed
    // again.
    Cameras::set_projection_type(camera, c.type);
    const Renderer::CameraView view = Cameras::compute_view(camera, c.aspect);
    EXPECT_EQ(view.orthographic, c.type == 1);
    const glm::vec3 ndc = project(view, c.point);
    EXPECT_NEAR(ndc.x, c.expected.x, 1e-4f);
    EXPECT_NEAR(ndc.y, c.expected.y, 1e-4f);
    EXPECT_NEAR(ndc.z, c.expected.z, 1e-4f);
  }
}

TEST_F(CameraManagerTest, ViewFollowsTheNodeAndItsInversesUndoIt)
{
  // Turned a quarter to the left about +Y: the camera at (10, 2, 0) looks along -X.
  const glm::quat left = glm::angleAxis(1.5707963f, glm::vec3(0.0f, 1.0f, 0.0f));
  // A quarter turn about +Y turns the default -Z view direction into -X.
  const Ref camera = make_camera("camera", {10.0f, 2.0f, 0.0f}, left);
  const Renderer::CameraView view = Cameras::compute_view(camera, 1.5f);
  EXPECT_EQ(view.camera, camera);
  EXPECT_NEAR(glm::distance(view.position, glm::vec3(10.0f, 2.0f, 0.0f)), 0.0f, 1e-5f);
  EXPECT_NEAR(glm::distance(view.forward, glm::vec3(-1.0f, 0.0f, 0.0f)), 0.0f, 1e-5f);
  // The point (0, 2, 0) lies ten units straight ahead, so it lands in the centre with depth above
  // zero.
  const glm::vec3 ahead = project(view, {0.0f, 2.0f, 0.0f});
  EXPECT_NEAR(ahead.x, 0.0f, 1e-5f);
  EXPECT_NEAR(ahead.y, 0.0f, 1e-5f);
  EXPECT_GT(ahead.z, 0.0f);
  // Something on the camera's right (world -Z from here) lands right of the centre.
  EXPECT_GT(project(view, {0.0f, 2.0f, -1.0f}).x, 0.0f);
  // A point behind the camera gives a negative w, so dividing by it would mirror the point.
  EXPECT_LT((view.view_projection * glm::vec4(20.0f, 2.0f, 0.0f, 1.0f)).w, 0.0f); // behind the camera

  // Each matrix times its inverse should be the identity within 1e-3. The second product pairs the
  // projection with its inverse and the view with its inverse.
  const glm::mat4 identity = view.view_projection * view.inverse_view_projection;
  const glm::mat4 undone = view.projection * view.inverse_projection * view.view * view.inverse_view;
  for (int column = 0; column < 4; ++column)
    for (int row = 0; row < 4; ++row)
    {
      EXPECT_NEAR(identity[column][row], column == row ? 1.0f : 0.0f, 1e-3f);
      EXPECT_NEAR(undone[column][row], column == row ? 1.0f : 0.0f, 1e-3f);
    }
}

TEST_F(CameraManagerTest, FallbackViewLooksAtTheOriginFromAboveAndBehind)
{
  // The invalid handle and a handle to slot 3, which holds no camera, both fall back to the same
  // view. That view is unowned, in perspective with the default fov, and placed at (0, 24, 48).
  for (Ref camera : {invalid_ref, Ref::make(3, 0, TypeIds::camera)})
  {
    const Renderer::CameraView view = Cameras::compute_view(camera, 16.0f / 9.0f);
    EXPECT_FALSE(view.camera.valid());
    EXPECT_FALSE(view.orthographic);
    EXPECT_FLOAT_EQ(view.fov, Cameras::default_fov);
    EXPECT_EQ(view.position, glm::vec3(0.0f, 24.0f, 48.0f));
    const glm::vec3 origin = project(view, glm::vec3(0.0f));
    EXPECT_NEAR(origin.x, 0.0f, 1e-5f);
    EXPECT_NEAR(origin.y, 0.0f, 1e-5f);
    // The origin lies between the far plane (depth 0) and the near plane (depth 1).
    EXPECT_GT(origin.z, 0.0f);
    EXPECT_LT(origin.z, 1.0f);
  }
}

TEST_F(CameraManagerTest, DegenerateSettingsStillGiveAUsableProjection)
{
  const Ref camera = make_camera("camera");
  // Every setter refuses values that would break the matrices.
  Cameras::set_fov(camera, 0.0f);
  Cameras::set_fov(camera, 4.0f);
  Cameras::set_near_plane(camera, -1.0f);
  Cameras::set_scale(camera, std::nanf(""));
  Cameras::set_projection_type(camera, 7);
  EXPECT_FLOAT_EQ(Cameras::get_fov(camera), Cameras::default_fov);
  EXPECT_FLOAT_EQ(Cameras::get_near_plane(camera), Cameras::default_near_plane);
  EXPECT_FLOAT_EQ(Cameras::get_scale(camera), Cameras::default_scale);
  EXPECT_EQ(Cameras::get_projection_type(camera), 0);
  // A far plane in front of the near plane is accepted as a property but not used as such.
  Cameras::set_near_plane(camera, 10.0f);
  // With near 10 and far 5, the computed view still reports a far plane beyond the near plane. An
  // aspect of 0 becomes 1.
  Cameras::set_far_plane(camera, 5.0f);
  for (u8 type : {u8(0), u8(1)})
  {
    Cameras::set_projection_type(camera, type);
    const Renderer::CameraView view = Cameras::compute_view(camera, 0.0f);
    EXPECT_GT(view.far_plane, view.near_plane);
    EXPECT_EQ(view.aspect_ratio, 1.0f);
    for (int column = 0; column < 4; ++column)
      for (int row = 0; row < 4; ++row)
        EXPECT_TRUE(std::isfinite(view.inverse_view_projection[column][row]));
    // A point at distance 10 lies on the near plane of 10, so depth 1 shows that the near plane
    // set here is the one used.
    EXPECT_NEAR(project(view, {0.0f, 0.0f, -10.0f}).z, 1.0f, 1e-5f);
  }
}

TEST_F(CameraManagerTest, ActiveCameraIsTheChoiceWhileItLivesElseTheFirst)
{
  // With no cameras, nothing is active.
  EXPECT_FALSE(Cameras::get_active_camera().valid());
  const Ref first = make_camera("first");
  const Ref second = make_camera("second");
  // With no choice made, the first camera created is the active one.
  EXPECT_EQ(Cameras::get_active_camera(), first);
  Cameras::set_active_camera(second);
  EXPECT_EQ(Cameras::get_active_camera(), second);

  Support::LogMark mark;
  // A handle to slot 40, where no camera lives, is refused with a warning, and the earlier choice
  // stays.
  Cameras::set_active_camera(Ref::make(40, 0, TypeIds::camera));
  EXPECT_TRUE(mark.warned("does not exist"));
  EXPECT_EQ(Cameras::get_active_camera(), second);

  EXPECT_EQ(Cameras::find_camera(Name("first")), first);
  EXPECT_EQ(Cameras::find_camera(Name("second")), second);
  EXPECT_FALSE(Cameras::find_camera(Name("nobody")).valid());

  // The first camera leaves: the dense handles shift, the choice stays with its camera.
  Cameras::destroy(first);
  EXPECT_EQ(Cameras::get_active_camera(), second);
  const Ref third = make_camera("third");
  Cameras::destroy(second);
  // With the chosen camera destroyed, the active camera falls back to the first live one, which is
  // now "third".
  EXPECT_EQ(Cameras::get_active_camera(), third);
  EXPECT_FALSE(Cameras::find_camera(Name("second")).valid());
  // "third" is the only camera left, so it is active whether the invalid handle is ignored or
  // clears the choice.
  Cameras::set_active_camera(invalid_ref);
  EXPECT_EQ(Cameras::get_active_camera(), third);
}

TEST_F(CameraManagerTest, ReflectedPropertiesReadAndWriteWithChecks)
{
  const Ref camera = make_camera("camera");
  // Reflected names start with a capital letter, unlike the lower-camel-case member names written
  // to files.
  EXPECT_EQ(Cameras::get_property(camera, "ProjectionType").as<u32>(), 0u);
  EXPECT_FLOAT_EQ(Cameras::get_property(camera, "Fov").as<float>(), Cameras::default_fov);
  EXPECT_FLOAT_EQ(Cameras::get_property(camera, "FarPlane").as<float>(), Cameras::default_far_plane);

  EXPECT_TRUE(Cameras::set_property(camera, "ProjectionType", Variant::of(ValueTypes::uint_type(), u32(1))));
  EXPECT_TRUE(Cameras::set_property(camera, "Scale", Variant::of(ValueTypes::float_type(), 12.0f)));
  EXPECT_EQ(Cameras::get_projection_type(camera), 1);
  EXPECT_FLOAT_EQ(Cameras::get_scale(camera), 12.0f);

  Support::LogMark mark;
  // 257 would become 1 in the byte; a NaN or negative plane would break the projection.
  EXPECT_FALSE(
      Cameras::set_property(camera, "ProjectionType", Variant::of(ValueTypes::uint_type(), u32(256))));
  EXPECT_FALSE(Cameras::set_property(camera, "NearPlane", Variant::of(ValueTypes::float_type(), -3.0f)));
  EXPECT_FALSE(Cameras::set_property(camera, "Fov", Variant::of(ValueTypes::float_type(), std::nanf(""))));
  // A vec3 given for the float scale is refused with a type-mismatch warning.
  EXPECT_FALSE(Cameras::set_property(camera, "Scale", Variant::of(ValueTypes::vec3(), glm::vec3(1.0f))));
  EXPECT_TRUE(mark.warned("Variant type mismatch. Expected 'float', got 'vec3'!"));
  // After the refusals, each property still holds its earlier value.
  EXPECT_EQ(Cameras::get_projection_type(camera), 1);
  EXPECT_FLOAT_EQ(Cameras::get_near_plane(camera), Cameras::default_near_plane);
  EXPECT_FLOAT_EQ(Cameras::get_fov(camera), Cameras::default_fov);
  EXPECT_FLOAT_EQ(Cameras::get_scale(camera), 12.0f);
}

TEST_F(CameraManagerTest, PropertiesTravelThroughFilesAndHostileValuesAreRefused)
{
  const Ref camera = make_camera("cam_round_trip");
  Cameras::set_projection_type(camera, 1);
  Cameras::set_fov(camera, 0.9f);
  Cameras::set_scale(camera, 7.5f);
  Cameras::set_near_plane(camera, 0.5f);
  Cameras::set_far_plane(camera, 250.0f);
  const Ref entity = Cameras::get_entity(camera);
  // The entity is saved with its camera. The file text must name the component and all five
  // members.
  ASSERT_TRUE(World::save_data("camera_round_trip", entity));
  const std::string path = World::save_data_path("camera_round_trip");
  const std::string text = Support::read_file(path);
  for (const char* member :
       {"\"Camera\"", "\"projectionType\"", "\"fov\"", "\"scale\"", "\"nearPlane\"", "\"farPlane\""})
    EXPECT_NE(text.find(member), std::string::npos) << member;

  // Loading makes a new entity, so its camera handle differs from the saved one.
  const Ref loaded_entity = World::load_data("camera_round_trip");
  ASSERT_TRUE(loaded_entity.valid());
  // Loaded entities are added to the list so TearDown destroys them too.
  entities.push_back(loaded_entity);
  const Ref loaded = Cameras::get_component(loaded_entity);
  ASSERT_TRUE(Cameras::is_live(loaded));
  EXPECT_NE(loaded, camera);
  EXPECT_EQ(Cameras::get_projection_type(loaded), 1);
  EXPECT_FLOAT_EQ(Cameras::get_fov(loaded), 0.9f);
  EXPECT_FLOAT_EQ(Cameras::get_scale(loaded), 7.5f);
  EXPECT_FLOAT_EQ(Cameras::get_near_plane(loaded), 0.5f);
  EXPECT_FLOAT_EQ(Cameras::get_far_plane(loaded), 250.0f);

  // The same file with values no camera can use: each keeps its default, the rest still loads.
  std::string hostile = text;
  // Finds the member's name, then the first "value" key after it, and replaces everything from
  // after that key's colon up to the next comma, brace or newline. For fov, the saved 0.9 becomes
  // -1.0.
  const auto replace_value = [&hostile](const std::string& member, const std::string& value)
  {
    const size_t at = hostile.find("\"value\"", hostile.find("\"" + member + "\""));
    const size_t start = hostile.find(':', at) + 1;
    const size_t end = hostile.find_first_of(",}\n", start);
    hostile.replace(start, end - start, " " + value);
  };
  // A projection type of 9, a negative fov and a string in place of a number for the near plane
  // are each out of reach for a camera.
  replace_value("projectionType", "9");
  replace_value("fov", "-1.0");
  replace_value("nearPlane", "\"near\"");
  ASSERT_TRUE(Support::write_file(path, hostile));
  Support::LogMark mark;
  const Ref hostile_entity = World::load_data("camera_round_trip");
  ASSERT_TRUE(hostile_entity.valid());
  entities.push_back(hostile_entity);
  const Ref refused = Cameras::get_component(hostile_entity);
  // Each refused member keeps its default, while scale and far plane from the same file still
  // load.
  EXPECT_EQ(Cameras::get_projection_type(refused), 0);
  EXPECT_FLOAT_EQ(Cameras::get_fov(refused), Cameras::default_fov);
  EXPECT_FLOAT_EQ(Cameras::get_near_plane(refused), Cameras::default_near_plane);
  EXPECT_FLOAT_EQ(Cameras::get_scale(refused), 7.5f);
  EXPECT_FLOAT_EQ(Cameras::get_far_plane(refused), 250.0f);
  // Each warning names the member it refused.
  EXPECT_TRUE(mark.warned("projectionType")) << mark.joined_warnings();
  EXPECT_TRUE(mark.warned("\"fov\"")) << mark.joined_warnings();
  EXPECT_TRUE(mark.warned("nearPlane")) << mark.joined_warnings();
}
} // namespace
} // namespace Lumbra::Core::Components
