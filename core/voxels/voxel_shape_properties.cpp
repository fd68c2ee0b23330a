// The voxel shape component's reflected properties: the names the inspector and the plugin
// interface use to read and write a component by name, in their fixed order, each mapped onto
// the manager's accessors. Files use the serialiser's own member names instead.
#include "core/log.h"
#include "core/voxels/voxel_shape_manager.h"

#include <algorithm>

namespace Lumbra::Core::Voxels::VoxelShapeManager
{
namespace
{
// Each entry pairs a name with its type function and captureless accessors. The lambdas in the
// table convert to these plain function pointers.
struct ReflectedProperty
{
  const char* name;
  Name (*type)();
  u8 flags; // bit 0: not serialised
  Variant (*get)(Ref component);
  void (*set)(Ref component, const Variant& value);
};

// Narrow fields keep the low bytes of a wider value, as a byte copy of the payload would.
u8 low_byte(const Variant& value)
{
  return value.as<u8>();
}
u16 low_half(const Variant& value)
{
  return value.as<u16>();
}

Variant uint_variant(u32 value)
{
  return Variant::of(ValueTypes::uint_type(), value);
}
Variant float_variant(float value)
{
  return Variant::of(ValueTypes::float_type(), value);
}

// The setting is changed by reading, modifying and writing back the whole settings struct, so one
// field changes while the others keep their current values.
template <typename Member> void change_settings(Ref component, Member member, const Variant& value)
{
  BodySettings settings = get_body_settings(component);
  member(settings, value);
  set_body_settings(component, settings);
}

// Entry order is the order list_properties reports. Only CollisionGroup carries flag bit 0, so it
// is the one property marked as not serialised.
const ReflectedProperty properties[] = {
    {"VoxelShapeName", &ValueTypes::name_type, 0,
     [](Ref c) { return Variant::of(ValueTypes::name_type(), get_voxel_shape_name(c)); },
     [](Ref c, const Variant& v) { set_voxel_shape_name(c, v.as<Name>()); }},
    {"PaletteName", &ValueTypes::name_type, 0,
     [](Ref c) { return Variant::of(ValueTypes::name_type(), get_palette_name(c)); },
     [](Ref c, const Variant& v) { set_palette_name(c, v.as<Name>()); }},
    {"Flags", &ValueTypes::uint_type, 0, [](Ref c) { return uint_variant(get_flags(c)); },
     [](Ref c, const Variant& v) { set_flags(c, low_byte(v)); }},
    {"RigidBodyFlags", &ValueTypes::uint_type, 0, [](Ref c) { return uint_variant(get_rigid_body_flags(c)); },
     [](Ref c, const Variant& v) { set_rigid_body_flags(c, low_half(v)); }},
    {"CollisionGroup", &ValueTypes::uint_type, 1, [](Ref c) { return uint_variant(get_collision_group(c)); },
     [](Ref c, const Variant& v) { set_collision_group(c, low_byte(v)); }},
    {"CustomSize", &ValueTypes::uvec3, 0,
     [](Ref c) { return Variant::of(ValueTypes::uvec3(), glm::uvec3(get_custom_size(c))); },
     [](Ref c, const Variant& v)
     {
       // Each component is clamped to 65535 before narrowing to 16 bits. For example, 70000
       // becomes 65535 instead of wrapping to 4464.
       const glm::uvec3 size = glm::min(v.as<glm::uvec3>(), glm::uvec3(0xFFFF));
       set_custom_size(c, glm::u16vec3(size));
     }},
    {"Pivot", &ValueTypes::vec3, 0, [](Ref c) { return Variant::of(ValueTypes::vec3(), get_pivot(c)); },
     [](Ref c, const Variant& v) { set_pivot(c, v.as<glm::vec3>()); }},
    {"LinearDamping", &ValueTypes::float_type, 0,
     [](Ref c) { return float_variant(get_body_settings(c).linear_damping); },
     [](Ref c, const Variant& v)
     {
       change_settings(
           c, [](BodySettings& s, const Variant& x) { s.linear_damping = x.as<float>(); }, v);
     }},
    {"AngularDamping", &ValueTypes::float_type, 0,
     [](Ref c) { return float_variant(get_body_settings(c).angular_damping); },
     [](Ref c, const Variant& v)
     {
       change_settings(
           c, [](BodySettings& s, const Variant& x) { s.angular_damping = x.as<float>(); }, v);
     }},
    {"Density", &ValueTypes::float_type, 0, [](Ref c) { return float_variant(get_body_settings(c).density); },
     [](Ref c, const Variant& v)
     {
       change_settings(
           c, [](BodySettings& s, const Variant& x) { s.density = x.as<float>(); }, v);
     }},
    {"DepenetrationVelocityFactor", &ValueTypes::float_type, 0,
     [](Ref c) { return float_variant(get_body_settings(c).depenetration_velocity_factor); },
     [](Ref c, const Variant& v)
     {
       change_settings(
           c, [](BodySettings& s, const Variant& x) { s.depenetration_velocity_factor = x.as<float>(); }, v);
     }},
    {"NumPositionIterations", &ValueTypes::uint_type, 0,
     [](Ref c) { return uint_variant(get_body_settings(c).position_iterations); },
     [](Ref c, const Variant& v)
     {
       change_settings(
           c, [](BodySettings& s, const Variant& x) { s.position_iterations = x.as<u32>(); }, v);
     }},
    {"NumVelocityIterations", &ValueTypes::uint_type, 0,
     [](Ref c) { return uint_variant(get_body_settings(c).velocity_iterations); },
     [](Ref c, const Variant& v)
     {
       change_settings(
           c, [](BodySettings& s, const Variant& x) { s.velocity_iterations = x.as<u32>(); }, v);
     }},
    {"FractureType", &ValueTypes::uint_type, 0,
     [](Ref c) { return uint_variant(get_body_settings(c).fracture_type); },
     [](Ref c, const Variant& v)
     {
       change_settings(
           c, [](BodySettings& s, const Variant& x) { s.fracture_type = low_byte(x); }, v);
     }},
    {"MaxNumConvexSubdivisions", &ValueTypes::uint_type, 0,
     [](Ref c) { return uint_variant(get_body_settings(c).max_convex_subdivisions); },
     [](Ref c, const Variant& v)
     {
       change_settings(
           c, [](BodySettings& s, const Variant& x) { s.max_convex_subdivisions = low_byte(x); }, v);
     }},
};

const ReflectedProperty* find(const char* name)
{
  // Entries are scanned linearly and each table name is converted to a Name for the comparison. An
  // unknown name logs a warning and yields null.
  const Name wanted(name);
  for (const ReflectedProperty& property : properties)
    if (Name(property.name) == wanted)
      return &property;
  LB_WARNING("Failed to find property named '%s'!", wanted.text());
  return nullptr;
}
} // namespace

Variant get_property(Ref component, const char* name)
{
  // A component that is not live is reported and answered with an empty Variant, before any name
  // lookup.
  if (!is_live(component))
  {
    LB_WARNING("Cannot read property '%s' of a voxel shape that does not exist.", name);
    return Variant{};
  }
  const ReflectedProperty* property = find(name);
  // An unknown name also yields an empty Variant; find has already logged it.
  return property ? property->get(component) : Variant{};
}

bool set_property(Ref component, const char* name, const Variant& value)
{
  if (!is_live(component))
  {
    LB_WARNING("Cannot set property '%s' of a voxel shape that does not exist.", name);
    return false;
  }
  const ReflectedProperty* property = find(name);
  if (!property)
    return false;
  const Name expected = property->type();
  // The type must match exactly and no conversion is attempted. For example, a float Variant sent
  // to the uint property "Flags" is rejected.
  if (value.type != expected)
  {
    LB_WARNING("Variant type mismatch. Expected '%s', got '%s'!", expected.text(), value.type.text());
    return false;
  }
  // The setter runs only after the type check, so its as<...>() call reads the declared type.
  property->set(component, value);
  return true;
}

void list_properties(Array<PropertyInfo>& out)
{
  // Entries are appended to out without clearing it, and each type name comes from calling the
  // entry's type function.
  for (const ReflectedProperty& property : properties)
    out.push_back({property.name, property.type().text(), property.flags});
}
} // namespace Lumbra::Core::Voxels::VoxelShapeManager
