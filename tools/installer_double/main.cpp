// Stands in for the classic installer that the updater starts. It records
// what it saw, as one JSON object, into the file named by the environment
// variable PLEXA_INSTALLER_DOUBLE_RECORD:
//
//   args        its arguments (program name left out)
//   sha256      SHA-256 of its own file's bytes, lower-case hex
//   folderMode  the permission bits of the folder it runs from, octal text
//   parentEnded with /R: true once the program that started it had ended
//               (the record is written at start, and again with this key)
//
// With "/R" it waits (up to 60 s) for the program that started it, named by
// PLEXA_INSTALLER_DOUBLE_PARENT, to end, then starts the program named by PLEXA_INSTALLER_DOUBLE_PROGRAM with every
// argument after "/ARGS" and exits 0, with WEBKIT_INSPECTOR_HTTP_SERVER set to
// PLEXA_INSTALLER_DOUBLE_INSPECTOR when that is given.
// PLEXA_INSTALLER_DOUBLE_EXIT sets another exit code.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/json.hpp"

namespace {

std::string own_sha256() {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return plexa::common::hex_encode(plexa::common::sha256(bytes));
}

std::string folder_mode() {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  struct stat info{};
  if (error || ::stat(exe.parent_path().c_str(), &info) != 0) return "";
  char text[8];
  std::snprintf(text, sizeof text, "%o", info.st_mode & 07777);
  return text;
}

// Whether the parent process runs `program`. The starter may end before this
// program's first line runs, so its pid cannot be taken at start: once it has
// ended, the parent is whichever process adopted this one.
bool parent_runs(const std::filesystem::path& program) {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(::getppid()) + "/exe", error);
  return !error && exe == program;
}

bool wait_for_parent_end(const std::filesystem::path& program) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (parent_runs(program)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  plexa::common::Json record{{"args", args}, {"sha256", own_sha256()}, {"folderMode", folder_mode()}};

  bool relaunch = false;
  std::vector<std::string> relaunch_args;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "/R") relaunch = true;
    if (args[i] == "/ARGS") {
      relaunch_args.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
  }
  const char* record_path = std::getenv("PLEXA_INSTALLER_DOUBLE_RECORD");
  if (record_path) (void)plexa::common::atomic_write(record_path, plexa::common::json_write(record));
  const char* parent = std::getenv("PLEXA_INSTALLER_DOUBLE_PARENT");
  if (relaunch && parent) {
    std::error_code error;
    record["parentEnded"] = wait_for_parent_end(std::filesystem::weakly_canonical(parent, error));
    if (record_path) (void)plexa::common::atomic_write(record_path, plexa::common::json_write(record));
  }
  const char* program = std::getenv("PLEXA_INSTALLER_DOUBLE_PROGRAM");
  if (relaunch && program) {
    // The relaunched program's own inspector address: the one the ended
    // program listened on may still be held by its closed connections.
    if (const char* inspector = std::getenv("PLEXA_INSTALLER_DOUBLE_INSPECTOR")) {
      ::setenv("WEBKIT_INSPECTOR_HTTP_SERVER", inspector, 1);
    }
    std::vector<char*> child{const_cast<char*>(program)};
    for (std::string& arg : relaunch_args) child.push_back(arg.data());
    child.push_back(nullptr);
    ::execv(program, child.data());
    return 126;
  }
  const char* code = std::getenv("PLEXA_INSTALLER_DOUBLE_EXIT");
  return code ? std::atoi(code) : 0;
}
