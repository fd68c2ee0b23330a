// The engine log: every message is formatted under one lock into a fixed line buffer, kept in the
// console history and queued for a writer thread, which prints it and appends it to the log file.
#include "core/log.h"

#include "core/platform/platform.h"
#include "core/spin_lock.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <semaphore>
#include <thread>

namespace Lumbra::Core::Log
{
namespace
{
constexpr const char* labels[] = {"VERBOSE", "INFO   ", "WARNING", "ERROR  ", "DEBUG  ", "CONSOLE"};
constexpr size_t timed_block_capacity = 64;
constexpr size_t path_capacity = 4096;
constexpr size_t title_capacity = 256;
constexpr const char* error_question =
    "An unexpected application error occurred. Please check the application log file for details. Continue?";

struct QueueSlot
{
  std::atomic<u32> busy{0}; // 1 from queuing until the writer has written the line
  u32 length = 0;
  u32 capacity = 0;
  char* text = nullptr; // grown by the producer while the slot is free; never released
};

// Every member is trivially destructible and constant-initialised: the writer thread may still
// be waiting when the process exits without shutdown_log, and logging works before main().
struct State
{
  RecursiveSpinLock lock; // serialises formatting, the history and the producer side of the queue
  bool started = false;
  // After shutdown_log the writer is gone and each caller writes its own line, so messages of
  // the last shutdown steps still reach the file without a thread being started at exit.
  bool synchronous = false;
  std::atomic<int> indentation{0};

  char line[line_capacity] = {};
  HistoryEntry* history = nullptr; // history_slots entries, allocated with the first message
  u64 message_count = 0;           // lines in the history so far
  u64 line_count = 0;              // every line, also those too long for the history

  QueueSlot queue[queue_slots];
  std::atomic<u64> head{0}; // next slot a producer fills
  std::atomic<u64> tail{0}; // next slot the writer writes
  std::atomic<u64> pending{0};
  std::atomic<bool> stop{false};
  std::thread* writer = nullptr;

  std::FILE* file = nullptr;
  u64 file_bytes = 0;
  char path[path_capacity] = {};
  bool held_lines_written = false; // the lines from before the first file are in a file

  char error_title[title_capacity] = {};

  std::atomic<ErrorHandler> error_handler{nullptr};

