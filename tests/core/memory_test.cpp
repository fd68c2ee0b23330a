// The engine's heaps: allocation layout, growth, limits, the recursive lock, threads sharing a
// heap and thread heaps, task heaps, the allocator adapters, the memory report, and the checked
// free path of the test build.
#include "core/memory.h"

#include "core/log.h"
#include "core/platform/platform.h"
#include "core/tlsf.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace Lumbra::Core
{
namespace
{
constexpr u64 mebibyte = 1024 * 1024;

// Every pool size in these tests is a whole number of MiB plus one page of this size.
u64 page()
{
  return Platform::page_size();
}

// A heap that is created for one test and released at its end.
struct TestHeap
{
  // The heap is created with initial_pools pools and destroyed once when the test ends; copying is
  // deleted so destroy cannot run twice.
  Memory::Heap heap;
  explicit TestHeap(u32 initial_pools = 0) { Memory::create(heap, initial_pools); }
  ~TestHeap() { Memory::destroy(heap); }
  TestHeap(const TestHeap&) = delete;
  TestHeap& operator=(const TestHeap&) = delete;
};

// Reads the 16-bit header size stored 8 bytes before the user pointer; memcpy avoids an unaligned
// or type-punned load.
u16 header_size_of(const void* user)
{
  u16 value;
  std::memcpy(&value, static_cast<const u8*>(user) - 8, sizeof(value));
  return value;
}

// Reads the 32-bit field 4 bytes before the user pointer, which holds the requested byte count.
u32 size_field_of(const void* user)
{
  u32 value;
  std::memcpy(&value, static_cast<const u8*>(user) - 4, sizeof(value));
  return value;
}

// Random allocate/free traffic whose blocks carry a fill pattern that is verified before each
// free. Returns false (with a message) as soon as a pattern was damaged.
struct Churn
{
  struct Live
  {
    u8* p;
    size_t bytes;
    u8 pattern;
  };
  std::mt19937 random;
  std::vector<Live> live;

  explicit Churn(u32 seed) : random(seed) {}

  // It frees a random live block half the time, and always once max_live blocks are live;
  // otherwise it allocates, one time in four up to max_bytes - 1 bytes and otherwise under 128
  // bytes, with an alignment from 1 to 64.
  bool step(Memory::Heap& heap, size_t max_bytes, size_t max_live, std::string* problem)
  {
    if (!live.empty() && (random() % 2 == 0 || live.size() >= max_live))
      return release_one(heap, random() % live.size(), problem);
    const size_t bytes = random() % 4 == 0 ? random() % max_bytes : random() % 128;
    const size_t alignment = size_t(1) << (random() % 7);
    u8* p = static_cast<u8*>(Memory::allocate_aligned(heap, bytes, alignment));
    if (!p || reinterpret_cast<uintptr_t>(p) % alignment != 0)
    {
      *problem = "allocation of " + std::to_string(bytes) + " bytes failed or is misaligned";
      return false;
    }
    const u8 pattern = static_cast<u8>(random());
    // Fills exactly the requested bytes, leaving the end marker that follows them alone.
    std::memset(p, pattern, bytes);
    live.push_back({p, bytes, pattern});
    return true;
  }

  // Before freeing, every requested byte must still hold the pattern and the byte just past them
  // must still be the end marker; the block is then removed by moving the last entry into its
  // slot.
  bool release_one(Memory::Heap& heap, size_t index, std::string* problem)
  {
    const Live block = live[index];
    for (size_t i = 0; i < block.bytes; ++i)
    {
      if (block.p[i] != block.pattern)
      {
        *problem = "a block of " + std::to_string(block.bytes) + " bytes was overwritten";
        return false;
      }
    }
    if (block.p[block.bytes] != Memory::end_marker)
    {
      *problem = "an end marker was overwritten";
      return false;
    }
    Memory::free(heap, block.p);
    live[index] = live.back();
    live.pop_back();
    return true;
  }

  bool release_all(Memory::Heap& heap, std::string* problem)
  {
    // Frees from the back, stopping at the first damaged block and leaving it and the rest live.
    while (!live.empty())
      if (!release_one(heap, live.size() - 1, problem))
        return false;
    return true;
  }
};
} // namespace

// A zero-byte request still gets its own block with an 8-byte header, a size of zero and an end
// marker at user[0], but adds nothing to allocated.
TEST(MemoryHeap, ZeroByteRequestsGetDistinctPointersAndCountNothing)
{
  TestHeap test;
  void* a = Memory::allocate(test.heap, 0);
  void* b = Memory::allocate(test.heap, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(test.heap.allocated, 0u);
  EXPECT_EQ(header_size_of(a), 8u);
  EXPECT_EQ(size_field_of(a), 0u);
  EXPECT_EQ(static_cast<u8*>(a)[0], Memory::end_marker);
  Memory::free(test.heap, a);
  Memory::free(test.heap, b);
  // Freeing a null pointer is accepted and changes nothing.
  Memory::free(test.heap, nullptr);
  EXPECT_EQ(test.heap.allocated, 0u);
}

TEST(MemoryHeap, PoolSizesAreTheRequestPlusFivePercentInWholeMiBPlusAPage)
{
  struct Case
  {
    size_t request;
    u64 mebibytes;
  };
  // The request × 1.05 is rounded up to whole MiB, e.g. 3 MiB gives 3.15, so 4 MiB plus a page; 20
  // MiB gives exactly 21 MiB, so no rounding up to 22.
  const Case cases[] = {
      {1, 1},
      {1000, 1},
      {998000, 1},       // 1.05 × this is still below 1 MiB
      {mebibyte, 2},     // 1.05 MiB
      {3 * mebibyte, 4}, // 3.15 MiB
      {3 * mebibyte + 9, 4},
      {10 * mebibyte, 11}, // 10.5 MiB
      {20 * mebibyte, 21}, // exactly 21 MiB
      {100 * mebibyte, 105},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Memory::pool_size_for(c.request), c.mebibytes * mebibyte + page()) << c.request;
}

TEST(MemoryHeap, GrowsByOnePoolSizedForTheRequestThatDidNotFit)
{
  TestHeap test;
  EXPECT_TRUE(test.heap.pools.empty());
  EXPECT_EQ(Memory::statistics(test.heap).pool_bytes, 0u);

  void* first = Memory::allocate(test.heap, 1);
  ASSERT_EQ(test.heap.pools.size(), 1u);
  // The first request of one byte creates a pool sized by pool_size_for(1).
  EXPECT_EQ(test.heap.pools[0].size, mebibyte + page());

  void* big = Memory::allocate(test.heap, 3 * mebibyte);
  ASSERT_EQ(test.heap.pools.size(), 2u);
  // 3 MiB does not fit what is left of the first pool, so a second pool of pool_size_for(3 MiB) is
  // added.
  EXPECT_EQ(test.heap.pools[1].size, 4 * mebibyte + page());
  EXPECT_EQ(Memory::statistics(test.heap).pool_bytes, 5 * mebibyte + 2 * page());
  // allocated_bytes counts requested bytes only, 3 MiB + 1, while pool_bytes counts the mapped
  // pools.
  EXPECT_EQ(Memory::statistics(test.heap).allocated_bytes, 3 * mebibyte + 1);

  // Small requests use up what the pools have left before a third pool of 1 MiB appears.
  std::vector<void*> small;
  size_t served = 0;
  // Allocates 1000-byte blocks until the heap has to add a third pool, counting what the first two
  // still served.
  while (test.heap.pools.size() == 2)
  {
    small.push_back(Memory::allocate(test.heap, 1000));
    ASSERT_NE(small.back(), nullptr);
    served += 1000;
  }
  EXPECT_GT(served, 3 * mebibyte / 2); // most of the 2 MiB the two pools had left
  EXPECT_EQ(test.heap.pools[2].size, mebibyte + page());
  EXPECT_TRUE(Tlsf::check(test.heap.control));

  for (void* p : small)
    Memory::free(test.heap, p);
  Memory::free(test.heap, big);
  Memory::free(test.heap, first);
  EXPECT_EQ(test.heap.allocated, 0u);
  EXPECT_EQ(test.heap.pools.size(), 3u); // pools are never given back early
}

TEST(MemoryHeap, FreedSmallBlocksServeALargeRequestBeforeTheHeapGrows)
{
  TestHeap test(1);
  std::vector<void*> small;
  size_t used = 0;
  // bytes runs through 1..1000 and back to 1; the 48 added per block is this test's estimate of
  // the overhead, so allocation stops at about three quarters of the single pool.
  for (size_t bytes = 1; used < 3 * mebibyte / 4; bytes = bytes % 1000 + 1)
  {
    small.push_back(Memory::allocate(test.heap, bytes));
    used += bytes + 48;
  }
  for (void* p : small)
    Memory::free(test.heap, p);
  // Once all the small blocks are free, their space must merge back into one run big enough for
  // this request, or a second pool would appear.
  void* large = Memory::allocate(test.heap, mebibyte - 1024);
  ASSERT_NE(large, nullptr);
  EXPECT_EQ(test.heap.pools.size(), 1u);
  EXPECT_TRUE(Tlsf::check(test.heap.control));
}

TEST(MemoryHeap, InitialPoolsAreSizedForOneByte)
{
  // Initial pools get pool_size_for(1) each, and a 100-byte request then fits without growing.
  TestHeap test(2);
  ASSERT_EQ(test.heap.pools.size(), 2u);
  for (const Memory::Pool& pool : test.heap.pools)
    EXPECT_EQ(pool.size, mebibyte + page());
  EXPECT_NE(Memory::allocate(test.heap, 100), nullptr);
  EXPECT_EQ(test.heap.pools.size(), 2u);
}

TEST(MemoryHeap, Alignment32PutsTheUserPointer32BytesIntoTheBlock)
{
  TestHeap test;
  u8* user = static_cast<u8*>(Memory::allocate_aligned(test.heap, 100, 32));
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(user) % 32, 0u);
  EXPECT_EQ(header_size_of(user), 32u);
  EXPECT_EQ(size_field_of(user), 100u);
  EXPECT_EQ(user[100], Memory::end_marker);
  const Memory::Pool& pool = test.heap.pools[0];
  size_t usable = 0;
  // The block that TLSF knows starts 32 bytes below the user pointer, and its usable size must
  // cover the header, the 100 bytes and the end marker.
  EXPECT_TRUE(Tlsf::is_allocated_block(pool.base, pool.size, user - 32, &usable));
  EXPECT_GE(usable, 32u + 100u + 1u);
  EXPECT_EQ(test.heap.allocated, 100u);
}

TEST(MemoryHeap, EveryAlignmentGetsItsHeaderSizeAndMarker)
{
  TestHeap test;
  const size_t sizes[] = {0, 1, 7, 8, 33, 1000, 70000};
  for (size_t alignment = 1; alignment <= 4096; alignment *= 2)
  {
    // The header is 8 bytes up to alignment 8, and otherwise exactly the alignment, so the block
    // start below the header is aligned as well.
    const size_t expected_header = alignment <= 8 ? 8 : alignment;
    for (size_t bytes : sizes)
    {
      const u32 before = test.heap.allocated;
      u8* user = static_cast<u8*>(Memory::allocate_aligned(test.heap, bytes, alignment));
      ASSERT_NE(user, nullptr) << alignment << " " << bytes;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(user) % alignment, 0u) << alignment << " " << bytes;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(user - expected_header) % alignment, 0u) << alignment;
      EXPECT_EQ(header_size_of(user), expected_header) << alignment;
      EXPECT_EQ(size_field_of(user), bytes);
      EXPECT_EQ(user[bytes], Memory::end_marker);
      EXPECT_EQ(test.heap.allocated, before + bytes);
      std::memset(user, 0x5A, bytes);
      Memory::free(test.heap, user);
      EXPECT_EQ(test.heap.allocated, before) << alignment << " " << bytes;
    }
  }
  EXPECT_TRUE(Tlsf::check(test.heap.control));
}

