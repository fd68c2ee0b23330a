// The TLSF block manager on its own: whole-pool service, alignment, merging of neighbours, the
// block states the checked heap relies on, and structural integrity under random churn.
#include "core/tlsf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace Lumbra::Core
{
namespace
{
// A control structure with pools carved from one malloc'd arena.
class TlsfArena
{
public:
  explicit TlsfArena(std::vector<size_t> pool_sizes)
      : control_memory(std::aligned_alloc(8, (Tlsf::control_size() + 7) & ~size_t(7))),
        control(Tlsf::create(control_memory))
  {
    for (size_t bytes : pool_sizes)
    {
      pools.push_back({static_cast<u8*>(std::aligned_alloc(4096, bytes)), bytes});
      EXPECT_TRUE(Tlsf::add_pool(control, pools.back().base, bytes));
    }
  }
  ~TlsfArena()
  {
    for (const ArenaPool& pool : pools)
      std::free(pool.base);
    std::free(control_memory);
  }
  TlsfArena(const TlsfArena&) = delete;
  TlsfArena& operator=(const TlsfArena&) = delete;

  struct ArenaPool
  {
    u8* base;
    size_t bytes;
  };
  void* control_memory;
  Tlsf::Control* control;
  std::vector<ArenaPool> pools;
};

constexpr size_t pool_bytes = 256 * 1024;

size_t whole_pool(size_t bytes)
{
  return bytes - Tlsf::pool_overhead();
}
} // namespace

TEST(Tlsf, ServesAWholePoolAndGetsItBackAfterMerging)
{
  TlsfArena arena({pool_bytes});
  void* all = Tlsf::memalign(arena.control, 8, whole_pool(pool_bytes));
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(Tlsf::memalign(arena.control, 8, 1), nullptr);
  Tlsf::free(arena.control, all);

  // Three neighbours freed in the order that needs merging upwards, downwards and both ways.
  void* a = Tlsf::memalign(arena.control, 8, 1000);
  void* b = Tlsf::memalign(arena.control, 8, 2000);
  void* c = Tlsf::memalign(arena.control, 8, 3000);
  ASSERT_TRUE(a && b && c);
  Tlsf::free(arena.control, a);
  Tlsf::free(arena.control, c);
  EXPECT_TRUE(Tlsf::check(arena.control));
  Tlsf::free(arena.control, b);
  EXPECT_TRUE(Tlsf::check(arena.control));
  EXPECT_EQ(Tlsf::memalign(arena.control, 8, whole_pool(pool_bytes)), all);
}

TEST(Tlsf, RejectsPoolsAndRequestsOutsideItsLimits)
{
  TlsfArena arena({});
  alignas(8) u8 tiny[64];
  EXPECT_FALSE(Tlsf::add_pool(arena.control, tiny, sizeof(tiny)));
  alignas(8) u8 odd[1001];
  EXPECT_FALSE(Tlsf::add_pool(arena.control, odd, sizeof(odd)));
  EXPECT_TRUE(Tlsf::check(arena.control));
  EXPECT_EQ(Tlsf::memalign(arena.control, 8, 16), nullptr); // no pools at all
  EXPECT_EQ(Tlsf::memalign(arena.control, 8, Tlsf::max_allocation() + 1), nullptr);
  EXPECT_EQ(Tlsf::memalign(arena.control, 4096, Tlsf::max_allocation() - 100), nullptr);
}

TEST(Tlsf, AlignsEveryPowerOfTwo)
{
  TlsfArena arena({4 * pool_bytes});
  const size_t sizes[] = {0, 1, 8, 17, 100, 4096, 5000};
  std::vector<void*> live;
  for (size_t alignment = 1; alignment <= 4096; alignment *= 2)
  {
    for (size_t bytes : sizes)
    {
      void* p = Tlsf::memalign(arena.control, alignment, bytes);
      ASSERT_NE(p, nullptr) << alignment << " " << bytes;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u) << alignment << " " << bytes;
      std::memset(p, 0xCD, bytes);
      live.push_back(p);
    }
    ASSERT_TRUE(Tlsf::check(arena.control)) << alignment;
  }
  for (void* p : live)
    Tlsf::free(arena.control, p);
  EXPECT_TRUE(Tlsf::check(arena.control));
  EXPECT_NE(Tlsf::memalign(arena.control, 8, whole_pool(4 * pool_bytes)), nullptr);
}

