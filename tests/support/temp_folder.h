#pragma once
// A folder of one test's own under the system's temporary folder, removed with
// everything in it when the test is done. The same on Linux and Windows.

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

class TempFolder {
 public:
  TempFolder() {
    std::random_device random;
    std::filesystem::path base = std::filesystem::temp_directory_path();
    for (;;) {
      root_ = base / ("fenro-test-" + std::to_string(random()) + std::to_string(random()));
      if (std::filesystem::create_directory(root_)) break;  // a new name, not one in use
    }
  }
  ~TempFolder() {
    std::error_code ignored;  // a file another process still holds is left behind, not fatal
    std::filesystem::remove_all(root_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // The path of name inside the folder, as UTF-8 text.
  std::string path(const std::string& name) const {
    std::u8string text = (root_ / std::filesystem::path(std::u8string(name.begin(), name.end()))).u8string();
    return std::string(text.begin(), text.end());
  }

  // Writes text to name inside the folder and returns its path.
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(root_ / std::filesystem::path(std::u8string(name.begin(), name.end())), std::ios::binary) << text;
    return path(name);
  }

 private:
  std::filesystem::path root_;
};