TEST(MemoryHeap, AllocatedReturnsToItsPreviousValue)
{
  TestHeap test;
  void* resident = Memory::allocate(test.heap, 12345);
  const u32 before = test.heap.allocated;
  EXPECT_EQ(before, 12345u);
  const size_t sizes[] = {0, 1, 100, 65536, 2 * mebibyte};
  for (size_t bytes : sizes)
  {
    // The 2 MiB case cannot fit the first pool's remainder, so allocated also has to come back
    // right across a new pool.
    void* p = Memory::allocate_aligned(test.heap, bytes, 64);
    EXPECT_EQ(test.heap.allocated, before + bytes);
    Memory::free(test.heap, p);
    EXPECT_EQ(test.heap.allocated, before) << bytes;
  }
  Memory::free(test.heap, resident);
  EXPECT_EQ(test.heap.allocated, 0u);
}

TEST(MemoryHeap, RequestsBeyondItsLimitsGetNothing)
{
  TestHeap test;
  struct Case
  {
    size_t bytes;
    size_t alignment;
  };
  // Each of these must return null without creating a pool or counting bytes, and the heap must
  // still serve a normal request afterwards.
  const Case cases[] = {
      {u64(4) << 30, 8},       // 4 GiB
      {(u64(4) << 30) - 1, 8}, // its pool would not fit a 32-bit size
      {3950 * mebibyte, 8},    // 5 % more would not fit a 32-bit pool size either
      {Tlsf::max_allocation() + 1, 8},
      {std::numeric_limits<size_t>::max(), 8},
      {std::numeric_limits<size_t>::max() - 4, 4096},
      {16, 65536}, // the header size would not fit its 16 bits
      {16, 24},    // not a power of two
      {16, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Memory::allocate_aligned(test.heap, c.bytes, c.alignment), nullptr) << c.bytes;
  EXPECT_TRUE(test.heap.pools.empty());
  EXPECT_EQ(test.heap.allocated, 0u);
  EXPECT_NE(Memory::allocate(test.heap, 16), nullptr);
}

TEST(MemoryHeap, DestroyReleasesEveryPoolAndTheHeapCanBeCreatedAgain)
{
  Memory::Heap heap;
  Memory::create(heap);
  // 100 × 50000 bytes is about 4.8 MiB, more than four 1 MiB pools hold, so at least four pools
  // exist before destroy.
  for (int i = 0; i < 100; ++i)
    ASSERT_NE(Memory::allocate(heap, 50000), nullptr);
  EXPECT_GE(heap.pools.size(), 4u);
  Memory::destroy(heap);
  // destroy resets control to null and empties pools, and create can then set the heap up again
  // from that state.
  EXPECT_EQ(heap.control, nullptr);
  EXPECT_TRUE(heap.pools.empty());
  EXPECT_EQ(Memory::statistics(heap).pool_bytes, 0u);
  EXPECT_EQ(Memory::statistics(heap).allocated_bytes, 0u);

  Memory::create(heap);
  void* p = Memory::allocate(heap, 10);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(heap.pools.size(), 1u);
  Memory::destroy(heap);
}

// Subsystems keep arrays of heaps for their data and drop everything at once with destroy,
// without freeing the blocks one by one; a container still pointing into such a heap may be
// destroyed afterwards without harm.
TEST(MemoryHeap, TaskHeapsReleaseTheirDataInOneStep)
{
  // The heaps are held by address below, so this vector is sized once and never grows.
  std::vector<Memory::Heap> tasks(4);
  std::vector<std::vector<int, Memory::HeapAllocator<int>>*> late;
  for (Memory::Heap& heap : tasks)
  {
    Memory::create(heap);
    for (int i = 0; i < 1000; ++i)
      std::memset(Memory::allocate(heap, 1 + i % 700), 0xEE, 1 + i % 700);
    // The vector's buffer lives in the task heap; it is deleted only after that heap is destroyed.
    auto* values = new std::vector<int, Memory::HeapAllocator<int>>(Memory::HeapAllocator<int>(&heap));
    values->assign(5000, 42);
    late.push_back(values);
    EXPECT_GT(heap.allocated, 0u);
  }
  // Measured after all task data exists, so the comparison shows that neither destroy nor the late
  // deletes add pools to the main heap.
  const u64 main_before = Memory::statistics(Memory::main_heap()).pool_bytes;
  for (Memory::Heap& heap : tasks)
  {
    Memory::destroy(heap);
    EXPECT_TRUE(heap.pools.empty());
    EXPECT_EQ(heap.allocated, 0u);
  }
  for (auto* values : late)
    delete values;
  EXPECT_EQ(Memory::statistics(Memory::main_heap()).pool_bytes, main_before);
}

TEST(SpinLock, ThreadIdentitiesAreUniqueNonZeroAndStable)
{
  const u64 mine = current_thread_identity();
  // Zero is never an identity, which lets the lock use zero for "no owner".
  EXPECT_NE(mine, 0u);
  EXPECT_EQ(current_thread_identity(), mine);
  std::vector<u64> identities(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < identities.size(); ++i)
    threads.emplace_back(
        [&identities, i]
        {
          identities[i] = current_thread_identity();
          // A thread whose identity changed between two calls stores 0, which the count(0) check
          // below catches.
          if (current_thread_identity() != identities[i])
            identities[i] = 0;
        });
  for (std::thread& thread : threads)
    thread.join();
  std::set<u64> distinct(identities.begin(), identities.end());
  distinct.insert(mine);
  // Eight thread identities and the main thread's identity must all differ, nine in total.
  EXPECT_EQ(distinct.size(), identities.size() + 1);
  EXPECT_EQ(distinct.count(0), 0u);
}

TEST(SpinLock, NestedAcquireOnOneThreadHoldsUntilTheLastRelease)
{
  RecursiveSpinLock lock;
  acquire(lock);
  // The same thread acquires again and only raises depth to 2.
  acquire(lock); // must not deadlock
  EXPECT_EQ(lock.owner.load(), current_thread_identity());
  EXPECT_EQ(lock.depth.load(), 2);

  std::atomic<bool> other_got_it{false};
  std::thread other(
      [&]
      {
        acquire(lock);
        other_got_it = true;
        release(lock);
      });
  // The sleeps give the other thread time to try; it must still be spinning while this thread
  // holds any depth.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(other_got_it);
  release(lock);
  EXPECT_EQ(lock.owner.load(), current_thread_identity());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(other_got_it);
  // The last release clears the owner, letting the other thread in; after its own release owner
  // and depth are back to zero.
  release(lock);
  other.join();
  EXPECT_TRUE(other_got_it);
  EXPECT_EQ(lock.owner.load(), 0u);
  EXPECT_EQ(lock.depth.load(), 0);
}

TEST(SpinLock, SerializesThreads)
{
  RecursiveSpinLock lock;
  u64 counter = 0; // deliberately not atomic: only the lock protects it
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back(
        [&]
        {
          for (int i = 0; i < 20000; ++i)
          {
            // Taking the lock twice in each iteration checks that the nested release lets other
            // threads in; 4 × 20000 = 80000 increments only when no two threads overlap.
            ScopedSpinLock outer(lock);
            ScopedSpinLock inner(lock);
            ++counter;
          }
        });
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(counter, 80000u);
  EXPECT_EQ(lock.owner.load(), 0u);
}

TEST(MemoryHeap, AllocatesAndFreesWhileItsOwnLockIsHeld)
{
  TestHeap test;
  // allocate and free take the heap's lock themselves; since it is recursive, holding it here must
  // not deadlock, and depth returns to 1.
  ScopedSpinLock hold(test.heap.lock);
  void* p = Memory::allocate(test.heap, 64);
  ASSERT_NE(p, nullptr);
  Memory::free(test.heap, p);
  EXPECT_EQ(test.heap.lock.depth.load(), 1);
  EXPECT_EQ(test.heap.allocated, 0u);
}

TEST(MemoryHeap, FourThreadsShareOneHeapWithoutDamagingEachOther)
{
  TestHeap test;
  std::vector<std::string> problems(4);
  std::vector<std::thread> threads;
  for (u32 t = 0; t < 4; ++t)
    threads.emplace_back(
        [&, t]
        {
          Churn churn(100 + t);
          // Each thread writes only its own problems slot and stops at its first problem, so the
          // slots need no lock.
          for (int i = 0; i < 20000 && problems[t].empty(); ++i)
            churn.step(test.heap, 4096, 200, &problems[t]);
          if (problems[t].empty())
            churn.release_all(test.heap, &problems[t]);
        });
  for (std::thread& thread : threads)
    thread.join();
  for (const std::string& problem : problems)
    EXPECT_EQ(problem, "");
  EXPECT_EQ(test.heap.allocated, 0u);
  EXPECT_EQ(test.heap.lock.owner.load(), 0u);
  EXPECT_TRUE(Tlsf::check(test.heap.control));
}

TEST(MemoryHeap, EveryThreadGetsAPrivateThreadHeap)
{
  std::vector<Memory::Heap*> heaps(4);
  std::vector<std::string> problems(4);
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (u32 t = 0; t < 4; ++t)
    threads.emplace_back(
        [&, t]
        {
          // thread_heap must return the same heap each time it is called on one thread.
          Memory::Heap& heap = Memory::thread_heap();
          heaps[t] = &heap;
          if (&Memory::thread_heap() != &heap)
            problems[t] = "the thread heap changed";
          Churn churn(200 + t);
          for (int i = 0; i < 20000 && problems[t].empty(); ++i)
            churn.step(heap, 20000, 300, &problems[t]);
          if (problems[t].empty())
            churn.release_all(heap, &problems[t]);
          if (problems[t].empty() && (heap.allocated != 0 || !Tlsf::check(heap.control)))
            problems[t] = "the thread heap is not empty and whole after the churn";
          // Stay alive until all are done, so no thread's storage is reused for a later one.
          ++finished;
          while (finished.load() < 4)
            std::this_thread::yield();
        });
  for (std::thread& thread : threads)
    thread.join();
  for (const std::string& problem : problems)
    EXPECT_EQ(problem, "");
  const std::set<Memory::Heap*> distinct(heaps.begin(), heaps.end());
  EXPECT_EQ(distinct.size(), heaps.size());
  // The main thread's heap differs from every worker's.
  EXPECT_EQ(distinct.count(&Memory::thread_heap()), 0u);
}

TEST(MemoryHeap, TlsfStaysConsistentAfterRandomChurn)
{
  TestHeap test;
  Churn churn(7);
  std::string problem;
  for (int i = 0; i < 30000 && problem.empty(); ++i)
  {
    churn.step(test.heap, 100000, 500, &problem);
    // Checks the TLSF structure every 500 steps, so a fault is caught close to the step that
    // caused it.
    if (i % 500 == 0)
    {
      ASSERT_TRUE(Tlsf::check(test.heap.control)) << "step " << i;
    }
  }
  EXPECT_EQ(problem, "");
  ASSERT_TRUE(churn.release_all(test.heap, &problem)) << problem;
  EXPECT_EQ(test.heap.allocated, 0u);
  EXPECT_TRUE(Tlsf::check(test.heap.control));
}

TEST(MemoryHeap, ProcessWideHeapsAreDistinctStableAndReported)
{
  Memory::Heap* heaps[] = {&Memory::main_heap(), &Memory::names_heap(), &Memory::physics_heap(),
                           &Memory::plugins_heap()};
  // Four different heaps, and a second call returns the same address.
  EXPECT_EQ(std::set<Memory::Heap*>(std::begin(heaps), std::end(heaps)).size(), 4u);
  EXPECT_EQ(&Memory::main_heap(), heaps[0]);
  EXPECT_EQ(&Memory::plugins_heap(), heaps[3]);

  void* plugin_block = Memory::allocate(Memory::plugins_heap(), mebibyte / 2);
  ASSERT_NE(plugin_block, nullptr);
  Memory::log_memory_report();
  std::vector<Log::HistoryEntry> history(Log::history_slots);
  // The history is read before the block is freed, and each name is searched from the newest entry
  // back so the report just logged is found.
  const size_t count = Log::get_recent_messages(history.data());
  Memory::free(Memory::plugins_heap(), plugin_block);

  const char* names[] = {"(Memory) Main: ", "(Memory) PhysX: ", "(Memory) Plugins: "};
  for (const char* name : names)
  {
    const char* found = nullptr;
    for (size_t i = count; i-- > 0 && !found;)
      found = std::strstr(history[i].text, name);
    ASSERT_NE(found, nullptr) << name;
    double used = -1, mapped = -1;
    char unit[8] = {};
    // Each report line reads "used / mapped MiB"; %7s keeps the unit within its eight bytes.
    ASSERT_EQ(std::sscanf(found + std::strlen(name), "%lf / %lf %7s", &used, &mapped, unit), 3) << found;
    EXPECT_STREQ(unit, "MiB");
    EXPECT_LE(used, mapped);
    if (std::string(name) == "(Memory) Plugins: ")
    {
      // The half-MiB block in the plugins heap must show up in its used figure.
      EXPECT_GE(used, 0.5);
    }
  }
}

TEST(MemoryAllocators, HeapAllocatorBindsToTheThreadThatMadeIt)
{
  TempArray<int> values;
  // A TempArray's allocator points at the heap of the thread that made it.
  EXPECT_EQ(values.get_allocator().heap, &Memory::thread_heap());
  const u32 before = Memory::thread_heap().allocated;
  for (int i = 0; i < 1000; ++i)
    values.push_back(i);
  EXPECT_EQ(values.get_allocator().heap, &Memory::thread_heap());
  EXPECT_GE(Memory::thread_heap().allocated, before + 1000 * sizeof(int));

  Memory::Heap* other_heap = nullptr;
  bool other_counted = false;
  std::thread other(
      [&]
      {
        // A TempArray made on another thread uses that thread's heap, which differs from this
        // thread's.
        TempArray<int> theirs;
        for (int i = 0; i < 500; ++i)
          theirs.push_back(i);
        other_heap = theirs.get_allocator().heap;
        other_counted =
            Memory::thread_heap().allocated >= 500 * sizeof(int) && other_heap == &Memory::thread_heap();
      });
  other.join();
  EXPECT_NE(other_heap, nullptr);
  EXPECT_NE(other_heap, &Memory::thread_heap());
  EXPECT_TRUE(other_counted);

  // assign allocates through a temporary copy of the allocator: the buffer must still be
  // freed into the heap it came from.
  values.assign(2000, 3);
  values.clear();
  values.shrink_to_fit();
  // Once the buffer is gone, this thread's heap is back at the count taken before the first push.
  EXPECT_EQ(Memory::thread_heap().allocated, before);
}

TEST(MemoryAllocators, EASTLAllocatorPutsEngineContainersOnTheMainHeap)
{
  // An over-aligned element type checks that the allocator honours 64-byte alignment.
  struct alignas(64) Wide
  {
    float lanes[16];
  };
  const u64 before = Memory::statistics(Memory::main_heap()).allocated_bytes;
  {
    Array<u64> numbers(1000, 7);
    HashMap<u32, String> texts;
    for (u32 i = 0; i < 200; ++i)
      texts[i] = String(100 + i, static_cast<char>('a' + i % 26));
    Array<Wide> wide(10);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(wide.data()) % 64, 0u);
    // 1000 u64 values are 8000 bytes and each of the 200 strings holds at least 100 characters, a
    // lower bound on what the main heap must have gained.
    EXPECT_GE(Memory::statistics(Memory::main_heap()).allocated_bytes, before + 1000 * 8 + 200 * 100);
    EXPECT_EQ(texts[150].size(), 250u);
    // Entry 150 has 100 + 150 = 250 characters, each 'a' + 150 % 26 = 'a' + 20.
    EXPECT_EQ(texts[150][249], static_cast<char>('a' + 150 % 26));
  }
  // Leaving the scope frees every container, so the main heap is back at its starting count.
  EXPECT_EQ(Memory::statistics(Memory::main_heap()).allocated_bytes, before);
}

