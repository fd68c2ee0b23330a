// The renderer configuration: conditions evaluated against settings into step lists, hostile
// documents rejected with a message and replaced by the last good configuration (or the built-in
// clear), image declarations, and barrier masks that suit every layout a step may enter.
#include "renderer/src/renderer_config.h"

#include "core/settings.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Lumbra::Test
{
namespace
{
using namespace Renderer;
using Core::Name;

// Replaces the named setting with a fresh uint32 setting of this value. Conditions read settings
// when the document is parsed, so every parse below follows the set_uint calls it depends on.
void set_uint(const char* name, u32 value)
{
  Core::set_setting(Core::make_uint32_setting(Name(name), value));
}

// Passes the bytes and length, so the text needs no terminator. The lookup stays null unless a
// test supplies one, in which case builtin step types have nothing to resolve against.
bool parse(const std::string& text, RendererConfig& config, std::string& error,
           BuiltinPassLookup lookup = nullptr)
{
  return parse_renderer_config(text.data(), text.size(), config, error, lookup);
}

// The names of the generic passes in step order ("-" for other steps).
std::string pass_names(const RendererConfig& config)
{
  std::string names;
  // A generic pass step carries its index into generic_passes as argument 0. Every other step kind
  // adds "-", so the string shows both step count and order; a barrier followed by a clear named
  // "x" gives "- x".
  for (const RenderStep& step : config.steps)
  {
    // Spaces go only between entries, so an empty step list yields "" and the tests can compare
    // against it directly.
    if (!names.empty())
      names += ' ';
    if (step_kind(step) == StepKind::GenericPass)
      names += config.generic_passes[step_argument0(step)].name.text();
    else
      names += "-";
  }
  return names;
}

// The smallest generic clear step: only type and name. The name is pasted into the JSON as it is,
// so callers pass plain identifiers.
std::string clear(const char* name)
{
  return std::string(R"({"type": "RenderPassGenericClear", "name": ")") + name + R"("})";
}

// Wraps step objects in a root named "test" (the name the fallback warning later reports) and
// joins them with commas. For example, document({a, b}) gives {"name": "test", "renderSteps":
// [a,b]}.
std::string document(const std::vector<std::string>& steps)
{
  std::string text = R"({"name": "test", "renderSteps": [)";
  for (size_t i = 0; i < steps.size(); ++i)
    text += (i ? "," : "") + steps[i];
  return text + "]}";
}

// Trace for q = 2, extra = 0: "first"; q > 1 holds, so "high"; the nested extra >= 2 fails; the
// ElseIf q == 0 fails, and the Else negates it, so "else" is added too; q < 2 fails, so "not_low";
// q <= 1 fails; "last".
TEST(RendererConfig, ConditionsSelectStepsForSettingValues)
{
  // If A (q > 1) / ElseIf B (q == 0) / Else / EndIf, with a nested If on another setting.
  const std::string text = document({
      clear("first"),
      R"({"type": "If", "setting": "pg_quality", "condition": "GreaterThan", "value": 1})",
      clear("high"),
      R"({"type": "If", "setting": "pg_extra", "condition": "GreaterThanEqual", "value": 2})",
      clear("high_extra"),
      R"({"type": "EndIf"})",
      R"({"type": "ElseIf", "setting": "pg_quality", "value": 0})",
      clear("zero"),
      R"({"type": "Else"})",
      clear("else"),
      R"({"type": "EndIf"})",
      R"({"type": "If", "setting": "pg_quality", "condition": "LessThan", "value": 2})",
      clear("low"),
      R"({"type": "Else"})",
      clear("not_low"),
      R"({"type": "EndIf"})",
      R"({"type": "If", "setting": "pg_quality", "condition": "LessThanEqual", "value": 1})",
      clear("at_most_one"),
      R"({"type": "EndIf"})",
      clear("last"),
  });
  // One row per combination of settings, with the pass names the parse must produce.
  struct Case
  {
    u32 quality;
    u32 extra;
    const char* expected;
  };
  // The ElseIf replaces the first condition rather than negating it, and the Else negates the
  // ElseIf's condition: "zero" follows q == 0 alone, "else" follows q != 0 even where "high" ran.
  const Case cases[] = {
      {0, 0, "first zero low at_most_one last"},
      {1, 0, "first else low at_most_one last"},
      {2, 0, "first high else not_low last"},
      {3, 5, "first high high_extra else not_low last"},
  };
  // Each case sets both settings and then parses into a fresh config, because the chosen steps are
  // fixed at parse time.
  for (const Case& c : cases)
  {
    set_uint("pg_quality", c.quality);
    set_uint("pg_extra", c.extra);
    RendererConfig config;
    std::string error;
    // Stops this test at the first parse failure and prints the parser's own message.
    ASSERT_TRUE(parse(text, config, error)) << error;
    EXPECT_EQ(pass_names(config), c.expected) << "quality " << c.quality;
  }
}

// The {1, 1} row gives "a b": an ElseIf branch is not skipped because the If before it held.
TEST(RendererConfig, ElseIfIncludesItsStepsWheneverItsConditionHolds)
{
  const std::string text = document({
      R"({"type": "If", "setting": "pg_a", "value": 1})",
      clear("a"),
      R"({"type": "ElseIf", "setting": "pg_b", "value": 1})",
      clear("b"),
      R"({"type": "EndIf"})",
  });
  const struct
  {
    u32 a, b;
    const char* expected;
  } cases[] = {{0, 0, ""}, {1, 0, "a"}, {0, 1, "b"}, {1, 1, "a b"}};
  for (const auto& c : cases)
  {
    set_uint("pg_a", c.a);
    set_uint("pg_b", c.b);
    RendererConfig config;
    std::string error;
    ASSERT_TRUE(parse(text, config, error)) << error;
    EXPECT_EQ(pass_names(config), c.expected) << c.a << " " << c.b;
  }
}

// The parser must create a setting it has not seen, as uint32 with value 0. With equality against
// 0 the branch holds, so "shown" appears; after the setting changes to 3, the same text yields no
// steps.
TEST(RendererConfig, ConditionSettingsAreCreatedAndRebuildRenderingWhenChanged)
{
  const std::string text = document({
      R"({"type": "If", "setting": "pg_created_by_condition", "value": 0})",
      clear("shown"),
      R"({"type": "EndIf"})",
  });
  // The setting must be absent before the parse, or the test could not show that the parser
  // creates it. The name is used by no other test.
  ASSERT_EQ(Core::get_setting(Name("pg_created_by_condition")), nullptr);
  RendererConfig config;
  std::string error;
  ASSERT_TRUE(parse(text, config, error)) << error;
  EXPECT_EQ(pass_names(config), "shown");
  const Core::Setting* setting = Core::get_setting(Name("pg_created_by_condition"));
  ASSERT_NE(setting, nullptr);
  EXPECT_EQ(setting->type, Core::setting_type_uint32());
  EXPECT_EQ(setting->value, 0u);
  // Changing it reports the swapchain rebuild, whose callbacks load the configuration again.
  EXPECT_TRUE(Core::set_setting_uint32("pg_created_by_condition", 3) &
              Core::SettingChange::rebuild_swapchain);
  // Reparsing into the same config object leaves only the new result, an empty step list, with
  // nothing from the earlier parse.
  ASSERT_TRUE(parse(text, config, error)) << error;
  EXPECT_EQ(pass_names(config), "");
}

// Resolves only "RenderPassImGui" (to 7) and answers -1 for everything else.
// "RenderPassDoesNotExist" reaches the -1 path: it is warned about and produces no step.
i32 find_test_builtin(Name type)
{
  return type == Name("RenderPassImGui") ? 7 : -1;
}

TEST(RendererConfig, StepKindsAndUnknownTypes)
{
  const std::string text = document({
      R"({"type": "ImageMemoryBarrier", "image": "GBufferA", "sourceImageLayout": "ShaderReadOnly",
          "targetImageLayout": "ColorAttachment"})",
      R"({"type": "ImageMemoryBarrier", "image": "GBufferA", "sourceImageLayout": "Bogus"})",
      R"({"type": "SwitchCamera", "cameraName": "ActiveCamera"})",
      R"({"type": "RenderPassDoesNotExist"})",
      R"({"type": "SwitchCamera", "cameraName": "Minimap"})",
      R"({"type": "RenderPassImGui"})",
      clear("after"),
  });
  LogMark mark;
  RendererConfig config;
  std::string error;
  ASSERT_TRUE(parse(text, config, error, find_test_builtin)) << error;
  EXPECT_TRUE(mark.warned("Failed to find static render pass of type 'RenderPassDoesNotExist'"));
  // Seven entries but six steps, because the unknown type is dropped rather than failing the whole
  // parse.
  ASSERT_EQ(config.steps.size(), 6u);
  EXPECT_EQ(step_kind(config.steps[0]), StepKind::ImageBarrier);
  // A barrier stores the image as the hash of its name in field a, with the source layout as
  // argument 0 and the target layout as argument 1.
  EXPECT_EQ(config.steps[0].a, Name("GBufferA").hash);
  EXPECT_EQ(step_argument0(config.steps[0]), u32(VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL));
  EXPECT_EQ(step_argument1(config.steps[0]), u32(VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL));
  // Unknown and missing layout names mean General.
  EXPECT_EQ(step_argument0(config.steps[1]), u32(VK_IMAGE_LAYOUT_GENERAL));
  EXPECT_EQ(step_argument1(config.steps[1]), u32(VK_IMAGE_LAYOUT_GENERAL));
  EXPECT_EQ(step_kind(config.steps[2]), StepKind::SwitchCamera);
  // The dropped step shifts the indices, so steps[3] is the "Minimap" switch. Its argument 0
  // indexes cameras, where entry 0 is the camera named by the earlier switch.
  EXPECT_EQ(step_argument0(config.steps[3]), 1u);
  ASSERT_EQ(config.cameras.size(), 2u);
  EXPECT_EQ(config.cameras[1], Name("Minimap"));
  EXPECT_EQ(step_kind(config.steps[4]), StepKind::BuiltinPass);
  ASSERT_EQ(config.builtin_passes.size(), 1u);
  // A builtin step's argument 0 indexes builtin_passes, which holds the lookup's answer, 7.
  EXPECT_EQ(config.builtin_passes[step_argument0(config.steps[4])], 7u);
  EXPECT_EQ(step_kind(config.steps[5]), StepKind::GenericPass);
}

TEST(RendererConfig, ImagesAndPassDescriptions)
{
  const std::string text = R"({
    "images": [
      {"name": "GBufferA", "imageFormat": "R16G16B16A16Float", "renderSize": "Half", "initialLayout": "ShaderReadOnly"},
      {"name": "Depth", "imageFormat": "Depth", "storage": true, "mipLevels": 3},
      {"name": "Volume", "renderSize": [4, 8, 16], "imageFormat": "NoSuchFormat", "initialLayout": "Nope"}
    ],
    "renderSteps": [
      {"type": "RenderPassGenericFullscreen", "name": "Resolve", "active": false, "alphaBlend": true,
       "viewportRenderSize": "Quarter", "fragmentGpuProgram": "resolve.frag",
       "outputs": [["Backbuffer", "StoreDontCare"], ["Depth", [0.25]], ["GBufferA", "ClearFromPostEffect"]],
       "inputs": [["Image", "GBufferA", "gbuffer_a", "Fragment", "NearestClamp"],
                  ["Image", "Missing", "other", "Vertex", "NoSampler", 2],
                  ["Buffer", "Lights", "lights", "Compute"]]},
      {"type": "RenderPassGenericMesh", "name": "Opaque", "materialPasses": ["Opaque", "Masked"],
       "renderOrder": "BackToFront", "writesOcclusion": true}
    ]})";
  RendererConfig config;
  std::string error;
  ASSERT_TRUE(parse(text, config, error)) << error;
  // All three images are kept even though the third has an unknown format and an unknown layout:
  // such values fall back instead of rejecting the document.
  ASSERT_EQ(config.images.size(), 3u);
  EXPECT_EQ(config.images[0].format, Format::R16G16B16A16Float);
  EXPECT_EQ(config.images[0].render_size, RenderSize::Half);
  EXPECT_EQ(config.images[0].initial_layout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  // The "Depth" format marks the image as depth, and render_size defaults to Full when it is
  // absent.
  EXPECT_TRUE(config.images[1].depth);
  EXPECT_TRUE(config.images[1].storage);
  EXPECT_EQ(config.images[1].mip_levels, 3u);
  EXPECT_EQ(config.images[1].render_size, RenderSize::Full);
  // An array of sizes sets an explicit extent. An unknown format falls back to B8G8R8A8UNorm and
  // an unknown initial layout to General.
  EXPECT_TRUE(config.images[2].explicit_extent);
  EXPECT_EQ(config.images[2].extent, glm::uvec3(4, 8, 16));
  EXPECT_EQ(config.images[2].format, Format::B8G8R8A8UNorm);
  EXPECT_EQ(config.images[2].initial_layout, VK_IMAGE_LAYOUT_GENERAL);

  ASSERT_EQ(config.generic_passes.size(), 2u);
  const GenericPassDescription& resolve = config.generic_passes[0];
  EXPECT_EQ(resolve.type, GenericPassType::Fullscreen);
  EXPECT_FALSE(resolve.active);
  EXPECT_TRUE(resolve.alpha_blend);
  EXPECT_EQ(resolve.viewport, RenderSize::Quarter);
  // The document names no vertex program, so a fullscreen pass gets "fullscreen_triangle.vert".
  EXPECT_EQ(resolve.vertex_program, Name("fullscreen_triangle.vert"));
  EXPECT_EQ(resolve.fragment_program, Name("resolve.frag"));
  ASSERT_EQ(resolve.outputs.size(), 3u);
  // A string gives a named operation, an array of numbers means clear with those values (here 0.25
  // in channel 0), and "ClearFromPostEffect" sets a flag instead.
  EXPECT_EQ(resolve.outputs[0].operation, OutputOperation::store_dont_care);
  EXPECT_EQ(resolve.outputs[1].operation, OutputOperation::clear);
  EXPECT_FLOAT_EQ(resolve.outputs[1].clear_value[0], 0.25f);
  EXPECT_TRUE(resolve.outputs[2].clear_from_post_effect);
  ASSERT_EQ(resolve.inputs.size(), 3u);
  // Stage names map as Vertex 0, Fragment 1 and Compute 3. The sampler NearestClamp maps to 2 and
  // NoSampler to 0. A sixth element, as on the "Missing" input, sets has_extra.
  EXPECT_EQ(resolve.inputs[0].sampler, 2u);
  EXPECT_EQ(resolve.inputs[0].stage, 1u);
  EXPECT_EQ(resolve.inputs[1].stage, 0u);
  EXPECT_EQ(resolve.inputs[1].sampler, 0u);
  EXPECT_TRUE(resolve.inputs[1].has_extra);
  EXPECT_EQ(resolve.inputs[2].kind, PassInputKind::Buffer);
  EXPECT_EQ(resolve.inputs[2].stage, 3u);
  const GenericPassDescription& opaque = config.generic_passes[1];
  EXPECT_EQ(opaque.type, GenericPassType::Mesh);
  EXPECT_EQ(opaque.material_passes.size(), 2u);
  // "BackToFront" is stored as 1, and reads_occlusion stays false when the document leaves it out.
  EXPECT_EQ(opaque.render_order, 1u);
  EXPECT_TRUE(opaque.writes_occlusion);
  EXPECT_FALSE(opaque.reads_occlusion);
}

