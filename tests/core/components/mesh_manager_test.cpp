// Mesh components: properties and their file form, the resolution of `meshName`, the draw calls
// per sub-mesh and material pass (and the sub-meshes skipped for unknown materials), the
// visibility lists with their instance data, and a mesh drawn into a G-buffer on the device.
#include "core/components/mesh_manager.h"

#include "core/components/component_registry.h"
#include "core/components/entity_manager.h"
#include "core/components/node_manager.h"
#include "core/file_system.h"
#include "core/settings.h"
#include "renderer/src/draw_calls.h"
#include "renderer/src/materials.h"
#include "renderer/src/picking.h"
#include "renderer/src/renderer.h"
#include "renderer/src/resources_gpu_program.h"
#include "renderer/src/resources_image.h"
#include "renderer/src/resources_mesh.h"
#include "renderer/src/uniforms.h"
#include "renderer/src/vertex_layouts.h"
#include "tests/renderer/src/render_test_environment.h"
#include "tests/test_support.h"

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/packing.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace Lumbra::Test
{
namespace
{
using Core::Name;
using Core::Ref;
namespace Components = Core::Components;
namespace MeshComponents = Core::Components::MeshManager;
namespace Meshes = Renderer::ResourcesMesh;
namespace DrawCalls = Renderer::DrawCalls;
namespace Materials = Renderer::Materials;

// A cube of one unit around the origin: its front (+z) in "mc_red", back and sides in "mc_twice"
// (a material of two passes), top and bottom in "mc_unknown" (no such material).
const char* cube_obj = R"(mtllib cube.mtl
v -0.5 -0.5 -0.5
v 0.5 -0.5 -0.5
v -0.5 0.5 -0.5
v 0.5 0.5 -0.5
v -0.5 -0.5 0.5
v 0.5 -0.5 0.5
v -0.5 0.5 0.5
v 0.5 0.5 0.5
usemtl mc_red
f 5 6 8 7
usemtl mc_twice
f 2 1 3 4
f 6 2 4 8
f 1 5 7 3
usemtl mc_unknown
f 7 8 4 3
f 1 2 6 5
)";
// Diffuse colours per material. The component multiplies them by its colour tint, so mc_red's (1,
// 0.5, 0.25) with a tint of (0.5, 1, 1, 1) becomes (0.5, 0.5, 0.25).
const char* cube_mtl =
    "newmtl mc_red\nKd 1 0.5 0.25\nnewmtl mc_twice\nKd 0 1 0\nnewmtl mc_unknown\nKd 0 0 1\n";

// Entities, nodes, a data folder with the cube and a fresh mesh and mesh component manager.
class MeshComponentTest : public ::testing::Test
{
protected:
  TempFolder folder;
  // Declared after folder, so it is constructed from a path that already exists and is destroyed
  // before the folder is, in reverse declaration order.
  ScopedWorkingDirectory directory{folder.path()};
  // Entities are destroyed together in TearDown, before the component and mesh managers stop.
  Core::Array<Ref> entities;

  void SetUp() override
  {
    if (!Core::get_component_operations(Name("Entity")))
      Components::EntityManager::init();
    if (!Core::get_component_operations(Name("Node")))
      Components::NodeManager::init();
    // The cube is written before the package is loaded and the mesh manager is started, so
    // load_all finds exactly that one mesh.
    std::filesystem::create_directories(folder.file("base/media/meshes"));
    ASSERT_TRUE(write_file(folder.file("base/media/meshes/cube.obj"), cube_obj));
    ASSERT_TRUE(write_file(folder.file("base/media/meshes/cube.mtl"), cube_mtl));
    Core::load_data_package("base");
    Meshes::init();
    ASSERT_EQ(Meshes::load_all(), 1u);
    // Started after the mesh resources, which it resolves mesh names against.
    MeshComponents::init();
  }

  void TearDown() override
  {
    // Entities are destroyed first, then the component manager, then the mesh resources it refers
    // to.
    Components::EntityManager::destroy_entities(entities.data(), u32(entities.size()));
    MeshComponents::shutdown();
    Meshes::shutdown();
  }

  Ref make_entity(const glm::vec3& position = glm::vec3(0.0f), const glm::vec3& size = glm::vec3(1.0f))
  {
    const Ref entity = Components::EntityManager::create_entity(Name("mesh entity"));
    entities.push_back(entity);
    const Ref node = Components::EntityManager::get_node(entity);
    Components::NodeManager::set_local_position(node, position);
    // The local size scales the one-unit cube, for example to eight units wide in
    // DrawsIntoTheGBuffer.
    Components::NodeManager::set_local_size(node, size);
    Components::NodeManager::update_transforms(&node, 1);
    return entity;
  }
};

TEST_F(MeshComponentTest, PropertiesRoundTripThroughTheFileFormAndResolveTheMesh)
{
  const Ref component = MeshComponents::create(make_entity());
  ASSERT_TRUE(component.valid());
  EXPECT_EQ(MeshComponents::get_component(entities[0]), component);
  // By default meshName is invalid, the tint is white and the parameter bias is zero.
  EXPECT_FALSE(MeshComponents::get_property(component, "meshName").as<Name>().valid());
  EXPECT_EQ(MeshComponents::get_property(component, "colorTint").as<glm::vec4>(), glm::vec4(1.0f));
  EXPECT_EQ(MeshComponents::get_property(component, "parameterBias").as<glm::vec4>(), glm::vec4(0.0f));

  // Setting the name by property resolves it at once; an unknown name resolves to nothing.
  ASSERT_TRUE(MeshComponents::set_property(component, "meshName",
                                           Core::Variant::of(Core::ValueTypes::name_type(), Name("cube"))));
  // The name resolves to the same handle that find returns.
  EXPECT_EQ(MeshComponents::get_mesh(component), Meshes::find(Name("cube")));
  MeshComponents::set_color_tint(component, glm::vec4(0.5f, 1.0f, 1.0f, 1.0f));
  MeshComponents::set_parameter_bias(component, glm::vec4(0.1f, 0.2f, 0.3f, 0.4f));

  const Core::ComponentSerializer* serializer = Core::get_component_serializer(Name("Mesh"));
  ASSERT_NE(serializer, nullptr);
  rapidjson::Document document(rapidjson::kObjectType);
  serializer->write(component, document, document.GetAllocator(), Core::SerializeOptions{});
  ASSERT_TRUE(document.HasMember("meshName"));
  ASSERT_TRUE(document.HasMember("colorTint"));
  ASSERT_TRUE(document.HasMember("parameterBias"));

  // A fresh component, so read alone has to set the name, mesh, tint and bias.
  const Ref copy = MeshComponents::create(make_entity());
  serializer->read(copy, document, Core::SerializeOptions{});
  EXPECT_EQ(MeshComponents::get_mesh_name(copy), Name("cube"));
  // Reading the name resolves the mesh, just as set_property does.
  EXPECT_EQ(MeshComponents::get_mesh(copy), Meshes::find(Name("cube")));
  EXPECT_EQ(MeshComponents::get_color_tint(copy), glm::vec4(0.5f, 1.0f, 1.0f, 1.0f));
  EXPECT_EQ(MeshComponents::get_parameter_bias(copy), glm::vec4(0.1f, 0.2f, 0.3f, 0.4f));

  MeshComponents::set_mesh_name(copy, Name("no such mesh"));
  EXPECT_FALSE(MeshComponents::get_mesh(copy).valid());
  glm::vec3 min, max;
  // With no mesh resolved, the bounds query reports failure.
  EXPECT_FALSE(MeshComponents::get_local_bounds(copy, min, max));
  // The cube's bounds come from its vertices at ±0.5.
  EXPECT_TRUE(MeshComponents::get_local_bounds(component, min, max));
  EXPECT_EQ(min, glm::vec3(-0.5f));
  EXPECT_EQ(max, glm::vec3(0.5f));
}

// The draw path on the device: programs from the sample data, a G-buffer mesh step, material
// passes and materials of the test's own. Shared by the suite so the programs compile once.
class MeshComponentDrawTest : public MeshComponentTest
{
protected:
  // State shared by the whole suite: the folder with the program definitions, the shader path
  // setting to restore afterwards, and flags for the renderer managers the current test started.
  struct Shared
  {
    TempFolder folder;
    std::string previous_shader_path;
    bool started_vertex_layouts = false;
    bool started_uniforms = false;
    bool started_draw_calls = false;
    bool started_materials = false;
  };
  // Stays null when no render system was available, which makes each TearDown return at once.
  static inline Shared* shared = nullptr;

  static void SetUpTestSuite()
  {
    if (!ensure_render_system())
      return;
    shared = new Shared;
    // The working directory points at the suite's folder only for the rest of this function, which
    // is long enough for load_data_package to read the copied definitions.
    ScopedWorkingDirectory programs_folder(shared->folder.path());
    const std::string sample = LUMBRA_SAMPLE_DATA_DIR;
    std::filesystem::create_directories(shared->folder.file("base/managers/gpu_programs"));
    // Only the two G-buffer mesh programs are copied from the sample data, so load_definitions
    // sees just these two.
    for (const char* program : {"gbuffer_mesh.vert", "gbuffer_mesh.frag"})
    {
      const std::string file = std::string("/managers/gpu_programs/") + program + ".gpu_program.json";
      std::filesystem::copy_file(sample + "/base" + file, shared->folder.file("base" + file));
    }
    Core::load_data_package("base");
    // Saved so that TearDownTestSuite can put the setting back for the suites that run later.
    shared->previous_shader_path = Lumbra::Test::current_shader_path();
    Core::set_setting_text("internal_asset_shader_path", (sample + "/../../shaders").c_str());
    Renderer::ResourcesGpuProgram::init();
    Renderer::ResourcesGpuProgram::load_definitions();
    // Compiled once here and reused by every test in the suite.
    Renderer::ResourcesGpuProgram::create_all_program_resources();
  }

  static void TearDownTestSuite()
  {
    if (!shared)
      return;
    // The device has to finish with the programs before their resources are shut down.
    Renderer::RenderSystem::wait_idle();
    Renderer::ResourcesGpuProgram::shutdown();
    Core::set_setting_text("internal_asset_shader_path", shared->previous_shader_path.c_str());
    delete shared;
    shared = nullptr;
  }

  void SetUp() override
  {
    LB_REQUIRE_RENDER_SYSTEM();
    // The cube and the component manager exist before the renderer managers start.
    MeshComponentTest::SetUp();
    Renderer::init_renderer_managers();
    // Each manager is started only when it is not running yet. The assignment inside the condition
    // records that in a flag, so TearDown shuts down only those managers.
    if ((shared->started_vertex_layouts = !Renderer::VertexLayouts::is_initialized()))
      Renderer::VertexLayouts::init();
    if ((shared->started_uniforms = !Renderer::Uniforms::is_initialized()))
      Renderer::Uniforms::init_uniform_manager();
    if ((shared->started_draw_calls = !DrawCalls::is_initialized()))
      DrawCalls::init();
    if ((shared->started_materials = !Materials::is_initialized()))
      Materials::init_material_manager();
    // Both configs are parsed from the strings below.
    ASSERT_TRUE(Renderer::load_renderer_config_from(renderer_config, std::strlen(renderer_config)));
    ASSERT_TRUE(
        Materials::load_material_pass_config_from(material_pass_config, std::strlen(material_pass_config)));
    // mc_red gets one pass and mc_twice gets two; no material is created for mc_unknown.
    Core::Array<Name> one_pass{Name("GBufferMesh")};
    Core::Array<Name> two_passes{Name("GBufferMesh"), Name("GBufferMeshSecond")};
    ASSERT_TRUE(Materials::create_material(Name("mc_red"), one_pass).valid());
    ASSERT_TRUE(Materials::create_material(Name("mc_twice"), two_passes).valid());
  }

  void TearDown() override
  {
    if (!shared)
      return;
    // The device goes idle before the entities, draws and managers that recent frames used are
    // destroyed.
    Renderer::RenderSystem::wait_idle();
    MeshComponentTest::TearDown();
    // Shut down in the reverse of SetUp's starting order.
    if (shared->started_materials)
      Materials::shutdown_material_manager();
    if (shared->started_draw_calls)
      DrawCalls::shutdown();
    if (shared->started_uniforms)
      Renderer::Uniforms::shutdown_uniform_manager();
    // Pairs with init_renderer_managers in SetUp.
    Renderer::shutdown_renderer();
    Renderer::RenderSystem::wait_idle();
  }

  // A component showing the cube, with its resources loaded as the world loader does.
  Ref make_cube(const glm::vec3& position, const glm::vec3& size = glm::vec3(1.0f))
  {
    const Ref component = MeshComponents::create(make_entity(position, size));
    MeshComponents::set_mesh_name(component, Name("cube"));
    MeshComponents::set_color_tint(component, glm::vec4(0.5f, 1.0f, 1.0f, 1.0f));
    // Builds the draw calls, one per sub-mesh and material pass.
    MeshComponents::load_resources(&component, 1);
    return component;
  }

  // Albedo, normal and id start and end in TransferSrc. The barriers move them to ColorAttachment
  // around the mesh pass and back again, so the readback in DrawsIntoTheGBuffer copies from
  // TRANSFER_SRC_OPTIMAL. The pass clears all five targets to zero and draws both material passes.
  static constexpr const char* renderer_config = R"({
    "name": "Mesh components",
    "images": [
      {"name": "GBufferAlbedo", "imageFormat": "R16G16B16A16Float", "renderSize": "Full", "initialLayout": "TransferSrc"},
      {"name": "GBufferNormal", "imageFormat": "R16G16B16A16Float", "renderSize": "Full", "initialLayout": "TransferSrc"},
      {"name": "GBufferId", "imageFormat": "R32UInt", "renderSize": "Full", "initialLayout": "TransferSrc"},
      {"name": "MotionVectors", "imageFormat": "R16G16Float", "renderSize": "Full", "initialLayout": "ColorAttachment"},
      {"name": "GBufferDepth", "imageFormat": "Depth", "renderSize": "Full", "initialLayout": "DepthStencilAttachment"}
    ],
    "renderSteps": [
      {"type": "ImageMemoryBarrier", "image": "GBufferAlbedo", "sourceImageLayout": "TransferSrc", "targetImageLayout": "ColorAttachment"},
      {"type": "ImageMemoryBarrier", "image": "GBufferNormal", "sourceImageLayout": "TransferSrc", "targetImageLayout": "ColorAttachment"},
      {"type": "ImageMemoryBarrier", "image": "GBufferId", "sourceImageLayout": "TransferSrc", "targetImageLayout": "ColorAttachment"},
      {"type": "RenderPassGenericMesh", "name": "GBuffer", "materialPasses": ["GBufferMesh", "GBufferMeshSecond"],
       "outputs": [["GBufferAlbedo", [0.0, 0.0, 0.0, 0.0]], ["GBufferNormal", [0.0, 0.0, 0.0, 0.0]],
                   ["GBufferId", [0.0]], ["MotionVectors", [0.0, 0.0, 0.0, 0.0]], ["GBufferDepth", [0.0]]]},
      {"type": "ImageMemoryBarrier", "image": "GBufferAlbedo", "sourceImageLayout": "ColorAttachment", "targetImageLayout": "TransferSrc"},
      {"type": "ImageMemoryBarrier", "image": "GBufferNormal", "sourceImageLayout": "ColorAttachment", "targetImageLayout": "TransferSrc"},
      {"type": "ImageMemoryBarrier", "image": "GBufferId", "sourceImageLayout": "ColorAttachment", "targetImageLayout": "TransferSrc"}
    ]})";

  // The two passes share the same programs, render pass and bound resources; the second one lets a
  // material carry two passes. The per-instance buffers go to the vertex and fragment stages, and
  // the per-frame buffer goes to the fragment stage.
  static constexpr const char* material_pass_config = R"({
    "name": "Mesh components",
    "boundResources": [{"name": "GBuffer", "resources": [
      ["Buffer", "PerInstance", "PerInstanceVertex", "Vertex"],
      ["Buffer", "PerInstance", "PerInstanceFragment", "Fragment"],
      ["Buffer", "PerFrame", "PerFrame", "Fragment"]]}],
    "materialPasses": [
      {"name": "GBufferMesh", "renderPass": "GBuffer", "baseVertexGpuProgram": "gbuffer_mesh.vert",
       "baseFragmentGpuProgram": "gbuffer_mesh.frag", "vertexLayout": "Mesh", "boundResources": "GBuffer"},
      {"name": "GBufferMeshSecond", "renderPass": "GBuffer", "baseVertexGpuProgram": "gbuffer_mesh.vert",
       "baseFragmentGpuProgram": "gbuffer_mesh.frag", "vertexLayout": "Mesh", "boundResources": "GBuffer"}
    ]})";
};

