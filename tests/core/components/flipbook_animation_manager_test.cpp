// Flipbook animation components: the frame sequences of playing, looping, stopped and badly set
// flipbooks (all animated together on the "Main" pool), the voxels each displayed frame puts in
// its voxel shape's grid with and without clearing, frames of another size, a missing frame, and
// the defaults and file form. The frames are real voxel shape resources from small ".vox" files
// written into a data source folder of the test's own.
#include "core/components/flipbook_animation_manager.h"

#include "core/components/component_registry.h"
#include "core/components/entity_manager.h"
#include "core/file_system.h"
#include "core/jobs.h"
#include "core/physics/physics_world.h"
#include "core/voxels/vox_writer.h"
#include "core/voxels/voxel_grid.h"
#include "core/voxels/voxel_shape_manager.h"
#include "core/voxels/voxel_shape_resources.h"
#include "tests/core/voxels/voxel_test_managers.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Lumbra::Core::Components
{
namespace
{
namespace Flipbooks = FlipbookAnimationManager;
namespace Entities = EntityManager;
namespace Shapes = Voxels::VoxelShapeManager;
namespace Resources = Voxels::VoxelShapeResources;
namespace Support = Lumbra::Test;
using Flipbooks::Flags::clear_grid;
using Flipbooks::Flags::loop;
using Flipbooks::Flags::playing;

// A model whose layer y = `layer` is solid in `value` and everything else empty, so every frame
// of a file differs from the others and the union of two frames is easy to tell from either.
Voxels::VoxModel layer_model(glm::u16vec3 dimensions, u16 layer, u8 value)
{
  Voxels::VoxModel model;
  model.dimensions = dimensions;
  model.voxels.assign(Voxels::voxel_count(dimensions), 0);
  for (u32 z = 0; z < dimensions.z; ++z)
    for (u32 x = 0; x < dimensions.x; ++x)
      model.voxels[Voxels::voxel_index(dimensions, x, layer, z)] = value;
  return model;
}

// The "Main" pool for the scope, created only when nobody else runs it (and then stopped again).
class ScopedMainPool
{
public:
  ScopedMainPool()
  {
    if (!Jobs::main_pool().running.load())
    {
      Jobs::create(Jobs::main_pool(), "Main", Jobs::ThreadPriority::Normal, 2);
      created = true;
    }
  }
  ~ScopedMainPool()
  {
    if (created)
      Jobs::destroy(Jobs::main_pool());
  }

private:
  bool created = false;
};

class FlipbookAnimationTest : public testing::Test
{
protected:
  Support::TempFolder folder;
  Support::ScopedWorkingDirectory working_directory{folder.path()};
  ScopedMainPool pool;
  Array<Ref> entities;
  std::optional<Support::ScopedDataSource> data_source;

  void SetUp() override
  {
    Support::init_voxel_shape_dependencies();
    Shapes::init();
    PhysicsWorld::init();
    Flipbooks::init();

    const std::string& source = data_source.emplace("flipbook_test_source").name();
    std::filesystem::create_directories(folder.file(source + "/fb_shapes"));
    // "fb_crystal": four 4 x 4 x 4 frames, frame k with layer k solid in value k + 1.
    // "fb_grow": a 2 x 2 x 2 frame and a 3 x 3 x 3 frame.
    write_vox(source + "/fb_shapes/fb_crystal.vox",
              {layer_model({4, 4, 4}, 0, 1), layer_model({4, 4, 4}, 1, 2), layer_model({4, 4, 4}, 2, 3),
               layer_model({4, 4, 4}, 3, 4)});
    write_vox(source + "/fb_shapes/fb_grow.vox",
              {layer_model({2, 2, 2}, 0, 1), layer_model({3, 3, 3}, 2, 2)});
    Resources::clear();
    ASSERT_EQ(Resources::load_all("fb_shapes/", ".vox").shapes, 6u);
  }
  void TearDown() override
  {
    Shapes::wait_for_rebuilds();
    Entities::destroy_entities(entities.data(), static_cast<u32>(entities.size()));
    Resources::clear();
    Flipbooks::shutdown();
    Shapes::shutdown();
    PhysicsWorld::shutdown();
  }

  void write_vox(const std::string& path, std::initializer_list<Voxels::VoxModel> models)
  {
    Voxels::VoxContent content;
    content.models.assign(models.begin(), models.end());
    for (u32 i = 0; i < 256; ++i)
      content.palette[i] = 0xFF000000u | (i * 0x010203u);
    content.has_palette = true;
    Array<u8> bytes;
    ASSERT_TRUE(Voxels::write_vox(content, bytes));
    ASSERT_TRUE(Support::write_file(folder.file(path), std::string(bytes.begin(), bytes.end())));
  }

  // An entity with a voxel shape of resource `shape_name` (when given) and a flipbook.
  Ref make_flipbook(const char* shape_name, u8 first, u8 last, float speed, u8 flags)
  {
    const Ref entity = Entities::create_entity(Name("fb_entity"));
    entities.push_back(entity);
    if (shape_name)
    {
      const Ref shape = Shapes::create(entity);
      Shapes::set_voxel_shape_name(shape, Name(shape_name));
      Shapes::set_flags(shape, Shapes::ShapeFlags::no_physics);
      Shapes::init_from_resource(&shape, 1);
    }
    const Ref flipbook = Flipbooks::create(entity);
    Flipbooks::set_first_frame(flipbook, first);
    Flipbooks::set_last_frame(flipbook, last);
    Flipbooks::set_speed(flipbook, speed);
    Flipbooks::set_flags(flipbook, flags);
    return flipbook;
  }

  static Ref shape_of(Ref flipbook) { return Shapes::get_component(Flipbooks::get_entity(flipbook)); }

  static std::vector<u8> grid_of(Ref flipbook)
  {
    const Ref shape = shape_of(flipbook);
    const u8* grid = Shapes::get_grid(shape);
    return grid ? std::vector<u8>(grid, grid + Voxels::voxel_count(Shapes::get_dimensions(shape)))
                : std::vector<u8>();
  }

  static std::vector<u8> frame_voxels(const char* name)
  {
    Array<u8> grid;
    EXPECT_TRUE(Resources::decompress_grid(Resources::find(Name(name)), grid)) << name;
    return std::vector<u8>(grid.begin(), grid.end());
  }

  static bool queued(Ref flipbook)
  {
    return (Shapes::get_state(shape_of(flipbook)) & Shapes::StateBits::queued) != 0;
  }

  // The shape manager's frame, forced past its per-frame budget: every queued shape is meshed.
  static void rebuild_shapes()
  {
    Shapes::update(true);
    Shapes::wait_for_rebuilds();
  }
};

std::string crystal_frame(u32 frame)
{
  return frame == 0 ? "fb_crystal" : "fb_crystal_" + std::to_string(frame);
}

TEST_F(FlipbookAnimationTest, FrameSequencesOfManyFlipbooksAnimatedTogether)
{
  struct Case
  {
    const char* what;
    u8 first;
    u8 last;
    float speed;
    u8 flags;
    // The displayed frame after each step of 0.125 s.
    std::vector<u32> frames;
  };
  const Case cases[] = {
      {"1..3 at 2 frames per second with the loop bit changes every 0.5 s",
       1,
       3,
       2.0f,
       playing | loop,
       {1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 1, 1, 1, 1, 2}},
      {"without the loop bit it stops on the last frame",
       0,
       2,
       4.0f,
       playing | clear_grid,
       {0, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}},
      {"a large step wraps whole laps",
       0,
       3,
       20.0f,
       playing | loop | clear_grid,
       {2, 1, 3, 2, 0, 3, 1, 0, 2, 1, 3, 2, 0, 3, 1, 0}},
      {"not playing stays", 1, 3, 2.0f, loop | clear_grid, std::vector<u32>(16, 1)},
      {"speed 0 holds the frame", 2, 3, 0.0f, playing | loop | clear_grid, std::vector<u32>(16, 2)},
      {"lastFrame below firstFrame with the loop bit is a span of one frame", 3, 1, 8.0f,
       playing | loop | clear_grid, std::vector<u32>(16, 3)},
      {"lastFrame below firstFrame without the loop bit stays too", 3, 1, 8.0f, playing | clear_grid,
       std::vector<u32>(16, 3)},
  };
  std::vector<Ref> flipbooks;
  for (const Case& c : cases)
    flipbooks.push_back(make_flipbook("fb_crystal", c.first, c.last, c.speed, c.flags));
  // A few more of the first case, so the loop's batches are spread over the pool's threads.
  for (int i = 0; i < 40; ++i)
    flipbooks.push_back(make_flipbook("fb_crystal", 1, 3, 2.0f, playing | loop));
  rebuild_shapes();

  std::vector<u32> previous(flipbooks.size(), ~0u);
  for (u32 step = 0; step < 16; ++step)
  {
    Flipbooks::animate_voxel_shapes(0.125f);
    for (size_t i = 0; i < flipbooks.size(); ++i)
    {
      const Case& c = cases[i < std::size(cases) ? i : 0];
      SCOPED_TRACE(testing::Message() << c.what << " (flipbook " << i << "), step " << step + 1);
      const u32 frame = Flipbooks::get_displayed_frame(flipbooks[i]);
      ASSERT_EQ(frame, c.frames[step]);
      if (!(c.flags & playing))
      {
        // The grid keeps what the shape was created with, and nothing is rebuilt.
        EXPECT_EQ(grid_of(flipbooks[i]), frame_voxels("fb_crystal"));
        EXPECT_FALSE(queued(flipbooks[i]));
        continue;
      }
      // The first played step puts the displayed frame in; after that, each change does.
      EXPECT_EQ(queued(flipbooks[i]), frame != previous[i]);
      const std::vector<u8> grid = grid_of(flipbooks[i]);
      const std::vector<u8> expected = frame_voxels(crystal_frame(frame).c_str());
      ASSERT_EQ(grid.size(), expected.size());
      if (c.flags & clear_grid)
      {
        EXPECT_EQ(grid, expected);
      }
      else
      {
        for (size_t v = 0; v < expected.size(); ++v)
        {
          if (expected[v] != 0)
          {
            ASSERT_EQ(grid[v], expected[v]) << "voxel " << v;
          }
        }
      }
      previous[i] = frame;
    }
    rebuild_shapes();
  }
}

TEST_F(FlipbookAnimationTest, ClearBitEmptiesTheGridFirstAndWithoutItFramesPileUp)
{
  const Ref cleared = make_flipbook("fb_crystal", 0, 3, 1.0f, playing | clear_grid);
  const Ref piled = make_flipbook("fb_crystal", 0, 3, 1.0f, playing);
  const std::vector<u8> frame_0 = frame_voxels("fb_crystal");
  const std::vector<u8> frame_1 = frame_voxels("fb_crystal_1");
  const std::vector<u8> frame_2 = frame_voxels("fb_crystal_2");
  ASSERT_EQ(grid_of(piled), frame_0);

  Flipbooks::animate_voxel_shapes(1.0f);
  EXPECT_EQ(grid_of(cleared), frame_1);
  Flipbooks::animate_voxel_shapes(1.0f);
  EXPECT_EQ(grid_of(cleared), frame_2);

  // Frames 0, 1 and 2 solid in layers 0, 1 and 2: the piled grid holds all three.
  std::vector<u8> union_of_frames(frame_0.size());
  for (size_t v = 0; v < union_of_frames.size(); ++v)
    union_of_frames[v] = std::max({frame_0[v], frame_1[v], frame_2[v]});
  EXPECT_EQ(grid_of(piled), union_of_frames);
  EXPECT_NE(union_of_frames, frame_2);
}

TEST_F(FlipbookAnimationTest, AFrameOfAnotherSizeReplacesTheGrid)
{
  const Ref flipbook = make_flipbook("fb_grow", 0, 1, 1.0f, playing | loop);
  const Ref shape = shape_of(flipbook);
  ASSERT_EQ(Shapes::get_dimensions(shape), glm::u16vec3(2, 2, 2));
  rebuild_shapes();

  Flipbooks::animate_voxel_shapes(1.0f);
  EXPECT_EQ(Shapes::get_dimensions(shape), glm::u16vec3(3, 3, 3));
  EXPECT_EQ(grid_of(flipbook), frame_voxels("fb_grow_1"));
  EXPECT_TRUE(queued(flipbook));
  rebuild_shapes();
  EXPECT_TRUE(Shapes::get_state(shape) & Shapes::StateBits::has_surface);

  Flipbooks::animate_voxel_shapes(1.0f);
  EXPECT_EQ(Shapes::get_dimensions(shape), glm::u16vec3(2, 2, 2));
  EXPECT_EQ(grid_of(flipbook), frame_voxels("fb_grow"));
  EXPECT_TRUE(queued(flipbook));
}

TEST_F(FlipbookAnimationTest, MissingFrameKeepsTheVoxelsAndWarnsOnce)
{
  // Frames 4 and 5 of "fb_crystal" do not exist.
  const Ref flipbook = make_flipbook("fb_crystal", 2, 5, 1.0f, playing | loop | clear_grid);
  // Neither a shape without name nor an entity without shape stops the others.
  const Ref unnamed = make_flipbook(nullptr, 0, 3, 1.0f, playing | loop);
  Shapes::create(Flipbooks::get_entity(unnamed));
  const Ref shapeless = make_flipbook(nullptr, 0, 3, 1.0f, playing | loop);
  rebuild_shapes();

  Support::LogMark mark;
  const u32 expected[] = {3, 4, 5, 2, 3, 4, 5, 2, 3};
  std::vector<u8> shown;
  for (u32 frame : expected)
  {
    SCOPED_TRACE(frame);
    Flipbooks::animate_voxel_shapes(1.0f);
    ASSERT_EQ(Flipbooks::get_displayed_frame(flipbook), frame);
    if (frame <= 3)
      shown = frame_voxels(crystal_frame(frame).c_str());
    EXPECT_EQ(grid_of(flipbook), shown); // frames 4 and 5 leave frame 3 in place
    EXPECT_EQ(queued(flipbook), frame <= 3);
    rebuild_shapes();
  }
  EXPECT_EQ(Flipbooks::get_current_frame(shapeless), 0) << "no voxel shape: nothing plays";
  EXPECT_EQ(Flipbooks::get_displayed_frame(unnamed), 1u); // nine frames on from 0 in a span of four
  const std::vector<std::string> warnings = mark.warnings();
  const auto count = std::count_if(warnings.begin(), warnings.end(),
                                   [](const std::string& line)
                                   { return line.find("Flipbook animation") != std::string::npos; });
  EXPECT_EQ(count, 2) << mark.joined_warnings(); // the missing frame once, the unnamed shape once
  EXPECT_TRUE(mark.warned("has no voxelShapeName")) << mark.joined_warnings();
  EXPECT_TRUE(mark.warned("has no resource named 'fb_crystal_4'")) << mark.joined_warnings();
}

TEST_F(FlipbookAnimationTest, DefaultsAndTheFileFormThroughTheRegistry)
{
  Flipbooks::shutdown();
  Support::LogMark init_mark;
  Flipbooks::init();
  const std::vector<std::string> info = init_mark.messages(Log::Kind::Info);
  EXPECT_TRUE(std::any_of(info.begin(), info.end(),
                          [](const std::string& line) {
                            return line.find("Initializing FlipbookAnimation Component Manager...") !=
                                   std::string::npos;
                          }));
  const ComponentOperations* operations = get_component_operations(Name("FlipbookAnimation"));
  ASSERT_NE(operations, nullptr);
  EXPECT_EQ(operations->get_type_id(), TypeIds::flipbook_animation);

  const Ref entity = Entities::create_entity(Name("fb_defaults"));
  entities.push_back(entity);
  const Ref flipbook = operations->create(entity);
  ASSERT_TRUE(Flipbooks::is_live(flipbook));
  EXPECT_EQ(operations->get_component(entity), flipbook);
  for (const char* name : {"firstFrame", "lastFrame", "currentFrame"})
    EXPECT_EQ(Flipbooks::get_property(flipbook, name).as<u32>(), 0u) << name;
  EXPECT_EQ(Flipbooks::get_property(flipbook, "speed").as<float>(), 1.0f);
  EXPECT_EQ(Flipbooks::get_property(flipbook, "flags").as<u32>(), 4u);

  // Speeds that cannot play are refused on every way in.
  Support::LogMark speed_mark;
  Flipbooks::set_speed(flipbook, -2.0f);
  Flipbooks::set_speed(flipbook, std::nanf(""));
  EXPECT_FALSE(Flipbooks::set_property(flipbook, "speed", Variant::of(ValueTypes::float_type(), -1.0f)));
  EXPECT_FALSE(Flipbooks::set_property(flipbook, "speed", Variant::of(ValueTypes::float_type(), INFINITY)));
  EXPECT_EQ(Flipbooks::get_speed(flipbook), 1.0f);
  EXPECT_EQ(speed_mark.warnings().size(), 4u) << speed_mark.joined_warnings();

  ASSERT_TRUE(Flipbooks::set_property(flipbook, "firstFrame", Variant::of(ValueTypes::uint_type(), 2u)));
  ASSERT_TRUE(Flipbooks::set_property(flipbook, "lastFrame", Variant::of(ValueTypes::uint_type(), 7u)));
  ASSERT_TRUE(Flipbooks::set_property(flipbook, "currentFrame", Variant::of(ValueTypes::uint_type(), 3u)));
  ASSERT_TRUE(Flipbooks::set_property(flipbook, "speed", Variant::of(ValueTypes::float_type(), 12.5f)));
  ASSERT_TRUE(Flipbooks::set_property(flipbook, "flags", Variant::of(ValueTypes::uint_type(), 3u)));
  EXPECT_FALSE(Flipbooks::set_property(flipbook, "flags", Variant::of(ValueTypes::uint_type(), 256u)));

  const ComponentSerializer* serializer = get_component_serializer(Name("FlipbookAnimation"));
  ASSERT_NE(serializer, nullptr);
  rapidjson::Document document(rapidjson::kObjectType);
  serializer->write(flipbook, document, document.GetAllocator(), SerializeOptions{});
  EXPECT_EQ(document.MemberCount(), 5u) << "the frame accumulator is no property";
  for (const char* member : {"firstFrame", "lastFrame", "currentFrame", "speed", "flags"})
    ASSERT_TRUE(document.HasMember(member)) << member;
  EXPECT_EQ(document["flags"]["value"].GetUint(), 3u);

  const Ref copy_entity = Entities::create_entity(Name("fb_copy"));
  entities.push_back(copy_entity);
  const Ref copy = operations->create(copy_entity);
  serializer->read(copy, document, SerializeOptions{});
  EXPECT_EQ(Flipbooks::get_first_frame(copy), 2);
  EXPECT_EQ(Flipbooks::get_last_frame(copy), 7);
  EXPECT_EQ(Flipbooks::get_current_frame(copy), 3);
  EXPECT_EQ(Flipbooks::get_speed(copy), 12.5f);
  EXPECT_EQ(Flipbooks::get_flags(copy), 3);

  // A file with a speed no animation can play, and flags too wide for their byte: both are
  // refused with a warning and keep what the component had; the rest still loads.
  document["speed"]["value"].SetFloat(-4.0f);
  document["flags"]["value"].SetUint(300);
  document["firstFrame"]["value"].SetUint(9);
  Support::LogMark hostile_mark;
  operations->reset(copy);
  serializer->read(copy, document, SerializeOptions{});
  EXPECT_EQ(Flipbooks::get_speed(copy), 1.0f);
  EXPECT_EQ(Flipbooks::get_flags(copy), 4);
  EXPECT_EQ(Flipbooks::get_first_frame(copy), 9);
  EXPECT_TRUE(hostile_mark.warned("\"speed\" of -4 cannot play")) << hostile_mark.joined_warnings();
  EXPECT_TRUE(hostile_mark.warned("'flags'")) << hostile_mark.joined_warnings();
}
} // namespace
} // namespace Lumbra::Core::Components
