// Checking "config/renderer_config.json" into a RendererConfig: member types and lengths, the
// condition stack, image declarations, pass descriptions, and the barrier tables.
#include "renderer/src/renderer_config.h"

#include "core/json_file.h"
#include "core/log.h"
#include "core/settings.h"
#include "renderer/src/samplers.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace Lumbra::Renderer
{
namespace
{
using Core::JsonValue;

// Module-wide memory of the last configuration that both parsed and built, used by
// load_config_with_fallback when a later load fails.
struct State
{
  // Kept apart from last_good so that an empty RendererConfig is never mistaken for a saved one;
  // forget_last_good_config clears both.
  bool has_last_good = false;
  RendererConfig last_good;
} state;

using Core::Name;

// The index of each name equals the Vulkan value of that layout, from VK_IMAGE_LAYOUT_UNDEFINED
// (0) to VK_IMAGE_LAYOUT_PREINITIALIZED (8); image_layout_from_name, image_layout_name,
// is_valid_barrier_target and barrier_masks rely on this order and on the count of 9.
const char* const layout_names[] = {
    "Undefined",      "General",     "ColorAttachment", "DepthStencilAttachment", "DepthStencilReadOnly",
    "ShaderReadOnly", "TransferSrc", "TransferDst",     "Preinitialized"};

// Collects the first failure; every checker returns false once one was recorded.
struct Checker
{
  // Refers to the caller's string, so the message written by fail is what parse_renderer_config's
  // caller reads back.
  std::string& error;
  // Always returns false so that every check can end with `return check.fail(...)`; the printf
  // format attribute lets the compiler match the arguments to the format string.
  [[gnu::format(printf, 2, 3)]] bool fail(const char* format, ...)
  {
    char buffer[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(buffer, sizeof(buffer), format, arguments);
    va_end(arguments);
    // The message is formatted into a fixed 512-byte buffer, so a longer message is cut short
    // rather than overflowing.
    error = buffer;
    return false;
  }
};

// Leaves `out` unchanged on failure; `what` names the value in the message.
bool read_name(Checker& check, const JsonValue& value, const char* what, Name& out)
{
  if (!value.IsString())
    return check.fail("%s must be a string", what);
  // The length is checked before a Name is built, so an overlong string never becomes a Name.
  if (value.GetStringLength() > ConfigLimits::max_name_length)
    return check.fail("%s is longer than 255 characters", what);
  out = Name(value.GetString());
  return true;
}

// Optional member of a given JSON type; a present member of another type is an error.
const JsonValue* member(const JsonValue& object, const char* key)
{
  // Returns null for an absent key; callers treat that as "use the default".
  const auto found = object.FindMember(key);
  return found == object.MemberEnd() ? nullptr : &found->value;
}

// An absent key leaves `out` at whatever default the caller's struct already holds, so fields keep
// their initialisers unless the file sets them.
bool optional_bool(Checker& check, const JsonValue& object, const char* key, bool& out)
{
  const JsonValue* value = member(object, key);
  if (!value)
    return true;
  if (!value->IsBool())
    return check.fail("'%s' must be a boolean", key);
  out = value->GetBool();
  return true;
}

// The key is quoted into a 96-byte label, so an error reads, for example, "'name' must be a
// string".
bool optional_name(Checker& check, const JsonValue& object, const char* key, Name& out)
{
  const JsonValue* value = member(object, key);
  if (!value)
    return true;
  char what[96];
  std::snprintf(what, sizeof(what), "'%s'", key);
  return read_name(check, *value, what, out);
}

// On success `out` is null when the key is absent, so callers must test both the return value and
// the pointer.
bool optional_array(Checker& check, const JsonValue& object, const char* key, u32 limit,
                    const JsonValue*& out)
{
  out = member(object, key);
  if (!out)
    return true;
  if (!out->IsArray())
    return check.fail("'%s' must be an array", key);
  // The limit is printed through a separate buffer because fail takes a single format string. With
  // a limit of 8 and a nine-entry array, the message ends with "has more than 8 entries".
  if (out->Size() > limit)
  {
    char count[16];
    std::snprintf(count, sizeof(count), "%u", limit);
    return check.fail("'%s' has more than %s entries", key, count);
  }
  return true;
}

// Appends to `out` without clearing it, and stops at the first entry that is not a valid name
// string.
bool name_list(Checker& check, const JsonValue& object, const char* key, Core::Array<Name>& out)
{
  const JsonValue* list = nullptr;
  if (!optional_array(check, object, key, ConfigLimits::max_list_entries, list))
    return false;
  if (!list)
    return true;
  for (const JsonValue& entry : list->GetArray())
  {
    Name name;
    if (!read_name(check, entry, key, name))
      return false;
    out.push_back(name);
  }
  return true;
}

RenderSize render_size_of(const char* text)
{
  return render_size_from_name(Name(text));
}

// Only "Vertex" and "Compute" get their own codes; any other text, including a misspelling, gives
// 1 without an error.
u8 stage_from_name(const char* text)
{
  if (std::strcmp(text, "Vertex") == 0)
    return 0;
  if (std::strcmp(text, "Compute") == 0)
    return 3;
  return 1;
}

// A missing value, a non-string or an unknown name all give VK_IMAGE_LAYOUT_GENERAL, so a barrier
// with no layouts given moves General to General.
VkImageLayout layout_or_general(const JsonValue* value)
{
  VkImageLayout layout = VK_IMAGE_LAYOUT_GENERAL;
  if (value && value->IsString() && !image_layout_from_name(value->GetString(), layout))
    layout = VK_IMAGE_LAYOUT_GENERAL;
  return layout;
}

// Checks members in a fixed order (name, renderSize, storage, mipLevels, initialLayout,
// imageFormat) and stops at the first bad one; absent members keep the ImageDeclaration defaults.
bool parse_image(Checker& check, const JsonValue& object, ImageDeclaration& image)
{
  if (!object.IsObject())
    return check.fail("every entry of 'images' must be an object");
  const JsonValue* name = member(object, "name");
  if (!name)
    return check.fail("an image has no 'name'");
  if (!read_name(check, *name, "the image 'name'", image.name))
    return false;
  // The raw string is kept only for messages; read_name has already proved it is a string.
  const char* image_name = name->GetString();
  // Names of the form "Backbuffer" plus digits belong to the swapchain images, so a declared image
  // may not take one.
  if (is_backbuffer_name(image_name))
    return check.fail("image '%s' uses the swapchain's name", image_name);

  if (const JsonValue* size = member(object, "renderSize"))
  {
    // A string is looked up as a named render size with no error for unknown names. An array sets
    // an explicit extent: [1920, 1080] gives extent 1920×1080, and a third number sets the depth.
    if (size->IsString())
      image.render_size = render_size_of(size->GetString());
    else if (size->IsArray() && (size->Size() == 2 || size->Size() == 3))
    {
      // Set before the dimensions are checked. A bad dimension fails the whole parse, so a
      // half-filled extent is never used.
      image.explicit_extent = true;
      for (u32 i = 0; i < size->Size(); ++i)
      {
        const JsonValue& dimension = (*size)[i];
        // Only the third entry is checked against the depth limit; the first two share the extent
        // limit.
        const u32 limit = i == 2 ? ConfigLimits::max_depth : ConfigLimits::max_extent;
        if (!dimension.IsUint() || dimension.GetUint() == 0 || dimension.GetUint() > limit)
          return check.fail("image '%s' has a 'renderSize' dimension outside 1 to %s", image_name,
                            i == 2 ? "2048" : "16384");
        image.extent[i] = dimension.GetUint();
      }
    }
    else
      return check.fail("image '%s' needs a 'renderSize' name or 2 or 3 numbers", image_name);
  }
  if (!optional_bool(check, object, "storage", image.storage))
    return false;
  if (const JsonValue* mips = member(object, "mipLevels"))
  {
    // Zero is rejected along with values above the maximum, so an image always has at least one
    // mip level.
    if (!mips->IsUint() || mips->GetUint() == 0 || mips->GetUint() > ConfigLimits::max_mip_levels)
      return check.fail("image '%s' has 'mipLevels' outside 1 to 15", image_name);
    image.mip_levels = mips->GetUint();
  }
  if (const JsonValue* layout = member(object, "initialLayout"))
  {
    if (!layout->IsString())
      return check.fail("image '%s' has a non-string 'initialLayout'", image_name);
    // An unknown layout name becomes General here and then passes the next check. Only "Undefined"
    // and "Preinitialized" are rejected.
    image.initial_layout = layout_or_general(layout);
    if (!is_valid_barrier_target(image.initial_layout))
      return check.fail("image '%s' cannot be moved to layout '%s'", image_name, layout->GetString());
  }
  // "Depth" only sets the depth flag and leaves the format at its default. An unknown format name
  // silently becomes B8G8R8A8UNorm.
  if (const JsonValue* format = member(object, "imageFormat"))
  {
    if (!format->IsString())
      return check.fail("image '%s' has a non-string 'imageFormat'", image_name);
    if (std::strcmp(format->GetString(), "Depth") == 0)
      image.depth = true;
    else if (!format_from_name(format->GetString(), image.format))
      image.format = Format::B8G8R8A8UNorm;
    else if (is_depth(image.format))
      image.depth = false; // an explicit depth format is honoured as written
  }
  return true;
}

// An output is [image] or [image, operation]. With a single entry, the PassOutput keeps its
// default operation.
bool parse_output(Checker& check, const JsonValue& value, const char* pass, PassOutput& output)
{
  if (!value.IsArray() || value.Empty() || value.Size() > 2)
    return check.fail("pass '%s': every output must be an array of an image name and an optional operation",
                      pass);
  if (!read_name(check, value[0], "an output image", output.image))
    return false;
  if (value.Size() == 1)
    return true;
  const JsonValue& operation = value[1];
  // One to four numbers clear the output. Only those indices are written, so ["HDR", [1]] sets
  // clear_value[0] to 1 and leaves the other three at their defaults.
  if (operation.IsArray())
  {
    if (operation.Empty() || operation.Size() > 4)
      return check.fail("pass '%s': output '%s' needs 1 to 4 clear values", pass, value[0].GetString());
    for (u32 i = 0; i < operation.Size(); ++i)
    {
      if (!operation[i].IsNumber())
        return check.fail("pass '%s': output '%s' has a clear value that is not a number", pass,
                          value[0].GetString());
      // Any JSON number, integer or not, is read as a double and then narrowed to float.
      output.clear_value[i] = float(operation[i].GetDouble());
    }
    output.operation = OutputOperation::clear;
    return true;
  }
  // "ClearFromPostEffect" is also a clear, with a flag set. The two "DontCare" names select their
  // own operations, and any other string is an error.
  if (!operation.IsString())
    return check.fail("pass '%s': output '%s' has an operation that is neither clear values nor a name", pass,
                      value[0].GetString());
  const char* text = operation.GetString();
  if (std::strcmp(text, "ClearFromPostEffect") == 0)
  {
    output.operation = OutputOperation::clear;
    output.clear_from_post_effect = true;
  }
  else if (std::strcmp(text, "LoadDontCare") == 0)
    output.operation = OutputOperation::load_dont_care;
  else if (std::strcmp(text, "StoreDontCare") == 0)
    output.operation = OutputOperation::store_dont_care;
  else
    return check.fail("pass '%s': unknown output operation '%s'", pass, text);
  return true;
}

// The kind word fixes the length: an image input has 5 or 6 elements and a buffer input exactly 4.
// ["Buffer", "Lights", "lights", "Fragment"] passes, and the same array with "Image" fails.
bool parse_input(Checker& check, const JsonValue& value, const char* pass, PassInput& input)
{
  if (!value.IsArray() || value.Size() < 4 || !value[0].IsString())
    return check.fail("pass '%s': every input must be an array starting with \"Image\" or \"Buffer\"", pass);
  const bool image = std::strcmp(value[0].GetString(), "Image") == 0;
  const bool buffer = std::strcmp(value[0].GetString(), "Buffer") == 0;
  // Any first string other than "Image" or "Buffer" leaves both flags false, so it fails here too.
  if (!(image && (value.Size() == 5 || value.Size() == 6)) && !(buffer && value.Size() == 4))
    return check.fail(
        "pass '%s': inputs are [\"Image\", image, binding, stage, sampler, optional integer] or "
        "[\"Buffer\", buffer, binding, stage]",
        pass);
  input.kind = image ? PassInputKind::Image : PassInputKind::Buffer;
  if (!read_name(check, value[1], "an input resource", input.resource) ||
      !read_name(check, value[2], "an input binding", input.binding))
    return false;
  if (!value[3].IsString())
    return check.fail("pass '%s': an input stage must be a string", pass);
  input.stage = stage_from_name(value[3].GetString());
  if (!image)
    return true;
  if (!value[4].IsString())
    return check.fail("pass '%s': an input sampler must be a string", pass);
  // The sampler starts as LinearClamp before the name lookup. The lookup's result is not tested,
  // so a step is never rejected because of its sampler name.
  Samplers::SamplerIndex sampler = Samplers::SamplerIndex::LinearClamp;
  Samplers::sampler_from_name(value[4].GetString(), sampler);
  input.sampler = u32(sampler);
  // The optional sixth element must be an integer. has_extra records that it was given, since 0 is
  // also a valid value.
  if (value.Size() == 6)
  {
    if (!value[5].IsInt())
      return check.fail("pass '%s': the last element of an image input must be an integer", pass);
    input.has_extra = true;
    input.extra = value[5].GetInt();
  }
  return true;
}

// Fields shared by all generic passes (name, active, viewport, outputs) are read first. Fullscreen
// and Mesh passes then read their own members, and Clear passes read nothing more.
bool parse_generic_pass(Checker& check, const JsonValue& object, GenericPassType type, Name type_name,
                        GenericPassDescription& pass)
{
  pass.type = type;
  pass.type_name = type_name;
  if (!optional_name(check, object, "name", pass.name) ||
      !optional_bool(check, object, "active", pass.active))
    return false;
  // The label for messages is taken from the JSON only once the name has been read, because a pass
  // may have no name.
  const char* pass_name = pass.name.valid() ? member(object, "name")->GetString() : "(unnamed)";
  if (const JsonValue* viewport = member(object, "viewportRenderSize"))
  {
    if (!viewport->IsString())
      return check.fail("pass '%s': 'viewportRenderSize' must be a render size name", pass_name);
    pass.viewport = render_size_of(viewport->GetString());
  }
  const JsonValue* outputs = nullptr;
  if (!optional_array(check, object, "outputs", ConfigLimits::max_outputs, outputs))
    return false;
  if (outputs)
  {
    for (const JsonValue& entry : outputs->GetArray())
    {
      PassOutput output;
      if (!parse_output(check, entry, pass_name, output))
        return false;
      pass.outputs.push_back(output);
    }
  }

  if (type == GenericPassType::Fullscreen)
  {
    if (!optional_bool(check, object, "alphaBlend", pass.alpha_blend))
      return false;
    // The default vertex program is set before the optional read, so a "vertexGpuProgram" in the
    // file replaces it.
    pass.vertex_program = Name("fullscreen_triangle.vert");
    if (!optional_name(check, object, "vertexGpuProgram", pass.vertex_program) ||
        !optional_name(check, object, "fragmentGpuProgram", pass.fragment_program) ||
        !optional_name(check, object, "perInstanceDataBufferName", pass.per_instance_buffer) ||
        !optional_name(check, object, "perInstanceDataVertexBufferName", pass.per_instance_vertex_buffer))
      return false;
    // A fullscreen pass is rejected without a fragment program or without an output, because it
    // would have nothing to run or nowhere to draw.
    if (!pass.fragment_program.valid())
      return check.fail("fullscreen pass '%s' has no 'fragmentGpuProgram'", pass_name);
    if (pass.outputs.empty())
      return check.fail("fullscreen pass '%s' has no outputs to draw into", pass_name);
    const JsonValue* inputs = nullptr;
    if (!optional_array(check, object, "inputs", ConfigLimits::max_inputs, inputs))
      return false;
    if (inputs)
    {
      for (const JsonValue& entry : inputs->GetArray())
      {
        PassInput input;
        if (!parse_input(check, entry, pass_name, input))
          return false;
        pass.inputs.push_back(input);
      }
    }
  }
  else if (type == GenericPassType::Mesh)
  {
    // A Mesh pass may list material passes. "BackToFront" gives render_order 1, and any other
    // string gives 0.
    if (!name_list(check, object, "materialPasses", pass.material_passes))
      return false;
    if (const JsonValue* order = member(object, "renderOrder"))
    {
      if (!order->IsString())
        return check.fail("pass '%s': 'renderOrder' must be \"FrontToBack\" or \"BackToFront\"", pass_name);
      pass.render_order = std::strcmp(order->GetString(), "BackToFront") == 0 ? 1 : 0;
    }
    if (!optional_bool(check, object, "writesOcclusion", pass.writes_occlusion) ||
        !optional_bool(check, object, "readsOcclusion", pass.reads_occlusion))
      return false;
  }
  return true;
}

// The current integer value of a condition setting, created when missing; the setting is flagged
// so that a change rebuilds the swapchain, whose callbacks load the configuration again.
u32 condition_setting_value(Name name)
{
  // An unknown condition setting is created as a uint32 holding 0, so a fresh install evaluates
  // every condition against 0.
  const Core::Setting* setting = Core::get_setting(name);
  if (!setting)
  {
    Core::set_setting(Core::make_uint32_setting(name, 0));
    setting = Core::get_setting(name);
  }
  // The rebuild_swapchain flag is added only when it is missing, so the setting keeps any other
  // change flags it already has.
  const u8 flags = Core::get_change_flags(Core::change_flags_table(), name);
  if (!(flags & Core::SettingChange::rebuild_swapchain))
    Core::register_change_flags(name, flags | Core::SettingChange::rebuild_swapchain);
  if (!setting)
    return 0;
  // A float setting is truncated toward zero, so 2.7 compares as 2.
  if (setting->type.hash == Core::hash_float)
    return u32(Core::setting_float(*setting));
  return setting->value;
}

// Reads "setting", an integer "value" and an optional "condition" name, then writes the
// comparison's result to `holds`.
bool evaluate_condition(Checker& check, const JsonValue& object, const char* type, bool& holds)
{
  Name setting;
  const JsonValue* setting_value = member(object, "setting");
  if (!setting_value)
    return check.fail("'%s' step has no 'setting'", type);
  if (!read_name(check, *setting_value, "'setting'", setting))
    return false;
  const JsonValue* value = member(object, "value");
  if (!value || !(value->IsInt64() || value->IsUint64()))
    return check.fail("'%s' step on '%s' needs an integer 'value'", type, setting_value->GetString());
  // Both signed and unsigned JSON integers are accepted and converted to u32 by modular
  // conversion, so -1 compares as 4294967295.
  const u32 expected = value->IsUint64() ? u32(value->GetUint64()) : u32(value->GetInt64());
  const char* condition = "";
  if (const JsonValue* text = member(object, "condition"))
  {
    if (!text->IsString())
      return check.fail("'%s' step on '%s' has a non-string 'condition'", type, setting_value->GetString());
    condition = text->GetString();
  }
  // A missing or unrecognised "condition" falls through to equality. With the setting at 2,
  // {"value": 3, "condition": "LessThan"} holds and {"value": 3} does not.
  const u32 current = condition_setting_value(setting);
  if (std::strcmp(condition, "LessThan") == 0)
    holds = current < expected;
  else if (std::strcmp(condition, "LessThanEqual") == 0)
    holds = current <= expected;
  else if (std::strcmp(condition, "GreaterThan") == 0)
    holds = current > expected;
  else if (std::strcmp(condition, "GreaterThanEqual") == 0)
    holds = current >= expected;
  else
    holds = current == expected;
  return true;
}

// One entry per open "If". `holds` is the result for the branch currently being read.
struct Condition
{
  bool holds;
  bool else_seen; // a second "Else" or an "ElseIf" after it has no "If" to belong to
};

// A step is included only when every open condition holds. An empty stack gives true, so top-level
// steps are always included.
bool all_hold(const Core::Array<Condition>& stack)
{
  for (const Condition& condition : stack)
    if (!condition.holds)
      return false;
  return true;
}

// Walks the steps once. Control steps maintain the condition stack; the other steps are validated
// and, when included, appended to config.steps with an index into the matching config list.
bool parse_steps(Checker& check, const JsonValue& steps, RendererConfig& config,
                 BuiltinPassLookup find_builtin)
{
  // Each "If" pushes an entry and each "EndIf" pops one. The whole stack decides inclusion, so a
  // nested branch needs all outer conditions too.
  Core::Array<Condition> stack;
  u32 index = 0;
  for (const JsonValue& step : steps.GetArray())
  {
    ++index;
    char position[16];
    std::snprintf(position, sizeof(position), "%u", index);
    if (!step.IsObject())
      return check.fail("render step %s is not an object", position);
    const JsonValue* type_value = member(step, "type");
    if (!type_value || !type_value->IsString())
      return check.fail("render step %s has no 'type' string", position);
    const char* type = type_value->GetString();

    // The condition is evaluated with the settings at load time. A later settings change reaches
    // this code only through a reload.
    if (std::strcmp(type, "If") == 0)
    {
      Condition condition{false, false};
      if (!evaluate_condition(check, step, type, condition.holds))
        return false;
      stack.push_back(condition);
      continue;
    }
    if (std::strcmp(type, "ElseIf") == 0)
    {
      if (stack.empty() || stack.back().else_seen)
        return check.fail("render step %s: 'ElseIf' without a matching 'If'", position);
      // The innermost entry's result is replaced by the ElseIf's own condition, evaluated on its
      // own.
      if (!evaluate_condition(check, step, type, stack.back().holds))
        return false;
      continue;
    }
    // Flips the innermost result: with "If" false, the steps after "Else" are included, and a
    // second "Else" or an "ElseIf" after it fails.
    if (std::strcmp(type, "Else") == 0)
    {
      if (stack.empty() || stack.back().else_seen)
        return check.fail("render step %s: 'Else' without a matching 'If'", position);
      stack.back().holds = !stack.back().holds;
      stack.back().else_seen = true;
      continue;
    }
    if (std::strcmp(type, "EndIf") == 0)
    {
      if (stack.empty())
        return check.fail("render step %s: 'EndIf' without a matching 'If'", position);
      stack.pop_back();
      continue;
    }

    // Steps are checked even when their conditions fail, so a broken branch is found whatever
    // the settings are today.
    const bool included = all_hold(stack);
    // Only included steps count toward the limit. The check runs before the step's type is known,
    // so even a step that is later skipped can trip it.
    if (included && config.steps.size() >= ConfigLimits::max_steps)
      return check.fail("more than 255 render steps are active");

    if (std::strcmp(type, "ImageMemoryBarrier") == 0)
    {
      Name image;
      const JsonValue* image_value = member(step, "image");
      if (!image_value)
        return check.fail("render step %s: 'ImageMemoryBarrier' has no 'image'", position);
      if (!read_name(check, *image_value, "'image'", image))
        return false;
      if (is_backbuffer_name(image_value->GetString()))
        return check.fail("render step %s: barriers on '%s' are not allowed; the frame moves the swapchain "
                          "image itself",
                          position, image_value->GetString());
      const JsonValue* source = member(step, "sourceImageLayout");
      const JsonValue* target = member(step, "targetImageLayout");
      if ((source && !source->IsString()) || (target && !target->IsString()))
        return check.fail("render step %s: barrier layouts must be layout names", position);
      // Only the target layout is validated. An Undefined or Preinitialized source is accepted,
      // and barrier_masks treats it as having nothing to wait for.
      const VkImageLayout from = layout_or_general(source);
      const VkImageLayout to = layout_or_general(target);
      if (!is_valid_barrier_target(to))
        return check.fail("render step %s: an image cannot be moved to layout '%s'", position,
                          image_layout_name(to));
      // The layouts and the image's name hash are packed into the step; the image name is not
      // checked against config.images here.
      if (included)
        config.steps.push_back(make_step(StepKind::ImageBarrier, u32(from), u32(to), image.hash));
      continue;
    }
    // A camera switch stores the index its name will have in config.cameras, because the step is
    // pushed before the name.
    if (std::strcmp(type, "SwitchCamera") == 0)
    {
      Name camera;
      const JsonValue* camera_value = member(step, "cameraName");
      if (!camera_value)
        return check.fail("render step %s: 'SwitchCamera' has no 'cameraName'", position);
      if (!read_name(check, *camera_value, "'cameraName'", camera))
        return false;
      if (included)
      {
        if (config.cameras.size() >= ConfigLimits::max_cameras)
          return check.fail("more than 255 camera switches are active");
        // Duplicate camera names each get their own slot; nothing merges them.
        config.steps.push_back(make_step(StepKind::SwitchCamera, u32(config.cameras.size())));
        config.cameras.push_back(camera);
      }
      continue;
    }

    // The three generic types share one parser; any other type is treated as a built-in pass name.
    GenericPassType pass_type = GenericPassType::Clear;
    bool generic = true;
    if (std::strcmp(type, "RenderPassGenericFullscreen") == 0)
      pass_type = GenericPassType::Fullscreen;
    else if (std::strcmp(type, "RenderPassGenericMesh") == 0)
      pass_type = GenericPassType::Mesh;
    else if (std::strcmp(type, "RenderPassGenericClear") != 0)
      generic = false;
    if (generic)
    {
      GenericPassDescription pass;
      if (!parse_generic_pass(check, step, pass_type, Name(type), pass))
        return false;
      if (included)
      {
        config.steps.push_back(make_step(StepKind::GenericPass, u32(config.generic_passes.size())));
        config.generic_passes.push_back(std::move(pass));
      }
      continue;
    }

    // Built-in steps are looked up only when included, so an unknown built-in type in a branch
    // that does not hold passes silently.
    if (!included)
      continue;
    // Without a lookup function every built-in step counts as missing. The index must fit in 0 to
    // 255.
    const i32 builtin = find_builtin ? find_builtin(Name(type)) : -1;
    // An unknown built-in type is only a warning and the step is dropped; the rest of the
    // configuration still loads.
    if (builtin < 0 || builtin > 255)
    {
      LB_WARNING("Failed to find static render pass of type '%s'", type);
      continue;
    }
    config.steps.push_back(make_step(StepKind::BuiltinPass, u32(config.builtin_passes.size())));
    config.builtin_passes.push_back(u32(builtin));
  }
  // Any "If" still open at the end fails the whole configuration, even when every step inside it
  // was valid.
  if (!stack.empty())
    return check.fail("an 'If' has no matching 'EndIf'");
  return true;
}
} // namespace

// Reads the name, the uniform buffers, the images and the render steps in that order, stopping at
// the first failure with its message in `error`.
bool parse_renderer_config(const void* bytes, size_t size, RendererConfig& config, std::string& error,
                           BuiltinPassLookup find_builtin)
{
  // Both outputs are reset first, so a reused RendererConfig carries nothing from an earlier
  // parse.
  config = RendererConfig{};
  error.clear();
  Checker check{error};
  Core::JsonDocument document;
  if (!Core::parse_json(bytes, size, document))
    return check.fail("the file is not valid JSON");
  if (!document.IsObject())
    return check.fail("the root must be an object");

  if (const JsonValue* name = member(document, "name"))
  {
    if (!name->IsString() || name->GetStringLength() > ConfigLimits::max_name_length)
      return check.fail("'name' must be a string of at most 255 characters");
    config.name = name->GetString();
  }

  // Each uniform buffer needs an object with a valid "name"; its "entries" list is optional.
  const JsonValue* buffers = nullptr;
  if (!optional_array(check, document, "uniformBuffers", ConfigLimits::max_list_entries, buffers))
    return false;
  if (buffers)
  {
    for (const JsonValue& entry : buffers->GetArray())
    {
      if (!entry.IsObject() || !member(entry, "name"))
        return check.fail("every uniform buffer must be an object with a 'name'");
      UniformBufferDeclaration buffer;
      if (!read_name(check, *member(entry, "name"), "a uniform buffer 'name'", buffer.name) ||
          !name_list(check, entry, "entries", buffer.entries))
        return false;
      config.uniform_buffers.push_back(std::move(buffer));
    }
  }

  const JsonValue* images = nullptr;
  if (!optional_array(check, document, "images", ConfigLimits::max_images, images))
    return false;
  if (images)
  {
    for (const JsonValue& entry : images->GetArray())
    {
      ImageDeclaration image;
      if (!parse_image(check, entry, image))
        return false;
      // Image names are compared with every earlier declaration, so the second declaration of a
      // name fails the file.
      for (const ImageDeclaration& earlier : config.images)
        if (earlier.name == image.name)
          return check.fail("image '%s' is declared twice", entry["name"].GetString());
      config.images.push_back(image);
    }
  }

  const JsonValue* steps = member(document, "renderSteps");
  if (steps)
  {
    if (!steps->IsArray())
      return check.fail("'renderSteps' must be an array");
    // This cap counts every entry, control steps included, before any is parsed; the active-step
    // limit is checked separately in parse_steps.
    if (steps->Size() > 4096)
      return check.fail("'renderSteps' has more than 4096 entries");
    if (!parse_steps(check, *steps, config, find_builtin))
      return false;
  }
  return true;
}

// Builds a configuration with one Clear pass drawing `color` into "Backbuffer" and a single step
// pointing at generic pass 0.
void make_builtin_clear_config(RendererConfig& config, const glm::vec4& color)
{
  config = RendererConfig{};
  config.name = "Built-in clear";
  GenericPassDescription pass;
  pass.type = GenericPassType::Clear;
  pass.type_name = Name("RenderPassGenericClear");
  pass.name = Name("BuiltinClear");
  PassOutput output;
  output.image = Name("Backbuffer");
  output.operation = OutputOperation::clear;
  output.clear_value[0] = color.r;
  output.clear_value[1] = color.g;
  output.clear_value[2] = color.b;
  output.clear_value[3] = color.a;
  pass.outputs.push_back(output);
  config.generic_passes.push_back(std::move(pass));
  config.steps.push_back(make_step(StepKind::GenericPass, 0));
}

// Returns true only when the given bytes parse and build. Otherwise `active` gets the last good
// configuration or the built-in clear, and the result is false.
bool load_config_with_fallback(const void* bytes, size_t size, RendererConfig& active,
                               BuiltinPassLookup find_builtin, const glm::vec4& clear_color,
                               ConfigBuilder build)
{
  RendererConfig parsed;
  std::string error = "the file could not be read";
  // Null bytes skip parsing, so the preset message "the file could not be read" reaches the log.
  const bool parsed_ok = bytes && parse_renderer_config(bytes, size, parsed, error, find_builtin);
  // `build` runs on the parsed configuration before it is stored, so last_good holds a
  // configuration that built successfully.
  if (parsed_ok && (!build || build(parsed, error)))
  {
    // A copy is kept before `parsed` is moved into `active`, so a later failed load can restore
    // it.
    state.last_good = parsed;
    state.has_last_good = true;
    active = std::move(parsed);
    return true;
  }
  // A file that does not parse is an editing slip, often caught mid-edit by the hot reload: a
  // warning, and the running frame goes on. A missing file or one that parses but cannot be built
  // is an ERROR.
  if (bytes && !parsed_ok)
    LB_WARNING("Failed to load renderer config: %s!", error.c_str());
  else
    LB_ERROR("Failed to load renderer config: %s!", error.c_str());
  // The saved configuration is copied, not moved, so it stays available for further failures.
  if (state.has_last_good)
  {
    LB_WARNING("Keeping the last good renderer config '%s'.", state.last_good.name.c_str());
    active = state.last_good;
  }
  else
  {
    LB_WARNING("Falling back to the built-in clear frame.");
    make_builtin_clear_config(active, clear_color);
  }
  // The fallback is built again before use. If even that fails, `active` becomes an empty
  // configuration with no steps.
  if (build && !build(active, error))
  {
    LB_ERROR("Failed to build the fallback renderer config: %s!", error.c_str());
    active = RendererConfig{};
  }
  return false;
}

// After this call, the next failed load falls back to the built-in clear instead of an older
// file's configuration.
void forget_last_good_config()
{
  state.has_last_good = false;
  state.last_good = RendererConfig{};
}

// A null name or an unmatched name returns false and leaves `layout` unchanged. Names must match
// exactly, case included.
bool image_layout_from_name(const char* name, VkImageLayout& layout)
{
  if (!name)
    return false;
  for (u32 i = 0; i < 9; ++i)
  {
    if (std::strcmp(name, layout_names[i]) == 0)
    {
      // The table index is the Vulkan enum value, so "ShaderReadOnly" at index 5 gives
      // VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL.
      layout = VkImageLayout(i);
      return true;
    }
  }
  return false;
}

// Values past the table's nine entries give an empty name.
const char* image_layout_name(VkImageLayout layout)
{
  const u32 value = u32(layout);
  return value < 9 ? layout_names[value] : "";
}

// Accepts the seven layouts from General to TransferDst, values 1 through 7.
bool is_valid_barrier_target(VkImageLayout layout)
{
  return layout != VK_IMAGE_LAYOUT_UNDEFINED && layout != VK_IMAGE_LAYOUT_PREINITIALIZED && u32(layout) < 9;
}

// Chooses the stages and accesses for a barrier from the two layouts. It returns false with all
// masks zeroed when the target is not a valid barrier target or the source is outside the table.
bool barrier_masks(VkImageLayout from, VkImageLayout to, BarrierMasks& masks)
{
  constexpr VkPipelineStageFlags shaders =
      VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
  constexpr VkPipelineStageFlags depth_tests =
      VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
  masks = BarrierMasks{};
  // The masks are zeroed first, so a rejected pair leaves no stale values for the caller.
  if (!is_valid_barrier_target(to) || u32(from) >= 9)
    return false;

  // The work that used the image before: only writes need to be made available.
  switch (from)
  {
  // For ColorAttachment to ShaderReadOnly, the source is colour-attachment output with colour
  // writes, and the destination is the fragment and compute shaders with shader reads.
  case VK_IMAGE_LAYOUT_GENERAL:
    masks.source_stages = shaders;
    masks.source_access = VK_ACCESS_SHADER_WRITE_BIT;
    break;
  case VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL:
    masks.source_stages = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    masks.source_access = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    break;
  case VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL:
    masks.source_stages = depth_tests;
    masks.source_access = VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    break;
  case VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL:
    masks.source_stages = depth_tests | shaders;
    break;
  case VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL:
    masks.source_stages = shaders;
    break;
  case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL:
    masks.source_stages = VK_PIPELINE_STAGE_TRANSFER_BIT;
    break;
  case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL:
    masks.source_stages = VK_PIPELINE_STAGE_TRANSFER_BIT;
    masks.source_access = VK_ACCESS_TRANSFER_WRITE_BIT;
    break;
  default: // undefined and preinitialised content is not kept: nothing to wait for
    masks.source_stages = VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT;
    break;
  }

  // The work that uses the image next, with an access mask its stages support.
  switch (to)
  {
  // General is taken to mean storage use by shaders, so both shader read and write access are
  // granted.
  case VK_IMAGE_LAYOUT_GENERAL:
    masks.destination_stages = shaders;
    masks.destination_access = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
    break;
  case VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL:
    masks.destination_stages = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    masks.destination_access = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    break;
  case VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL:
    masks.destination_stages = depth_tests;
    masks.destination_access =
        VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    break;
  case VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL:
    masks.destination_stages = depth_tests | shaders;
    masks.destination_access = VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_SHADER_READ_BIT;
    break;
  case VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL:
    masks.destination_stages = shaders;
    masks.destination_access = VK_ACCESS_SHADER_READ_BIT;
    break;
  case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL:
    masks.destination_stages = VK_PIPELINE_STAGE_TRANSFER_BIT;
    masks.destination_access = VK_ACCESS_TRANSFER_READ_BIT;
    break;
  default: // transfer destination
    masks.destination_stages = VK_PIPELINE_STAGE_TRANSFER_BIT;
    masks.destination_access = VK_ACCESS_TRANSFER_WRITE_BIT;
    break;
  }
  return true;
}

// Matches "Backbuffer" followed only by digits: "Backbuffer" and "Backbuffer12" match, while
// "BackbufferA", "backbuffer" and null do not.
bool is_backbuffer_name(const char* name)
{
  if (!name || std::strncmp(name, "Backbuffer", 10) != 0)
    return false;
  // The count of 10 is the length of "Backbuffer", so the loop starts just after the prefix. An
  // empty remainder passes.
  for (const char* c = name + 10; *c; ++c)
    if (*c < '0' || *c > '9')
      return false;
  return true;
}
} // namespace Lumbra::Renderer
