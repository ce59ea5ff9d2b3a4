// A scratch folder for tests that read or write files.
#pragma once

#include <filesystem>
#include <string>

namespace tarnwick::testing {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();  // throws when no folder can be made
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path path(const std::filesystem::path& relative) const {
    return path_ / relative;
  }
  // Writes `text` to the file `relative` below the folder, creating folders on the way.
  std::filesystem::path write(const std::filesystem::path& relative, const std::string& text) const;

 private:
  std::filesystem::path path_;
};

// The whole content of a file, "" when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace tarnwick::testing
