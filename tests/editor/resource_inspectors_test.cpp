// The resource inspectors on the real resource managers: new resources go into the active data
// source under fresh names, saving writes each into its folder there (and says so, or says that it
// could not), removal keeps what the engine needs, and edits of resources and palette entries undo.
#include "editor/resource_inspectors.h"

#include "core/components/variant.h"
#include "core/particles/particle_effects.h"
#include "core/settings.h"
#include "core/voxels/palette_manager.h"
#include "editor/notifications.h"
#include "editor/undo.h"
#include "renderer/src/post_effects.h"
#include "tests/editor/ui_frame.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace Lumbra::Test
{
namespace
{
namespace fs = std::filesystem;
using Core::Name;
using Core::Ref;
using Core::Variant;
namespace Inspectors = Editor::ResourceInspectors;
using Kind = Inspectors::Kind;
namespace Undo = Editor::Undo;
namespace ParticleEffects = Core::Particles::ParticleEffects;
namespace Palettes = Core::Voxels::PaletteManager;
namespace PostEffects = Renderer::PostEffects;

class ResourceInspectorsTest : public ::testing::Test
{
protected:
  // Each manager is initialized for every test and shut down in reverse order. Undo history and
  // notifications are cleared, so nothing from an earlier test is seen.
  void SetUp() override
  {
    ParticleEffects::init();
    Palettes::init();
    PostEffects::init();
    Undo::clear();
    Editor::Notifications::clear();
  }
  void TearDown() override
  {
    Undo::clear();
    PostEffects::shutdown();
    Palettes::shutdown();
    ParticleEffects::shutdown();
  }
  // Each listed resource is named through its kind's manager. Any kind other than particle effects
  // or palettes is read as a post effect.
  static std::vector<std::string> names(Kind kind)
  {
    std::vector<std::string> out;
    for (const Ref resource : Inspectors::list(kind))
    {
      // Names are compared as text, so the created names can be found in the list.
      const Name name = kind == Kind::particle_effects ? ParticleEffects::get_name(resource)
                        : kind == Kind::palettes       ? Palettes::get_name(resource)
                                                       : PostEffects::get_name(resource);
      out.emplace_back(name.text());
    }
    return out;
  }

  TempFolder folder;
  ScopedWorkingDirectory working{folder.path()};
  // Members are constructed in order: the folder, then the working directory inside it, then the
  // active data source "inspected". Saved files therefore land under source.name() in the
  // temporary folder.
  ScopedDataSource source{"inspected", true};
};

TEST_F(ResourceInspectorsTest, CreatedResourcesAreSavedIntoTheActiveSource)
{
  // The second creation of a kind gets the suffix "_1". Its file goes to managers/<kind
  // folder>/<name>.<kind>.json inside the source.
  const struct
  {
    Kind kind;
    const char* first;
    const char* second;
    const char* file;
  } cases[] = {
      {Kind::particle_effects, "new_particle_effect", "new_particle_effect_1",
       "managers/particle_effects/new_particle_effect_1.particle_effect.json"},
      {Kind::palettes, "new_palette", "new_palette_1", "managers/palettes/new_palette_1.palette.json"},
      {Kind::post_effects, "new_post_effect", "new_post_effect_1",
       "managers/post_effects/new_post_effect_1.post_effect.json"},
  };
  for (const auto& c : cases)
  {
    const Ref first = Inspectors::create(c.kind);
    const Ref second = Inspectors::create(c.kind);
    ASSERT_TRUE(first.valid() && second.valid()) << c.first;
    // Creating a resource selects it, so the newest one is selected.
    EXPECT_EQ(Inspectors::get_selected(c.kind), second);
    const std::vector<std::string> listed = names(c.kind);
    EXPECT_NE(std::find(listed.begin(), listed.end(), c.first), listed.end());
    EXPECT_NE(std::find(listed.begin(), listed.end(), c.second), listed.end());

    const LogMark mark;
    // Failed saves print the captured warnings.
    EXPECT_TRUE(Inspectors::save_all(c.kind)) << mark.joined_warnings();
    EXPECT_TRUE(fs::exists(source.name() + "/" + c.file)) << c.file;
    bool logged = false;
    // One Info line per saved resource. Only the second resource's line is looked for.
    for (const std::string& line : mark.messages(Core::Log::Kind::Info))
      logged = logged || line.find(std::string("Resource '") + c.second + "' saved.") != std::string::npos;
    EXPECT_TRUE(logged) << c.second;
    EXPECT_EQ(Editor::Notifications::text_of("all_resources_saved"), "All resources saved.");

    // Removal takes the selected second resource, leaves nothing selected and shortens the list by
    // one.
    EXPECT_TRUE(Inspectors::remove_selected(c.kind));
    EXPECT_FALSE(Inspectors::get_selected(c.kind).valid());
    EXPECT_EQ(names(c.kind).size(), listed.size() - 1);
  }
  // The blend target is no resource of its own, and "_default" cannot go.
  const std::vector<std::string> post_effects = names(Kind::post_effects);
  EXPECT_EQ(std::find(post_effects.begin(), post_effects.end(), "_blend_target"), post_effects.end());
  // The default post effect is selected explicitly, then refused removal and still live
  // afterwards.
  Inspectors::select(Kind::post_effects, PostEffects::get_default());
  EXPECT_FALSE(Inspectors::remove_selected(Kind::post_effects));
  EXPECT_TRUE(PostEffects::is_live(PostEffects::get_default()));
}

TEST_F(ResourceInspectorsTest, AFolderThatCannotBeWrittenIsReportedNotCalledSaved)
{
  Inspectors::create(Kind::particle_effects);
  // A file where the managers' folder should be: nothing can be written below it.
  fs::create_directories(source.name());
  // A file named "managers" is put where the folder would go, so no resource file can be created
  // below it.
  std::ofstream(source.name() + "/managers") << "in the way";
  const LogMark mark;
  EXPECT_FALSE(Inspectors::save_all(Kind::particle_effects));
  EXPECT_TRUE(mark.warned("Failed to write file")) << mark.joined_warnings();
  // After a failed save the success notification must not be shown.
  EXPECT_NE(Editor::Notifications::text_of("all_resources_saved"), "All resources saved.");

  // An active source that leads out of the working folder is refused before anything is written.
  // (The settings refuse such a value, so it is written into the table the way damage would.)
  for (Core::Setting& setting : Core::settings_table())
    if (setting.name == Name("ed_active_data_source"))
      setting.value = Name("../elsewhere").hash;
  // With the setting pointing outside the working folder, both saving and creating fail.
  EXPECT_FALSE(Inspectors::save_all(Kind::particle_effects));
  EXPECT_FALSE(Inspectors::create(Kind::particle_effects).valid());
  EXPECT_FALSE(fs::exists(folder.path() + "../elsewhere"));
}

TEST_F(ResourceInspectorsTest, ResourceEditsUndo)
{
  // A particle effect's property.
  const Ref effect = Inspectors::create(Kind::particle_effects);
  // Names a resource property by owner type, resource and property name. The final index is 0
  // here; for a palette entry it picks the entry.
  const Undo::Target lifetime{Undo::Target::Kind::resource, Name("ParticleEffect"), effect, Name("lifetime"),
                              0};
  const Variant before = Undo::read(lifetime);
  ASSERT_EQ(before.type, Core::ValueTypes::float_type());
  const Variant after = Variant::of(Core::ValueTypes::float_type(), 7.5f);
  ASSERT_TRUE(Undo::apply(lifetime, after));
  // The edit is applied first, then recorded with its before and after values, which undo and redo
  // later write back.
  Undo::record(lifetime, before, after, 0);
  EXPECT_FLOAT_EQ(ParticleEffects::get_description(effect).lifetime, 7.5f);

  // A post effect's blend factor.
  const Ref post = Inspectors::create(Kind::post_effects);
  // Target 0 of the post effect's factors, named by the effect's property name for index 0.
  const Undo::Target factor{Undo::Target::Kind::post_effect_factor, Name("PostEffect"), post,
                            Name(PostEffects::get_property_name(0)), 0};
  const Variant factor_before = Undo::read(factor);
  const Variant factor_after = Variant::of(Core::ValueTypes::float_type(), 0.75f);
  ASSERT_TRUE(Undo::apply(factor, factor_after));
  Undo::record(factor, factor_before, factor_after, 0);
  EXPECT_FLOAT_EQ(PostEffects::get_description(post).factors[0], 0.75f);

  // A palette entry's three words.
  const Ref palette = Inspectors::create(Kind::palettes);
  const Undo::Target entry{Undo::Target::Kind::palette_entry, Name("Palette"), palette, Name(), 5};
  const Variant entry_before = Undo::read(entry);
  // A palette entry is three words, carried as a uvec3. Only the first word is checked afterwards.
  const Variant entry_after = Variant::of(Core::ValueTypes::uvec3(), glm::uvec3(0xFF112233u, 0x80u, 0u));
  ASSERT_TRUE(Undo::apply(entry, entry_after));
  Undo::record(entry, entry_before, entry_after, 0);
  EXPECT_EQ(Palettes::get_words(palette)[5], 0xFF112233u);

  // Undo walks back in reverse order of recording: palette entry, then factor, then lifetime. Redo
  // then reapplies the lifetime edit.
  ASSERT_TRUE(Undo::undo());
  EXPECT_EQ(Palettes::get_words(palette)[5], entry_before.as<glm::uvec3>().x);
  ASSERT_TRUE(Undo::undo());
  EXPECT_FLOAT_EQ(PostEffects::get_description(post).factors[0], factor_before.as<float>());
  ASSERT_TRUE(Undo::undo());
  EXPECT_FLOAT_EQ(ParticleEffects::get_description(effect).lifetime, before.as<float>());
  ASSERT_TRUE(Undo::redo());
  EXPECT_FLOAT_EQ(ParticleEffects::get_description(effect).lifetime, 7.5f);
}

TEST_F(ResourceInspectorsTest, TheWindowsDrawEveryKind)
{
  UiFrame ui;
  Inspectors::create(Kind::palettes);
  Inspectors::create(Kind::particle_effects);
  Inspectors::create(Kind::post_effects);
  ui.frame(
      []
      {
        // Every kind's inspector is drawn in one frame, each with its own open flag.
        for (u32 kind = 0; kind < Inspectors::kind_count; ++kind)
        {
          bool open = true;
          // Kind is built from the loop index, so every value below kind_count must be a valid
          // kind.
          Inspectors::draw_resource_inspector(Kind(kind), &open);
        }
      });
  EXPECT_TRUE(UiFrame::window_shown("###post_effect_inspector"));
  EXPECT_TRUE(UiFrame::window_shown("###particle_effect_inspector"));
  EXPECT_TRUE(UiFrame::window_shown("###palette_inspector"));
}
} // namespace
} // namespace Lumbra::Test
