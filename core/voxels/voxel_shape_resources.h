// Voxel shape resources ("VoxelShape"): the read-only source shapes, one per model of every ".vox"
// file found at start-up, each kept as an LZ4 blob of its grid with its dimensions, content hash,
// palette and the data source it came from. Voxel shape components name them by `voxelShapeName`.
// Main thread only; the accessors may be read from jobs while nothing loads or clears.
#pragma once
#include "core/memory.h"
#include "core/name.h"
#include "core/ref.h"

#include <glm/ext/vector_uint3_sized.hpp>

namespace Lumbra::Core::Voxels::VoxelShapeResources
{
// Logs "Initializing Voxel Shape Manager...", creates the empty tables and registers the resource
// type "VoxelShape".
void init();
void shutdown();

struct LoadTotals
{
  u32 shapes = 0;           // resources created
  u32 palettes_created = 0; // palettes that did not exist before
  u64 compressed_bytes = 0; // blobs
  u64 uncompressed_bytes = 0;
};
// Every file with `extension` in `folder` of the data sources (packages and folders): one
// resource per model, named after the file without folder and extension ("crate", "crate_1", ...),
// sharing the palette of that base name. A file that cannot be read yields no shapes.
LoadTotals load_all(const char* folder, const char* extension);
// Drops every resource (handles handed out before go stale); the editor's reload follows with
// load_all.
void clear();

Ref find(Name name); // the first resource of that name; invalid when absent
bool is_live(Ref shape);
u32 get_num_active();
u32 get_capacity();
u8 get_type_id();
Ref get_at(u32 position); // the resource at a dense position, in load order

u64 get_id(Ref shape);
Name get_name(Ref shape);
u8 get_state(Ref shape);
Name get_data_source(Ref shape); // the package or data source folder the file was read from
u32 get_content_hash(Ref shape); // voxel_hash of the uncompressed grid
glm::u16vec3 get_dimensions(Ref shape);
Ref get_palette(Ref shape);
const Array<u8>& get_compressed_grid(Ref shape); // blob of the bare grid (no dimensions)
// The uncompressed grid (voxel_count(get_dimensions) bytes); false when the handle is stale.
bool decompress_grid(Ref shape, Array<u8>& grid);
} // namespace Lumbra::Core::Voxels::VoxelShapeResources
