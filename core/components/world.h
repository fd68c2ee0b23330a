// The world: its root entity, loading and saving worlds, prefabs and save data (one JSON array of
// entities in depth-first pre-order, each with a relative link to its parent), the world time and
// the world bounds.
//
// Entity object of a file:
//   "name": text, "uuid": {"value": u64} (worlds and save data only),
//   "offsetToParent": parent's array position minus own position (0 for the first entity),
//   "propertyEntries": [{"type": component type name, "properties": {...}}, ...]
#pragma once
#include "core/components/node_manager.h"
#include "core/name.h"
#include "core/ref.h"

#include <string>

namespace Lumbra::Core::Components::World
{
// Start-up: the entity "WorldRoot" becomes the root of an empty world, so a world exists before
// the first load. Returns the root (the existing one when there already is a root).
Ref create_world_root();

// Reads "worlds/<name>.world.json" through the data sources and replaces the current world with it.
// The file is read, parsed and checked before anything is unloaded: a missing, malformed or
// unusable file logs a warning, returns false and leaves the open world as it was. The new root
// takes the world's name, so saving under get_current_world_name() writes the same world again.
// Entities whose parent link in the file is unusable stay roots; they belong to the world and are
// unloaded with it, but are not part of the root's subtree and so are not saved again.
// The voxel snapshot store is emptied and filled from "worlds/<name>.world.snapshots" before the
// entities are created, so voxel shape components find their snapshots as they initialise.
bool load_world(Name name);
// Renames the root to `name` and writes its subtree, with uuids, to
// "<ed_active_data_source>/worlds/<name>.world.json". False (logged) when the write fails.
// The voxel snapshots of the saved "VoxelShape" components then replace the folder
// "<...>/worlds/<name>.world.snapshots"; snapshots no live component refers to leave the store, and
// those only unsaved (spawned) components use stay in the store but not on disk. A snapshot folder
// that cannot be written also makes the save false (the world file is written by then).
bool save_world(Name name);
// World states (the editor's stored copies of the open world, at plain paths): the open world with
// uuids and under its name to `file`, its voxel snapshots to the folder beside it (the file's path
// without its last extension, plus ".snapshots"). False (logged) when either write fails.
bool save_world_state(const std::string& file);
// Replaces the open world with the one stored in `file` and its snapshot folder, like load_world
// (nothing is touched when the file cannot be read or used). The world keeps the stored name.
bool load_world_state(const std::string& file);
// Deletes a stored world state: the file and its snapshot folder. False (logged) when either stays.
bool remove_world_state(const std::string& file);

// Destroys the current world's entities, calls the on_world_unloaded hook and empties the voxel
// snapshot store; loads nothing.
void unload_world();

// Creates the entities of "<path>.prefab.json" (read through the data sources) with new uuids and
// returns their root, unattached; the invalid handle on failure. `path` is relative, may hold
// '/' subfolders but no ".." part. Nodes created while the game runs are marked spawned.
Ref spawn_prefab(const char* path);
// Counts the worlds replaced or unloaded so far: what refers to the open world's entities (the
// editor's undo history) starts over when it changes.
u32 get_world_generation();
// Writes `root`'s subtree without uuids to "<ed_active_data_source>/<path>.prefab.json". Spawned
// descendants are left out; `root` itself is always written, spawned or not (also for save data).
bool save_prefab(Ref root, const char* path);

// A copy of `entity`'s subtree with new uuids (spawned subtrees left out, as a prefab would), under
// the same parent; the invalid handle (logged) for an entity that is not live.
Ref clone_entity(Ref entity);

// Writes or reads a subtree, with uuids, at "<user folder>/save_data/<name>.save_data.json".
bool save_data(const char* name, Ref root);
Ref load_data(const char* name);

Ref get_world_root();          // invalid when no world is open
Name get_current_world_name(); // the root entity's name; no name without a world
Ref get_editor_camera(); // the entity "editing_camera" (of the last loaded world, else by name), or invalid

// Once per frame: world time += dt; the world bounds become the union of the world bounds of
// every node that was not spawned and whose box has an extent.
void update(float dt);
float get_world_time();
// Empty (min above max) when no node counts.
NodeManager::Bounds get_world_bounds();

// The paths the functions above use.
std::string world_read_path(Name name);
std::string world_write_path(Name name);
std::string prefab_write_path(const char* path);
std::string save_data_path(const char* name);
} // namespace Lumbra::Core::Components::World
