// Component types that plugins define at run time: a fixed pool of 64 managers, numbered 0-63,
// each with its own type name, run-time type id, storage (uuid and owner, then one field per
// declared property) and record of operations. The registry reaches every instance through plain
// function pointers, so the operations of instance N are functions instantiated for N.
//
// A plugin allocates an instance, initialises it with a type name, declares its properties and
// then creates components through the registry or the instance's operations; releasing the
// instance unregisters the type and drops its components.
//
// Start-up: init_pool() before the plugins load; shutdown_pool() after they unload.
#pragma once
#include "core/component_storage.h"
#include "core/components/variant.h"
#include "core/name.h"
#include "core/ref.h"

namespace Lumbra::Core::Components::CustomComponentManager
{
constexpr u16 pool_size = 64;
constexpr u16 no_instance = 0xFFFF;
constexpr u8 no_type_id = 255;

// One instance's operations, in this order. Handles are slot form unless a function says otherwise.
struct Operations
{
  // Logs "Initializing '<name>' Component Manager...", starts a fresh storage and registers the type
  // (taking the next custom type id on the first init). False (warned) when another manager holds
  // the name; an instance that already runs is shut down first.
  bool (*init)(const char* type_name) = nullptr;
  // Unregisters the type (only when this instance registered it) and drops every component.
  void (*shutdown)() = nullptr;
  Ref (*create)(Ref owner_entity) = nullptr;
  void (*destroy)(Ref component) = nullptr;
  void (*reset)(Ref component) = nullptr; // every property back to its default
  // Declares a property of a value type ("float", "uint", "int", "name", "vec2".."uvec4", "quat",
  // "u8vec3", "u16vec3") with the variant's value as default; components that exist get it at once.
  // `data` must be null (the storage owns the arrays). Null (warned) for an unknown type or a name
  // already declared. The descriptor stays valid until the next property is declared.
  const FieldDescriptor* (*add_property)(const char* name, const Variant& default_value, void* data,
                                         u8 flags) = nullptr;
  // The property's array in dense order (moves when the storage grows); null (warned) when undeclared.
  void* (*get_property_data)(Name property) = nullptr;
  Ref* (*get_owners)() = nullptr;                  // the owner entity of each component, dense order
  bool (*is_alive)(Ref component) = nullptr;       // the slot's generation is the handle's
  Ref (*get_handle)(Ref component) = nullptr;      // a dense-form handle becomes the slot-form one
  u32 (*get_dense_index)(Ref component) = nullptr; // 0xFFFF for a dead handle
  u32 (*get_num_active)() = nullptr;
  Ref (*get_component)(Ref owner_entity) = nullptr;
  Ref* (*get_owner)(Ref component) = nullptr;
  u8 (*get_type_id)() = nullptr; // 255 until the first init
};

// Builds the 64 records; the free stack then holds 0..63 with 63 on top. A second call does nothing.
void init_pool();
// Shuts every running instance down and empties the pool (init_pool builds it again).
void shutdown_pool();

// Pops the top of the free stack (63 first, then 62, ...); no_instance (warned) when all are taken.
u16 allocate();
// Shuts the instance down and pushes it back on the free stack; a free instance is ignored (warned).
void release(u16 instance);
// The operations of an allocated instance; null (warned) for an instance >= 64 or one not allocated.
const Operations* get_operations(u16 instance);
// The instance's type name; no name when it is not running.
Name get_type_name(u16 instance);

// The operations by instance number, each checked like get_operations: a bad instance logs a
// warning and gives null, the invalid handle, false or 0.
bool init(u16 instance, const char* type_name);
Ref create(u16 instance, Ref owner_entity);
void destroy(u16 instance, Ref component);
void reset(u16 instance, Ref component);
const FieldDescriptor* add_property(u16 instance, const char* name, const Variant& default_value,
                                    void* data = nullptr, u8 flags = 0);
void* get_property_data(u16 instance, Name property);
Ref* get_owners(u16 instance);
bool is_alive(u16 instance, Ref component);
Ref get_handle(u16 instance, Ref component);
u32 get_dense_index(u16 instance, Ref component);
u32 get_num_active(u16 instance);
Ref get_component(u16 instance, Ref owner_entity);
Ref* get_owner(u16 instance, Ref component);
u8 get_type_id(u16 instance);

// Property access by name for the editor and tools, as for the built-in types: an empty variant or
// false (warned) for a dead handle, an undeclared name or a variant of another type.
Variant get_property(u16 instance, Ref component, const char* name);
bool set_property(u16 instance, Ref component, const char* name, const Variant& value);
} // namespace Lumbra::Core::Components::CustomComponentManager
