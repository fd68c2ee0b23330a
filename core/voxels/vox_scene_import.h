// The editor's import of a whole ".vox" scene: the file's scene graph flattened into placed
// models, and one entity per placed model under a new root entity.
#pragma once
#include "core/memory.h"
#include "core/name.h"
#include "core/ref.h"
#include "core/voxels/vox_reader.h"

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

namespace Lumbra::Core::Voxels
{
// One shape node with the transform accumulated down the graph, in engine axes: where the
// model's centre goes and how it is turned about it.
struct VoxShapeInstance
{
  u32 model_id = 0;
  glm::vec3 position{0.0f};
  glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
};

// Walks every root of the (checked) scene graph depth-first in file order: transforms accumulate,
// groups hand the accumulated transform to each child, shapes are collected.
void flatten_vox_scene(const VoxContent& content, Array<VoxShapeInstance>& shapes);

// The grid point (voxel units, in the grid frame where voxel (x, y, z) fills [x, x + 1))
// that MagicaVoxel puts at a shape node's position, for a model of engine dimensions `dimensions`.
glm::vec3 vox_model_centre(glm::u16vec3 dimensions);

// Reads "media/voxels/<name>.vox" and creates a root entity named `name` (unattached, like a
// spawned prefab) with one child entity "<name>_model_<i>" per placed model. When a "VoxelShape"
// component type is registered each child gets one whose "voxelShapeName" names the model's
// resource (<name> for model 0, <name>_<id> otherwise). Invalid when the file cannot be read or
// has no scene.
Ref import_vox_scene(Name name);
} // namespace Lumbra::Core::Voxels
