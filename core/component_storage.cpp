// Slots, generations, swap-remove and the one-block structure of arrays shared by all managers.
#include "core/component_storage.h"

#include "core/log.h"
#include "core/uuid.h"

#include <cstring>

namespace Lumbra::Core
{
namespace
{
// Every field array starts on a 16-byte boundary inside the shared block, matching the alignment
// of default_value.
constexpr size_t field_alignment = 16;

size_t aligned(size_t bytes)
{
  // Rounds up to the next multiple of 16, so 20 becomes 32 and 32 stays 32. The mask trick needs
  // field_alignment to be a power of two.
  return (bytes + field_alignment - 1) & ~(field_alignment - 1);
}

// Moves every field into a new block sized for `new_capacity` objects.
void reallocate_block(ComponentStorage& storage, u32 new_capacity)
{
  // The block is the sum of each field's aligned array. For example, a u64 field and a 12-byte
  // field at capacity 4 need 32 + 48 = 80 bytes.
  size_t total = 0;
  for (const FieldDescriptor& field : storage.fields)
    total += aligned(size_t(field.element_size) * new_capacity);
  u8* block = static_cast<u8*>(Memory::allocate_aligned(Memory::main_heap(), total, field_alignment));
  // Only the live prefix is copied. Positions past it hold no set data until create_object writes
  // the defaults there.
  const size_t live = storage.dense.size();
  size_t offset = 0;
  for (FieldDescriptor& field : storage.fields)
  {
    u8* array = block + offset;
    // A field just pushed by add_field has no array yet, so nothing is copied for it.
    if (field.data && live)
      std::memcpy(array, field.data, live * field.element_size);
    field.data = array;
    offset += aligned(size_t(field.element_size) * new_capacity);
  }
  // While pinned, the old block is kept in retired_blocks rather than freed, so arrays handed out
  // earlier still point into live memory.
  if (storage.pins > 0 && storage.block)
    storage.retired_blocks.push_back(storage.block);
  else
    Memory::free(Memory::main_heap(), storage.block);
  storage.block = block;
}

void grow(ComponentStorage& storage)
{
  const u32 old_capacity = storage.capacity;
  // Starting from capacity 1, doubling gives 2, 4, and so on up to 65536. The last step adds slot
  // 65535, which the loop below skips.
  const u32 new_capacity = old_capacity * 2;
  reallocate_block(storage, new_capacity);
  storage.sparse.resize(new_capacity, 0);
  storage.generations.resize(new_capacity, 0);
  // Pushed from the top down, so the lowest new slot is taken first; slot 0xFFFF is never used.
  for (u32 slot = new_capacity; slot-- > old_capacity;)
  {
    if (slot < max_objects_per_storage)
      storage.free_slots.push_back(static_cast<u16>(slot));
  }
  storage.capacity = new_capacity;
}

void write_defaults(ComponentStorage& storage, u32 position, u32 first_field, bool properties_only = false)
{
  for (u32 f = first_field; f < storage.fields.size(); ++f)
  {
    FieldDescriptor& field = storage.fields[f];
    if (properties_only && !field.is_property())
      continue;
    std::memcpy(field.data + size_t(position) * field.element_size, field.default_value, field.element_size);
  }
}
} // namespace

void init_storage(ComponentStorage& storage, Name type_name, u8 type_id, bool has_owner)
{
  storage = ComponentStorage{};
  storage.type_name = type_name;
  storage.type_id = type_id;
  storage.has_owner = has_owner;
  // Capacity 1 with slot 0 free means the first create_object needs no growth, and the second
  // doubles capacity to 2.
  storage.capacity = 1;
  storage.free_slots.push_back(0);
  storage.sparse.assign(1, 0);
  storage.generations.assign(1, 0);
  const u64 no_uuid = 0;
  // The uuid field is added first and the owner field second, which makes their indices equal
  // uuid_field and owner_field. No field may be added before them.
  add_field(storage, LB_NAME("undefined"), Name(), sizeof(u64), &no_uuid, FieldFlags::not_serialized);
  if (has_owner)
    add_field(storage, LB_NAME("undefined"), Name(), sizeof(Ref), &invalid_ref, FieldFlags::not_serialized);
}

u32 add_field(ComponentStorage& storage, Name name, Name type, u32 element_size, const void* default_value,
              u8 flags)
{
  FieldDescriptor field;
  field.name = name;
  field.type = type;
  field.element_size = element_size;
  field.flags = flags;
  // Copies element_size bytes of the default. Callers must keep element_size at most
  // max_field_bytes; the template overloads assert this.
  std::memcpy(field.default_value, default_value, element_size);
  storage.fields.push_back(field);
  // Existing objects (if any) get the new field's default.
  reallocate_block(storage, storage.capacity);
  const u32 index = static_cast<u32>(storage.fields.size() - 1);
  FieldDescriptor& added = storage.fields[index];
  for (size_t position = 0; position < storage.dense.size(); ++position)
    std::memcpy(added.data + position * element_size, added.default_value, element_size);
  return index;
}

void pin_storage(ComponentStorage& storage)
{
  ++storage.pins;
}

void unpin_storage(ComponentStorage& storage)
{
  // An unpin with no pin outstanding is ignored. Retired blocks are freed only when the count
  // drops to zero.
  if (storage.pins == 0 || --storage.pins > 0)
    return;
  for (u8* block : storage.retired_blocks)
    Memory::free(Memory::main_heap(), block);
  storage.retired_blocks.clear();
}

Ref create_object(ComponentStorage& storage, Ref owner)
{
  if (storage.free_slots.empty())
  {
    // With no free slot, a capacity above 65535 (that is, 65536) means every usable slot is taken.
    if (storage.capacity > max_objects_per_storage)
    {
      LB_WARNING("The %s manager is full (%u objects)!", storage.type_name.text(), max_objects_per_storage);
      return invalid_ref;
    }
    grow(storage);
  }
  // Slots are taken from the back of the stack, so the most recently freed slot is reused first.
  const u16 slot = storage.free_slots.back();
  storage.free_slots.pop_back();
  // The handle records the slot's current generation. Because destroy advances it, older handles
  // to a reused slot fail is_live.
  const Ref handle = Ref::make(slot, storage.generations[slot], storage.type_id);
  const u32 position = static_cast<u32>(storage.dense.size());
  storage.dense.push_back(handle);
  storage.sparse[slot] = static_cast<u16>(position);

  // Every field, uuid and owner included, is defaulted first; the two lines after then overwrite
  // the uuid and owner.
  write_defaults(storage, position, 0);
  field_array<u64>(storage, uuid_field)[position] = new_uuid();
  if (storage.has_owner)
  {
    field_array<Ref>(storage, owner_field)[position] = owner;
    if (owner.valid())
    {
      // entity_map grows to cover the owner's slot, and the gap is filled with invalid_ref. A
      // second component for the same owner replaces the first one's entry.
      if (owner.index() >= storage.entity_map.size())
        storage.entity_map.resize(owner.index() + 1u, invalid_ref);
      storage.entity_map[owner.index()] = handle;
    }
  }
  return handle;
}

bool is_live(const ComponentStorage& storage, Ref handle)
{
  if (!handle.valid() || handle.type_id() != storage.type_id)
    return false;
  // A dense-form handle is checked only against the live count, with no generation. It names
  // whatever object now sits at that position.
  if (handle.is_dense())
    return handle.index() < storage.dense.size();
  const u16 slot = handle.index();
  if (slot >= storage.capacity || storage.generations[slot] != handle.generation())
    return false;
  const u16 position = storage.sparse[slot];
  // The dense entry must equal this exact handle. A slot whose sparse entry points at a position
  // now held by another object fails here.
  return position < storage.dense.size() && storage.dense[position] == handle;
}

u32 dense_position(const ComponentStorage& storage, Ref handle)
{
  return handle.is_dense() ? handle.index() : storage.sparse[handle.index()];
}

void destroy_object(ComponentStorage& storage, Ref handle)
{
  if (!is_live(storage, handle))
    return;
  const u32 position = dense_position(storage, handle);
  const Ref live = storage.dense[position]; // slot form, also for a dense-form argument
  const u16 slot = live.index();

  if (storage.has_owner)
  {
    Ref& owner = field_array<Ref>(storage, owner_field)[position];
    // The map entry is cleared only while it still names this component, so a newer component of
    // the same entity keeps its entry.
    if (owner.valid() && owner.index() < storage.entity_map.size() &&
        storage.entity_map[owner.index()] == live)
      storage.entity_map[owner.index()] = invalid_ref;
    owner = invalid_ref;
  }
  storage.generations[slot] = next_generation(storage.generations[slot]);

  const u32 last = static_cast<u32>(storage.dense.size() - 1);
  // Swap-remove: the last object's fields are copied over the removed one, and the moved object's
  // slot is repointed. For example, removing position 1 of 4 moves position 3 to 1. Dense order
  // thus changes on every removal except that of the last object.
  if (position != last)
  {
    for (FieldDescriptor& field : storage.fields)
    {
      std::memcpy(field.data + size_t(position) * field.element_size,
                  field.data + size_t(last) * field.element_size, field.element_size);
    }
    const Ref moved = storage.dense[last];
    storage.dense[position] = moved;
    storage.sparse[moved.index()] = static_cast<u16>(position);
  }
  storage.dense.pop_back();
  storage.free_slots.push_back(slot);
}

Ref find_by_name(const ComponentStorage& storage, u32 name_field, Name name)
{
  const Name* names = field_array<Name>(storage, name_field);
  // Linear scan in dense order. Since removals reorder that array, which duplicate counts as first
  // depends on earlier removals.
  for (u32 position = 0; position < active_count(storage); ++position)
    if (names[position] == name)
      return handle_at(storage, position);
  return invalid_ref;
}

Ref component_of(const ComponentStorage& storage, Ref entity)
{
  // Entity slots past the end of the map have no component of this type.
  if (!entity.valid() || entity.index() >= storage.entity_map.size())
    return invalid_ref;
  return storage.entity_map[entity.index()];
}

void reset_object(ComponentStorage& storage, Ref handle)
{
  // Starts after the owner field for components and after the uuid field otherwise, so identity
  // and ownership survive. There is no liveness check, so the handle must be live.
  write_defaults(storage, dense_position(storage, handle),
                 storage.has_owner ? owner_field + 1 : uuid_field + 1);
}

void reset_properties(ComponentStorage& storage, Ref handle)
{
  write_defaults(storage, dense_position(storage, handle),
                 storage.has_owner ? owner_field + 1 : uuid_field + 1, true);
}
} // namespace Lumbra::Core
