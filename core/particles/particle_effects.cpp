// The particle effect manager: one component storage without owners whose fields are the effect's
// properties in their fixed order, a table that maps each property to its place in
// EffectDescription, and the ".particle_effect.json" files.
#include "core/particles/particle_effects.h"

#include "core/components/properties.h"
#include "core/file_system.h"
#include "core/json_file.h"
#include "core/log.h"
#include "core/resource_registry.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>

namespace Lumbra::Core::Particles::ParticleEffects
{
namespace
{
// Relative to the data sources for loading; for saving it is appended to the chosen source folder.
constexpr const char* folder = "managers/particle_effects/";
constexpr const char* extension = ".particle_effect.json";
// Longer names in a file are refused along with empty ones.
constexpr size_t max_name_bytes = 1024;

// Uint values are stored as 4 raw bytes and are never treated as floats by mend.
enum class Kind : u8
{
  Uint,
  Float,
  Vec3,
  Vec4,
};

struct PropertyEntry
{
  const char* name;
  Kind kind;
  size_t offset; // into EffectDescription
};

// offsetof ties each table entry to its EffectDescription member, so the table and the struct
// cannot disagree on where a value lives.
#define LB_EFFECT_PROPERTY(name, kind, member)                                                               \
  {                                                                                                          \
    name, Kind::kind, offsetof(EffectDescription, member)                                                    \
  }
// The properties after "name" and "dataSource", in their fixed order.
constexpr PropertyEntry properties[] = {
    LB_EFFECT_PROPERTY("emitterFlags", Uint, emitter_flags),
    LB_EFFECT_PROPERTY("emitterType", Uint, emitter_type),
    LB_EFFECT_PROPERTY("initialVelocity", Float, initial_velocity),
    LB_EFFECT_PROPERTY("scaleMin", Float, scale_min),
    LB_EFFECT_PROPERTY("scaleMax", Float, scale_max),
    LB_EFFECT_PROPERTY("scaleFactor", Float, scale_factor),
    LB_EFFECT_PROPERTY("scaleFactorCurveEdgeStart", Float, scale_curve_edge_start),
    LB_EFFECT_PROPERTY("scaleFactorCurveEdgeEnd", Float, scale_curve_edge_end),
    LB_EFFECT_PROPERTY("spawnRate", Float, spawn_rate),
    LB_EFFECT_PROPERTY("lifetime", Float, lifetime),
    LB_EFFECT_PROPERTY("emissiveIntensity", Float, emissive_intensity),
    LB_EFFECT_PROPERTY("colorStart", Vec4, color_start),
    LB_EFFECT_PROPERTY("colorEnd", Vec4, color_end),
    LB_EFFECT_PROPERTY("colorCurveEdgeStart", Float, color_curve_edge_start),
    LB_EFFECT_PROPERTY("colorCurveEdgeEnd", Float, color_curve_edge_end),
    LB_EFFECT_PROPERTY("emissionDirection", Vec3, emission_direction),
    LB_EFFECT_PROPERTY("emissionSpread", Float, emission_spread),
    LB_EFFECT_PROPERTY("emissionRadius", Float, emission_radius),
    LB_EFFECT_PROPERTY("vectorFieldIntensity", Float, vector_field_intensity),
    LB_EFFECT_PROPERTY("vectorFieldTightness", Float, vector_field_tightness),
    LB_EFFECT_PROPERTY("vectorFieldScale", Float, vector_field_scale),
    LB_EFFECT_PROPERTY("velocityScale", Float, velocity_scale),
    LB_EFFECT_PROPERTY("gravity", Float, gravity),
    LB_EFFECT_PROPERTY("linearDamping", Float, linear_damping),
    LB_EFFECT_PROPERTY("collisionDamping", Float, collision_damping),
};
#undef LB_EFFECT_PROPERTY
constexpr u32 property_count = sizeof(properties) / sizeof(properties[0]);

// Bytes per value, used as the column stride and the copy size: vec3 is three floats (12), vec4
// four (16), uint and float one word (4).
u32 element_size(Kind kind)
{
  switch (kind)
  {
  case Kind::Vec3:
    return 12;
  case Kind::Vec4:
    return 16;
  default:
    return 4;
  }
}
// The type text handed to add_field; a value outside the enum falls back to "float".
const char* type_text(Kind kind)
{
  switch (kind)
  {
  case Kind::Uint:
    return "uint";
  case Kind::Float:
    return "float";
  case Kind::Vec3:
    return "vec3";
  case Kind::Vec4:
    return "vec4";
  }
  return "float";
}
// Floats that mend must check: 0 for Uint, so flags and emitter type are never replaced; 1 for
// Float, 3 for Vec3, 4 for Vec4.
u32 float_count(Kind kind)
{
  return kind == Kind::Uint ? 0 : element_size(kind) / 4;
}

// The one module-wide instance; its field indices mean something only while `initialized` is true.
struct State
{
  bool initialized = false;
  ComponentStorage storage;
  u32 name_field = 0;
  u32 source_field = 0;
  u32 first_property_field = 0; // the table's properties follow in order
} state;

// The stored values as they are, unmended.
EffectDescription read_stored(Ref effect)
{
  // Each property is its own column, so an effect's value sits at position * size in it: a vec4
  // colour at dense position 3 starts at byte 48.
  EffectDescription description;
  const size_t position = dense_position(state.storage, effect);
  for (u32 i = 0; i < property_count; ++i)
  {
    const u32 size = element_size(properties[i].kind);
    std::memcpy(reinterpret_cast<u8*>(&description) + properties[i].offset,
                state.storage.fields[state.first_property_field + i].data + position * size, size);
  }
  return description;
}

void load_file(const FileListingEntry& file)
{
  const char* path = file.path.c_str();
  Array<u8> bytes;
  // An unreadable file is skipped here without a message of its own.
  if (!read_file(path, bytes, SourceFlags::resources))
    return;
  JsonDocument document;
  if (!parse_json(bytes, document)) // logs "Failed to parse JSON file with the following error: '%s'"
    return;
  if (!document.IsObject())
  {
    LB_WARNING("The particle effect file '%s' is not a JSON object; it is skipped.", path);
    return;
  }
  const auto name = document.FindMember("name");
  if (name == document.MemberEnd() || !name->value.IsString() || name->value.GetStringLength() == 0 ||
      name->value.GetStringLength() > max_name_bytes)
  {
    LB_WARNING("The particle effect file '%s' has no usable \"name\"; it is skipped.", path);
    return;
  }
  const Name effect_name(std::string(name->value.GetString(), name->value.GetStringLength()).c_str());
  // An effect that already has this name is reused, so a second file with the same name overwrites
  // it.
  const Ref effect = get_or_create(effect_name, file.data_source);
  if (!effect.valid())
    return;
  // A file read again starts from the defaults, not from what the effect held before.
  reset_object(state.storage, effect);
  // Name and data source are written again because the reset above returned them to their defaults
  // too.
  field_at<Name>(state.storage, state.name_field, effect) = effect_name;
  field_at<Name>(state.storage, state.source_field, effect) = file.data_source;
  // The uuid field keeps its default unless the document holds a readable uuid.
  u64 uuid = 0;
  if (read_uuid(document, uuid))
    field_at<u64>(state.storage, uuid_field, effect) = uuid;

  const auto members = document.FindMember("properties");
  if (members != document.MemberEnd())
  {
    if (members->value.IsObject())
      read_properties_generic(state.storage, effect, members->value, SerializeOptions{});
    else
      LB_WARNING("The \"properties\" of '%s' are not an object; the effect keeps its defaults.", path);
  }
  // Numbers far beyond a float's range arrive as infinities; they and negative rates and
  // lifetimes are replaced here, once, with the file named in the warning.
  EffectDescription description = read_stored(effect);
  // Mended with the path so each warning names the file, then stored back, so later reads of this
  // effect need no mending.
  mend(description, path);
  set_description(effect, description);
}
} // namespace

// Calling init again first shuts the manager down, dropping every effect.
void init()
{
  if (state.initialized)
    shutdown();
  LB_INFO("Initializing Particle Effect Manager...");
  const u8 id = register_resource_storage(LB_NAME("ParticleEffect"), state.storage);
  init_storage(state.storage, LB_NAME("ParticleEffect"), id, false);
  // Name and source are not serialized: save_all writes the name itself, and the source is where
  // the file came from.
  state.name_field = add_field(state.storage, "name", "name", Name(), FieldFlags::not_serialized);
  state.source_field = add_field(state.storage, "dataSource", "name", Name(), FieldFlags::not_serialized);
  const EffectDescription defaults;
  // Each property becomes a field whose default is read from a default-constructed
  // EffectDescription at the table's offset.
  for (u32 i = 0; i < property_count; ++i)
  {
    const u32 field = add_field(state.storage, Name(properties[i].name), Name(type_text(properties[i].kind)),
                                element_size(properties[i].kind),
                                reinterpret_cast<const u8*>(&defaults) + properties[i].offset);
    if (i == 0)
      state.first_property_field = field;
  }
  state.initialized = true;
}

void shutdown()
{
  if (!state.initialized)
    return;
  unregister_resource_type(LB_NAME("ParticleEffect"));
  // The storage block is returned to the main heap and the storage reset, so a later init starts
  // empty.
  Memory::free(Memory::main_heap(), state.storage.block);
  state.storage = ComponentStorage{};
  state.initialized = false;
}

bool is_initialized()
{
  return state.initialized;
}

void load_all()
{
  if (!state.initialized)
    return;
  Array<FileListingEntry> files;
  list_files(folder, extension, files, SourceFlags::resources);
  // New effects are the growth in the active count; files reusing an existing name add nothing to
  // it.
  const u32 before = get_num_active();
  for (const FileListingEntry& file : files)
    load_file(file);
  LB_INFO("Loaded %u particle effect files (%u new effects)...", static_cast<u32>(files.size()),
          get_num_active() - before);
}

// Writes each active effect to "<source>/managers/particle_effects/<name>.particle_effect.json",
// carries on past failures and returns false if any effect was not written.
bool save_all(const char* data_source_folder)
{
  if (!state.initialized)
    return false;
  // A null folder gives a path starting "/managers/particle_effects/"; "data" gives
  // "data/managers/particle_effects/".
  const std::string target_folder = std::string(data_source_folder ? data_source_folder : "") + "/" + folder;
  bool all_written = true;
  // Iterates dense positions, so every active effect is visited exactly once.
  for (u32 position = 0; position < active_count(state.storage); ++position)
  {
    const Ref effect = handle_at(state.storage, position);
    const char* name = get_name(effect).text();
    // Names come from files: one that leaves the folder is never used as a path.
    if (!is_safe_data_path(name))
    {
      LB_WARNING(
          "The particle effect name '%s' is not a file name inside the effect folder; it is not saved.",
          name);
      all_written = false;
      continue;
    }
    JsonDocument document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();
    document.AddMember("name", JsonValue(name, allocator), allocator);
    write_uuid(document, allocator, field_at<u64>(state.storage, uuid_field, effect));
    JsonValue members(rapidjson::kObjectType);
    write_properties_generic(state.storage, effect, members, allocator, SerializeOptions{}, false);
    document.AddMember("properties", members, allocator);
    const std::string path = target_folder + name + extension;
    if (write_json_file(path, document)) // logs "Failed to write file '%s'" itself
      LB_INFO("Resource '%s' saved.", name);
    else
      all_written = false;
  }
  return all_written;
}

// An existing effect is returned with its data source untouched; `created` becomes true only when
// a new object is made.
Ref get_or_create(Name name, Name data_source, bool* created)
{
  if (created)
    *created = false;
  if (!state.initialized)
    return invalid_ref;
  if (!name.valid())
  {
    LB_WARNING("A particle effect needs a name.");
    return invalid_ref;
  }
  const Ref existing = find(name);
  if (existing.valid())
    return existing;
  // The storage has no owners, so every effect is created with an invalid owner.
  const Ref effect = create_object(state.storage, invalid_ref);
  if (!effect.valid())
    return invalid_ref;
  field_at<Name>(state.storage, state.name_field, effect) = name;
  field_at<Name>(state.storage, state.source_field, effect) = data_source;
  if (created)
    *created = true;
  return effect;
}

Ref find(Name name)
{
  if (!state.initialized || !name.valid())
    return invalid_ref;
  return find_by_name(state.storage, state.name_field, name);
}

// A dead or foreign ref is ignored.
void destroy(Ref effect)
{
  if (is_live(effect))
    destroy_object(state.storage, effect);
}

bool is_live(Ref effect)
{
  return state.initialized && Core::is_live(state.storage, effect);
}

u32 get_num_active()
{
  return state.initialized ? active_count(state.storage) : 0;
}

Name get_name(Ref effect)
{
  return is_live(effect) ? field_at<Name>(state.storage, state.name_field, effect) : Name();
}

ComponentStorage& get_storage()
{
  return state.storage;
}

// Returns a mended copy without warnings and without writing it back, so stored values may still
// hold what a caller set.
EffectDescription get_description(Ref effect)
{
  if (!is_live(effect))
    return EffectDescription{};
  EffectDescription description = read_stored(effect);
  mend(description, nullptr);
  return description;
}

// Stores the values exactly as given, without mending; get_description mends them on the way out.
void set_description(Ref effect, const EffectDescription& description)
{
  if (!is_live(effect))
    return;
  const size_t position = dense_position(state.storage, effect);
  for (u32 i = 0; i < property_count; ++i)
  {
    const u32 size = element_size(properties[i].kind);
    std::memcpy(state.storage.fields[state.first_property_field + i].data + position * size,
                reinterpret_cast<const u8*>(&description) + properties[i].offset, size);
  }
}

// Replaces each property that is not finite, and a negative lifetime or spawn rate, with its
// default, and returns how many were replaced: a lifetime of -2 plus a colorStart with one NaN
// component gives 2.
u32 mend(EffectDescription& description, const char* context)
{
  static const EffectDescription defaults;
  u32 replaced = 0;
  for (const PropertyEntry& property : properties)
  {
    float* values = reinterpret_cast<float*>(reinterpret_cast<u8*>(&description) + property.offset);
    const float* fallback =
        reinterpret_cast<const float*>(reinterpret_cast<const u8*>(&defaults) + property.offset);
    bool finite = true;
    for (u32 k = 0; k < float_count(property.kind); ++k)
      finite = finite && std::isfinite(values[k]);
    bool negative = false;
    // Lifetime and spawn rate are recognised by offset; the sign is tested only for finite values,
    // so -inf is reported as not finite.
    if (finite && (property.offset == offsetof(EffectDescription, lifetime) ||
                   property.offset == offsetof(EffectDescription, spawn_rate)))
      negative = values[0] < 0.0f;
    if (finite && !negative)
      continue;
    // The whole value is replaced, so a vec4 with one bad component loses all four.
    std::memcpy(values, fallback, element_size(property.kind));
    ++replaced;
    if (context)
      LB_WARNING("The particle effect '%s' has a \"%s\" that is %s; it takes its default.", context,
                 property.name, negative ? "negative" : "not a finite number");
  }
  return replaced;
}
} // namespace Lumbra::Core::Particles::ParticleEffects
