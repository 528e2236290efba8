// The systemd back end: one unit file per service, systemctl for everything else.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "platform/file_contents.h"
#include "platform/process_supervision.h"
#include "platform/service_manager.h"

namespace kovra::platform {
namespace {

constexpr std::string_view kDescriptionKey = "X-Description=";

bool HoldsLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// systemd expands "%" specifiers in most values.
std::string EscapeSpecifiers(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    escaped += c;
    if (c == '%') escaped += '%';
  }
  return escaped;
}

// One word of ExecStart= in double quotes: backslash and quote escaped, "%" and "$" doubled so that
// neither specifiers nor environment variables are expanded.
std::string QuoteCommandWord(std::string_view word) {
  std::string quoted = "\"";
  for (char c : word) {
    if (c == '\\' || c == '"') quoted += '\\';
    if (c == '%' || c == '$') quoted += c;
    quoted += c;
  }
  return quoted + "\"";
}

class SystemdServiceManager final : public ServiceManager {
 public:
  SystemdServiceManager(std::string unit_directory, std::string systemctl)
      : unit_directory_(std::move(unit_directory)), systemctl_(std::move(systemctl)) {}

  Status Install(const ServiceRecord& record) override {
    if (!IsValidName(record.name) || record.executable.empty() || HoldsLineBreak(record.display_name) ||
        HoldsLineBreak(record.description) || HoldsLineBreak(record.executable) ||
        HoldsLineBreak(record.working_directory)) {
      return Status::Failed(EINVAL, "install service " + record.name);
    }
    const std::string path = UnitPath(record.name);
    // Never half a unit file, and EEXIST when the unit exists already.
    if (Status created = CreateFileWithContents(path, SystemdUnitText(record)); !created.ok()) return created;
    if (RunSystemctl({"daemon-reload"}) && RunSystemctl({"enable", UnitName(record.name)})) return Status();
    // A unit that cannot be enabled is not left half installed.
    ::unlink(path.c_str());
    RunSystemctl({"daemon-reload"});
    return Status::Failed(EIO, "systemctl enable " + UnitName(record.name));
  }

  Status Remove(const std::string& name) override {
    if (Status installed = CheckInstalled(name); !installed.ok()) return installed;
    RunSystemctl({"--no-block", "stop", UnitName(name)});
    RunSystemctl({"disable", UnitName(name)});
    if (::unlink(UnitPath(name).c_str()) != 0) return Status::FromErrno("remove " + UnitPath(name));
    RunSystemctl({"daemon-reload"});
    return Status();
  }

  Status Start(const std::string& name) override {
    if (Status installed = CheckInstalled(name); !installed.ok()) return installed;
    return RunSystemctlOrFail({"--no-block", "start", UnitName(name)});
  }

  Status Stop(const std::string& name) override {
    if (Status installed = CheckInstalled(name); !installed.ok()) return installed;
    return RunSystemctlOrFail({"--no-block", "stop", UnitName(name)});
  }

  Status Query(const std::string& name, ServiceQuery* query) override {
    *query = ServiceQuery{};
    if (Status installed = CheckInstalled(name); !installed.ok()) {
      return installed.error_number() == ENOENT ? Status() : installed;
    }
    std::string output;
    if (!RunSystemctl({"show", UnitName(name), "--property=LoadState,ActiveState,MainPID"}, &output)) {
      return Status::Failed(EIO, "systemctl show " + UnitName(name));
    }
    std::string load_state, active_state;
    size_t start = 0;
    while (start < output.size()) {
      size_t end = output.find('\n', start);
      if (end == std::string::npos) end = output.size();
      const std::string_view line(output.data() + start, end - start);
      if (line.starts_with("LoadState=")) load_state = line.substr(10);
      if (line.starts_with("ActiveState=")) active_state = line.substr(12);
      if (line.starts_with("MainPID=")) query->core_process_id = std::atoi(std::string(line.substr(8)).c_str());
      start = end + 1;
    }
    if (load_state == "not-found") {
      query->state = ServiceState::kNotInstalled;
    } else if (active_state == "active" || active_state == "reloading") {
      query->state = ServiceState::kRunning;
    } else if (active_state == "activating") {
      query->state = ServiceState::kStartPending;
    } else if (active_state == "deactivating") {
      query->state = ServiceState::kStopPending;
    } else {
      query->state = ServiceState::kStopped;
    }
    return Status();
  }

