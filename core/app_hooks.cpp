// The application hooks and the loop's requests.
#include "core/app_hooks.h"

namespace Lumbra::Core
{
namespace
{
// One record at namespace scope holds the hooks and both requests for every function below;
// nothing here clears the quit request once raised.
struct State
{
  AppHooks hooks{};
  bool quit_requested = false;
  bool free_cursor_requested = false;
} state;
} // namespace

AppHooks& app_hooks()
{
  return state.hooks;
}

void request_quit()
{
  state.quit_requested = true;
}
bool quit_requested()
{
  return state.quit_requested;
}

void request_free_cursor()
{
  state.free_cursor_requested = true;
}
bool take_free_cursor_request()
{
  // Reading clears the flag, so each request is seen by one take only.
  const bool requested = state.free_cursor_requested;
  state.free_cursor_requested = false;
  return requested;
}
} // namespace Lumbra::Core