// A camera at (0, 0, 10) looking down -z with reversed depth.
Renderer::CameraView view_down_z()
{
  Renderer::CameraView view;
  view.position = glm::vec3(0.0f, 0.0f, 10.0f);
  view.view = glm::lookAt(view.position, glm::vec3(0.0f), glm::vec3(0.0f, 1.0f, 0.0f));
  // Near and far are passed as 1000 and 0.1, swapped, which gives reversed depth: nearer points
  // get larger depth values.
  view.projection = glm::perspectiveRH_ZO(1.0f, 16.0f / 9.0f, 1000.0f, 0.1f);
  // Negating the y scale flips the image vertically to suit Vulkan's clip space, where y points
  // down.
  view.projection[1][1] *= -1.0f;
  view.view_projection = view.projection * view.view;
  return view;
}

TEST_F(MeshComponentDrawTest, DrawsPerSubMeshAndPassSkippingUnknownMaterials)
{
  // Set before make_cube so that it catches the warnings from load_resources.
  LogMark mark;
  const Ref component = make_cube(glm::vec3(0.0f));
  // mc_red: one pass, mc_twice: two, mc_unknown (sub-mesh #2): none, and no "default" instead.
  EXPECT_TRUE(mark.warned("Skipping sub mesh #2 due to an invalid material...")) << mark.joined_warnings();
  EXPECT_EQ(mark.warnings().size(), 1u) << mark.joined_warnings();
  // One pass for mc_red plus two for mc_twice gives 3 draws.
  ASSERT_EQ(MeshComponents::get_draw_call_count(component), 3u);
  const Ref entity = MeshComponents::get_entity(component);
  const Name passes[3] = {Name("GBufferMesh"), Name("GBufferMesh"), Name("GBufferMeshSecond")};
  // A quad is two triangles, or 6 indices. mc_red's front face gives 6, and mc_twice's three faces
  // give 18 in each of its two passes.
  const u32 index_counts[3] = {6, 18, 18};
  for (u32 i = 0; i < 3; ++i)
  {
    const Ref draw = MeshComponents::get_draw_call(component, i);
    EXPECT_EQ(DrawCalls::get_material_pass(draw), passes[i]) << i;
    EXPECT_EQ(DrawCalls::get_owner(draw), entity) << i;
    EXPECT_EQ(DrawCalls::get_index_count(draw), index_counts[i]) << i;
    EXPECT_EQ(DrawCalls::get_instance_count(draw), 1u) << i;
  }

  // A new name rebuilds the draws at once; releasing the resources leaves none behind.
  const Ref first = MeshComponents::get_draw_call(component, 0);
  MeshComponents::set_mesh_name(component, Name("no such mesh"));
  EXPECT_EQ(MeshComponents::get_draw_call_count(component), 0u);
  EXPECT_FALSE(DrawCalls::is_live(first));
  MeshComponents::set_mesh_name(component, Name("cube"));
  ASSERT_EQ(MeshComponents::get_draw_call_count(component), 3u);
  const Ref again = MeshComponents::get_draw_call(component, 0);
  MeshComponents::release_resources(&component, 1);
  EXPECT_EQ(MeshComponents::get_draw_call_count(component), 0u);
  EXPECT_FALSE(DrawCalls::is_live(again));
  // Destroying the entity takes the draws with it.
  MeshComponents::load_resources(&component, 1);
  const Ref last = MeshComponents::get_draw_call(component, 2);
  Components::EntityManager::destroy_entities(&entities[0], 1);
  EXPECT_FALSE(MeshComponents::is_live(component));
  EXPECT_FALSE(DrawCalls::is_live(last));
}

