// Kill-plane components ("KillPlane"): a height below which dynamic voxel shapes are removed. The
// plane lies at the world y of its entity's node; a dynamic shape whose bounding sphere is wholly
// below any plane goes with its entity and the entity's descendants.
#pragma once
#include "core/ref.h"

namespace Lumbra::Core::Components::KillPlaneManager
{
// Logs "Initializing KillPlane Component Manager..." and registers "KillPlane" (no properties).
void init();
void shutdown();

Ref create(Ref entity);
Ref get_component(Ref entity);
bool is_live(Ref kill_plane);
u32 get_num_active();

// Play mode's step: destroys the entities of the dynamic voxel shapes below any plane.
void update_kill_planes();
} // namespace Lumbra::Core::Components::KillPlaneManager
