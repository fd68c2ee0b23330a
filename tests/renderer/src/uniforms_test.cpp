// The uniform manager on the real device: per-instance block offsets and chunk bounds, the
// packing of the configuration's uniform buffer definitions, Halton samples, the "PerFrame"
// block, and the per-material slot stack.
#include "renderer/src/uniforms.h"

#include "renderer/src/render_system.h"
#include "renderer/src/resources_buffer.h"
#include "tests/renderer/src/render_test_environment.h"

#include <gtest/gtest.h>

#include <cstring>

namespace Lumbra::Test
{
namespace
{
using namespace Renderer;
using Core::Name;

// Every test runs on a fresh manager with three thread chunks. Uniforms are begun for the render
// system's current frame, so the tests can compute offsets from frame.
class UniformsTest : public ::testing::Test
{
protected:
  static constexpr u32 threads = 3;

  void SetUp() override
  {
    LB_REQUIRE_RENDER_SYSTEM();
    Uniforms::init_uniform_manager(threads);
    frame = RenderSystem::get_frame_index();
    Uniforms::begin_frame_uniforms(frame);
  }
  void TearDown() override
  {
    // With no render system there is nothing to tear down; otherwise the device is waited on
    // before the manager shuts down.
    if (!ensure_render_system())
      return;
    RenderSystem::wait_idle();
    Uniforms::shutdown_uniform_manager();
  }

  // Turns pairs of a name and its entry names into declarations, keeping the order of both.
  static Core::Array<UniformBufferDeclaration>
  declarations(std::initializer_list<std::pair<const char*, std::vector<const char*>>> list)
  {
    Core::Array<UniformBufferDeclaration> out;
    for (const auto& [name, entries] : list)
    {
      UniformBufferDeclaration declaration;
      declaration.name = Name(name);
      for (const char* entry : entries)
        declaration.entries.push_back(Name(entry));
      out.push_back(declaration);
    }
    return out;
  }

