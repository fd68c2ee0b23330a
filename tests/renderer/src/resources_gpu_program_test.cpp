// GPU programs: definitions, compilation through the shader cache, includes and defines, hot
// reload, reflection of set 0, and the sample programs that ship with the engine.
#include "renderer/src/resources_gpu_program.h"

#include "core/file_system.h"
#include "core/json_file.h"
#include "core/settings.h"
#include "renderer/src/shader_cache.h"
#include "tests/renderer/src/render_test_environment.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace Lumbra::Test
{
namespace
{
namespace Programs = Renderer::ResourcesGpuProgram;
using Renderer::GpuProgramType;

// A temporary data folder with a "base" source, a shader folder, and a fresh program manager.
class GpuProgramTest : public ::testing::Test
{
protected:
  // Members are built in declaration order, so the working directory moves into the folder after
  // the folder is created, and it is restored before the folder is destroyed. Relative paths such
  // as "base/media/shaders/" therefore resolve inside it.
  TempFolder folder;
  ScopedWorkingDirectory directory{folder.path()};
  // Read in SetUp and written back in TearDown, so the shader path set by a test does not reach
  // later tests.
  std::string previous_shader_path;

  void SetUp() override
  {
    // Creates the definitions folder and the shader include folder before the "base" package is
    // loaded.
    std::filesystem::create_directories(folder.file("base/managers/gpu_programs"));
    std::filesystem::create_directories(folder.file("shaders/include"));
    Core::load_data_package("base");
    // The path is saved before being replaced, and the manager is started only after it points at
    // this folder's shaders.
    previous_shader_path = current_shader_path();
    set_shader_path(folder.file("shaders"));
    Programs::init();
  }

  void TearDown() override
  {
    // Shuts the manager down before the old path comes back.
    Programs::shutdown();
    Core::set_setting_text("internal_asset_shader_path", previous_shader_path.c_str());
  }

  static void set_shader_path(const std::string& path)
  {
    Core::set_setting_text("internal_asset_shader_path", path.c_str());
  }

  // A manager restart: what the next run of the engine sees.
  static void restart()
  {
    Programs::shutdown();
    Programs::init();
  }

  void write_shader(const std::string& name, const std::string& text)
  {
    // An ASSERT inside a helper leaves only the helper; the failure is recorded but the test keeps
    // running.
    ASSERT_TRUE(write_file(folder.file("shaders/" + name), text));
  }

  // Calling this again with an existing name changes that program's defines; the defines test
  // shows its Ref then recompiles.
  static Core::Ref add(const char* name, const char* source, GpuProgramType type, const char* defines = "")
  {
    Renderer::GpuProgramDescription description;
    description.name = Core::Name(name);
    description.source_file = source;
    description.type = type;
    description.defines = defines;
    return Programs::create_program(description);
  }

  // The cache file path comes from cache_name, and the file holds the raw SPIR-V, four bytes per
  // word.
  static std::string lbsc_path(const char* program)
  {
    return std::string("base/media/shaders/") + Programs::cache_name(Core::Name(program)).c_str() + ".lbsc";
  }

  // Copies the words, or returns an empty vector when get_spirv returns null, so callers can
  // compare with == and check empty().
  static std::vector<u32> code(Core::Ref program)
  {
    const Core::Array<u32>* words = Programs::get_spirv(program);
    return words ? std::vector<u32>(words->begin(), words->end()) : std::vector<u32>();
  }

  // Counts logged lines of every level whose message contains the text.
  static u32 count_messages(const LogMark& mark, const std::string& part)
  {
    u32 count = 0;
    for (const LoggedLine& line : mark.lines())
      count += line.message.find(part) != std::string::npos ? 1u : 0u;
    return count;
  }

  // Three programs over a shared include, a vertex, a fragment and a compute stage.
  void write_three_programs()
  {
    write_shader("include/shared.glsl",
                 "// shared helpers\nvec4 shade(vec2 p) { return vec4(p, 0.5, 1.0); }\n");
    write_shader("a.vert", "#version 450\n#extension GL_GOOGLE_include_directive : require\n"
                           "#include \"include/shared.glsl\"\n"
                           "void main() { gl_Position = shade(vec2(gl_VertexIndex)); }\n");
    write_shader("b.frag", "#version 450\n#extension GL_GOOGLE_include_directive : require\n"
                           "#include \"include/shared.glsl\"\nlayout(location = 0) out vec4 color;\n"
                           "void main() { color = shade(gl_FragCoord.xy); }\n");
    write_shader("c.comp", "#version 450\nlayout(local_size_x = 1) in;\n"
                           "layout(set = 0, binding = 0) buffer Out { uint values[]; } result;\n"
                           "void main() { result.values[gl_GlobalInvocationID.x] = 7u; }\n");
  }

  static void add_three_programs()
  {
    add("a", "a.vert", GpuProgramType::Vertex);
    add("b", "b.frag", GpuProgramType::Fragment);
    add("c", "c.comp", GpuProgramType::Compute);
  }
};

TEST_F(GpuProgramTest, ColdStartCompilesAndWarmStartLoadsFromCache)
{
  write_three_programs();
  add_three_programs();
  LogMark cold;
  // compile_all_programs returns how many programs were compiled, and each one logs "Compiling GPU
  // program".
  EXPECT_EQ(Programs::compile_all_programs(), 3u);
  EXPECT_EQ(count_messages(cold, "Compiling GPU program"), 3u);
  std::vector<std::vector<u32>> cold_code;
  for (const char* name : {"a", "b", "c"})
  {
    const Core::Ref program = Programs::find(Core::Name(name));
    cold_code.push_back(code(program));
    EXPECT_TRUE(Renderer::ShaderCache::is_valid_spirv(cold_code.back().data(), cold_code.back().size()))
        << name;
    const std::string lbsc = read_file(lbsc_path(name));
    EXPECT_EQ(lbsc.size(), cold_code.back().size() * 4) << name;
  }
  Core::JsonDocument index;
  // The cache index holds one unsigned number per cached program.
  ASSERT_TRUE(Core::read_json_file("base/media/shaders/shader_cache.json", index));
  ASSERT_TRUE(index.IsObject());
  EXPECT_EQ(index.MemberCount(), 3u);
  for (auto member = index.MemberBegin(); member != index.MemberEnd(); ++member)
    EXPECT_TRUE(member->value.IsUint());

  restart();
  add_three_programs();
  LogMark warm;
  // After the restart nothing compiles. All three load from cache, with the same words as the cold
  // run and no warnings.
  EXPECT_EQ(Programs::compile_all_programs(), 0u);
  EXPECT_EQ(Programs::compiled_count(), 0u);
  EXPECT_EQ(Programs::cache_load_count(), 3u);
  EXPECT_EQ(count_messages(warm, "Compiling GPU program"), 0u);
  EXPECT_EQ(count_messages(warm, "Trying to load shader cache file"), 3u);
  for (u32 i = 0; i < 3; ++i)
    EXPECT_EQ(code(Programs::find(Core::Name(std::string(1, char('a' + i)).c_str()))), cold_code[i]);
  EXPECT_TRUE(warm.warnings().empty()) << warm.joined_warnings();
}

TEST_F(GpuProgramTest, EditingAnIncludedFileRecompilesOnlyItsUsers)
{
  write_three_programs();
  write_shader("include/unused.glsl", "// nobody includes this\n");
  add_three_programs();
  Programs::compile_all_programs();
  // Compilation records each program's included files, here one path ending in shared.glsl.
  const Core::Array<Core::String>* included = Programs::get_included_files(Programs::find(Core::Name("a")));
  ASSERT_NE(included, nullptr);
  ASSERT_EQ(included->size(), 1u);
  EXPECT_NE(std::string(included->front().c_str()).find("shared.glsl"), std::string::npos);

  // Static, so the captureless lambda can reach it; it is cleared in case an earlier run filled
  // it.
  static std::vector<std::string> reloaded;
  reloaded.clear();
  auto callback = [](const Core::Ref* programs, u32 count)
  {
    for (u32 i = 0; i < count; ++i)
      reloaded.push_back(Programs::get_name(programs[i]).text());
  };
  Programs::add_programs_reloaded_callback(callback);

  // Even a comment counts: both users recompile, the compute program is left alone.
  write_shader("include/shared.glsl",
               "// shared helpers, edited\nvec4 shade(vec2 p) { return vec4(p, 0.5, 1.0); }\n");
  // on_file_changed takes a bare file name and returns how many programs were recompiled. Changing
  // only a comment still counts as a change.
  EXPECT_EQ(Programs::on_file_changed("shared.glsl"), 2u);
  std::sort(reloaded.begin(), reloaded.end());
  EXPECT_EQ(reloaded, (std::vector<std::string>{"a", "b"}));

  // Files nobody uses, and a touched file whose text did not change, recompile nothing.
  reloaded.clear();
  write_shader("include/unused.glsl", "// nobody includes this, edited\n");
  // A file no program includes, and a program file whose text did not change, both return 0 and
  // fire no callback.
  EXPECT_EQ(Programs::on_file_changed("unused.glsl"), 0u);
  EXPECT_EQ(Programs::on_file_changed("c.comp"), 0u);
  EXPECT_TRUE(reloaded.empty());
  // Removed so the callback does not outlive this test's vector.
  Programs::remove_programs_reloaded_callback(callback);
}

TEST_F(GpuProgramTest, ReloadRebuildsModulesAndABrokenEditKeepsTheLastGoodCode)
{
  LB_REQUIRE_RENDER_SYSTEM();
  write_three_programs();
  add_three_programs();
  Programs::compile_all_programs();
  // Shader modules exist only after resources are created; the reload below must rebuild them.
  Programs::create_all_program_resources();
  const Core::Ref b = Programs::find(Core::Name("b"));
  ASSERT_NE(Programs::get_module(b), VK_NULL_HANDLE);
  const VkPipelineShaderStageCreateInfo stage = Programs::get_stage_info(b);
  EXPECT_EQ(stage.stage, VK_SHADER_STAGE_FRAGMENT_BIT);
  EXPECT_STREQ(stage.pName, "main");
  const std::vector<u32> good = code(b);

  write_shader("b.frag", "#version 450\nlayout(location = 0) out vec4 color;\n"
                         "void main() { color = vec4(1.0, 0.0, 0.0, 1.0); }\n");
  // A valid edit recompiles one program and replaces its words.
  EXPECT_EQ(Programs::on_file_changed("b.frag"), 1u);
  EXPECT_NE(code(b), good);
  const std::vector<u32> edited = code(b);
  EXPECT_NE(Programs::get_module(b), VK_NULL_HANDLE);

  LogMark mark;
  write_shader("b.frag", "#version 450\nvoid main() { this is not glsl }\n");
  // A broken edit returns 0 and warns. The code from the last successful edit and a module both
  // remain.
  EXPECT_EQ(Programs::on_file_changed("b.frag"), 0u);
  EXPECT_TRUE(mark.warned("Parsing of GPU program failed...")) << mark.joined_warnings();
  EXPECT_EQ(code(b), edited);
  EXPECT_NE(Programs::get_module(b), VK_NULL_HANDLE);
}

TEST_F(GpuProgramTest, DefinesAreInjectedAtTheMarkerOnly)
{
  // The marker comment is where defines are inserted. The #ifndef gives VALUE a default, so
  // "value_one" compiles without defines.
  const char* source =
      "#version 450\n/* __PREPROCESSOR DEFINES__ */\n#ifndef VALUE\n#define VALUE 1.0\n#endif\n"
      "layout(location = 0) out vec4 color;\nvoid main() { color = vec4(VALUE); }\n";
  write_shader("value.frag", source);
  write_shader("plain.frag", "#version 450\nlayout(location = 0) out vec4 color;\n"
                             "void main() { color = vec4(VALUE); }\n");
  const Core::Ref one = add("value_one", "value.frag", GpuProgramType::Fragment);
  const Core::Ref two =
      add("value_two", "value.frag", GpuProgramType::Fragment, "#define VALUE 2.0;#define UNUSED 1");
  const Core::Ref plain = add("plain", "plain.frag", GpuProgramType::Fragment, "#define VALUE 2.0");
  // `plain` has no marker: VALUE stays undefined and it does not compile.
  EXPECT_EQ(Programs::compile_all_programs(), 2u);
  EXPECT_NE(code(one), code(two));
  EXPECT_TRUE(code(plain).empty());
  u32 hash_one = 0, hash_two = 0;
  EXPECT_TRUE(
      Renderer::ShaderCache::find_hash(Programs::cache_name(Core::Name("value_one")).c_str(), hash_one));
  EXPECT_TRUE(
      Renderer::ShaderCache::find_hash(Programs::cache_name(Core::Name("value_two")).c_str(), hash_two));
  // The defines are part of the cache hash, so two programs with the same source get different
  // entries.
  EXPECT_NE(hash_one, hash_two);

  // Changing only the defines recompiles although the source file is unchanged.
  add("value_two", "value.frag", GpuProgramType::Fragment, "#define VALUE 3.0");
  // Only the program whose defines changed is compiled again; the unchanged one returns 0.
  EXPECT_EQ(Programs::compile_programs(&two, 1, false, false, false), 1u);
  EXPECT_EQ(Programs::compile_programs(&one, 1, false, false, false), 0u);
}

TEST_F(GpuProgramTest, IncludesResolveFromTheIncludingFilesFolderFirst)
{
  // "inner.glsl" exists beside the program and in the subfolder; the subfolder's one must win
  // for the include written inside the subfolder.
  write_shader("inner.glsl", "#error the outer file must not be found\n");
  write_shader("include/outer.glsl", "#include \"inner.glsl\"\n");
  write_shader("include/inner.glsl", "const float inner_value = 0.5;\n");
  write_shader("nested.frag", "#version 450\n#extension GL_GOOGLE_include_directive : require\n"
                              "#include \"include/outer.glsl\"\nlayout(location = 0) out vec4 color;\n"
                              "void main() { color = vec4(inner_value); }\n");
  const Core::Ref program = add("nested", "nested.frag", GpuProgramType::Fragment);
  EXPECT_EQ(Programs::compile_programs(&program, 1, false, false, false), 1u);
  const Core::Array<Core::String>* included = Programs::get_included_files(program);
  ASSERT_NE(included, nullptr);
  // Includes are listed in the order they are reached; the nested one resolved to the file in the
  // subfolder.
  ASSERT_EQ(included->size(), 2u);
  EXPECT_NE(std::string((*included)[1].c_str()).find("include/inner.glsl"), std::string::npos);
  EXPECT_EQ(Programs::on_file_changed("inner.glsl"), 0u); // unchanged text: nothing to do

  write_shader("lost.frag", "#version 450\n#extension GL_GOOGLE_include_directive : require\n"
                            "#include \"include/missing.glsl\"\nvoid main() {}\n");
  const Core::Ref lost = add("lost", "lost.frag", GpuProgramType::Fragment);
  LogMark mark;
  // A missing include compiles nothing, and the warning names the missing path.
  EXPECT_EQ(Programs::compile_programs(&lost, 1, false, false, false), 0u);
  EXPECT_TRUE(mark.warned("Pre-processing of GPU program failed...")) << mark.joined_warnings();
  EXPECT_TRUE(mark.warned("include/missing.glsl")) << mark.joined_warnings();
}

// Every way a cached code file can be bad; each must be compiled again, never trusted.
TEST_F(GpuProgramTest, DamagedCacheFilesAreRecompiled)
{
  write_shader("p.frag",
               "#version 450\nlayout(location = 0) out vec4 color;\nvoid main() { color = vec4(1.0); }\n");
  add("p", "p.frag", GpuProgramType::Fragment);
  ASSERT_EQ(Programs::compile_all_programs(), 1u);
  // The good cache file is kept so each damaged case can be compared back to it; the checks below
  // need more than 20 bytes.
  const std::string good = read_file(lbsc_path("p"));
  ASSERT_GE(good.size(), 40u);

  struct Case
  {
    const char* what;
    std::string lbsc;  // written over the code file ("<missing>": removed)
    std::string index; // written over "shader_cache.json" ("": kept)
  };
  // Zeroing the first byte breaks the SPIR-V magic number but keeps the length.
  std::string bad_magic = good;
  bad_magic[0] = 0;
  // Keeps the 20-byte header and overwrites every byte after it, so only validation of the body
  // can reject the file.
  std::string bad_body = good.substr(0, 20) + std::string(good.size() - 20, '\x11');
  const std::vector<Case> cases = {
      {"missing", "<missing>", ""},
      {"empty", "", ""},
      {"not a multiple of 4 bytes", good.substr(0, good.size() - 3), ""},
      {"truncated to a header", good.substr(0, 20), ""},
      {"shorter than a header", good.substr(0, 8), ""},
      {"wrong magic", bad_magic, ""},
      {"rejected by the validator", bad_body, ""},
      {"index not JSON", good, "{ this is not json"},
      {"index not an object", good, "[1, 2, 3]"},
      {"index value not a number", good,
       "{\"" + std::string(Programs::cache_name(Core::Name("p")).c_str()) + "\": \"x\"}"},
  };
  // Each case damages the file or index, restarts, and expects a recompile. The rewritten file
  // must match the good one byte for byte, with no ".tmp" file left over. Each case starts from
  // the file the previous case rewrote.
  for (const Case& test : cases)
  {
    SCOPED_TRACE(test.what);
    if (test.lbsc == "<missing>")
    {
      std::filesystem::remove(lbsc_path("p"));
    }
    else
    {
      ASSERT_TRUE(write_file(lbsc_path("p"), test.lbsc));
    }
    if (!test.index.empty())
    {
      ASSERT_TRUE(write_file("base/media/shaders/shader_cache.json", test.index));
    }
    restart();
    const Core::Ref program = add("p", "p.frag", GpuProgramType::Fragment);
    EXPECT_EQ(Programs::compile_all_programs(), 1u);
    const std::vector<u32> words = code(program);
    EXPECT_TRUE(Renderer::ShaderCache::is_valid_spirv(words.data(), words.size()));
    EXPECT_EQ(read_file(lbsc_path("p")), good);
    EXPECT_FALSE(file_exists(lbsc_path("p") + ".tmp"));
  }
}

TEST_F(GpuProgramTest, WithoutSourcesProgramsRunFromTheCacheOrGetNoModule)
{
  LB_REQUIRE_RENDER_SYSTEM();
  write_three_programs();
  add_three_programs();
  ASSERT_EQ(Programs::compile_all_programs(), 3u);

  // A shipped build: no shader folder at all.
  set_shader_path(folder.file("no_such_folder"));
  restart();
  add_three_programs();
  EXPECT_EQ(Programs::compile_all_programs(), 0u);
  EXPECT_EQ(Programs::cache_load_count(), 3u);
  Programs::create_all_program_resources();
  for (const char* name : {"a", "b", "c"})
    EXPECT_NE(Programs::get_module(Programs::find(Core::Name(name))), VK_NULL_HANDLE) << name;

  // Neither source nor usable cache: the program stays without code and without a module.
  ASSERT_TRUE(write_file(lbsc_path("a"), "garbage!"));
  restart();
  const Core::Ref a = add("a", "a.vert", GpuProgramType::Vertex);
  LogMark mark;
  ScopedExpectedErrors errors;
  // Resources are created without compiling first. The damaged cache yields no code and no module,
  // at least one ERROR, and a warning saying the file is damaged.
  Programs::create_program_resources(&a, 1);
  EXPECT_TRUE(code(a).empty());
  EXPECT_EQ(Programs::get_module(a), VK_NULL_HANDLE);
  EXPECT_GE(errors.count(), 1);
  EXPECT_TRUE(mark.warned("is damaged")) << mark.joined_warnings();
}

TEST_F(GpuProgramTest, ReflectionMergesSetZeroAcrossStages)
{
  write_shader("r.vert",
               "#version 450\n#extension GL_EXT_samplerless_texture_functions : require\n"
               "layout(set = 0, binding = 0) uniform PerFrame { mat4 view_projection; } per_frame;\n"
               "layout(set = 0, binding = 2) readonly buffer Points { vec4 points[]; } points;\n"
               "layout(set = 1, binding = 0) uniform texture2D bindless_images[];\n"
               "void main() { gl_Position = per_frame.view_projection * points.points[gl_VertexIndex]"
               " + texelFetch(bindless_images[0], ivec2(0), 0); }\n");
  write_shader("r.frag",
               "#version 450\n"
               "layout(set = 0, binding = 0) uniform PerFrame { mat4 view_projection; } per_frame;\n"
               "layout(set = 0, binding = 1) uniform sampler2D inputImage;\n"
               "layout(set = 0, binding = 3) uniform texture2D plainImage;\n"
               "layout(set = 0, binding = 4) uniform sampler plainSampler;\n"
               "layout(set = 0, binding = 5) uniform Tint { vec4 tint; } tint;\n"
               "layout(location = 0) out vec4 color;\n"
               "void main() { color = per_frame.view_projection[0] * texture(inputImage, vec2(0.5))"
               " + texture(sampler2D(plainImage, plainSampler), vec2(0.5)) + tint.tint; }\n");
  write_shader("r.comp", "#version 450\nlayout(local_size_x = 1) in;\n"
                         "layout(set = 0, binding = 6, rgba8) uniform writeonly image2D outputImage[2];\n"
                         "void main() { imageStore(outputImage[1], ivec2(0), vec4(1.0)); }\n");
  const Core::Ref programs[] = {add("rv", "r.vert", GpuProgramType::Vertex),
                                add("rf", "r.frag", GpuProgramType::Fragment),
                                add("rc", "r.comp", GpuProgramType::Compute)};
  // The three bool arguments are the same as in the other single-program compiles.
  ASSERT_EQ(Programs::compile_programs(programs, 3, false, false, false), 3u);

  Core::Array<Renderer::ReflectedResource> entries;
  // Merges set 0 of all three programs into one list ordered by binding. Set 1 is left out, and
  // the stage flags of an entry declared in two stages are combined.
  Programs::reflect_set0(programs, 3, entries);
  struct Expected
  {
    const char* name;
    u32 binding;
    u8 kind;
    VkDescriptorType type;
    u32 count;
    VkShaderStageFlags stages;
  };
  using namespace Renderer::ReflectedKind;
  // Block names (PerFrame, Points, Tint) are reported rather than instance names. PerFrame comes
  // out as a managed dynamic uniform buffer, Tint as a plain one, and the two-element image array
  // gives count 2.
  const Expected expected[] = {
      {"PerFrame", 0, managed_uniform_buffer, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1,
       VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT},
      {"inputImage", 1, combined_image_sampler, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
       VK_SHADER_STAGE_FRAGMENT_BIT},
      {"Points", 2, storage_buffer, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_VERTEX_BIT},
      {"plainImage", 3, sampled_image, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, VK_SHADER_STAGE_FRAGMENT_BIT},
      {"plainSampler", 4, sampler, VK_DESCRIPTOR_TYPE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT},
      {"Tint", 5, uniform_buffer, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_FRAGMENT_BIT},
      {"outputImage", 6, storage_image, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 2, VK_SHADER_STAGE_COMPUTE_BIT},
  };
  ASSERT_EQ(entries.size(), std::size(expected));
  for (size_t i = 0; i < entries.size(); ++i)
  {
    SCOPED_TRACE(expected[i].name);
    EXPECT_STREQ(entries[i].name.text(), expected[i].name);
    EXPECT_EQ(entries[i].set, 0u);
    EXPECT_EQ(entries[i].binding, expected[i].binding);
    EXPECT_EQ(entries[i].kind, expected[i].kind);
    EXPECT_EQ(entries[i].descriptor_type, expected[i].type);
    EXPECT_EQ(entries[i].count, expected[i].count);
    EXPECT_EQ(entries[i].stage_flags, expected[i].stages);
  }
}

TEST_F(GpuProgramTest, DefinitionFilesAreCheckedWhereTheyEnter)
{
  const std::string programs = "base/managers/gpu_programs/";
  // The outer "name" and the property values given directly.
  ASSERT_TRUE(write_file(programs + "plain.gpu_program.json",
                         R"({"name": "plain", "properties": {"uuid": 42, "gpuProgramName": "x.comp",
                             "entryPoint": "main", "preprocessorDefines": "#define A 1", "gpuProgramType": 3}})"));
  // Properties wrapped in {"value": ...} objects, with no entry point.
  ASSERT_TRUE(write_file(programs + "wrapped.gpu_program.json",
                         R"({"name": "wrapped", "properties": {"gpuProgramName": {"value": "y.frag"},
                             "gpuProgramType": {"value": 1}}})"));
  // gpuProgramType 300 is out of range and the source is not a string.
  ASSERT_TRUE(
      write_file(programs + "bad_type.gpu_program.json",
                 R"({"name": "bad_type", "properties": {"gpuProgramName": 5, "gpuProgramType": 300}})"));
  ASSERT_TRUE(write_file(programs + "broken.gpu_program.json", "{\"name\": "));
  ASSERT_TRUE(write_file(programs + "nameless.gpu_program.json", R"({"properties": {}})"));
  LogMark mark;
  // Three definitions load. The broken JSON file warns, the file without a name is not counted,
  // and the bad type only warns.
  EXPECT_EQ(Programs::load_definitions(), 3u);
  EXPECT_TRUE(mark.warned("Failed to parse JSON file with the following error")) << mark.joined_warnings();
  EXPECT_TRUE(mark.warned("\"gpuProgramType\" must be a number from 0 to 3")) << mark.joined_warnings();

  const Core::Ref plain = Programs::find(Core::Name("plain"));
  EXPECT_EQ(Programs::get_uuid(plain), 42u);
  // Type 3 is Compute with the compute stage flag.
  EXPECT_EQ(Programs::get_type(plain), GpuProgramType::Compute);
  EXPECT_EQ(Programs::get_stage_flag(plain), VK_SHADER_STAGE_COMPUTE_BIT);
  EXPECT_STREQ(Programs::get_source_file(plain), "x.comp");
  EXPECT_STREQ(Programs::get_defines(plain), "#define A 1");
  const Core::Ref wrapped = Programs::find(Core::Name("wrapped"));
  EXPECT_EQ(Programs::get_type(wrapped), GpuProgramType::Fragment);
  EXPECT_STREQ(Programs::get_source_file(wrapped), "y.frag");
  // Wrapped values are unwrapped, and a missing entry point becomes "main".
  EXPECT_STREQ(Programs::get_entry_point(wrapped), "main");
  const Core::Ref bad = Programs::find(Core::Name("bad_type"));
  // The rejected type falls back to Vertex, and the non-string source to "".
  EXPECT_EQ(Programs::get_type(bad), GpuProgramType::Vertex);
  EXPECT_STREQ(Programs::get_source_file(bad), "");
  EXPECT_EQ(Programs::active_count(), 3u);
}

