// Worker pools: batch splitting, the ring of job slots, the worker loop with its spin-then-sleep
// idling, the semaphore, and the process-wide "Main" and "Background" pools.
#include "core/jobs.h"

#include "core/log.h"
#include "core/memory.h"
#include "core/platform/platform.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace Lumbra::Core::Jobs
{
namespace
{
// What the calling thread is to the job system. A job that submits is recognised by these,
// whichever thread happens to run it.
struct ThreadRole
{
  const JobPool* worker_of = nullptr;      // the pool this thread is a worker of
  u32 worker_index = 0;                    // 1..N on a worker
  const JobPool* running_job_of = nullptr; // the pool of the innermost job this thread runs
  u32 job_thread_index = 0;                // the thread index that job was given
};
thread_local ThreadRole role;

u64 cycle_counter()
{
  return __builtin_ia32_rdtsc();
}

void pause_for_cycles(u64 cycles)
{
  const u64 start = cycle_counter();
  do
    Platform::cpu_pause();
  while (cycle_counter() - start < cycles);
}

void acquire(JobSemaphore& semaphore)
{
  std::unique_lock<std::mutex> hold(semaphore.mutex);
  ++semaphore.waiters;
  semaphore.wakeup.wait(hold, [&] { return semaphore.count > 0; });
  --semaphore.waiters;
  --semaphore.count;
}

void release(JobSemaphore& semaphore, i64 units)
{
  i64 waiters = 0;
  {
    std::lock_guard<std::mutex> hold(semaphore.mutex);
    if (semaphore.count + units > semaphore_max)
    {
      LB_ERROR("(Jobs) A semaphore release went past %lld; the wake-up accounting is broken!",
               static_cast<long long>(semaphore_max));
      std::abort();
    }
    semaphore.count += units;
    waiters = semaphore.waiters;
  }
  // Notified outside the lock so a woken worker does not block on it at once. A worker that
  // starts waiting after the count went up sees the count and does not block at all.
  if (waiters > units)
    for (i64 i = 0; i < units; ++i)
      semaphore.wakeup.notify_one();
  else if (waiters > 0)
    semaphore.wakeup.notify_all();
}

// Claims up to `wanted` announced sleepers and wakes them. The seq_cst read pairs with the
// sleeper's seq_cst announce: a worker that announced after this read re-checks the ring (and
// `running`) after its announce and sees what was published before it.
void wake(JobPool& pool, u64 wanted)
{
  u64 sleeping = pool.sleeping.load(std::memory_order_seq_cst);
  u64 woken = 0;
  do
  {
    woken = std::min(wanted, sleeping);
    if (woken == 0)
      return;
  } while (!pool.sleeping.compare_exchange_weak(sleeping, sleeping - woken, std::memory_order_seq_cst));
  release(pool.semaphore, static_cast<i64>(woken));
}

bool has_queued(const JobPool& pool)
{
  return pool.tail.load(std::memory_order_seq_cst) < pool.head.load(std::memory_order_seq_cst);
}

// Takes one announced sleeper back off the count. Fails when a waker claimed every announced
// sleeper, which means a unit is (or will be) released for this worker to consume.
bool withdraw_announcement(JobPool& pool)
{
  u64 sleeping = pool.sleeping.load(std::memory_order_seq_cst);
  while (sleeping > 0)
    if (pool.sleeping.compare_exchange_weak(sleeping, sleeping - 1, std::memory_order_seq_cst))
      return true;
  return false;
}

void sleep_until_woken(JobPool& pool)
{
  pool.sleeping.fetch_add(1, std::memory_order_seq_cst);
  // A submitter that published its batches just before this announce may have read nobody
  // sleeping and woken no one; look again before blocking. Same for destroy and `running`.
  if ((has_queued(pool) || !pool.running.load(std::memory_order_seq_cst)) && withdraw_announcement(pool))
    return;
  acquire(pool.semaphore);
}

void run_batch(const JobPool& pool, JobGroup& group, u64 range, u32 thread_index, u32 batch_index)
{
  const ThreadRole outer = role;
  role.running_job_of = &pool;
  role.job_thread_index = thread_index;
  group.entry(range, thread_index, batch_index, &group);
  role.running_job_of = outer.running_job_of;
  role.job_thread_index = outer.job_thread_index;
}

bool take_and_run(JobPool& pool, u32 thread_index)
{
  u64 tail = pool.tail.load(std::memory_order_acquire);
  do
  {
    // Acquire on head makes the slot's fields, written before head was advanced, visible.
    if (tail >= pool.head.load(std::memory_order_acquire))
      return false;
  } while (
      !pool.tail.compare_exchange_weak(tail, tail + 1, std::memory_order_acq_rel, std::memory_order_acquire));

  JobSlot& slot = pool.ring[tail % ring_slots];
  JobGroup* group = slot.group;
  const u64 range = static_cast<u64>(slot.first) | (static_cast<u64>(slot.end) << 32);
  const u32 batch_index = slot.batch_index;
  run_batch(pool, *group, range, thread_index, batch_index);
  // The group may be gone as soon as pending reaches 0; the slot is reusable once busy is 0.
  group->pending.fetch_sub(1, std::memory_order_acq_rel);
  slot.busy.store(0, std::memory_order_release);
  return true;
}

void worker_loop(JobPool& pool, u32 index)
{
  u32 idle = 0;
  while (pool.running.load(std::memory_order_acquire))
  {
    while (take_and_run(pool, index))
      idle = 0;
    if (!pool.running.load(std::memory_order_acquire))
      return;
    // Short, growing spins first: back-to-back loops of a frame then find the worker awake.
    if (++idle < pool.spin_limit)
    {
      pause_for_cycles(static_cast<u64>(pool.spin_step) * idle);
      continue;
    }
    sleep_until_woken(pool);
    idle = 0;
  }
}

void worker_main(JobPool* pool, u32 index, ThreadPriority priority)
{
  role.worker_of = pool;
  role.worker_index = index;

  // The system keeps 15 characters of a thread name; long pool names drop the "Worker".
  const std::string& name = pool->thread_names[index - 1];
  if (name.size() <= 15)
    Platform::set_thread_name(name.c_str());
  else
  {
    const std::string suffix = " #" + std::to_string(index);
    Platform::set_thread_name(
        (pool->name.substr(0, 15 - std::min<size_t>(15, suffix.size())) + suffix).c_str());
  }
  if (priority == ThreadPriority::Lowest)
    Platform::set_lowest_thread_priority();
  else
    Platform::set_normal_thread_priority();
  Memory::thread_heap();

  worker_loop(*pool, index);
}

// The index the calling thread runs this pool's batches with: its own on a worker of the pool,
// the one of the job it is inside, otherwise the submitter's 0.
u32 helper_index(const JobPool& pool)
{
  if (role.running_job_of == &pool)
    return role.job_thread_index;
  if (role.worker_of == &pool)
    return role.worker_index;
  return 0;
}

// A submission that would break the one-submitter-per-pool rule, or deadlock a job waiting for
// the ring slot it occupies itself.
bool submission_refused(JobPool& pool)
{
  if (!role.worker_of && !role.running_job_of)
    return false;
  return &pool == role.worker_of || &pool == role.running_job_of || &pool == &main_pool() ||
         &pool == &background_pool();
}

const char* calling_thread_name()
{
  if (role.worker_of)
    return role.worker_of->thread_names[role.worker_index - 1].c_str();
  return "the submitting thread";
}

void run_serially(const JobPool& pool, JobGroup& group, u32 thread_index)
{
  const u32 size = batch_size(group.item_count, group.minimum_items_per_batch, group.batches_per_thread,
                              worker_count(pool) + 1);
  u32 batch = 0;
  for (u64 first = 0; first < group.item_count; first += size, ++batch)
  {
    const u64 end = std::min<u64>(first + size, group.item_count);
    run_batch(pool, group, first | (end << 32), thread_index, batch);
  }
}

void queue_batches(JobPool& pool, JobGroup& group)
{
  const u32 size = batch_size(group.item_count, group.minimum_items_per_batch, group.batches_per_thread,
                              worker_count(pool) + 1);
  const u64 batches = (static_cast<u64>(group.item_count) + size - 1) / size;
  group.pending.fetch_add(static_cast<i64>(batches), std::memory_order_acq_rel);

  const u32 self = helper_index(pool);
  u64 head = pool.head.load(std::memory_order_relaxed);
  u64 unwoken = 0;
  u32 batch = 0;
  for (u64 first = 0; first < group.item_count; first += size, ++batch)
  {
    JobSlot& slot = pool.ring[head % ring_slots];
    if (slot.busy.load(std::memory_order_acquire))
    {
      // The ring is full. Waking the workers only at the end would leave every batch to this
      // thread (or deadlock without a helper), so wake them now and help until the slot frees.
      wake(pool, unwoken);
      unwoken = 0;
      while (slot.busy.load(std::memory_order_acquire))
        if (!take_and_run(pool, self))
          Platform::cpu_pause();
    }
    slot.first = static_cast<u32>(first);
    slot.end = static_cast<u32>(std::min<u64>(first + size, group.item_count));
    slot.batch_index = batch;
    slot.group = &group;
    slot.busy.store(1, std::memory_order_relaxed);
    // seq_cst so the read of `sleeping` in wake() comes after it (see sleep_until_woken).
    pool.head.store(++head, std::memory_order_seq_cst);
    ++unwoken;
  }
  wake(pool, unwoken);
}

} // namespace

void run_group_function(u64 range, u32 thread_index, u32 batch_index, JobGroup* group)
{
  group->function(glm::uvec2(static_cast<u32>(range), static_cast<u32>(range >> 32)), thread_index,
                  batch_index);
}

u32 default_worker_count(u32 hardware_threads)
{
  return std::max(1u, hardware_threads / 2);
}

u32 batch_size(u32 item_count, u32 minimum_items_per_batch, u32 batches_per_thread, u32 participating_threads)
{
  if (item_count == 0)
    return 0;
  const float parts = static_cast<float>(std::max(1u, participating_threads)) *
                      static_cast<float>(std::max(1u, batches_per_thread));
  const float per_part = std::ceil(static_cast<float>(item_count) / parts);
  // Large counts are not exact in a float; never hand out more than there is.
  const u32 even = per_part >= static_cast<float>(item_count) ? item_count : static_cast<u32>(per_part);
  return std::min(item_count, std::max({minimum_items_per_batch, even, 1u}));
}

void create(JobPool& pool, const char* name, ThreadPriority priority, u32 count)
{
  if (pool.running.load(std::memory_order_acquire))
  {
    LB_WARNING("(Jobs) Pool \"%s\" is already running; it was not created again.", pool.name.c_str());
    return;
  }
  const u32 workers = count ? count : default_worker_count(std::thread::hardware_concurrency());
  pool.name = name;
  pool.thread_names.clear();
  for (u32 k = 1; k <= workers; ++k)
    pool.thread_names.push_back(pool.name + " Worker #" + std::to_string(k));
  pool.sleeping.store(0);
  pool.semaphore.count = 0;
  pool.semaphore.waiters = 0;
  pool.tail.store(0);
  pool.head.store(0);
  for (JobSlot& slot : pool.ring)
    slot.busy.store(0);
  pool.running.store(true, std::memory_order_seq_cst);

  pool.threads.clear();
  pool.threads.reserve(workers);
  for (u32 k = 1; k <= workers; ++k)
  {
    try
    {
      pool.threads.emplace_back(worker_main, &pool, k, priority);
    }
    catch (const std::system_error&)
    {
      LB_WARNING("(Jobs) Could not start \"%s\"; the pool goes on with %u workers.",
                 pool.thread_names[k - 1].c_str(), k - 1);
      break;
    }
  }
}

bool dispatch(JobPool& pool, JobGroup& group)
{
  if (group.item_count == 0)
    return true;
  if (submission_refused(pool))
  {
    LB_WARNING("(Jobs) Refused a submission to pool \"%s\" from a job on %s; nothing was queued!",
               pool.name.c_str(), calling_thread_name());
    return false;
  }
  if (!pool.running.load(std::memory_order_acquire))
  {
    run_serially(pool, group, 0);
    return true;
  }
  queue_batches(pool, group);
  return true;
}

void wait(JobPool& pool, JobGroup& group)
{
  const u32 self = helper_index(pool);
  while (group.pending.load(std::memory_order_acquire) != 0)
    if (!take_and_run(pool, self))
      Platform::cpu_pause();
}

bool is_done(const JobGroup& group)
{
  return group.pending.load(std::memory_order_acquire) == 0;
}

void run_parallel(JobPool& pool, u32 item_count, const JobFunction& function)
{
  if (item_count == 0)
    return;
  JobGroup group;
  group.item_count = item_count;
  group.minimum_items_per_batch = 0;
  group.batches_per_thread = 4;
  group.function = std::cref(function); // by reference: copying the caller's function could allocate
  if (submission_refused(pool))
  {
    LB_WARNING(
        "(Jobs) A job on %s ran a parallel loop on pool \"%s\"; it runs serially on that thread instead.",
        calling_thread_name(), pool.name.c_str());
    run_serially(pool, group, helper_index(pool));
    return;
  }
  if (!pool.running.load(std::memory_order_acquire))
  {
    run_serially(pool, group, 0);
    return;
  }
  queue_batches(pool, group);
  wait(pool, group);
}

void destroy(JobPool& pool)
{
  if (!pool.running.load(std::memory_order_acquire))
    return;
  if (role.worker_of == &pool)
  {
    LB_WARNING("(Jobs) %s cannot destroy its own pool; it keeps running.", calling_thread_name());
    return;
  }
  // seq_cst pairs with a sleeper's announce like a dispatch does: either wake() sees the
  // announce, or the worker sees running == false when it looks again.
  pool.running.store(false, std::memory_order_seq_cst);
  wake(pool, std::numeric_limits<u64>::max());
  for (std::thread& thread : pool.threads)
    thread.join();
  pool.threads.clear();
  while (take_and_run(pool, 0))
  {
  }
}

u32 worker_count(const JobPool& pool)
{
  return static_cast<u32>(pool.threads.size());
}

namespace
{
// Never freed: a job or a late submission at exit must not meet a destroyed record. Named from
// the start, so a warning about a pool not created yet still says which one.
JobPool* new_named_pool(const char* name)
{
  JobPool* pool = new JobPool();
  pool->name = name;
  return pool;
}
} // namespace

JobPool& main_pool()
{
  static JobPool* pool = new_named_pool("Main");
  return *pool;
}

JobPool& background_pool()
{
  static JobPool* pool = new_named_pool("Background");
  return *pool;
}

void init_job_pools()
{
  LB_INFO("Initializing job pools \"Main\" and \"Background\" (workers per pool: %u)...",
          default_worker_count(std::thread::hardware_concurrency()));
  create(main_pool(), "Main", ThreadPriority::Normal);
  create(background_pool(), "Background", ThreadPriority::Lowest);
}

void shutdown_job_pools()
{
  destroy(background_pool());
  destroy(main_pool());
}
} // namespace Lumbra::Core::Jobs
