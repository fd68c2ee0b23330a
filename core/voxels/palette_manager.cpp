// The palette resource manager: records in one ComponentStorage (no owners), each record's 768
// words with their damage-extended copy and damage table beside it in dense order (moved with the
// storage's swap-remove), and the ".palette.json" files.
#include "core/voxels/palette_manager.h"

#include "core/components/properties.h"
#include "core/file_system.h"
#include "core/json_file.h"
#include "core/log.h"
#include "core/resource_registry.h"
#include "renderer/src/resources_buffer.h"

#include <cstring>
#include <string>

namespace Lumbra::Core::Voxels::PaletteManager
{
namespace
{
constexpr const char* folder = "managers/palettes/";
constexpr const char* extension = ".palette.json";
// Written damage targets are entries 0 to 254, so 0xFF can never be a real mapping.
constexpr u8 no_mapping = 0xFF;
// The last entry a voxel value reaches (value 255 uses entry 254).
constexpr u32 last_usable_entry = 254;
// read_name rejects longer names, which keeps file paths built from names in save_all bounded.
constexpr size_t max_name_bytes = 1024;

// Each word array holds three runs of num_entries words: colour at j, material at num_entries + j,
// and emission bits at 2 * num_entries + j. `extended` uses the same layout.
struct Words
{
  u32 words[num_words];
  u32 extended[num_words];
  u8 damage[num_damage_levels][num_entries]; // entry -> replacement entry, no_mapping when none
};

// `data` runs parallel to the storage's dense order: the words of a palette sit at its
// dense_position. Every create and destroy must keep the two the same length.
struct State
{
  bool initialized = false;
  ComponentStorage storage;
  u32 name_field = 0;
  u32 source_field = 0;
  u32 state_field = 0;
  u32 buffer_field = 0;
  Array<Words> data; // dense order
} state;

// This is the guard for every accessor: it returns null before init, after shutdown, or for a ref
// that is no longer live.
Words* words_of(Ref palette)
{
  if (!state.initialized || !is_live(state.storage, palette))
    return nullptr;
  return &state.data[dense_position(state.storage, palette)];
}

// The GPU copy of the extended words, created on the first upload once the renderer runs and
// rewritten on every later one; without a renderer the words just stay ready.
void upload_buffer(Ref palette, const Words& data)
{
  namespace Buffers = Renderer::ResourcesBuffer;
  // Without the renderer the buffer field stays invalid_ref. The next upload after the renderer
  // starts creates the buffer.
  if (!Buffers::is_initialized())
    return;
  Ref& buffer = field_at<Ref>(state.storage, state.buffer_field, palette);
  if (Buffers::is_live(buffer))
  {
    Buffers::upload(buffer, data.extended, sizeof(data.extended));
    return;
  }
  Renderer::BufferDescription description;
  description.name = LB_NAME("_VoxelShapeColorPaletteBuffer");
  description.type = Renderer::BufferType::Storage;
  description.size = sizeof(data.extended);
  description.initial_data = data.extended;
  buffer = Buffers::create_buffer(description);
  Buffers::create_resources(&buffer, 1);
}

// All num_entries entries are reset, including 255, which no voxel value reaches and save_all
// never writes.
void reset_words(Words& data)
{
  for (u32 j = 0; j < num_entries; ++j)
  {
    data.words[j] = default_colour;
    data.words[num_entries + j] = default_material;
    data.words[2 * num_entries + j] = 0; // 0.0f
  }
}

// This is the third byte of the material word. fill_from_vox sets bit 16 of it for transparent
// materials, so it reads 1 there and 0 otherwise.
u8 transparent_byte(const u32* words, u32 entry)
{
  return static_cast<u8>(words[num_entries + entry] >> 16);
}

// Each colour channel becomes channel * scale + offset, and the top byte is kept. At level 0, 200
// gives 170 and 0 gives 10. At level 2, 255 gives 203.75, which is truncated to 203.
u32 darken(u32 colour, u32 level)
{
  static constexpr float scale[num_damage_levels] = {0.8f, 0.775f, 0.75f};
  static constexpr float offset[num_damage_levels] = {10.0f, 11.25f, 12.5f};
  u32 result = colour & 0xFF000000u;
  for (u32 shift = 0; shift < 24; shift += 8)
  {
    const float channel = static_cast<float>((colour >> shift) & 0xFFu) * scale[level] + offset[level];
    const u32 value = channel <= 0.0f ? 0u : channel >= 255.0f ? 255u : static_cast<u32>(channel);
    result |= value << shift;
  }
  return result;
}

// Only the three low bytes are compared, so the top byte is ignored. For (10,20,30) against
// (13,24,30) the result is 9 + 16 + 0 = 25. The largest possible value, 3 * 255², fits easily in a
// u32.
u32 squared_distance(u32 a, u32 b)
{
  u32 sum = 0;
  for (u32 shift = 0; shift < 24; shift += 8)
  {
    const int d = int((a >> shift) & 0xFFu) - int((b >> shift) & 0xFFu);
    sum += static_cast<u32>(d * d);
  }
  return sum;
}

// The damage-extended copy: every used entry gets three darker variants, written into unused
// entries from the lowest up while there are any, else mapped to the nearest existing colour of
// the same transparency. An entry is unused when it holds the default colour and was not written
// here: a darkened colour can come out as the default colour itself and must not be taken twice.
void build_damage(Words& data)
{
  u32* extended = data.extended;
  // The extended copy starts as the file's words, so used entries keep their colours and only
  // unused ones are overwritten.
  std::memcpy(extended, data.words, sizeof(data.words));
  // Entries that are skipped (default colour or generated) keep no_mapping, so get_damage_mapping
  // returns -1 for them.
  std::memset(data.damage, no_mapping, sizeof(data.damage));
  bool generated[num_entries] = {};
  // Entries only ever stop being unused, so the search can go on from where it stopped.
  u32 next_unused = 0;
  const auto find_unused = [&]() -> int
  {
    for (; next_unused <= last_usable_entry; ++next_unused)
      if (!generated[next_unused] && extended[next_unused] == default_colour)
        return static_cast<int>(next_unused);
    return -1;
  };

  // Example: if only entry 0 is set, its three levels are written into entries 1, 2 and 3, and
  // damage[0..2][0] become 1, 2 and 3.
  for (u32 i = 0; i <= last_usable_entry; ++i)
  {
    // Generated variants are skipped so they get no darker variants of their own, and
    // default-colour entries have none either.
    if (generated[i] || extended[i] == default_colour)
      continue;
    for (u32 level = 0; level < num_damage_levels; ++level)
    {
      const u32 dark = darken(extended[i], level);
      const int unused = find_unused();
      if (unused >= 0)
      {
        const u32 e = static_cast<u32>(unused);
        extended[e] = dark;
        extended[num_entries + e] = extended[num_entries + i];
        extended[2 * num_entries + e] = extended[2 * num_entries + i];
        generated[e] = true;
        data.damage[level][i] = static_cast<u8>(e);
        continue;
      }
      // Entry i always shares its own transparency, so at least one candidate exists and a mapping
      // is always set. Because the comparison is strict, ties go to the lowest index.
      const u8 transparent = transparent_byte(extended, i);
      u32 best_distance = ~0u;
      for (u32 c = 0; c <= last_usable_entry; ++c)
      {
        if (transparent_byte(extended, c) != transparent)
          continue;
        const u32 distance = squared_distance(extended[c], dark);
        if (distance < best_distance)
        {
          best_distance = distance;
          data.damage[level][i] = static_cast<u8>(c);
        }
      }
    }
  }
}

// Example: 1.5 gives 1, -0.2 gives 0, and NaN fails `value > 0` and gives 0.
float clamped_unit(float value)
{
  if (!(value > 0.0f)) // also NaN
    return 0.0f;
  return value > 1.0f ? 1.0f : value;
}

// Outside input: "name" is a non-empty string of reasonable length.
bool read_name(const JsonValue& root, const char* path, std::string& name)
{
  const auto found = root.FindMember("name");
  if (found == root.MemberEnd() || !found->value.IsString() || found->value.GetStringLength() == 0 ||
      found->value.GetStringLength() > max_name_bytes)
  {
    LB_WARNING("The palette file '%s' has no usable \"name\"; it is skipped.", path);
    return false;
  }
  name.assign(found->value.GetString(), found->value.GetStringLength());
  return true;
}

void read_entries(const JsonValue& root, const char* path, Words& data)
{
  const auto found = root.FindMember("palette");
  if (found == root.MemberEnd())
    return;
  if (!found->value.IsArray())
  {
    LB_WARNING("The \"palette\" of '%s' is not an array; the palette keeps its default entries.", path);
    return;
  }
  const JsonValue& entries = found->value;
  // Reading stops at num_entries even for longer arrays; the excess is only reported below.
  const u32 count = entries.Size() < num_entries ? entries.Size() : num_entries;
  u32 malformed = 0;
  for (u32 j = 0; j < count; ++j)
  {
    const JsonValue& entry = entries[j];
    // Entries that are not three unsigned numbers keep the defaults that load_file set with
    // reset_words just before.
    if (!entry.IsArray() || entry.Size() != 3 || !entry[0].IsUint() || !entry[1].IsUint() ||
        !entry[2].IsUint())
    {
      ++malformed;
      continue;
    }
    data.words[j] = entry[0].GetUint();
    data.words[num_entries + j] = entry[1].GetUint();
    data.words[2 * num_entries + j] = entry[2].GetUint();
  }
  if (malformed)
    LB_WARNING("%u entries of the palette in '%s' are not three unsigned numbers; they keep their defaults.",
               malformed, path);
  if (entries.Size() > num_entries)
    LB_WARNING("The palette in '%s' has %u entries; those after the first %u are ignored.", path,
               entries.Size(), num_entries);
}

void load_file(const FileListingEntry& file)
{
  const char* path = file.path.c_str();
  Array<u8> bytes;
  if (!read_file(path, bytes, SourceFlags::resources))
    return;
  JsonDocument document;
  if (!parse_json(bytes, document)) // logs "Failed to parse JSON file with the following error: '%s'"
    return;
  if (!document.IsObject())
  {
    LB_WARNING("The palette file '%s' is not a JSON object; it is skipped.", path);
    return;
  }
  std::string name;
  if (!read_name(document, path, name))
    return;
  // A name that already exists returns the existing palette, so a second file with the same name
  // replaces the first file's words. The data source is only recorded when the palette is created.
  const Ref palette = get_or_create(Name(name.c_str()), file.data_source);
  Words* data = words_of(palette);
  if (!data)
    return;
  u64 uuid = 0;
  // The uuid is only overwritten when the file has one; otherwise it keeps whatever value it had.
  if (read_uuid(document, uuid))
    field_at<u64>(state.storage, uuid_field, palette) = uuid;
  // The reset comes before reading, so a reloaded file does not keep entries from a previous load
  // that it no longer lists.
  reset_words(*data);

  const auto properties = document.FindMember("properties");
  if (properties != document.MemberEnd())
  {
    if (properties->value.IsObject())
      read_properties_generic(state.storage, palette, properties->value, SerializeOptions{});
    else
      LB_WARNING("The \"properties\" of '%s' are not an object; they are ignored.", path);
  }
  read_entries(document, path, *data);
  // After the entries, not before: the damage table is built from what the file says.
  upload(palette);
}
} // namespace

void init()
{
  // Calling init a second time tears down the old storage first, including its block and words.
  if (state.initialized)
    shutdown();
  LB_INFO("Initializing Palette Manager...");
  const u8 id = register_resource_storage(LB_NAME("Palette"), state.storage, &state.state_field);

  init_storage(state.storage, LB_NAME("Palette"), id, false);
  state.name_field = add_field(state.storage, "Name", "name", Name(), FieldFlags::not_serialized);
  state.source_field = add_field(state.storage, "DataSource", "name", Name(), FieldFlags::not_serialized);
  state.state_field = add_field(state.storage, "undefined", nullptr, u8(0), FieldFlags::not_serialized);
  state.buffer_field =
      add_field(state.storage, "undefined", nullptr, invalid_ref, FieldFlags::not_serialized);
  // `data` is emptied to match the fresh, empty storage.
  state.data.clear();
  state.initialized = true;
}

void shutdown()
{
  if (!state.initialized)
    return;
  unregister_resource_type(LB_NAME("Palette"));
  // The storage's block is returned to the main heap before the storage is reset to its defaults.
  Memory::free(Memory::main_heap(), state.storage.block);
  state.storage = ComponentStorage{};
  state.data = Array<Words>();
  state.initialized = false;
}

void load_all()
{
  if (!state.initialized)
    return;
  Array<FileListingEntry> files;
  list_files(folder, extension, files, SourceFlags::resources);
  // Only palettes created during this load count as new; reloaded ones do not.
  const u32 before = get_num_active();
  for (const FileListingEntry& file : files)
    load_file(file);
  LB_INFO("Loaded %u palette files (%u new palettes)...", static_cast<u32>(files.size()),
          get_num_active() - before);
}

bool save_all(const char* data_source_folder)
{
  if (!state.initialized)
    return false;
  // A null folder gives a path starting with "/managers/palettes/"; a folder "data" gives
  // "data/managers/palettes/".
  const std::string target_folder = std::string(data_source_folder ? data_source_folder : "") + "/" + folder;
  bool all_written = true;
  // Positions are in dense order, so state.data[position] belongs to handle_at(position).
  for (u32 position = 0; position < active_count(state.storage); ++position)
  {
    const Ref palette = handle_at(state.storage, position);
    const char* name = get_name(palette).text();
    // Names come from files: one that leaves the folder is never used as a path.
    if (!is_safe_data_path(name))
    {
      LB_WARNING("The palette name '%s' is not a file name inside the palette folder; it is not saved.",
                 name);
      all_written = false;
      continue;
    }
    JsonDocument document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();
    document.AddMember("name", JsonValue(name, allocator), allocator);
    write_uuid(document, allocator, get_uuid(palette));
    JsonValue properties(rapidjson::kObjectType);
    write_properties_generic(state.storage, palette, properties, allocator, SerializeOptions{});
    document.AddMember("properties", properties, allocator);
    JsonValue entries(rapidjson::kArrayType);
    const u32* words = state.data[position].words;
    // Only entries 0 to 254 are written. When loaded again, entry 255 keeps the default value from
    // reset_words.
    for (u32 j = 0; j <= last_usable_entry; ++j)
    {
      JsonValue entry(rapidjson::kArrayType);
      entry.PushBack(words[j], allocator);
      entry.PushBack(words[num_entries + j], allocator);
      entry.PushBack(words[2 * num_entries + j], allocator);
      entries.PushBack(entry, allocator);
    }
    document.AddMember("palette", entries, allocator);
    // The write goes through a temporary file renamed over the old one, so a palette that is
    // rewritten replaces its file in one step; files of other palettes are left alone.
    const std::string path = target_folder + name + extension;
    // A failed write marks the result false, but the remaining palettes are still saved.
    if (write_json_file(path, document)) // logs "Failed to write file '%s'" itself
      LB_INFO("Resource '%s' saved.", name);
    else
      all_written = false;
  }
  return all_written;
}

Ref get_or_create(Name name, Name data_source, bool* created)
{
  if (created)
    *created = false;
  if (!state.initialized)
    return invalid_ref;
  if (!name.valid())
  {
    LB_WARNING("A palette needs a name.");
    return invalid_ref;
  }
  const Ref existing = find(name);
  if (existing.valid())
    return existing;
  const Ref palette = create_object(state.storage, invalid_ref);
  if (!palette.valid())
    return invalid_ref;
  field_at<Name>(state.storage, state.name_field, palette) = name;
  field_at<Name>(state.storage, state.source_field, palette) = data_source;
  // The resize adds the slot for the new object. With 4 palettes the new one's words go to
  // position 4 of a 5-element array.
  state.data.resize(active_count(state.storage));
  reset_words(state.data[dense_position(state.storage, palette)]);
  // The first upload builds the damage tables and the GPU buffer for the default words.
  upload(palette);
  if (created)
    *created = true;
  return palette;
}

Ref find(Name name)
{
  if (!state.initialized || !name.valid())
    return invalid_ref;
  return find_by_name(state.storage, state.name_field, name);
}

void destroy(Ref palette)
{
  if (!state.initialized || !is_live(state.storage, palette))
    return;
  // The buffer is read before destroy_object, while the ref is still live.
  const Ref buffer = field_at<Ref>(state.storage, state.buffer_field, palette);
  if (buffer.valid())
    Renderer::ResourcesBuffer::destroy_buffer(buffer);
  // The storage moves its last object into the freed position; the words follow.
  const u32 position = dense_position(state.storage, palette);
  state.data[position] = state.data.back();
  state.data.pop_back();
  destroy_object(state.storage, palette);
}

u32 get_num_active()
{
  return state.initialized ? active_count(state.storage) : 0;
}

ComponentStorage& get_storage()
{
  return state.storage;
}

u32* get_words(Ref palette)
{
  Words* data = words_of(palette);
  return data ? data->words : nullptr;
}

const u32* get_extended_words(Ref palette)
{
  const Words* data = words_of(palette);
  return data ? data->extended : nullptr;
}

int get_damage_mapping(Ref palette, u32 level, u32 index)
{
  const Words* data = words_of(palette);
  // A level or index out of range, or a dead palette, gives -1, the same as no mapping.
  if (!data || level >= num_damage_levels || index >= num_entries)
    return -1;
  const u8 mapped = data->damage[level][index];
  return mapped == no_mapping ? -1 : mapped;
}

Name get_name(Ref palette)
{
  return words_of(palette) ? field_at<Name>(state.storage, state.name_field, palette) : Name();
}

u64 get_uuid(Ref palette)
{
  return words_of(palette) ? field_at<u64>(state.storage, uuid_field, palette) : 0;
}

void fill_from_vox(Ref palette, const VoxContent& content)
{
  Words* data = words_of(palette);
  if (!data)
    return;
  for (u32 j = 0; j < num_entries; ++j)
  {
    // Without a palette in the content only the colours are kept; materials and emission are
    // rewritten for every entry.
    if (content.has_palette)
      data->words[j] = content.palette[j];
    const VoxMaterial material = j < content.materials.size() ? content.materials[j] : VoxMaterial{};
    // The value is truncated, not rounded: a roughness of 0.5 gives 127.
    const u32 roughness = static_cast<u32>(clamped_unit(material.roughness) * 255.0f);
    const u32 metalness = static_cast<u32>(clamped_unit(material.metalness) * 255.0f);
    // Roughness goes in bits 0 to 7, metalness in bits 8 to 15, and transparency in bit 16, which
    // transparent_byte reads back.
    data->words[num_entries + j] = roughness | (metalness << 8) | (material.transparent ? 1u << 16 : 0u);
    u32 emission_bits = 0;
    // The raw float bits are stored, so the 0 written by reset_words reads as 0.0f.
    std::memcpy(&emission_bits, &material.emission, 4);
    data->words[2 * num_entries + j] = emission_bits;
  }
  upload(palette);
}

void upload(Ref palette)
{
  Words* data = words_of(palette);
  if (!data)
    return;
  // The damage tables are rebuilt on every upload, so edits made through get_words take effect
  // only after this call.
  build_damage(*data);
  upload_buffer(palette, *data);
}

Ref get_buffer(Ref palette)
{
  return words_of(palette) ? field_at<Ref>(state.storage, state.buffer_field, palette) : invalid_ref;
}
} // namespace Lumbra::Core::Voxels::PaletteManager
