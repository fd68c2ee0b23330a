// Shared pieces of the engine's component tables: variants across the C boundary and the
// fifteen-slot block every lb_component_*_i table starts with, built from one manager's functions.
#pragma once
#include "api/lumbra_api.h"
#include "core/components/component_registry.h"
#include "core/components/properties.h"
#include "core/components/variant.h"

#include <cstring>

namespace Lumbra::Core::ApiRegistry
{
inline lb_variant to_api(const Variant& variant)
{
  lb_variant out;
  out.type = variant.type.hash;
  std::memcpy(out.payload, variant.payload, sizeof(out.payload));
  return out;
}

inline Variant from_api(const lb_variant& variant)
{
  Variant out;
  out.type = Name(variant.type);
  std::memcpy(out.payload, variant.payload, sizeof(out.payload));
  return out;
}

namespace ComponentBlock
{
// Slots 1-3, 5 and 6 through the type's operations table; "no table" reads as nothing there.
lb_ref create(Name type, lb_ref entity);
void destroy(Name type, lb_ref component);
void refresh(Name type, lb_ref component);
u32 get_num_active(Name type);
lb_ref get_component(Name type, lb_ref entity);
// Slots 7 and 10 for managers without a dense listing or an owner query: the components in the
// order of the entities that own them, and the owner found the same way.
Ref nth_component(Name type, u32 index);
Ref owner_of(Name type, Ref component);
// Slot 8: the position of `component` among the first `count` handles `at` gives.
u32 index_of(lb_ref component, u32 count, Ref (*at)(u32));
// Slots 13-15. The names come from the manager's reflection list when it has one (`list`),
// else from what the type writes into its files, read from a live component.
using PropertyList = void (*)(Array<PropertyInfo>& out);
lb_name property_type(lb_ref component, const char* name, Variant (*get)(Ref, const char*));
lb_bool has_property(Name type, PropertyList list, lb_ref component, const char* name);
u32 property_names(Name type, PropertyList list, lb_ref component, const char** names, u32 capacity);
} // namespace ComponentBlock
} // namespace Lumbra::Core::ApiRegistry

// The fifteen initialisers of a component table's first block. NS is the manager's namespace,
// TYPE its type name, AT its "handle at dense position" function; REFRESH is either
// LB_COMPONENT_REFRESH(TYPE) or nullptr for types without resources to refresh; LIST the
// manager's list_properties, or nullptr.
#define LB_COMPONENT_REFRESH(TYPE)                                                                           \
  [](lb_ref c) { ::Lumbra::Core::ApiRegistry::ComponentBlock::refresh(LB_NAME(TYPE), c); }
#define LB_COMPONENT_BLOCK_OF(NS, TYPE, AT, REFRESH, LIST)                                                   \
  []() -> lb_name { return LB_NAME(TYPE).hash; },                                                            \
      [](lb_ref e) { return ::Lumbra::Core::ApiRegistry::ComponentBlock::create(LB_NAME(TYPE), e); },        \
      [](lb_ref c) { ::Lumbra::Core::ApiRegistry::ComponentBlock::destroy(LB_NAME(TYPE), c); }, REFRESH,     \
      []() { return ::Lumbra::Core::ApiRegistry::ComponentBlock::get_num_active(LB_NAME(TYPE)); },           \
      [](lb_ref e) { return ::Lumbra::Core::ApiRegistry::ComponentBlock::get_component(LB_NAME(TYPE), e); }, \
      [](u32 i) -> lb_ref { return i < NS::get_num_active() ? AT(i).value : LB_INVALID_REF; },               \
      [](lb_ref c)                                                                                           \
  { return ::Lumbra::Core::ApiRegistry::ComponentBlock::index_of(c, NS::get_num_active(), &AT); },           \
      [](lb_ref c) -> lb_bool { return NS::is_live(::Lumbra::Core::Ref(c)) ? 1 : 0; },                       \
      [](lb_ref c) -> lb_ref                                                                                 \
  {                                                                                                          \
    return NS::is_live(::Lumbra::Core::Ref(c)) ? NS::get_entity(::Lumbra::Core::Ref(c)).value                \
                                               : LB_INVALID_REF;                                             \
  },                                                                                                         \
      [](lb_ref c, const char* name)                                                                         \
  { return ::Lumbra::Core::ApiRegistry::to_api(NS::get_property(::Lumbra::Core::Ref(c), name)); },           \
      [](lb_ref c, const char* name, lb_variant value) -> lb_bool                                            \
  {                                                                                                          \
    return NS::set_property(::Lumbra::Core::Ref(c), name, ::Lumbra::Core::ApiRegistry::from_api(value)) ? 1  \
                                                                                                        : 0; \
  },                                                                                                         \
      [](lb_ref c, const char* name)                                                                         \
  { return ::Lumbra::Core::ApiRegistry::ComponentBlock::property_type(c, name, &NS::get_property); },        \
      [](lb_ref c, const char* name) -> lb_bool                                                              \
  {                                                                                                          \
    return NS::is_live(::Lumbra::Core::Ref(c)) &&                                                            \
           ::Lumbra::Core::ApiRegistry::ComponentBlock::has_property(LB_NAME(TYPE), LIST, c, name);          \
  },                                                                                                         \
      [](lb_ref c, const char** names, u32 capacity) -> u32                                                  \
  {                                                                                                          \
    return NS::is_live(::Lumbra::Core::Ref(c))                                                               \
               ? ::Lumbra::Core::ApiRegistry::ComponentBlock::property_names(LB_NAME(TYPE), LIST, c, names,  \
                                                                             capacity)                       \
               : 0;                                                                                          \
  }
