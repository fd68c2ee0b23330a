// Palette resources ("Palette"): 768 words per palette (256 colours 0xAARRGGBB, 256 material words,
// 256 emission floats), the damage-extended copy with its damage table, and the ".palette.json"
// files in "managers/palettes/".
#pragma once
#include "core/component_storage.h"
#include "core/memory.h"
#include "core/name.h"
#include "core/ref.h"
#include "core/voxels/vox_reader.h"

namespace Lumbra::Core::Voxels::PaletteManager
{
constexpr u32 num_entries = 256;
constexpr u32 num_words = 768;
constexpr u32 default_colour = 0xFF4B4B4B;   // also marks an entry as unused
constexpr u32 default_material = 0x000000FF; // roughness 255, metalness 0, opaque, resistance 0
constexpr u32 num_damage_levels = 3;

// Logs "Initializing Palette Manager..." and registers the resource type "Palette".
void init();
void shutdown();

// Every ".palette.json" of "managers/palettes/" (start-up, before the voxel shapes).
void load_all();
// Writes every palette into "<folder>/managers/palettes/"; false when a file could not be written.
bool save_all(const char* data_source_folder);

// The palette named `name`, created with default entries (and `data_source`) when there is none.
// `created` reports whether it was new.
Ref get_or_create(Name name, Name data_source, bool* created = nullptr);
Ref find(Name name); // linear search; invalid when absent
// Removes the palette (the editor's "remove resource"); stale or invalid handles are ignored.
void destroy(Ref palette);
u32 get_num_active();
// The records and their reflected properties ("Name", "DataSource"), for generic property access.
ComponentStorage& get_storage();

u32* get_words(Ref palette);                // the 768 words, writable; call upload after editing
const u32* get_extended_words(Ref palette); // damage-extended copy, what the GPU buffer holds
// The replacement palette index of `index` at damage level `level`, or -1 when there is none.
// Both are entry indices (0 to 254; voxel value v uses entry v - 1), and a replacement is never
// entry 255, which no voxel value reaches.
int get_damage_mapping(Ref palette, u32 level, u32 index);
Name get_name(Ref palette);
u64 get_uuid(Ref palette);

// Copies a ".vox" file's colours and materials into the palette's words, then uploads it.
void fill_from_vox(Ref palette, const VoxContent& content);

// Rebuilds the damage-extended copy and the damage table (and the GPU buffer once the renderer
// exists).
void upload(Ref palette);
// The palette's GPU buffer "_VoxelShapeColorPaletteBuffer" (3072 bytes, the extended words); invalid
// until the first upload with the renderer running.
Ref get_buffer(Ref palette);
} // namespace Lumbra::Core::Voxels::PaletteManager
