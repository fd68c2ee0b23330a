// GPU memory: the block sub-allocator's placement, alignment, granularity, reuse and block
// release from tables and from random traffic (no device), the memory-type choice over several
// device layouts, and the Vulkan side on a real headless lavapipe device with validation on.
#include "renderer/src/gpu_memory.h"
#include "renderer/src/render_system.h"

#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace Lumbra::Renderer
{
namespace
{
namespace Blocks = GpuBlockAllocator;
using Blocks::Tiling;

// One-letter tiling aliases keep the scenario tables below on one line per step.
constexpr Tiling L = Tiling::Linear;
constexpr Tiling O = Tiling::Optimal;

// One step of a placement scenario: allocate (expecting an offset and block, or a failure) or
// free the allocation made by an earlier step.
struct Step
{
  enum Kind
  {
    Allocate,
    Free
  } kind;
  u64 size = 0;
  u64 alignment = 1;
  Tiling tiling = L;
  i64 offset = -1; // -1: the allocation must fail
  // Index of the block the allocation is expected in, in the order the scenario added its blocks.
  u32 block = 0;
  // For a Free step, the index of the earlier Allocate step whose placement is released.
  size_t freed_step = 0;
};

// Builds an Allocate step that must succeed at `offset` inside block `block`; the block defaults
// to the first one.
Step A(u64 size, u64 alignment, Tiling tiling, i64 offset, u32 block = 0)
{
  return Step{Step::Allocate, size, alignment, tiling, offset, block, 0};
}
// Builds an Allocate step that must fail, marked by offset -1.
Step Fail(u64 size, u64 alignment = 1, Tiling tiling = L)
{
  return Step{Step::Allocate, size, alignment, tiling, -1, 0, 0};
}
// Builds a Free step; placements are stored by step index, so F(0) releases whatever step 0
// placed.
Step F(size_t step)
{
  return Step{Step::Free, 0, 1, L, 0, 0, step};
}

// A table-driven case: block sizes are added in the listed order before any step runs, and
// `granularity` is the page size that keeps linear and optimal placements apart.
struct Scenario
{
  const char* name;
  std::vector<u64> blocks;
  u64 granularity;
  std::vector<Step> steps;
};

TEST(GpuBlockAllocator, PlacementScenarios)
{
  // Worked traces: in "the smallest fitting hole wins", freeing steps 0 and 2 leaves holes of 100
  // bytes at 0, 200 bytes at 150 and 644 bytes at 380, so 90 goes to the 100-byte hole at 0 and
  // 150 to the hole at 150. In "best-fitting block first", blocks of 256 and 512 bytes take 200 at
  // block 0, then 200 and 100 at block 1. Fail(300) finds only 56 and 112 bytes free. Freeing step
  // 0 lets 256 fill block 0 from offset 0.
  const Scenario scenarios[] = {
      {"alignment padding is reused",
       {1024},
       1,
       {A(10, 1, L, 0), A(16, 64, L, 64), A(4, 1, L, 10), A(8, 16, L, 16)}},
      {"the smallest fitting hole wins",
       {1024},
       1,
       {A(100, 1, L, 0), A(50, 1, L, 100), A(200, 1, L, 150), A(30, 1, L, 350), F(0), F(2), A(90, 1, L, 0),
        A(150, 1, L, 150)}},
      {"freed neighbours merge",
       {1024},
       1,
       {A(300, 1, L, 0), A(300, 1, L, 300), A(300, 1, L, 600), F(0), F(2), F(1), A(1024, 1, L, 0)}},
      {"the end of a block is usable",
       {1024},
       1,
       {A(1000, 1, L, 0), A(8, 16, L, 1008), Fail(8, 1024), Fail(17)}},
      {"too large for any block", {1024}, 1, {Fail(1025), A(1024, 1, O, 0)}},
      {"large alignment", {1 << 20}, 1, {A(1, 1, L, 0), A(1, 1 << 16, O, 1 << 16), A(1, 1, L, 1)}},
      {"optimal after linear starts a new page",
       {1024},
       256,
       {A(100, 1, L, 0), A(100, 1, O, 256), A(50, 1, L, 100)}},
      {"linear after optimal starts a new page",
       {1024},
       256,
       {A(100, 1, O, 0), A(10, 1, L, 256), A(10, 1, O, 100)}},
      {"a hole before an optimal image on its page is closed to linear",
       {1024},
       256,
       {A(100, 1, O, 0), A(100, 1, O, 100), F(0), A(50, 1, L, 256), A(50, 1, O, 200), A(100, 1, O, 0)}},
      {"one tiling shares pages freely",
       {1024},
       256,
       {A(100, 1, O, 0), A(100, 1, O, 100), A(100, 1, L, 256), A(100, 1, L, 356)}},
      {"best-fitting block first, then the other",
       {256, 512},
       1,
       {A(200, 1, L, 0, 0), A(200, 1, L, 0, 1), A(100, 1, L, 200, 1), Fail(300), F(0), A(256, 1, L, 0, 0)}},
  };
  // Every scenario builds its own state, so no placement or free range carries over from the one
  // before.
  for (const Scenario& scenario : scenarios)
  {
    SCOPED_TRACE(scenario.name);
    Blocks::State state;
    // Blocks are added only after creation and in table order, which is what makes the expected
    // block numbers 0, 1, … match the sizes listed.
    Blocks::create(state, 1024, scenario.granularity);
    for (u64 size : scenario.blocks)
      Blocks::add_block(state, size);
    // One slot per step: Allocate steps fill their own index, Free steps leave theirs empty and
    // clear the slot they free.
    std::vector<Blocks::Placement> placements(scenario.steps.size());
    for (size_t i = 0; i < scenario.steps.size(); ++i)
    {
      const Step& step = scenario.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      if (step.kind == Step::Free)
      {
        Blocks::release(state, placements[step.freed_step].range);
        // Clearing the freed slot keeps the cleanup loop below from releasing the same range a
        // second time.
        placements[step.freed_step] = Blocks::Placement{};
      }
      else
      {
        const bool placed = Blocks::allocate(state, step.size, step.alignment, step.tiling, placements[i]);
        // ASSERT rather than EXPECT: later steps read this placement, so a wrong success or
        // failure would make every following check meaningless.
        ASSERT_EQ(placed, step.offset >= 0);
        if (placed)
        {
          EXPECT_EQ(placements[i].offset, u64(step.offset));
          EXPECT_EQ(placements[i].block, step.block);
        }
      }
      // Checking consistency after each step pins a failure to the first step that corrupted the
      // allocator, not to the end of the scenario.
      ASSERT_TRUE(Blocks::validate(state));
    }
    // Releases whatever the scenario left alive, so the statistics below must show every block
    // back to a single free range with nothing used.
    for (const Blocks::Placement& placement : placements)
      if (placement.range != Blocks::invalid_index)
        Blocks::release(state, placement.range);
    const Blocks::Statistics statistics = Blocks::get_statistics(state);
    EXPECT_EQ(statistics.used_bytes, 0u);
    EXPECT_EQ(statistics.allocation_count, 0u);
    EXPECT_EQ(statistics.free_range_count, statistics.block_count) << "every block is one free range again";
    EXPECT_TRUE(Blocks::validate(state));
  }
}

TEST(GpuBlockAllocator, KeepsOneEmptyBlock)
{
  Blocks::State state;
  // With 256-byte blocks, each 200-byte allocation leaves only 56 bytes free, so each one must
  // land in the block added just before it.
  Blocks::create(state, 256, 1);
  Blocks::Placement placements[3];
  for (Blocks::Placement& placement : placements)
  {
    Blocks::add_block(state, 256);
    ASSERT_TRUE(Blocks::allocate(state, 200, 1, L, placement));
  }
  EXPECT_NE(placements[0].block, placements[1].block);
  EXPECT_NE(placements[1].block, placements[2].block);
  // remove_block refuses, with false, a block that still holds an allocation.
  EXPECT_FALSE(Blocks::remove_block(state, placements[0].block)) << "a block in use stays";

  // release returns true only when the range's block became empty and is surplus. The first block
  // to empty is kept, so this returns false and the caller removes nothing.
  EXPECT_FALSE(Blocks::release(state, placements[0].range)) << "the first empty block is kept";
  EXPECT_TRUE(Blocks::is_block_empty(state, placements[0].block));
  // Block 0 is already empty and kept, so the second empty block is reported for removal and the
  // caller removes it.
  EXPECT_TRUE(Blocks::release(state, placements[1].range)) << "a second empty block goes";
  EXPECT_TRUE(Blocks::remove_block(state, placements[1].block));
  EXPECT_TRUE(Blocks::release(state, placements[2].range));
  EXPECT_TRUE(Blocks::remove_block(state, placements[2].block));
  // A range that was already released is not released again and reports no block to remove.
  EXPECT_FALSE(Blocks::release(state, placements[2].range)) << "a released range is not released twice";

  Blocks::Statistics statistics = Blocks::get_statistics(state);
  EXPECT_EQ(statistics.block_count, 1u);
  EXPECT_EQ(statistics.empty_block_count, 1u);
  EXPECT_TRUE(Blocks::validate(state));

  // The kept block is used again before any new one is needed; removed block indices are reused.
  Blocks::Placement again;
  // 256 bytes fill the kept empty block exactly, so the request needs no new block.
  ASSERT_TRUE(Blocks::allocate(state, 256, 1, O, again));
  EXPECT_EQ(again.block, placements[0].block);
  // add_block returns the new block's index; here it is the index freed by the most recent
  // removal.
  EXPECT_EQ(Blocks::add_block(state, 256), placements[2].block);
}

TEST(GpuBlockAllocator, RandomTrafficKeepsEveryInvariant)
{
  constexpr u64 block_size = 4096;
  constexpr u64 granularity = 64;
  Blocks::State state;
  Blocks::create(state, block_size, granularity);
  // A fixed seed makes the 4000 steps the same on every run, so the "step N" in a failure message
  // can be reproduced.
  std::mt19937 random(7);
  struct Live
  {
    Blocks::Placement placement;
    Tiling tiling;
  };
  std::vector<Live> live;
  u64 expected_used = 0;
  for (int step = 0; step < 4000; ++step)
  {
    // Allocates with a probability of 55 percent, and always while nothing is live, so the live
    // set grows over the run while frees still interleave.
    const bool allocate = live.empty() || random() % 100 < 55;
    if (allocate)
    {
      // Sizes range from 1 to 700 bytes and alignments are powers of two from 1 to 256 (1 << 0
      // through 1 << 8).
      const u64 size = 1 + random() % 700;
      const u64 alignment = u64(1) << (random() % 9);
      const Tiling tiling = random() % 2 ? L : O;
      Blocks::Placement placement;
      // On failure the test adds a 4096-byte block and retries. Any request here (at most 700
      // bytes, alignment at most 256) fits at offset 0 of an empty block, so the retry must
      // succeed.
      if (!Blocks::allocate(state, size, alignment, tiling, placement))
      {
        Blocks::add_block(state, block_size);
        ASSERT_TRUE(Blocks::allocate(state, size, alignment, tiling, placement))
            << "an empty block always fits";
      }
      ASSERT_EQ(placement.offset % alignment, 0u);
      ASSERT_LE(placement.offset + size, block_size);
      // Pairwise checks against every live allocation in the same block: no byte may be shared.
      for (const Live& other : live)
      {
        if (other.placement.block != placement.block)
          continue;
        const bool apart = placement.offset + size <= other.placement.offset ||
                           other.placement.offset + other.placement.size <= placement.offset;
        ASSERT_TRUE(apart) << "step " << step;
        // Because the two ranges are apart, first_end is the last byte of the lower one and
        // second_start is the first byte of the upper one. With granularity 64, a linear range at
        // 0..100 ends in page 1 (byte 99), so an optimal range at 128 (page 2) passes and one at
        // 110 (page 1) fails.
        if (other.tiling != tiling)
        {
          // Different tilings never touch one granularity page.
          const u64 first_end =
              std::min(placement.offset + size, other.placement.offset + other.placement.size) - 1;
          const u64 second_start = std::max(placement.offset, other.placement.offset);
          ASSERT_NE(first_end / granularity, second_start / granularity) << "step " << step;
        }
      }
      live.push_back({placement, tiling});
      expected_used += size;
    }
    else
    {
      const size_t index = random() % live.size();
      const Blocks::Placement placement = live[index].placement;
      // Erasing from the middle shifts later entries, which is fine because live entries are only
      // ever picked by index at random.
      live.erase(live.begin() + index);
      expected_used -= placement.size;
      // When release reports a surplus empty block, the test removes it as a caller must; the
      // check below then confirms that at most one empty block ever survives a step.
      if (Blocks::release(state, placement.range))
      {
        ASSERT_TRUE(Blocks::remove_block(state, placement.block));
      }
    }
    ASSERT_TRUE(Blocks::validate(state)) << "step " << step;
    ASSERT_LE(Blocks::get_statistics(state).empty_block_count, 1u);
  }
  // After the whole run, the allocator's byte and allocation counts must match the test's own
  // bookkeeping exactly.
  EXPECT_EQ(Blocks::get_statistics(state).used_bytes, expected_used);
  EXPECT_EQ(Blocks::get_statistics(state).allocation_count, live.size());
}

// Memory layouts of common devices: which type each kind gets.
TEST(GpuMemoryManager, MemoryTypeChoice)
{
  // Short flag aliases so each device layout below reads as one line of memory types.
  constexpr VkMemoryPropertyFlags DL = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  constexpr VkMemoryPropertyFlags HV = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
  constexpr VkMemoryPropertyFlags HC = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  constexpr VkMemoryPropertyFlags CA = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
  constexpr VkMemoryPropertyFlags LZ = VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT;
  struct Case
  {
    const char* name;
    std::vector<VkMemoryPropertyFlags> types;
    // A memory kind as a plain number, so values outside the named kinds (9 below) can be tested
    // too.
    u32 kind;
    // Allowed-type mask in the form of memoryTypeBits: bit i permits memory type i.
    u32 bits;
    u32 expected;
  };
  // Type indices are the positions in these lists: the discrete layout has device-local 0, host
  // coherent 1, host cached 2 and device-local mappable 3.
  const std::vector<VkMemoryPropertyFlags> discrete = {DL, HV | HC, HV | HC | CA, DL | HV | HC};
  const std::vector<VkMemoryPropertyFlags> integrated = {DL | LZ, DL | HV | HC, DL | HV | HC | CA, DL};
  const std::vector<VkMemoryPropertyFlags> lavapipe = {DL | HV | HC | CA};
  // Traces: mask 0xE drops type 0, so device memory falls to type 3, the only other device-local
  // type. Mask 0x1 leaves upload with type 0, which is not host-visible but is still chosen. Kind
  // 9 is treated like upload. Lavapipe has one type, and 0xFFFFFFFE excludes it while its other
  // bits name no existing type, so no type is found.
  const Case cases[] = {
      {"discrete device", discrete, MemoryKind::device, 0xF, 0},
      {"discrete upload", discrete, MemoryKind::upload, 0xF, 1},
      {"discrete read-back", discrete, MemoryKind::readback, 0xF, 2},
      {"discrete other host kind", discrete, 9, 0xF, 1},
      {"discrete device, only mappable types allowed", discrete, MemoryKind::device, 0xE, 3},
      {"discrete upload falls back to device memory", discrete, MemoryKind::upload, 0x1, 0},
      {"discrete nothing allowed", discrete, MemoryKind::device, 0x0, GpuMemoryManager::no_memory_type},
      {"integrated device skips lazy memory", integrated, MemoryKind::device, 0xF, 3},
      {"integrated upload avoids cached", integrated, MemoryKind::upload, 0xF, 1},
      {"integrated read-back wants cached", integrated, MemoryKind::readback, 0xF, 2},
      {"lavapipe device", lavapipe, MemoryKind::device, 0x1, 0},
      {"lavapipe read-back", lavapipe, MemoryKind::readback, 0x1, 0},
      {"bits beyond the types", lavapipe, MemoryKind::upload, 0xFFFFFFFE, GpuMemoryManager::no_memory_type},
  };
  for (const Case& c : cases)
  {
    // Zero-initialised, so every type's heapIndex is 0 and points at the single 4 GiB heap. Only
    // the property flags differ between cases.
    VkPhysicalDeviceMemoryProperties properties{};
    properties.memoryHeapCount = 1;
    properties.memoryHeaps[0].size = 1ull << 32;
    properties.memoryTypeCount = u32(c.types.size());
    for (size_t i = 0; i < c.types.size(); ++i)
      properties.memoryTypes[i].propertyFlags = c.types[i];
    EXPECT_EQ(GpuMemoryManager::find_memory_type(properties, c.kind, c.bits), c.expected) << c.name;
  }
}

// A headless device on the first physical device (lavapipe here), with the validation layer
// when it is installed; any validation error fails the test.
class GpuMemoryDevice : public ::testing::Test
{
protected:
  // Suite-wide handles, created once in SetUpTestSuite and shared by every test in the fixture;
  // each test only re-initialises the memory manager.
  static inline VkInstance instance = VK_NULL_HANDLE;
  static inline VkPhysicalDevice physical_device = VK_NULL_HANDLE;
  static inline VkDevice device = VK_NULL_HANDLE;
  static inline VkQueue queue = VK_NULL_HANDLE;
  static inline u32 queue_family = 0;
  static inline VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
  // Filled by on_message, cleared in SetUp and turned into failures in TearDown, so errors are
  // charged to the test during which they were reported.
  static inline std::vector<std::string> validation_errors;

  // Records only error-severity messages even though warnings are subscribed too. It returns
  // VK_FALSE as Vulkan requires, so the reported call still proceeds, and a null message is stored
  // as an empty string.
  static VKAPI_ATTR VkBool32 VKAPI_CALL on_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                   VkDebugUtilsMessageTypeFlagsEXT,
                                                   const VkDebugUtilsMessengerCallbackDataEXT* data, void*)
  {
    if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT)
      validation_errors.push_back(data->pMessage ? data->pMessage : "");
    return VK_FALSE;
  }

  // Every failure path returns with device still null; SetUp then fails each test through its
  // ASSERT_NE instead of crashing on a missing device.
  static void SetUpTestSuite()
  {
    u32 layer_count = 0;
    vkEnumerateInstanceLayerProperties(&layer_count, nullptr);
    std::vector<VkLayerProperties> layers(layer_count);
    vkEnumerateInstanceLayerProperties(&layer_count, layers.data());
    bool validation = false;
    for (const VkLayerProperties& layer : layers)
      validation |= std::strcmp(layer.layerName, "VK_LAYER_KHRONOS_validation") == 0;
    const char* layer_name = "VK_LAYER_KHRONOS_validation";
    const char* extension_name = VK_EXT_DEBUG_UTILS_EXTENSION_NAME;

    VkApplicationInfo application{};
    application.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    application.pEngineName = "Lumbra";
    application.apiVersion = VK_API_VERSION_1_2;
    VkInstanceCreateInfo instance_info{};
    instance_info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    instance_info.pApplicationInfo = &application;
    // The layer and the debug-utils extension are enabled together and only when the layer is
    // installed; the counts of 0 make the name pointers unused otherwise.
    instance_info.enabledLayerCount = validation ? 1 : 0;
    instance_info.ppEnabledLayerNames = &layer_name;
    instance_info.enabledExtensionCount = validation ? 1 : 0;
    instance_info.ppEnabledExtensionNames = &extension_name;
    if (vkCreateInstance(&instance_info, nullptr, &instance) != VK_SUCCESS)
      return;
    if (validation)
    {
      // Extension entry points are not exported directly and must be looked up on the instance; if
      // the lookup fails, no messenger is made and validation output simply goes uncaptured.
      auto create_messenger = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
          vkGetInstanceProcAddr(instance, "vkCreateDebugUtilsMessengerEXT"));
      VkDebugUtilsMessengerCreateInfoEXT messenger_info{};
      messenger_info.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
      messenger_info.messageSeverity =
          VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT;
      messenger_info.messageType =
          VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT;
      messenger_info.pfnUserCallback = on_message;
      if (create_messenger)
        create_messenger(instance, &messenger_info, nullptr, &messenger);
    }
    // Asks for just the first physical device. VK_INCOMPLETE only means more exist and is
    // accepted.
    u32 count = 1;
    VkResult listed = vkEnumeratePhysicalDevices(instance, &count, &physical_device);
    if ((listed != VK_SUCCESS && listed != VK_INCOMPLETE) || count == 0)
      return;
    u32 family_count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical_device, &family_count, nullptr);
    std::vector<VkQueueFamilyProperties> families(family_count);
    vkGetPhysicalDeviceQueueFamilyProperties(physical_device, &family_count, families.data());
    // Picks the first family with transfer or graphics support. Graphics queues also accept
    // transfer commands, which are all these tests submit. queue_family stays 0 if none matches.
    for (u32 family = 0; family < family_count; ++family)
    {
      if (families[family].queueFlags & VK_QUEUE_TRANSFER_BIT ||
          families[family].queueFlags & VK_QUEUE_GRAPHICS_BIT)
      {
        queue_family = family;
        break;
      }
    }
    const float priority = 0.0f;
    VkDeviceQueueCreateInfo queue_info{};
    queue_info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queue_info.queueFamilyIndex = queue_family;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;
    VkDeviceCreateInfo device_info{};
    device_info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    device_info.queueCreateInfoCount = 1;
    device_info.pQueueCreateInfos = &queue_info;
    // The device enables no extensions or features; the tests need only buffer and image copies.
    if (vkCreateDevice(physical_device, &device_info, nullptr, &device) != VK_SUCCESS)
    {
      device = VK_NULL_HANDLE;
      return;
    }
    vkGetDeviceQueue(device, queue_family, 0, &queue);
  }

  // Destroys in reverse order of creation, and only what was actually made. The handles are reset
  // so a later suite setup starts clean.
  static void TearDownTestSuite()
  {
    if (device)
      vkDestroyDevice(device, nullptr);
    if (messenger)
    {
      auto destroy_messenger = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
          vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
      // A non-null messenger means the create function was found, so the destroy function of the
      // same extension is looked up here without a check.
      destroy_messenger(instance, messenger, nullptr);
    }
    if (instance)
      vkDestroyInstance(instance, nullptr);
    device = VK_NULL_HANDLE;
    messenger = VK_NULL_HANDLE;
    instance = VK_NULL_HANDLE;
  }

  void SetUp() override
  {
    // The manager is process-wide: once the engine's render system runs in this process (another
    // test started it), re-initialising it here would pull the memory from under that device.
    // CTest runs every test in a process of its own, where this fixture always runs.
    if (RenderSystem::is_initialized())
      GTEST_SKIP() << "the render system of this process owns the GPU memory manager";
    ASSERT_NE(device, VK_NULL_HANDLE) << "no Vulkan device (lavapipe) available";
    validation_errors.clear();
    // Each test gets a freshly initialised manager, and TearDown shuts it down, so allocations and
    // statistics never leak between tests.
    GpuMemoryManager::init(physical_device, device);
  }

  void TearDown() override
  {
    // The test was skipped in SetUp, so the manager belongs to the render system and must not be
    // shut down here.
    if (RenderSystem::is_initialized())
      return;
    GpuMemoryManager::shutdown();
    // Errors are reported after shutdown, so validation messages raised while the manager frees
    // its memory also fail the test.
    for (const std::string& error : validation_errors)
      ADD_FAILURE() << "validation: " << error;
  }

  static VkBufferCreateInfo buffer_info(u64 size, VkBufferUsageFlags usage)
  {
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    return info;
  }

  // A square 2D RGBA8 image with one mip level and one layer, so its texel data needs at least
  // size × size × 4 bytes.
  static VkImageCreateInfo image_info(u32 size, VkImageTiling tiling, VkImageUsageFlags usage)
  {
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = VK_FORMAT_R8G8B8A8_UNORM;
    info.extent = {size, size, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = tiling;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    return info;
  }

  // Runs `record` in a one-off command buffer and waits for it.
  template <typename Record> static void submit_and_wait(Record record)
  {
    // A pool per call, destroyed at the end, which also frees its command buffer; nothing is kept
    // between submissions.
    VkCommandPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pool_info.queueFamilyIndex = queue_family;
    VkCommandPool pool;
    ASSERT_EQ(vkCreateCommandPool(device, &pool_info, nullptr, &pool), VK_SUCCESS);
    VkCommandBufferAllocateInfo allocate_info{};
    allocate_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    allocate_info.commandPool = pool;
    allocate_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate_info.commandBufferCount = 1;
    VkCommandBuffer commands;
    ASSERT_EQ(vkAllocateCommandBuffers(device, &allocate_info, &commands), VK_SUCCESS);
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    vkBeginCommandBuffer(commands, &begin);
    record(commands);
    vkEndCommandBuffer(commands);
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &commands;
    EXPECT_EQ(vkQueueSubmit(queue, 1, &submit, VK_NULL_HANDLE), VK_SUCCESS);
    // Waiting for idle means the copies are complete before the pool is destroyed and before the
    // caller reads the results on the host.
    EXPECT_EQ(vkQueueWaitIdle(queue), VK_SUCCESS);
    vkDestroyCommandPool(device, pool, nullptr);
  }

  // Makes transfer writes available to the given later stage and access: a second copy's reads, or
  // host reads of read-back memory.
  static void transfer_barrier(VkCommandBuffer commands, VkPipelineStageFlags destination_stage,
                               VkAccessFlags destination_access)
  {
    VkMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = destination_access;
    vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, destination_stage, 0, 1, &barrier, 0,
                         nullptr, 0, nullptr);
  }
};

