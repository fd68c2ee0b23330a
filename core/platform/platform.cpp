// Linux implementation of the operating-system layer.
#include "core/platform/platform.h"

#include <SDL.h>

#include <cerrno>
#include <chrono>
#include <cpuid.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace Lumbra::Core::Platform
{
size_t page_size()
{
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

void* reserve_and_commit(size_t bytes)
{
  void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return base == MAP_FAILED ? nullptr : base;
}

void release(void* base, size_t bytes)
{
  if (base)
    munmap(base, bytes);
}

i64 now_ns()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void sleep_ms(u32 ms)
{
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void cpu_pause()
{
  __builtin_ia32_pause();
}

CpuidRegisters cpuid(u32 leaf, u32 subleaf)
{
  CpuidRegisters r{};
  __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
  return r;
}

void raise_thread_priority()
{
  // Normal (SCHED_OTHER) threads are ranked by their nice value; lowering it needs privileges,
  // so an unprivileged process keeps its priority and goes on.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -5);
}

void set_thread_name(const char* name)
{
  char cut[16] = {};
  std::strncpy(cut, name, sizeof(cut) - 1);
  pthread_setname_np(pthread_self(), cut);
}

namespace
{
CrashHandler crash_handler = nullptr;
constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

void on_fatal_signal(int signal_number)
{
  // Back to the default first: a second fault inside the handler, or the abort that a "no" answer
  // raises, then ends the process instead of recursing.
  for (int fatal : fatal_signals)
    std::signal(fatal, SIG_DFL);
  if (crash_handler)
    crash_handler();
  std::raise(signal_number);
}
} // namespace

void install_crash_handler(CrashHandler handler)
{
  crash_handler = handler;
  for (int fatal : fatal_signals)
    std::signal(fatal, on_fatal_signal);
}

LibraryHandle open_library(const char* path)
{
  return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

void* find_symbol(LibraryHandle library, const char* symbol)
{
  return library ? dlsym(library, symbol) : nullptr;
}

void close_library(LibraryHandle library)
{
  if (library)
    dlclose(library);
}

std::string last_library_error()
{
  const char* error = dlerror();
  return error ? error : "";
}

bool library_is_mapped(const char* path)
{
  LibraryHandle still = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (!still)
    return false;
  dlclose(still); // the look-up itself took a reference
  return true;
}

bool library_contains(LibraryHandle library, const void* address)
{
  Dl_info info{};
  if (!library || !address || dladdr(address, &info) == 0 || !info.dli_fname)
    return false;
  LibraryHandle owner = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  if (!owner)
    return false;
  dlclose(owner);
  return owner == library;
}

namespace
{
std::string with_slash(std::string path)
{
  if (path.empty() || path.back() != '/')
    path += '/';
  return path;
}

bool is_folder(const std::string& path)
{
  struct stat info
  {
  };
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}
} // namespace

std::string documents_folder()
{
  if (const char* xdg = std::getenv("XDG_DOCUMENTS_DIR"); xdg && *xdg)
    return with_slash(xdg);
  const char* home = std::getenv("HOME");
  if (!home || !*home)
    return with_slash(std::filesystem::temp_directory_path().string());
  const std::string documents = with_slash(home) + "Documents";
  return is_folder(documents) ? with_slash(documents) : with_slash(home);
}

std::string executable_folder()
{
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string("./") : with_slash(exe.parent_path().string());
}

bool create_folder(const std::string& path)
{
  std::error_code error;
  std::filesystem::create_directories(path, error);
  return is_folder(path);
}

bool file_exists(const std::string& path)
{
  struct stat info
  {
  };
  return stat(path.c_str(), &info) == 0;
}

bool change_directory(const std::string& path)
{
  return chdir(path.c_str()) == 0;
}

bool has_display()
{
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 && *x11) || (wayland && *wayland);
}

bool stdin_is_terminal()
{
  return isatty(STDIN_FILENO) == 1;
}

bool ask_yes_no(const char* title, const char* text, bool default_answer, bool* asked)
{
  if (asked)
    *asked = false;
  if (!has_display() || !stdin_is_terminal())
    return default_answer;

  const SDL_MessageBoxButtonData buttons[] = {
      {SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT, 1, "Yes"},
      {SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, 0, "No"},
  };
  const SDL_MessageBoxData box = {SDL_MESSAGEBOX_ERROR, nullptr, title, text, 2, buttons, nullptr};
  int pressed = -1;
  if (SDL_ShowMessageBox(&box, &pressed) != 0 || pressed < 0)
    return default_answer;
  if (asked)
    *asked = true;
  return pressed == 1;
}
} // namespace Lumbra::Core::Platform

namespace Lumbra::Core::Platform
{
// A Linux thread inherits its creator's nice value, and the main thread raised its own, so a
// worker steps back to 0 itself. Raising a nice value is always allowed; an unprivileged niced
// process cannot go back to 0 and keeps what it has.
void set_normal_thread_priority()
{
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 0);
}

void set_lowest_thread_priority()
{
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
}
} // namespace Lumbra::Core::Platform
