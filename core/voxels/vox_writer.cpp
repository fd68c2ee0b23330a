// The ".vox" writer and chunk builder. The writer is the exact inverse of the reader's axis
// mapping, so content written here and read back comes out as it went in.
#include "core/voxels/vox_writer.h"

#include "core/log.h"
#include "core/platform/files.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <glm/gtc/quaternion.hpp>
#include <glm/mat3x3.hpp>

namespace Lumbra::Core::Voxels
{
namespace
{
// File axes -> engine axes (see the reader): engine = A * file, file = A^T * engine.
constexpr int axis_map[3][3] = {{-1, 0, 0}, {0, 0, 1}, {0, 1, 0}};

void put_bytes(Array<u8>& out, const void* bytes, size_t count)
{
  const auto* begin = static_cast<const u8*>(bytes);
  out.insert(out.end(), begin, begin + count);
}

void put_id(Array<u8>& out, const char* id)
{
  char padded[4] = {' ', ' ', ' ', ' '};
  for (int i = 0; i < 4 && id[i]; ++i)
    padded[i] = id[i];
  put_bytes(out, padded, 4);
}

std::string format_float(float value)
{
  char text[32];
  std::snprintf(text, sizeof(text), "%.9g", static_cast<double>(value));
  return text;
}
} // namespace

void put_u32(Array<u8>& out, u32 value)
{
  const u8 bytes[4] = {u8(value), u8(value >> 8), u8(value >> 16), u8(value >> 24)};
  put_bytes(out, bytes, 4);
}

void put_string(Array<u8>& out, std::string_view text)
{
  put_u32(out, static_cast<u32>(text.size()));
  put_bytes(out, text.data(), text.size());
}

void put_dictionary(Array<u8>& out, const VoxDictionary& dictionary)
{
  put_u32(out, static_cast<u32>(dictionary.size()));
  for (const auto& [key, value] : dictionary)
  {
    put_string(out, key);
    put_string(out, value);
  }
}

void put_dictionary(Array<u8>& out,
                    std::initializer_list<std::pair<std::string_view, std::string_view>> pairs)
{
  put_u32(out, static_cast<u32>(pairs.size()));
  for (const auto& [key, value] : pairs)
  {
    put_string(out, key);
    put_string(out, value);
  }
}

void put_header(Array<u8>& out, u32 version)
{
  put_id(out, "VOX ");
  put_u32(out, version);
}

void put_chunk_raw(Array<u8>& out, const char* id, u32 content_size, u32 children_size,
                   const Array<u8>& content, const Array<u8>& children)
{
  put_id(out, id);
  put_u32(out, content_size);
  put_u32(out, children_size);
  put_bytes(out, content.data(), content.size());
  put_bytes(out, children.data(), children.size());
}

void put_chunk(Array<u8>& out, const char* id, const Array<u8>& content, const Array<u8>& children)
{
  put_chunk_raw(out, id, static_cast<u32>(content.size()), static_cast<u32>(children.size()), content,
                children);
}

void patch_u32(Array<u8>& bytes, size_t offset, u32 value)
{
  const u8 encoded[4] = {u8(value), u8(value >> 8), u8(value >> 16), u8(value >> 24)};
  std::memcpy(bytes.data() + offset, encoded, 4);
}

void put_file(Array<u8>& out, const Array<u8>& children, u32 version)
{
  put_header(out, version);
  put_chunk(out, "MAIN", {}, children);
}

// Normalizes the quaternion, turns it into a matrix and moves that matrix into file axes. It then
// requires a signed permutation: each row holds exactly one entry near ±1, all other entries are
// near 0, and no two rows share a column. Bits 0-1 hold row 0's column, bits 2-3 hold row 1's
// column, and bits 4-6 hold the signs of rows 0-2.
bool rotation_to_byte(const glm::quat& rotation, u8& byte)
{
  const glm::mat3 engine = glm::mat3_cast(glm::normalize(rotation)); // engine[column][row]
  // file = A^T * engine * A
  float file[3][3] = {};
  // engine[l][k] is row k, column l, so each sum is entry (i, j) of A^T·E·A, using axis_map's
  // integers as floats.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k)
        for (int l = 0; l < 3; ++l)
          file[i][j] +=
              static_cast<float>(axis_map[k][i]) * engine[l][k] * static_cast<float>(axis_map[l][j]);

  u32 columns[3] = {};
  u32 value = 0;
  u32 used = 0;
  for (u32 row = 0; row < 3; ++row)
  {
    int found = -1;
    for (u32 column = 0; column < 3; ++column)
    {
      const float entry = file[row][column];
      // The 1e-3 tolerance absorbs float error from the quaternion, so an exact quarter turn is
      // not rejected; any other entry further than 1e-3 from zero means the rotation is not axis
      // aligned.
      if (std::fabs(std::fabs(entry) - 1.0f) < 1e-3f)
      {
        if (found >= 0)
          return false;
        found = static_cast<int>(column);
        // Each row's sign has its own bit: row 0 uses bit 4, row 1 bit 5, row 2 bit 6.
        if (entry < 0.0f)
          value |= 1u << (4 + row);
      }
      else if (std::fabs(entry) > 1e-3f)
        return false;
    }
    // A row with no unit entry, or one whose column an earlier row already took, is not a
    // permutation.
    if (found < 0 || (used & (1u << found)))
      return false;
    used |= 1u << found;
    columns[row] = static_cast<u32>(found);
  }
  // Row 2's column is not stored; it is whichever column is left. Example: row 0 in column 2 and
  // row 1 negated in column 0 give 2 | 0 | 32 = 34.
  byte = static_cast<u8>(value | columns[0] | (columns[1] << 2));
  return true;
}

VoxDictionary material_dictionary(const VoxMaterial& material)
{
  VoxDictionary dictionary;
  if (material.transparent)
  {
    dictionary.push_back({"_type", "_glass"});
    dictionary.push_back({"_rough", format_float(material.roughness)});
    dictionary.push_back({"_trans", "1"});
  }
  else if (material.emission != 0.0f)
  {
    dictionary.push_back({"_type", "_emit"});
    dictionary.push_back({"_emit", format_float(material.emission)});
  }
  else if (material.metalness != 0.0f || material.roughness != 1.0f)
  {
    dictionary.push_back({"_type", "_metal"});
    dictionary.push_back({"_metal", format_float(material.metalness)});
    dictionary.push_back({"_rough", format_float(material.roughness)});
  }
  else
  {
    dictionary.push_back({"_type", "_diffuse"});
  }
  return dictionary;
}

// All chunks are built in children, in this order: SIZE/XYZI per model, nodes, RGBA, MATL. They
// are wrapped into out only at the end, so a false return leaves out unchanged.
bool write_vox(const VoxContent& content, Array<u8>& out, const VoxWriteOptions& options)
{
  Array<u8> children;
  Array<u8> chunk;

  for (size_t m = 0; m < content.models.size(); ++m)
  {
    const VoxModel& model = content.models[m];
    const u32 size_x = model.dimensions.x, size_y = model.dimensions.y, size_z = model.dimensions.z;
    // Rejects empty axes, axes larger than max_vox_model_size, and voxel arrays whose length is
    // not the product of the three sizes.
    if (size_x == 0 || size_y == 0 || size_z == 0 || size_x > max_vox_model_size ||
        size_y > max_vox_model_size || size_z > max_vox_model_size ||
        model.voxels.size() != size_t(size_x) * size_y * size_z)
    {
      LB_WARNING("Model %u of %u x %u x %u voxels cannot be written to a '.vox' file.", static_cast<u32>(m),
                 size_x, size_y, size_z);
      return false;
    }
    // Engine (X, Y, Z) is file (x, z, y).
    chunk.clear();
    put_u32(chunk, size_x);
    put_u32(chunk, size_z);
    put_u32(chunk, size_y);
    put_chunk(children, "SIZE", chunk);

    chunk.clear();
    // Placeholder for the voxel count, which comes before the voxels; it is filled in once they
    // are counted.
    put_u32(chunk, 0);
    u32 count = 0;
    // z outermost and x innermost follow the linear index below, so the grid is read in memory
    // order.
    for (u32 z = 0; z < size_z; ++z)
      for (u32 y = 0; y < size_y; ++y)
        for (u32 x = 0; x < size_x; ++x)
        {
          const u8 value = model.voxels[x + size_x * (y + size_y * size_t(z))];
          // Zero means empty; XYZI lists only filled voxels.
          if (!value)
            continue;
          // The engine's x axis runs the other way in the file: in a model 10 wide, engine x = 0
          // becomes file x = 9, while y and z swap places.
          const u8 voxel[4] = {u8(size_x - 1 - x), u8(z), u8(y), value};
          put_bytes(chunk, voxel, 4);
          ++count;
        }
    patch_u32(chunk, 0, count);
    put_chunk(children, "XYZI", chunk);
  }

  // Nodes are written in content.nodes order with their ids as given; ids and child references are
  // not checked here.
  for (const VoxSceneNode& node : content.nodes)
  {
    chunk.clear();
    put_u32(chunk, node.id);
    switch (node.type)
    {
    case VoxNodeType::transform:
    {
      VoxDictionary attributes;
      if (!node.name.empty())
        attributes.push_back({"_name", node.name});
      put_dictionary(chunk, attributes);
      // A transform has a single child: only the first entry of node.children is written, and
      // 0xFFFFFFFF means none.
      put_u32(chunk, node.children.empty() ? 0xFFFFFFFFu : node.children[0]);
      put_u32(chunk, 0xFFFFFFFFu); // reserved
      put_u32(chunk, 0);           // layer
      put_u32(chunk, 1);           // frames
      VoxDictionary frame;
      const glm::ivec3 t = node.translation;
      if (t != glm::ivec3(0))
      {
        // Engine (x, y, z) is file (-x, z, y).
        char text[64];
        // x is negated as long long so that even the lowest int negates without overflow. For
        // example, (3, 5, -2) is written as "-3 -2 5".
        std::snprintf(text, sizeof(text), "%lld %d %d", -static_cast<long long>(t.x), t.z, t.y);
        frame.push_back({"_t", text});
      }
      u8 byte = 0;
      // One rotation that cannot be encoded aborts the whole write.
      if (!rotation_to_byte(node.rotation, byte))
      {
        LB_WARNING(
            "The rotation of node %u is not a multiple of 90 degrees about the axes; it cannot be written.",
            node.id);
        return false;
      }
      if (byte != 4) // 4: the identity (row 0 -> column 0, row 1 -> column 1, no signs)
        frame.push_back({"_r", std::to_string(byte)});
      put_dictionary(chunk, frame);
      put_chunk(children, "nTRN", chunk);
      break;
    }
    case VoxNodeType::group:
      put_u32(chunk, 0); // no attributes
      // A group lists its child count, then each child id.
      put_u32(chunk, static_cast<u32>(node.children.size()));
      for (u32 child : node.children)
        put_u32(chunk, child);
      put_chunk(children, "nGRP", chunk);
      break;
    case VoxNodeType::shape:
      put_u32(chunk, 0); // no attributes
      put_u32(chunk, 1);
      put_u32(chunk, node.model_id);
      put_u32(chunk, 0); // no model attributes
      put_chunk(children, "nSHP", chunk);
      break;
    }
  }

  if (options.palette)
  {
    chunk.clear();
    for (u32 word : content.palette)
    {
      // The top byte of each word is written last. For example, 0xFF102030 is written as 10 20 30
      // FF.
      const u8 rgba[4] = {u8(word >> 16), u8(word >> 8), u8(word), u8(word >> 24)};
      put_bytes(chunk, rgba, 4);
    }
    put_chunk(children, "RGBA", chunk);
  }

  // Reuses chunk and appends one MATL chunk to children per call.
  const auto put_material = [&](u32 index, const VoxDictionary& dictionary)
  {
    chunk.clear();
    put_u32(chunk, index + 1); // MagicaVoxel numbers materials like palette indices, from 1
    put_dictionary(chunk, dictionary);
    put_chunk(children, "MATL", chunk);
  };
  // Supplied dictionaries replace content.materials entirely and are written verbatim.
  if (!options.material_dictionaries.empty())
  {
    for (size_t i = 0; i < options.material_dictionaries.size(); ++i)
      put_material(static_cast<u32>(i), options.material_dictionaries[i]);
  }
  else
  {
    for (size_t i = 0; i < content.materials.size(); ++i)
      put_material(static_cast<u32>(i), material_dictionary(content.materials[i]));
  }

  // This is the only place out is written to.
  put_file(out, children, options.version);
  return true;
}

bool save_vox_file(const char* path, const Array<u8>& bytes)
{
  // A null path becomes an empty string instead of being dereferenced.
  const std::string target = path ? path : "";
  // A folder that cannot be created makes the write fail and say so.
  Platform::create_parent_folder(target);
  return Platform::write_file_atomically(target, bytes.data(), bytes.size());
}
} // namespace Lumbra::Core::Voxels
