// Test helpers: a scratch directory per test, captured console streams for in-process
// calls, and runs of the real binary with separate stdout, stderr and exit status.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

namespace harness {

/// A fresh directory under the build tree, removed again at the end of the test.
class scratch_dir {
 public:
  scratch_dir();
  ~scratch_dir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

/// Points the tool's console at temporary files (with `input` as standard input) and
/// restores the real streams at the end.
class captured_console {
 public:
  explicit captured_console(const std::string& input = "");
  ~captured_console();
  std::string out();
  std::string err();

 private:
  std::FILE* out_;
  std::FILE* err_;
  std::FILE* in_;
};

struct result {
  std::string out, err;
  int status = 0;  // exit status as the shell sees it (255 for -1); -signal when killed
  bool timed_out = false;  // killed by run_tool because it did not end in time
};

/// Path of the built spindig binary.
std::string tool_path();

/// Runs spindig with `args` in directory `cwd`, feeding `input` on standard input
/// (closed standard input when `input` is null). A run that has not ended after
/// `timeout_seconds` is killed and fails the test: a hang detector, not a timing test.
result run_tool(const std::vector<std::string>& args, const std::string& cwd = ".",
                const char* input = "", double timeout_seconds = 600);

/// Whole contents of a file ("" when it cannot be read).
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);
bool file_exists(const std::string& path);
/// Runs a shell command; returns its exit status.
int shell(const std::string& command);
/// Output of a shell command.
std::string shell_output(const std::string& command);

}  // namespace harness
