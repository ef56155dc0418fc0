#include "support/harness.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "platform/console.h"

#ifndef SPINDIG_BINARY
#error "SPINDIG_BINARY must name the built tool"
#endif

extern char** environ;

namespace harness {

namespace {
std::string slurp(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}
/// Waits until `pid` ends (true, its status in `st`) or `seconds` have passed (false).
bool wait_for_exit(pid_t pid, double seconds, int& st) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(seconds));
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  for (auto pause = std::chrono::microseconds(500);;) {
    pid_t done = waitpid(pid, &st, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      if (pidfd >= 0) ::close(pidfd);
      return false;
    }
    if (pidfd >= 0) {  // wakes as soon as the process ends
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      struct pollfd p = {pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, 1000)));
    } else {
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return true;
}

}  // namespace

scratch_dir::scratch_dir() {
  std::string base = std::filesystem::temp_directory_path().string() + "/spindig-test-XXXXXX";
  std::vector<char> t(base.begin(), base.end());
  t.push_back('\0');
  if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
  path_ = t.data();
}

scratch_dir::~scratch_dir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

captured_console::captured_console(const std::string& input)
    : out_(std::tmpfile()), err_(std::tmpfile()), in_(std::tmpfile()) {
  std::fwrite(input.data(), 1, input.size(), in_);
  std::rewind(in_);
  console::set_streams(out_, err_, in_);
}

captured_console::~captured_console() {
  console::set_streams(stdout, stderr, stdin);
  std::fclose(out_);
  std::fclose(err_);
  std::fclose(in_);
}

std::string captured_console::out() { return slurp(out_); }
std::string captured_console::err() { return slurp(err_); }

std::string tool_path() { return SPINDIG_BINARY; }

result run_tool(const std::vector<std::string>& args, const std::string& cwd, const char* input,
                double timeout_seconds) {
  scratch_dir io;
  std::string in_path = io.file("in"), out_path = io.file("out"), err_path = io.file("err");
  if (input) write_file(in_path, input);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (input)
    posix_spawn_file_actions_addopen(&fa, 0, in_path.c_str(), O_RDONLY, 0);
  else
    posix_spawn_file_actions_addclose(&fa, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());

  std::string tool = tool_path();
  std::vector<std::string> all = {"spindig"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid;
  int rc = posix_spawn(&pid, tool.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
  int st = 0;
  bool timed_out = !wait_for_exit(pid, timeout_seconds, st);
  if (timed_out) {
    ::kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
  }
  result r;
  r.timed_out = timed_out;
  if (timed_out) {
    std::string line;
    for (const auto& a : args) line += " " + a;
    ADD_FAILURE() << "spindig did not end within " << timeout_seconds << " s:" << line;
  }
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
  return r;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

int shell(const std::string& command) {
  int st = std::system(command.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string shell_output(const std::string& command) {
  std::string out;
  std::FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace harness
