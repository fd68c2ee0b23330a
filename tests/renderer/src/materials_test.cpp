// Material passes and materials on the real device: the material pass configuration (unknown
// steps skipped, pipeline states from the file, broken files), per-material slots that reloads
// and swapchain recreations never leak, and material files loaded and saved.
#include "renderer/src/materials.h"

#include "core/json_file.h"
#include "renderer/src/resources_pipeline.h"
#include "tests/renderer/src/material_test_scene.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace Lumbra::Test
{
namespace
{
using namespace Renderer;
using Core::Name;
using Core::Ref;

// Removes the material files the tests write under the data folder before the scene's own
// teardown, so later tests load no stray materials.
class MaterialsTest : public MaterialScene
{
protected:
  void TearDown() override
  {
    std::filesystem::remove_all(file("base/managers/materials"));
    MaterialScene::TearDown();
  }
};

TEST_F(MaterialsTest, PassesTakeTheirStatesFromTheFileAndUnknownStepsAreSkipped)
{
  // Collects the warnings logged from here on, so the skip of the pass whose step is missing can
  // be checked.
  LogMark mark;
  ASSERT_TRUE(Materials::load_material_pass_config());
  EXPECT_EQ(Materials::get_material_pass_config_name(), "MaterialTest");
  EXPECT_TRUE(mark.warned("Render pass 'NoSuchStep' not found, skipping material pass 'MtLost'..."))
      << mark.joined_warnings();
  // Three passes are in the file; "MtLost" names the step "NoSuchStep", which the renderer
  // configuration lacks, so only two are kept and a lookup of it gives -1.
  EXPECT_EQ(Materials::material_pass_count(), 2u);
  EXPECT_EQ(Materials::find_material_pass(Name("MtLost")), -1);

  struct Case
  {
    const char* pass;
    Topology topology;
    RasterizerState rasterizer;
    const char* vertex_layout;
  };
  const Case cases[] = {{"MtPass", Topology::TriangleList, RasterizerState::DoubleSided, "None"},
                        {"MtLines", Topology::LineList, RasterizerState::Default, "Mesh"}};
  for (const Case& c : cases)
  {
    const i32 index = Materials::find_material_pass(Name(c.pass));
    ASSERT_GE(index, 0) << c.pass;
    const MaterialPass* pass = Materials::get_material_pass(u32(index));
    EXPECT_TRUE(ResourcesPipeline::get_pipeline(pass->pipeline)) << c.pass;
    const PipelineDescription description = ResourcesPipeline::get_description(pass->pipeline);
    EXPECT_EQ(description.topology, c.topology) << c.pass;
    EXPECT_EQ(description.rasterizer, c.rasterizer) << c.pass;
    EXPECT_EQ(description.vertex_layout, Name(c.vertex_layout)) << c.pass;
    // The per-instance and per-frame blocks of the resource set are dynamic uniform buffers.
    u32 dynamic = 0;
    // The set "MtSet" lists three buffer resources, two per-instance and one per-frame, so each
    // pass is expected to reflect exactly three dynamic uniform buffers.
    for (const ReflectedResource& resource : pass->resources)
      dynamic += resource.descriptor_type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC ? 1 : 0;
    EXPECT_EQ(dynamic, 3u) << c.pass;
  }
}

TEST_F(MaterialsTest, BrokenConfigurationsLeaveNoPasses)
{
  struct Case
  {
    const char* text;
    const char* warning;
  };
  // One text is cut off mid-object and the other is valid JSON but an array; both must fail and
  // leave zero passes.
  const Case cases[] = {
      {"{\"name\": ", "Failed to parse JSON file with the following error"},
      {"[1, 2]", "Failed to parse JSON file with the following error: 'Unknown error.'"},
  };
  for (const Case& c : cases)
  {
    LogMark mark;
    EXPECT_FALSE(Materials::load_material_pass_config_from(c.text, std::strlen(c.text)));
    EXPECT_TRUE(mark.warned(c.warning)) << mark.joined_warnings();
    EXPECT_EQ(Materials::material_pass_count(), 0u);
  }
  // Draws of the vanished passes stay alive and come back with the passes.
  ASSERT_TRUE(Materials::load_material_pass_config());
  // A draw bound to "MtPass" gets that pass's pipeline while the configuration is loaded.
  const Ref draw = DrawCalls::create_draw_call(Name("MtPass"), Core::invalid_ref, Core::invalid_ref, 16, 16);
  const char* broken = "{}";
  // An empty object leaves no passes, so the draw survives but holds no valid pipeline until the
  // file is loaded again.
  Materials::load_material_pass_config_from(broken, 2);
  EXPECT_TRUE(DrawCalls::is_live(draw));
  EXPECT_FALSE(DrawCalls::get_pipeline(draw).valid());
  ASSERT_TRUE(Materials::load_material_pass_config());
  EXPECT_TRUE(ResourcesPipeline::get_pipeline(DrawCalls::get_pipeline(draw)));
}

TEST_F(MaterialsTest, ReloadsAndSwapchainRecreationsReturnTheSlotsTheyTake)
{
  Core::Array<Name> passes;
  passes.push_back(Name("MtPass"));
  const Ref a = Materials::create_material(Name("a"), passes);
  Materials::create_material(Name("b"), passes);
  Materials::create_material(Name("default"), passes);
  // Each material takes two slots, as the two different slots of "a" show: three materials leave
  // 64 - 6 = 58 of the 64 free.
  EXPECT_EQ(Uniforms::free_material_slot_count(), 64u - 6u);
  EXPECT_EQ(Materials::get_default(), Materials::find(Name("default")));
  EXPECT_NE(Materials::get_slot(a, 0), Materials::get_slot(a, 1));

  // Far more rounds than 64 slots would last if each took fresh ones.
  for (u32 i = 0; i < 12; ++i)
  {
    // Rounds 0, 3, 6 and 9 recreate the swapchain and the other eight reload the pass
    // configuration; the count must stay at 58 after each, and after creating "b" again under the
    // same name.
    if (i % 3 == 0)
      RenderSystem::validate_swapchain(true);
    else
      Materials::load_material_pass_config();
    Materials::create_material(Name("b"), passes); // re-registering an existing name
    ASSERT_EQ(Uniforms::free_material_slot_count(), 64u - 6u) << "round " << i;
  }
  Materials::destroy_material(a);
  // Destroying "a" returns its two slots (64 - 4 = 60), and its name and passes no longer resolve.
  EXPECT_EQ(Uniforms::free_material_slot_count(), 64u - 4u);
  EXPECT_FALSE(Materials::find(Name("a")).valid());
  EXPECT_EQ(Materials::get_material_passes(a), nullptr);
}

TEST_F(MaterialsTest, MaterialFilesLoadAndSaveThroughATemporaryFile)
{
  std::filesystem::create_directories(file("base/managers/materials"));
  // The uuid exceeds the signed 64-bit range but fits an unsigned one, so it must be read back as
  // a u64.
  write_file(file("base/managers/materials/stone.material.json"), R"({"name": "stone", "properties": {
      "uuid": {"value": 12345678901234567890}, "name": {"value": "stone"},
      "materialPasses": {"value": ["MtPass", "MtLines"]}}})");
  // "odd" gives a number where a list of passes belongs: it warns yet still loads with an empty
  // pass list.
  write_file(file("base/managers/materials/odd.material.json"),
             R"({"name": "odd", "properties": {"materialPasses": {"value": 3}}})");
  // A file without a name yields a "no usable name" warning.
  write_file(file("base/managers/materials/nameless.material.json"), R"({"properties": {}})");
  LogMark mark;
  Materials::load_all();
  EXPECT_TRUE(mark.warned("Material 'odd' has malformed \"materialPasses\"")) << mark.joined_warnings();
  EXPECT_TRUE(mark.warned("no usable name")) << mark.joined_warnings();

  const Ref stone = Materials::find(Name("stone"));
  ASSERT_TRUE(stone.valid());
  EXPECT_EQ(Materials::get_uuid(stone), 12345678901234567890ull);
  ASSERT_NE(Materials::get_material_passes(stone), nullptr);
  EXPECT_EQ(*Materials::get_material_passes(stone), (Core::Array<Name>{Name("MtPass"), Name("MtLines")}));
  EXPECT_TRUE(Materials::get_material_passes(Materials::find(Name("odd")))->empty());
  // Materials loaded from the "base" data folder record "base" as their data source.
  EXPECT_EQ(Materials::get_data_source(stone), Name("base"));

  TempFolder target;
  // Saving writes each material under managers/materials in the target folder and leaves no ".tmp"
  // file behind.
  ASSERT_TRUE(Materials::save_all(target.path().c_str()));
  const std::string saved = target.file("/managers/materials/stone.material.json");
  Core::JsonDocument document;
  ASSERT_TRUE(Core::read_json_file(saved.c_str(), document));
  EXPECT_STREQ(document["name"].GetString(), "stone");
  EXPECT_EQ(document["properties"]["uuid"]["value"].GetUint64(), 12345678901234567890ull);
  EXPECT_EQ(document["properties"]["materialPasses"]["value"].Size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(saved + ".tmp"));

  // What was saved loads back into the same material.
  Materials::destroy_material(stone);
  const std::string text = read_file(saved);
  // The saved text parsed again gives the same uuid and two passes.
  const Ref reloaded = Materials::load_material_from(text.data(), text.size(), Name("base"));
  EXPECT_EQ(Materials::get_uuid(reloaded), 12345678901234567890ull);
  EXPECT_EQ(Materials::get_material_passes(reloaded)->size(), 2u);
}
} // namespace
} // namespace Lumbra::Test
