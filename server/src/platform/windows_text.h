#pragma once
// UTF-8 and the UTF-16 of the Windows wide-character API (Windows build only).
#include <string>
#include <string_view>

namespace kvt::platform {

std::wstring WideFromUTF8(std::string_view utf8);
std::string UTF8FromWide(std::wstring_view wide);

}  // namespace kvt::platform
