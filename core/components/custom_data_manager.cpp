// Custom data components: per-component lists of variants and their file form.
#include "core/components/custom_data_manager.h"

#include "core/components/component_family.h"
#include "core/log.h"

namespace Lumbra::Core::Components::CustomDataManager
{
namespace
{
// The shared storage and registration for every CustomData component; the variant lists are kept
// beside it, outside the storage.
ComponentFamily family;
// Indexed by slot rather than dense position, because dense positions change when other components
// are destroyed and the arrays compact.
Array<Array<Variant>> lists; // by slot index
// The empty list get_data returns by reference for a dead handle; being a static object, the
// reference stays valid after the call.
const Array<Variant> no_data;

// Converts the handle to its dense position, then back to the slot-form handle at that position,
// whose index is the stable slot number.
u32 slot_of(Ref component)
{
  return handle_at(family.storage, dense_position(family.storage, component)).index();
}

Array<Variant>& list_of(Ref component)
{
  const u32 slot = slot_of(component);
  // Grows lists on demand, so a component in slot 7 makes lists at least 8 long even when the
  // lower slots were never used.
  if (slot >= lists.size())
    lists.resize(slot + 1);
  return lists[slot];
}

// The value types a list may hold: every property type but resource references.
bool storable(Name type)
{
  // A type with no known size is refused as well as resource references and invalid names, since
  // write_property and read_property need the size.
  return type.valid() && type != ValueTypes::resource_reference() && value_type_size(type) > 0;
}
bool is_scalar(Name type)
{
  using namespace ValueTypes;
  return type == float_type() || type == uint_type() || type == int_type() || type == name_type();
}

// Slots are reused, so a list must be emptied on create, reset and destroy, or a new component
// would inherit the old values.
void clear_list(Ref component)
{
  list_of(component).clear();
}

void reset_operation(Ref component)
{
  if (!family_live(family, component))
    return;
  // The standard family reset restores the stored fields; the list lives outside the storage and
  // is cleared separately.
  family_reset(family, component);
  clear_list(component);
}

void write_custom_data(Ref component, JsonValue& properties, JsonAllocator& allocator,
                       const SerializeOptions& options)
{
  if (!family_live(family, component))
    return;
  if (options.uuids)
    write_uuid(properties, allocator, family_field<u64>(family, uuid_field, component));
  JsonValue data(rapidjson::kArrayType);
  for (const Variant& value : list_of(component))
  {
    // write_property adds {"type", "value"/"values"} under a member; the array takes the object.
    JsonValue holder(rapidjson::kObjectType);
    write_property(holder, allocator, "entry", value.type, value.payload, true);
    // rapidjson's PushBack moves the member's value into the array and leaves a null behind in
    // holder, so nothing is copied.
    data.PushBack(holder["entry"], allocator);
  }
  properties.AddMember("data", data, allocator);
  if (options.owner_type)
    properties.AddMember("ownerType", JsonValue(family.storage.type_name.hash), allocator);
}

// One element of "data"; false (warned) when it cannot be read, so the rest still loads.
bool read_entry(const JsonValue& entry, u32 position, Variant& value, JsonAllocator& allocator)
{
  if (!entry.IsObject() || !entry.HasMember("type") || !entry["type"].IsString())
  {
    LB_WARNING("Custom data entry #%u has no type; it is skipped.", position);
    return false;
  }
  const Name type(entry["type"].GetString());
  if (!storable(type))
  {
    LB_WARNING("Custom data entry #%u has the unknown type '%s'; it is skipped.", position,
               entry["type"].GetString());
    return false;
  }
  // Vector types need a "values" array of exactly vector_value_count numbers, checked here so a
  // short array is reported before read_property runs; scalars read "value" instead.
  if (!is_scalar(type))
  {
    const u32 count = vector_value_count(type);
    const auto values = entry.FindMember("values");
    if (values == entry.MemberEnd() || !values->value.IsArray() || values->value.Size() != count)
    {
      LB_WARNING("Custom data entry #%u of type '%s' needs \"values\" with %u numbers; it is skipped.",
                 position, type.text(), count);
      return false;
    }
  }
  JsonValue holder(rapidjson::kObjectType);
  // read_property reads a named member of an object, so the entry is deep-copied under "entry" in
  // the caller's scratch allocator.
  holder.AddMember("entry", JsonValue(entry, allocator), allocator);
  value = Variant{};
  value.type = type;
  if (!read_property(holder, "entry", type, value.payload))
  {
    LB_WARNING("Custom data entry #%u of type '%s' holds an unusable value; it is skipped.", position,
               type.text());
    return false;
  }
  return true;
}

void read_custom_data(Ref component, const JsonValue& properties, const SerializeOptions& options)
{
  // Dead handles and non-object properties are skipped silently.
  if (!family_live(family, component) || !properties.IsObject())
    return;
  if (options.uuids)
    read_uuid(properties, family_field<u64>(family, uuid_field, component));
  const auto data = properties.FindMember("data");
  // A missing "data" member leaves the current list untouched.
  if (data == properties.MemberEnd())
    return;
  if (!data->value.IsArray())
  {
    LB_WARNING("Custom data needs \"data\" as a list; the component keeps an empty list.");
    return;
  }
  Array<Variant>& list = list_of(component);
  list.clear();
  // Owns the copies read_entry makes; they are freed when this function returns, after the
  // variants have been taken out.
  JsonDocument scratch;
  u32 position = 0;
  for (const JsonValue& entry : data->value.GetArray())
  {
    Variant value;
    // position rises for skipped entries too, so each warning names the entry's index in the file:
    // with three entries and a bad second one, the list holds two values and the warning cites #1.
    if (read_entry(entry, position++, value, scratch.GetAllocator()))
      list.push_back(value);
  }
}
} // namespace

void init()
{
  if (!begin_family(family, "CustomData", TypeIds::custom_data,
                    "Initializing CustomData Component Manager..."))
    return;
  // Clears the slot's list when the family destroys a component, so the list does not outlive the
  // component.
  family.on_destroy = &clear_list;
  ComponentOperations operations = family_operations<family>();
  // Replaces the family's generic reset so that a reset also empties the list.
  operations.reset = &reset_operation;
  register_family(family, operations, ComponentSerializer{&write_custom_data, &read_custom_data});
}

void shutdown()
{
  shutdown_family(family);
  lists.clear();
}

Ref create(Ref entity)
{
  const Ref component = family_create(family, entity);
  // A failed create returns the invalid handle without touching any list.
  if (component.valid())
    clear_list(component);
  return component;
}
Ref get_component(Ref entity)
{
  return family_component_of(family, entity);
}
bool is_live(Ref custom_data)
{
  return family_live(family, custom_data);
}
u32 get_num_active()
{
  return family_count(family);
}

const Array<Variant>& get_data(Ref custom_data)
{
  return is_live(custom_data) ? list_of(custom_data) : no_data;
}

void set_data(Ref custom_data, const Variant* values, u32 count)
{
  if (!is_live(custom_data))
    return;
  Array<Variant>& list = list_of(custom_data);
  list.clear();
  // An unstorable value is dropped with a warning naming its input index, and the values after it
  // are still kept.
  for (u32 i = 0; i < count; ++i)
  {
    if (storable(values[i].type))
      list.push_back(values[i]);
    else
      LB_WARNING("Custom data value #%u has a type a list cannot hold; it is left out.", i);
  }
}
} // namespace Lumbra::Core::Components::CustomDataManager
