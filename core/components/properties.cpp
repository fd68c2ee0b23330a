// Property access by name and the JSON encoding of property values.
#include "core/components/properties.h"

#include "core/log.h"

#include <cstring>

namespace Lumbra::Core
{
namespace
{
// Selects how one number of a field is copied to and from JSON.
enum class Scalar
{
  Float,
  Uint,
  Int,
};

// Layout of a vector type: its number count, the kind of each number and its byte width. The
// quaternion flag selects the (w, x, y, z) to [x, y, z, w] reordering.
struct Shape
{
  Scalar scalar;
  u32 count;
  bool quaternion;
  u32 width; // bytes of one number: 4, or 1 and 2 for the packed unsigned vectors
};

// How a vector type is laid out; false for scalar and unknown types.
bool vector_shape(Name type, Shape& shape)
{
  using namespace ValueTypes;
  // Twelve known vector types, found by a linear scan. Only the u8 and u16 vectors use a width
  // below 4.
  const struct
  {
    Name type;
    Shape shape;
  } shapes[] = {
      {vec2(), {Scalar::Float, 2, false, 4}},  {vec3(), {Scalar::Float, 3, false, 4}},
      {vec4(), {Scalar::Float, 4, false, 4}},  {quat(), {Scalar::Float, 4, true, 4}},
      {ivec2(), {Scalar::Int, 2, false, 4}},   {ivec3(), {Scalar::Int, 3, false, 4}},
      {ivec4(), {Scalar::Int, 4, false, 4}},   {uvec2(), {Scalar::Uint, 2, false, 4}},
      {uvec3(), {Scalar::Uint, 3, false, 4}},  {uvec4(), {Scalar::Uint, 4, false, 4}},
      {u8vec3(), {Scalar::Uint, 3, false, 1}}, {u16vec3(), {Scalar::Uint, 3, false, 2}},
  };
  for (const auto& entry : shapes)
  {
    if (entry.type == type)
    {
      shape = entry.shape;
      return true;
    }
  }
  return false;
}

bool number_fits(const JsonValue& value, Scalar scalar, u32 width = 4)
{
  switch (scalar)
  {
  case Scalar::Float:
    // Any JSON number, integer or not, is accepted for a float.
    return value.IsNumber();
  case Scalar::Uint:
    // Narrow unsigned numbers must be below 2^(8 * width): with width 1, 255 passes and 256 fails.
    // The width >= 4 test keeps the shift below 32 bits.
    return value.IsUint() && (width >= 4 || value.GetUint() < (1u << (8 * width)));
  case Scalar::Int:
    return value.IsInt();
  }
  return false;
}

// `width` narrows unsigned numbers to the packed vectors' 1 or 2 bytes (little-endian).
void write_scalar(JsonValue& out, Scalar scalar, const u8* bytes, u32 width = 4)
{
  switch (scalar)
  {
  case Scalar::Float:
  {
    float value;
    std::memcpy(&value, bytes, 4);
    out.SetDouble(static_cast<double>(value));
    break;
  }
  case Scalar::Uint:
  {
    // Zeroing first matters for widths 1 and 2: only the low bytes are copied, so a stored byte
    // 0x2A reads as 42.
    u32 value = 0;
    std::memcpy(&value, bytes, width);
    out.SetUint(value);
    break;
  }
  case Scalar::Int:
  {
    i32 value;
    std::memcpy(&value, bytes, 4);
    out.SetInt(value);
    break;
  }
  }
}

void read_scalar(const JsonValue& in, Scalar scalar, u8* bytes, u32 width = 4)
{
  switch (scalar)
  {
  case Scalar::Float:
  {
    const float value = static_cast<float>(in.GetDouble());
    std::memcpy(bytes, &value, 4);
    break;
  }
  case Scalar::Uint:
  {
    const u32 value = in.GetUint();
    // Only the low `width` bytes are stored. Callers check number_fits first, so nothing is cut
    // off.
    std::memcpy(bytes, &value, width);
    break;
  }
  case Scalar::Int:
  {
    const i32 value = in.GetInt();
    std::memcpy(bytes, &value, 4);
    break;
  }
  }
}

// Every type other than "uint" and "int" is treated as a float, including unknown ones.
Scalar scalar_of(Name type)
{
  if (type == ValueTypes::uint_type())
    return Scalar::Uint;
  if (type == ValueTypes::int_type())
    return Scalar::Int;
  return Scalar::Float;
}

// Flags and small counts are kept in 8- or 16-bit fields but reflected as "uint": the value must
// fit the field, or it would be cut into a different one.
bool is_narrow(const FieldDescriptor& field)
{
  return field.type == ValueTypes::uint_type() && field.element_size < 4;
}
// The value is read as a 4-byte number. An 8-bit field accepts 0 to 255, so 300 is refused rather
// than stored as 44.
bool fits_field(const FieldDescriptor& field, const void* value)
{
  if (!is_narrow(field))
    return true;
  u32 number;
  std::memcpy(&number, value, 4);
  return number < (1u << (8 * field.element_size));
}
} // namespace

// A linear search over the fields that skips those that are not properties, so internal fields
// cannot be reached by name. A miss is logged and returns null.
const FieldDescriptor* find_property(const ComponentStorage& storage, Name name)
{
  for (const FieldDescriptor& field : storage.fields)
  {
    if (field.name == name && field.is_property())
      return &field;
  }
  LB_WARNING("Failed to find property named '%s'!", name.text());
  return nullptr;
}

Variant get_property(const ComponentStorage& storage, Ref component, const char* name)
{
  const FieldDescriptor* field = find_property(storage, Name(name));
  if (!field)
    return Variant{};
  // Each field is a column, and the component's element lies at its dense position times the
  // element size.
  const u8* element = field->data + size_t(dense_position(storage, component)) * field->element_size;
  if (field->type == ValueTypes::resource_reference())
  {
    ResourceReference reference;
    std::memcpy(&reference, element, sizeof(reference));
    // Only the name of a resource reference is exposed, as a "name" variant. The cached handle
    // stays internal.
    return Variant::of(ValueTypes::name_type(), reference.name);
  }
  Variant value;
  value.type = field->type;
  // The copy is limited to the smaller of the element and the payload.
  std::memcpy(value.payload, element, std::min<size_t>(field->element_size, sizeof(value.payload)));
  return value;
}

bool set_property(ComponentStorage& storage, Ref component, const char* name, const Variant& value)
{
  const FieldDescriptor* field = find_property(storage, Name(name));
  if (!field)
    return false;
  u8* element = field->data + size_t(dense_position(storage, component)) * field->element_size;
  // A resource reference accepts either a name or a resource-reference variant. The handle is
  // reset to invalid_ref in both cases.
  if (field->type == ValueTypes::resource_reference() &&
      (value.type == ValueTypes::name_type() || value.type == ValueTypes::resource_reference()))
  {
    // A new name: the cached handle is looked up again on the next use.
    const ResourceReference reference{value.as<Name>(), invalid_ref};
    std::memcpy(element, &reference, sizeof(reference));
    return true;
  }
  if (value.type != field->type)
  {
    LB_WARNING("Variant type mismatch. Expected '%s', got '%s'!", field->type.text(), value.type.text());
    return false;
  }
  // Checked after the type match, so only "uint" values reach the narrow-field test.
  if (!fits_field(*field, value.payload))
  {
    LB_WARNING("Property '%s' holds %u bits; the value %u does not fit and is not set.", name,
               field->element_size * 8, value.as<u32>());
    return false;
  }
  std::memcpy(element, value.payload, std::min<size_t>(field->element_size, sizeof(value.payload)));
  return true;
}

void* get_property_array(const ComponentStorage& storage, const char* name)
{
  const FieldDescriptor* field = find_property(storage, Name(name));
  // Returns the start of the whole column. Callers index it by dense position and must know the
  // element type.
  return field ? field->data : nullptr;
}

void list_properties(const ComponentStorage& storage, Array<PropertyInfo>& out)
{
  for (const FieldDescriptor& field : storage.fields)
  {
    // Entries are appended and out is not cleared, so one array can gather properties from several
    // storages.
    if (field.is_property())
      out.push_back({field.name.text(), field.type.text(), field.flags});
  }
}

void write_property(JsonValue& properties, JsonAllocator& allocator, const char* member, Name type,
                    const void* element, bool with_type)
{
  const auto* bytes = static_cast<const u8*>(element);
  // One JSON object per property: an optional "type", then "values" for vectors or "value" for
  // everything else.
  JsonValue entry(rapidjson::kObjectType);
  if (with_type)
    entry.AddMember("type", JsonValue(type.text(), allocator), allocator);

  Shape shape{};
  if (vector_shape(type, shape))
  {
    JsonValue values(rapidjson::kArrayType);
    // Quaternions are stored (w, x, y, z) and written [x, y, z, w].
    static constexpr u32 quaternion_order[] = {1, 2, 3, 0};
    for (u32 i = 0; i < shape.count; ++i)
    {
      JsonValue number;
      // For quaternions, the i-th number is read from byte offset 4 * quaternion_order[i]. The
      // identity (w=1, x=0, y=0, z=0) is therefore written as [0, 0, 0, 1].
      write_scalar(number, shape.scalar, bytes + shape.width * (shape.quaternion ? quaternion_order[i] : i),
                   shape.width);
      values.PushBack(number, allocator);
    }
    entry.AddMember("values", values, allocator);
  }
  else if (type == ValueTypes::name_type() || type == ValueTypes::resource_reference())
  {
    Name name;
    // Only the Name at the start of the element is written. A resource reference's handle is never
    // saved.
    std::memcpy(&name, bytes, sizeof(name));
    entry.AddMember("value", JsonValue(name.text(), allocator), allocator);
  }
  else
  {
    JsonValue number;
    write_scalar(number, scalar_of(type), bytes);
    entry.AddMember("value", number, allocator);
  }
  // The member is added last, after its entry is complete.
  properties.AddMember(JsonValue(member, allocator), entry, allocator);
}

u32 vector_value_count(Name type)
{
  Shape shape;
  // Returns 0 for scalars, names and unknown types.
  return vector_shape(type, shape) ? shape.count : 0;
}

bool read_property(const JsonValue& properties, const char* member, Name type, void* element)
{
  // A missing member returns false without a warning, leaving the element unchanged.
  if (!properties.IsObject())
    return false;
  const auto found = properties.FindMember(member);
  if (found == properties.MemberEnd())
    return false;
  const JsonValue& entry = found->value;
  auto* bytes = static_cast<u8*>(element);

  Shape shape{};
  if (vector_shape(type, shape))
  {
    const auto values = entry.IsObject() ? entry.FindMember("values") : JsonValue::ConstMemberIterator();
    // At least shape.count numbers are required, and any extra numbers are ignored.
    if (!entry.IsObject() || values == entry.MemberEnd() || !values->value.IsArray() ||
        values->value.Size() < shape.count)
    {
      LB_WARNING("Property '%s' needs \"values\" with %u numbers; keeping its value.", member, shape.count);
      return false;
    }
    const JsonValue& array = values->value;
    // Every number is checked before any is written, so a bad entry never leaves a vector
    // half-updated.
    for (u32 i = 0; i < shape.count; ++i)
    {
      if (!number_fits(array[i], shape.scalar, shape.width))
      {
        LB_WARNING("Property '%s' holds a value of the wrong kind; keeping its value.", member);
        return false;
      }
    }
    static constexpr u32 quaternion_order[] = {1, 2, 3, 0};
    // Uses the same reordering as write_property, so a written quaternion reads back unchanged.
    for (u32 i = 0; i < shape.count; ++i)
      read_scalar(array[i], shape.scalar, bytes + shape.width * (shape.quaternion ? quaternion_order[i] : i),
                  shape.width);
    return true;
  }

  const auto value = entry.IsObject() ? entry.FindMember("value") : JsonValue::ConstMemberIterator();
  if (!entry.IsObject() || value == entry.MemberEnd())
  {
    LB_WARNING("Property '%s' needs a \"value\"; keeping its value.", member);
    return false;
  }
  if (type == ValueTypes::name_type() || type == ValueTypes::resource_reference())
  {
    if (!value->value.IsString())
    {
      LB_WARNING("Property '%s' needs a text value; keeping its value.", member);
      return false;
    }
    const Name name(value->value.GetString());
    std::memcpy(bytes, &name, sizeof(name));
    if (type == ValueTypes::resource_reference())
    {
      const Ref unresolved = invalid_ref;
      // The handle that follows the Name in a resource reference is reset, so it is looked up
      // again for the new name.
      std::memcpy(bytes + sizeof(Name), &unresolved, sizeof(unresolved));
    }
    return true;
  }
  const Scalar scalar = scalar_of(type);
  // Width 4 is assumed here. Narrow fields are read into a u32 by read_properties_generic and
  // checked there.
  if (!number_fits(value->value, scalar))
  {
    LB_WARNING("Property '%s' holds a value of the wrong kind; keeping its value.", member);
    return false;
  }
  read_scalar(value->value, scalar, bytes);
  return true;
}

void write_properties_generic(const ComponentStorage& storage, Ref component, JsonValue& properties,
                              JsonAllocator& allocator, const SerializeOptions& options, bool with_types)
{
  const u32 position = dense_position(storage, component);
  // The UUID precedes the fields and is written only when the options ask for it.
  if (options.uuids)
    write_uuid(properties, allocator, field_array<u64>(storage, uuid_field)[position]);
  for (const FieldDescriptor& field : storage.fields)
  {
    // Fields that are not properties and fields flagged not_serialized are never written.
    if (!field.is_property() || (field.flags & FieldFlags::not_serialized))
      continue;
    const u8* element = field.data + size_t(position) * field.element_size;
    u32 widened = 0;
    if (is_narrow(field))
    {
      // A narrow field is widened into a zeroed u32, because write_scalar reads 4 bytes for a
      // "uint".
      std::memcpy(&widened, element, field.element_size);
      element = reinterpret_cast<const u8*>(&widened);
    }
    write_property(properties, allocator, field.name.text(), field.type, element, with_types);
  }
  if (options.owner_type)
    properties.AddMember("ownerType", JsonValue(storage.type_name.hash), allocator);
}

namespace
{
// Whether the member's "type", when it has one, names the property's own value type.
bool declares_type(const JsonValue& properties, const FieldDescriptor& field)
{
  // A member that is absent, not an object, or without "type" counts as matching. Only a differing
  // type string is refused.
  const auto member = properties.FindMember(field.name.text());
  if (member == properties.MemberEnd() || !member->value.IsObject())
    return true;
  const auto type = member->value.FindMember("type");
  return type == member->value.MemberEnd() ||
         (type->value.IsString() && Name(hash_name(type->value.GetString())) == field.type);
}
} // namespace

void read_properties_generic(ComponentStorage& storage, Ref component, const JsonValue& properties,
                             const SerializeOptions& options, bool (*typed)(Name value_type))
{
  const u32 position = dense_position(storage, component);
  if (options.uuids)
    read_uuid(properties, field_array<u64>(storage, uuid_field)[position]);
  for (const FieldDescriptor& field : storage.fields)
  {
    if (!field.is_property() || (field.flags & FieldFlags::not_serialized))
      continue;
    // When given, typed limits this pass to the fields whose value type it accepts. With no typed
    // filter, every field is read and declared types are not checked.
    if (typed && !typed(field.type))
      continue;
    // A declared type that differs keeps the field's current value rather than reinterpreting the
    // bytes.
    if (typed && !declares_type(properties, field))
    {
      LB_WARNING("Property '%s' of '%s' is a '%s', but the file holds another type; it keeps its value.",
                 field.name.text(), storage.type_name.text(), field.type.text());
      continue;
    }
    u8* element = field.data + size_t(position) * field.element_size;
    if (!is_narrow(field))
    {
      // A missing or malformed member leaves the element as it was, so defaults survive partial
      // files.
      read_property(properties, field.name.text(), field.type, element);
      continue;
    }
    u32 number = 0;
    // A narrow value is read as a full u32 first, then stored only if it fits. For example, 70000
    // in a 16-bit field is ignored with a warning.
    if (!read_property(properties, field.name.text(), field.type, &number))
      continue;
    if (fits_field(field, &number))
      std::memcpy(element, &number, field.element_size);
    else
      LB_WARNING("Property '%s' holds %u bits; the value %u does not fit and is ignored.", field.name.text(),
                 field.element_size * 8, number);
  }
}
} // namespace Lumbra::Core
