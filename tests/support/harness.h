// Test helpers: a scratch directory per test, captured console streams for in-process
// calls, and runs of the real binary with separate stdout, stderr and exit status. The
// same tests build for Linux and for Windows (run under wine there); the few that need
// what only POSIX has skip on Windows with the reason.
#pragma once
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace harness {

/// printf into a string, for expected messages with numbers in them (at most 1023 bytes).
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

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

/// Skips the rest of a test in the Windows build, saying which POSIX-only need it has.
#ifdef _WIN32
#define SKIP_ON_WINDOWS(why) GTEST_SKIP() << "needs " << why << ", which Windows lacks"
#else
#define SKIP_ON_WINDOWS(why) static_cast<void>(0)
#endif

struct result {
  std::string out, err;
  int status = 0;  // exit status as the shell sees it (255 for -1); -signal when killed
  bool timed_out = false;  // killed by run_tool because it did not end in time
};

/// The command that starts spindig: SPINDIG_TOOL when set (words split at spaces, for
/// example "wine /path/spindig.exe"), else the binary built alongside the tests.
std::vector<std::string> tool_command();
/// Path of the built spindig binary.
std::string tool_path();

/// Runs spindig with `args` in directory `cwd`, feeding `input` on standard input
/// (no standard input at all when `input` is null). A run that has not ended after
/// `timeout_seconds` is killed and fails the test: a hang detector, not a timing test.
result run_tool(const std::vector<std::string>& args, const std::string& cwd = ".",
                const char* input = "", double timeout_seconds = 600);

/// Runs spindig's `run` in this process with `args` (the program name is added) in
/// directory `cwd`, with `input` on standard input: the test seams set in this process
/// (read faults, sector drives) reach the handles it opens. A fatal end is status 255.
result run_in_process(std::vector<std::string> args, const std::string& cwd,
                      const std::string& input = "");

/// run_in_process in the current directory with both output streams sent to one file,
/// as a shell's 2>&1 does: their text in the order it was written. No standard input.
std::string run_in_process_merged(std::vector<std::string> args);

/// Whole contents of a file ("" when it cannot be read).
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);
bool file_exists(const std::string& path);
/// Everything below `root`, by path relative to it with "/" between names: a file's
/// contents, or "<dir>" for a directory. Compares extracted trees on every system.
std::map<std::string, std::string> tree_contents(const std::string& root);
/// Cuts a file short or extends it with zeros; false when the system refuses.
bool resize_file(const std::string& path, std::uint64_t size);
/// Cuts a file short even where Windows refuses to (a file with a memory view): under
/// wine, by the host's truncate(1) behind wine's back. False where that cannot be done
/// (real Windows); resize_file elsewhere.
bool cut_file_behind_the_systems_back(const std::string& path, std::uint64_t size);
/// The system's error text that the tool prints for a failure that POSIX reports as
/// `posix_errno`: strerror of the errno that the platform layer reports for it (the
/// Windows half maps the system's error codes to errno).
std::string system_text(int posix_errno);
/// Runs a shell command; returns its exit status.
int shell(const std::string& command);
/// Output of a shell command.
std::string shell_output(const std::string& command);

}  // namespace harness
