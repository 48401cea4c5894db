#pragma once
// The Windows networking calls of mpr.dll. Windows build only.

#include <cstdint>
#include <string>

namespace cvagent::destinations {

// WNetAddConnection2W for a disk resource without a drive letter; 0 or a Windows error
// code. An empty `user` is passed as null (the agent's own account); the password is
// always passed, an empty one meaning none. A path with a NUL gives 87 without a call.
uint32_t wnetAddConnection(const std::string& path, const std::string& user,
                           const std::string& password);

// WNetCancelConnection2W with force set; its code is of no use to the caller.
void wnetCancelConnection(const std::string& path);

// "System error N: <the system's message>", trimmed.
std::string wnetErrorText(uint32_t code);

}  // namespace cvagent::destinations
