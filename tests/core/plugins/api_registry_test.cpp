// The interface registry through the engine's own lb_api_manager_i, the engine tables it starts
// with, and the header's table sizes as a C compiler sees them.
#include "core/plugins/api_registry.h"

#include "core/plugins/engine_apis.h"
#include "core/ref.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

// Tests the interface registry through the lb_api_manager_i table the engine hands out. It covers
// lookup of the engine's own tables by name, ordered walks over several implementations under one
// name, duplicate and owner-tagged registrations, and the values, handles, memory, jobs and log
// levels of the base and logging tables. The two C functions come from the header check compiled
// as C, so slot counts can be compared with a C compiler's sizes. Each test registers only
// addresses from the fixture's tables array, and TearDown unregisters all three so no entry
// outlives the test.
extern "C" size_t lb_c_table_size(const char* name);
extern "C" size_t lb_c_pointer_size(void);

namespace Lumbra::Test
{
namespace
{
using namespace Core;

class ApiRegistry : public ::testing::Test
{
protected:
  void SetUp() override
  {
    Core::ApiRegistry::init();
    api = Core::ApiRegistry::get_api_manager();
  }
  void TearDown() override
  {
    // All three addresses are unregistered whether or not the test used them, since unregistering
    // an unknown pointer does nothing (checked below).
    for (int& table : tables)
      api->unregister_api(&table);
  }
  std::vector<void*> walk(const char* name) const
  {
    std::vector<void*> found;
    // The walk starts at the first table under the name and follows get_next_api until null; the
    // cap of 16 keeps a walk that never ends from hanging the test.
    for (void* at = api->get_api(name); at && found.size() < 16; at = api->get_next_api(at))
      found.push_back(at);
    return found;
  }

