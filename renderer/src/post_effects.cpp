// The post effect manager: one component storage without owners holding a value field and a
// factor field per property of the table, the ".post_effect.json" files, the blend rule, the
// per-frame blend of the volumes and what the frame takes from the blend target.
#include "renderer/src/post_effects.h"

#include "core/file_system.h"
#include "core/json_file.h"
#include "core/log.h"
#include "core/resource_registry.h"
#include "renderer/src/renderer.h"
#include "renderer/src/uniforms.h"

#include <glm/glm.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace Lumbra::Renderer::PostEffects
{
namespace
{
using Core::Array;
using Core::JsonDocument;
using Core::JsonValue;
using Core::Name;
using Core::Ref;

// Relative folder: listed under the resources in load_all and appended to the data source folder
// in save_all.
constexpr const char* folder = "managers/post_effects/";
constexpr const char* extension = ".post_effect.json";
// Effect names and Name-kind values longer than this are refused when read.
constexpr size_t max_name_bytes = 255;
// A blur radius at or below this counts as no depth of field in apply_to_frame.
constexpr float epsilon = 1.1920929e-7f;

// The kind fixes a property's storage size, its JSON shape ("value" or "values") and how many
// floats lerp blends.
enum class Kind : u8
{
  Float,
  Vec2,
  Vec3,
  Vec4,
  Uint,
  Bool,
  Name,
};

// One row of the table; a row's index is the property index used by value_fields, factor_fields
// and description.factors.
struct PropertyEntry
{
  const char* name;
  Kind kind;
  BlendKind blend;
  size_t offset; // into PostEffectValues
};

// offsetof lets member_of reach a PostEffectValues member by property index.
#define LB_POST_PROPERTY(name, kind, blend, member)                                                          \
  {                                                                                                          \
    name, Kind::kind, BlendKind::blend, offsetof(PostEffectValues, member)                                   \
  }
// Order matters: the index of a row is its property number, checked against property_count and
// grading_lut_property below. Blend kinds: lerp for floats and vectors, switch_at_half for names,
// or_blend for the autofocus flag, none for the grading rows, which keep the base effect's value.
constexpr PropertyEntry properties[] = {
    LB_POST_PROPERTY("globalDensityFactor", Float, lerp, global_density_factor),
    LB_POST_PROPERTY("heightFogDensity", Float, lerp, height_fog_density),
    LB_POST_PROPERTY("heightFogAlbedo", Vec4, lerp, height_fog_albedo),
    LB_POST_PROPERTY("heightFogYOffset", Float, lerp, height_fog_y_offset),
    LB_POST_PROPERTY("heightFogNoiseFactor", Float, lerp, height_fog_noise_factor),
    LB_POST_PROPERTY("heightFogNoiseScale", Float, lerp, height_fog_noise_scale),
    LB_POST_PROPERTY("sunAzimuthElevation", Vec2, lerp, sun_azimuth_elevation),
    LB_POST_PROPERTY("sunIntensity", Float, lerp, sun_intensity),
    LB_POST_PROPERTY("sunColor", Vec4, lerp, sun_color),
    LB_POST_PROPERTY("backgroundColor", Vec4, lerp, background_color),
    LB_POST_PROPERTY("skyExposure", Float, lerp, sky_exposure),
    LB_POST_PROPERTY("cloudDensity", Float, lerp, cloud_density),
    LB_POST_PROPERTY("cloudCoverage", Float, lerp, cloud_coverage),
    LB_POST_PROPERTY("skyPanorama", Name, switch_at_half, sky_panorama),
    LB_POST_PROPERTY("atmosphereDensity", Float, lerp, atmosphere_density),
    LB_POST_PROPERTY("chromaShiftFactor", Float, lerp, chroma_shift_factor),
    LB_POST_PROPERTY("chromaShiftFalloff", Float, lerp, chroma_shift_falloff),
    LB_POST_PROPERTY("vignetteFalloff", Float, lerp, vignette_falloff),
    LB_POST_PROPERTY("scanlinesFalloff", Float, lerp, scanlines_falloff),
    LB_POST_PROPERTY("scanlinesColor", Vec4, lerp, scanlines_color),
    LB_POST_PROPERTY("cameraShakeFactor", Float, lerp, camera_shake_factor),
    LB_POST_PROPERTY("preExposure", Float, lerp, pre_exposure),
    LB_POST_PROPERTY("exposureCompensation", Float, lerp, exposure_compensation),
    LB_POST_PROPERTY("minBrightness", Float, lerp, min_brightness),
    LB_POST_PROPERTY("maxBrightness", Float, lerp, max_brightness),
    LB_POST_PROPERTY("bloomDirtMaskStrength", Float, lerp, bloom_dirt_mask_strength),
    LB_POST_PROPERTY("bloomIntensity", Float, lerp, bloom_intensity),
    LB_POST_PROPERTY("bloomThreshold", Float, lerp, bloom_threshold),
    LB_POST_PROPERTY("bloomRamp", Float, lerp, bloom_ramp),
    LB_POST_PROPERTY("bloomLuminanceClamp", Float, lerp, bloom_luminance_clamp),
    LB_POST_PROPERTY("focusDistance", Float, lerp, focus_distance),
    LB_POST_PROPERTY("autofocus", Bool, or_blend, autofocus),
    LB_POST_PROPERTY("focusRange", Float, lerp, focus_range),
    LB_POST_PROPERTY("blurRadius", Float, lerp, blur_radius),
    LB_POST_PROPERTY("grainIntensity", Float, lerp, grain_intensity),
    LB_POST_PROPERTY("grainResponse", Float, lerp, grain_response),
    LB_POST_PROPERTY("rainPuddleStrength", Float, lerp, rain_puddle_strength),
    LB_POST_PROPERTY("tonemapper", Uint, none, tonemapper),
    LB_POST_PROPERTY("gradingLut", Name, switch_at_half, grading_lut),
    LB_POST_PROPERTY("gradingStyle", Uint, none, grading_style),
    LB_POST_PROPERTY("gradingLift", Vec3, none, grading_lift),
    LB_POST_PROPERTY("gradingGamma", Vec3, none, grading_gamma),
    LB_POST_PROPERTY("gradingGain", Vec3, none, grading_gain),
    LB_POST_PROPERTY("gradingLiftMaster", Float, none, grading_lift_master),
    LB_POST_PROPERTY("gradingGammaMaster", Float, none, grading_gamma_master),
    LB_POST_PROPERTY("gradingGainMaster", Float, none, grading_gain_master),
    LB_POST_PROPERTY("gradingSaturation", Float, none, grading_saturation),
};
#undef LB_POST_PROPERTY
static_assert(std::size(properties) == property_count);
// Index of the "gradingLut" row, whose factor scales the amount handed to the LUT blend callback.
constexpr u32 grading_lut_property = 38;
static_assert(std::string_view(properties[grading_lut_property].name) == "gradingLut");

// Float, Uint and Bool all take 4 bytes; Bool is stored as a u32 0 or 1.
u32 element_size(Kind kind)
{
  switch (kind)
  {
  case Kind::Vec2:
    return 8;
  case Kind::Vec3:
    return 12;
  case Kind::Vec4:
    return 16;
  case Kind::Name:
    return sizeof(Name);
  default:
    return 4;
  }
}
// Zero for Uint, Bool and Name, so the lerp loop leaves them unchanged and read_value looks for
// "value" rather than "values".
u32 float_count(Kind kind)
{
  switch (kind)
  {
  case Kind::Float:
    return 1;
  case Kind::Vec2:
    return 2;
  case Kind::Vec3:
    return 3;
  case Kind::Vec4:
    return 4;
  default:
    return 0;
  }
}
// Bool is registered as a "uint" field; the wrong-type warning substitutes "bool" for it.
const char* type_text(Kind kind)
{
  switch (kind)
  {
  case Kind::Vec2:
    return "vec2";
  case Kind::Vec3:
    return "vec3";
  case Kind::Vec4:
    return "vec4";
  case Kind::Uint:
  case Kind::Bool:
    return "uint";
  case Kind::Name:
    return "name";
  default:
    return "float";
  }
}

// The u32 members hold field indices returned by add_field; value_fields[p] and factor_fields[p]
// index storage.fields.
struct State
{
  bool initialized = false;
  Core::ComponentStorage storage;
  u32 name_field = 0;
  u32 source_field = 0;
  u32 blend_factor_field = 0;
  u32 value_fields[property_count] = {};
  u32 factor_fields[property_count] = {};
  Ref default_effect;
  Ref blend_target;
  LutBlendCallback lut_blend = nullptr;
  FocusRayCallback focus_ray = nullptr;
  // Starts at 20 until a focus is known; while focus_valid is false the next ray hit is taken
  // directly, without smoothing.
  float focus_distance = 20.0f;
  bool focus_valid = false;
  bool dof_active = false;
} state;

// The address is the field's data plus the effect's dense position times the field's element size;
// the effect must be live.
u8* value_at(Ref effect, u32 property)
{
  const Core::FieldDescriptor& field = state.storage.fields[state.value_fields[property]];
  return field.data + size_t(Core::dense_position(state.storage, effect)) * field.element_size;
}
float& factor_at(Ref effect, u32 property)
{
  return Core::field_at<float>(state.storage, state.factor_fields[property], effect);
}
const u8* member_of(const PostEffectValues& values, u32 property)
{
  return reinterpret_cast<const u8*>(&values) + properties[property].offset;
}
u8* member_of(PostEffectValues& values, u32 property)
{
  return reinterpret_cast<u8*>(&values) + properties[property].offset;
}
// NaN and infinities become 0; finite values are clamped, e.g. 1.5 gives 1 and -0.2 gives 0.
float clamp_factor(float factor)
{
  return std::isfinite(factor) ? std::clamp(factor, 0.0f, 1.0f) : 0.0f;
}

// ---- Files ----

// A property's {"value": v} / {"values": [...]} into `out`; false when the type or length is wrong.
bool read_value(const JsonValue& holder, Kind kind, u8* out)
{
  // Vectors need a "values" array of exactly their length: a vec3 given [1, 2] is refused.
  const u32 floats = float_count(kind);
  if (floats > 1)
  {
    const auto values = holder.FindMember("values");
    if (values == holder.MemberEnd() || !values->value.IsArray() || values->value.Size() != floats)
      return false;
    float read[4] = {};
    for (u32 i = 0; i < floats; ++i)
    {
      const JsonValue& number = values->value[i];
      // Finiteness is checked after the cast to float, so a double too large for a float (1e300)
      // is refused too.
      if (!number.IsNumber() || !std::isfinite(float(number.GetDouble())))
        return false;
      read[i] = float(number.GetDouble());
    }
    std::memcpy(out, read, floats * sizeof(float));
    return true;
  }
  const auto value = holder.FindMember("value");
  if (value == holder.MemberEnd())
    return false;
  const JsonValue& v = value->value;
  switch (kind)
  {
  case Kind::Float:
  {
    if (!v.IsNumber() || !std::isfinite(float(v.GetDouble())))
      return false;
    const float f = float(v.GetDouble());
    std::memcpy(out, &f, sizeof(f));
    return true;
  }
  case Kind::Uint:
  {
    // Negative numbers fail IsUint and are refused.
    if (!v.IsUint())
      return false;
    const u32 u = v.GetUint();
    std::memcpy(out, &u, sizeof(u));
    return true;
  }
  case Kind::Bool:
  {
    if (!v.IsBool())
      return false;
    const u32 u = v.GetBool() ? 1u : 0u;
    std::memcpy(out, &u, sizeof(u));
    return true;
  }
  case Kind::Name:
  {
    if (!v.IsString() || v.GetStringLength() > max_name_bytes)
      return false;
    // The copy is bounded by the JSON length, not by a terminating zero in the source.
    const Name name(std::string(v.GetString(), v.GetStringLength()).c_str());
    std::memcpy(out, &name, sizeof(name));
    return true;
  }
  default:
    return false;
  }
}

// The inverse of read_value: vectors go to "values", everything else to "value", and a Bool goes
// out as a JSON bool even though it is stored as a u32.
void write_value(JsonValue& holder, Kind kind, const u8* in, Core::JsonAllocator& allocator)
{
  const u32 floats = float_count(kind);
  if (floats > 1)
  {
    JsonValue values(rapidjson::kArrayType);
    for (u32 i = 0; i < floats; ++i)
    {
      float f = 0.0f;
      std::memcpy(&f, in + i * sizeof(float), sizeof(f));
      values.PushBack(JsonValue(double(f)), allocator);
    }
    holder.AddMember("values", values, allocator);
    return;
  }
  JsonValue value;
  if (kind == Kind::Float)
  {
    float f = 0.0f;
    std::memcpy(&f, in, sizeof(f));
    value.SetDouble(double(f));
  }
  else if (kind == Kind::Name)
  {
    Name name;
    std::memcpy(&name, in, sizeof(name));
    value.SetString(name.text(), allocator);
  }
  else
  {
    u32 u = 0;
    std::memcpy(&u, in, sizeof(u));
    if (kind == Kind::Bool)
      value.SetBool(u != 0);
    else
      value.SetUint(u);
  }
  holder.AddMember("value", value, allocator);
}

// A factor written as a number or as {"value": n}, clamped to [0, 1]; false when it is no finite
// number.
bool read_factor(const JsonValue& member, float& factor)
{
  // Accepts both 0.5 and {"value": 0.5}; e.g. 2 is read as 1.
  const JsonValue* number = &member;
  if (number->IsObject())
  {
    const auto value = number->FindMember("value");
    if (value == number->MemberEnd())
      return false;
    number = &value->value;
  }
  if (!number->IsNumber() || !std::isfinite(number->GetDouble()))
    return false;
  factor = clamp_factor(float(number->GetDouble()));
  return true;
}

// The table's properties of a file's "properties"; a property that is missing keeps its default
// with factor 0, one that is malformed warns and does the same.
void read_properties(const JsonValue& members, PostEffectDescription& description, const char* context)
{
  const auto overall = members.FindMember("blendFactor");
  if (overall != members.MemberEnd() && !read_factor(overall->value, description.blend_factor))
    LB_WARNING("The post effect '%s' has a \"blendFactor\" that is no number; it stays 0.", context);
  for (u32 p = 0; p < property_count; ++p)
  {
    const auto member = members.FindMember(properties[p].name);
    if (member == members.MemberEnd())
      continue;
    const JsonValue& holder = member->value;
    float factor = 0.0f;
    u8 value[sizeof(glm::vec4)] = {};
    // Looked up only when the holder is an object; otherwise the test below already skips the
    // property.
    const auto factor_member = holder.IsObject() ? holder.FindMember("blendFactor") : holder.MemberEnd();
    // The description changes only when both the value and the factor parse, so a property missing
    // either keeps its default value and factor 0.
    if (!holder.IsObject() || !read_value(holder, properties[p].kind, value))
    {
      const u32 floats = float_count(properties[p].kind);
      if (floats > 1)
        LB_WARNING("The post effect '%s': property '%s' needs \"values\" with %u finite numbers; it keeps "
                   "its default.",
                   context, properties[p].name, floats);
      else
        LB_WARNING("The post effect '%s': property '%s' holds a value of the wrong type (%s expected); it "
                   "keeps its default.",
                   context, properties[p].name,
                   properties[p].kind == Kind::Bool ? "bool" : type_text(properties[p].kind));
      continue;
    }
    if (factor_member == holder.MemberEnd() || !read_factor(factor_member->value, factor))
    {
      LB_WARNING("The post effect '%s': property '%s' has no usable \"blendFactor\"; it is not blended.",
                 context, properties[p].name);
      continue;
    }
    // Copies only the kind's size, never the whole 16-byte scratch buffer.
    std::memcpy(member_of(description.values, p), value, element_size(properties[p].kind));
    description.factors[p] = factor;
  }
}

// Writes {"name", "properties": {uuid, "name": {"value"}, "blendFactor": {"value"}, …}}.
// Properties with factor 0 are left out, so on reload they come back as defaults.
void write_description(Ref effect, Core::JsonDocument& document)
{
  auto& allocator = document.GetAllocator();
  const PostEffectDescription description = get_description(effect);
  const char* name = get_name(effect).text();
  document.AddMember("name", JsonValue(name, allocator), allocator);
  JsonValue members(rapidjson::kObjectType);
  Core::write_uuid(members, allocator, Core::field_at<u64>(state.storage, Core::uuid_field, effect));
  JsonValue name_holder(rapidjson::kObjectType);
  name_holder.AddMember("value", JsonValue(name, allocator), allocator);
  members.AddMember("name", name_holder, allocator);
  JsonValue overall(rapidjson::kObjectType);
  overall.AddMember("value", JsonValue(double(description.blend_factor)), allocator);
  members.AddMember("blendFactor", overall, allocator);
  for (u32 p = 0; p < property_count; ++p)
  {
    if (!(description.factors[p] > 0.0f))
      continue;
    JsonValue holder(rapidjson::kObjectType);
    write_value(holder, properties[p].kind, member_of(description.values, p), allocator);
    holder.AddMember("blendFactor", JsonValue(double(description.factors[p])), allocator);
    // StringRef does not copy; the table names are string literals that outlive the document.
    members.AddMember(JsonValue(rapidjson::StringRef(properties[p].name)), holder, allocator);
  }
  document.AddMember("properties", members, allocator);
}

// Copies values, per-property factors and the overall blend factor.
void copy_effect(Ref target, Ref source)
{
  set_description(target, get_description(source));
}

// t = 0 gives base and t = 1 gives source; e.g. base 2, source 6, t 0.25 gives 3.
float lerp(float base, float source, float t)
{
  return (1.0f - t) * base + t * source;
}

// Steps that are not registered, or that cannot be toggled, are ignored.
void set_step_enabled(const char* step, bool enabled)
{
  const GenericPassEntry entry = find_generic_pass(Name(step));
  if (entry.valid() && entry.set_enabled)
    entry.set_enabled(entry.pass, enabled);
}
} // namespace

const char* get_property_name(u32 property)
{
  return property < property_count ? properties[property].name : "";
}

BlendKind get_blend_kind(u32 property)
{
  return property < property_count ? properties[property].blend : BlendKind::none;
}

// Returns property_count for a null or unknown name.
u32 find_property(const char* name)
{
  for (u32 p = 0; p < property_count; ++p)
    if (name && std::strcmp(properties[p].name, name) == 0)
      return p;
  return property_count;
}

// Calling it again restarts the manager through shutdown, dropping every effect.
void init()
{
  if (state.initialized)
    shutdown();
  LB_INFO("Initializing Post Effect Manager...");
  const u8 id = Core::register_resource_storage(LB_NAME("PostEffect"), state.storage);
  Core::init_storage(state.storage, LB_NAME("PostEffect"), id, false);
  state.name_field = Core::add_field(state.storage, "name", "name", Name(), Core::FieldFlags::not_serialized);
  state.source_field =
      Core::add_field(state.storage, "dataSource", "name", Name(), Core::FieldFlags::not_serialized);
  state.blend_factor_field = Core::add_field(state.storage, "blendFactor", "float", 0.0f);
  const PostEffectValues defaults;
  Core::intern_name(Core::hash_name("neutral"), "neutral"); // the default grading LUT's text
  for (u32 p = 0; p < property_count; ++p)
  {
    state.value_fields[p] =
        Core::add_field(state.storage, Name(properties[p].name), Name(type_text(properties[p].kind)),
                        element_size(properties[p].kind), member_of(defaults, p));
    state.factor_fields[p] = Core::add_internal_field(state.storage, 0.0f);
  }
  // Must be set before get_or_create, which returns invalid while the manager is not initialised.
  state.initialized = true;
  // The two effects that destroy refuses to delete; both start with the table defaults and all
  // factors 0.
  state.default_effect = get_or_create(LB_NAME("_default"), Name());
  state.blend_target = get_or_create(LB_NAME("_blend_target"), Name());
  state.focus_valid = false;
}

void shutdown()
{
  if (!state.initialized)
    return;
  Core::unregister_resource_type(LB_NAME("PostEffect"));
  Core::Memory::free(Core::Memory::main_heap(), state.storage.block);
  const LutBlendCallback lut_blend = state.lut_blend;
  const FocusRayCallback focus_ray = state.focus_ray;
  // Resets every field, including the field indices and the two fixed effects.
  state = State{};
  // The hooks belong to the modules that set them, which may outlive a restart of this one.
  state.lut_blend = lut_blend;
  state.focus_ray = focus_ray;
}

bool is_initialized()
{
  return state.initialized;
}

// A file whose name matches an existing effect overwrites that effect, so a later file of the same
// name replaces an earlier one.
Ref load_from(const void* bytes, size_t size, Name data_source, const char* context)
{
  if (!state.initialized)
    return Core::invalid_ref;
  JsonDocument document;
  if (!Core::parse_json(bytes, size,
                        document)) // logs "Failed to parse JSON file with the following error: '%s'"
    return Core::invalid_ref;
  if (!document.IsObject())
  {
    LB_WARNING("The post effect file '%s' is not a JSON object; it is skipped.", context);
    return Core::invalid_ref;
  }
  const auto name = document.FindMember("name");
  if (name == document.MemberEnd() || !name->value.IsString() || name->value.GetStringLength() == 0 ||
      name->value.GetStringLength() > max_name_bytes)
  {
    LB_WARNING("The post effect file '%s' has no usable \"name\"; it is skipped.", context);
    return Core::invalid_ref;
  }
  const Name effect_name(std::string(name->value.GetString(), name->value.GetStringLength()).c_str());
  // The blend target is overwritten each frame by update_post_effect_volumes, so loading into it
  // would be lost.
  if (effect_name == LB_NAME("_blend_target"))
  {
    LB_WARNING(
        "The post effect file '%s' names the blend target, which is rebuilt every frame; it is skipped.",
        context);
    return Core::invalid_ref;
  }
  PostEffectDescription description;
  const auto members = document.FindMember("properties");
  if (members != document.MemberEnd())
  {
    if (members->value.IsObject())
      read_properties(members->value, description, context);
    else
      LB_WARNING("The \"properties\" of the post effect file '%s' are not an object; it keeps its defaults.",
                 context);
  }
  const Ref effect = get_or_create(effect_name, data_source);
  if (!effect.valid())
    return Core::invalid_ref;
  // Set here as well, because get_or_create writes the source only when it creates the effect.
  Core::field_at<Name>(state.storage, state.source_field, effect) = data_source;
  set_description(effect, description);
  u64 uuid = 0;
  // The uuid is replaced only when the file holds one; otherwise the effect keeps its current
  // uuid.
  if (members != document.MemberEnd() && members->value.IsObject() && Core::read_uuid(members->value, uuid))
    Core::field_at<u64>(state.storage, Core::uuid_field, effect) = uuid;
  return effect;
}

void load_all()
{
  if (!state.initialized)
    return;
  Array<Core::FileListingEntry> files;
  Core::list_files(folder, extension, files, Core::SourceFlags::resources);
  u32 loaded = 0;
  for (const Core::FileListingEntry& file : files)
  {
    Array<u8> bytes;
    if (Core::read_file(file.path.c_str(), bytes, Core::SourceFlags::resources) &&
        load_from(bytes.data(), bytes.size(), file.data_source, file.path.c_str()).valid())
      ++loaded;
  }
  // Counts only files that were read and produced an effect.
  LB_INFO("Loaded %u of %u post effect files...", loaded, u32(files.size()));
}

bool save_all(const char* data_source_folder)
{
  if (!state.initialized)
    return false;
  // Files go to <data_source_folder>/managers/post_effects/<name>.post_effect.json.
  const std::string target = std::string(data_source_folder ? data_source_folder : "") + "/" + folder;
  bool all_written = true;
  for (u32 position = 0; position < Core::active_count(state.storage); ++position)
  {
    const Ref effect = Core::handle_at(state.storage, position);
    // The default effect is saved like any other; only the per-frame blend target is skipped.
    if (effect == state.blend_target)
      continue;
    const char* name = get_name(effect).text();
    // Names with a separator are refused so each file lands directly in the effect folder.
    if (!Core::is_safe_data_path(name) || std::strchr(name, '/') || std::strchr(name, '\\'))
    {
      LB_WARNING(
          "The post effect name '%s' is not a file name inside the post effect folder; it is not saved.",
          name);
      all_written = false;
      continue;
    }
    JsonDocument document(rapidjson::kObjectType);
    write_description(effect, document);
    if (Core::write_json_file(target + name + extension, document)) // logs its failure
      LB_INFO("Resource '%s' saved.", name);
    else
      all_written = false;
  }
  return all_written;
}

// An existing effect is returned unchanged, with created left false and its data source untouched.
Ref get_or_create(Name name, Name data_source, bool* created)
{
  if (created)
    *created = false;
  if (!state.initialized)
    return Core::invalid_ref;
  if (!name.valid())
  {
    LB_WARNING("A post effect needs a name.");
    return Core::invalid_ref;
  }
  const Ref existing = find(name);
  if (existing.valid())
    return existing;
  // The storage has no owners, so objects are created with an invalid owner.
  const Ref effect = Core::create_object(state.storage, Core::invalid_ref);
  if (!effect.valid())
    return Core::invalid_ref;
  Core::field_at<Name>(state.storage, state.name_field, effect) = name;
  Core::field_at<Name>(state.storage, state.source_field, effect) = data_source;
  if (created)
    *created = true;
  return effect;
}

Ref find(Name name)
{
  if (!state.initialized || !name.valid())
    return Core::invalid_ref;
  return Core::find_by_name(state.storage, state.name_field, name);
}

Ref get_default()
{
  return state.initialized ? state.default_effect : Core::invalid_ref;
}

Ref get_blend_target()
{
  return state.initialized ? state.blend_target : Core::invalid_ref;
}

void destroy(Ref post_effect)
{
  if (!is_live(post_effect))
    return;
  if (post_effect == state.default_effect || post_effect == state.blend_target)
  {
    LB_WARNING("The post effect '%s' always exists; it is not deleted.", get_name(post_effect).text());
    return;
  }
  Core::destroy_object(state.storage, post_effect);
}

bool is_live(Ref post_effect)
{
  return state.initialized && Core::is_live(state.storage, post_effect);
}

u32 get_num_active()
{
  return state.initialized ? Core::active_count(state.storage) : 0;
}

Name get_name(Ref post_effect)
{
  return is_live(post_effect) ? Core::field_at<Name>(state.storage, state.name_field, post_effect) : Name();
}

Core::ComponentStorage& get_storage()
{
  return state.storage;
}

PostEffectDescription get_description(Ref post_effect)
{
  PostEffectDescription description;
  // A dead or invalid effect gives a default-constructed description.
  if (!is_live(post_effect))
    return description;
  for (u32 p = 0; p < property_count; ++p)
  {
    std::memcpy(member_of(description.values, p), value_at(post_effect, p), element_size(properties[p].kind));
    description.factors[p] = factor_at(post_effect, p);
  }
  description.blend_factor = Core::field_at<float>(state.storage, state.blend_factor_field, post_effect);
  return description;
}

void set_description(Ref post_effect, const PostEffectDescription& description)
{
  if (!is_live(post_effect))
    return;
  for (u32 p = 0; p < property_count; ++p)
  {
    std::memcpy(value_at(post_effect, p), member_of(description.values, p), element_size(properties[p].kind));
    // Factors are clamped on the way in; values are copied as given.
    factor_at(post_effect, p) = clamp_factor(description.factors[p]);
  }
  Core::field_at<float>(state.storage, state.blend_factor_field, post_effect) =
      clamp_factor(description.blend_factor);
}

PostEffectValues get_target_values()
{
  return get_description(get_blend_target()).values;
}

void set_lut_blend_callback(LutBlendCallback callback)
{
  state.lut_blend = callback;
}

void blend_post_effect(Ref target, Ref base, Ref source, float amount, bool update_lut)
{
  if (!is_live(target) || !is_live(base) || !is_live(source))
    return;
  const PostEffectDescription from = get_description(base);
  const PostEffectDescription to = get_description(source);
  PostEffectDescription result = from;
  for (u32 p = 0; p < property_count; ++p)
  {
    const float t = amount * to.factors[p];
    const u8* a = member_of(from.values, p);
    const u8* b = member_of(to.values, p);
    u8* out = member_of(result.values, p);
    switch (properties[p].blend)
    {
    case BlendKind::lerp:
      for (u32 k = 0; k < float_count(properties[p].kind); ++k)
      {
        float x = 0.0f, y = 0.0f;
        std::memcpy(&x, a + k * sizeof(float), sizeof(float));
        std::memcpy(&y, b + k * sizeof(float), sizeof(float));
        const float blended = lerp(x, y, t);
        std::memcpy(out + k * sizeof(float), &blended, sizeof(float));
      }
      break;
    case BlendKind::switch_at_half:
      if (t >= 0.5f)
        std::memcpy(out, b, element_size(properties[p].kind));
      break;
    case BlendKind::or_blend:
    {
      u32 x = 0, y = 0;
      std::memcpy(&x, a, sizeof(x));
      std::memcpy(&y, b, sizeof(y));
      // The result is 0 only when the weight is exactly 0: base true and t 1 gives false, base
      // false, source true and any t above 0 gives true.
      const float weight = (x ? 1.0f - t : 0.0f) + (y ? t : 0.0f);
      const u32 blended = weight != 0.0f ? 1u : 0u;
      std::memcpy(out, &blended, sizeof(blended));
      break;
    }
    case BlendKind::none:
      break;
    }
  }
  set_description(target, result);
  // The LUT callback gets the same amount scaled by the source's gradingLut factor.
  if (update_lut && state.lut_blend)
    state.lut_blend(target, source, amount * to.factors[grading_lut_property]);
}

// Distances at or past the radius (and NaN) give 0, a blend range of 0 or less gives a hard edge
// of 1, otherwise a ramp: radius 10 and range 4 give 0.5 at distance 8 and 1 at distance 5.
float volume_fade(float radius, float blend_range, float distance)
{
  if (!(distance < radius))
    return 0.0f;
  if (!(blend_range > 0.0f))
    return 1.0f;
  return std::min(1.0f, (radius - distance) / blend_range);
}

void update_post_effect_volumes(VolumeRecord* volumes, u32 count, const glm::vec3& camera_position)
{
  if (!state.initialized)
    return;
  // The target restarts from the default effect each frame, so volumes never accumulate across
  // frames.
  copy_effect(state.blend_target, state.default_effect);
  if (state.lut_blend)
    state.lut_blend(state.blend_target, state.default_effect, 1.0f);
  Array<u32> order;
  for (u32 i = 0; i < count; ++i)
  {
    // Skipped or out-of-range volumes report an amount of 0 back to the caller.
    volumes[i].amount = 0.0f;
    order.push_back(i);
  }
  // Equal priorities keep their order, so the result does not change from frame to frame.
  std::stable_sort(order.begin(), order.end(),
                   [&](u32 a, u32 b) { return volumes[a].priority < volumes[b].priority; });
  // Ascending priority, so higher-priority volumes are blended last and override earlier ones.
  for (u32 i : order)
  {
    VolumeRecord& volume = volumes[i];
    const Ref source = find(volume.post_effect);
    if (!volume.active || !source.valid() || source == state.blend_target)
      continue;
    const glm::vec3 offset = volume.position - camera_position;
    const float distance = std::sqrt(offset.x * offset.x + offset.y * offset.y + offset.z * offset.z);
    const float amount = volume.blend_weight * volume_fade(volume.radius, volume.blend_range, distance);
    if (!(amount > 0.0f))
      continue;
    volume.amount = amount;
    // Blends in place: each volume starts from what the earlier volumes left in the target.
    blend_post_effect(state.blend_target, state.blend_target, source, amount, true);
  }
}

void set_focus_ray_callback(FocusRayCallback callback)
{
  state.focus_ray = callback;
}

void apply_to_frame(float frame_time, const glm::vec3& camera_position, const glm::vec3& view_direction)
{
  const PostEffectValues v = get_target_values();
  if (v.autofocus)
  {
    float hit = 0.0f;
    if (state.focus_ray && state.focus_ray(camera_position, view_direction, &hit))
    {
      // Exponential smoothing toward the hit: at a frame time of 0.016 s, u is about 0.961, so the
      // focus moves about 4% of the way each frame. A miss leaves the distance as it was.
      const float u = std::exp(-2.5f * frame_time);
      state.focus_distance = state.focus_valid ? u * state.focus_distance + (1.0f - u) * hit : hit;
      state.focus_valid = true;
    }
  }
  else
  {
    state.focus_distance = v.focus_distance;
    state.focus_valid = true;
  }

  Uniforms::PostEffectBlock block;
  block.fog = glm::vec4(v.global_density_factor, v.height_fog_density, v.height_fog_y_offset,
                        v.height_fog_noise_factor);
  block.fog_albedo = v.height_fog_albedo;
  block.sky = glm::vec4(v.height_fog_noise_scale, v.sky_exposure, v.cloud_density, v.cloud_coverage);
  block.background_color = v.background_color;
  const float azimuth = glm::radians(v.sun_azimuth_elevation.x);
  const float elevation = glm::radians(v.sun_azimuth_elevation.y);
  // Angles are in degrees: azimuth 0, elevation 90 gives (0, 1, 0); azimuth 90, elevation 0 gives
  // (1, 0, 0).
  block.sun = glm::vec4(std::cos(elevation) * std::sin(azimuth), std::sin(elevation),
                        std::cos(elevation) * std::cos(azimuth), v.sun_intensity);
  block.sun_color = v.sun_color;
  // The blend target's sun lights the frame: the lighting, the fog and the voxel lighting.
  Uniforms::set_sun(glm::vec3(block.sun), v.sun_intensity, glm::vec3(v.sun_color));
  block.lens =
      glm::vec4(v.chroma_shift_factor, v.chroma_shift_falloff, v.vignette_falloff, v.scanlines_falloff);
  block.scanlines_color = v.scanlines_color;
  block.exposure = glm::vec4(v.pre_exposure, v.exposure_compensation, v.min_brightness, v.max_brightness);
  block.bloom = glm::vec4(v.bloom_intensity, v.bloom_threshold, v.bloom_ramp, v.bloom_luminance_clamp);
  block.grain =
      glm::vec4(v.bloom_dirt_mask_strength, v.grain_intensity, v.grain_response, v.rain_puddle_strength);
  block.misc =
      glm::vec4(v.atmosphere_density, v.camera_shake_factor, v.sky_panorama.valid() ? 1.0f : 0.0f, 0.0f);
  block.dof = glm::vec4(state.focus_distance, v.focus_range, v.blur_radius, 0.0f);
  Uniforms::set_post_effect_block(block);

  // Either all four DoF steps or the plain blit are enabled, never both.
  state.dof_active = v.blur_radius > epsilon;
  for (const char* step : {"DoFCoC", "DoFBlur1", "DoFCombine", "DoFDownsample"})
    set_step_enabled(step, state.dof_active);
  set_step_enabled("NoDoFBlit", !state.dof_active);
}

float get_focus_distance()
{
  return state.focus_distance;
}

bool is_dof_active()
{
  return state.dof_active;
}

glm::vec4 get_clear_color()
{
  // Before init, the default value of PostEffectValues is used instead of reading storage.
  return state.initialized ? get_target_values().background_color : PostEffectValues{}.background_color;
}
} // namespace Lumbra::Renderer::PostEffects
