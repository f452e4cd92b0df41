/*
 * Drives the bundle mode of apply_update_helper from start to finish. A BundleScene lays out an
 * installed app folder holding an old executable, plus a downloaded zip under the fixture's config
 * folder. A scripted runner plays unzip by writing a chosen tree into whatever folder follows -d.
 * Each test then checks what the helper leaves on disk, what it runs or opens detached, and what
 * it logs. Success must swap in the signed executable and remove the backup, the archive and the
 * staging folder. Every rejection must keep the old executable and the archive, remove staging and
 * reopen the old bundle.
 */
#include "updater/bundle_update.h"

#include <gtest/gtest.h>

#include <fstream>

#include "signed_executable.h"
#include "updater/apply_update_helper.h"
#include "updater_test_support.h"

namespace qx::updater {
namespace {

using platform::ProcessError;
using platform::ProcessErrorKind;
using platform::ProcessRequest;
using platform::ProcessResult;
using platform::fake::ScriptedProcessRunner;
using testing::file_text;
using testing::log_lines;
using testing::UpdaterFixture;

// Creates any missing parent folders first, so a tree can name nested paths such as
// name/Contents/MacOS/x, then writes the content in binary mode so the signed bytes land as given.
void write_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// What an archive holds, as files relative to the folder it is unpacked into.
using Tree = std::vector<std::pair<std::string, std::string>>;

// A two-file app folder under name: the signed test executable in Contents/MacOS and a minimal
// Info.plist. This is the smallest layout the success test below installs.
Tree signed_app(std::string_view name) {
  return {{std::string(name) + "/Contents/MacOS/Quorvex", testing::SignedExecutable().file},
          {std::string(name) + "/Contents/Info.plist", "<plist/>"}};
}

// An installed bundle, a downloaded archive and a helper run over them.
struct BundleScene {
  // A process_id of 31 makes the helper's staging folder staging-31, the path staging() expects.
  // The archive holds placeholder bytes, because the scripted unzip never reads it.
  explicit BundleScene(platform::ProcessRunner& runner) : fixture(runner) {
    fixture.context.process_id = 31;
    write_file(executable(), "old executable");
    write_file(archive, "zip");
  }

  // The log's started line reports the --pid value 9. The staging folder name comes from the
  // context's process_id of 31, not from --pid.
  HelperResult run_helper() {
    return apply_update_helper(
        fixture.context,
        std::vector<std::string>{"/u/qx-helper-31.exe", "--qx-apply-update", "bundle", "--zip",
                                 archive.string(), "--app", app.string(), "--pid", "9"});
  }

  std::filesystem::path executable() const { return app / "Contents" / "MacOS" / "Quorvex"; }
  // Appends .qxbak to the whole app path, giving Quorvex.app.qxbak beside the bundle rather than
  // inside it.
  std::filesystem::path backup() const { return app.string() + ".qxbak"; }
  std::filesystem::path staging() const { return fixture.config_dir() / "updates" / "staging-31"; }
  std::vector<std::string> logged() const { return log_lines(fixture.config_dir()); }

  // Declared before app and archive because their default initializers read fixture.dir, and
  // members are initialized in declaration order.
  UpdaterFixture fixture;
  std::filesystem::path app = fixture.dir / "Applications" / "Quorvex.app";
  std::filesystem::path archive = fixture.dir / "config" / "updates" / "Quorvex-0.3.0.zip";
};

// unzip played by a script that lays out the tree in the folder after "-d".
void unpack_as(ScriptedProcessRunner& runner, Tree tree, int exit_code = 0) {
  // The tree is captured by value so the script can outlive this call. args.at(4) is the folder in
  // the line -q -o <zip> -d <folder>, and at() throws if fewer arguments arrive.
  runner.set_script([tree, exit_code](const ProcessRequest& request) {
    const std::filesystem::path into = request.args.at(4);
    for (const auto& [name, content] : tree)
      write_file(into / name, content);
    ProcessResult result;
    // A nonzero code still leaves the tree on disk, so the unzip-failed case can only fail on the
    // exit code.
    result.exit_code = exit_code;
    return result;
  });
}

TEST(BundleUpdate, ReplacesTheBundleAndOpensIt) {
  ScriptedProcessRunner runner;
  BundleScene scene(runner);
  unpack_as(runner, signed_app("Quorvex.app"));
  EXPECT_EQ(scene.run_helper(), HelperResult::Installed);

  const auto runs = runner.runs();
  // Exactly one run, the unzip. Opening the new bundle goes through detached starts, which are
  // counted separately below.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].program, "unzip");
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"-q", "-o", scene.archive.string(), "-d",
                                                    scene.staging().string()}));
  EXPECT_EQ(file_text(scene.executable()), testing::SignedExecutable().file);
  EXPECT_FALSE(std::filesystem::exists(scene.backup()));
  EXPECT_FALSE(std::filesystem::exists(scene.archive));
  EXPECT_FALSE(std::filesystem::exists(scene.staging()));
  const auto opened = runner.detached();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].program, "/usr/bin/open");
  EXPECT_EQ(opened[0].args, std::vector<std::string>{scene.app.string()});
  const std::string app = scene.app.string();
  // The signature line reports 4 pages, the page count check_code_signature verifies for the
  // unchanged test executable.
  EXPECT_EQ(
      scene.logged(),
      (std::vector<std::string>{
          "update-helper: started mode=bundle pid=9", "update-helper: bundle target_app=" + app,
          "update-helper(bundle): target_app=" + app + " zip=" + scene.archive.string(),
          "update-helper(bundle): signature ok: 4 pages verified", "update-helper: done code=0"}));
}

