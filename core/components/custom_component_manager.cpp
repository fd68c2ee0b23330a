// The pool of 64 plugin-defined component managers: one state record per instance, the free
// stack of instance numbers, and the per-instance operation records the registry calls.
#include "core/components/custom_component_manager.h"

#include "core/components/component_registry.h"
#include "core/components/properties.h"
#include "core/log.h"

#include <utility>

namespace Lumbra::Core::Components::CustomComponentManager
{
namespace
{
// Per-instance state, indexed by instance number; the number also picks the instance's entries in
// State's records, serializers and property_access.
struct Instance
{
  bool allocated = false;  // popped from the free stack
  // Set only by a successful init_instance and cleared by shutdown_instance; every per-component
  // operation checks it first.
  bool running = false;    // initialised with a type name
  // Lets shutdown_instance unregister only after this instance has registered its own operations.
  bool registered = false; // the registry holds this instance's operations under type_name
  Name type_name;
  // Assigned from next_type_id on the first init only, so an instance that is shut down and
  // initialised again under another name keeps the same id.
  u8 type_id = no_type_id; // kept across re-initialisation
  ComponentStorage storage;
};

// Pool state shared by every instance; built guards init_pool and shutdown_pool against running
// twice.
struct State
{
  bool built = false;
  Instance instances[pool_size];
  // add_records pushes one record per instance in the order 0..pool_size-1, so position N holds
  // instance N's functions.
  Array<Operations> records; // by instance number
  Array<ComponentSerializer> serializers;
  Array<ComponentOperations> property_access; // only the property entries are set
  // Filled 0..63 by add_record, so allocate hands out 63 first and release puts a number back on
  // top (last released, first reused).
  Array<u16> free_stack;                      // top = back
  // Grows by one per first init; init_instance refuses once it reaches TypeIds::first_resource, so
  // custom ids stay below the resource range.
  u8 next_type_id = TypeIds::first_custom;
} state;

// The value types a custom property may have and the bytes of one element.
u32 property_size(Name type)
{
  using namespace ValueTypes;
  const struct
  {
    Name type;
    u32 size;
  } sizes[] = {
      {float_type(), 4}, {uint_type(), 4}, {int_type(), 4}, {name_type(), 4}, {vec2(), 8},  {ivec2(), 8},
      {uvec2(), 8},      {vec3(), 12},     {ivec3(), 12},   {uvec3(), 12},    {vec4(), 16}, {ivec4(), 16},
      {uvec4(), 16},     {quat(), 16},     {u8vec3(), 3},   {u16vec3(), 6},
  };
  // A linear scan over 16 entries; a type absent from the table gives 0, which
  // add_instance_property treats as unknown.
  for (const auto& entry : sizes)
    if (entry.type == type)
      return entry.size;
  return 0;
}

// The types read back from files; the others are kept in memory and written only.
bool readable(Name type)
{
  using namespace ValueTypes;
  // Used as the filter for read_properties_generic, so the other sized types (ivec*, uvec*,
  // u8vec3, u16vec3) are written but keep their default on load.
  return type == float_type() || type == uint_type() || type == int_type() || type == name_type() ||
         type == vec2() || type == vec3() || type == vec4() || type == quat();
}

// A dense-form handle is never live here: only slot-form handles carry a generation that is_live
// can compare against the storage.
bool live(const Instance& instance, Ref component)
{
  return instance.running && !component.is_dense() && is_live(instance.storage, component);
}

void release_storage(Instance& instance)
{
  // Resetting the storage afterwards leaves the instance with no pointer to the freed block.
  Memory::free(Memory::main_heap(), instance.storage.block);
  instance.storage = ComponentStorage{};
}

// Does nothing for an instance that is not running, so release and shutdown_pool may call it for
// any instance.
void shutdown_instance(u16 number)
{
  Instance& instance = state.instances[number];
  if (!instance.running)
    return;
  LB_INFO("Destryoing and unregistering '%s' Component Manager...", instance.type_name.text());
  // Only the registration this instance made goes: a later one under the same name is another's.
  const ComponentOperations* registered = get_component_operations(instance.type_name);
  // Each instance's create is a distinct instantiation for its N, so comparing the registered
  // create pointer tells whether the name still holds this instance's registration or another's.
  if (instance.registered && registered && registered->create == state.records[number].create)
    unregister_component_type(instance.type_name);
  // Unregistering happens before the storage is freed, so the registry no longer reaches these
  // components when their memory goes.
  release_storage(instance);
  instance.running = false;
  instance.registered = false;
  instance.type_name = Name();
}

bool init_instance(u16 number, const char* text)
{
  Instance& instance = state.instances[number];
  if (!text || !*text)
  {
    LB_WARNING("Custom component manager %u needs a type name; it is not initialized.", number);
    return false;
  }
  const Name name(text);
  // Re-initialising under the name the instance already runs with must not be refused by the name
  // check below, since the name is still registered to this instance.
  const bool own_name = instance.running && instance.type_name == name;
  // Both checks run before shutdown_instance, so a refused init leaves a running instance as it
  // was: re-initialising instance 5, running as "Health", with a name another manager holds fails
  // and "Health" stays registered.
  if (!own_name && get_component_operations(name))
  {
    LB_WARNING("A component type named '%s' is already registered; custom component manager %u is not "
               "initialized with it.",
               text, number);
    return false;
  }
  // An instance that already has an id needs no new one, so only a first init can fail here.
  if (instance.type_id == no_type_id && state.next_type_id >= TypeIds::first_resource)
  {
    LB_WARNING("No run-time type id is left for the component type '%s'.", text);
    return false;
  }
  shutdown_instance(number);

  LB_INFO("Initializing '%s' Component Manager...", text);
  if (instance.type_id == no_type_id)
    instance.type_id = state.next_type_id++;
  // Every successful init starts from empty storage, so components and properties from an earlier
  // run are gone.
  release_storage(instance);
  init_storage(instance.storage, name, instance.type_id, true);
  instance.type_name = name;
  instance.running = true;

  const Operations& record = state.records[number];
  // The registry's record combines the instance's lifecycle functions with the property entries
  // from property_access; the other Operations members are reached only through get_operations or
  // the numbered wrappers.
  ComponentOperations operations;
  operations.create = record.create;
  operations.destroy = record.destroy;
  operations.get_component = record.get_component;
  operations.get_num_active = record.get_num_active;
  operations.get_type_id = record.get_type_id;
  operations.reset = record.reset;
  operations.get_property = state.property_access[number].get_property;
  operations.set_property = state.property_access[number].set_property;
  operations.list_properties = state.property_access[number].list_properties;
  register_component_type(name, operations, state.serializers[number]);
  instance.registered = true;
  return true;
}

// Warns and returns the invalid handle when the instance is not running; otherwise the storage
// creates the component.
Ref create_component(u16 number, Ref owner)
{
  Instance& instance = state.instances[number];
  if (!instance.running)
  {
    LB_WARNING("Custom component manager %u is not initialized; no component created.", number);
    return invalid_ref;
  }
  return create_object(instance.storage, owner);
}

void destroy_component(u16 number, Ref component)
{
  Instance& instance = state.instances[number];
  // Dead, dense-form or foreign handles are ignored without a warning.
  if (live(instance, component))
    destroy_object(instance.storage, component);
}

void reset_component(u16 number, Ref component)
{
  Instance& instance = state.instances[number];
  if (live(instance, component))
    reset_properties(instance.storage, component);
}

// The checks run in order (running, non-empty name, known value type, unused name), and the first
// failure warns and returns null.
const FieldDescriptor* add_instance_property(u16 number, const char* text, const Variant& default_value,
                                             u8 flags)
{
  Instance& instance = state.instances[number];
  if (!instance.running)
  {
    LB_WARNING("Custom component manager %u is not initialized; property '%s' is not added.", number,
               text ? text : "");
    return nullptr;
  }
  if (!text || !*text)
  {
    LB_WARNING("A property of '%s' needs a name; it is not added.", instance.type_name.text());
    return nullptr;
  }
  const u32 size = property_size(default_value.type);
  if (size == 0)
  {
    LB_WARNING("Property '%s' of '%s' has an unknown value type (%s); it is not added.", text,
               instance.type_name.text(), default_value.type.text());
    return nullptr;
  }
  const Name name(text);
  // Property names must be unique within one instance; the same name on different instances is
  // allowed.
  for (const FieldDescriptor& field : instance.storage.fields)
  {
    if (field.name == name)
    {
      LB_WARNING("'%s' already has a property named '%s'; it is not added again.", instance.type_name.text(),
                 text);
      return nullptr;
    }
  }
  const u32 index = add_field(instance.storage, name, default_value.type, size, default_value.payload, flags);
  // Points into the fields array, so declaring another property may move it.
  return &instance.storage.fields[index];
}

void* property_data(u16 number, Name property)
{
  // Null when no property by that name is declared; there is no running check here.
  const FieldDescriptor* field = find_property(state.instances[number].storage, property);
  return field ? field->data : nullptr;
}

Ref* owners(u16 number)
{
  Instance& instance = state.instances[number];
  // Owners are stored in the owner field in dense order, so entry i belongs to the component at
  // dense index i.
  return instance.running ? field_array<Ref>(instance.storage, owner_field) : nullptr;
}

Ref full_handle(u16 number, Ref component)
{
  const Instance& instance = state.instances[number];
  if (!instance.running)
    return invalid_ref;
  // A slot-form handle is returned unchanged without a liveness check; only dense-form handles are
  // converted.
  if (!component.is_dense())
    return component;
  // The dense index must be below the active count: with 3 active components, dense index 2 maps
  // to the slot-form handle at position 2, and index 3 gives the invalid handle.
  return component.index() < active_count(instance.storage) ? handle_at(instance.storage, component.index())
                                                            : invalid_ref;
}

u32 dense_index(u16 number, Ref component)
{
  const Instance& instance = state.instances[number];
  // A dense-form handle already is its index and is returned without a range check.
  if (component.is_dense())
    return component.index();
  return live(instance, component) ? dense_position(instance.storage, component) : Ref::invalid_index;
}

u32 num_active(u16 number)
{
  const Instance& instance = state.instances[number];
  return instance.running ? active_count(instance.storage) : 0;
}

Ref component_for(u16 number, Ref entity)
{
  const Instance& instance = state.instances[number];
  return instance.running ? component_of(instance.storage, entity) : invalid_ref;
}

Ref* owner_of(u16 number, Ref component)
{
  Instance& instance = state.instances[number];
  if (!live(instance, component))
    return nullptr;
  // The pointer addresses one element of the owner array and moves with it when the storage grows.
  return &field_array<Ref>(instance.storage, owner_field)[dense_position(instance.storage, component)];
}

void write_component(u16 number, Ref component, JsonValue& properties, JsonAllocator& allocator,
                     const SerializeOptions& options)
{
  const Instance& instance = state.instances[number];
  if (live(instance, component))
    write_properties_generic(instance.storage, component, properties, allocator, options, true);
}

// Reads the properties of the readable types; a value whose "type" is not the declared one keeps
// the default.
void read_component(u16 number, Ref component, const JsonValue& properties, const SerializeOptions& options)
{
  Instance& instance = state.instances[number];
  // A non-object "properties" value is skipped silently.
  if (!live(instance, component) || !properties.IsObject())
    return;
  read_properties_generic(instance.storage, component, properties, options, &readable);
}

// The functions of instance N: plain functions the registry and the plugin table can point at.
template <u16 N> void add_record()
{
  Operations record;
  record.init = [](const char* type_name) { return init_instance(N, type_name); };
  record.shutdown = []() { shutdown_instance(N); };
  record.create = [](Ref owner) { return create_component(N, owner); };
  record.destroy = [](Ref component) { destroy_component(N, component); };
  record.reset = [](Ref component) { reset_component(N, component); };
  // The storage owns the arrays: a caller's data pointer is not used.
  record.add_property = [](const char* name, const Variant& default_value, void*, u8 flags)
  { return add_instance_property(N, name, default_value, flags); };
  record.get_property_data = [](Name property) { return property_data(N, property); };
  record.get_owners = []() { return owners(N); };
  // Reads the instance directly, so it answers false for an instance that is not running without
  // any warning.
  record.is_alive = [](Ref component) { return live(state.instances[N], component); };
  record.get_handle = [](Ref component) { return full_handle(N, component); };
  record.get_dense_index = [](Ref component) { return dense_index(N, component); };
  record.get_num_active = []() { return num_active(N); };
  record.get_component = [](Ref entity) { return component_for(N, entity); };
  record.get_owner = [](Ref component) { return owner_of(N, component); };
  // Reads the field directly, so it works before init and gives no_type_id until the first init
  // assigns an id.
  record.get_type_id = []() { return state.instances[N].type_id; };
  state.records.push_back(record);

  ComponentSerializer serializer;
  serializer.write =
      [](Ref component, JsonValue& properties, JsonAllocator& allocator, const SerializeOptions& options)
  { write_component(N, component, properties, allocator, options); };
  serializer.read = [](Ref component, const JsonValue& properties, const SerializeOptions& options)
  { read_component(N, component, properties, options); };
  state.serializers.push_back(serializer);

  ComponentOperations access;
  // These call the public get_property and set_property, so property access through the registry
  // still goes through lookup and warns for an unallocated instance.
  access.get_property = [](Ref component, const char* name) { return get_property(N, component, name); };
  access.set_property = [](Ref component, const char* name, const Variant& value)
  { return set_property(N, component, name, value); };
  access.list_properties = [](Array<PropertyInfo>& out) { list_properties(state.instances[N].storage, out); };
  state.property_access.push_back(access);
  // Every instance starts free; because N rises across calls, 63 ends on top.
  state.free_stack.push_back(N);
}

// The comma fold calls add_record<0> through add_record<pool_size-1> in order, which keeps vector
// positions equal to instance numbers.
template <u16... N> void add_records(std::integer_sequence<u16, N...>)
{
  (add_record<N>(), ...);
}

// The record of an allocated instance, or null with a warning naming `what` was asked.
const Operations* lookup(u16 instance, const char* what)
{
  // The range check comes first, since instances is indexed next.
  if (instance >= pool_size)
  {
    LB_WARNING("Custom component manager %u does not exist (the pool holds %u); %s does nothing.", instance,
               pool_size, what);
    return nullptr;
  }
  if (!state.instances[instance].allocated)
  {
    LB_WARNING("Custom component manager %u is not allocated; %s does nothing.", instance, what);
    return nullptr;
  }
  return &state.records[instance];
}
} // namespace

// A second call returns at once, so instances and their records are never rebuilt while plugins
// may hold pointers to them.
void init_pool()
{
  if (state.built)
    return;
  state.records.clear();
  state.serializers.clear();
  state.property_access.clear();
  state.free_stack.clear();
  // Reserving capacity before the pushes avoids repeated regrowth of these vectors while the 64
  // records are added.
  state.records.reserve(pool_size);
  state.serializers.reserve(pool_size);
  add_records(std::make_integer_sequence<u16, pool_size>());
  state.built = true;
}

void shutdown_pool()
{
  if (!state.built)
    return;
  // Shuts down running instances (unregistering their types) and marks every instance free, so
  // lookup refuses them once the arrays below are emptied.
  for (u16 number = 0; number < pool_size; ++number)
  {
    shutdown_instance(number);
    state.instances[number].allocated = false;
  }
  state.records.clear();
  state.serializers.clear();
  state.property_access.clear();
  state.free_stack.clear();
  state.built = false;
}

// Refuses before init_pool or after shutdown_pool, when the free stack is unused or empty.
u16 allocate()
{
  if (!state.built)
  {
    LB_WARNING("The custom component pool is not initialized; no manager allocated.");
    return no_instance;
  }
  if (state.free_stack.empty())
  {
    LB_WARNING("All %u custom component managers are in use; no manager allocated.", pool_size);
    return no_instance;
  }
  const u16 number = state.free_stack.back();
  state.free_stack.pop_back();
  state.instances[number].allocated = true;
  return number;
}

void release(u16 instance)
{
  // lookup refuses an instance that is not allocated, so releasing twice cannot push the same
  // number onto the free stack twice.
  const Operations* record = lookup(instance, "release");
  if (!record)
    return;
  // The instance's own shutdown unregisters its type and frees its storage before the number
  // becomes available to allocate again.
  record->shutdown();
  state.instances[instance].allocated = false;
  state.free_stack.push_back(instance);
}

const Operations* get_operations(u16 instance)
{
  return lookup(instance, "get_operations");
}

Name get_type_name(u16 instance)
{
  // Checked without lookup, so an out-of-range or stopped instance gives the empty name with no
  // warning.
  return instance < pool_size && state.instances[instance].running ? state.instances[instance].type_name
                                                                   : Name();
}

bool init(u16 instance, const char* type_name)
{
  const Operations* record = lookup(instance, "init");
  return record && record->init(type_name);
}
Ref create(u16 instance, Ref owner_entity)
{
  const Operations* record = lookup(instance, "create");
  return record ? record->create(owner_entity) : invalid_ref;
}
void destroy(u16 instance, Ref component)
{
  if (const Operations* record = lookup(instance, "destroy"))
    record->destroy(component);
}
void reset(u16 instance, Ref component)
{
  if (const Operations* record = lookup(instance, "reset"))
    record->reset(component);
}
const FieldDescriptor* add_property(u16 instance, const char* name, const Variant& default_value, void* data,
                                    u8 flags)
{
  const Operations* record = lookup(instance, "add_property");
  return record ? record->add_property(name, default_value, data, flags) : nullptr;
}
void* get_property_data(u16 instance, Name property)
{
  const Operations* record = lookup(instance, "get_property_data");
  return record ? record->get_property_data(property) : nullptr;
}
Ref* get_owners(u16 instance)
{
  const Operations* record = lookup(instance, "get_owners");
  return record ? record->get_owners() : nullptr;
}
bool is_alive(u16 instance, Ref component)
{
  const Operations* record = lookup(instance, "is_alive");
  return record && record->is_alive(component);
}
Ref get_handle(u16 instance, Ref component)
{
  const Operations* record = lookup(instance, "get_handle");
  return record ? record->get_handle(component) : invalid_ref;
}
u32 get_dense_index(u16 instance, Ref component)
{
  const Operations* record = lookup(instance, "get_dense_index");
  return record ? record->get_dense_index(component) : Ref::invalid_index;
}
u32 get_num_active(u16 instance)
{
  const Operations* record = lookup(instance, "get_num_active");
  return record ? record->get_num_active() : 0;
}
Ref get_component(u16 instance, Ref owner_entity)
{
  const Operations* record = lookup(instance, "get_component");
  return record ? record->get_component(owner_entity) : invalid_ref;
}
Ref* get_owner(u16 instance, Ref component)
{
  const Operations* record = lookup(instance, "get_owner");
  return record ? record->get_owner(component) : nullptr;
}
u8 get_type_id(u16 instance)
{
  const Operations* record = lookup(instance, "get_type_id");
  return record ? record->get_type_id() : no_type_id;
}

Variant get_property(u16 instance, Ref component, const char* name)
{
  if (!lookup(instance, "get_property"))
    return Variant{};
  const Instance& custom = state.instances[instance];
  // Gives the empty variant for a dead handle before reaching the storage's property lookup by
  // name.
  return live(custom, component) ? Core::get_property(custom.storage, component, name) : Variant{};
}
bool set_property(u16 instance, Ref component, const char* name, const Variant& value)
{
  if (!lookup(instance, "set_property"))
    return false;
  Instance& custom = state.instances[instance];
  if (!live(custom, component))
  {
    // Prints the raw handle value as 8 hex digits, with an empty string in place of a null
    // property name.
    LB_WARNING("'%s' has no live component %08X; property '%s' is not set.", custom.type_name.text(),
               component.value, name ? name : "");
    return false;
  }
  return Core::set_property(custom.storage, component, name, value);
}
} // namespace Lumbra::Core::Components::CustomComponentManager