  lb_api_manager_i* api = nullptr;
  // The ints serve only as distinct addresses to register; their values are never read.
  int tables[3] = {};
};

TEST_F(ApiRegistry, EngineTablesAreRegisteredUnderTheirNames)
{
  EXPECT_EQ(api->get_api("lb_api_manager_i"), static_cast<void*>(api));
  EXPECT_EQ(api->get_api("lb_base_i"), static_cast<void*>(Core::ApiRegistry::base_api()));
  EXPECT_EQ(api->get_api("lb_logging_i"), static_cast<void*>(Core::ApiRegistry::logging_api()));
  EXPECT_EQ(api->get_api("lb_no_such_i"), nullptr);
  // Nothing is registered after the manager under its own name.
  EXPECT_EQ(api->get_next_api(api), nullptr);
}

TEST_F(ApiRegistry, ImplementationsAreWalkedInRegistrationOrder)
{
  api->register_api("lb_user_script_i", &tables[0]);
  api->register_api("lb_user_script_i", &tables[1]);
  EXPECT_EQ(walk("lb_user_script_i"), (std::vector<void*>{&tables[0], &tables[1]}));

  api->unregister_api(&tables[0]);
  EXPECT_EQ(walk("lb_user_script_i"), (std::vector<void*>{&tables[1]}));
  api->unregister_api(&tables[2]); // never registered: nothing happens
  EXPECT_EQ(walk("lb_user_script_i"), (std::vector<void*>{&tables[1]}));
}

TEST_F(ApiRegistry, APointerRegisteredTwiceIsListedTwiceButWalkedOnce)
{
  api->register_api("lb_user_script_i", &tables[0]);
  api->register_api("lb_user_script_i", &tables[0]);
  api->register_api("lb_user_script_i", &tables[1]);
  // The walk goes on after the last copy, so it ends.
  EXPECT_EQ(walk("lb_user_script_i"), (std::vector<void*>{&tables[0], &tables[1]}));
  api->unregister_api(&tables[0]);
  EXPECT_EQ(api->get_api("lb_user_script_i"), &tables[1]) << "unregister_api removes both copies";
}

TEST_F(ApiRegistry, LeftoversOfAnOwnerAreFoundOnce)
{
  // set_owner returns the previous owner so it can be restored; the two registrations in between
  // are tagged with owner 77.
  const u32 previous = Core::ApiRegistry::set_owner(77);
  api->register_api("lb_user_script_i", &tables[0]);
  api->register_api("lb_user_events_i", &tables[0]);
  Core::ApiRegistry::set_owner(previous);
  // This registration comes after the owner is restored, so it does not count as a leftover of 77.
  api->register_api("lb_user_script_i", &tables[1]);

  Array<Core::ApiRegistry::Leftover> leftovers;
  // Owner 77 registered one pointer under two names, and find_leftovers reports it once, under the
  // first name.
  Core::ApiRegistry::find_leftovers(77, nullptr, leftovers);
  ASSERT_EQ(leftovers.size(), 1u);
  EXPECT_EQ(leftovers[0].api, &tables[0]);
  EXPECT_STREQ(leftovers[0].name.text(), "lb_user_script_i");
}

TEST_F(ApiRegistry, TablesInCHaveOnePointerPerSlot)
{
  struct Case
  {
    const char* name;
    size_t slots;
  };
  const Case cases[] = {
      {"lb_api_manager_i", 4},
      {"lb_base_i", 46},
      {"lb_logging_i", 3},
      {"lb_physx_i", 3},
      {"lb_component_character_controller_i", 19},
      {"lb_component_joint_i", 16},
      {"lb_user_events_i", 2},
      {"lb_user_task_i", 3},
      {"lb_custom_components_i", 15},
      {"lb_localization_i", 3},
  };
  for (const Case& c : cases)
    EXPECT_EQ(lb_c_table_size(c.name), c.slots * lb_c_pointer_size()) << c.name;
}

TEST_F(ApiRegistry, BaseTableValuesHandlesAndMemory)
{
  const auto* base = static_cast<const lb_base_i*>(api->get_api("lb_base_i"));
  ASSERT_NE(base, nullptr);
  // Ref::make(3, 2, 1) packs index 3, generation 2 and type 1, and the table's accessors must
  // unpack the same three.
  EXPECT_TRUE(base->ref_is_valid(Ref::make(3, 2, 1).value));
  EXPECT_FALSE(base->ref_is_valid(LB_INVALID_REF));
  EXPECT_EQ(base->ref_get_index(Ref::make(3, 2, 1).value), 3u);
  EXPECT_EQ(base->ref_get_generation(Ref::make(3, 2, 1).value), 2u);
  EXPECT_EQ(base->ref_get_type(Ref::make(3, 2, 1).value), 1u);
  EXPECT_STREQ(base->name_get_text(base->name_from_text("PluginName")), "PluginName");

  EXPECT_FLOAT_EQ(base->variant_get_float(base->variant_from_float(2.5f)), 2.5f);
  const float position[3] = {1.0f, -2.0f, 3.0f};
  float read[3] = {};
  EXPECT_TRUE(base->variant_get_vec3(base->variant_from_vec3(position), read));
  EXPECT_EQ(std::memcmp(read, position, sizeof(read)), 0);
  const u32 counts[4] = {1, 2, 3, 4};
  u32 counts_read[4] = {};
  EXPECT_TRUE(base->variant_get_uvec4(base->variant_from_uvec4(counts), counts_read));
  EXPECT_EQ(counts_read[3], 4u);

  LogMark mark;
  // A mismatched read returns zero or false and logs the expected type and the type it found.
  EXPECT_EQ(base->variant_get_uint(base->variant_from_float(1.0f)), 0u);
  EXPECT_FALSE(base->variant_get_vec2(base->variant_from_int(7), read));
  EXPECT_TRUE(mark.warned("Variant type mismatch. Expected 'uint', got 'float'!")) << mark.joined_warnings();
  EXPECT_TRUE(mark.warned("Variant type mismatch. Expected 'vec2', got 'int'!")) << mark.joined_warnings();

  auto* memory = static_cast<u8*>(base->allocate(100, 64));
  ASSERT_NE(memory, nullptr);
  // Alignment 64 must hold across reallocate, and the first 100 bytes must survive the move to a
  // 4000-byte block.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(memory) % 64, 0u);
  std::memset(memory, 7, 100);
  memory = static_cast<u8*>(base->reallocate(memory, 4000));
  ASSERT_NE(memory, nullptr);
  EXPECT_EQ(memory[99], 7);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(memory) % 64, 0u);
  base->free(memory);
}

TEST_F(ApiRegistry, BaseTableRunsJobsOnTheMainPool)
{
  // Jobs need the main pool, which ScopedMainPool provides for this test only.
  ScopedMainPool pool;
  const auto* base = static_cast<const lb_base_i*>(api->get_api("lb_base_i"));
  std::atomic<u32> sum{0};
  // The job adds every index in its half-open range [first, end); the unnamed u32 is unused.
  // Summing 0..999 gives 999 * 1000 / 2 = 499500 however the range is split.
  const lb_job_fn add = [](u32 first, u32 end, u32, void* user)
  {
    for (u32 i = first; i < end; ++i)
      static_cast<std::atomic<u32>*>(user)->fetch_add(i);
  };
  base->run_parallel(add, 1000, &sum);
  EXPECT_EQ(sum.load(), 499500u);

  sum = 0;
  // A group of 100 items sums 0 + 1 + ... + 99 = 4950; a zero handle would mean creation failed.
  const lb_job_group group = base->create_job_group(add, 100, &sum);
  ASSERT_NE(group, 0u);
  EXPECT_TRUE(base->dispatch_job_group(group));
  base->wait_job_group(group);
  EXPECT_EQ(sum.load(), 4950u);
  LogMark mark;
  base->wait_job_group(group); // a group is gone once waited for
  EXPECT_TRUE(mark.warned("unknown job group")) << mark.joined_warnings();
}

TEST_F(ApiRegistry, LoggingTableLogsTheTextAtEachLevel)
{
  const auto* logging = static_cast<const lb_logging_i*>(api->get_api("lb_logging_i"));
  LogMark mark;
  // The "%s" must appear unchanged in the logged message, so the text is logged as given rather
  // than used as a format.
  logging->log_info("plugin info %s");
  logging->log_warning("plugin warning");
  EXPECT_EQ(mark.messages(Log::Kind::Info).back(), "plugin info %s");
  EXPECT_TRUE(mark.warned("plugin warning"));
  // ScopedExpectedErrors catches the logged error and reports how many arrived.
  ScopedExpectedErrors errors;
  logging->log_error("plugin error");
  EXPECT_EQ(errors.count(), 1);
}
} // namespace
} // namespace Lumbra::Test
