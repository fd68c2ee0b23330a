// Script components and the engine's calls into the plugin's script interface.
#include "core/plugins/script_manager.h"

#include "api/lumbra_api.h"
#include "core/components/component_family.h"
#include "core/log.h"
#include "core/plugins/api_registry.h"

#include <cstring>

namespace Lumbra::Core::ScriptManager
{
namespace
{
using namespace Components;
// Ref and lb_ref must have the same size because call_plugin hands the owner array to the plugin
// reinterpreted as lb_ref.
static_assert(sizeof(Ref) == sizeof(lb_ref));

// Field indices returned by add_field and add_internal_field in init; they stay 0 until init has
// run.
struct Fields
{
  u32 script_name = 0;
  u32 update_interval = 0;
  u32 user_data = 0;
};

// The changes a plugin can ask for while one of its callbacks runs; they are queued and replayed
// by apply_pending.
enum class Change : u8
{
  activate,
  deactivate,
  destroy,
};

struct Pending
{
  Change change;
  Ref script; // slot form: positions move when others go
};

ComponentFamily family;
Fields field;

// in_callback is set only around the plugin call in call_plugin; applying marks that apply_pending
// is already running, so nested calls leave the queue to the outer loop.
struct State
{
  bool in_callback = false;
  bool applying = false;
  Array<Pending> pending; // asked for during a callback, in that order
} state;

// Looked up for every call, so a plugin that was unloaded or swapped is never reached through a
// pointer it left behind.
const lb_user_script_i* script_api()
{
  return static_cast<const lb_user_script_i*>(ApiRegistry::get_api("lb_user_script_i"));
}

void apply_pending();

// One call into the plugin over the components at [first, first + count). The storage is pinned
// for the call, so arrays handed over stay valid when the plugin creates components; user data
// the plugin wrote through them after such a growth is carried into the current arrays.
template <typename Call> void call_plugin(u32 first, u32 count, const Call& call)
{
  // The three arrays are offset by first, so the plugin sees element 0 as the component at dense
  // position first.
  ComponentStorage& storage = family.storage;
  u64* user_data = field_array<u64>(storage, field.user_data) + first;
  lb_script_batch batch;
  batch.user_data = user_data;
  batch.entities = reinterpret_cast<lb_ref*>(field_array<Ref>(storage, owner_field) + first);
  batch.update_intervals = field_array<u32>(storage, field.update_interval) + first;

  // Pinning comes before the call, and the in_callback flag makes destroy, load_resources and
  // release_resources queue their work instead of changing the storage.
  pin_storage(storage);
  state.in_callback = true;
  call(batch);
  state.in_callback = false;
  // The user data array is fetched again after the call. If the storage grew, its address differs,
  // and count values are copied from the old array while it is still pinned. For example, first 3
  // and count 1 copy one u64 into position 3.
  u64* current = field_array<u64>(storage, field.user_data) + first;
  if (current != user_data && count > 0)
    std::memcpy(current, user_data, size_t(count) * sizeof(u64));
  unpin_storage(storage);
  // Runs after unpinning, so queued destroys and activations act on unpinned storage. When this
  // call_plugin was reached from apply_pending itself, it returns at once.
  apply_pending();
}

void activate(Ref script)
{
  // Does nothing when no plugin provides the interface, when the plugin leaves on_activate null,
  // or when the handle is stale.
  const lb_user_script_i* api = script_api();
  if (!api || !api->on_activate || !is_live(script))
    return;
  const u32 position = dense_position(family.storage, script);
  // The script name is read before the call, so a storage growth during the callback does not
  // affect the text passed in.
  const Name name = family_field<Name>(family, field.script_name, script);
  call_plugin(position, 1,
              [&](const lb_script_batch& one)
              { api->on_activate(name.text(), one.entities[0], one.update_intervals[0], one.user_data); });
}

void deactivate(Ref script)
{
  const lb_user_script_i* api = script_api();
  if (!api || !api->on_deactivate || !is_live(script))
    return;
  call_plugin(dense_position(family.storage, script), 1,
              [&](const lb_script_batch& one) { api->on_deactivate(one.entities[0], one.user_data); });
}

void defer(Change change, Ref script)
{
  // Stale handles are dropped, not queued. A live one is stored in slot form via handle_at, so it
  // survives other components moving.
  if (is_live(script))
    state.pending.push_back({change, handle_at(family.storage, dense_position(family.storage, script))});
}

// Runs what callbacks asked for once the outermost one has returned; calls made here may ask for
// more, which joins the end of the list.
void apply_pending()
{
  // activate and deactivate below end in call_plugin, which calls apply_pending again. This guard
  // makes that inner call return, so the outer loop picks up whatever was appended.
  if (state.applying)
    return;
  state.applying = true;
  // The loop is indexed and re-reads size on every pass, because entries pushed during the loop
  // must run too. Each entry is copied first, because a push_back may move the array.
  for (size_t i = 0; i < state.pending.size(); ++i)
  {
    const Pending next = state.pending[i];
    switch (next.change)
    {
    case Change::activate:
      activate(next.script);
      break;
    case Change::deactivate:
      deactivate(next.script);
      break;
    case Change::destroy:
      family_destroy(family, next.script);
      break;
    }
  }
  // The queue is cleared only after every entry has run, including entries added during this loop.
  state.pending.clear();
  state.applying = false;
}

void destroy_operation(Ref script)
{
  // Inside a callback the destroy is queued, so the arrays the plugin holds keep their layout
  // until it returns.
  if (state.in_callback)
    defer(Change::destroy, script);
  else
    family_destroy(family, script);
}

void load_resources(const Ref* scripts, u32 count)
{
  // Each script is activated on its own, with one plugin call per script, or queued when a
  // callback is running.
  for (u32 i = 0; i < count; ++i)
  {
    if (state.in_callback)
      defer(Change::activate, scripts[i]);
    else
      activate(scripts[i]);
  }
}

void release_resources(const Ref* scripts, u32 count)
{
  for (u32 i = 0; i < count; ++i)
  {
    if (state.in_callback)
      defer(Change::deactivate, scripts[i]);
    else
      deactivate(scripts[i]);
  }
}

// A member holds its value in {"value": ...} as every property does, or directly.
void read_member(const JsonValue& properties, const char* member, Name type, void* element)
{
  // A missing member leaves the element unchanged.
  const auto found = properties.FindMember(member);
  if (found == properties.MemberEnd())
    return;
  const JsonValue& value = found->value;
  // An object is the wrapped form, so the whole properties object and the member name go to
  // read_property.
  if (value.IsObject())
  {
    read_property(properties, member, type, element);
    return;
  }
  // The unwrapped forms are accepted only as a string for a name or an unsigned integer for a
  // uint. The value is copied into the field's raw bytes.
  if (type == ValueTypes::name_type() && value.IsString())
  {
    const Name name(value.GetString());
    std::memcpy(element, &name, sizeof(name));
    return;
  }
  if (type == ValueTypes::uint_type() && value.IsUint())
  {
    const u32 number = value.GetUint();
    std::memcpy(element, &number, sizeof(number));
    return;
  }
  LB_WARNING("Property '%s' holds a value of the wrong kind; keeping its value.", member);
}

void read_script(Ref script, const JsonValue& properties, const SerializeOptions& options)
{
  // A stale handle or non-object properties are ignored, and no field is touched.
  if (!is_live(script) || !properties.IsObject())
    return;
  // The uuid is read only when the options ask for it.
  if (options.uuids)
    read_uuid(properties, family_field<u64>(family, uuid_field, script));
  read_member(properties, "scriptName", ValueTypes::name_type(),
              &family_field<Name>(family, field.script_name, script));
  read_member(properties, "updateInterval", ValueTypes::uint_type(),
              &family_field<u32>(family, field.update_interval, script));
}

// slot is a pointer to a member of the interface. A null slot skips the call, and otherwise one
// batch covers dense positions [0, count).
template <typename Slot> void call_all(Slot slot)
{
  const lb_user_script_i* api = script_api();
  if (!api || !(api->*slot))
    return;
  const u32 count = get_num_active();
  call_plugin(0, count, [&](lb_script_batch batch) { (api->*slot)(&batch, count); });
}
} // namespace

void init()
{
  // When begin_family returns false, no fields or operations are set up.
  if (!begin_family(family, "Script", TypeIds::script, "Initializing Script Component Manager..."))
    return;
  field.script_name = add_field(family.storage, "scriptName", "name", Name());
  field.update_interval = add_field(family.storage, "updateInterval", "uint", default_update_interval);
  // The plugin's u64 slot is internal and starts at 0.
  field.user_data = add_internal_field(family.storage, u64(0));
  // The family defaults are kept except for destroy, load_resources and release_resources, which
  // must defer while a callback runs.
  ComponentOperations operations = family_operations<family>();
  operations.destroy = &destroy_operation;
  operations.load_resources = &load_resources;
  operations.release_resources = &release_resources;
  ComponentSerializer serializer = family_serializer<family>();
  serializer.read = &read_script;
  register_family(family, operations, serializer);
}

void shutdown()
{
  // Queued changes are discarded before the family is shut down.
  state.pending.clear();
  shutdown_family(family);
}

Ref create(Ref entity)
{
  return family_create(family, entity);
}
Ref get_component(Ref entity)
{
  return family_component_of(family, entity);
}
bool is_live(Ref script)
{
  return family_live(family, script);
}
u32 get_num_active()
{
  return family_count(family);
}
Ref get_component_at(u32 index)
{
  return family_component_at(family, index);
}
Ref get_entity(Ref script)
{
  return family_entity_of(family, script);
}

Name get_script_name(Ref script)
{
  // A stale handle gives an empty Name. get_update_interval gives default_update_interval (100)
  // and get_user_data gives 0.
  return is_live(script) ? family_field<Name>(family, field.script_name, script) : Name();
}
void set_script_name(Ref script, Name name)
{
  if (is_live(script))
    family_field<Name>(family, field.script_name, script) = name;
}
u32 get_update_interval(Ref script)
{
  return is_live(script) ? family_field<u32>(family, field.update_interval, script) : default_update_interval;
}
void set_update_interval(Ref script, u32 interval)
{
  if (is_live(script))
    family_field<u32>(family, field.update_interval, script) = interval;
}
u64 get_user_data(Ref script)
{
  return is_live(script) ? family_field<u64>(family, field.user_data, script) : 0;
}

Variant get_property(Ref script, const char* name)
{
  return family_get_property(family, script, name);
}
bool set_property(Ref script, const char* name, const Variant& value)
{
  return family_set_property(family, script, name, value);
}

void activate_all()
{
  // activate_all and deactivate_all do nothing before init has set up the family.
  if (family.initialized)
    call_all(&lb_user_script_i::on_activate_all);
}

void tick(float dt)
{
  // The interface is looked up on every tick. dt goes with one batch over every active script.
  const lb_user_script_i* api = script_api();
  if (!family.initialized || !api || !api->on_tick)
    return;
  const u32 count = get_num_active();
  call_plugin(0, count, [&](lb_script_batch batch) { api->on_tick(dt, &batch, count); });
}

void deactivate_all()
{
  if (family.initialized)
    call_all(&lb_user_script_i::on_deactivate_all);
}
} // namespace Lumbra::Core::ScriptManager
