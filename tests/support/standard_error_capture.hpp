// What this process writes to its standard error while a capture lives
// (GLib's warnings and the program's own notices go there).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "file_text.hpp"

namespace plexa::test {

// Sends this process's standard error to `file` until text() is read or
// the capture ends.
class StandardErrorCapture {
 public:
  explicit StandardErrorCapture(std::filesystem::path file) : file_(std::move(file)) {
    const int into = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(into, STDERR_FILENO);
    ::close(into);
  }
  ~StandardErrorCapture() { restore(); }
  std::string text() {
    restore();
    return read_file_text(file_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::filesystem::path file_;
  int saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
};

}  // namespace plexa::test
