// Mesh resources: reading ".obj" files and their ".mtl" libraries through the data sources,
// checking what the files claim, building the "Mesh" vertices (with normals computed where the
// file has none), the per-material sub-meshes and the GPU buffers.
//
// tinyobjloader parses the text; everything it hands back is checked here before use, because
// the library leaves indices unchecked (a face may name vertices the file never declared) and
// reads malformed numbers as 0. Faces are triangulated here, after the check, so the library's
// own triangulation never walks unchecked indices.
#include "renderer/src/resources_mesh.h"

#include "core/component_storage.h"
#include "core/file_system.h"
#include "core/finite.h"
#include "core/log.h"
#include "core/resource_registry.h"
#include "renderer/src/resources_buffer.h"

#include <tiny_obj_loader.h>

#include <glm/geometric.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Lumbra::Renderer::ResourcesMesh
{
namespace
{
using Core::Array;
using Core::Name;
using Core::Ref;

// The resource type name is used both when the storage is registered in init and when it is
// unregistered in shutdown, so the two always match.
Name type_name()
{
  return LB_NAME("Mesh");
}

// Everything a mesh keeps besides its storage fields (index: the mesh's slot).
struct MeshData
{
  // Both buffer refs stay invalid when the buffer manager is not initialised at load time; release
  // only destroys refs that are valid.
  Ref vertex_buffer;
  Ref index_buffer;
  MeshBounds bounds;
  // Sub-meshes index into `indices`; each covers one contiguous range, in the order their
  // materials first appeared in the file.
  Array<SubMesh> sub_meshes;
  Array<MeshVertex> vertices;
  Array<u32> indices;
};

// The storage holds the per-object fields (name, data source). `meshes` holds everything else,
// indexed by the object's slot.
struct State
{
  bool initialized = false;
  Core::ComponentStorage storage;
  u32 name_field = 0;
  u32 data_source_field = 0;
  // Grown to the storage capacity in load, so every slot the storage hands out has an entry.
  Array<MeshData> meshes; // per slot
} state;

u32 storage_num_active()
{
  return state.initialized ? Core::active_count(state.storage) : 0;
}

// The type id check keeps refs of other resource types away from this storage's liveness lookup.
bool live(Ref mesh)
{
  return state.initialized && mesh.valid() && mesh.type_id() == state.storage.type_id &&
         Core::is_live(state.storage, mesh);
}

// A dense ref counts positions in the active list rather than slots, so it is turned into the
// handle stored at that position first.
u32 slot_of(Ref mesh)
{
  return mesh.is_dense() ? Core::handle_at(state.storage, mesh.index()).index() : mesh.index();
}

MeshData* data_of(Ref mesh)
{
  return live(mesh) ? &state.meshes[slot_of(mesh)] : nullptr;
}

// "media/meshes/rocks/granite.obj" -> "granite".
std::string stem_of(std::string_view path)
{
  // The name stops at the first dot after the folder, so "rocks/granite.high.obj" also gives
  // "granite"; a path such as "meshes/.obj" gives an empty name, which load refuses.
  const size_t slash = path.find_last_of("/\\");
  if (slash != std::string_view::npos)
    path.remove_prefix(slash + 1);
  const size_t dot = path.find('.');
  return std::string(path.substr(0, dot));
}

std::string folder_of(std::string_view path)
{
  // The trailing slash is kept so that `folder + file` joins directly; a path with no folder gives
  // an empty string.
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

// ---- Parsing ----

// The library reads a number it does not understand ("nan", "1.0.0", "x") as 0 and says nothing,
// so the coordinates are checked before it sees them: every value of a "v", "vn" or "vt" line has
// to be a finite float.
bool check_numbers(const char* mesh, std::string_view text)
{
  // Line numbers start at 1 and are only used in the warning.
  u32 line_number = 0;
  size_t start = 0;
  while (start < text.size())
  {
    size_t end = text.find('\n', start);
    // A last line without a newline ends at the end of the text.
    if (end == std::string_view::npos)
      end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++line_number;

    // '\r' counts as space, so files with CRLF line ends check the same as LF files.
    const auto skip_space = [&line]()
    {
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\r'))
        line.remove_prefix(1);
    };
    skip_space();
    size_t keyword_end = 0;
    while (keyword_end < line.size() && line[keyword_end] != ' ' && line[keyword_end] != '\t')
      ++keyword_end;
    const std::string_view keyword = line.substr(0, keyword_end);
    // Face, group and material lines are left to the library and checked after parsing.
    if (keyword != "v" && keyword != "vn" && keyword != "vt")
      continue;
    line.remove_prefix(keyword_end);
    for (skip_space(); !line.empty(); skip_space())
    {
      size_t token_end = 0;
      while (token_end < line.size() && line[token_end] != ' ' && line[token_end] != '\t' &&
             line[token_end] != '\r')
        ++token_end;
      std::string_view token = line.substr(0, token_end);
      line.remove_prefix(token_end);
      // std::from_chars does not accept a leading '+', so it is stripped here, making "+1.5"
      // valid.
      if (!token.empty() && token.front() == '+')
        token.remove_prefix(1);
      float value = 0.0f;
      // from_chars accepts "nan" and "inf", so isfinite rejects those. "1.0.0" parses only up to
      // the second dot, so the end-pointer check rejects it.
      const auto [parsed_end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
      if (error != std::errc() || parsed_end != token.data() + token.size() || !std::isfinite(value))
      {
        // At most 32 characters of the bad token are printed, which keeps a huge token out of the
        // log.
        LB_WARNING("Mesh '%s': line %u holds '%.*s', which is not a finite number; mesh skipped.", mesh,
                   line_number, static_cast<int>(std::min<size_t>(token.size(), 32)), token.data());
        return false;
      }
    }
  }
  return true;
}

// Reads the material libraries an ".obj" names from its own folder, through the data sources,
// never from a path of the file's choosing.
class DataSourceMaterialReader final : public tinyobj::MaterialReader
{
public:
  DataSourceMaterialReader(const char* mesh, std::string mesh_folder)
      : mesh_name(mesh), folder(std::move(mesh_folder))
  {
  }

  // Called by the library for each material library the ".obj" names. The file name is checked
  // alone and again after being joined to the mesh's folder, and any backslash is refused.
  bool operator()(const std::string& file, std::vector<tinyobj::material_t>* materials,
                  std::map<std::string, int>* material_map, std::string* warn, std::string* err) override
  {
    const std::string path = folder + file;
    if (!Core::is_safe_data_path(file.c_str()) || file.find('\\') != std::string::npos ||
        !Core::is_safe_data_path(path.c_str()))
    {
      LB_WARNING("Mesh '%s': refused the material library '%s', which leaves the data folder.", mesh_name,
                 file.c_str());
      // parse rejects the mesh when this is set, whatever LoadObj itself returned.
      failed = true;
      return false;
    }
    Array<u8> bytes;
    if (!Core::read_file(path.c_str(), bytes, Core::SourceFlags::resources))
    {
      LB_WARNING("Mesh '%s': material library '%s' not found.", mesh_name, path.c_str());
      failed = true;
      return false;
    }
    // The bytes are copied into a string so the library can read them as a stream.
    std::istringstream stream(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // LoadMtl reports problems only through `warn` and `err`, which parse logs and checks.
    tinyobj::LoadMtl(material_map, materials, &stream, warn, err);
    return true;
  }

  bool failed = false;

private:
  const char* mesh_name;
  std::string folder;
};

// One corner of a triangle before vertices are merged.
struct Corner
{
  u32 position = 0;
  // -1 means the corner has no texture coordinate, the same convention the library uses for its
  // indices.
  i32 texcoord = -1;
  glm::vec3 normal{0.0f}; // from the file or the face; zero when the smooth sum decides
  // ~0u marks a corner whose normal is already final; any other value is filled in from the
  // normalised smooth sum when vertices are built.
  u32 smooth = ~0u;       // index into the smooth normal sums, or ~0u
};

// One bucket per material id, including -1 for faces without a valid material; each bucket becomes
// one sub-mesh.
struct Bucket
{
  i32 material = -1;
  Array<Corner> corners; // three per triangle
};

struct ParsedMesh
{
  Array<MeshVertex> vertices;
  Array<u32> indices;
  Array<SubMesh> sub_meshes;
  MeshBounds bounds;
};

struct VertexHash
{
  // Folds the first eight 32-bit words of the vertex in turn, xor then multiply, into a 64-bit
  // hash.
  size_t operator()(const MeshVertex& vertex) const noexcept
  {
    u32 words[8];
    std::memcpy(words, &vertex, sizeof(words));
    u64 hash = 1469598103934665603ull;
    for (u32 word : words)
      hash = (hash ^ word) * 1099511628211ull;
    return static_cast<size_t>(hash);
  }
};
struct VertexEqual
{
  // The comparison is bitwise, so 0.0 and -0.0 make two separate vertices.
  bool operator()(const MeshVertex& a, const MeshVertex& b) const noexcept
  {
    return std::memcmp(&a, &b, sizeof(MeshVertex)) == 0;
  }
};

void log_library_messages(const char* mesh, const std::string& messages)
{
  // Each non-empty line of the library's message text becomes one warning.
  std::istringstream lines(messages);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty())
      LB_WARNING("Mesh '%s': %s", mesh, line.c_str());
}

// Newell's normal of a polygon: its length is twice the area, so sums weight faces by area.
glm::vec3 polygon_normal(const tinyobj::attrib_t& attrib, const tinyobj::index_t* corners, u32 count)
{
  // Each edge from a to b adds its cross-product terms. For the square
  // (0,0,0),(1,0,0),(1,1,0),(0,1,0) only the edge from (1,1,0) to (0,1,0) adds to z, by
  // (1-0)*(1+1) = 2, which is twice the area of 1. The normal points +z for counter-clockwise
  // corners.
  glm::vec3 normal(0.0f);
  for (u32 i = 0; i < count; ++i)
  {
    const float* a = &attrib.vertices[3 * size_t(corners[i].vertex_index)];
    const float* b = &attrib.vertices[3 * size_t(corners[(i + 1) % count].vertex_index)];
    normal.x += (a[1] - b[1]) * (a[2] + b[2]);
    normal.y += (a[2] - b[2]) * (a[0] + b[0]);
    normal.z += (a[0] - b[0]) * (a[1] + b[1]);
  }
  return normal;
}

glm::vec3 unit_or_up(const glm::vec3& v)
{
  const float length = glm::length(v);
  // Degenerate faces (zero, tiny or non-finite length) get +Y instead of a NaN from dividing by
  // zero.
  return length > 1e-20f && std::isfinite(length) ? v / length : glm::vec3(0.0f, 1.0f, 0.0f);
}

bool parse(const char* mesh, const char* path, std::string_view text, ParsedMesh& out)
{
  // The text is checked before the library sees it, since the library would turn bad numbers into
  // 0.
  if (!check_numbers(mesh, text))
    return false;

  tinyobj::attrib_t attrib;
  std::vector<tinyobj::shape_t> shapes;
  std::vector<tinyobj::material_t> materials;
  std::string warnings;
  std::string errors;
  // Material libraries are looked up in the folder of the mesh's path.
  DataSourceMaterialReader reader(mesh, folder_of(path));
  std::istringstream stream{std::string(text)};
  const bool parsed =
      tinyobj::LoadObj(&attrib, &shapes, &materials, &warnings, &errors, &stream, &reader, false, false);
  log_library_messages(mesh, warnings);
  // Errors count even when LoadObj reports success.
  if (!parsed || !errors.empty())
  {
    log_library_messages(mesh, errors);
    LB_WARNING("Mesh '%s' could not be parsed; mesh skipped.", mesh);
    return false;
  }
  if (reader.failed)
  {
    LB_WARNING("Mesh '%s' misses a material library; mesh skipped.", mesh);
    return false;
  }

  const size_t position_count = attrib.vertices.size() / 3;
  const size_t normal_count = attrib.normals.size() / 3;
  const size_t texcoord_count = attrib.texcoords.size() / 2;
  // A second check on the values the library stored, since they are indexed directly below.
  for (float value : attrib.vertices)
    if (!std::isfinite(value))
    {
      LB_WARNING("Mesh '%s' has a position that is not finite; mesh skipped.", mesh);
      return false;
    }

  Array<Bucket> buckets;
  Array<glm::vec3> smooth_sums;
  // (position, smoothing group) -> smooth sum; groups are shared across the whole file.
  std::map<std::pair<u32, u32>, u32> smooth_lookup;
  // Total triangle corners so far, checked against max_indices face by face, before anything for
  // that face is stored.
  size_t corner_total = 0;
  u32 face_number = 0;

  for (const tinyobj::shape_t& shape : shapes)
  {
    const tinyobj::mesh_t& faces = shape.mesh;
    size_t offset = 0;
    // The face number runs across all shapes, so warnings count faces through the whole file.
    for (size_t f = 0; f < faces.num_face_vertices.size(); ++f, ++face_number)
    {
      const u32 count = faces.num_face_vertices[f];
      // Keeps the corner pointer inside the index list when the per-face counts and the indices
      // disagree.
      if (offset + count > faces.indices.size())
      {
        LB_WARNING("Mesh '%s': face %u has more corners than the file lists; mesh skipped.", mesh,
                   face_number);
        return false;
      }
      const tinyobj::index_t* corners = &faces.indices[offset];
      offset += count;
      // Faces with fewer than three corners are dropped, but their corners are still consumed so
      // the next face starts at the right place.
      if (count < 3)
        continue;
      for (u32 c = 0; c < count; ++c)
      {
        const tinyobj::index_t& corner = corners[c];
        // Every index is checked before any is used. Normal and texture indices may be -1
        // (absent); a position index must always exist.
        if (corner.vertex_index < 0 || size_t(corner.vertex_index) >= position_count ||
            corner.normal_index < -1 ||
            (corner.normal_index >= 0 && size_t(corner.normal_index) >= normal_count) ||
            corner.texcoord_index < -1 ||
            (corner.texcoord_index >= 0 && size_t(corner.texcoord_index) >= texcoord_count))
        {
          LB_WARNING("Mesh '%s': face %u refers to a vertex, normal or texture coordinate the file does not "
                     "declare; mesh skipped.",
                     mesh, face_number);
          return false;
        }
      }
      // A polygon with n corners gives n - 2 triangles, so a quad adds 6 corners.
      corner_total += 3 * size_t(count - 2);
      if (corner_total > max_indices)
      {
        LB_WARNING("Mesh '%s' has more than %u indices; mesh skipped.", mesh, max_indices);
        return false;
      }

      // A missing or out-of-range material id files the face under -1 rather than indexing
      // `materials` with it.
      const i32 material = f < faces.material_ids.size() && faces.material_ids[f] >= 0 &&
                                   size_t(faces.material_ids[f]) < materials.size()
                               ? faces.material_ids[f]
                               : -1;
      Bucket* bucket = nullptr;
      // Linear search over the buckets; the count is the number of distinct materials used.
      for (Bucket& candidate : buckets)
        if (candidate.material == material)
          bucket = &candidate;
      if (!bucket)
      {
        buckets.push_back(Bucket{material, {}});
        bucket = &buckets.back();
      }

      // The unnormalised sum feeds the smooth sums, so bigger faces weigh more; the unit normal
      // serves flat corners.
      const glm::vec3 face_sum = polygon_normal(attrib, corners, count);
      const glm::vec3 face_normal = unit_or_up(face_sum);
      // Smoothing group 0 means flat shading: corners without a file normal take the face normal.
      const u32 group = f < faces.smoothing_group_ids.size() ? faces.smoothing_group_ids[f] : 0;
      Corner built[256];
      for (u32 c = 0; c < count; ++c)
      {
        const tinyobj::index_t& corner = corners[c];
        Corner& out_corner = built[c];
        out_corner.position = u32(corner.vertex_index);
        out_corner.texcoord = corner.texcoord_index;
        if (corner.normal_index >= 0)
        {
          const float* n = &attrib.normals[3 * size_t(corner.normal_index)];
          const glm::vec3 file_normal(n[0], n[1], n[2]);
          // A file normal with a non-finite component falls back to the face normal.
          out_corner.normal = Core::all_finite(file_normal) ? unit_or_up(file_normal) : face_normal;
        }
        else if (group == 0)
          out_corner.normal = face_normal;
        else
        {
          // All faces of one smoothing group that share a position add into one sum, so their
          // corners end up with one shared normal. The same position in another group gets a
          // separate sum.
          const auto [found, added] =
              smooth_lookup.try_emplace({out_corner.position, group}, u32(smooth_sums.size()));
          if (added)
            smooth_sums.push_back(glm::vec3(0.0f));
          smooth_sums[found->second] += face_sum;
          out_corner.smooth = found->second;
        }
      }
      // A fan keeps the corner order, so the winding of the file stays.
      for (u32 c = 1; c + 1 < count; ++c)
      {
        bucket->corners.push_back(built[0]);
        bucket->corners.push_back(built[c]);
        bucket->corners.push_back(built[c + 1]);
      }
    }
    // The library counts corners in a byte: a face with more than 255 corners leaves the lists
    // out of step.
    if (offset != faces.indices.size())
    {
      LB_WARNING("Mesh '%s' has a face with more than 255 corners; mesh skipped.", mesh);
      return false;
    }
  }

  // Also reached when every face had fewer than three corners.
  if (corner_total == 0)
  {
    LB_WARNING("Mesh '%s' has no faces; mesh skipped.", mesh);
    return false;
  }

  // Sums are normalised only after every face has added to them; zero sums become +Y.
  for (glm::vec3& sum : smooth_sums)
    sum = unit_or_up(sum);

  // Maps each distinct vertex to its index, so corners identical in position, normal and uv share
  // one vertex.
  std::unordered_map<MeshVertex, u32, VertexHash, VertexEqual,
                     Core::Memory::EASTLAllocator<std::pair<const MeshVertex, u32>>>
      unique;
  out.indices.reserve(corner_total);
  // Bounds start inverted, so the first vertex sets both min and max.
  out.bounds = {glm::vec3(3.4028235e38f), glm::vec3(-3.4028235e38f)};
  for (const Bucket& bucket : buckets)
  {
    SubMesh sub_mesh;
    // Buckets are written one after another, so each sub-mesh's range starts where the previous
    // one ended.
    sub_mesh.first_index = u32(out.indices.size());
    sub_mesh.index_count = u32(bucket.corners.size());
    sub_mesh.bounds = {glm::vec3(3.4028235e38f), glm::vec3(-3.4028235e38f)};
    if (bucket.material >= 0)
    {
      const tinyobj::material_t& material = materials[size_t(bucket.material)];
      sub_mesh.material = Name(material.name.c_str());
      const glm::vec3 kd(material.diffuse[0], material.diffuse[1], material.diffuse[2]);
      // Negative diffuse components are clamped to 0; a non-finite colour becomes white.
      sub_mesh.color = Core::all_finite(kd) ? glm::max(kd, glm::vec3(0.0f)) : glm::vec3(1.0f);
    }
    for (const Corner& corner : bucket.corners)
    {
      MeshVertex vertex{};
      const float* p = &attrib.vertices[3 * size_t(corner.position)];
      vertex.position = glm::vec3(p[0], p[1], p[2]);
      vertex.normal = corner.smooth != ~0u ? smooth_sums[corner.smooth] : corner.normal;
      if (corner.texcoord >= 0)
      {
        const float* t = &attrib.texcoords[2 * size_t(corner.texcoord)];
        // OBJ puts v = 0 at the bottom of an image, Vulkan samples row 0 first.
        vertex.uv =
            std::isfinite(t[0]) && std::isfinite(t[1]) ? glm::vec2(t[0], 1.0f - t[1]) : glm::vec2(0.0f);
      }
      const auto [found, added] = unique.try_emplace(vertex, u32(out.vertices.size()));
      if (added)
      {
        // The limit is checked only when a new distinct vertex would be added; repeated corners
        // only add indices.
        if (out.vertices.size() >= max_vertices)
        {
          LB_WARNING("Mesh '%s' has more than %u vertices; mesh skipped.", mesh, max_vertices);
          return false;
        }
        out.vertices.push_back(vertex);
      }
      out.indices.push_back(found->second);
      sub_mesh.bounds.min = glm::min(sub_mesh.bounds.min, vertex.position);
      sub_mesh.bounds.max = glm::max(sub_mesh.bounds.max, vertex.position);
    }
    // The mesh bounds are the union of its sub-mesh bounds.
    out.bounds.min = glm::min(out.bounds.min, sub_mesh.bounds.min);
    out.bounds.max = glm::max(out.bounds.max, sub_mesh.bounds.max);
    out.sub_meshes.push_back(sub_mesh);
  }
  return true;
}

// ---- GPU buffers ----

void create_buffers(const char* mesh, MeshData& data)
{
  // Without the buffer manager the mesh keeps only its CPU-side arrays and its buffer refs stay
  // invalid.
  if (!ResourcesBuffer::is_initialized())
    return;
  const std::string base = std::string("Mesh ") + mesh;
  BufferDescription vertex_description;
  vertex_description.name = Name((base + " vertices").c_str());
  vertex_description.type = BufferType::Vertex;
  vertex_description.size = u32(data.vertices.size() * sizeof(MeshVertex));
  vertex_description.initial_data = data.vertices.data();

  // 16-bit indices halve the index memory whenever every vertex is addressable with them.
  const bool narrow = data.vertices.size() <= 0x10000;
  Array<u16> narrow_indices;
  if (narrow)
  {
    narrow_indices.reserve(data.indices.size());
    for (u32 index : data.indices)
      narrow_indices.push_back(static_cast<u16>(index));
  }
  BufferDescription index_description;
  index_description.name = Name((base + " indices").c_str());
  index_description.type = narrow ? BufferType::Index16 : BufferType::Index32;
  index_description.size = u32(data.indices.size() * (narrow ? sizeof(u16) : sizeof(u32)));
  index_description.initial_data =
      narrow ? static_cast<const void*>(narrow_indices.data()) : data.indices.data();

  // Both records are created first and then given GPU objects in one create_resources call.
  Ref buffers[2] = {ResourcesBuffer::create_buffer(vertex_description),
                    ResourcesBuffer::create_buffer(index_description)};
  ResourcesBuffer::create_resources(buffers, 2);
  data.vertex_buffer = buffers[0];
  data.index_buffer = buffers[1];
}

void release(MeshData& data)
{
  // The CPU arrays and bounds are dropped even when the buffer manager is gone.
  if (ResourcesBuffer::is_initialized())
  {
    if (data.vertex_buffer.valid())
      ResourcesBuffer::destroy_buffer(data.vertex_buffer);
    if (data.index_buffer.valid())
      ResourcesBuffer::destroy_buffer(data.index_buffer);
  }
  // Resets the slot, so a later mesh in this slot starts from empty data.
  data = MeshData{};
}

} // namespace

void init()
{
  // Started again (tests, a restart of the managers): the old meshes go first.
  shutdown();
  LB_INFO("Initializing Mesh Manager...");
  // The storage is registered under the type name and initialised with the type id the registry
  // returns; the id is what `live` compares refs against.
  const u8 type_id = Core::register_resource_storage(type_name(), state.storage);
  Core::init_storage(state.storage, type_name(), type_id, false);
  // Readable by name for the editor's lists, never serialised: meshes come from their files.
  state.name_field = Core::add_field(state.storage, "Name", "name", Name(), Core::FieldFlags::not_serialized);
  state.data_source_field =
      Core::add_field(state.storage, "DataSource", "name", Name(), Core::FieldFlags::not_serialized);
  state.meshes.clear();
  state.initialized = true;
}

void shutdown()
{
  if (!state.initialized)
    return;
  // Meshes are destroyed while the storage is still registered, so each destroy still finds its
  // object.
  clear();
  Core::unregister_resource_type(type_name());
  Core::Memory::free(Core::Memory::main_heap(), state.storage.block);
  state.storage = Core::ComponentStorage{};
  state.meshes = Array<MeshData>();
  state.initialized = false;
}

bool is_initialized()
{
  return state.initialized;
}

// Checks run in order: manager ready, path inside the data folder, non-empty name, name not taken,
// file readable, contents parsed. Each failure returns invalid_ref before any object exists.
Ref load(const char* path, Name data_source)
{
  if (!state.initialized)
  {
    LB_WARNING("Meshes cannot be loaded before the mesh manager is initialised.");
    return Core::invalid_ref;
  }
  if (!path || !Core::is_safe_data_path(path))
  {
    LB_WARNING("Refused to load the mesh '%s': mesh paths must stay inside the data folder.",
               path ? path : "");
    return Core::invalid_ref;
  }
  const std::string name = stem_of(path);
  if (name.empty())
  {
    LB_WARNING("Refused to load the mesh '%s': the file has no name.", path);
    return Core::invalid_ref;
  }
  // Names are unique across all data sources: a second file with the same stem is skipped and the
  // first one stays.
  if (find(Name(name.c_str())).valid())
  {
    LB_WARNING("A mesh named '%s' is already loaded; '%s' skipped.", name.c_str(), path);
    return Core::invalid_ref;
  }
  Array<u8> bytes;
  if (!Core::read_file(path, bytes, Core::SourceFlags::resources))
    return Core::invalid_ref;

  ParsedMesh parsed;
  if (!parse(name.c_str(), path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
             parsed))
    return Core::invalid_ref;

  // The object is created only after parsing succeeds, so rejected files leave no record.
  const Ref mesh = Core::create_object(state.storage, Core::invalid_ref);
  if (!mesh.valid())
    return Core::invalid_ref;
  Core::field_at<Name>(state.storage, state.name_field, mesh) = Name(name.c_str());
  Core::field_at<Name>(state.storage, state.data_source_field, mesh) = data_source;
  // The per-slot array only grows, following the storage capacity.
  if (state.meshes.size() < state.storage.capacity)
    state.meshes.resize(state.storage.capacity);
  MeshData& data = state.meshes[mesh.index()];
  data = MeshData{};
  data.bounds = parsed.bounds;
  data.sub_meshes = std::move(parsed.sub_meshes);
  data.vertices = std::move(parsed.vertices);
  data.indices = std::move(parsed.indices);
  // Buffer names are "Mesh <name> vertices" and "Mesh <name> indices".
  create_buffers(name.c_str(), data);
  return mesh;
}

// Lists ".obj" files in `folder` and in each folder list_subfolders returns for it. A null folder
// is treated as "".
u32 load_all(const char* folder)
{
  if (!state.initialized)
  {
    LB_WARNING("Meshes cannot be loaded before the mesh manager is initialised.");
    return 0;
  }
  if (!folder)
    folder = "";
  LB_INFO("Loading meshes...");
  Core::Log::indent();
  Array<Core::FileListingEntry> files;
  Core::list_files(folder, ".obj", files, Core::SourceFlags::resources);
  Array<Core::String> subfolders;
  Core::list_subfolders(folder, subfolders);
  for (const Core::String& subfolder : subfolders)
    Core::list_files(subfolder.c_str(), ".obj", files, Core::SourceFlags::resources);

  u32 loaded = 0;
  u64 triangles = 0;
  for (const Core::FileListingEntry& file : files)
  {
    // The listing matches extensions by substring ("x.obj.bak" has ".obj" in it).
    const std::string_view path(file.path.c_str(), file.path.size());
    // Only paths that really end in ".obj" are loaded.
    if (path.size() < 4 || path.substr(path.size() - 4) != ".obj")
      continue;
    LB_INFO("Parsing '%s'...", file.path.c_str());
    const Ref mesh = load(file.path.c_str(), file.data_source);
    if (!mesh.valid())
      continue;
    ++loaded;
    // Counts triangles only for meshes that loaded.
    triangles += get_index_count(mesh) / 3;
  }
  Core::Log::unindent();
  LB_INFO("Loaded %u meshes with %llu triangles...", loaded, static_cast<unsigned long long>(triangles));
  return loaded;
}

// Dead or foreign refs are ignored.
void destroy(Ref mesh)
{
  MeshData* data = data_of(mesh);
  if (!data)
    return;
  release(*data);
  Core::destroy_object(state.storage, mesh);
}

void clear()
{
  if (!state.initialized)
    return;
  // Always destroys the last active object, so the remaining positions stay valid while the loop
  // runs.
  while (Core::active_count(state.storage) > 0)
    destroy(Core::handle_at(state.storage, Core::active_count(state.storage) - 1));
}

Ref find(Name name)
{
  // An invalid name never matches, even if some object's name field is empty.
  if (!state.initialized || !name.valid())
    return Core::invalid_ref;
  return Core::find_by_name(state.storage, state.name_field, name);
}

bool is_live(Ref mesh)
{
  return live(mesh);
}
u32 get_num_active()
{
  return storage_num_active();
}
u32 get_capacity()
{
  return state.storage.capacity;
}
u8 get_type_id()
{
  return state.storage.type_id;
}
Ref get_at(u32 position)
{
  // Positions run from 0 to get_num_active() - 1; any other position gives invalid_ref.
  return state.initialized && position < Core::active_count(state.storage)
             ? Core::handle_at(state.storage, position)
             : Core::invalid_ref;
}

Name get_name(Ref mesh)
{
  return live(mesh) ? Core::field_at<Name>(state.storage, state.name_field, mesh) : Name();
}
Name get_data_source(Ref mesh)
{
  return live(mesh) ? Core::field_at<Name>(state.storage, state.data_source_field, mesh) : Name();
}
Ref get_vertex_buffer(Ref mesh)
{
  const MeshData* data = data_of(mesh);
  return data ? data->vertex_buffer : Core::invalid_ref;
}
Ref get_index_buffer(Ref mesh)
{
  const MeshData* data = data_of(mesh);
  return data ? data->index_buffer : Core::invalid_ref;
}
u32 get_vertex_count(Ref mesh)
{
  const MeshData* data = data_of(mesh);
  return data ? u32(data->vertices.size()) : 0;
}
u32 get_index_count(Ref mesh)
{
  const MeshData* data = data_of(mesh);
  return data ? u32(data->indices.size()) : 0;
}
MeshBounds get_bounds(Ref mesh)
{
  const MeshData* data = data_of(mesh);
  return data ? data->bounds : MeshBounds{};
}
u32 get_sub_mesh_count(Ref mesh)
{
  const MeshData* data = data_of(mesh);
  return data ? u32(data->sub_meshes.size()) : 0;
}
const SubMesh* get_sub_meshes(Ref mesh)
{
  const MeshData* data = data_of(mesh);
  // Null for a mesh without sub-meshes, not a pointer to an empty array.
  return data && !data->sub_meshes.empty() ? data->sub_meshes.data() : nullptr;
}
const Array<MeshVertex>* get_vertices(Ref mesh)
{
  const MeshData* data = data_of(mesh);
  return data ? &data->vertices : nullptr;
}
const Array<u32>* get_indices(Ref mesh)
{
  const MeshData* data = data_of(mesh);
  return data ? &data->indices : nullptr;
}
} // namespace Lumbra::Renderer::ResourcesMesh
