/*
 * Creates a uniquely named directory under the system temporary directory on construction and
 * deletes it, with everything in it, on destruction; file() only builds a path inside it and
 * creates nothing.
 */
#pragma once
// A private directory for one test, removed with everything in it.
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace velun::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velun-settings-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, so pattern holds the created path afterwards;
    // failure throws instead of leaving path_ empty.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace velun::testing
