#include "archives/sevenzip.h"

#include <cctype>
#include <string>

namespace cvagent::archives {

bool sevenZipWrongPassword(std::string_view output) {
  std::string lower(output);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("wrong password") != std::string::npos;
}

}  // namespace cvagent::archives