  Status ReadDescription(const std::string& name, std::string* description) override {
    if (!IsValidName(name)) return Status::Failed(EINVAL, "read service " + name);
    std::string unit;
    if (Status read = ReadFileContents(UnitPath(name), unit); !read.ok()) return read;
    description->clear();
    size_t at = unit.find(std::string("\n") + std::string(kDescriptionKey));
    if (at == std::string::npos) return Status();
    at += 1 + kDescriptionKey.size();
    std::string value = unit.substr(at, unit.find('\n', at) - at);
    // Undo the specifier escape of SystemdUnitText.
    for (size_t percent = value.find("%%"); percent != std::string::npos; percent = value.find("%%", percent + 1))
      value.erase(percent, 1);
    *description = value;
    return Status();
  }

 private:
  static bool IsValidName(const std::string& name) {
    return !name.empty() && name.find_first_of("/\r\n \\") == std::string::npos;
  }
  static std::string UnitName(const std::string& name) { return name + ".service"; }
  std::string UnitPath(const std::string& name) const { return unit_directory_ + "/" + UnitName(name); }

  // Failed with ENOENT (or EINVAL for a bad name) when the service has no unit file.
  Status CheckInstalled(const std::string& name) const {
    if (!IsValidName(name)) return Status::Failed(EINVAL, "service " + name);
    if (::access(UnitPath(name).c_str(), F_OK) != 0) return Status::Failed(ENOENT, "service " + name);
    return Status();
  }

  // True when systemctl ran and succeeded. Its standard error reaches the operator; its standard
  // output (such as "Created symlink ...") does not mix with the program's own.
  bool RunSystemctl(const std::vector<std::string>& arguments, std::string* output = nullptr) const {
    std::vector<std::string> argument_vector{systemctl_};
    argument_vector.insert(argument_vector.end(), arguments.begin(), arguments.end());
    ChildOptions options;
    options.inherit_standard_error = true;
    ChildExit child_exit;
    return RunProgram(argument_vector, options, &child_exit, output).ok() && child_exit.process_status == 0;
  }

  // Failed with EIO when systemctl could not run or refused.
  Status RunSystemctlOrFail(const std::vector<std::string>& arguments) const {
    if (RunSystemctl(arguments)) return Status();
    return Status::Failed(EIO, "systemctl " + arguments.back());
  }

  std::string unit_directory_;
  std::string systemctl_;
};

}  // namespace

std::string SystemdUnitText(const ServiceRecord& record) {
  // Type=notify: the service reports running itself. No restart by systemd: the core supervises its
  // worker. KillMode=mixed: a stop signals the core alone, which ends its worker; whatever is left
  // when the core has gone is killed, as the core's job would be.
  return "[Unit]\n"
         "Description=" + EscapeSpecifiers(record.display_name) + "\n" +
         std::string(kDescriptionKey) + EscapeSpecifiers(record.description) + "\n" +
         "After=network.target\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "NotifyAccess=main\n"
         "ExecStart=" + QuoteCommandWord(record.executable) + " /service\n" +
         "WorkingDirectory=" + EscapeSpecifiers(record.working_directory) + "\n" +
         "Restart=no\n"
         "KillMode=mixed\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::unique_ptr<ServiceManager> OpenSystemdServiceManager(const std::string& unit_directory,
                                                          const std::string& systemctl) {
  return std::make_unique<SystemdServiceManager>(unit_directory, systemctl);
}

}  // namespace kovra::platform
