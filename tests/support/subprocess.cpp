/*
 * Spawns a child with a composed environment and argument list, stdin from /dev/null and
 * stdout/stderr fed through pipes. Two reader threads append each pipe's bytes to its Pipe, and a
 * third reaps the child and records its status. All three change shared state under mutex_ and
 * wake changed_, which the wait methods block on until a deadline. The destructor kills a
 * still-running child, then joins all threads before closing the read ends.
 */
#include "support/subprocess.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace test_support {

Subprocess::Subprocess(Options options) {
  // A std::map keeps one value per name, so options.env overrides an inherited variable, and the
  // child's environment comes out sorted by name.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    const std::size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(kv.substr(0, eq));
    // With clean_env only PATH and HOME survive from the parent; options.env still applies
    // afterwards and can unset even those.
    if (options.clean_env && name != "PATH" && name != "HOME") continue;
    env[name] = std::string(kv.substr(eq + 1));
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [n, v] : env) env_strings.push_back(n + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> arg_strings = {options.program};
  for (auto& a : options.args) arg_strings.push_back(a);
  std::vector<char*> argv;
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps every pipe end out of the child except the copies dup2'd onto 1 and 2, so the
  // readers see end of file once the child's output closes.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  // SIGPIPE is reset to its default in the child; otherwise an ignored SIGPIPE in the test process
  // would carry across exec.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  const int rc = posix_spawn(&pid_, options.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The write ends were just closed here, so only the child holds them; on spawn failure both read
  // ends are closed before throwing.
  out_.fd = out_pipe[0];
  err_.fd = err_pipe[0];
  if (rc != 0) {
    ::close(out_.fd);
    ::close(err_.fd);
    throw std::runtime_error("posix_spawn " + options.program + " failed: " + std::strerror(rc));
  }
  out_thread_ = std::thread([this] { read_loop(out_); });
  err_thread_ = std::thread([this] { read_loop(err_); });
  wait_thread_ = std::thread([this] {
    int status = 0;
    // waitpid is retried only on EINTR. The status becomes the exit code or 128 plus the signal;
    // for example, SIGKILL (9) gives 137.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(mutex_);
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    changed_.notify_all();
  });
}

Subprocess::~Subprocess() {
  {
    std::lock_guard lock(mutex_);
    // The signal goes out only while no status is recorded, since a reaped pid may already belong
    // to another process. wait_thread_ then reaps the killed child, so its join returns.
    if (!status_) ::kill(pid_, SIGKILL);
  }
  wait_thread_.join();
  out_thread_.join();
  err_thread_.join();
  ::close(out_.fd);
  ::close(err_.fd);
}

void Subprocess::read_loop(Pipe& pipe) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(pipe.fd, buf, sizeof buf);
    // Any read error other than EINTR ends the loop like end of file, marking the pipe closed.
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mutex_);
    if (n <= 0) {
      pipe.closed = true;
      changed_.notify_all();
      return;
    }
    pipe.text.append(buf, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
}

std::optional<std::string> Subprocess::wait_for_line(Pipe& pipe, std::string_view text,
                                                     std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  auto has_line = [&] {
    std::size_t start = 0;
    // The scan starts from the beginning of the text on every wake-up, so a line written before
    // the call also matches; the first complete line containing text wins.
    while (start < pipe.text.size()) {
      const std::size_t end = pipe.text.find('\n', start);
      if (end == std::string::npos) break;  // only complete lines
      std::string_view line(pipe.text.data() + start, end - start);
      if (line.find(text) != std::string_view::npos) {
        found = std::string(line);
        return true;
      }
      start = end + 1;
    }
    // A closed pipe ends the wait early with found still empty, as does the timeout.
    return pipe.closed;
  };
  changed_.wait_for(lock, timeout, has_line);
  return found;
}

std::optional<std::string> Subprocess::wait_for_stdout(std::string_view text, std::chrono::milliseconds timeout) {
  return wait_for_line(out_, text, timeout);
}

std::optional<std::string> Subprocess::wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout) {
  return wait_for_line(err_, text, timeout);
}

std::optional<int> Subprocess::wait_exit(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The exit status, and everything the child wrote (both pipes closed).
  changed_.wait_for(lock, timeout, [&] { return status_.has_value() && out_.closed && err_.closed; });
  return status_;
}

void Subprocess::kill(int signal) {
  std::lock_guard lock(mutex_);
  if (!status_) ::kill(pid_, signal);
}

std::string Subprocess::stdout_text() const {
  std::lock_guard lock(mutex_);
  return out_.text;
}

std::string Subprocess::stderr_text() const {
  std::lock_guard lock(mutex_);
  return err_.text;
}

std::uint16_t hold_loopback_port(bool shareable) {
  // The socket stays bound, never listening, until this process ends: the kernel then hands the port
  // to no other socket, neither a bind to port 0 nor an outgoing connection of a test running
  // alongside. With `shareable` (SO_REUSEADDR), a server that binds it itself with SO_REUSEADDR (as
  // the backend does) still may.
  static std::mutex mutex;
  // The list is heap-allocated and never freed, so the sockets stay bound through static
  // destruction; the mutex serialises concurrent callers.
  static std::vector<int>* held = new std::vector<int>;
  std::lock_guard lock(mutex);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (shareable) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  held->push_back(fd);
  return ntohs(addr.sin_port);
}

// Shareable, so a server binding the same port with SO_REUSEADDR can still take it.
std::uint16_t free_port() { return hold_loopback_port(true); }

}  // namespace test_support
