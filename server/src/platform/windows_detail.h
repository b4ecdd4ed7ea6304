#pragma once
// Windows helpers of the platform module that its tests use too (Windows build only).
#include <string>
#include <string_view>
#include <vector>

namespace kvt::platform {

std::wstring WideFromUTF8(std::string_view utf8);
std::string UTF8FromWide(std::wstring_view wide);

// The access list (an ACL's bytes) that grants the current user alone full access; for a folder,
// inherited by what is made inside. Empty when the current user cannot be read.
std::vector<unsigned char> OwnerOnlyAccessList(bool folder);

}  // namespace kvt::platform
