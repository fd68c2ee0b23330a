// Value type names and sizes.
#include "core/components/variant.h"

namespace Lumbra::Core::ValueTypes
{
// Each function returns the name for its type text, and value_type_size compares types against
// these names.
Name float_type()
{
  return LB_NAME("float");
}
Name uint_type()
{
  return LB_NAME("uint");
}
Name int_type()
{
  return LB_NAME("int");
}
Name name_type()
{
  return LB_NAME("name");
}
Name vec2()
{
  return LB_NAME("vec2");
}
Name vec3()
{
  return LB_NAME("vec3");
}
Name vec4()
{
  return LB_NAME("vec4");
}
Name quat()
{
  return LB_NAME("quat");
}
Name ivec2()
{
  return LB_NAME("ivec2");
}
Name ivec3()
{
  return LB_NAME("ivec3");
}
Name ivec4()
{
  return LB_NAME("ivec4");
}
Name uvec2()
{
  return LB_NAME("uvec2");
}
Name uvec3()
{
  return LB_NAME("uvec3");
}
Name uvec4()
{
  return LB_NAME("uvec4");
}
Name u8vec3()
{
  return LB_NAME("u8vec3");
}
Name u16vec3()
{
  return LB_NAME("u16vec3");
}

// Built once on first call: the fixed hash is interned with the text "resource". The result
// therefore equals any Name made from resource_reference_hash.
Name resource_reference()
{
  // The type's text only serves logs and the editor; files never store it.
  static const Name name = []
  {
    intern_name(resource_reference_hash, "resource");
    return Name(resource_reference_hash);
  }();
  return name;
}
} // namespace Lumbra::Core::ValueTypes

namespace Lumbra::Core
{
// Gives the bytes of one element. For example, vec3 holds three 4-byte numbers, making 12. The
// packed u8vec3 is 3 bytes and u16vec3 is 6. Any type not listed gives 0.
u32 value_type_size(Name type)
{
  using namespace ValueTypes;
  if (type == float_type() || type == uint_type() || type == int_type() || type == name_type())
    return 4;
  // A resource reference takes 8 bytes, the same size as the two-component vectors.
  if (type == vec2() || type == ivec2() || type == uvec2() || type == resource_reference())
    return 8;
  if (type == vec3() || type == ivec3() || type == uvec3())
    return 12;
  if (type == vec4() || type == ivec4() || type == uvec4() || type == quat())
    return 16;
  if (type == u8vec3())
    return 3;
  if (type == u16vec3())
    return 6;
  return 0;
}
} // namespace Lumbra::Core
