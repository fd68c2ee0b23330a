// The operating-system layer: virtual memory, clocks, CPUID, threads, fatal signals,
// dynamic libraries, the per-user documents folder, files and folders, and the yes/no question.
// Nothing outside core/platform/ includes system headers; everything goes through here.
#pragma once
#include "core/types.h"

#include <string>

namespace Lumbra::Core::Platform
{
// Virtual memory
size_t page_size();
void* reserve_and_commit(size_t bytes); // read-write, zeroed; nullptr when the system refuses
void release(void* base, size_t bytes);

// Time
i64 now_ns();          // monotonic nanoseconds
void sleep_ms(u32 ms); // lets other threads run for at least this long
void cpu_pause();      // the spin-wait hint

// Processor
struct CpuidRegisters
{
  u32 eax, ebx, ecx, edx;
};
CpuidRegisters cpuid(u32 leaf, u32 subleaf = 0);

// Threads
void raise_thread_priority();           // highest normal priority the process may take
void set_thread_name(const char* name); // shown in debuggers and `top -H`; cut to 15 characters

// Fatal signals (segmentation fault, bus error, illegal instruction, arithmetic error, abort):
// the handler runs once, then the default action ends the process.
using CrashHandler = void (*)();
void install_crash_handler(CrashHandler handler);

// Dynamic libraries
using LibraryHandle = void*;
LibraryHandle open_library(const char* path); // nullptr on failure; see last_library_error
void* find_symbol(LibraryHandle library, const char* symbol);
void close_library(LibraryHandle library);
std::string last_library_error();
// True while a library opened from `path` is still mapped into the process (dlclose may leave it).
bool library_is_mapped(const char* path);
// True when `address` lies in the image of `library` (code or static data).
bool library_contains(LibraryHandle library, const void* address);

// Folders and files. Paths use '/'; folder paths returned here end in '/'.
std::string documents_folder(); // $XDG_DOCUMENTS_DIR, else ~/Documents, else $HOME
std::string executable_folder();
bool create_folder(const std::string& path); // creates missing parents too; an existing folder is fine
bool file_exists(const std::string& path);
bool change_directory(const std::string& path);

// Interaction
bool has_display(); // a window system is reachable
bool stdin_is_terminal();
// Asks a blocking yes/no question in a message box. Returns `default_answer` without asking
// when nobody can answer (no display, or standard input is not a terminal).
bool ask_yes_no(const char* title, const char* text, bool default_answer, bool* asked = nullptr);
} // namespace Lumbra::Core::Platform

// Worker threads: "Main" pool workers run at normal priority, "Background" workers at the lowest.
namespace Lumbra::Core::Platform
{
void set_normal_thread_priority(); // what a new thread gets when its creator raised nothing
void set_lowest_thread_priority();
} // namespace Lumbra::Core::Platform
