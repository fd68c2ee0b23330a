// The job system: pools of worker threads that run data-parallel loops split into batches, each
// pool with a lock-free ring of job slots and a semaphore its idle workers sleep on, and the
// process-wide "Main" and "Background" pools.
//
// One thread submits to a pool at a time and helps run the pool's jobs while it waits. A job may
// not submit to its own pool, nor to "Main" or "Background" (their only submitter is the main
// thread); such a submission is refused with a warning. A job may submit to a private pool it
// owns (a conversion that creates its own pool, for example).
//
// Scratch memory of a job: Memory::thread_heap() of the thread running it (TempArray). Every
// worker creates its heap when it starts, so no job pays for that.
#pragma once
#include "core/types.h"

#include <glm/vec2.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace Lumbra::Core::Jobs
{
// range: the first item and one past the last item of the batch; thread index: 0 for the
// submitting thread, 1..N for the pool's workers; batch index: counts one group's batches from 0.
using JobFunction = std::function<void(glm::uvec2 range, u32 thread_index, u32 batch_index)>;

struct JobGroup;
// The range arrives packed: first item in the low 32 bits, end item in the high 32 bits.
using JobEntry = void (*)(u64 range, u32 thread_index, u32 batch_index, JobGroup* group);

// The entry of engine groups: calls the group's `function`.
void run_group_function(u64 range, u32 thread_index, u32 batch_index, JobGroup* group);

// What a submitter fills. It must stay alive and in place until it is done; then it may be reused.
struct JobGroup
{
  u32 item_count = 0;
  u32 minimum_items_per_batch = 0;      // 0: no minimum
  u32 batches_per_thread = 4;           // 0 counts as 1
  std::atomic<i64> pending{0};          // batches queued and not finished; done at 0
  JobEntry entry = &run_group_function; // plugins put a plain function here
  JobFunction function;                 // what run_group_function calls
};

constexpr u32 ring_slots = 4096;
constexpr i64 semaphore_max = 9999;

struct JobSlot
{
  u32 first = 0;
  u32 end = 0;
  u32 batch_index = 0;
  JobGroup* group = nullptr;
  std::atomic<u8> busy{0}; // 1 from queueing until the batch finished; orders reuse after a wrap
};

// A counting semaphore that knows its waiters, so a release wakes no more of them than it needs.
struct JobSemaphore
{
  std::mutex mutex;
  std::condition_variable wakeup;
  i64 count = 0; // never above semaphore_max
  i64 waiters = 0;
};

enum class ThreadPriority : u8
{
  Normal, // "Main": work the frame waits for
  Lowest, // "Background": work the frame does not wait for
};

// Not copyable or movable: workers and queued slots point at it.
struct JobPool
{
  u32 spin_limit = 50; // idle rounds before a worker sleeps; change before create to tune
  u32 spin_step = 10;  // time-stamp-counter cycles each idle round waits longer than the last
  std::string name;
  std::vector<std::string> thread_names; // [k - 1] names worker k: "Main Worker #1", ...
  // Workers that announced they are going to sleep and were not woken yet. A waker takes the
  // workers it wakes off this count, so every unit it releases has a sleeper to consume it and
  // the semaphore count never exceeds the number of workers.
  std::atomic<u64> sleeping{0};
  JobSemaphore semaphore;
  std::atomic<bool> running{false};
  std::vector<std::thread> threads;
  alignas(64) std::atomic<u64> tail{0}; // next slot to take
  alignas(64) std::atomic<u64> head{0}; // next slot to fill; slots in [tail, head) are queued
  alignas(64) JobSlot ring[ring_slots];
};

// Workers a pool gets unless told otherwise: half the hardware threads, at least 1. The
// submitting thread makes one more.
u32 default_worker_count(u32 hardware_threads);

// Items per batch: max(minimum, ceil(items / (participating threads x batches per thread))),
// in single precision, never more than the items; participating threads counts the submitter.
// 0 batches per thread counts as 1. 0 when there are no items.
u32 batch_size(u32 item_count, u32 minimum_items_per_batch, u32 batches_per_thread,
               u32 participating_threads);

// Starts the workers (worker_count 0: default_worker_count of the hardware) at the priority;
// each takes its index 1..N and names itself. A running pool is left alone with a warning.
void create(JobPool& pool, const char* name, ThreadPriority priority, u32 worker_count = 0);

// Queues the group's batches and wakes sleeping workers; does not wait. An item count of 0
// queues nothing. Refused with a warning, nothing queued and false returned, from inside a job
// of this pool or from any job when the pool is "Main" or "Background". On a pool that is not
// running, the batches run on the calling thread before it returns.
bool dispatch(JobPool& pool, JobGroup& group);

// Returns when the group is done, running queued batches of the pool (any group's) meanwhile.
void wait(JobPool& pool, JobGroup& group);

bool is_done(const JobGroup& group);

// Runs a loop over item_count items on the pool and the calling thread: minimum 0, 4 batches
// per thread; returns when every batch has finished. Where dispatch would be refused, the loop
// runs serially on the calling thread after the warning, in the same batches.
void run_parallel(JobPool& pool, u32 item_count, const JobFunction& function);

// A lambda or other callable with the job function's signature.
template <typename Callable>
concept JobCallable =
    !std::is_same_v<Callable, JobFunction> && std::is_invocable_v<const Callable&, glm::uvec2, u32, u32>;

// Lambdas are held by reference, so their captures are never copied into a std::function
// (a large capture would allocate on every loop).
template <JobCallable Callable> void run_parallel(JobPool& pool, u32 item_count, const Callable& function)
{
  run_parallel(pool, item_count, JobFunction(std::cref(function)));
}

// Stops and joins every worker, waking the sleeping ones, then runs any batch nobody took on the
// calling thread, so every dispatched group ends done. Does nothing on a pool that is not running.
void destroy(JobPool& pool);

u32 worker_count(const JobPool& pool);

// The process-wide pools; init creates "Main" (normal priority) then "Background" (lowest),
// shutdown destroys them. The records live for the whole process.
JobPool& main_pool();
JobPool& background_pool();
void init_job_pools();
void shutdown_job_pools();
} // namespace Lumbra::Core::Jobs
