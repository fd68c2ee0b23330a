// Mesh resources: ".obj" files with their ".mtl" libraries read through the data sources into
// sub-meshes, merged vertices with computed normals, bounds and GPU buffers; hostile files; the
// folder walk; and the sample meshes that ship with the engine.
#include "renderer/src/resources_mesh.h"

#include "core/file_system.h"
#include "renderer/src/render_system.h"
#include "renderer/src/resources_buffer.h"
#include "tests/renderer/src/render_test_environment.h"
#include "tests/test_support.h"

#include <glm/geometric.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace Lumbra::Test
{
namespace
{
namespace Meshes = Renderer::ResourcesMesh;
using Renderer::MeshVertex;

// A temporary "base" data source with a mesh folder and a fresh mesh manager.
class MeshResourceTest : public ::testing::Test
{
protected:
  TempFolder folder;
  ScopedWorkingDirectory directory{folder.path()};

  void SetUp() override
  {
    std::filesystem::create_directories(folder.file("base/media/meshes"));
    Core::load_data_package("base");
    Meshes::init();
  }
  void TearDown() override { Meshes::shutdown(); }

  void write_mesh_file(const std::string& name, const std::string& text)
  {
    const std::string path = folder.file("base/media/meshes/" + name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_TRUE(write_file(path, text));
  }
};

// The whole buffer as the device holds it.
std::vector<u8> read_back(Core::Ref buffer)
{
  const u32 size = Renderer::ResourcesBuffer::get_size(buffer);
  ReadbackBuffer readback(size);
  const VkCommandBuffer command_buffer = Renderer::RenderSystem::begin_immediate_submission();
  VkBufferCopy region{0, 0, size};
  vkCmdCopyBuffer(command_buffer, Renderer::ResourcesBuffer::get_buffer(buffer), readback.handle(), 1,
                  &region);
  Renderer::RenderSystem::end_immediate_submission();
  return readback.bytes();
}

bool near(const glm::vec3& a, const glm::vec3& b)
{
  return glm::length(a - b) < 1e-5f;
}

// A quad and a triangle in "red" (the triangle after a "blue" face, so the material comes back),
// one "blue" triangle without normals or texture coordinates.
const char* two_material_obj = R"(# two materials
mtllib two.mtl
v 0 0 0
v 1 0 0
v 1 1 0
v 0 1 0
v 0 0 -2
vt 0 0
vt 1 0
vt 1 1
vt 0 1
vn 0 0 1
usemtl red
f 1/1/1 2/2/1 3/3/1 4/4/1
usemtl blue
f 1 2 5
usemtl red
f 3/3 4/4 1/1
)";
const char* two_material_mtl = "newmtl red\nKd 1 0 0\n\nnewmtl blue\nKd 0 0 1\n";

TEST_F(MeshResourceTest, BuildsSubMeshesMergedVerticesBoundsAndBuffers)
{
  LB_REQUIRE_RENDER_SYSTEM();
  write_mesh_file("two.obj", two_material_obj);
  write_mesh_file("two.mtl", two_material_mtl);
  const Core::Ref mesh = Meshes::load("media/meshes/two.obj", LB_NAME("base"));
  ASSERT_TRUE(mesh.valid());
  EXPECT_EQ(Meshes::find(LB_NAME("two")), mesh);
  EXPECT_EQ(Meshes::get_data_source(mesh), LB_NAME("base"));

  // One sub-mesh per material in order of first use; the quad is a fan of two triangles.
  ASSERT_EQ(Meshes::get_sub_mesh_count(mesh), 2u);
  const Renderer::SubMesh* sub_meshes = Meshes::get_sub_meshes(mesh);
  EXPECT_EQ(sub_meshes[0].material, LB_NAME("red"));
  EXPECT_EQ(sub_meshes[0].first_index, 0u);
  EXPECT_EQ(sub_meshes[0].index_count, 9u);
  EXPECT_TRUE(near(sub_meshes[0].color, glm::vec3(1, 0, 0)));
  EXPECT_TRUE(near(sub_meshes[0].bounds.min, glm::vec3(0, 0, 0)));
  EXPECT_TRUE(near(sub_meshes[0].bounds.max, glm::vec3(1, 1, 0)));
  EXPECT_EQ(sub_meshes[1].material, LB_NAME("blue"));
  EXPECT_EQ(sub_meshes[1].first_index, 9u);
  EXPECT_EQ(sub_meshes[1].index_count, 3u);
  EXPECT_TRUE(near(sub_meshes[1].color, glm::vec3(0, 0, 1)));
  const Renderer::MeshBounds bounds = Meshes::get_bounds(mesh);
  EXPECT_TRUE(near(bounds.min, glm::vec3(0, 0, -2)));
  EXPECT_TRUE(near(bounds.max, glm::vec3(1, 1, 0)));

  // The last red face has no normals: its flat normal equals the file's (0, 0, 1), so its corners
  // merge with the quad's. The blue face's corners differ in normal and uv: three more vertices.
  ASSERT_EQ(Meshes::get_vertex_count(mesh), 7u);
  const Core::Array<MeshVertex>& vertices = *Meshes::get_vertices(mesh);
  const Core::Array<u32>& indices = *Meshes::get_indices(mesh);
  ASSERT_EQ(indices.size(), 12u);
  const glm::vec3 expected_positions[12] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 0, 0},
                                            {1, 1, 0}, {0, 1, 0}, {1, 1, 0}, {0, 1, 0},
                                            {0, 0, 0}, {0, 0, 0}, {1, 0, 0}, {0, 0, -2}};
  for (u32 i = 0; i < 12; ++i)
    EXPECT_TRUE(near(vertices[indices[i]].position, expected_positions[i])) << "index " << i;
  const MeshVertex& corner = vertices[indices[2]];
  EXPECT_TRUE(near(corner.normal, glm::vec3(0, 0, 1)));
  EXPECT_EQ(corner.uv, glm::vec2(1.0f, 0.0f)) << "v is flipped for Vulkan's image rows";
  for (u32 i = 9; i < 12; ++i)
    EXPECT_TRUE(near(vertices[indices[i]].normal, glm::vec3(0, 1, 0))) << "blue's winding gives +y";

  // The buffers hold exactly these, with 16-bit indices.
  const Core::Ref vertex_buffer = Meshes::get_vertex_buffer(mesh);
  const Core::Ref index_buffer = Meshes::get_index_buffer(mesh);
  EXPECT_EQ(Renderer::ResourcesBuffer::get_type(vertex_buffer), Renderer::BufferType::Vertex);
  EXPECT_EQ(Renderer::ResourcesBuffer::get_type(index_buffer), Renderer::BufferType::Index16);
  const std::vector<u8> vertex_bytes = read_back(vertex_buffer);
  ASSERT_EQ(vertex_bytes.size(), 7u * sizeof(MeshVertex));
  EXPECT_EQ(std::memcmp(vertex_bytes.data(), vertices.data(), vertex_bytes.size()), 0);
  const std::vector<u8> index_bytes = read_back(index_buffer);
  ASSERT_EQ(index_bytes.size(), 12u * sizeof(u16));
  for (u32 i = 0; i < 12; ++i)
  {
    u16 index = 0;
    std::memcpy(&index, index_bytes.data() + 2 * i, 2);
    EXPECT_EQ(index, indices[i]);
  }

  // Destroying hands the buffers back.
  Meshes::destroy(mesh);
  EXPECT_FALSE(Meshes::is_live(mesh));
  EXPECT_FALSE(Renderer::ResourcesBuffer::is_live(vertex_buffer));
  EXPECT_FALSE(Renderer::ResourcesBuffer::is_live(index_buffer));
}

