#pragma once

#include <filesystem>
#include <string_view>

namespace varnhold::testing {

// A fresh directory under the system temporary directory, removed with its
// content when the object goes away.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    // Writes `content` to `relative` below the directory, creating parents.
    std::filesystem::path write(const std::filesystem::path& relative,
                                std::string_view content) const;

  private:
    std::filesystem::path m_path;
};

} // namespace varnhold::testing
