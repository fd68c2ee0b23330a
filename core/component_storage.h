// The storage every manager of entities or components uses: slots with generations, a free
// stack, a sparse slot -> dense map, and the objects' fields as a structure of arrays in one block.
#pragma once
#include "core/memory.h"
#include "core/name.h"
#include "core/ref.h"

namespace Lumbra::Core
{
namespace FieldFlags
{
constexpr u8 not_serialized = 1u << 0; // skipped by the generic serialiser
}

constexpr u32 max_field_bytes = 64;

// One field of a manager's data: its array (element i belongs to dense position i) and, when it
// is a property, its name and value type.
struct FieldDescriptor
{
  Name name; // "undefined" for internal fields
  Name type; // a value type name; no name for internal fields
  u32 element_size = 0;
  u8* data = nullptr; // re-pointed whenever the block is reallocated
  u8 flags = 0;
  alignas(16) u8 default_value[max_field_bytes] = {};

  bool is_property() const { return name.valid() && type.valid() && name.hash != hash_name("undefined"); }
};

struct ComponentStorage
{
  Name type_name;
  u8 type_id = 0;
  bool has_owner = false; // components: owner entity field and the entity -> component map
  u32 capacity = 0;
  Array<u16> free_slots; // top = back
  Array<u16> sparse;     // slot -> dense position
  Array<u8> generations; // per slot
  Array<Ref> dense;      // live handles in dense order
  Array<FieldDescriptor> fields;
  u8* block = nullptr;   // every field array, from the main heap
  Array<Ref> entity_map; // entity slot -> this type's component, grown on demand
  // While pinned, a reallocation keeps the old block alive (retired) so that field arrays handed
  // out before it stay readable and writable until the last unpin.
  u32 pins = 0;
  Array<u8*> retired_blocks;
};

// Field 0 of every storage is the uuid (u64); field 1 the owner entity (components only).
constexpr u32 uuid_field = 0;
constexpr u32 owner_field = 1;
// 0xFFFF is the invalid index, so one storage holds at most 65535 objects.
constexpr u32 max_objects_per_storage = 65535;

// Sets up an empty storage with capacity 1 and its uuid (and owner) fields.
void init_storage(ComponentStorage& storage, Name type_name, u8 type_id, bool has_owner);
// Adds a field before the first object is created; returns its index.
u32 add_field(ComponentStorage& storage, Name name, Name type, u32 element_size, const void* default_value,
              u8 flags = 0);
template <typename T>
u32 add_field(ComponentStorage& storage, const char* name, const char* type, const T& default_value,
              u8 flags = 0)
{
  static_assert(sizeof(T) <= max_field_bytes);
  return add_field(storage, Name(name), Name(type), sizeof(T), &default_value, flags);
}

// A field that is no property (named "undefined", no value type): run-time state beside the data.
template <typename T> u32 add_internal_field(ComponentStorage& storage, const T& default_value, u8 flags = 0)
{
  static_assert(sizeof(T) <= max_field_bytes);
  return add_field(storage, Name("undefined"), Name(), sizeof(T), &default_value, flags);
}

// Pins the field arrays: until the matching unpin, growing the storage moves the fields into a
// new block but leaves the old one in place, so pointers into it stay valid. The last unpin
// frees the retired blocks.
void pin_storage(ComponentStorage& storage);
void unpin_storage(ComponentStorage& storage);

// Takes a slot (doubling the capacity when none is free), writes every field's default, draws a
// uuid and links the owner. Returns the invalid handle (logged) when the storage is full.
Ref create_object(ComponentStorage& storage, Ref owner);
// Swap-removes the object; its slot's generation advances. Stale or invalid handles are ignored.
void destroy_object(ComponentStorage& storage, Ref handle);
// True when `handle` names an object that exists now (slot in use with the same generation,
// or a dense position inside the live range).
bool is_live(const ComponentStorage& storage, Ref handle);

// Dense position of a slot-form or dense-form handle (no generation check).
u32 dense_position(const ComponentStorage& storage, Ref handle);
// The slot-form handle of the object at a dense position.
inline Ref handle_at(const ComponentStorage& storage, u32 position)
{
  return storage.dense[position];
}
inline u32 active_count(const ComponentStorage& storage)
{
  return static_cast<u32>(storage.dense.size());
}

template <typename T> T* field_array(const ComponentStorage& storage, u32 field)
{
  return reinterpret_cast<T*>(storage.fields[field].data);
}
template <typename T> T& field_at(const ComponentStorage& storage, u32 field, Ref handle)
{
  return field_array<T>(storage, field)[dense_position(storage, handle)];
}

// The first object (in dense order) whose `Name` field `name_field` equals `name`, or the invalid
// handle. The resource managers' lookups by name.
Ref find_by_name(const ComponentStorage& storage, u32 name_field, Name name);

// The component this storage holds for an entity, or the invalid handle.
Ref component_of(const ComponentStorage& storage, Ref entity);
// Writes every field's default into an existing object (uuid and owner stay).
void reset_object(ComponentStorage& storage, Ref handle);
// The same for the property fields only: internal fields (run-time state) stay.
void reset_properties(ComponentStorage& storage, Ref handle);
} // namespace Lumbra::Core
