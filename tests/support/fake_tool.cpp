/*
 * Makes a fake tool from a copy of the child helper and a script whose path derives from the
 * tool's; a ".count" file beside the script holds the number of runs.
 */
#include "support/fake_tool.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "common/fs.h"
#include "common/paths.h"
#include "support/test_paths.h"

namespace cvagent::test {

namespace {
// "pg_dump.exe" and "pg_dump" both lead to "pg_dump.script".
std::string scriptPath(const std::string& toolPath) {
  std::string base = toolPath;
  if (base.size() > 4 && base.compare(base.size() - 4, 4, ".exe") == 0)
    base.resize(base.size() - 4);
  return base + ".script";
}
}  // namespace

std::string MakeFakeTool(const std::string& dir, const std::string& name,
                         const std::string& script) {
  std::string tool = paths::Join(dir, ToolFileName(name));
  std::filesystem::copy_file(FsPath(testing::ChildHelperPath()), FsPath(tool),
                             std::filesystem::copy_options::overwrite_existing);
  std::ofstream out(FsPath(scriptPath(tool)), std::ios::binary | std::ios::trunc);
  out << script;
  if (!out) throw std::runtime_error("cannot write the script of " + tool);
  std::error_code ec;
  // A count left by an earlier tool at this path would otherwise still show in FakeToolRuns. `ec`
  // keeps a missing file from throwing.
  std::filesystem::remove(FsPath(scriptPath(tool) + ".count"), ec);
  return tool;
}

std::string ScriptWord(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

int FakeToolRuns(const std::string& toolPath) {
  std::ifstream in(FsPath(scriptPath(toolPath) + ".count"));
  // Remains 0 if the file doesn't exist yet.
  int n = 0;
  in >> n;
  return n;
}

}  // namespace cvagent::test
