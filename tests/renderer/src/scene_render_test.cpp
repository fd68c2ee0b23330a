// The sample renderer and material configuration drawing a small scene at 160 x 90: voxel shapes
// and a mesh lit into "OutputResolved", compared with a golden image kept beside this file (a
// per-channel tolerance and a small share of outlier pixels allowed), the same pixels with one and
// two recording threads, and picking the entity under the centre and nothing in the sky.
//
// LUMBRA_WRITE_GOLDEN=1 writes the golden image from the current output instead of comparing.
#include "core/components/camera_manager.h"
#include "core/components/component_registry.h"
#include "core/components/entity_manager.h"
#include "core/components/mesh_manager.h"
#include "core/components/node_manager.h"
#include "core/file_system.h"
#include "core/jobs.h"
#include "core/physics/physics_world.h"
#include "core/resource_registry.h"
#include "core/settings.h"
#include "core/voxels/palette_manager.h"
#include "core/voxels/voxel_shape_manager.h"
#include "core/voxels/voxel_shape_resources.h"
#include "renderer/src/draw_calls.h"
#include "renderer/src/materials.h"
#include "renderer/src/picking.h"
#include "renderer/src/renderer.h"
#include "renderer/src/resources_gpu_program.h"
#include "renderer/src/resources_mesh.h"
#include "renderer/src/screenshot.h"
#include "renderer/src/uniforms.h"
#include "tests/core/voxels/voxel_test_managers.h"
#include "tests/renderer/src/render_test_environment.h"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include <glm/gtc/quaternion.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace Lumbra::Test
{
namespace
{
using Core::Name;
using Core::Ref;
namespace Entities = Core::Components::EntityManager;
namespace Nodes = Core::Components::NodeManager;
namespace Cameras = Core::Components::CameraManager;
namespace Meshes = Core::Components::MeshManager;
namespace Shapes = Core::Voxels::VoxelShapeManager;

// The golden PNG must have exactly this size. At 160 x 90 the outlier allowance below comes to 144
// pixels.
constexpr glm::uvec2 scene_size{160, 90};

std::string golden_path()
{
  // Two folders up from the sample data folder leads into the tests tree, so the golden image sits
  // beside this source file.
  return std::string(LUMBRA_SAMPLE_DATA_DIR) + "/../../tests/renderer/src/golden/scene.png";
}

class SceneRenderTest : public ::testing::Test
{
protected:
  // Created once per suite, and only when a render system exists. TearDown reads a null value as
  // "SetUp was skipped" and then does nothing.
  static inline SampleProgramFolder* shared = nullptr;
  Core::Array<Ref> entities;

  static void SetUpTestSuite()
  {
    if (ensure_render_system())
      shared =
          new SampleProgramFolder({"managers/gpu_programs", "managers/materials", "config", "media/meshes"});
  }

  static void TearDownTestSuite()
  {
    delete shared;
    shared = nullptr;
  }

  // The order matters: the renderer config comes before picking, whose callback records after each
  // frame's steps. The mesh resources are all loaded before the mesh component manager, so the
  // scene's "crate" can be found by name.
  void SetUp() override
  {
    LB_REQUIRE_RENDER_SYSTEM();
    start_scene_renderer(scene_size);
    ASSERT_TRUE(Renderer::load_renderer_config());
    Renderer::Picking::init();
    Renderer::add_after_steps_callback(&Renderer::Picking::record_pick);
    Lumbra::Test::init_voxel_shape_dependencies();
    Core::PhysicsWorld::init();
    Cameras::init();
    Renderer::ResourcesMesh::init();
    Renderer::ResourcesMesh::load_all();
    Meshes::init();
    Shapes::init();
    build_scene();
  }

  // The device and the pending shape rebuilds are waited on before any entity is destroyed. The
  // managers then shut down roughly in the reverse of their init order. The recording thread limit
  // goes back to 0 so the next test starts from that setting.
  void TearDown() override
  {
    if (!shared)
      return;
    Renderer::RenderSystem::wait_idle();
    Shapes::wait_for_rebuilds();
    Entities::destroy_entities(entities.data(), static_cast<u32>(entities.size()));
    Shapes::shutdown();
    Meshes::shutdown();
    Renderer::ResourcesMesh::shutdown();
    Cameras::shutdown();
    Core::PhysicsWorld::shutdown();
    Renderer::remove_after_steps_callback(&Renderer::Picking::record_pick);
    Renderer::Picking::clear_pick_request();
    Renderer::Picking::shutdown();
    Renderer::RenderSystem::wait_idle();
    Renderer::DrawCalls::set_recording_thread_limit(0);
    stop_scene_renderer();
  }

  Ref make_entity(const char* name, const glm::vec3& position,
                  const glm::quat& orientation = glm::quat(1, 0, 0, 0),
                  const glm::vec3& size = glm::vec3(1.0f))
  {
    const Ref entity = Entities::create_entity(Name(name));
    entities.push_back(entity);
    const Ref node = Entities::get_node(entity);
    Nodes::set_local_position(node, position);
    Nodes::set_local_orientation(node, orientation);
    Nodes::set_local_size(node, size);
    // Transforms are updated at once, so the world transform is set before the first frame.
    Nodes::update_transforms(&node, 1);
    return entity;
  }

  // A solid box of one palette entry, its pivot at the centre of its base.
  Ref make_box(const char* name, const glm::vec3& position, glm::u16vec3 size, u8 value)
  {
    const Ref entity = make_entity(name, position);
    const Ref shape = Shapes::create(entity);
    Shapes::set_custom_size(shape, size);
    // For size {3, 3, 3} this gives (2,2,2) * 0.5 * (1,0,1) - (0,0.5,0) = (1, -0.5, 1). That is
    // centred in x and z and half a voxel below the lowest voxel centres. For the ground {14, 1,
    // 10} it gives (6.5, -0.5, 4.5).
    Shapes::set_pivot(shape,
                      glm::vec3(size - glm::u16vec3(1)) * 0.5f * glm::vec3(1, 0, 1) - glm::vec3(0, 0.5f, 0));
    Shapes::set_palette_name(shape, Name("scene_palette"));
    Shapes::set_flags(shape, Shapes::ShapeFlags::start_empty | Shapes::ShapeFlags::no_physics);
    Shapes::init_from_resource(&shape, 1);
    // The grid is filled by hand because the shape was created with start_empty.
    u8* grid = Shapes::get_grid_for_writing(shape);
    const u32 count = u32(size.x) * size.y * size.z;
    for (u32 i = 0; i < count; ++i)
      grid[i] = u8(value + (i % 3 == 0 ? 1 : 0)); // a little pattern, so misplaced voxels show
    return entity;
  }

  Ref centre_entity;

  void build_scene()
  {
    const Ref palette = Core::Voxels::PaletteManager::get_or_create(Name("scene_palette"), Name("default"));
    u32* words = Core::Voxels::PaletteManager::get_words(palette); // word v - 1 colours value v
    const u32 colours[][2] = {{20, 0xFFE53935}, {21, 0xFFC62828}, {40, 0xFF7CB342},
                              {41, 0xFF558B2F}, {60, 0xFF1E88E5}, {61, 0xFF1565C0}};
    // Palette words are indexed by value minus one, so value 20 writes words[19].
    for (const auto& [value, colour] : colours)
      words[value - 1] = colour;
    Core::Voxels::PaletteManager::upload(palette);
    make_box("scene_ground", {0.0f, -1.0f, 0.0f}, {14, 1, 10}, 40);
    centre_entity = make_box("scene_cube", {0.0f, 0.0f, 0.0f}, {3, 3, 3}, 20);
    make_box("scene_tower", {4.0f, 0.0f, -2.0f}, {2, 5, 2}, 60);
    const Ref crate = make_entity("scene_crate", {-3.5f, 0.5f, 1.5f},
                                  glm::angleAxis(0.5f, glm::vec3(0.0f, 1.0f, 0.0f)), glm::vec3(1.5f));
    const Ref mesh = Meshes::create(crate);
    Meshes::set_mesh_name(mesh, Name("crate"));
    Meshes::load_resources(&mesh, 1);

    const glm::vec3 eye{0.0f, 5.0f, 11.0f};
    const glm::vec3 target{0.0f, 1.5f, 0.0f};
    // The drop is 5 - 1.5 = 3.5 over a distance of 11, so atan2 gives about 0.308 rad. Negated,
    // this tilts the view about x along the line from eye to target.
    const float pitch = -std::atan2(eye.y - target.y, eye.z - target.z);
    const Ref camera_entity =
        make_entity("scene_camera", eye, glm::angleAxis(pitch, glm::vec3(1.0f, 0.0f, 0.0f)));
    const Ref camera = Cameras::create(camera_entity);
    Cameras::reset(camera);
    Cameras::set_fov(camera, 1.0f);
    Cameras::set_active_camera(camera);

    // The second update runs after the rebuilds have finished, so their results are taken in
    // before the first frame is drawn.
    Shapes::update();
    Shapes::wait_for_rebuilds();
    Shapes::update();
  }

  // "OutputResolved" after a few frames, as 8-bit sRGB RGB rows (top row first).
  static std::vector<u8> render_output()
  {
    // Four frames are rendered before the output is read back.
    for (int i = 0; i < 4; ++i)
      ::Lumbra::Test::render_scene_frame(0.016f);
    Core::Array<float> rgba;
    glm::uvec2 size{0, 0};
    EXPECT_TRUE(Renderer::Screenshot::read_image(Name("OutputResolved"), rgba, size));
    EXPECT_EQ(size, scene_size);
    std::vector<u8> rgb(size_t(size.x) * size.y * 3);
    // The bound also checks the size of rgba, so a short read leaves the remaining pixels at zero
    // instead of reading past its end.
    for (size_t p = 0; p < size_t(size.x) * size.y && p * 4 + 3 < rgba.size(); ++p)
      for (int c = 0; c < 3; ++c)
        rgb[p * 3 + c] = u8(std::lround(Renderer::Screenshot::linear_to_srgb(rgba[p * 4 + c]) * 255.0f));
    return rgb;
  }
};

TEST_F(SceneRenderTest, MatchesTheGoldenImageWithOneAndTwoRecordingThreads)
{
  Renderer::DrawCalls::set_recording_thread_limit(1);
  const std::vector<u8> one_thread = render_output();
  Renderer::DrawCalls::set_recording_thread_limit(2);
  const std::vector<u8> two_threads = render_output();
  // Recording with one thread or two must give byte-identical pixels.
  EXPECT_EQ(one_thread, two_threads);

  if (std::getenv("LUMBRA_WRITE_GOLDEN"))
  {
    std::filesystem::create_directories(std::filesystem::path(golden_path()).parent_path());
    ASSERT_TRUE(stbi_write_png(golden_path().c_str(), scene_size.x, scene_size.y, 3, one_thread.data(),
                               int(scene_size.x * 3)));
    // The test is skipped after writing so it never passes by comparing an image with itself.
    GTEST_SKIP() << "wrote " << golden_path();
  }
  int width = 0, height = 0, channels = 0;
  // Forcing 3 channels makes the golden image use the same RGB stride as the rendered rows.
  u8* golden = stbi_load(golden_path().c_str(), &width, &height, &channels, 3);
  ASSERT_NE(golden, nullptr) << golden_path();
  ASSERT_EQ(glm::uvec2(width, height), scene_size);
  // lavapipe is deterministic on one machine; other CPUs may round a few edge pixels differently.
  constexpr int tolerance = 6;
  u32 outliers = 0;
  // A pixel counts as an outlier when its worst channel differs by more than the tolerance.
  for (size_t p = 0; p < one_thread.size() / 3; ++p)
  {
    int worst = 0;
    for (int c = 0; c < 3; ++c)
      worst = std::max(worst, std::abs(int(one_thread[p * 3 + c]) - int(golden[p * 3 + c])));
    outliers += worst > tolerance ? 1 : 0;
  }
  stbi_image_free(golden);
  EXPECT_LE(outliers, scene_size.x * scene_size.y / 100) << "pixels differing from " << golden_path();
}

TEST_F(SceneRenderTest, PickingNamesTheEntityUnderTheCentreAndNothingInTheSky)
{
  // Coordinates are normalized: the centre hits the cube at the origin, and (0, 0) is the top-left
  // corner, which shows only sky.
  Renderer::Picking::request_pick({0.5f, 0.5f});
  // Several frames let the after-steps callback record and resolve the pick.
  for (int i = 0; i < 4; ++i)
    ::Lumbra::Test::render_scene_frame(0.016f);
  EXPECT_EQ(Renderer::Picking::get_picked(), centre_entity);
  Renderer::Picking::request_pick({0.0f, 0.0f});
  for (int i = 0; i < 4; ++i)
    ::Lumbra::Test::render_scene_frame(0.016f);
  EXPECT_FALSE(Renderer::Picking::get_picked().valid());
}
} // namespace
} // namespace Lumbra::Test