// Faces without normals: flat faces keep their own normal per corner, a smoothing group shares
// the area-weighted average at shared positions.
TEST_F(MeshResourceTest, ComputesFlatAndSmoothNormals)
{
  // A roof: two triangles folded along the x axis, one facing (0, 1, 1), the other (0, 1, -1).
  const std::string roof = "v 0 0 0\nv 1 0 0\nv 0 1 -1\nv 0 1 1\n";
  struct Case
  {
    const char* smoothing;
    u32 vertices;
  };
  for (const Case& c : {Case{"s off\n", 6}, Case{"s 1\n", 4}})
  {
    SCOPED_TRACE(c.smoothing);
    write_mesh_file("roof.obj", roof + c.smoothing + "f 1 2 3\nf 2 1 4\n");
    const Core::Ref mesh = Meshes::load("media/meshes/roof.obj");
    ASSERT_TRUE(mesh.valid());
    ASSERT_EQ(Meshes::get_vertex_count(mesh), c.vertices);
    const Core::Array<MeshVertex>& vertices = *Meshes::get_vertices(mesh);
    const Core::Array<u32>& indices = *Meshes::get_indices(mesh);
    const glm::vec3 first_face = glm::normalize(glm::vec3(0, 1, 1));
    const glm::vec3 second_face = glm::normalize(glm::vec3(0, 1, -1));
    for (u32 i = 0; i < 6; ++i)
    {
      const MeshVertex& vertex = vertices[indices[i]];
      const bool on_fold = vertex.position.y == 0.0f;
      const glm::vec3 expected =
          c.vertices == 4 && on_fold ? glm::vec3(0, 1, 0) : (i < 3 ? first_face : second_face);
      EXPECT_TRUE(near(vertex.normal, expected)) << "corner " << i;
    }
    Meshes::destroy(mesh);
  }
}