TEST(RendererConfig, HostileDocumentsAreRejectedWithAMessage)
{
  // A fullscreen step prefix that has a fragment program, so the cases built on it fail on outputs
  // or inputs and not on the program.
  const std::string fullscreen = R"("type": "RenderPassGenericFullscreen", "fragmentGpuProgram": "x.frag")";
  const struct
  {
    std::string text;
    const char* message;
  } cases[] = {
      {"[1, 2]", "root must be an object"},
      {"{\"renderSteps\": [", "not valid JSON"},
      {R"({"name": 5})", "'name'"},
      {R"({"images": {}})", "'images' must be an array"},
      {R"({"renderSteps": "Clear"})", "'renderSteps' must be an array"},
      {R"({"renderSteps": [5]})", "not an object"},
      {R"({"renderSteps": [{"name": "x"}]})", "no 'type'"},
      {R"({"images": [{"imageFormat": "Depth"}]})", "no 'name'"},
      {R"({"images": [{"name": 3}]})", "must be a string"},
      {R"({"images": [{"name": "A"}, {"name": "A"}]})", "declared twice"},
      {R"({"images": [{"name": "Backbuffer"}]})", "swapchain"},
      {R"({"images": [{"name": "A", "renderSize": [0, 4]}]})", "'renderSize' dimension"},
      {R"({"images": [{"name": "A", "renderSize": [99999, 4]}]})", "'renderSize' dimension"},
      {R"({"images": [{"name": "A", "renderSize": [4, 4, 4, 4]}]})", "2 or 3 numbers"},
      {R"({"images": [{"name": "A", "renderSize": [4.5, 4]}]})", "'renderSize' dimension"},
      {R"({"images": [{"name": "A", "mipLevels": 0}]})", "'mipLevels'"},
      {R"({"images": [{"name": "A", "mipLevels": 40}]})", "'mipLevels'"},
      {R"({"images": [{"name": "A", "storage": "yes"}]})", "'storage' must be a boolean"},
      {R"({"images": [{"name": "A", "initialLayout": "Undefined"}]})", "cannot be moved"},
      {R"({"renderSteps": [{"type": "If", "setting": "pg_hostile", "value": 1}]})", "no matching 'EndIf'"},
      {R"({"renderSteps": [{"type": "EndIf"}]})", "'EndIf' without a matching 'If'"},
      {R"({"renderSteps": [{"type": "Else"}]})", "'Else' without a matching 'If'"},
      {R"({"renderSteps": [{"type": "ElseIf", "setting": "pg_hostile", "value": 1}]})", "'ElseIf' without"},
      {R"({"renderSteps": [{"type": "If", "setting": "pg_hostile", "value": 1}, {"type": "Else"},
          {"type": "Else"}, {"type": "EndIf"}]})",
       "'Else' without a matching 'If'"},
      {R"({"renderSteps": [{"type": "If", "setting": "pg_hostile", "value": "1"}, {"type": "EndIf"}]})",
       "integer 'value'"},
      {R"({"renderSteps": [{"type": "If", "value": 1}, {"type": "EndIf"}]})", "no 'setting'"},
      {R"({"renderSteps": [{"type": "ImageMemoryBarrier", "image": "Backbuffer"}]})", "'Backbuffer'"},
      {R"({"renderSteps": [{"type": "ImageMemoryBarrier", "image": "Backbuffer1"}]})", "'Backbuffer1'"},
      {R"({"renderSteps": [{"type": "ImageMemoryBarrier", "image": "A", "targetImageLayout": "Preinitialized"}]})",
       "cannot be moved to layout 'Preinitialized'"},
      {R"({"renderSteps": [{"type": "ImageMemoryBarrier", "image": "A", "targetImageLayout": 5}]})",
       "layout names"},
      {R"({"renderSteps": [{"type": "SwitchCamera"}]})", "no 'cameraName'"},
      {R"({"renderSteps": [{"type": "RenderPassGenericClear", "outputs": "Backbuffer"}]})",
       "'outputs' must be an array"},
      {R"({"renderSteps": [{"type": "RenderPassGenericClear", "outputs": [["A", [1, 2, 3, 4, 5]]]}]})",
       "1 to 4 clear values"},
      {R"({"renderSteps": [{"type": "RenderPassGenericClear", "outputs": [["A", ["red"]]]}]})",
       "not a number"},
      {R"({"renderSteps": [{"type": "RenderPassGenericClear", "outputs": [["A", "Sometimes"]]}]})",
       "unknown output operation"},
      {R"({"renderSteps": [{"type": "RenderPassGenericClear", "outputs": [[]]}]})", "every output"},
      {R"({"renderSteps": [{"type": "RenderPassGenericClear", "outputs": [["A"],["A"],["A"],["A"],["A"],
          ["A"],["A"],["A"],["A"],["A"]]}]})",
       "more than 9"},
      {R"({"renderSteps": [{"type": "RenderPassGenericClear", "active": 1}]})", "'active' must be a boolean"},
      {R"({"renderSteps": [{"type": "RenderPassGenericFullscreen", "outputs": [["A"]]}]})",
       "no 'fragmentGpuProgram'"},
      {"{\"renderSteps\": [{" + fullscreen + "}]}", "no outputs"},
      {"{\"renderSteps\": [{" + fullscreen + R"(, "outputs": [["A"]], "inputs": [["Image", "A", "a"]]}]})",
       "every input must be"},
      {"{\"renderSteps\": [{" + fullscreen +
           R"(, "outputs": [["A"]], "inputs": [["Texture", "A", "a", "x"]]}]})",
       "inputs are"},
      {"{\"renderSteps\": [{" + fullscreen +
           R"(, "outputs": [["A"]], "inputs": [["Image", "A", "a", "Fragment", "LinearClamp", 1.5]]}]})",
       "must be an integer"},
      {R"({"renderSteps": [{"type": "RenderPassGenericMesh", "materialPasses": [1]}]})", "must be a string"},
  };
  // Each case parses into a fresh config and must fail. The message is matched as a substring, so
  // the wording around it may change.
  for (const auto& c : cases)
  {
    RendererConfig config;
    std::string error;
    EXPECT_FALSE(parse(c.text, config, error)) << c.text;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.text << "\n  gave: " << error;
  }
}