TEST_F(MeshComponentDrawTest, VisibilityListsCarryInstanceDataAndSkipHiddenMeshes)
{
  // seen sits at z = -2, scaled by 2. behind is at z = 20, behind the camera at z = 10; aside is
  // at x = 500, far outside the view; disabled is in view but its node is disabled.
  const Ref seen = make_cube(glm::vec3(0.0f, 0.0f, -2.0f), glm::vec3(2.0f));
  const Ref behind = make_cube(glm::vec3(0.0f, 0.0f, 20.0f));
  const Ref aside = make_cube(glm::vec3(500.0f, 0.0f, 0.0f));
  const Ref disabled = make_cube(glm::vec3(1.0f, 0.0f, 0.0f));
  Components::NodeManager::set_flags(
      Components::EntityManager::get_node(MeshComponents::get_entity(disabled)),
      Components::NodeManager::NodeFlags::disabled);
  (void)behind;
  (void)aside;

  const Renderer::CameraView view = view_down_z();
  // Cleared so that only this fill is counted; slot 3 keeps these entries apart from other views'
  // lists.
  DrawCalls::clear_visibility_lists();
  MeshComponents::fill_visibility_lists(view, 3);
  Core::Array<Ref> draws;
  Core::Array<u64> keys;
  // Gathered pass by pass, so draws 0 and 1 come from GBufferMesh (mc_red, then mc_twice's first
  // pass) and draw 2 from GBufferMeshSecond.
  DrawCalls::append_visible(3, Name("GBufferMesh"), draws, keys);
  DrawCalls::append_visible(3, Name("GBufferMeshSecond"), draws, keys);
  ASSERT_EQ(draws.size(), 3u) << "only the cube in front of the camera";
  for (u32 i = 0; i < 3; ++i)
  {
    EXPECT_EQ(draws[i], MeshComponents::get_draw_call(seen, i < 2 ? i : 2));
    EXPECT_EQ(keys[i], 144u) << "squared distance from (0, 0, 10) to (0, 0, -2)";
  }

  const Ref entity = MeshComponents::get_entity(seen);
  const glm::mat4 world =
      Components::NodeManager::get_world_matrix(Components::EntityManager::get_node(entity));
  MeshComponents::VertexData vertex_data;
  // The instance data is copied out into the struct rather than read through a cast pointer.
  std::memcpy(&vertex_data, DrawCalls::get_vertex_data(draws[0]), sizeof(vertex_data));
  EXPECT_EQ(vertex_data.world, world);
  // Compared element by element within 1e-5 rather than exactly.
  const glm::mat4 expected = view.view_projection * world;
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r)
      EXPECT_NEAR(vertex_data.world_view_projection[c][r], expected[c][r], 1e-5f);
  MeshComponents::FragmentData red, green;
  std::memcpy(&red, DrawCalls::get_fragment_data(draws[0]), sizeof(red));
  std::memcpy(&green, DrawCalls::get_fragment_data(draws[1]), sizeof(green));
  EXPECT_EQ(red.color, glm::vec4(0.5f, 0.5f, 0.25f, 1.0f)) << "Kd (1, 0.5, 0.25) times the tint";
  // mc_twice's Kd of (0, 1, 0) times the tint (0.5, 1, 1, 1) leaves the green unchanged.
  EXPECT_EQ(green.color, glm::vec4(0.0f, 1.0f, 0.0f, 1.0f));
  // The same id that picking uses for the entity.
  EXPECT_EQ(red.owner_id, Renderer::Picking::owner_id(entity));
}

