// The GPU block sub-allocator against a naive first-fit list of free ranges on identical
// traffic: a working set of 2,000 live resources in 64 MiB blocks (sizes 256 B to 1 MiB,
// log-uniform, alignments 256 B to 64 KiB, buffers and optimal images mixed), where each step
// frees one random resource and places a new one. No device: only the bookkeeping is timed.
// Ends with the speed ratio (first fit's time over the sub-allocator's).
#include "bench/bench_support.h"
#include "renderer/src/gpu_memory.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <list>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace
{
using namespace Lumbra;
using namespace Lumbra::Renderer;
namespace Blocks = GpuBlockAllocator;

// Every block in both allocators is 64 MiB. Requests are under 1 MiB and aligned to at most 64
// KiB, so a request always fits at offset 0 of an empty block.
constexpr u64 block_size = 64ull * 1024 * 1024;
// FirstFit refuses to put a linear and an optimal resource in the same 1,024-byte page, where the
// page is offset / granularity. The same value is passed to Blocks::create, so both allocators run
// under the same rule.
constexpr u64 granularity = 1024;
// The warm-up places this many resources, and each step then frees one and places one, so the live
// count stays fixed.
constexpr size_t live_count = 2000;
// 2^15 = 32,768 timed steps per iteration.
constexpr size_t step_count = size_t(1) << 15;

struct Request
{
  u64 size;
  u64 alignment;
  Blocks::Tiling tiling;
};

struct Traffic
{
  std::vector<Request> requests; // warm-up fills live_count, then one per step
  std::vector<u32> victims;      // slot freed before each step's request
};

// The traffic is built once, on first call, as a function-local static from a fixed seed. Both
// benchmarks and every iteration therefore replay identical requests and victims.
const Traffic& traffic()
{
  static const Traffic made = []
  {
    std::mt19937 random(19);
    // Sizes are 2^e, with e drawn uniformly in [8, 20), so they are log-uniform from 256 B to just
    // under 1 MiB. For example, e = 12.5 gives u64(5792.6...) = 5,792 bytes.
    std::uniform_real_distribution<double> exponent(8.0, 20.0);
    // Alignments run from 1 << 8 to 1 << 16 (256 B to 64 KiB). They are always a power of two,
    // which align() depends on.
    std::uniform_int_distribution<u32> alignment_shift(8, 16);
    std::uniform_int_distribution<u32> slot(0, live_count - 1);
    Traffic t;
    for (size_t i = 0; i < live_count + step_count; ++i)
    {
      // About one request in three is Optimal; the rest are Linear.
      const Blocks::Tiling tiling = random() % 3 == 0 ? Blocks::Tiling::Optimal : Blocks::Tiling::Linear;
      t.requests.push_back({u64(std::exp2(exponent(random))), u64(1) << alignment_shift(random), tiling});
      t.victims.push_back(slot(random));
    }
    return t;
  }();
  return made;
}

// The baseline: per block a list of free ranges in address order, first fit, coalescing on free;
// used ranges remember their tiling in an address-ordered map for the granularity test.
struct FirstFit
{
  struct Block
  {
    std::list<std::pair<u64, u64>> free_ranges; // offset, size
    std::map<u64, std::pair<u64, Blocks::Tiling>> used;
  };
  std::vector<Block> blocks;

  // Rounds up to a multiple of a power-of-two alignment. For example, align(4353, 1024) = (4353 +
  // 1023) & ~1023 = 5120.
  static u64 align(u64 value, u64 alignment) { return (value + alignment - 1) & ~(alignment - 1); }

  // Used ranges are disjoint and address-ordered, so only two neighbours can share a page with the
  // new range. These are the first used range starting at or after offset and the one just before
  // it.
  bool conflicts(const Block& block, u64 offset, u64 size, Blocks::Tiling tiling) const
  {
    auto after = block.used.lower_bound(offset);
    // Compares the page of the new range's last byte with the page in which the next used range
    // starts.
    if (after != block.used.end() && after->second.second != tiling &&
        (offset + size - 1) / granularity == after->first / granularity)
      return true;
    if (after != block.used.begin())
    {
      auto before = std::prev(after);
      // For example, a used range at 0 of 1,500 bytes ends in page 1499 / 1024 = 1. A range of the
      // other tiling starting at 1,536 (also page 1) therefore conflicts.
      if (before->second.second != tiling &&
          (before->first + before->second.first - 1) / granularity == offset / granularity)
        return true;
    }
    return false;
  }

  bool place(Block& block, u32 index, u64 size, u64 alignment, Blocks::Tiling tiling,
             std::pair<u32, u64>& where)
  {
    // Free ranges are walked in address order and the first one that holds the aligned request is
    // taken, so the lowest fitting address wins.
    for (auto range = block.free_ranges.begin(); range != block.free_ranges.end(); ++range)
    {
      u64 offset = align(range->first, alignment);
      if (offset + size > range->first + range->second)
        continue;
      // On a tiling conflict there is one retry, at the next granularity boundary strictly above
      // offset. The range is skipped if the request then overflows it or still conflicts.
      if (conflicts(block, offset, size, tiling))
      {
        offset = align(offset + 1, granularity);
        if (offset + size > range->first + range->second || conflicts(block, offset, size, tiling))
          continue;
      }
      const u64 end = range->first + range->second;
      const u64 start = range->first;
      // The chosen free range is split by inserting the tail before next and then the head before
      // the tail, which keeps the list in address order. For example, free [100, 4100) with
      // alignment 256 and size 1,000 leaves head [100, 256) and tail [1256, 4100).
      auto next = block.free_ranges.erase(range);
      if (end > offset + size)
        next = block.free_ranges.insert(next, {offset + size, end - offset - size});
      if (offset > start)
        block.free_ranges.insert(next, {start, offset - start});
      // The size and tiling are stored under the offset, which is where release() and conflicts()
      // look them up.
      block.used[offset] = {size, tiling};
      where = {index, offset};
      return true;
    }
    return false;
  }

  // Existing blocks are tried in creation order. Only when none fits is a new block appended,
  // holding one free range that covers all of it.
  std::pair<u32, u64> allocate(const Request& request)
  {
    std::pair<u32, u64> where{0, 0};
    for (u32 i = 0; i < blocks.size(); ++i)
      if (place(blocks[i], i, request.size, request.alignment, request.tiling, where))
        return where;
    blocks.push_back(Block{});
    blocks.back().free_ranges.push_back({0, block_size});
    place(blocks.back(), u32(blocks.size() - 1), request.size, request.alignment, request.tiling, where);
    return where;
  }

  void release(std::pair<u32, u64> where)
  {
    Block& block = blocks[where.first];
    auto used = block.used.find(where.second);
    u64 offset = where.second;
    u64 size = used->second.first;
    block.used.erase(used);
    // Finds the first free range that starts after the released offset; inserting before it keeps
    // address order.
    auto next = std::find_if(block.free_ranges.begin(), block.free_ranges.end(),
                             [offset](const auto& range) { return range.first > offset; });
    if (next != block.free_ranges.begin())
    {
      auto previous = std::prev(next);
      // Merges with a free range that ends exactly at offset. For example, with free [0, 256) and
      // [512, 768), releasing [256, 512) leaves the single range [0, 768) after both merges.
      if (previous->first + previous->second == offset)
      {
        offset = previous->first;
        size += previous->second;
        block.free_ranges.erase(previous);
      }
    }
    // Merges with a free range that starts exactly at the released end, then inserts the result
    // before whatever follows.
    if (next != block.free_ranges.end() && offset + size == next->first)
    {
      size += next->second;
      next = block.free_ranges.erase(next);
    }
    block.free_ranges.insert(next, {offset, size});
  }
};

// These hold median seconds per iteration. RatioReporter writes them and main reads them after the
// run; they stay 0 for a benchmark that does not run.
double first_fit_seconds = 0;
double sub_allocator_seconds = 0;

void BM_FirstFit(benchmark::State& bench)
{
  const Traffic& t = traffic();
  for (auto _ : bench)
  {
    // Building a fresh allocator and the live_count warm-up placements happen outside the timed
    // region, so only the steps are timed.
    bench.PauseTiming();
    FirstFit allocator;
    std::vector<std::pair<u32, u64>> live(live_count);
    for (size_t i = 0; i < live_count; ++i)
      live[i] = allocator.allocate(t.requests[i]);
    bench.ResumeTiming();
    // Each step frees the victim slot's resource first, so that space is available to the new
    // request. The new request then takes over the same slot.
    for (size_t step = 0; step < step_count; ++step)
    {
      const u32 victim = t.victims[step];
      allocator.release(live[victim]);
      live[victim] = allocator.allocate(t.requests[live_count + step]);
    }
    benchmark::DoNotOptimize(live.data());
  }
  // Items are steps, so the reported rate is steps per second.
  bench.SetItemsProcessed(i64(bench.iterations()) * i64(step_count));
}

void BM_SubAllocator(benchmark::State& bench)
{
  const Traffic& t = traffic();
  for (auto _ : bench)
  {
    bench.PauseTiming();
    Blocks::State state;
    Blocks::create(state, block_size, granularity);
    std::vector<Blocks::Placement> live(live_count);
    // If allocation fails, a new block is added and the request is placed again.
    auto place = [&state](const Request& request, Blocks::Placement& placement)
    {
      if (!Blocks::allocate(state, request.size, request.alignment, request.tiling, placement))
      {
        Blocks::add_block(state, block_size);
        Blocks::allocate(state, request.size, request.alignment, request.tiling, placement);
      }
    };
    for (size_t i = 0; i < live_count; ++i)
      place(t.requests[i], live[i]);
    bench.ResumeTiming();
    for (size_t step = 0; step < step_count; ++step)
    {
      const u32 victim = t.victims[step];
      // When release returns true, the placement's block is removed before the next request is
      // placed.
      if (Blocks::release(state, live[victim].range))
        Blocks::remove_block(state, live[victim].block);
      place(t.requests[live_count + step], live[victim]);
    }
    benchmark::DoNotOptimize(live.data());
  }
  bench.SetItemsProcessed(i64(bench.iterations()) * i64(step_count));
}

BENCHMARK(BM_FirstFit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubAllocator)->Unit(benchmark::kMillisecond);

// Keeps the median real time per iteration of each benchmark for the closing ratio.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
  // Only the median aggregate is kept, and it exists only when benchmarks run with repetitions.
  // Names are matched by prefix because a run name can carry suffixes after the function name.
  void ReportRuns(const std::vector<Run>& runs) override
  {
    for (const Run& run : runs)
    {
      if (run.aggregate_name != "median")
        continue;
      const double seconds = run.GetAdjustedRealTime();
      if (run.benchmark_name().find("BM_FirstFit") == 0)
        first_fit_seconds = seconds;
      else if (run.benchmark_name().find("BM_SubAllocator") == 0)
        sub_allocator_seconds = seconds;
    }
    // Forwards to the console reporter so the usual table is still printed.
    ConsoleReporter::ReportRuns(runs);
  }
};
} // namespace

int main(int argc, char** argv)
{
  if (!Lumbra::Bench::initialize_with_repetitions(argc, argv))
    return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // The ratio is printed only when the sub-allocator was measured. For example, 120 ms for first
  // fit over 8 ms gives 15.0x.
  if (sub_allocator_seconds > 0)
    std::printf(
        "GPU sub-allocator: %.1fx the speed of a first-fit free list (%zu live resources, %zu steps)\n",
        first_fit_seconds / sub_allocator_seconds, live_count, step_count);
  return 0;
}