  // The frame index taken in SetUp; the chunk and per-frame offsets below are computed from it.
  u32 frame = 0;
};

TEST_F(UniformsTest, InstanceBlocksStartOnTheNextBoundaryStrictlyAboveTheCursor)
{
  EXPECT_EQ(Uniforms::thread_count(), threads);
  // The per-instance buffer holds 8 MiB per thread.
  EXPECT_EQ(ResourcesBuffer::get_size(Uniforms::get_per_instance_buffer()), threads * 8u * 1024u * 1024u);
  struct Case
  {
    u32 thread;
    u32 size;
    u32 offset_in_chunk; // expected block start relative to the chunk start
  };
  // Per thread in order: the first block sits 256 after the chunk start, later ones on the next
  // boundary strictly above the cursor (a cursor on a boundary skips a whole 256).
  const Case cases[] = {
      {0, 100, 256}, {0, 100, 512},  {0, 256, 768}, {0, 1, 1280}, {0, 300, 1536},
      {1, 16, 256},  {1, 1000, 512}, {2, 512, 256}, {2, 0, 1024}, {2, 4, 1280},
  };
  // Thread 0: 100 bytes at 256 leave the cursor at 356, so the next block goes to 512 and the one
  // after to 768. 256 bytes there end exactly on 1024, so the next block skips to 1280. Thread 2:
  // 512 bytes at 256 end on 768, so a zero-size block takes 1024 and still pushes the next to
  // 1280.
  for (const Case& c : cases)
  {
    // The chunk index is frame * threads + thread, and each chunk is chunk_size long; frame 1,
    // thread 2 gives chunk 5.
    const u32 chunk_start = (frame * threads + c.thread) * Uniforms::chunk_size;
    EXPECT_EQ(Uniforms::get_chunk(frame, c.thread).start, chunk_start);
    EXPECT_EQ(Uniforms::allocate_instance_uniforms(c.thread, c.size), chunk_start + c.offset_in_chunk)
        << "thread " << c.thread << ", size " << c.size;
  }
  // A new frame start resets only that frame's chunks.
  Uniforms::begin_frame_uniforms(frame);
  // Thread 1 had moved past 512; after the reset its first block is at 256 again.
  EXPECT_EQ(Uniforms::allocate_instance_uniforms(1, 8), (frame * threads + 1) * Uniforms::chunk_size + 256);
}

TEST_F(UniformsTest, FullChunksAndUnknownThreadsRefuseAllocations)
{
  const u32 chunk_start = (frame * threads) * Uniforms::chunk_size;
  {
    ScopedExpectedErrors errors;
    // A whole chunk never fits because the first block starts 256 in; chunk_size - 256 fills the
    // chunk exactly.
    EXPECT_EQ(Uniforms::allocate_instance_uniforms(0, Uniforms::chunk_size), Uniforms::no_offset);
    EXPECT_EQ(Uniforms::allocate_instance_uniforms(0, Uniforms::chunk_size - 256), chunk_start + 256)
        << "the largest block that fits";
    // The chunk is now full, so even 1 byte is refused. Thread index 3 is outside the range 0 to
    // 2.
    EXPECT_EQ(Uniforms::allocate_instance_uniforms(0, 1), Uniforms::no_offset);
    EXPECT_EQ(Uniforms::allocate_instance_uniforms(threads, 16), Uniforms::no_offset);
    // The two refusals on thread 0 in this frame produce a single report between them.
    EXPECT_EQ(errors.count(), 2) << "one report per full chunk and frame, one for the unknown thread";
  }
  // Refused allocations leave the cursor at the end of the chunk.
  EXPECT_EQ(Uniforms::get_chunk(frame, 0).cursor, chunk_start + Uniforms::chunk_size);
}

TEST_F(UniformsTest, DefinitionsArePackedFromTheValueBlock)
{
  LogMark mark;
  // B's unknown entry is dropped with a warning, leaving only HaltonSamples.
  Uniforms::parse_uniform_buffers(declarations({
      {"A", {"CameraWorldPosition", "ProjectionMatrix"}},
      {"B", {"HaltonSamples", "NoSuchValue"}},
      {"C", {"BackbufferSize"}},
  }));
  EXPECT_TRUE(mark.warned("unknown uniform value 'NoSuchValue'")) << mark.joined_warnings();

  CameraView view;
  view.position = glm::vec3(1.0f, 2.0f, 3.0f);
  // A diagonal matrix of 2s, so the first element read back is 2.
  view.projection = glm::mat4(2.0f);
  Uniforms::set_frame_time(0.0f, 0.0f, 2);
  Uniforms::update_camera(view, 0, glm::uvec2(320, 180));

  // Each definition starts at the previous end rounded down to 8, plus 8.
  struct Case
  {
    const char* name;
    u32 offset;
    u32 size;
  };
  // A holds a 16-byte position and a 64-byte matrix, so its 80 bytes from 8 end at 88 and B starts
  // at 88 + 8 = 96. B's 16 bytes end at 112, so C starts at 120.
  const Case cases[] = {{"A", 8, 80}, {"B", 96, 16}, {"C", 120, 16}};
  for (const Case& c : cases)
  {
    u32 size = 0;
    EXPECT_NE(Uniforms::get_uniform_buffer(Name(c.name), &size), nullptr);
    EXPECT_EQ(size, c.size) << c.name;
    EXPECT_EQ(Uniforms::get_uniform_buffer_offset(Name(c.name)), c.offset) << c.name;
  }
  // size is set to 1 first to show that an unknown name writes 0.
  u32 size = 1;
  EXPECT_EQ(Uniforms::get_uniform_buffer(Name("Unknown"), &size), nullptr);
  EXPECT_EQ(size, 0u);

  const float* a = reinterpret_cast<const float*>(Uniforms::get_uniform_buffer(Name("A"), nullptr));
  EXPECT_EQ(glm::vec4(a[0], a[1], a[2], a[3]), glm::vec4(1.0f, 2.0f, 3.0f, 1.0f));
  EXPECT_EQ(a[4], 2.0f); // the projection's first element follows directly
  const float* b = reinterpret_cast<const float*>(Uniforms::get_uniform_buffer(Name("B"), nullptr));
  // Frame counter 2: n = 3.
  EXPECT_FLOAT_EQ(b[0], 0.75f);
  // b holds n = 3 in bases 2, 3 and 5. In base 2, 3 is 11, giving 0.11 = 3/4. In base 3 it is 10,
  // giving 0.01 = 1/9. In base 5 it is 3, giving 0.3 = 3/5.
  EXPECT_FLOAT_EQ(b[1], 1.0f / 9.0f);
  EXPECT_FLOAT_EQ(b[2], 3.0f / 5.0f);
  const float* c = reinterpret_cast<const float*>(Uniforms::get_uniform_buffer(Name("C"), nullptr));
  EXPECT_EQ(glm::vec4(c[0], c[1], c[2], c[3]), glm::vec4(320.0f, 180.0f, 1.0f / 320.0f, 1.0f / 180.0f));
}

TEST_F(UniformsTest, DefinitionsKeepAtMost32Entries)
{
  // Forty entries of 16 bytes each; only 32 are kept, so the block is 512 bytes.
  std::vector<const char*> entries(40, "BackbufferSize");
  LogMark mark;
  Uniforms::parse_uniform_buffers(declarations({{"Long", entries}}));
  EXPECT_TRUE(mark.warned("more than 32 entries")) << mark.joined_warnings();
  Uniforms::pack_uniform_buffers();
  u32 size = 0;
  Uniforms::get_uniform_buffer(Name("Long"), &size);
  EXPECT_EQ(size, 32u * 16u);
}

TEST_F(UniformsTest, HaltonSamplesAreRadicalInverses)
{
  struct Case
  {
    u32 n, base;
    float value;
  };
  const Case cases[] = {
      {1, 2, 0.5f},        {2, 2, 0.25f},       {3, 2, 0.75f}, {1024, 2, 1.0f / 2048.0f},
      {1, 3, 1.0f / 3.0f}, {4, 3, 4.0f / 9.0f}, {1, 5, 0.2f},  {7, 5, 2.0f / 5.0f + 1.0f / 25.0f},
      {0, 2, 0.0f}};
  // The digits of n in the given base are mirrored behind the point. 1024 is 1 followed by ten
  // zeros in base 2, giving 2^-11. 7 is 12 in base 5, giving 0.21 = 2/5 + 1/25. n = 0 gives 0.
  for (const Case& c : cases)
    EXPECT_FLOAT_EQ(Uniforms::radical_inverse(c.n, c.base), c.value) << c.n << " base " << c.base;

  // The frame counter wraps at 1024: frame 1023 uses n = 1024, frame 1024 uses n = 1 again.
  Uniforms::parse_uniform_buffers(declarations({{"H", {"HaltonSamples"}}}));
  // n is the frame counter modulo 1024, plus one; this agrees with frame 2 giving n = 3 above.
  const u32 frames[] = {1023, 1024};
  const float expected[] = {1.0f / 2048.0f, 0.5f};
  for (u32 i = 0; i < 2; ++i)
  {
    Uniforms::set_frame_time(0.0f, 0.0f, frames[i]);
    Uniforms::update_camera(CameraView{}, 0, glm::uvec2(64, 64));
    const float* h = reinterpret_cast<const float*>(Uniforms::get_uniform_buffer(Name("H"), nullptr));
    EXPECT_FLOAT_EQ(h[0], expected[i]) << "frame " << frames[i];
  }
}

TEST_F(UniformsTest, PerFrameBlockLandsAtTheFrameOffsets)
{
  Uniforms::set_sun(glm::vec3(0.0f, 2.0f, 0.0f), 4.0f, glm::vec3(1.0f, 0.5f, 0.25f));
  Uniforms::set_sky(glm::vec3(0.1f, 0.2f, 0.3f), 0.6f);
  Uniforms::set_frame_time(12.5f, 0.02f, 7);
  CameraView view;
  view.position = glm::vec3(4.0f, 5.0f, 6.0f);
  view.view = glm::mat4(3.0f);
  Uniforms::update_camera(view, 1, glm::uvec2(200, 100));

  const u8* mapped = static_cast<const u8*>(ResourcesBuffer::get_mapped(Uniforms::get_per_frame_buffer()));
  ASSERT_NE(mapped, nullptr);
  // The float index times 4 is the byte offset into the per-frame block, which sits 1024 bytes
  // into this frame's 2048; index 64 is byte 256.
  const float* block = reinterpret_cast<const float*>(mapped + frame * 2048 + 1024);
  EXPECT_EQ(block[0], 3.0f);                                                               // view, offset 0
  EXPECT_EQ(glm::vec3(block[64], block[65], block[66]), view.position);                    // 256
  // The sun direction (0, 2, 0) is stored normalised, with its intensity in w.
  EXPECT_EQ(glm::vec4(block[68], block[69], block[70], block[71]), glm::vec4(0, 1, 0, 4)); // 272
  EXPECT_EQ(glm::vec3(block[72], block[73], block[74]), glm::vec3(1.0f, 0.5f, 0.25f));     // 288
  EXPECT_EQ(glm::vec4(block[76], block[77], block[78], block[79]), glm::vec4(0.1f, 0.2f, 0.3f, 0.6f)); // 304
  EXPECT_EQ(glm::vec4(block[80], block[81], block[82], block[83]),
            glm::vec4(200, 100, 1.0f / 200, 1.0f / 100));                               // 320
  EXPECT_EQ(glm::vec3(block[84], block[85], block[86]), glm::vec3(12.5f, 0.02f, 7.0f)); // 336
  // The block at the start of this frame's 2048 bytes holds the camera position with the time in
  // w.
  const float* vertex_block = reinterpret_cast<const float*>(mapped + frame * 2048);
  EXPECT_EQ(glm::vec4(vertex_block[0], vertex_block[1], vertex_block[2], vertex_block[3]),
            glm::vec4(4.0f, 5.0f, 6.0f, 12.5f));
}

TEST_F(UniformsTest, MaterialSlotStackHands64DistinctSlots)
{
  EXPECT_EQ(Uniforms::free_material_slot_count(), 64u);
  std::vector<u32> taken;
  for (u32 i = 0; i < 64; ++i)
    taken.push_back(Uniforms::pop_material_slot());
  EXPECT_EQ(taken.front(), 0u);
  // The 64th slot popped is 16128, which is 63 * 256.
  EXPECT_EQ(taken.back(), 16128u);
  // An empty stack gives no_offset rather than a slot.
  EXPECT_EQ(Uniforms::pop_material_slot(), Uniforms::no_offset);
  Uniforms::push_material_slot(taken[5]);
  {
    // Pushing a held slot a second time and pushing 100 are each warned about and ignored, so only
    // one slot is free afterwards.
    LogMark mark;
    Uniforms::push_material_slot(taken[5]); // twice
    Uniforms::push_material_slot(100);      // not a slot
    EXPECT_EQ(mark.warnings().size(), 2u);
  }
  EXPECT_EQ(Uniforms::free_material_slot_count(), 1u);
  EXPECT_EQ(Uniforms::pop_material_slot(), taken[5]);
  const u8 block[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // The slot popped back can be written as a 16-byte block.
  EXPECT_TRUE(Uniforms::write_material_block(taken[5], block));
}
} // namespace
} // namespace Lumbra::Test
