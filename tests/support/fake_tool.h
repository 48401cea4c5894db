#pragma once
// Stand-ins for external tools (pg_dump, 7-Zip) where the real program cannot produce a
// case: a copy of the child helper named like the tool, with a script beside it (see
// child_helper.cpp for the script's form).

#include <string>

namespace cvagent::test {

// Copies the child helper to `dir`/`name` (plus ".exe" on Windows), writes `script` beside
// it and returns the tool's path.
std::string MakeFakeTool(const std::string& dir, const std::string& name,
                         const std::string& script);

// `text` as one word of a script: quoted, with `\` and `"` escaped (Windows paths).
std::string ScriptWord(const std::string& text);

// How often the fake tool at `toolPath` has run.
int FakeToolRuns(const std::string& toolPath);

}  // namespace cvagent::test
