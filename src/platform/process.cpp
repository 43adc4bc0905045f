#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/eventfd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

extern char** environ;

namespace platform::process {

namespace {

using Clock = std::chrono::steady_clock;

// How long descendants that still hold a pipe may keep it once the child itself has exited.
constexpr auto kDrainGrace = std::chrono::seconds(1);
// Without a process descriptor, how often the child's exit is looked for while its pipes stay open.
constexpr auto kExitPollSlice = std::chrono::milliseconds(20);

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return true;
}

// Appends what one read gives, keeping at most `limit` bytes; false at the end of the stream (or an
// error that ends it).
bool drain_once(int fd, std::string& into, std::size_t limit, bool& truncated) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      const std::size_t room = limit - std::min(limit, into.size());
      const std::size_t keep = std::min(room, static_cast<std::size_t>(n));
      into.append(buf, keep);
      if (keep < static_cast<std::size_t>(n)) truncated = true;
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// The backend's environment without the variables whose names begin with one of the prefixes nor
// those named in `set`, then the entries of `set` that give a value ("NAME=value"; "NAME" alone
// only removes). The entries point into `environ` and into `set`.
std::vector<char*> child_environment(const std::vector<std::string>& drop_prefixes, const std::vector<std::string>& set) {
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<char*> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view name = name_of(*e);
    const bool dropped = std::any_of(drop_prefixes.begin(), drop_prefixes.end(),
                                     [&](const std::string& prefix) { return name.starts_with(prefix); }) ||
                         std::any_of(set.begin(), set.end(), [&](const std::string& s) { return name_of(s) == name; });
    if (!dropped) out.push_back(*e);
  }
  for (const auto& entry : set) {
    if (entry.find('=') != std::string::npos) out.push_back(const_cast<char*>(entry.c_str()));
  }
  out.push_back(nullptr);
  return out;
}

// The file a program name stands for, looked up by this process in the absolute entries of PATH
// (the system's default path when PATH is unset); nothing, with the error in `error`, when none is
// found. The child changes to its working folder before it starts the program, so a lookup made
// there would read an empty or relative entry ("", ".", "bin") against that folder, and a folder of
// the user's (a repository) could then provide the program: such entries are skipped.
std::optional<std::string> find_in_absolute_path(const std::string& name, int& error) {
  std::string path;
  if (const char* value = ::getenv("PATH")) {
    path = value;
  } else {
    path = "/bin:/usr/bin";
  }
  error = ENOENT;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view entry = std::string_view(path).substr(start, end - start);
    start = end + 1;
    if (!entry.starts_with('/')) continue;
    std::string candidate(entry);
    if (!candidate.ends_with('/')) candidate.push_back('/');
    candidate += name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    error = EACCES;
  }
  return std::nullopt;
}

int poll_timeout_ms(Clock::time_point now, Clock::time_point until) {
  if (until <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return static_cast<int>(std::min<long long>(ms, 1000 * 60 * 60));
}

// True once the child has exited; it stays unreaped (so its process group cannot go away meanwhile).
bool child_exited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

void reap(pid_t pid, Outcome& o) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r != pid) return;
  if (o.end == Outcome::End::TimedOut || o.end == Outcome::End::Cancelled) return;
  if (WIFEXITED(status)) {
    o.end = Outcome::End::Exited;
    o.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    o.end = Outcome::End::Signalled;
    o.signal = WTERMSIG(status);
  }
}

}  // namespace

Cancellation::Cancellation() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

Cancellation::~Cancellation() { ::close(fd_); }

