// The engine log: one formatter for every message (severity label, local time, indentation),
// the console history, and a writer thread that prints each line and appends it to the log file
// once start-up has named it ("application.log" in the per-user folder). ERROR lines wait until
// the log is written and then ask whether to continue. The log knows nothing of the settings or
// the application metadata: start-up hands it the file and the question's title.
#pragma once
#include "core/types.h"

namespace Lumbra::Core::Log
{
enum class Kind : u8
{
  Verbose = 0,
  Info = 1,
  Warning = 2,
  Error = 3,
  Debug = 4,
  Console = 5,
};

constexpr size_t line_capacity = 4096; // bytes of one formatted line, terminator included
constexpr size_t history_slots = 4096; // console history
constexpr size_t history_text_capacity = 1024;
constexpr size_t queue_slots = 4096; // writer queue
constexpr u64 max_file_bytes = 16u * 1024u * 1024u;

void print_message(Kind kind, const char* format, ...) __attribute__((format(printf, 2, 3)));
void indent();
void unindent();

// Logs the title at INFO, indents, and remembers the time; the end logs "Finished in %.2f ms...".
void begin_timed_block(const char* title);
void end_timed_block();

struct HistoryEntry
{
  Kind kind;
  char text[history_text_capacity];
};
// Copies min(message count, history_slots) entries, oldest first; returns how many.
size_t get_recent_messages(HistoryEntry* output);

// Blocks until every line queued so far is printed and in the file.
void flush_log();
// Stops and joins the writer thread after it has written everything queued. Messages after
// this are written by the calling thread itself, so the last steps of shutdown still reach the file.
void shutdown_log();
// Appends to `path` from now on, creating the file when missing. The first file opened also
// receives the lines logged before it (held in the console history), so the early start-up lines
// land in the application's own folder; until then lines go to standard output only. Opening a
// file that cannot be opened says so on standard error and leaves the log without a file.
void open_log_file(const char* path);
// The file the writer appends to ("" before open_log_file).
const char* log_file_path();
// The title of the question an ERROR line asks (the window title once it is known).
void set_error_title(const char* title);

// What happens after an ERROR line is on disk. The handler returns true to continue; false
// aborts the process. The default asks in a message box when someone can answer, and otherwise
// logs that it continues. Tests install a handler that fails the test.
using ErrorHandler = bool (*)(const char* message_line);
void set_error_handler(ErrorHandler handler); // nullptr restores the default
} // namespace Lumbra::Core::Log

// Short forms used across the engine.
#define LB_INFO(...) ::Lumbra::Core::Log::print_message(::Lumbra::Core::Log::Kind::Info, __VA_ARGS__)
#define LB_WARNING(...) ::Lumbra::Core::Log::print_message(::Lumbra::Core::Log::Kind::Warning, __VA_ARGS__)
#define LB_ERROR(...) ::Lumbra::Core::Log::print_message(::Lumbra::Core::Log::Kind::Error, __VA_ARGS__)
#define LB_VERBOSE(...) ::Lumbra::Core::Log::print_message(::Lumbra::Core::Log::Kind::Verbose, __VA_ARGS__)
#define LB_DEBUG(...) ::Lumbra::Core::Log::print_message(::Lumbra::Core::Log::Kind::Debug, __VA_ARGS__)
#define LB_CONSOLE(...) ::Lumbra::Core::Log::print_message(::Lumbra::Core::Log::Kind::Console, __VA_ARGS__)
