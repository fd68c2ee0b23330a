// The snapshot store: one process-wide map from a 64-bit snapshot uuid to a compressed blob
// holding the current voxels of a voxel shape component that no longer matches its resource,
// filled from a world's ".snapshots" folder on load and written back on save; plus the refresh
// (when a component is written out) and restore (when it is initialised) rules. Main thread only.
//
// Blob payload: X, Y, Z as one byte each, then the X*Y*Z grid bytes. Grids larger than 255 on
// an axis cannot be described and never get a snapshot.
// File: exactly one blob, named after the uuid as 16 lowercase hex digits + ".lvs".
#pragma once
#include "core/memory.h"
#include "core/types.h"

#include <glm/ext/vector_uint3_sized.hpp>

#include <string>

namespace Lumbra::Core::Voxels::SnapshotStore
{
// The snapshotUuid of a component without a snapshot.
constexpr u64 no_snapshot = ~u64(0);
constexpr u32 max_snapshot_axis = 255;
constexpr u32 payload_header_bytes = 3;
constexpr u64 max_payload_bytes =
    payload_header_bytes + u64(max_snapshot_axis) * max_snapshot_axis * max_snapshot_axis;

// What a voxel shape component knows about itself when it is written out.
struct Subject
{
  const u8* voxels = nullptr; // the component's grid, voxel_count(dimensions) bytes
  glm::u16vec3 dimensions{0};
  bool has_resource = false; // its voxel shape resource exists
  u32 resource_hash = 0;     // the resource's content hash
  // The resource's compressed grid: when the hashes agree the bytes are compared too, so a hash
  // collision never hides an edit. Optional (nullptr: the hash decides).
  const u8* resource_blob = nullptr;
  size_t resource_blob_size = 0;
  glm::u16vec3 custom_size{0};     // the component's customSize
  u64 node_uuid = 0;               // uuid of the component's node
  u64 snapshot_uuid = no_snapshot; // the component's current snapshotUuid
};

// Decides whether the component needs a snapshot, stores it and returns the component's new
// snapshotUuid (unchanged when none is needed). A component that shares another's snapshot keeps
// it while the voxels are byte for byte the same and moves to its own node's uuid once they differ.
// A grid above 255 on an axis gets no snapshot (warning) and the none value.
u64 refresh(const Subject& subject);

// The blob of a component's voxels (dimension bytes, then the grid). False for grids above 255
// on an axis.
bool build_snapshot_payload(const u8* voxels, glm::u16vec3 dimensions, Array<u8>& blob);

// Fills the grid from the snapshot `snapshot_uuid`: the grid is cleared, then the box common to
// the stored and the grid's dimensions is copied row by row. True when the grid holds the
// snapshot. False when there is no snapshot to restore: the none value (nothing changes), no entry
// in the store or a damaged entry (warning); in the last two cases `snapshot_uuid` becomes the
// none value and the grid is untouched, so the caller initialises from the resource.
bool restore(u64& snapshot_uuid, u8* voxels, glm::u16vec3 dimensions);

// Reads every ".lvs" file directly in `folder` through the data sources (packages and folders)
// into the store, replacing entries with the same uuid. When the folder has no snapshot files but
// its set-aside copy of an interrupted save does, that copy is read instead. Returns the number
// of files taken; files whose name or size cannot be a snapshot are skipped with a warning.
u32 load_folder(const char* folder);

// Drops every entry whose uuid is not in `live`, then writes every remaining entry whose uuid is
// not in `leave_out` into `folder` (a plain path), which afterwards holds exactly those files. The
// new set is written into a sibling folder first and swapped in by renames, so an interrupted save
// leaves the old set or the new one, never a mix. No folder is left when there is nothing to
// write. False (logged) when the new set could not be put in place; the old set is then kept.
bool save_folder(const std::string& folder, const Array<u64>& live, const Array<u64>& leave_out);

void clear();
u32 count();
bool contains(u64 uuid);
const Array<u8>* find(u64 uuid); // nullptr when absent; valid until the store changes
void put(u64 uuid, Array<u8> blob);

// "<16 lowercase hex digits>.lvs"
std::string file_name(u64 uuid);
// The snapshot folder of a world file: its path without the last extension, plus ".snapshots".
std::string folder_of_world_file(const std::string& world_file);
// The names of the sibling folders a save uses.
std::string saving_folder(const std::string& folder);
std::string set_aside_folder(const std::string& folder);

// How save_folder writes one file. Replaceable so that a test can fail a save midway; nullptr
// restores the plain file write.
using FileWriter = bool (*)(const std::string& path, const u8* bytes, size_t size);
void set_file_writer(FileWriter writer);
} // namespace Lumbra::Core::Voxels::SnapshotStore