TEST(RendererConfig, ABrokenConfigurationFallsBackToTheLastGoodOne)
{
  // The last good configuration is kept between calls. It is cleared here and again at the end so
  // that this test starts with none and leaves none behind.
  forget_last_good_config();
  const std::string broken = R"({"renderSteps": [{"type": "EndIf"}]})";
  const std::string good = document({clear("good")});
  RendererConfig active;
  {
    // A file that does not parse only warns; no file at all is an ERROR.
    ScopedExpectedErrors errors;
    LogMark mark;
    // Text that fails to parse returns false and raises no ERROR, only the warning checked next.
    EXPECT_FALSE(
        load_config_with_fallback(broken.data(), broken.size(), active, nullptr, glm::vec4(1, 0, 0, 1)));
    EXPECT_EQ(errors.count(), 0);
    EXPECT_TRUE(mark.warned("Failed to load renderer config: ")) << mark.joined_warnings();
    // A null pointer with length 0 also returns false, but it raises exactly one ERROR.
    EXPECT_FALSE(load_config_with_fallback(nullptr, 0, active, nullptr, glm::vec4(1, 0, 0, 1)));
    EXPECT_EQ(errors.count(), 1);
  }
  // Nothing good yet: the built-in clear of the backbuffer.
  EXPECT_EQ(pass_names(active), "BuiltinClear");
  ASSERT_EQ(active.generic_passes[0].outputs.size(), 1u);
  EXPECT_EQ(active.generic_passes[0].outputs[0].image, Name("Backbuffer"));
  EXPECT_FLOAT_EQ(active.generic_passes[0].outputs[0].clear_value[0], 1.0f);

  // A successful load returns true and becomes the last good configuration.
  EXPECT_TRUE(load_config_with_fallback(good.data(), good.size(), active, nullptr, glm::vec4(0)));
  EXPECT_EQ(pass_names(active), "good");
  {
    LogMark mark; // any ERROR here fails the test
    // After a good load, broken text still returns false. The previous configuration, reported by
    // its document name "test", stays active.
    EXPECT_FALSE(load_config_with_fallback(broken.data(), broken.size(), active, nullptr, glm::vec4(0)));
    EXPECT_TRUE(mark.warned("Keeping the last good renderer config 'test'"));
  }
  EXPECT_EQ(pass_names(active), "good");
  forget_last_good_config();
}

