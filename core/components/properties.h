// Component data by property name: lookup, get and set through variants, listing, and the JSON
// form of properties used by world, prefab and save-data files.
#pragma once
#include "core/component_storage.h"
#include "core/components/component_registry.h"
#include "core/components/variant.h"

namespace Lumbra::Core
{
// The first field named `name`; logs "Failed to find property named '%s'!" when there is none.
const FieldDescriptor* find_property(const ComponentStorage& storage, Name name);

// A copy of the field as a variant (type 0 for an unknown property). Resource references come
// back as "name" variants holding the resource's name.
Variant get_property(const ComponentStorage& storage, Ref component, const char* name);
// Copies the variant into the field when the types match ("name" into a resource reference also
// works and clears the cached handle); a mismatch or unknown name logs a warning and changes nothing.
bool set_property(ComponentStorage& storage, Ref component, const char* name, const Variant& value);
void* get_property_array(const ComponentStorage& storage, const char* name);

struct PropertyInfo
{
  const char* name;
  const char* type;
  u8 flags;
};
void list_properties(const ComponentStorage& storage, Array<PropertyInfo>& out);

// {"value": ...} for scalars, {"values": [...]} for vectors; quaternions as [x, y, z, w]; the packed
// "u8vec3" and "u16vec3" as three unsigned numbers (read back only when each fits its 8 or 16 bits).
// With `with_type`, also "type": the value type's text.
void write_property(JsonValue& properties, JsonAllocator& allocator, const char* member, Name type,
                    const void* element, bool with_type);
// Reads member `member` of `properties` into `element` when it holds a value of `type`; a missing
// member returns false quietly, a malformed one warns and returns false. `element` is unchanged
// on failure.
bool read_property(const JsonValue& properties, const char* member, Name type, void* element);

// How many numbers a vector type's "values" hold (3 for the packed "u8vec3" and "u16vec3", 4 for
// quaternions); 0 for scalar and unknown types.
u32 vector_value_count(Name type);

// Every serialised property of a component, with its "type" for the types without a serialiser
// of their own (the built-in types know their property types and leave it out). Narrow integer
// fields (flags in a byte) are written as "uint" and read back only when the value fits.
void write_properties_generic(const ComponentStorage& storage, Ref component, JsonValue& properties,
                              JsonAllocator& allocator, const SerializeOptions& options,
                              bool with_types = true);
// Types whose files carry each property's "type" pass `typed`: only the value types `typed`
// accepts are read back, and a member whose "type" names another type than the property's keeps
// the property's value (warned).
void read_properties_generic(ComponentStorage& storage, Ref component, const JsonValue& properties,
                             const SerializeOptions& options, bool (*typed)(Name value_type) = nullptr);
} // namespace Lumbra::Core
