// The ".vox" reader: a checked walk over the chunks of a MagicaVoxel file. Every length in the
// file is outside input: a count or size is compared with the bytes its chunk really holds before
// anything is read or allocated, and all offset arithmetic is done in 64 bits.
//
// Choices the format leaves open:
// - A voxel whose coordinates lie outside its model's size is skipped (one warning per model);
//   the rest of the model is kept, since editors that shrink a model have been seen to leave
//   such voxels behind.
// - A malformed number in a dictionary, an unusable model size, a SIZE without its XYZI or a
//   scene graph that is not a forest refuses the whole file: model ids and node ids would
//   otherwise no longer match what the rest of the file says.
// - A rotation byte that is no signed permutation is warned about and read as the identity.
#include "core/voxels/vox_reader.h"

#include "core/file_system.h"
#include "core/log.h"

#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <glm/gtc/quaternion.hpp>
#include <glm/mat3x3.hpp>
#include <string_view>

namespace Lumbra::Core::Voxels
{
namespace
{
constexpr u32 min_version = 150;
constexpr u32 chunk_header_bytes = 12;

constexpr u32 chunk_id(const char (&id)[5])
{
  return u32(u8(id[0])) | (u32(u8(id[1])) << 8) | (u32(u8(id[2])) << 16) | (u32(u8(id[3])) << 24);
}

u32 load_u32(const u8* bytes)
{
  return u32(bytes[0]) | (u32(bytes[1]) << 8) | (u32(bytes[2]) << 16) | (u32(bytes[3]) << 24);
}

// Reads inside [position, end) of one chunk's content; any read past the end fails and sticks.
struct Cursor
{
  const u8* bytes = nullptr;
  u64 position = 0;
  u64 end = 0;
  bool ok = true;

  u64 remaining() const { return ok ? end - position : 0; }

  u32 u32_value()
  {
    if (remaining() < 4)
    {
      ok = false;
      return 0;
    }
    const u32 value = load_u32(bytes + position);
    position += 4;
    return value;
  }

  std::string_view string_value()
  {
    const u32 length = u32_value();
    if (remaining() < length)
    {
      ok = false;
      return {};
    }
    const std::string_view text(reinterpret_cast<const char*>(bytes + position), length);
    position += length;
    return text;
  }
};

struct DictionaryEntry
{
  std::string_view key;
  std::string_view value;
};

// Pairs of one dictionary; the storage is reused between dictionaries of a file.
using Dictionary = TempArray<DictionaryEntry>;

bool read_dictionary(Cursor& cursor, Dictionary& dictionary)
{
  dictionary.clear();
  const u32 count = cursor.u32_value();
  // Each pair holds at least its two length words.
  if (!cursor.ok || count > cursor.remaining() / 8)
    return false;
  dictionary.reserve(count);
  for (u32 i = 0; i < count; ++i)
  {
    const std::string_view key = cursor.string_value();
    const std::string_view value = cursor.string_value();
    if (!cursor.ok)
      return false;
    dictionary.push_back({key, value});
  }
  return true;
}

const std::string_view* find_value(const Dictionary& dictionary, std::string_view key)
{
  for (const DictionaryEntry& entry : dictionary)
    if (entry.key == key)
      return &entry.value;
  return nullptr;
}

bool parse_float(std::string_view text, float& value)
{
  while (!text.empty() && text.front() == ' ')
    text.remove_prefix(1);
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  return result.ec == std::errc() && result.ptr == text.data() + text.size() && std::isfinite(value);
}

// Three whole numbers separated by spaces ("_t"). Kept inside +-(2^31 - 1) so that the axis
// mapping can negate them.
bool parse_translation(std::string_view text, glm::ivec3& value)
{
  const char* at = text.data();
  const char* end = text.data() + text.size();
  for (int axis = 0; axis < 3; ++axis)
  {
    while (at < end && *at == ' ')
      ++at;
    i64 number = 0;
    const auto result = std::from_chars(at, end, number);
    if (result.ec != std::errc() || number < -2147483647ll || number > 2147483647ll)
      return false;
    value[axis] = static_cast<i32>(number);
    at = result.ptr;
  }
  while (at < end && *at == ' ')
    ++at;
  return at == end;
}

// File axes -> engine axes: engine (x, y, z) = (-file x, file z, file y). The map is a proper
// rotation (determinant +1), so a file rotation R becomes A * R * A^T in engine axes and a
// reflection stays a reflection.
constexpr int axis_map[3][3] = {{-1, 0, 0}, {0, 0, 1}, {0, 1, 0}};

struct RotationResult
{
  glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
  bool valid_byte = true;
  bool reflection = false;
};

// "_r": bits 0-1 the column of row 0's non-zero entry, bits 2-3 that of row 1, bits 4-6 the
// signs of rows 0-2; row 2 takes the column left over.
RotationResult rotation_from_byte(u32 byte)
{
  RotationResult result;
  const u32 column0 = byte & 3u;
  const u32 column1 = (byte >> 2) & 3u;
  if (byte > 255u || column0 > 2 || column1 > 2 || column0 == column1)
  {
    result.valid_byte = false;
    return result;
  }
  const u32 columns[3] = {column0, column1, 3u - column0 - column1};
  int file[3][3] = {};
  for (u32 row = 0; row < 3; ++row)
    file[row][columns[row]] = (byte >> (4 + row)) & 1u ? -1 : 1;

  // engine = A * file * A^T (A^T[k][j] = A[j][k]).
  int engine[3][3] = {};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k)
        for (int l = 0; l < 3; ++l)
          engine[i][j] += axis_map[i][k] * file[k][l] * axis_map[j][l];