  i64 timed_block_start_ms[timed_block_capacity] = {};
  size_t timed_block_depth = 0;
};
constinit State state;

// Counts queued lines. It lives outside the state because its constructor is not constexpr.
std::counting_semaphore<queue_slots + 1>& queued_lines() // + 1: the wake-up of shutdown_log
{
  static std::counting_semaphore<queue_slots + 1> semaphore{0};
  return semaphore;
}

template <typename Done> void spin_until(Done done)
{
  // The writer needs a core of its own to make progress; after a short spin give it the CPU.
  for (u32 spins = 0; !done(); ++spins)
  {
    if (spins < 64)
      Platform::cpu_pause();
    else
      std::this_thread::yield();
  }
}

const char* label_of(Kind kind)
{
  const size_t index = static_cast<size_t>(kind);
  return index < std::size(labels) ? labels[index] : "UNKNOWN";
}

void open_file()
{
  state.file = std::fopen(state.path, "ab");
  if (!state.file)
  {
    // The log cannot report its own failure through itself; standard error is all there is.
    std::fprintf(stderr, "Failed to open the log file '%s'; lines go to standard output only.\n", state.path);
    return;
  }
  std::fseek(state.file, 0, SEEK_END);
  const long size = std::ftell(state.file);
  state.file_bytes = size > 0 ? static_cast<u64>(size) : 0;
}

// Only one thread at a time gets here: the writer, or the caller under the lock while the writer
// is idle or gone.
void append_to_file(const char* text, size_t length)
{
  if (!state.file)
    return;
  if (state.file_bytes + length > max_file_bytes)
  {
    // Start over rather than grow without bound: the newest lines matter most after a crash.
    state.file = std::freopen(state.path, "wb", state.file);
    if (state.file)
      state.file = std::freopen(state.path, "ab", state.file);
    state.file_bytes = 0;
    if (!state.file)
      return;
  }
  std::fwrite(text, 1, length, state.file);
  std::fflush(state.file);
  state.file_bytes += length;
}

void write_line(const char* text, size_t length)
{
  std::fwrite(text, 1, length, stdout);
  std::fflush(stdout);
  append_to_file(text, length);
}

// The lines logged before the first file opened, from the history, oldest first. Returns how many
// lines of that time are not in the history (too long for it, or overwritten by newer ones).
u64 write_held_lines()
{
  const u64 count = std::min<u64>(state.message_count, history_slots);
  for (u64 i = state.message_count - count; i < state.message_count; ++i)
  {
    const char* text = state.history[i % history_slots].text;
    append_to_file(text, std::strlen(text));
  }
  return state.line_count - count;
}

void run_writer()
{
  Platform::set_thread_name("Log writer");
  for (;;)
  {
    queued_lines().acquire();
    if (state.stop.load(std::memory_order_acquire))
      return;
    // One writer: the tail is ours alone. The semaphore's release by the producer came after the
    // slot was filled, so its text is complete here.
    const u64 tail = state.tail.load(std::memory_order_relaxed);
    QueueSlot& slot = state.queue[tail % queue_slots];
    write_line(slot.text, slot.length);
    slot.busy.store(0, std::memory_order_release);
    state.tail.store(tail + 1, std::memory_order_release);
    state.pending.fetch_sub(1, std::memory_order_acq_rel);
  }
}

void start()
{
  // Set first: anything below that logs must not start a second writer.
  state.started = true;
  state.history = static_cast<HistoryEntry*>(std::calloc(history_slots, sizeof(HistoryEntry)));
  if (!state.synchronous)
    state.writer = new std::thread(&run_writer);
}

__attribute__((format(printf, 2, 0))) size_t format_line(Kind kind, const char* format, va_list arguments)
{
  char time_text[64] = {};
  const std::time_t now = std::time(nullptr);
  // localtime's shared result is safe here: every caller holds the log lock.
  if (const std::tm* local = std::localtime(&now))
    std::strftime(time_text, sizeof(time_text), "%Y-%m-%d %X", local);

  // One byte stays free for the line feed, so a cut line still ends its line in the file.
  const size_t room = line_capacity - 1;
  const int prefix = std::snprintf(state.line, room, "%s (%s): ", label_of(kind), time_text);
  size_t length = std::min(static_cast<size_t>(std::max(prefix, 0)), room - 1);
  for (int level = state.indentation.load(std::memory_order_relaxed); level > 0 && length < room - 1; --level)
    state.line[length++] = ' ';
  const int message = std::vsnprintf(state.line + length, room - length, format, arguments);
  if (message > 0)
    length += std::min(static_cast<size_t>(message), room - length - 1);
  if (state.line[length - 1] != '\n')
    state.line[length++] = '\n';
  state.line[length] = '\0';
  return length;
}

void remember(Kind kind, size_t length)
{
  ++state.line_count;
  if (!state.history || length >= history_text_capacity)
    return;
  HistoryEntry& entry = state.history[state.message_count % history_slots];
  entry.kind = kind;
  std::memcpy(entry.text, state.line, length + 1);
  ++state.message_count;
}

void enqueue(size_t length)
{
  const u64 head = state.head.load(std::memory_order_relaxed);
  QueueSlot& slot = state.queue[head % queue_slots];
  // A full ring waits for the writer instead of dropping or overwriting a line.
  spin_until([&] { return slot.busy.load(std::memory_order_acquire) == 0; });
  if (slot.capacity < length + 1)
  {
    std::free(slot.text);
    slot.capacity = static_cast<u32>((length + 1 + 127) & ~size_t{127});
    slot.text = static_cast<char*>(std::malloc(slot.capacity));
  }
  std::memcpy(slot.text, state.line, length + 1);
  slot.length = static_cast<u32>(length);
  slot.busy.store(1, std::memory_order_release);
  state.head.store(head + 1, std::memory_order_release);
  state.pending.fetch_add(1, std::memory_order_acq_rel);
  queued_lines().release();
}

void wait_until_written()
{
  spin_until([] { return state.pending.load(std::memory_order_acquire) == 0; });
}

bool ask_to_continue(const char*)
{
  bool asked = false;
  const bool answer = Platform::ask_yes_no(state.error_title, error_question, true, &asked);
  if (asked)
    return answer;
  LB_INFO("Continuing after the error because nobody can answer the question.");
  return true;
}
} // namespace

void print_message(Kind kind, const char* format, ...)
{
  if (!format || !*format)
    return;
  const bool is_error = kind == Kind::Error;
  // The handler runs without the lock (it may log), so it gets its own copy of the line.
  char error_line[line_capacity];
  {
    ScopedSpinLock hold(state.lock);
    if (!state.started)
      start();

    va_list arguments;
    va_start(arguments, format);
    const size_t length = format_line(kind, format, arguments);
    va_end(arguments);

    remember(kind, length);
    if (state.synchronous)
      write_line(state.line, length);
    else
      enqueue(length);
    if (!is_error)
      return;
    wait_until_written();
    std::memcpy(error_line, state.line, length + 1);
  }
  const ErrorHandler handler = state.error_handler.load();
  if (!(handler ? handler : &ask_to_continue)(error_line))
    std::abort();
}

void indent()
{
  state.indentation.fetch_add(1, std::memory_order_relaxed);
}

void unindent()
{
  // An unbalanced unindent stays at the margin instead of eating the next indent.
  int level = state.indentation.load(std::memory_order_relaxed);
  while (level > 0 && !state.indentation.compare_exchange_weak(level, level - 1, std::memory_order_relaxed))
  {
  }
}

void begin_timed_block(const char* title)
{
  ScopedSpinLock hold(state.lock);
  LB_INFO("%s", title ? title : "");
  indent();
  if (state.timed_block_depth < timed_block_capacity)
    state.timed_block_start_ms[state.timed_block_depth] = Platform::now_ns() / 1000000;
  else
    LB_WARNING("Timed blocks nest deeper than %zu levels; this block's time is not measured.",
               timed_block_capacity);
  ++state.timed_block_depth;
}

void end_timed_block()
{
  ScopedSpinLock hold(state.lock);
  if (state.timed_block_depth == 0)
  {
    LB_WARNING("A timed block ended that never began.");
    return;
  }
  --state.timed_block_depth;
  unindent();
  if (state.timed_block_depth < timed_block_capacity)
  {
    const i64 elapsed_ms = Platform::now_ns() / 1000000 - state.timed_block_start_ms[state.timed_block_depth];
    LB_INFO("Finished in %.2f ms...", static_cast<double>(elapsed_ms));
  }
}

size_t get_recent_messages(HistoryEntry* output)
{
  ScopedSpinLock hold(state.lock);
  if (!state.history)
    return 0;
  const u64 count = std::min<u64>(state.message_count, history_slots);
  const u64 first = state.message_count - count;
  for (u64 i = 0; i < count; ++i)
  {
    const HistoryEntry& entry = state.history[(first + i) % history_slots];
    output[i].kind = entry.kind;
    std::strcpy(output[i].text, entry.text);
  }
  return static_cast<size_t>(count);
}

void flush_log()
{
  // Under the lock no thread can queue more, so the wait ends even while others keep logging.
  ScopedSpinLock hold(state.lock);
  wait_until_written();
}

void shutdown_log()
{
  ScopedSpinLock hold(state.lock);
  state.synchronous = true;
  if (!state.writer)
    return;
  // The writer stops only on an empty queue, so nothing queued before shutdown is lost.
  wait_until_written();
  state.stop.store(true, std::memory_order_release);
  queued_lines().release();
  state.writer->join();
  delete state.writer;
  state.writer = nullptr;
}

void open_log_file(const char* path)
{
  ScopedSpinLock hold(state.lock);
  if (!state.started)
    start();
  // The writer touches the file only for queued lines; under the lock nobody queues more, so once
  // the queue is empty the file can change under it.
  wait_until_written();
  if (state.file)
    std::fclose(state.file);
  state.file = nullptr;
  std::snprintf(state.path, sizeof(state.path), "%s", path ? path : "");
  open_file();
  if (!state.file || state.held_lines_written)
    return;
  state.held_lines_written = true;
  if (const u64 missing = write_held_lines())
    LB_WARNING("%llu earlier lines of this run went to standard output only.",
               static_cast<unsigned long long>(missing));
}

const char* log_file_path()
{
  return state.path;
}

void set_error_title(const char* title)
{
  ScopedSpinLock hold(state.lock);
  std::snprintf(state.error_title, sizeof(state.error_title), "%s", title ? title : "");
}

void set_error_handler(ErrorHandler handler)
{
  state.error_handler.store(handler);
}
} // namespace Lumbra::Core::Log
