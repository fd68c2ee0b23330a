// The table "lb_custom_components_i": plugin-defined component types from the pool of custom
// component managers, each call forwarded to the operation record of the instance it names.
#include "core/components/custom_component_manager.h"
#include "core/plugins/api_components.h"
#include "core/plugins/api_registry.h"
#include "core/plugins/engine_apis.h"

namespace Lumbra::Core::ApiRegistry
{
namespace
{
namespace Custom = Components::CustomComponentManager;

// Every entry passes the pool instance first and forwards to that instance's custom component
// manager. Handles cross as lb_ref, are wrapped in Ref on the way in and unwrapped with .value on
// the way out, and bool results become lb_bool 1 or 0. The entries fill lb_custom_components_i in
// declaration order, so none can be moved or left out.
lb_custom_components_i custom_components_table = {
    []() -> uint16_t { return Custom::allocate(); },
    [](uint16_t instance) { Custom::release(instance); },
    [](uint16_t instance, const char* name, lb_variant default_value, void* data, uint32_t flags) -> lb_bool
    { return Custom::add_property(instance, name, from_api(default_value), data, u8(flags)) ? 1 : 0; },
    [](uint16_t instance, const char* name) { Custom::init(instance, name); },
    [](uint16_t instance) -> uint8_t { return Custom::get_type_id(instance); },
    [](uint16_t instance, lb_ref entity) -> lb_ref { return Custom::create(instance, Ref(entity)).value; },
    [](uint16_t instance, lb_ref component) { Custom::destroy(instance, Ref(component)); },
    [](uint16_t instance, const char* name) { return Custom::get_property_data(instance, Name(name)); },
    // lb_ref and Ref are both one 32-bit word.
    [](uint16_t instance) { return reinterpret_cast<lb_ref*>(Custom::get_owners(instance)); },
    [](uint16_t instance) -> uint32_t { return Custom::get_num_active(instance); },
    [](uint16_t instance, lb_ref component)
    { return reinterpret_cast<lb_ref*>(Custom::get_owner(instance, Ref(component))); },
    [](uint16_t instance, lb_ref entity) -> lb_ref
    { return Custom::get_component(instance, Ref(entity)).value; },
    [](uint16_t instance, lb_ref component) -> lb_bool
    { return Custom::is_alive(instance, Ref(component)) ? 1 : 0; },
    [](uint16_t instance, lb_ref component) -> lb_ref
    { return Custom::get_handle(instance, Ref(component)).value; },
    [](uint16_t instance, lb_ref component) -> uint32_t
    { return Custom::get_dense_index(instance, Ref(component)); },
};
// get_owners and get_owner hand out the manager's Ref storage as lb_ref pointers, which holds only
// while the two types keep one size.
static_assert(sizeof(Ref) == sizeof(lb_ref));
// Pins lb_variant and Variant to one size, checked at compile time rather than at the plugin
// boundary.
static_assert(sizeof(lb_variant) == sizeof(Variant));
} // namespace

// Every caller gets the same static table, which lives for the whole program.
lb_custom_components_i* custom_components_api()
{
  return &custom_components_table;
}
} // namespace Lumbra::Core::ApiRegistry
