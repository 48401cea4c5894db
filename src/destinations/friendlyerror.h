#pragma once
// Explanations for the Windows network errors an operator meets when connecting a share.

#include <string>

namespace cvagent::destinations {

// `text`, followed by " -- " and an explanation when it names a known Windows network
// error number (after the word "error" or "ошибка", or at the very end); otherwise `text`
// unchanged.
std::string GetFriendlyNetworkError(const std::string& text);

}  // namespace cvagent::destinations
