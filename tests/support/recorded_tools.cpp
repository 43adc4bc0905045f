#include "support/recorded_tools.hpp"

#include <cerrno>

namespace test_support {

namespace tools {

const Invocation kPowershellRam{
    "powershell",
    {"-NoProfile", "-Command", "Get-CimInstance Win32_ComputerSystem | Select-Object -ExpandProperty TotalPhysicalMemory"}};
const Invocation kWmicRam{"wmic", {"ComputerSystem", "get", "TotalPhysicalMemory", "/value"}};
const Invocation kNvidiaGpu{"nvidia-smi", {"--query-gpu=name,memory.total", "--format=csv,noheader,nounits"}};
const Invocation kNvidiaDriver{"nvidia-smi", {"--query-gpu=driver_version", "--format=csv,noheader"}};
const Invocation kNvidiaStatus{"nvidia-smi",
                               {"--query-gpu=name,memory.total,memory.used", "--format=csv,noheader,nounits"}};
const Invocation kRocmCard{"rocm-smi", {"--showproductname", "--showmeminfo", "vram"}};
const Invocation kRocmVersion{"rocm-smi", {"--showversion"}};
const Invocation kRegistry{
    "powershell",
    {"-NoProfile", "-Command",
     "Get-ChildItem 'HKLM:\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}\\0*' -EA 0 "
     "| ForEach-Object { $p = Get-ItemProperty $_.PSPath -EA 0; if ($p.'HardwareInformation.qwMemorySize') { "
     "Write-Output ($p.'DriverDesc' + ',' + [string]([long]$p.'HardwareInformation.qwMemorySize')) } }"}};
const Invocation kCimNames{
    "powershell",
    {"-NoProfile", "-Command", "Get-CimInstance Win32_VideoController | Select-Object -ExpandProperty Name"}};
const Invocation kWmicVideo{"wmic", {"path", "win32_VideoController", "get", "Name,AdapterRAM", "/value"}};
const Invocation kPowershellClock{
    "powershell", {"-NoProfile", "-Command", "Get-CimInstance Win32_Processor | Select-Object -ExpandProperty MaxClockSpeed"}};
const Invocation kWmicClock{"wmic", {"cpu", "get", "MaxClockSpeed", "/value"}};

}  // namespace tools

platform::process::Outcome exited(int code, std::string out) {
  platform::process::Outcome o;
  o.end = platform::process::Outcome::End::Exited;
  o.exit_code = code;
  o.out = std::move(out);
  return o;
}

platform::process::Outcome not_started() {
  platform::process::Outcome o;
  o.end = platform::process::Outcome::End::NotStarted;
  o.start_errno = ENOENT;
  return o;
}

struct RecordedTools::Book {
  using Handler = std::function<platform::process::Outcome(const platform::process::Command&)>;

  platform::process::Outcome run(const platform::process::Command& command) {
    Handler handler;
    {
      std::lock_guard lock(mutex);
      seen.push_back(command);
      auto it = recorded.find({command.program, command.args});
      if (it != recorded.end()) return it->second;
      auto h = handlers.find(command.program);
      if (h != handlers.end()) handler = h->second;
    }
    if (handler) return handler(command);
    return not_started();
  }

  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::vector<std::string>>, platform::process::Outcome> recorded;
  std::map<std::string, Handler> handlers;
  std::vector<platform::process::Command> seen;
};

RecordedTools::RecordedTools(Options options) : book_(std::make_shared<Book>()) {
  if (!options.real_meminfo) files_.meminfo = "/nonexistent/corvanti-test/meminfo";
  if (!options.real_cpufreq) files_.cpufreq_max = "/nonexistent/corvanti-test/cpuinfo_max_freq";
}

RecordedTools::~RecordedTools() = default;

void RecordedTools::output(const tools::Invocation& command, std::string out) {
  reply(command, exited(0, std::move(out)));
}

void RecordedTools::reply(const tools::Invocation& command, platform::process::Outcome outcome) {
  std::lock_guard lock(book_->mutex);
  book_->recorded[{command.program, command.args}] = std::move(outcome);
}

void RecordedTools::handle(const std::string& program,
                           std::function<platform::process::Outcome(const platform::process::Command&)> fn) {
  std::lock_guard lock(book_->mutex);
  book_->handlers[program] = std::move(fn);
}

std::size_t RecordedTools::calls(const std::string& program) const {
  std::lock_guard lock(book_->mutex);
  std::size_t n = 0;
  for (const auto& c : book_->seen) n += c.program == program;
  return n;
}

std::vector<platform::process::Command> RecordedTools::commands() const {
  std::lock_guard lock(book_->mutex);
  return book_->seen;
}

void RecordedTools::forget_commands() {
  std::lock_guard lock(book_->mutex);
  book_->seen.clear();
}

void RecordedTools::clear() {
  std::lock_guard lock(book_->mutex);
  book_->recorded.clear();
  book_->handlers.clear();
}

hardware::ProbeSources RecordedTools::sources() const {
  return hardware::ProbeSources{[book = book_](const platform::process::Command& c) { return book->run(c); }, files_};
}

}  // namespace test_support
