// The engine's own reader of MagicaVoxel ".vox" files: models (as voxel grids in engine axes),
// the colour palette, the materials and the scene graph. Every size in the file is checked
// against the chunk that holds it and against the file; a bad file is a warning and false.
#pragma once
#include "core/memory.h"
#include "core/types.h"

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include <string>

namespace Lumbra::Core::Voxels
{
namespace VoxParts
{
constexpr u32 models = 1;
constexpr u32 palette = 2;   // required: a file without "RGBA" fails
constexpr u32 materials = 4; // 256 default materials when the file has none
constexpr u32 scene = 8;
} // namespace VoxParts

// One model: dimensions (file x, file z, file y) and X*Y*Z bytes, x fastest, 0 empty.
struct VoxModel
{
  glm::u16vec3 dimensions{0};
  Array<u8> voxels;
};

struct VoxMaterial
{
  float metalness = 0.0f;
  float roughness = 1.0f;
  float emission = 0.0f;
  bool transparent = false;
};

enum class VoxNodeType : u8
{
  transform = 0,
  group = 1,
  shape = 2
};

// The scene graph must be a forest: every node has at most one parent, every child id and every
// shape's model id exists, and no node is its own ancestor.
struct VoxSceneNode
{
  VoxNodeType type = VoxNodeType::transform;
  u32 id = 0;
  std::string name;          // "_name" of a transform node
  Array<u32> children;       // a transform node has at most one child
  glm::ivec3 translation{0}; // engine axes
  glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
  u32 model_id = 0; // shape nodes
};

struct VoxContent
{
  Array<VoxModel> models;
  u32 palette[256] = {}; // 0xAARRGGBB
  bool has_palette = false;
  Array<VoxMaterial> materials;
  Array<VoxSceneNode> nodes; // file order; ids are checked (no dangling ids, no cycles)
  // (X, Y, Z) of every model in file order, whatever the parts: the scene import places models
  // by their centre without reading their voxels.
  Array<glm::u16vec3> model_dimensions;
};

// Largest model edge the format allows; a model with an edge of 0 or above this is refused.
constexpr u32 max_vox_model_size = 256;
// Grid bytes one file may ask for. Sizes are declared, not stored, so a few hundred bytes of
// SIZE/XYZI pairs could otherwise demand gigabytes.
constexpr u64 max_vox_voxel_bytes = 512ull * 1024ull * 1024ull;

// Reads `path` (through the data sources, then as a plain path) and fills `content` with the
// requested parts. `content` is emptied first and stays empty when the file is refused.
bool read_vox(const char* path, u32 parts, VoxContent& content);
// The same on bytes already in memory (`source` names the file in messages).
bool read_vox_bytes(const u8* bytes, size_t size, u32 parts, VoxContent& content, const char* source);
} // namespace Lumbra::Core::Voxels
