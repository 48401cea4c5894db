#pragma once
// 7-Zip's own reading of a command line: outside quotes a blank or tab ends an argument, a
// quote switches quoting and is dropped, a backslash is literal. (Seen with 7za.exe 21.07;
// the Windows tests check the real program.)

#include <string>
#include <vector>

namespace cvagent::test {

inline std::vector<std::string> SplitLikeSevenZip(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false, any = false;
  for (char c : line) {
    if ((c == ' ' || c == '\t') && !quoted) {
      if (any) out.push_back(cur);
      cur.clear();
      any = false;
      continue;
    }
    any = true;
    if (c == '"') {
      quoted = !quoted;
    } else {
      cur += c;
    }
  }
  if (any) out.push_back(cur);
  return out;
}

}  // namespace cvagent::test
