// The voxel shape resource manager: records in a ComponentStorage (no owners), the compressed
// grids beside it, and the start-up load of every ".vox" model.
#include "core/voxels/voxel_shape_resources.h"

#include "core/component_storage.h"
#include "core/file_system.h"
#include "core/log.h"
#include "core/resource_registry.h"
#include "core/voxels/palette_manager.h"
#include "core/voxels/vox_reader.h"
#include "core/voxels/voxel_grid.h"

#include <string>

namespace Lumbra::Core::Voxels::VoxelShapeResources
{
namespace
{
// Keeps voxel shape resources as rows of a ComponentStorage with no owning entity, plus a parallel
// array of compressed grid blobs indexed by the same dense position. init registers the
// "VoxelShape" resource type and adds the fields. load_all lists the matching files, gets or
// creates one palette per file base name, reads each ".vox" file and turns each model into a row
// through add_shape. The accessors first check a handle's type id and liveness, then read the row
// at its dense position. clear destroys the rows one by one; shutdown also frees the storage block
// and unregisters the type.
struct State
{
  ComponentStorage storage;
  // Field ids handed out by init; each read goes through field_array with the dense position that
  // position_of finds.
  u32 name_field = 0;
  u32 state_field = 0;
  u32 data_source_field = 0;
  u32 hash_field = 0;
  u32 dimensions_field = 0;
  u32 palette_field = 0;
  // The blobs by dense position. Resources are only ever dropped all at once, so dense positions
  // stay the creation order and this array never needs the storage's swap-remove.
  Array<Array<u8>> grids;
  // False before init and after shutdown; the accessors then return their fallbacks and load_all
  // and clear do nothing.
  bool initialized = false;
} state;

// Returned by reference for a stale handle, so get_compressed_grid never hands back a reference to
// a temporary.
const Array<u8> no_grid;

Name type_name()
{
  return LB_NAME("VoxelShape");
}

// The dense position of a live handle; false for stale and foreign handles.
bool position_of(Ref shape, u32& position)
{
  // The type id check turns away handles of other storages; is_live turns away handles whose slot
  // was freed or reused.
  if (!state.initialized || shape.type_id() != state.storage.type_id || !Core::is_live(state.storage, shape))
    return false;
  position = dense_position(state.storage, shape);
  return true;
}

template <typename T> T read_field(Ref shape, u32 field, const T& fallback)
{
  u32 position = 0;
  return position_of(shape, position) ? field_array<T>(state.storage, field)[position] : fallback;
}

void remove_every(std::string& text, const char* part)
{
  // An empty part has to return early: find("") matches at `at` every time and erasing nothing
  // would never move on, so the loop would not end.
  const size_t length = std::char_traits<char>::length(part);
  if (length == 0)
    return;
  // Every occurrence is removed, not only a prefix: "models/crate.vox" without "models/" and
  // ".vox" gives "crate". The search restarts at `at` because the erase moved the following text
  // there.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at))
    text.erase(at, length);
}

// One resource for one model; false when the model cannot become one.
bool add_shape(Name name, Name data_source, Ref palette, const VoxModel& model, LoadTotals& totals)
{
  const u64 count = voxel_count(model.dimensions);
  // The byte count must equal X * Y * Z, since decompress_grid later checks the grid against these
  // dimensions.
  if (model.voxels.size() != count)
  {
    LB_WARNING("The model '%s' has %zu voxel bytes for %u x %u x %u voxels; it is skipped.", name.text(),
               model.voxels.size(), model.dimensions.x, model.dimensions.y, model.dimensions.z);
    return false;
  }
  Array<u8> blob;
  if (!compress_blob(model.voxels.data(), model.voxels.size(), blob))
  {
    LB_WARNING("The model '%s' is too large to compress; it is skipped.", name.text());
    return false;
  }
  // Duplicates are still created; find returns the first match, so a later shape of the same name
  // is reachable only by handle.
  if (find(name).valid())
    LB_WARNING("A voxel shape named '%s' already exists; the new one is only reachable by handle.",
               name.text());
  const Ref shape = create_object(state.storage, invalid_ref);
  if (!shape.valid())
    return false;
  const u32 position = dense_position(state.storage, shape);
  field_array<Name>(state.storage, state.name_field)[position] = name;
  field_array<u8>(state.storage, state.state_field)[position] = 0;
  field_array<Name>(state.storage, state.data_source_field)[position] = data_source;
  field_array<u32>(state.storage, state.hash_field)[position] = voxel_hash(model.voxels);
  field_array<glm::u16vec3>(state.storage, state.dimensions_field)[position] = model.dimensions;
  field_array<Ref>(state.storage, state.palette_field)[position] = palette;
  // The array only grows here; since rows are only ever dropped all at once, a new row's position
  // is at most one past the end.
  if (state.grids.size() <= position)
    state.grids.resize(position + 1);
  totals.uncompressed_bytes += count;
  totals.compressed_bytes += blob.size();
  // blob.size() is added to the totals before the move, which leaves the local blob behind.
  state.grids[position] = std::move(blob);
  ++totals.shapes;
  return true;
}
} // namespace

void init()
{
  // Started again (tests, a restart of the managers): the old tables go first.
  shutdown();
  LB_INFO("Initializing Voxel Shape Manager...");
  const u8 type_id = register_resource_storage(type_name(), state.storage, &state.state_field);
  init_storage(state.storage, type_name(), type_id, false);
  // Name and data source are readable by name (editor lists), never serialised: resources come
  // from their files.
  state.name_field = add_field(state.storage, "Name", "name", Name(), FieldFlags::not_serialized);
  state.state_field = add_internal_field(state.storage, u8(0));
  state.data_source_field =
      add_field(state.storage, "DataSource", "name", Name(), FieldFlags::not_serialized);
  state.hash_field = add_internal_field(state.storage, u32(0));
  state.dimensions_field = add_internal_field(state.storage, glm::u16vec3(0));
  state.palette_field = add_internal_field(state.storage, invalid_ref);
  state.grids.clear();
  state.initialized = true;
}

void shutdown()
{
  if (!state.initialized)
    return;
  unregister_resource_type(type_name());
  // The block is freed before the storage is reset, because the reset drops the pointer to it.
  Memory::free(Memory::main_heap(), state.storage.block);
  state.storage = ComponentStorage{};
  state.grids = Array<Array<u8>>();
  state.initialized = false;
}

LoadTotals load_all(const char* folder, const char* extension)
{
  LoadTotals totals;
  if (!state.initialized)
  {
    LB_WARNING("Voxel shapes cannot be loaded before the voxel shape manager is initialised.");
    return totals;
  }
  // Null arguments become empty strings, so remove_every leaves the path unchanged and list_files
  // still gets a string.
  if (!folder)
    folder = "";
  if (!extension)
    extension = "";
  LB_INFO("Loading voxel shapes...");
  Log::indent();
  Array<FileListingEntry> files;
  list_files(folder, extension, files, SourceFlags::resources);
  for (const FileListingEntry& file : files)
  {
    LB_INFO("Parsing '%s'...", file.path.c_str());
    Log::indent();
    std::string base(file.path.c_str());
    remove_every(base, folder);
    remove_every(base, extension);

    bool created = false;
    // Every model of one file shares this palette; `created` reports whether the name was new so
    // the totals count only new palettes.
    const Ref palette = PaletteManager::get_or_create(Name(base.c_str()), file.data_source, &created);
    if (created)
      ++totals.palettes_created;

    u32 loaded = 0;
    VoxContent content;
    if (read_vox(file.path.c_str(), VoxParts::models | VoxParts::palette | VoxParts::materials, content))
    {
      // An invalid palette is not filled, but the models are still added with it.
      if (palette.valid())
        PaletteManager::fill_from_vox(palette, content);
      for (size_t i = 0; i < content.models.size(); ++i)
      {
        // Model 0 takes the base name and model i takes base_i, for example "crate", "crate_1",
        // "crate_2".
        const std::string name = i == 0 ? base : base + "_" + std::to_string(i);
        if (add_shape(Name(name.c_str()), file.data_source, palette, content.models[i], totals))
          ++loaded;
      }
    }
    Log::unindent();
    // `loaded` counts only this file's models; the totals sum over all files.
    LB_INFO("Successfully loaded %u voxel shapes...", loaded);
  }
  Log::unindent();

  const double mebibyte = 1024.0 * 1024.0;
  const double compressed = static_cast<double>(totals.compressed_bytes);
  const double uncompressed = static_cast<double>(totals.uncompressed_bytes);
  LB_INFO("Loaded %u voxel shapes and created %u unique palettes...", totals.shapes, totals.palettes_created);
  LB_INFO("Total memory usage is %.2f MiB (Uncompressed: %.2f MiB, Ratio: %.2f)", compressed / mebibyte,
          uncompressed / mebibyte, compressed > 0.0 ? uncompressed / compressed : 0.0);
  return totals;
}

void clear()
{
  if (!state.initialized)
    return;
  // Destroyed one by one so every slot's generation moves on and old handles read as stale.
  while (active_count(state.storage) > 0)
    destroy_object(state.storage, handle_at(state.storage, active_count(state.storage) - 1));
  // The blobs go only after the rows, so the rows and the blob array are dropped together.
  state.grids.clear();
}

Ref find(Name name)
{
  if (!state.initialized || !name.valid())
    return invalid_ref;
  return find_by_name(state.storage, state.name_field, name);
}

bool is_live(Ref shape)
{
  u32 position = 0;
  return position_of(shape, position);
}

u32 get_num_active()
{
  return state.initialized ? active_count(state.storage) : 0;
}
u32 get_capacity()
{
  return state.initialized ? state.storage.capacity : 0;
}
u8 get_type_id()
{
  return state.storage.type_id;
}

Ref get_at(u32 position)
{
  // Positions run from 0 to get_num_active() - 1; any other position gives invalid_ref.
  return state.initialized && position < active_count(state.storage) ? handle_at(state.storage, position)
                                                                     : invalid_ref;
}

u64 get_id(Ref shape)
{
  return read_field<u64>(shape, uuid_field, 0);
}
Name get_name(Ref shape)
{
  return read_field<Name>(shape, state.name_field, Name());
}
u8 get_state(Ref shape)
{
  return read_field<u8>(shape, state.state_field, 0);
}
Name get_data_source(Ref shape)
{
  return read_field<Name>(shape, state.data_source_field, Name());
}
u32 get_content_hash(Ref shape)
{
  return read_field<u32>(shape, state.hash_field, 0);
}
glm::u16vec3 get_dimensions(Ref shape)
{
  return read_field<glm::u16vec3>(shape, state.dimensions_field, glm::u16vec3(0));
}
Ref get_palette(Ref shape)
{
  return read_field<Ref>(shape, state.palette_field, invalid_ref);
}

const Array<u8>& get_compressed_grid(Ref shape)
{
  u32 position = 0;
  return position_of(shape, position) ? state.grids[position] : no_grid;
}

bool decompress_grid(Ref shape, Array<u8>& grid)
{
  u32 position = 0;
  if (!position_of(shape, position))
    return false;
  const Array<u8>& blob = state.grids[position];
  // False for a stale handle, a failed decompression, or a result whose size does not equal the
  // product of the stored dimensions.
  return decompress_blob(blob.data(), blob.size(), grid) && grid.size() == voxel_count(get_dimensions(shape));
}
} // namespace Lumbra::Core::Voxels::VoxelShapeResources
