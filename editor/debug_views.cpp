// The debug views. User views are looked up in the registry every time: plugins come and go while
// the editor runs, and the index follows the list as it stands.
#include "editor/debug_views.h"

#include "api/lumbra_api.h"
#include "core/audio/sound_analysis.h"
#include "core/audio/sound_system.h"
#include "core/plugins/api_registry.h"
#include "renderer/src/render_pass_imgui.h"
#include "renderer/src/resources_image.h"

#include <imgui.h>

#include <algorithm>

namespace Lumbra::Editor::DebugViews
{
namespace
{
using Core::Name;

// A built-in view is drawn either by its own function or as a renderer image. `draw` decides
// which, and an image view leaves it null.
struct BuiltinView
{
  const char* name;
  const char* image;        // drawn as it is through the interface pass
  void (*draw)() = nullptr; // views of their own instead of an image
};

// The mixer: the newest master block's waveform, the spectrum bins, the master switches and the
// mixer thread.
void draw_audio()
{
  namespace Audio = Core::Audio;
  // When this returns null the waveform plot is left out, while the spectrum, the statistics line
  // and the controls still draw.
  const float* block = Audio::waveform_block(0);
  if (block)
  {
    // The left channel of the interleaved block.
    static float left[Audio::Mixer::block_frames];
    // The buffer is static so it holds block_frames values without a new allocation each frame.
    // Frame i of the left channel sits at block[i * 2], so frame 3 is element 6.
    for (u32 i = 0; i < Audio::Mixer::block_frames; ++i)
      left[i] = block[i * 2];
    ImGui::PlotLines("Waveform", left, int(Audio::Mixer::block_frames), 0, nullptr, -1.0f, 1.0f,
                     ImVec2(0.0f, 80.0f));
  }
  ImGui::PlotHistogram("Spectrum", Audio::smoothed_spectrum_bins(), int(Audio::spectrum_bins), 0, nullptr,
                       0.0f, 1.0f, ImVec2(0.0f, 80.0f));
  ImGui::TextUnformatted(Audio::format_statistics_line().c_str());
  // The checkboxes and sliders write straight into the mixer's settings through this reference, so
  // a change takes effect without a separate apply step.
  Audio::Mixer::MixerSettings& settings = Audio::Mixer::settings();
  ImGui::Checkbox("Effects", &settings.effects);
  ImGui::SameLine();
  ImGui::Checkbox("Soft Clipping", &settings.soft_clipping);
  ImGui::SameLine();
  ImGui::Checkbox("Headroom", &settings.headroom);
  ImGui::SameLine();
  ImGui::Checkbox("Tone Generator", &settings.tone_generator);
  if (settings.tone_generator)
  {
    ImGui::SliderFloat("Tone Frequency", &settings.tone_frequency, 20.0f, 20000.0f, "%.0f Hz",
                       ImGuiSliderFlags_Logarithmic);
    ImGui::SliderFloat("Tone Amplitude", &settings.tone_amplitude, 0.0f, 1.0f);
  }
  // The state is read once before the button, so the label shown and the action taken on a click
  // agree within the frame.
  const bool running = Audio::mixer_thread_running();
  if (ImGui::Button(running ? "Stop Mixer" : "Start Mixer"))
  {
    if (running)
      Audio::stop_mixer_thread();
    else
      Audio::start_mixer_thread();
  }
}

// Views are numbered from 1 in this order: index 1 is "G-Buffer Normals" and index builtin_count
// is "Audio". User views follow from builtin_count + 1.
const BuiltinView builtin_views[] = {
    {"G-Buffer Normals", "GBufferNormal"},
    {"G-Buffer Albedo", "GBufferAlbedo"},
    {"Audio", nullptr, &draw_audio},
};
constexpr u32 builtin_count = u32(std::size(builtin_views));

struct State
{
  // 0 means no view; any other value is a 1-based position in the built-in views followed by the
  // user views.
  u32 index = 0;
} state;

// The user view at `position` (0-based) in registration order, nullptr past the end.
const lb_user_debug_view_i* user_view(u32 position)
{
  // The registry is walked to the end even after a match, so each call costs one full pass. With
  // three user views, position 1 yields the second one visited.
  const lb_user_debug_view_i* found = nullptr;
  u32 at = 0;
  Core::ApiRegistry::for_each<lb_user_debug_view_i>("lb_user_debug_view_i",
                                                    [&](const lb_user_debug_view_i& view)
                                                    {
                                                      if (at++ == position)
                                                        found = &view;
                                                    });
  return found;
}

u32 user_view_count()
{
  u32 count = 0;
  // Counted afresh on every call, so a plugin added or removed since the last frame changes the
  // result at once.
  Core::ApiRegistry::for_each<lb_user_debug_view_i>("lb_user_debug_view_i",
                                                    [&](const lb_user_debug_view_i&) { ++count; });
  return count;
}

// The image fills the window's width at its own aspect ratio.
void draw_image(const BuiltinView& view)
{
  // Both renderer modules must be initialized before an image can be looked up and turned into an
  // interface texture.
  if (!Renderer::ResourcesImage::is_initialized() || !Renderer::RenderPassImGui::is_initialized())
  {
    ImGui::TextDisabled("The renderer is not running.");
    return;
  }
  const Core::Ref image = Renderer::ResourcesImage::find(Name(view.image));
  // An invalid image reference and a texture id of 0 end in the same message.
  const u64 texture = image.valid() ? Renderer::RenderPassImGui::texture_id(image) : 0;
  if (texture == 0)
  {
    ImGui::TextDisabled("The image '%s' does not exist.", view.image);
    return;
  }
  const glm::uvec3 extent = Renderer::ResourcesImage::get_extent(image);
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  // The height follows the aspect ratio: a 1920 by 1080 image in a 480-pixel-wide region is drawn
  // 270 high. A zero-width extent falls back to a square, and the width is at least 1.
  const float height = extent.x > 0 ? width * float(extent.y) / float(extent.x) : width;
  ImGui::Image(reinterpret_cast<ImTextureID>(uintptr_t(texture)), ImVec2(width, height));
}

void draw_view(u32 index)
{
  // Expects an index of at least 1; draw returns before calling this when the index is 0. Indexes
  // up to builtin_count pick the built-in view at index - 1, larger ones the user view at index -
  // builtin_count - 1. With three built-ins, index 5 is the second user view.
  if (index <= builtin_count)
  {
    if (builtin_views[index - 1].draw)
      builtin_views[index - 1].draw();
    else
      draw_image(builtin_views[index - 1]);
    return;
  }
  // A user view that has vanished, or has no draw callback, leaves the window showing just its
  // name.
  const lb_user_debug_view_i* view = user_view(index - builtin_count - 1);
  if (view && view->draw)
    view->draw();
}
} // namespace

u32 view_count()
{
  return builtin_count + user_view_count();
}

std::string view_name(u32 index)
{
  if (index == 0)
    return "";
  if (index <= builtin_count)
    return builtin_views[index - 1].name;
  const lb_user_debug_view_i* view = user_view(index - builtin_count - 1);
  if (!view)
    return "";
  const char* name = view->get_name ? view->get_name() : nullptr;
  // A null or empty name from a plugin becomes "Unnamed Debug View" so the title and the menu
  // entry keep a visible label.
  return name && *name ? name : "Unnamed Debug View";
}

u32 get_index()
{
  return state.index;
}

void set_index(u32 index)
{
  // An index equal to view_count is still valid, because counting starts at 1.
  state.index = index <= view_count() ? index : 0;
}

void cycle()
{
  // With three built-in views and no plugins the index runs 1, 2, 3, 0, 1; the + 1 makes room for
  // "none".
  state.index = (state.index + 1) % (view_count() + 1);
}

void draw(bool editing)
{
  // A plugin that went away takes its view along.
  if (state.index > view_count())
    state.index = 0;
  if (state.index == 0)
    return;
  ImGui::SetNextWindowSize(ImVec2(480.0f, 320.0f), ImGuiCond_FirstUseEver);
  // The close button clears `open`, and the index is reset to none only after End so the Begin/End
  // pair stays balanced.
  bool open = true;
  if (ImGui::Begin(editing ? "Editing Debug View" : "Debug View", &open))
  {
    ImGui::TextUnformatted(view_name(state.index).c_str());
    ImGui::Separator();
    draw_view(state.index);
  }
  ImGui::End();
  if (!open)
    state.index = 0;
}

void draw_menu_entries()
{
  if (ImGui::MenuItem("None", nullptr, state.index == 0))
    state.index = 0;
  const u32 count = view_count();
  for (u32 index = 1; index <= count; ++index)
  {
    // Pushing the index as ID keeps two user views with the same name from sharing one menu item
    // ID.
    ImGui::PushID(int(index));
    if (ImGui::MenuItem(view_name(index).c_str(), nullptr, state.index == index))
      state.index = index;
    ImGui::PopID();
  }
}
} // namespace Lumbra::Editor::DebugViews