void Cancellation::request() {
  requested_.store(true, std::memory_order_release);
  const std::uint64_t one = 1;
  // The counter only grows; a full counter (never reached) still leaves the descriptor readable.
  [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

bool is_unavailable_program(const std::string& program) {
  return program == "powershell" || program == "wmic";
}

Outcome run_child(const Command& command, const Cancellation* cancellation) {
  Outcome o;
  if (is_unavailable_program(command.program)) {
    o.start_errno = ENOENT;
    return o;
  }
  if (cancellation && cancellation->requested()) {
    o.end = Outcome::End::Cancelled;
    return o;
  }

  Fd out_read, out_write, err_read, err_write;
  if (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write)) {
    o.start_errno = errno;
    return o;
  }

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), 2);
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (command.working_dir) posix_spawn_file_actions_addchdir_np(&setup.actions, command.working_dir->c_str());

  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) {
    sigaddset(&defaults, sig);
  }
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setsigmask(&setup.attr, &mask);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> envp = child_environment(command.drop_env_prefixes, command.set_env);
  pid_t pid = -1;
  int rc = 0;
  if (command.working_dir && command.program.find('/') == std::string::npos) {
    // Looked up here, not in the child's folder.
    int lookup_error = 0;
    const auto program = find_in_absolute_path(command.program, lookup_error);
    rc = program ? ::posix_spawn(&pid, program->c_str(), &setup.actions, &setup.attr, argv.data(), envp.data())
                 : lookup_error;
  } else {
    rc = ::posix_spawnp(&pid, command.program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  }
  out_write.reset();
  err_write.reset();
  if (rc != 0) {
    o.start_errno = rc;
    return o;
  }

  const auto deadline = Clock::now() + command.time_limit;
  const std::size_t limit = command.capture_limit.value_or(std::numeric_limits<std::size_t>::max());
  Fd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));  // readable once the child has exited
  bool exited = false;
  bool out_open = true, err_open = true;

  // Running: the child runs (or has exited while its pipes are still open: draining, until drain_until).
  // Ending: the group has had SIGTERM; SIGKILL follows at kill_at. Killed: only the reaping is left.
  enum class Phase { Running, Ending, Killed } phase = Phase::Running;
  std::optional<Clock::time_point> drain_until;
  Clock::time_point kill_at{};
  // The child stays unreaped until the end, so its group id cannot be reused meanwhile.
  auto end_group = [&](Clock::time_point now) {
    if (command.termination_grace.count() > 0) {
      ::kill(-pid, SIGTERM);
      kill_at = now + command.termination_grace;
      phase = Phase::Ending;
    } else {
      ::kill(-pid, SIGKILL);
      phase = Phase::Killed;
    }
  };

  while (phase != Phase::Killed) {
    if (!exited) exited = child_exited(pid);
    if (exited && !out_open && !err_open) break;
    const auto now = Clock::now();
    if (phase == Phase::Running) {
      if (exited && !drain_until) drain_until = now + kDrainGrace;
      const bool cancelled = cancellation && cancellation->requested();
      if (now >= deadline || cancelled) {
        if (!exited) o.end = cancelled ? Outcome::End::Cancelled : Outcome::End::TimedOut;
        end_group(now);
        continue;
      }
      // Descendants that kept a pipe after the child ended: the group goes.
      if (drain_until && now >= *drain_until) {
        end_group(now);
        continue;
      }
    } else if (now >= kill_at) {
      ::kill(-pid, SIGKILL);
      phase = Phase::Killed;
      continue;
    }

    pollfd fds[4];
    nfds_t n = 0;
    int out_index = -1, err_index = -1;
    if (out_open) {
      out_index = static_cast<int>(n);
      fds[n++] = {out_read.get(), POLLIN, 0};
    }
    if (err_open) {
      err_index = static_cast<int>(n);
      fds[n++] = {err_read.get(), POLLIN, 0};
    }
    auto until = phase == Phase::Running ? deadline : kill_at;
    if (phase == Phase::Running && drain_until) until = std::min(until, *drain_until);
    if (phase == Phase::Running && cancellation) fds[n++] = {cancellation->wait_fd(), POLLIN, 0};
    if (!exited) {
      if (exit_fd.open()) {
        fds[n++] = {exit_fd.get(), POLLIN, 0};
      } else {
        until = std::min(until, now + kExitPollSlice);
      }
    }
    const int ready = ::poll(fds, n, poll_timeout_ms(now, until));
    if (ready < 0 && errno != EINTR) {
      // Cannot wait any more: end the child rather than leave it running unwatched.
      ::kill(-pid, SIGKILL);
      break;
    }
    if (ready <= 0) continue;
    if (out_index >= 0 && fds[out_index].revents != 0) out_open = drain_once(out_read.get(), o.out, limit, o.truncated);
    if (err_index >= 0 && fds[err_index].revents != 0) err_open = drain_once(err_read.get(), o.err, limit, o.truncated);
  }

  // What is left of a group that was told to end (members that hold no pipe of ours) goes too.
  if (phase == Phase::Ending) ::kill(-pid, SIGKILL);
  reap(pid, o);
  return o;
}

Outcome run(const Command& command) { return run_child(command); }

}  // namespace platform::process
