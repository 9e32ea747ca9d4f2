#pragma once

// A throw-away XDG tree for tests of desktop entries, the catalog and icons: a
// temporary folder with data folders, a "bin" folder for the search path and
// helpers to write entries, programs and files into them. Removed at the end.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/desktop/DesktopEnvironment.h"

namespace kiv::test {

class DesktopFixture {
 public:
  DesktopFixture() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "pivra-desktop-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
    if (root_.empty()) ADD_FAILURE() << "mkdtemp failed";
    std::filesystem::create_directories(root_ + "/bin");
  }
  ~DesktopFixture() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  DesktopFixture(const DesktopFixture&) = delete;
  DesktopFixture& operator=(const DesktopFixture&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& relative) const { return root_ + "/" + relative; }
  std::string bin() const { return root_ + "/bin"; }

  // Data folders "<root>/data0", "<root>/data1"...; the search path is <root>/bin.
  DesktopEnvironment environment(int dataDirs = 2) const {
    std::vector<std::string> folders;
    for (int i = 0; i < dataDirs; ++i) folders.push_back(path("data" + std::to_string(i)));
    return DesktopEnvironment::withDataDirs(folders, {bin()});
  }

  // Writes `content` at `relative` (folders made as needed); returns the full path.
  std::string write(const std::string& relative, const std::string& content,
                    mode_t mode = 0644) const {
    std::string full = path(relative);
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::ofstream(full, std::ios::binary | std::ios::trunc) << content;
    ::chmod(full.c_str(), mode);
    return full;
  }

  // An executable named `name` in bin/ (a shell script with `body`).
  std::string program(const std::string& name, const std::string& body = "exit 0\n") const {
    return write("bin/" + name, "#!/bin/sh\n" + body, 0755);
  }

  // A valid application entry in data<dir>/applications/<relative>.
  std::string entry(int dir, const std::string& relative, const std::string& name,
                    const std::string& extra = "", const std::string& program = "app") const {
    return write(
        "data" + std::to_string(dir) + "/applications/" + relative,
        "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + program + " %U\n" + extra);
  }

 private:
  std::string root_;
};

}  // namespace kiv::test