// A.app.txt is a file, not a folder, and C.app holds an unsigned file. Installing the signed
// executable shows that B.app was taken, although the installed bundle is named Quorvex.app.
TEST(BundleUpdate, TakesTheFirstAppFolderWhenTheArchiveNamesItOtherwise) {
  ScriptedProcessRunner runner;
  BundleScene scene(runner);
  Tree tree = signed_app("B.app");
  tree.push_back({"A.app.txt", "not a folder"});
  tree.push_back({"C.app/Contents/MacOS/x", "unsigned"});
  unpack_as(runner, tree);
  EXPECT_EQ(scene.run_helper(), HelperResult::Installed);
  EXPECT_EQ(file_text(scene.executable()), testing::SignedExecutable().file);
}

TEST(BundleUpdate, KeepsTheOldBundleWhenTheNewOneIsNotAcceptable) {
  testing::SignedExecutable tampered;
  // Flipping one bit at offset 50 changes the content of one hashed page, so the check reports 1
  // of 4 pages as mismatched.
  tampered.file[50] ^= 1;
  struct Case {
    std::string_view name;
    Tree tree;
    int unzip_exit;
    std::string error;
  };
  // The first case unpacks a valid signed app but exits with 9, so only the exit code can make it
  // fail.
  const Case cases[] = {
      {"unzip failed", signed_app("Quorvex.app"), 9, "解压新版安装包失败"},
      {"no app", {{"readme.txt", "hello"}}, 0, "安装包里没有找到应用"},
      {"no MacOS folder",
       {{"Quorvex.app/Contents/Info.plist", "<plist/>"}},
       0,
       "新版应用结构不完整（找不到 MacOS 目录）"},
      {"no file in MacOS",
       {{"Quorvex.app/Contents/MacOS/sub/x", "x"}},
       0,
       "新版应用结构不完整（没有可执行文件）"},
      {"changed page",
       {{"Quorvex.app/Contents/MacOS/Quorvex", tampered.file}},
       0,
       "新版应用的签名校验没通过（1/4 页内容与签名对不上）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProcessRunner runner;
    BundleScene scene(runner);
    unpack_as(runner, c.tree, c.unzip_exit);
    EXPECT_EQ(scene.run_helper(), HelperResult::Failed);
    EXPECT_EQ(file_text(scene.executable()), "old executable");
    EXPECT_TRUE(std::filesystem::exists(scene.archive));
    // The staging folder is removed on failure as well as on success.
    EXPECT_FALSE(std::filesystem::exists(scene.staging()));
    const auto logged = scene.logged();
    ASSERT_GE(logged.size(), 3u);
    // The last three log lines come in order: the bundle step's message, the dispatcher's message
    // with the same text, then done code=1.
    EXPECT_EQ(logged[logged.size() - 3], "update-helper(bundle): apply failed: " + c.error);
    EXPECT_EQ(logged[logged.size() - 2], "update-helper: bundle apply failed: " + c.error);
    EXPECT_EQ(logged.back(), "update-helper: done code=1");
    // The old bundle is opened again.
    const auto opened = runner.detached();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].args, std::vector<std::string>{scene.app.string()});
  }
}

TEST(BundleUpdate, PutsTheOldBundleBackWhenTheNewOneCannotBeOpened) {
  // A real archive and the real unzip; opening is recorded, and fails.
  testing::RealRunsRecordedStarts runner;
  // Every detached start fails with NotFound. Both the opening of the new bundle and the reopening
  // of the restored one therefore fail, which is why two starts are expected.
  runner.starts.fail_detached(
      ProcessError{ProcessErrorKind::NotFound, "No such file or directory"});
  BundleScene scene(runner);
  const std::filesystem::path tree = scene.fixture.dir / "tree";
  for (const auto& [name, content] : signed_app("Quorvex.app"))
    write_file(tree / name, content);
  // The placeholder is removed first. shutil.make_archive takes the base name without .zip and
  // appends the suffix itself, so the real archive is recreated at the same path from the tree
  // folder.
  std::filesystem::remove(scene.archive);
  platform::PosixProcessRunner zipper;
  const auto zipped =
      zipper.run({"python3",
                  {"-c", "import shutil, sys; shutil.make_archive(sys.argv[1], 'zip', sys.argv[2])",
                   (scene.archive.parent_path() / scene.archive.stem()).string(), tree.string()}});
  // zipped is an expected: on a start error its text is shown, otherwise the child's err output.
  ASSERT_TRUE(zipped && zipped->succeeded()) << (zipped ? zipped->err : zipped.error().text);

  EXPECT_EQ(scene.run_helper(), HelperResult::Failed);
  // The signature passed, yet the failure to open makes the helper put the old executable back and
  // remove the backup.
  EXPECT_EQ(file_text(scene.executable()), "old executable");
  EXPECT_FALSE(std::filesystem::exists(scene.backup()));
  EXPECT_FALSE(std::filesystem::exists(scene.staging()));
  const auto logged = scene.logged();
  const std::string text = "重新打开应用失败：No such file or directory";
  EXPECT_NE(std::find(logged.begin(), logged.end(),
                      "update-helper(bundle): signature ok: 4 pages verified"),
            logged.end());
  EXPECT_NE(std::find(logged.begin(), logged.end(), "update-helper(bundle): " + text),
            logged.end());
  EXPECT_NE(std::find(logged.begin(), logged.end(), "update-helper: bundle apply failed: " + text),
            logged.end());
  EXPECT_EQ(runner.starts.detached().size(), 2u);
}

}  // namespace
}  // namespace qx::updater
