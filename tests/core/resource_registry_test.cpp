/*
 * Checks the resource type registry and new_uuid. Registered types get consecutive ids from
 * TypeIds::first_resource, and a name registered again after unregistering gets its old id back.
 * Types backed by a ComponentStorage answer count, capacity, id and flags from that storage.
 * new_uuid is checked for distinct, non-zero draws.
 */
#include "core/resource_registry.h"

#include "core/component_storage.h"
#include "core/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace Lumbra::Core
{
namespace
{
// A plain function, so it can go into the get_num_active function pointer.
u32 three()
{
  return 3;
}

TEST(ResourceRegistry, TypesKeepTheirIdAcrossRegistrations)
{
  ResourceTypeOperations operations;
  operations.get_num_active = three;
  const u8 first = register_resource_type(Name("RegistryTestA"), operations);
  const u8 second = register_resource_type(Name("RegistryTestB"), operations);
  EXPECT_GE(first, TypeIds::first_resource);
  // The second registration takes the very next id.
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(get_resource_type_name(first), Name("RegistryTestA"));
  ASSERT_NE(get_resource_operations(Name("RegistryTestB")), nullptr);
  EXPECT_EQ(get_resource_operations(Name("RegistryTestB"))->get_num_active(), 3u);

  unregister_resource_type(Name("RegistryTestA"));
  EXPECT_EQ(get_resource_operations(Name("RegistryTestA")), nullptr);
  // The unregistered name gets its old id back, not a new one.
  EXPECT_EQ(register_resource_type(Name("RegistryTestA"), operations), first);
  // An id below the resource range has no name and gives an empty Name.
  EXPECT_EQ(get_resource_type_name(TypeIds::first_resource - 1), Name());
  unregister_resource_type(Name("RegistryTestA"));
  unregister_resource_type(Name("RegistryTestB"));
}

TEST(ResourceRegistry, StorageTypesAreAnsweredFromTheirStorage)
{
  ComponentStorage storage;
  static u32 flags_field = 0;
  const u8 id = register_resource_storage(Name("RegistryTestStorage"), storage, &flags_field);
  init_storage(storage, Name("RegistryTestStorage"), id, false);
  flags_field = add_field<u8>(storage, "Flags", "uint", u8(0));
  const Ref first = create_object(storage, invalid_ref);
  const Ref second = create_object(storage, invalid_ref);
  field_at<u8>(storage, flags_field, second) = 5;

  const Name type("RegistryTestStorage");
  EXPECT_EQ(resource_num_active(type), 2u);
  EXPECT_EQ(resource_capacity(type), storage.capacity);
  EXPECT_EQ(resource_type_id(type), id);
  EXPECT_EQ(resource_flags(type, first), 0);
  EXPECT_EQ(resource_flags(type, second), 5);
  destroy_object(storage, second);
  // The ref is stale after destroy_object, and its flags read as 0.
  EXPECT_EQ(resource_flags(type, second), 0); // stale
  EXPECT_EQ(resource_num_active(Name("RegistryTestUnknown")), 0u);

  unregister_resource_type(type);
  // The storage's memory block is freed by hand, after the type is unregistered.
  Memory::free(Memory::main_heap(), storage.block);
}

TEST(Uuid, DrawsDistinctNonZeroValues)
{
  std::set<u64> seen;
  for (int i = 0; i < 10000; ++i)
  {
    const u64 uuid = new_uuid();
    EXPECT_NE(uuid, 0u);
    seen.insert(uuid);
  }
  // All 10000 draws were distinct.
  EXPECT_EQ(seen.size(), 10000u);
}
} // namespace
} // namespace Lumbra::Core