// Past 65536 vertices the indices need 32 bits.
TEST_F(MeshResourceTest, WideMeshesUse32BitIndices)
{
  LB_REQUIRE_RENDER_SYSTEM();
  std::string text;
  const u32 triangles = 21846; // 65538 distinct vertices
  text.reserve(triangles * 60);
  for (u32 t = 0; t < triangles; ++t)
  {
    const std::string x = std::to_string(t);
    text += "v " + x + " 0 0\nv " + x + " 1 0\nv " + x + " 0 1\nf -3 -2 -1\n";
  }
  write_mesh_file("wide.obj", text);
  const Core::Ref mesh = Meshes::load("media/meshes/wide.obj");
  ASSERT_TRUE(mesh.valid());
  EXPECT_EQ(Meshes::get_vertex_count(mesh), 3u * triangles);
  const Core::Ref index_buffer = Meshes::get_index_buffer(mesh);
  EXPECT_EQ(Renderer::ResourcesBuffer::get_type(index_buffer), Renderer::BufferType::Index32);
  EXPECT_EQ(Renderer::ResourcesBuffer::get_size(index_buffer), 3u * triangles * 4u);
  const std::vector<u8> bytes = read_back(index_buffer);
  u32 last = 0;
  std::memcpy(&last, bytes.data() + bytes.size() - 4, 4);
  EXPECT_EQ(last, 3u * triangles - 1);
}

// Malformed files are skipped with a warning that says why; nothing of them is kept.
TEST_F(MeshResourceTest, RefusesBrokenFiles)
{
  ASSERT_TRUE(write_file(folder.file("secret.mtl"), "newmtl stolen\nKd 1 1 1\n"));
  const std::string triangle = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";
  std::string many_corners = triangle + "f";
  for (u32 i = 0; i < 300; ++i)
    many_corners += " " + std::to_string(1 + i % 3);
  many_corners += "\nf 1 2 3\n";
  struct Case
  {
    const char* label;
    std::string obj;
    const char* warning;
  };
  const Case cases[] = {
      {"vertex index past the end", triangle + "f 1 2 9\n", "does not declare"},
      {"relative index before the start", triangle + "f -1 -2 -7\n", "does not declare"},
      {"normal index past the end", triangle + "vn 0 0 1\nf 1//1 2//2 3//1\n", "does not declare"},
      {"texture index past the end", triangle + "vt 0 0\nf 1/1 2/3 3/1\n", "does not declare"},
      {"zero index", triangle + "f 0 1 2\n", "could not be parsed"},
      {"missing material library", "mtllib absent.mtl\n" + triangle + "f 1 2 3\n", "not found"},
      {"library outside the data folder", "mtllib ../../../secret.mtl\n" + triangle + "f 1 2 3\n",
       "leaves the data"},
      {"absolute library path", "mtllib /etc/hostname\n" + triangle + "f 1 2 3\n", "leaves the data"},
      {"empty file", "", "no faces"},
      {"vertices only", triangle, "no faces"},
      {"not a number", "v nan 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", "not a finite number"},
      {"infinite coordinate", "v 1e999 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", "not a finite number"},
      {"malformed number", "v 0 0 0\nvn 1.0.0 0 1\nv 0 1 0\nf 1 2 3\n", "not a finite number"},
      {"binary bytes", std::string("\x01\x02\0f 1 2\xff\n\0\0v", 12), "no faces"},
      {"more corners than a byte counts", many_corners, "more than 255 corners"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.label);
    write_mesh_file("broken.obj", c.obj);
    LogMark mark;
    EXPECT_FALSE(Meshes::load("media/meshes/broken.obj").valid());
    EXPECT_TRUE(mark.warned(c.warning)) << mark.joined_warnings();
    EXPECT_EQ(Meshes::get_num_active(), 0u);
  }
  // Paths that leave the data folder are refused before anything is read.
  LogMark mark;
  EXPECT_FALSE(Meshes::load("../secret.obj").valid());
  EXPECT_FALSE(Meshes::load("/etc/passwd").valid());
  EXPECT_EQ(mark.warnings().size(), 2u) << mark.joined_warnings();
}