// The cube, eight units wide at the origin, seen by the fallback camera at (0, 24, 48): the
// centre pixel shows its front face.
TEST_F(MeshComponentDrawTest, DrawsIntoTheGBuffer)
{
  const Ref component = make_cube(glm::vec3(0.0f), glm::vec3(8.0f));
  // Set before the frame so that the frame's instance data carries the bias.
  MeshComponents::set_parameter_bias(component, glm::vec4(0.25f));
  ::Lumbra::Test::render_frame(0.016f);
  // The frame has to finish before its images are copied and its instance data is read.
  Renderer::RenderSystem::wait_idle();
  // The id the frame's instance data carried.
  MeshComponents::FragmentData drawn;
  std::memcpy(&drawn, DrawCalls::get_fragment_data(MeshComponents::get_draw_call(component, 0)),
              sizeof(drawn));
  EXPECT_EQ(drawn.parameter_bias, glm::vec4(0.25f));

  const glm::uvec2 size = Renderer::RenderSystem::get_render_size(Renderer::RenderSize::Full);
  // Copies one texel of the named image into a host buffer through an immediate submission and
  // returns its bytes. The image has to be in TransferSrc, which is where the renderer config
  // leaves it.
  const auto texel = [&size](const char* image_name, u32 bytes_per_texel, glm::uvec2 at)
  {
    const Ref image = Renderer::ResourcesImage::find(Name(image_name));
    ReadbackBuffer readback(bytes_per_texel);
    const VkCommandBuffer command_buffer = Renderer::RenderSystem::begin_immediate_submission();
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageOffset = {i32(at.x), i32(at.y), 0};
    region.imageExtent = {1, 1, 1};
    vkCmdCopyImageToBuffer(command_buffer, Renderer::ResourcesImage::get_image(image),
                           VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.handle(), 1, &region);
    Renderer::RenderSystem::end_immediate_submission();
    return readback.bytes();
  };
  // Splits the 8 bytes of an R16G16B16A16Float texel into four half floats.
  const auto half4 = [](const std::vector<u8>& bytes)
  {
    u16 h[4];
    std::memcpy(h, bytes.data(), 8);
    return glm::vec4(glm::unpackHalf1x16(h[0]), glm::unpackHalf1x16(h[1]), glm::unpackHalf1x16(h[2]),
                     glm::unpackHalf1x16(h[3]));
  };
  const glm::uvec2 centre = size / 2u;
  const glm::vec4 albedo = half4(texel("GBufferAlbedo", 8, centre));
  // mc_red's Kd times the tint gives (0.5, 0.5, 0.25), which shows the centre pixel is the red
  // front face.
  EXPECT_NEAR(albedo.r, 0.5f, 1e-3f);
  EXPECT_NEAR(albedo.g, 0.5f, 1e-3f);
  EXPECT_NEAR(albedo.b, 0.25f, 1e-3f);
  EXPECT_EQ(albedo.a, 0.0f) << "meshes emit nothing";
  const glm::vec4 normal = half4(texel("GBufferNormal", 8, centre));
  // The front face points along +z, toward the camera.
  EXPECT_NEAR(normal.z, 1.0f, 1e-3f);
  EXPECT_EQ(normal.w, 2.0f) << "1 + roughness: meshes are fully rough";
  u32 id = 0;
  // GBufferId is R32UInt, so one texel is 4 bytes.
  std::memcpy(&id, texel("GBufferId", 4, centre).data(), 4);
  EXPECT_EQ(id, drawn.owner_id);
  // A corner shows the clear values: nothing was drawn there.
  EXPECT_EQ(half4(texel("GBufferNormal", 8, glm::uvec2(0, 0))).w, 0.0f);
}
} // namespace
} // namespace Lumbra::Test