  glm::mat3 matrix; // glm is column-major: matrix[column][row]
  for (int row = 0; row < 3; ++row)
    for (int column = 0; column < 3; ++column)
      matrix[column][row] = static_cast<float>(engine[row][column]);
  const float determinant = glm::determinant(matrix);
  glm::quat q = glm::quat_cast(matrix);
  const float length = glm::length(q);
  result.reflection = determinant < 0.0f || std::fabs(length - 1.0f) > 0.000001f;
  result.rotation = length > 0.000001f ? q / length : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
  return result;
}

class Reader
{
public:
  Reader(const u8* file_bytes, size_t file_size, u32 requested_parts, VoxContent& output,
         const char* file_name)
      : bytes(file_bytes), size(file_size), parts(requested_parts), content(output),
        source(file_name ? file_name : "")
  {
  }

  bool read()
  {
    if (size < 8 || std::memcmp(bytes, "VOX ", 4) != 0)
    {
      LB_WARNING("Invalid '.vox' file provided!");
      return false;
    }
    if (load_u32(bytes + 4) < min_version)
    {
      LB_WARNING("Invalid '.vox' file format version!");
      return false;
    }
    if (size < 20 || std::memcmp(bytes + 8, "MAIN", 4) != 0)
    {
      LB_WARNING("Failed to locate MAIN chunk in '.vox' file!");
      return false;
    }
    // MAIN's own content (empty in every known file) comes before its children.
    const u64 children_begin = 20ull + load_u32(bytes + 12);
    const u64 children_end = children_begin + load_u32(bytes + 16);
    if (children_end > size)
      return damaged("the MAIN chunk claims %llu bytes but the file holds %llu",
                     (unsigned long long)children_end, (unsigned long long)size);
    if ((parts & VoxParts::models) &&
        declared_voxel_bytes(children_begin, children_end) > max_vox_voxel_bytes)
    {
      LB_WARNING("The '.vox' file '%s' declares more than %llu MiB of voxels; it is refused.", source,
                 (unsigned long long)(max_vox_voxel_bytes >> 20));
      return false;
    }
    if (!walk(children_begin, children_end))
      return false;
    if (pending_size)
      return damaged("the last SIZE chunk has no XYZI chunk");

    if ((parts & VoxParts::palette) && !content.has_palette)
    {
      LB_WARNING("No color palette found");
      return false;
    }
    if ((parts & VoxParts::materials) && content.materials.empty())
    {
      LB_INFO("No materials found, adding default materials...");
      content.materials.assign(256, VoxMaterial{});
    }
    if ((parts & VoxParts::scene) && !check_scene())
      return false;
    return true;
  }

private:
  const u8* bytes;
  size_t size;
  u32 parts;
  VoxContent& content;
  const char* source;
  Dictionary dictionary;
  bool pending_size = false; // a SIZE was read and its XYZI must come next
  glm::u16vec3 pending_dimensions{0};