#ifdef LUMBRA_HEAP_CHECKS
TEST(MemoryHeapChecks, BadFreesAreReportedAndLeaveTheHeapUntouched)
{
  TestHeap test;
  TestHeap other;
  // kept stays allocated through every case, giving the interior-pointer case a live block to
  // point into.
  u8* kept = static_cast<u8*>(Memory::allocate(test.heap, 64));
  void* outside = std::malloc(64);
  u64 on_stack = 0;

  struct Case
  {
    const char* name;
    std::function<void*()> spoil; // returns the pointer to free wrongly
    std::function<void()> repair; // puts things back so the heap can be emptied
  };
  // victim is shared: each case that sets it uses it again in its own repair before the next case
  // runs.
  u8* victim = nullptr;
  const Case cases[] = {
      {"double free of a small block",
       [&]
       {
         void* p = Memory::allocate(test.heap, 64);
         Memory::free(test.heap, p);
         return p;
       },
       [] {}},
      {"double free of a large block",
       [&]
       {
         void* p = Memory::allocate(test.heap, 50000);
         Memory::free(test.heap, p);
         return p;
       },
       [] {}},
      {"double free after merging with the lower neighbour",
       [&]
       {
         u8* blocks[3];
         for (u8*& block : blocks)
           block = static_cast<u8*>(Memory::allocate(test.heap, 2000));
         // Sorted by address so the frees below merge neighbouring blocks whatever order the heap
         // handed them out.
         std::sort(std::begin(blocks), std::end(blocks));
         victim = blocks[0]; // keeps the merge away from the rest of the pool
         Memory::free(test.heap, blocks[1]);
         Memory::free(test.heap, blocks[2]); // merges into blocks[1], its header left behind
         return blocks[2];
       },
       [&] { Memory::free(test.heap, victim); }},
      {"pointer from another heap",
       [&] { return victim = static_cast<u8*>(Memory::allocate(other.heap, 64)); },
       [&] { Memory::free(other.heap, victim); }},
      {"pointer from malloc", [&] { return outside; }, [] {}},
      {"pointer to the stack", [&] { return &on_stack; }, [] {}},
      {"pointer into the middle of an allocation", [&] { return kept + 16; }, [] {}},
      {"overwritten header size",
       [&]
       {
         victim = static_cast<u8*>(Memory::allocate(test.heap, 64));
         // A header size of 3 is neither 8 nor a power of two of at least 8, so the free path has
         // to reject it.
         victim[-8] = 3;
         return victim;
       },
       [&]
       {
         victim[-8] = 8;
         Memory::free(test.heap, victim);
       }},
      {"overwritten size field",
       [&]
       {
         victim = static_cast<u8*>(Memory::allocate(test.heap, 64));
         // The stored size is changed to 1 MiB while the block holds 64 bytes.
         const u32 huge = 1 << 20;
         std::memcpy(victim - 4, &huge, sizeof(huge));
         return victim;
       },
       [&]
       {
         const u32 right = 64;
         std::memcpy(victim - 4, &right, sizeof(right));
         Memory::free(test.heap, victim);
       }},
      {"overwritten end marker",
       [&]
       {
         victim = static_cast<u8*>(Memory::allocate(test.heap, 64));
         // Zeroes the byte right after the 64 requested bytes, where the end marker lives.
         victim[64] = 0;
         return victim;
       },
       [&]
       {
         victim[64] = Memory::end_marker;
         Memory::free(test.heap, victim);
       }},
  };

  for (const Case& c : cases)
  {
    void* bad = c.spoil();
    // Taken after spoil, so the comparison below covers only the bad free.
    const u32 allocated = test.heap.allocated;
    {
      ::Lumbra::Test::ScopedExpectedErrors errors;
      // Each bad free must raise exactly one error, and leave allocated and the TLSF structure as
      // they were.
      Memory::free(test.heap, bad);
      EXPECT_EQ(errors.count(), 1) << c.name;
    }
    EXPECT_EQ(test.heap.allocated, allocated) << c.name;
    EXPECT_TRUE(Tlsf::check(test.heap.control)) << c.name;
    // repair runs after the error scope closes, so its proper free is not counted as an expected
    // error.
    c.repair();
  }
  Memory::free(test.heap, kept);
  std::free(outside);
  // Both heaps must be empty once kept is freed and every case has been repaired.
  EXPECT_EQ(test.heap.allocated, 0u);
  EXPECT_EQ(other.heap.allocated, 0u);
  EXPECT_TRUE(Tlsf::check(test.heap.control));
}
#endif
} // namespace Lumbra::Core