TEST(Tlsf, ReportsBlockStatesForTheCheckedHeap)
{
  TlsfArena arena({pool_bytes});
  const TlsfArena::ArenaPool& pool = arena.pools[0];
  auto state = [&](const void* p) { return Tlsf::block_state(pool.base, pool.bytes, p, nullptr); };

  // Above the size that is parked on free, so these merge at once.
  u8* blocks[3];
  for (u8*& block : blocks)
    block = static_cast<u8*>(Tlsf::memalign(arena.control, 8, 2000));
  std::sort(std::begin(blocks), std::end(blocks));
  u8* const low = blocks[0];
  u8* const middle = blocks[1];
  u8* const high = blocks[2];
  size_t usable = 0;
  EXPECT_TRUE(Tlsf::is_allocated_block(pool.base, pool.bytes, middle, &usable));
  EXPECT_GE(usable, 2000u);
  EXPECT_EQ(state(middle + 8), Tlsf::BlockState::NotABlock);
  EXPECT_EQ(state(pool.base), Tlsf::BlockState::NotABlock);
  EXPECT_EQ(state(pool.base + pool.bytes), Tlsf::BlockState::NotABlock);
  EXPECT_EQ(state(pool.base - 4096), Tlsf::BlockState::NotABlock);

  // Freed alone, then its upper neighbour freed and merged into it: the upper one's left-over
  // header still reads as free.
  Tlsf::free(arena.control, middle);
  EXPECT_EQ(state(middle), Tlsf::BlockState::Free);
  Tlsf::free(arena.control, high);
  EXPECT_EQ(state(high), Tlsf::BlockState::Free);
  EXPECT_EQ(state(middle), Tlsf::BlockState::Free);
  EXPECT_EQ(state(low), Tlsf::BlockState::Allocated);

  // A small block waits unmerged for the next request of its size, and reads as free meanwhile.
  void* small = Tlsf::memalign(arena.control, 8, 100);
  Tlsf::free(arena.control, small);
  EXPECT_EQ(state(small), Tlsf::BlockState::Free);
  EXPECT_TRUE(Tlsf::check(arena.control));
  EXPECT_EQ(Tlsf::memalign(arena.control, 8, 100), small);
  EXPECT_EQ(state(small), Tlsf::BlockState::Allocated);
  EXPECT_TRUE(Tlsf::check(arena.control));
}

TEST(Tlsf, StaysConsistentUnderRandomChurnOverSeveralPools)
{
  TlsfArena arena({pool_bytes, 64 * 1024, pool_bytes});
  std::mt19937 random(1234);
  struct Live
  {
    u8* p;
    size_t bytes;
    u8 pattern;
  };
  std::vector<Live> live;
  for (int step = 0; step < 20000; ++step)
  {
    if (!live.empty() && (random() % 2 == 0 || live.size() > 400))
    {
      const size_t index = random() % live.size();
      const Live block = live[index];
      for (size_t i = 0; i < block.bytes; ++i)
        ASSERT_EQ(block.p[i], block.pattern) << "step " << step;
      Tlsf::free(arena.control, block.p);
      live[index] = live.back();
      live.pop_back();
    }
    else
    {
      const size_t bytes = random() % 2 ? random() % 256 : random() % 8192;
      const size_t alignment = size_t(1) << (random() % 8);
      u8* p = static_cast<u8*>(Tlsf::memalign(arena.control, alignment, bytes));
      if (!p)
        continue;
      ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u);
      const u8 pattern = static_cast<u8>(random());
      std::memset(p, pattern, bytes);
      live.push_back({p, bytes, pattern});
    }
    if (step % 1000 == 0)
    {
      ASSERT_TRUE(Tlsf::check(arena.control)) << "step " << step;
    }
  }
  for (const Live& block : live)
    Tlsf::free(arena.control, block.p);
  ASSERT_TRUE(Tlsf::check(arena.control));
  // Everything merged back: each pool serves itself whole once more.
  // Largest first: a smaller request could otherwise be served from a larger pool.
  std::vector<size_t> sizes;
  for (const TlsfArena::ArenaPool& pool : arena.pools)
    sizes.push_back(pool.bytes);
  std::sort(sizes.rbegin(), sizes.rend());
  for (size_t bytes : sizes)
    EXPECT_NE(Tlsf::memalign(arena.control, 8, whole_pool(bytes)), nullptr) << bytes;
}
} // namespace Lumbra::Core
