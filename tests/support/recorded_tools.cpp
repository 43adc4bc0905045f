#include "support/recorded_tools.hpp"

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

RecordedTools::RecordedTools(Options options) {
  platform::system_info::testing::Sources s;
  if (!options.real_meminfo) s.meminfo = "/nonexistent/corvanti-test/meminfo";
  if (!options.real_cpufreq) s.cpufreq_max = "/nonexistent/corvanti-test/cpuinfo_max_freq";
  sources_.emplace(std::move(s));
  runner_.emplace([this](const platform::process::Command& c) { return run(c); });
}

RecordedTools::~RecordedTools() {
  runner_.reset();
  sources_.reset();
}

void RecordedTools::output(const tools::Invocation& command, std::string out) {
  reply(command, platform::process::testing::exited(0, std::move(out)));
}

void RecordedTools::reply(const tools::Invocation& command, platform::process::Outcome outcome) {
  std::lock_guard lock(mutex_);
  recorded_[{command.program, command.args}] = std::move(outcome);
}

void RecordedTools::handle(const std::string& program,
                           std::function<platform::process::Outcome(const platform::process::Command&)> fn) {
  std::lock_guard lock(mutex_);
  handlers_[program] = std::move(fn);
}

std::size_t RecordedTools::calls(const std::string& program) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& c : seen_) n += c.program == program;
  return n;
}

std::vector<platform::process::Command> RecordedTools::commands() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

void RecordedTools::forget_commands() {
  std::lock_guard lock(mutex_);
  seen_.clear();
}

platform::process::Outcome RecordedTools::run(const platform::process::Command& command) {
  std::function<platform::process::Outcome(const platform::process::Command&)> handler;
  {
    std::lock_guard lock(mutex_);
    seen_.push_back(command);
    auto it = recorded_.find({command.program, command.args});
    if (it != recorded_.end()) return it->second;
    auto h = handlers_.find(command.program);
    if (h != handlers_.end()) handler = h->second;
  }
  if (handler) return handler(command);
  return platform::process::testing::not_started();
}

}  // namespace test_support