  __attribute__((format(printf, 2, 3))) bool damaged(const char* format, ...)
  {
    char reason[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(reason, sizeof(reason), format, arguments);
    va_end(arguments);
    LB_WARNING("The '.vox' file '%s' is damaged: %s.", source, reason);
    return false;
  }

  // The grid bytes the SIZE chunks ask for, summed before any grid is allocated. Damage is left
  // for the walk to report; this only has to stay inside the bytes.
  u64 declared_voxel_bytes(u64 position, u64 end) const
  {
    u64 total = 0;
    while (end - position >= chunk_header_bytes)
    {
      const u64 content_size = load_u32(bytes + position + 4);
      const u64 chunk_end = position + chunk_header_bytes + content_size + load_u32(bytes + position + 8);
      if (chunk_end > end)
        break;
      if (load_u32(bytes + position) == chunk_id("SIZE") && content_size >= 12)
      {
        const u8* dimensions = bytes + position + chunk_header_bytes;
        u64 product = 1;
        for (int axis = 0; axis < 3; ++axis)
        {
          const u32 edge = load_u32(dimensions + 4 * axis);
          product *= edge <= max_vox_model_size ? edge : 0;
        }
        total += product;
      }
      position = chunk_end;
    }
    return total;
  }

  bool walk(u64 position, u64 end)
  {
    while (position < end)
    {
      if (end - position < chunk_header_bytes)
        return damaged("%llu stray bytes at offset %llu", (unsigned long long)(end - position),
                       (unsigned long long)position);
      const u32 id = load_u32(bytes + position);
      const u64 content_size = load_u32(bytes + position + 4);
      const u64 children_size = load_u32(bytes + position + 8);
      const u64 content_begin = position + chunk_header_bytes;
      const u64 chunk_end = content_begin + content_size + children_size;
      if (chunk_end > end)
        return damaged("a chunk at offset %llu is larger than its parent", (unsigned long long)position);
      Cursor cursor{bytes, content_begin, content_begin + content_size};

      if (pending_size && id != chunk_id("XYZI"))
        return damaged("the SIZE chunk before offset %llu is not followed by an XYZI chunk",
                       (unsigned long long)position);
      bool ok = true;
      switch (id)
      {
      case chunk_id("SIZE"):
        ok = read_size(cursor);
        break;
      case chunk_id("XYZI"):
        ok = read_voxels(cursor);
        break;
      case chunk_id("RGBA"):
        if (parts & VoxParts::palette)
          ok = read_palette(cursor);
        break;
      case chunk_id("MATL"):
        if (parts & VoxParts::materials)
          ok = read_material(cursor);
        break;
      case chunk_id("nTRN"):
        if (parts & VoxParts::scene)
          ok = read_transform_node(cursor);
        break;
      case chunk_id("nGRP"):
        if (parts & VoxParts::scene)
          ok = read_group_node(cursor);
        break;
      case chunk_id("nSHP"):
        if (parts & VoxParts::scene)
          ok = read_shape_node(cursor);
        break;
      default:
        break; // PACK, LAYR, rOBJ, rCAM, NOTE, IMAP and whatever comes later
      }
      if (!ok)
        return false;
      position = chunk_end;
    }
    return true;
  }

  // Model sizes are read whatever the parts: model ids count SIZE chunks, and the scene import
  // needs each model's size to place it by its centre.
  bool read_size(Cursor& cursor)
  {
    const u32 x = cursor.u32_value();
    const u32 y = cursor.u32_value();
    const u32 z = cursor.u32_value();
    if (!cursor.ok)
      return damaged("a SIZE chunk holds fewer than 12 bytes");
    if (x == 0 || y == 0 || z == 0 || x > max_vox_model_size || y > max_vox_model_size ||
        z > max_vox_model_size)
    {
      LB_WARNING("The '.vox' file '%s' holds a model of %u x %u x %u voxels; every edge must be 1 to %u.",
                 source, x, y, z, max_vox_model_size);
      return false;
    }
    // Engine axes: file z is up.
    pending_dimensions = glm::u16vec3(x, z, y);
    pending_size = true;
    return true;
  }

  bool read_voxels(Cursor& cursor)
  {
    if (!pending_size)
      return damaged("an XYZI chunk has no SIZE chunk before it");
    pending_size = false;
    const glm::u16vec3 dimensions = pending_dimensions;
    content.model_dimensions.push_back(dimensions);
    if (!(parts & VoxParts::models))
      return true;

    const u32 count = cursor.u32_value();
    if (!cursor.ok || count > cursor.remaining() / 4)
      return damaged("an XYZI chunk lists more voxels than it holds");
    const u64 grid_bytes = u64(dimensions.x) * dimensions.y * dimensions.z;
    VoxModel& model = content.models.emplace_back();
    model.dimensions = dimensions;
    model.voxels.assign(grid_bytes, 0);
    // File (x, y, z) sits at engine (X - 1 - x, z, y) with X = file x size, Y = file z size.
    const u32 size_x = dimensions.x, size_y = dimensions.y, size_z = dimensions.z;
    u32 outside = 0;
    const u8* voxel = bytes + cursor.position;
    for (u32 i = 0; i < count; ++i, voxel += 4)
    {
      const u32 x = voxel[0], y = voxel[1], z = voxel[2];
      if (x >= size_x || z >= size_y || y >= size_z)
      {
        ++outside;
        continue;
      }
      model.voxels[(size_x - 1 - x) + size_x * (z + size_y * size_t(y))] = voxel[3];
    }
    if (outside)
      LB_WARNING("The '.vox' file '%s' places %u voxels of model %u outside the model; they are skipped.",
                 source, outside, static_cast<u32>(content.models.size() - 1));
    return true;
  }

  bool read_palette(Cursor& cursor)
  {
    if (cursor.remaining() < 256 * 4)
      return damaged("an RGBA chunk holds fewer than 1024 bytes");
    const u8* rgba = bytes + cursor.position;
    for (u32 i = 0; i < 256; ++i, rgba += 4)
      content.palette[i] = (u32(rgba[3]) << 24) | (u32(rgba[0]) << 16) | (u32(rgba[1]) << 8) | u32(rgba[2]);
    content.has_palette = true;
    return true;
  }

  // A value that is present must be a finite number; false (warned) when it is not.
  bool optional_number(std::string_view key, float& value)
  {
    const std::string_view* text = find_value(dictionary, key);
    if (!text)
      return true;
    if (parse_float(*text, value))
      return true;
    return damaged("the material value %.*s = \"%.*s\" is not a finite number", int(key.size()), key.data(),
                   int(text->size() > 64 ? 64 : text->size()), text->data());
  }

  bool read_material(Cursor& cursor)
  {
    cursor.u32_value(); // the material id: materials are taken in file order
    if (!read_dictionary(cursor, dictionary))
      return damaged("a MATL chunk's dictionary does not fit in the chunk");

    VoxMaterial material;
    const std::string_view* type = find_value(dictionary, "_type");
    if (type && *type == "_emit")
    {
      material.emission = 1.0f;
      float flux = 0.0f;
      if (!optional_number("_emit", material.emission) || !optional_number("_flux", flux))
        return false;
      material.emission *= std::exp2(2.0f * flux);
      if (!std::isfinite(material.emission))
        return damaged("a material's emission is not a finite number");
    }
    else if (type && *type == "_metal")
    {
      material.metalness = 0.0f;
      material.roughness = 0.0f;
      if (!optional_number("_metal", material.metalness) || !optional_number("_rough", material.roughness))
        return false;
    }
    else if (type && *type == "_glass")
    {
      material.metalness = 1.0f;
      material.roughness = 0.0f;
      float transparency = 0.0f;
      if (!optional_number("_rough", material.roughness) || !optional_number("_trans", transparency))
        return false;
      material.transparent = transparency > 1.1920929e-07f;
    }
    content.materials.push_back(material);
    return true;
  }

  bool read_transform_node(Cursor& cursor)
  {
    VoxSceneNode node;
    node.type = VoxNodeType::transform;
    node.id = cursor.u32_value();
    if (!read_dictionary(cursor, dictionary))
      return damaged("an nTRN chunk's dictionary does not fit in the chunk");
    if (const std::string_view* name = find_value(dictionary, "_name"))
      node.name.assign(name->data(), name->size());
    const u32 child = cursor.u32_value();
    cursor.u32_value(); // reserved
    cursor.u32_value(); // layer
    const u32 frames = cursor.u32_value();
    // Each frame is at least its dictionary's pair count.
    if (!cursor.ok || frames > cursor.remaining() / 4)
      return damaged("an nTRN chunk lists more frames than it holds");
    node.children.push_back(child);
    // Only the first frame places the node; later frames animate it in the editor that wrote it.
    for (u32 frame = 0; frame < frames; ++frame)
    {
      if (!read_dictionary(cursor, dictionary))
        return damaged("an nTRN frame dictionary does not fit in the chunk");
      if (frame != 0)
        continue;
      if (const std::string_view* text = find_value(dictionary, "_t"))
      {
        glm::ivec3 t;
        if (!parse_translation(*text, t))
          return damaged("node %u has the translation \"%.*s\"", node.id,
                         int(text->size() > 64 ? 64 : text->size()), text->data());
        node.translation = glm::ivec3(-t.x, t.z, t.y);
      }
      if (const std::string_view* text = find_value(dictionary, "_r"))
      {
        u32 byte = 256;
        const auto result = std::from_chars(text->data(), text->data() + text->size(), byte);
        if (result.ec != std::errc() || result.ptr != text->data() + text->size())
          byte = 256;
        const RotationResult rotation = rotation_from_byte(byte);
        if (!rotation.valid_byte)
          LB_WARNING("The '.vox' file '%s' gives node %u the rotation \"%.*s\", which is no rotation; it is "
                     "ignored.",
                     source, node.id, int(text->size() > 16 ? 16 : text->size()), text->data());
        else if (rotation.reflection)
          LB_WARNING("Invalid transform detected during VOX import. Flipping is not supported!");
        node.rotation = rotation.rotation;
      }
    }
    content.nodes.push_back(std::move(node));
    return true;
  }

  bool read_group_node(Cursor& cursor)
  {
    VoxSceneNode node;
    node.type = VoxNodeType::group;
    node.id = cursor.u32_value();
    if (!read_dictionary(cursor, dictionary))
      return damaged("an nGRP chunk's dictionary does not fit in the chunk");
    const u32 count = cursor.u32_value();
    if (!cursor.ok || count > cursor.remaining() / 4)
      return damaged("an nGRP chunk lists more children than it holds");
    node.children.reserve(count);
    for (u32 i = 0; i < count; ++i)
      node.children.push_back(cursor.u32_value());
    content.nodes.push_back(std::move(node));
    return true;
  }

  bool read_shape_node(Cursor& cursor)
  {
    VoxSceneNode node;
    node.type = VoxNodeType::shape;
    node.id = cursor.u32_value();
    if (!read_dictionary(cursor, dictionary))
      return damaged("an nSHP chunk's dictionary does not fit in the chunk");
    const u32 count = cursor.u32_value();
    // Each model is its id and at least a dictionary's pair count.
    if (!cursor.ok || count == 0 || count > cursor.remaining() / 8)
      return damaged("an nSHP chunk lists %u models", count);
    node.model_id = cursor.u32_value();
    for (u32 i = 0; i < count; ++i)
    {
      if (i > 0)
        cursor.u32_value();
      if (!read_dictionary(cursor, dictionary))
        return damaged("an nSHP model dictionary does not fit in the chunk");
    }
    content.nodes.push_back(std::move(node));
    return true;
  }

  // Ids resolve, every node has at most one parent, every node is reachable from a root (so no
  // cycles), shape nodes name existing models. A forest keeps flattening linear in the file size:
  // a shared subtree could otherwise be instanced an exponential number of times.
  bool check_scene()
  {
    const u32 count = static_cast<u32>(content.nodes.size());
    HashMap<u32, u32> index_of;
    index_of.reserve(count);
    for (u32 i = 0; i < count; ++i)
    {
      if (!index_of.emplace(content.nodes[i].id, i).second)
        return bad_scene("node id %u is used twice", content.nodes[i].id);
    }
    Array<u32> parents(count, 0);
    for (const VoxSceneNode& node : content.nodes)
    {
      if (node.type == VoxNodeType::shape && node.model_id >= content.model_dimensions.size())
        return bad_scene("shape node %u shows model %u of %u", node.id, node.model_id,
                         static_cast<u32>(content.model_dimensions.size()));
      for (u32 child : node.children)
      {
        const auto found = index_of.find(child);
        if (found == index_of.end())
          return bad_scene("node %u names the missing child %u", node.id, child);
        if (++parents[found->second] > 1)
          return bad_scene("node %u has more than one parent", child);
      }
    }
    Array<u32> stack;
    Array<u8> reached(count, 0);
    for (u32 i = 0; i < count; ++i)
      if (parents[i] == 0)
        stack.push_back(i);
    u32 reached_count = 0;
    while (!stack.empty())
    {
      const u32 i = stack.back();
      stack.pop_back();
      reached[i] = 1;
      ++reached_count;
      for (u32 child : content.nodes[i].children)
        stack.push_back(index_of[child]);
    }
    if (reached_count != count)
      return bad_scene("%u nodes form a cycle", count - reached_count);
    return true;
  }

  __attribute__((format(printf, 2, 3))) bool bad_scene(const char* format, ...)
  {
    char reason[256];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(reason, sizeof(reason), format, arguments);
    va_end(arguments);
    LB_WARNING("The scene graph of the '.vox' file '%s' is unusable: %s.", source, reason);
    return false;
  }
};

void clear(VoxContent& content)
{
  content.models.clear();
  std::memset(content.palette, 0, sizeof(content.palette));
  content.has_palette = false;
  content.materials.clear();
  content.nodes.clear();
  content.model_dimensions.clear();
}
} // namespace

bool read_vox_bytes(const u8* bytes, size_t size, u32 parts, VoxContent& content, const char* source)
{
  clear(content);
  if (!bytes)
    size = 0;
  Reader reader(bytes, size, parts, content, source);
  if (reader.read())
    return true;
  clear(content);
  return false;
}

bool read_vox(const char* path, u32 parts, VoxContent& content)
{
  Array<u8> bytes;
  if (!path || !read_file(path, bytes, SourceFlags::resources | SourceFlags::plain_path))
  {
    clear(content);
    LB_WARNING("Failed to locate '.vox' file!");
    return false;
  }
  return read_vox_bytes(bytes.data(), bytes.size(), parts, content, path);
}
} // namespace Lumbra::Core::Voxels