// The programs shipped with the sample data, and the tests' own beside them, compile and declare
// what the renderer binds.
TEST_F(GpuProgramTest, SampleProgramsCompile)
{
  // The sample data folder comes from a build-defined macro.
  const std::string sample = LUMBRA_SAMPLE_DATA_DIR;
  std::filesystem::copy(sample + "/base/managers/gpu_programs", folder.file("base/managers/gpu_programs"),
                        std::filesystem::copy_options::overwrite_existing |
                            std::filesystem::copy_options::recursive);
  // The two test programs are placed beside the sample ones, which is why the count starts at 2.
  set_shader_path(add_test_programs(folder, {"test_gradient.frag", "test_fill.comp"}));
  restart();
  u32 definitions = 2;
  for (const auto& entry : std::filesystem::directory_iterator(sample + "/base/managers/gpu_programs"))
  {
    const std::string file = entry.path().filename().string();
    // A test program in the sample data would be counted twice.
    ASSERT_FALSE(file.starts_with("test_")) << "a test program in the sample data: " << file;
    definitions += file.ends_with(".gpu_program.json") ? 1 : 0;
  }
  // At least the three sample programs listed below plus the two test ones.
  ASSERT_GE(definitions, 5u);
  ASSERT_EQ(Programs::load_definitions(), definitions);
  EXPECT_EQ(Programs::compile_all_programs(), definitions);

  struct Expected
  {
    const char* program;
    const char* resource; // "" when the program declares nothing in set 0
    u8 kind;
  };
  const Expected expected[] = {
      {"fullscreen_triangle.vert", "", 0},
      {"gbuffer_fill.frag", "", 0},
      {"test_gradient.frag", "", 0},
      {"resolve.frag", "inputImage", Renderer::ReflectedKind::combined_image_sampler},
      {"test_fill.comp", "outputImage", Renderer::ReflectedKind::storage_image},
  };
  for (const Expected& test : expected)
  {
    SCOPED_TRACE(test.program);
    const Core::Ref program = Programs::find(Core::Name(test.program));
    ASSERT_TRUE(program.valid());
    EXPECT_FALSE(code(program).empty());
    Core::Array<Renderer::ReflectedResource> entries;
    Programs::reflect_set0(&program, 1, entries);
    // An empty resource name means the program must declare nothing in set 0.
    if (!*test.resource)
    {
      EXPECT_TRUE(entries.empty());
      continue;
    }
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_STREQ(entries[0].name.text(), test.resource);
    // Each program that declares something has exactly one entry, at binding 0.
    EXPECT_EQ(entries[0].binding, 0u);
    EXPECT_EQ(entries[0].kind, test.kind);
  }
}
} // namespace
} // namespace Lumbra::Test