TEST_F(GpuMemoryDevice, BuffersOfEveryKindCarryDataThroughTheDevice)
{
  const VkBufferUsageFlags transfer = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  constexpr u64 size = 4000;
  // Two buffers of each kind, so the copies read and write at non-zero offsets in shared blocks.
  VkBuffer buffers[3][2];
  GpuAllocationResult results[3][2];
  // Kinds 1 to 3 are device, upload and read-back; the arrays are indexed by kind - 1.
  for (u32 kind = 1; kind <= 3; ++kind)
  {
    for (int copy = 0; copy < 2; ++copy)
    {
      VkBufferCreateInfo info = buffer_info(size, transfer | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
      const std::string name = "kind " + std::to_string(kind);
      ASSERT_TRUE(GpuMemoryManager::create_buffer(kind, info, buffers[kind - 1][copy],
                                                  results[kind - 1][copy], name.c_str()));
      const GpuAllocationResult& result = results[kind - 1][copy];
      EXPECT_EQ(result.memory_kind, kind);
      EXPECT_TRUE(result.allocation.valid());
      EXPECT_EQ(result.mapped == nullptr, kind == MemoryKind::device) << "only device memory is unmapped";
      // 4000 bytes is small enough to be sub-allocated from a shared block rather than given its
      // own memory.
      EXPECT_FALSE(GpuMemoryManager::get_allocation_info(result.allocation).dedicated);
    }
    const GpuAllocationInfo first = GpuMemoryManager::get_allocation_info(results[kind - 1][0].allocation);
    const GpuAllocationInfo second = GpuMemoryManager::get_allocation_info(results[kind - 1][1].allocation);
    // When both buffers landed in the same memory object, their byte ranges must not overlap.
    if (first.memory == second.memory)
    {
      EXPECT_TRUE(first.offset + first.size <= second.offset || second.offset + second.size <= first.offset);
    }
  }

  // upload (kind 2, second buffer) -> device (kind 1, second) -> read-back (kind 3, second)
  u8* upload = static_cast<u8*>(results[1][1].mapped);
  // A position-dependent pattern, truncated to a byte (i = 40 gives 283, stored as 27), so a copy
  // at a wrong offset cannot match by chance.
  for (u64 i = 0; i < size; ++i)
    upload[i] = u8(i * 7 + 3);
  // Clearing the read-back buffer first ensures only the copy can make the check below pass.
  std::memset(results[2][1].mapped, 0, size);
  // Makes the host writes visible to the device, in case the upload memory is not host-coherent.
  GpuMemoryManager::flush(results[1][1].allocation);
  submit_and_wait(
      [&](VkCommandBuffer commands)
      {
        const VkBufferCopy region{0, 0, size};
        vkCmdCopyBuffer(commands, buffers[1][1], buffers[0][1], 1, &region);
        // The second copy reads what the first one wrote, so a transfer-to-transfer barrier must
        // separate them.
        transfer_barrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
        vkCmdCopyBuffer(commands, buffers[0][1], buffers[2][1], 1, &region);
        transfer_barrier(commands, VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
      });
  // Makes the device writes visible to the host before the mapped read-back memory is read.
  GpuMemoryManager::invalidate(results[2][1].allocation);
  const u8* readback = static_cast<const u8*>(results[2][1].mapped);
  for (u64 i = 0; i < size; ++i)
    ASSERT_EQ(readback[i], u8(i * 7 + 3)) << i;

  const GpuMemoryStatistics statistics = GpuMemoryManager::get_statistics();
  EXPECT_EQ(statistics.allocation_count, 6u);
  EXPECT_EQ(statistics.dedicated_count, 0u);
  // At least, not exactly: the manager may round each allocation up.
  EXPECT_GE(statistics.used_bytes, 6 * size);
  EXPECT_EQ(statistics.device_local.used_bytes + statistics.host.used_bytes, statistics.used_bytes);
  // Bytes that are in blocks but not used, split by heap class, must add up to block bytes minus
  // used bytes.
  EXPECT_EQ(statistics.device_local.unused_bytes + statistics.host.unused_bytes,
            statistics.block_bytes - statistics.used_bytes);
  // Captures only the log messages emitted after this point, so the Info check below sees
  // log_statistics' own output.
  Lumbra::Test::LogMark mark;
  GpuMemoryManager::log_statistics();
  EXPECT_FALSE(mark.messages(Core::Log::Kind::Info).empty());

  // Buffers are destroyed before their memory is freed; true frees at once, while the deferred
  // test below shows what false does.
  for (auto& kind : buffers)
    for (VkBuffer buffer : kind)
      vkDestroyBuffer(device, buffer, nullptr);
  for (auto& kind : results)
    for (const GpuAllocationResult& result : kind)
      GpuMemoryManager::free(result.allocation, true);
  EXPECT_EQ(GpuMemoryManager::get_statistics().allocation_count, 0u);
}

TEST_F(GpuMemoryDevice, ImagesLargeBuffersAndAttachments)
{
  struct Case
  {
    const char* name;
    u32 kind;
    VkImageTiling tiling;
    VkImageUsageFlags usage;
    bool dedicated;
  };
  // Only the colour attachment expects memory of its own; the other images are sub-allocated.
  const Case cases[] = {
      {"sampled texture", MemoryKind::device, VK_IMAGE_TILING_OPTIMAL,
       VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, false},
      {"colour attachment", MemoryKind::device, VK_IMAGE_TILING_OPTIMAL,
       VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, true},
      {"linear upload image", MemoryKind::upload, VK_IMAGE_TILING_LINEAR, VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
       false},
      {"linear read-back image", MemoryKind::readback, VK_IMAGE_TILING_LINEAR,
       VK_IMAGE_USAGE_TRANSFER_DST_BIT, false},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    VkImage image;
    GpuAllocationResult result;
    ASSERT_TRUE(
        GpuMemoryManager::create_image(c.kind, image_info(64, c.tiling, c.usage), image, result, c.name));
    const GpuAllocationInfo info = GpuMemoryManager::get_allocation_info(result.allocation);
    EXPECT_EQ(info.dedicated, c.dedicated);
    EXPECT_EQ(result.mapped == nullptr, c.kind == MemoryKind::device);
    // 64 × 64 texels at 4 bytes each gives 16384 bytes as the least the allocation can hold.
    EXPECT_GE(info.size, 64u * 64u * 4u);
    if (result.mapped)
      std::memset(result.mapped, 0x5A, size_t(info.size)); // the whole allocation is writable
    vkDestroyImage(device, image, nullptr);
    GpuMemoryManager::free(result.allocation, true);
  }

  // More than half a block gets its own memory; small ones share.
  const u64 large = GpuMemoryManager::get_block_size(0) / 2 + 4096;
  VkBuffer big, small;
  GpuAllocationResult big_result, small_result;
  ASSERT_TRUE(GpuMemoryManager::create_buffer(
      MemoryKind::device, buffer_info(large, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT), big, big_result, "large"));
  ASSERT_TRUE(GpuMemoryManager::create_buffer(MemoryKind::device,
                                              buffer_info(256, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT), small,
                                              small_result, "small"));
  EXPECT_TRUE(GpuMemoryManager::get_allocation_info(big_result.allocation).dedicated);
  EXPECT_FALSE(GpuMemoryManager::get_allocation_info(small_result.allocation).dedicated);
  const GpuMemoryStatistics statistics = GpuMemoryManager::get_statistics();
  EXPECT_EQ(statistics.dedicated_count, 1u);
  EXPECT_GE(statistics.dedicated_bytes, large);
  vkDestroyBuffer(device, big, nullptr);
  vkDestroyBuffer(device, small, nullptr);
  GpuMemoryManager::free(big_result.allocation, true);
  GpuMemoryManager::free(small_result.allocation, true);
  EXPECT_EQ(GpuMemoryManager::get_statistics().dedicated_count, 0u);
}

TEST_F(GpuMemoryDevice, DeferredFreeOutlivesTwoFrameStarts)
{
  VkBuffer buffers[2];
  GpuAllocationResult results[2];
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(GpuMemoryManager::create_buffer(MemoryKind::upload,
                                                buffer_info(1024, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT),
                                                buffers[i], results[i], "deferred"));
  // The caller releases the buffer through its own deferred queue; here nothing uses it.
  vkDestroyBuffer(device, buffers[0], nullptr);
  vkDestroyBuffer(device, buffers[1], nullptr);

  // false queues the free instead of releasing now; the queue count shows it is pending.
  GpuMemoryManager::free(results[0].allocation, false);
  EXPECT_EQ(GpuMemoryManager::get_statistics().deferred_free_count, 1u);
  // A queued free survives the next two frame starts, so the allocation stays valid through both.
  for (int frame = 1; frame <= 2; ++frame)
  {
    GpuMemoryManager::on_frame_start();
    EXPECT_TRUE(GpuMemoryManager::is_valid(results[0].allocation)) << "frame start " << frame;
  }
  GpuMemoryManager::on_frame_start();
  EXPECT_FALSE(GpuMemoryManager::is_valid(results[0].allocation)) << "gone at the third frame start";
  EXPECT_EQ(GpuMemoryManager::get_statistics().deferred_free_count, 0u);

  // A skipped frame (forced step) frees a fresh request at once.
  GpuMemoryManager::free(results[1].allocation, false);
  // Passing true to on_frame_start releases a request queued just before it, without waiting two
  // more frames.
  GpuMemoryManager::on_frame_start(true);
  EXPECT_FALSE(GpuMemoryManager::is_valid(results[1].allocation));

  // Stale handles and repeated frees are reported, never freed twice.
  Lumbra::Test::LogMark mark;
  // The handle was already freed by the forced frame start, so this call only warns "not alive".
  // The empty handle on the next line warns nothing.
  GpuMemoryManager::free(results[1].allocation, true);
  GpuMemoryManager::free(GpuAllocation{}, false); // no allocation: silently nothing
  EXPECT_TRUE(mark.warned("not alive"));
  EXPECT_EQ(GpuMemoryManager::get_statistics().allocation_count, 0u);
  // After everything is freed, one empty block is kept for reuse rather than returned to the
  // device.
  EXPECT_EQ(GpuMemoryManager::get_statistics().block_count, 1u) << "one empty block is kept";
}

TEST_F(GpuMemoryDevice, RepeatedDeferredFreeAndSlotReuse)
{
  VkBuffer buffer;
  GpuAllocationResult result;
  ASSERT_TRUE(GpuMemoryManager::create_buffer(
      MemoryKind::device, buffer_info(512, VK_BUFFER_USAGE_INDEX_BUFFER_BIT), buffer, result, "twice"));
  vkDestroyBuffer(device, buffer, nullptr);
  Lumbra::Test::LogMark mark;
  GpuMemoryManager::free(result.allocation, false);
  // A second deferred free of the same handle only warns and is not queued twice.
  GpuMemoryManager::free(result.allocation, false);
  EXPECT_TRUE(mark.warned("second free"));
  // Releases the queued free now, so its slot is available to the next create.
  GpuMemoryManager::flush_deferred_frees();

  // The slot comes back with a new generation: the old handle cannot free the new allocation.
  GpuAllocationResult reused;
  ASSERT_TRUE(GpuMemoryManager::create_buffer(
      MemoryKind::device, buffer_info(512, VK_BUFFER_USAGE_INDEX_BUFFER_BIT), buffer, reused, "reused"));
  // Same slot, new generation: handles carry both, and the stale free below must leave the reused
  // allocation alive.
  EXPECT_EQ(reused.allocation.slot, result.allocation.slot);
  EXPECT_NE(reused.allocation.generation, result.allocation.generation);
  GpuMemoryManager::free(result.allocation, true);
  EXPECT_TRUE(GpuMemoryManager::is_valid(reused.allocation));
  vkDestroyBuffer(device, buffer, nullptr);
  GpuMemoryManager::free(reused.allocation, true);
}

TEST_F(GpuMemoryDevice, FailuresAreLoggedErrors)
{
  VkPhysicalDeviceMemoryProperties properties;
  vkGetPhysicalDeviceMemoryProperties(physical_device, &properties);
  u64 largest_heap = 0;
  // The largest heap on the device; one byte more cannot fit in any heap.
  for (u32 heap = 0; heap < properties.memoryHeapCount; ++heap)
    largest_heap = std::max<u64>(largest_heap, properties.memoryHeaps[heap].size);

  struct Case
  {
    const char* name;
    VkMemoryRequirements requirements;
    const char* message;
  };
  // Requirements are {size, alignment, memoryTypeBits}. A mask of 0 allows no type at all, while
  // all bits set with an oversized request reaches the heap limit instead.
  const Case cases[] = {
      {"no type allowed", {256, 16, 0}, "No memory type"},
      {"larger than every heap",
       {largest_heap + 1, 16, 0xFFFFFFFFu},
       "Out of GPU memory for 'larger than every heap'"},
  };
  for (const Case& c : cases)
  {
    // Declares that errors are expected here; the test checks that each case logs exactly one.
    Lumbra::Test::ScopedExpectedErrors errors;
    Lumbra::Test::LogMark mark;
    GpuAllocationResult result;
    EXPECT_FALSE(
        GpuMemoryManager::allocate_memory(MemoryKind::device, c.requirements, L, false, result, c.name));
    EXPECT_FALSE(result.allocation.valid());
    EXPECT_EQ(result.mapped, nullptr);
    EXPECT_EQ(errors.count(), 1) << c.name;
    bool named = false;
    // The error message must name the failure, including the request's name for the out-of-memory
    // case.
    for (const std::string& line : mark.messages(Core::Log::Kind::Error))
      named |= line.find(c.message) != std::string::npos;
    EXPECT_TRUE(named) << c.name;
  }

  // Before init (and after shutdown) every request is refused with an error.
  GpuMemoryManager::shutdown();
  Lumbra::Test::ScopedExpectedErrors errors;
  VkBuffer buffer;
  GpuAllocationResult result;
  EXPECT_FALSE(GpuMemoryManager::create_buffer(
      MemoryKind::device, buffer_info(64, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT), buffer, result, "too early"));
  // On refusal the buffer handle is left null, so a caller cannot destroy a buffer that was never
  // created.
  EXPECT_EQ(buffer, VK_NULL_HANDLE);
  EXPECT_EQ(errors.count(), 1);
}
} // namespace
} // namespace Lumbra::Renderer