TEST(RendererConfig, BarrierMasksSuitEveryTargetLayout)
{
  // A supported-access row may use either shader stage.
  constexpr VkPipelineStageFlags shaders =
      VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
  // Which stages may carry which access bits (the subset of the Vulkan table the steps use).
  auto supported = [](VkAccessFlags access, VkPipelineStageFlags stages)
  {
    const struct
    {
      VkAccessFlags access;
      VkPipelineStageFlags stages;
    } rows[] = {
        {VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT, shaders},
        {VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
         VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT},
        {VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
         VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT},
        {VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT},
    };
    for (const auto& row : rows)
      if ((access & row.access) && !(stages & row.stages))
        return false;
    return true;
  };
  // Vulkan layouts 0 through 8 run from UNDEFINED to PREINITIALIZED, and every source is paired
  // with every target.
  for (u32 from = 0; from < 9; ++from)
  {
    for (u32 to = 0; to < 9; ++to)
    {
      BarrierMasks masks;
      const bool valid = barrier_masks(VkImageLayout(from), VkImageLayout(to), masks);
      // Only UNDEFINED (0) and PREINITIALIZED (8) are refused as targets, whatever the source;
      // these match the "cannot be moved" rejections above.
      EXPECT_EQ(valid, to != 0 && to != 8) << from << " -> " << to;
      if (!valid)
        continue;
      // Masks for a valid transition need nonzero stages on both sides, and each access bit must
      // sit on a stage that supports it.
      EXPECT_NE(masks.source_stages, 0u);
      EXPECT_NE(masks.destination_stages, 0u);
      EXPECT_TRUE(supported(masks.source_access, masks.source_stages)) << from << " -> " << to;
      EXPECT_TRUE(supported(masks.destination_access, masks.destination_stages)) << from << " -> " << to;
    }
  }
  // Reading a read-only depth image in a shader needs shader-read access.
  BarrierMasks masks;
  // Moving from a depth attachment to read-only depth must wait for depth writes and make the
  // image readable by the fragment shader.
  ASSERT_TRUE(barrier_masks(VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                            VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL, masks));
  EXPECT_TRUE(masks.destination_access & VK_ACCESS_SHADER_READ_BIT);
  EXPECT_TRUE(masks.destination_stages & VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
  EXPECT_TRUE(masks.source_access & VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT);

  // Only "Backbuffer" followed by digits counts; any other suffix does not.
  EXPECT_TRUE(is_backbuffer_name("Backbuffer"));
  EXPECT_TRUE(is_backbuffer_name("Backbuffer12"));
  EXPECT_FALSE(is_backbuffer_name("BackbufferCopy"));
  EXPECT_FALSE(is_backbuffer_name("Output"));
}
} // namespace
} // namespace Lumbra::Test
