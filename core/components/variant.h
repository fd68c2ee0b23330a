// Variant: a value type name and a 16-byte payload, the value of every component property.
#pragma once
#include "core/name.h"
#include "core/ref.h"

#include <cstring>
#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

namespace Lumbra::Core
{
struct Variant
{
  Name type; // no name: no value
  alignas(4) u8 payload[16] = {};

  template <typename T> static Variant of(Name type, const T& value)
  {
    static_assert(sizeof(T) <= sizeof(payload));
    Variant variant;
    variant.type = type;
    std::memcpy(variant.payload, &value, sizeof(T));
    return variant;
  }
  template <typename T> T as() const
  {
    static_assert(sizeof(T) <= sizeof(payload));
    T value;
    std::memcpy(&value, payload, sizeof(T));
    return value;
  }
};

// The value types of properties.
namespace ValueTypes
{
Name float_type();
Name uint_type();
Name int_type();
Name name_type();
Name vec2();
Name vec3();
Name vec4();
Name quat(); // stored (w, x, y, z)
Name ivec2();
Name ivec3();
Name ivec4();
Name uvec2();
Name uvec3();
Name uvec4();
Name u8vec3();  // three unsigned bytes, 3 bytes an element
Name u16vec3(); // three unsigned 16-bit numbers, 6 bytes an element
// A named resource {Name, cached Ref}, resolved lazily; its type name has a fixed hash.
constexpr u32 resource_reference_hash = 0x2A3D71DD;
Name resource_reference();
} // namespace ValueTypes

struct ResourceReference
{
  Name name;
  Ref resource;
};

// Bytes of one element of a value type; 0 for an unknown type.
u32 value_type_size(Name type);

// A quaternion in the engine's stored order (w, x, y, z); glm keeps (x, y, z, w) in memory, so
// conversions go through the components, never through the bytes.
struct StoredQuat
{
  float w = 1.0f, x = 0.0f, y = 0.0f, z = 0.0f;
};
inline StoredQuat to_stored(const glm::quat& q)
{
  return {q.w, q.x, q.y, q.z};
}
inline glm::quat from_stored(const StoredQuat& q)
{
  return glm::quat(q.w, q.x, q.y, q.z);
}
} // namespace Lumbra::Core