// The walk covers subfolders, takes only ".obj" files, names meshes by file stem and keeps the
// first of two files with the same stem.
TEST_F(MeshResourceTest, LoadAllWalksSubfoldersByStem)
{
  const std::string triangle = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
  write_mesh_file("crate.obj", triangle);
  write_mesh_file("rocks/granite.obj", triangle);
  write_mesh_file("rocks/deep/crate.obj", triangle);
  write_mesh_file("crate.obj.bak", triangle);
  write_mesh_file("readme.txt", "not a mesh");
  LogMark mark;
  EXPECT_EQ(Meshes::load_all(), 2u);
  EXPECT_TRUE(Meshes::find(LB_NAME("crate")).valid());
  EXPECT_TRUE(Meshes::find(LB_NAME("granite")).valid());
  EXPECT_EQ(Meshes::get_num_active(), 2u);
  EXPECT_TRUE(mark.warned("already loaded")) << mark.joined_warnings();
  const std::vector<std::string> lines = mark.messages(Core::Log::Kind::Info);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find("Loading meshes..."), std::string::npos) << lines.front();
  EXPECT_NE(lines.back().find("Loaded 2 meshes with 2 triangles..."), std::string::npos) << lines.back();
}

// The meshes that ship with the engine load cleanly, every sub-mesh names a material with a
// colour, and every triangle's winding agrees with its vertex normals (outward faces).
TEST(MeshResourceSampleTest, SampleMeshesLoadWithConsistentWinding)
{
  ScopedWorkingDirectory sample(LUMBRA_SAMPLE_DATA_DIR);
  Core::load_data_package("base");
  Meshes::init();
  LogMark mark;
  const u32 loaded = Meshes::load_all();
  EXPECT_TRUE(mark.warnings().empty()) << mark.joined_warnings();
  EXPECT_GE(loaded, 4u);
  for (const char* name : {"crate", "rock", "gem", "column"})
  {
    SCOPED_TRACE(name);
    const Core::Ref mesh = Meshes::find(Core::Name(name));
    ASSERT_TRUE(mesh.valid());
    for (u32 s = 0; s < Meshes::get_sub_mesh_count(mesh); ++s)
      EXPECT_TRUE(Meshes::get_sub_meshes(mesh)[s].material.valid());
    const Core::Array<MeshVertex>& vertices = *Meshes::get_vertices(mesh);
    const Core::Array<u32>& indices = *Meshes::get_indices(mesh);
    EXPECT_LE(indices.size() / 3, 500u);
    for (size_t i = 0; i < indices.size(); i += 3)
    {
      const MeshVertex& a = vertices[indices[i]];
      const MeshVertex& b = vertices[indices[i + 1]];
      const MeshVertex& c = vertices[indices[i + 2]];
      const glm::vec3 face = glm::cross(b.position - a.position, c.position - a.position);
      for (const MeshVertex* corner : {&a, &b, &c})
        EXPECT_GT(glm::dot(face, corner->normal), 0.0f) << "triangle " << i / 3;
    }
  }
  Meshes::shutdown();
}
} // namespace
} // namespace Lumbra::Test
