// The buffer manager on the real device: bindless slots taken lowest first and reused, initial
// data and uploads landing in device memory (read back through queued copies), frame use marks
// that outlive the frame in flight, and named references that notice a reused slot.
#include "renderer/src/resources_buffer.h"

#include "renderer/src/bindless.h"
#include "renderer/src/render_system.h"
#include "tests/renderer/src/render_test_environment.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace Lumbra::Test
{
namespace
{
using namespace Renderer;
using Core::Name;
using Core::Ref;

TEST(BindlessIndexStack, TakesTheLowestFirstAndReusesReleasedIndices)
{
  Bindless::IndexStack stack;
  Bindless::fill_index_stack(stack, 4);
  EXPECT_EQ(Bindless::pop_index(stack), 0u);
  EXPECT_EQ(Bindless::pop_index(stack), 1u);
  EXPECT_EQ(Bindless::pop_index(stack), 2u);
  Bindless::push_index(stack, 1);
  EXPECT_EQ(Bindless::pop_index(stack), 1u);
  EXPECT_EQ(Bindless::pop_index(stack), 3u);
  EXPECT_EQ(Bindless::pop_index(stack), Bindless::no_index); // dry
  {
    LogMark mark;
    Bindless::push_index(stack, 2);
    Bindless::push_index(stack, 2); // a double release must not hand the index out twice
    Bindless::push_index(stack, 9); // not from this stack
    EXPECT_TRUE(mark.warned("released twice"));
  }
  EXPECT_EQ(Bindless::free_index_count(stack), 1u);
  EXPECT_EQ(Bindless::pop_index(stack), 2u);
  EXPECT_EQ(Bindless::pop_index(stack), Bindless::no_index);
}

Ref make_buffer(const char* name, BufferType type, u32 size, u32 memory_kind = 1, const void* data = nullptr)
{
  BufferDescription description;
  description.name = Name(name);
  description.type = type;
  description.size = size;
  description.memory_kind = memory_kind;
  description.initial_data = data;
  const Ref buffer = ResourcesBuffer::create_buffer(description);
  ResourcesBuffer::create_resources(&buffer, 1);
  return buffer;
}

TEST(ResourcesBuffer, StorageBuffersTakeBindlessSlotsAndGiveThemBack)
{
  LB_REQUIRE_RENDER_SYSTEM();
  const u32 free_before = ResourcesBuffer::free_bindless_index_count();
  const Ref first = make_buffer("slot first", BufferType::Storage, 64);
  const Ref second = make_buffer("slot second", BufferType::Storage, 64);
  const Ref vertices = make_buffer("slot vertices", BufferType::Vertex, 64);
  const u32 first_index = ResourcesBuffer::get_bindless_index(first);
  ASSERT_NE(first_index, Bindless::no_index);
  // Only storage buffers take a slot (which ones depends on what earlier tests released; the order
  // of a fresh stack is the index stack's test above).
  EXPECT_NE(ResourcesBuffer::get_bindless_index(second), Bindless::no_index);
  EXPECT_NE(ResourcesBuffer::get_bindless_index(second), first_index);
  EXPECT_EQ(ResourcesBuffer::get_bindless_index(vertices), Bindless::no_index);
  EXPECT_EQ(ResourcesBuffer::free_bindless_index_count(), free_before - 2);

  ResourcesBuffer::destroy_buffer(first);
  const Ref third = make_buffer("slot third", BufferType::Storage, 64);
  EXPECT_EQ(ResourcesBuffer::get_bindless_index(third), first_index);
  // The new slot's descriptor is written at the next frame starts (validation checks the writes).
  run_frames(2);
  for (const Ref buffer : {second, vertices, third})
    ResourcesBuffer::destroy_buffer(buffer);
  EXPECT_EQ(ResourcesBuffer::free_bindless_index_count(), free_before);
}

TEST(ResourcesBuffer, InitialDataUploadsAndQueuedCopiesReachTheDevice)
{
  LB_REQUIRE_RENDER_SYSTEM();
  std::vector<u8> data(4096);
  std::iota(data.begin(), data.end(), u8(7));
  // A list of two with initial data goes through one immediate submission.
  BufferDescription description;
  description.name = Name("upload a");
  description.type = BufferType::Storage;
  description.size = 4096;
  description.initial_data = data.data();
  Ref buffers[2];
  buffers[0] = ResourcesBuffer::create_buffer(description);
  description.name = Name("upload b");
  description.type = BufferType::Index32;
  buffers[1] = ResourcesBuffer::create_buffer(description);
  ResourcesBuffer::create_resources(buffers, 2);
  ASSERT_NE(ResourcesBuffer::get_buffer(buffers[0]), VK_NULL_HANDLE);
  EXPECT_EQ(ResourcesBuffer::get_mapped(buffers[0]), nullptr); // device memory

  const std::vector<u8> patch = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_TRUE(ResourcesBuffer::upload(buffers[1], patch.data(), 8, 4088));
  {
    LogMark mark;
    EXPECT_FALSE(ResourcesBuffer::upload(buffers[1], patch.data(), 8, 4089));
    EXPECT_FALSE(ResourcesBuffer::upload(buffers[1], patch.data(), 8, 0xFFFFFFFCu)); // offset + size wraps
    EXPECT_EQ(mark.warnings().size(), 2u);
  }

  ReadbackBuffer first(4096, "readback a");
  ReadbackBuffer second(4096, "readback b");
  ResourcesBuffer::queue_copy(first.ref(), buffers[0]);
  ResourcesBuffer::queue_copy(second.ref(), buffers[1]);
  run_frames(1);
  RenderSystem::wait_idle();
  EXPECT_EQ(first.bytes(), data);
  std::vector<u8> expected = data;
  std::copy(patch.begin(), patch.end(), expected.begin() + 4088);
  EXPECT_EQ(second.bytes(), expected);
  for (const Ref buffer : buffers)
    ResourcesBuffer::destroy_buffer(buffer);
}

TEST(ResourcesBuffer, UseMarksLastUntilTheFrameHasFinished)
{
  LB_REQUIRE_RENDER_SYSTEM();
  namespace RS = RenderSystem;
  const Ref buffer = make_buffer("use marks", BufferType::Uniform, 256, 2);
  ASSERT_NE(ResourcesBuffer::get_mapped(buffer), nullptr);
  ASSERT_TRUE(RS::begin_frame());
  ResourcesBuffer::mark_used(buffer);
  EXPECT_TRUE(ResourcesBuffer::get_flags(buffer) & ResourcesBuffer::Flags::used_by_frame);
  RS::end_frame(); // submitted, maybe still running
  EXPECT_TRUE(ResourcesBuffer::get_flags(buffer) & ResourcesBuffer::Flags::used_by_frame);
  ASSERT_TRUE(RS::begin_frame());
  ResourcesBuffer::mark_used(buffer); // read by this frame as well
  RS::end_frame();                    // waits for the first frame
  EXPECT_TRUE(ResourcesBuffer::get_flags(buffer) & ResourcesBuffer::Flags::used_by_frame);
  run_frames(1); // waits for the second
  EXPECT_FALSE(ResourcesBuffer::get_flags(buffer) & ResourcesBuffer::Flags::used_by_frame);
  ResourcesBuffer::destroy_buffer(buffer);
}

TEST(ResourcesBuffer, NamedReferencesFollowTheNameNotTheSlot)
{
  LB_REQUIRE_RENDER_SYSTEM();
  const Ref original = make_buffer("named original", BufferType::Vertex, 16);
  NamedRef reference{Name("named original"), Core::invalid_ref};
  EXPECT_EQ(ResourcesBuffer::resolve(reference), original);
  EXPECT_EQ(reference.ref, original);

  // The slot goes to a buffer of another name: the cached handle must not resolve to it.
  ResourcesBuffer::destroy_buffer(original);
  const Ref other = make_buffer("named other", BufferType::Vertex, 16);
  EXPECT_EQ(other.index(), original.index());
  EXPECT_FALSE(ResourcesBuffer::resolve(reference).valid());
  const Ref again = make_buffer("named original", BufferType::Vertex, 16);
  EXPECT_EQ(ResourcesBuffer::resolve(reference), again);
  EXPECT_EQ(ResourcesBuffer::find(Name("named other")), other);
  EXPECT_NE(ResourcesBuffer::get_uuid(other), ResourcesBuffer::get_uuid(again));
  ResourcesBuffer::destroy_buffer(other);
  ResourcesBuffer::destroy_buffer(again);
}
} // namespace
} // namespace Lumbra::Test
