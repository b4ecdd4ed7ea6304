#pragma once
// A fresh directory for one test, removed afterwards; paths in UTF-8.
#include <filesystem>
#include <random>
#include <string>

#include "platform/platform.h"

namespace kvt::platform {

class TestDir {
 public:
  TestDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("kvt-platform-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TestDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  // dir / name, as UTF-8 text.
  std::string operator/(std::string_view name) const {
    return PathToUTF8(path_ / PathFromUTF8(name));
  }

 private:
  std::filesystem::path path_;
};

}  // namespace kvt::platform
