#include "platform/windows/windows_process_runner.h"

#include <fmt/format.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/windows_support.h"

namespace qx::platform {
namespace {

using Clock = std::chrono::steady_clock;

// An owned Win32 handle.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  ~Handle() { reset(); }
  void reset() {
    if (h_) ::CloseHandle(h_);
    h_ = nullptr;
  }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HANDLE h_ = nullptr;
};

ProcessError error_of(DWORD code, ProcessErrorKind kind) {
  return ProcessError{kind,
                      std::error_code(static_cast<int>(code), std::system_category()).message()};
}

// The program as CreateProcessW is to run it: a name without a folder is looked up on the
// search path (with ".exe" added when it has no extension); a path is taken as it is.
std::optional<std::wstring> find_program(const std::string& program) {
  const std::wstring name = core::win::wide(program);
  if (name.find_first_of(L"\\/:") != std::wstring::npos) return name;
  std::wstring found(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::SearchPathW(nullptr, name.c_str(), L".exe", static_cast<DWORD>(found.size()),
                                  found.data(), nullptr);
    if (n == 0) return std::nullopt;
    if (n < found.size()) {
      found.resize(n);
      return found;
    }
    found.resize(n);
  }
}

struct Pipe {
  Handle read;
  Handle write;
};

// A pipe whose child end (write for output, read for input) can be inherited and whose own end
// cannot. Only a child whose handle list names that end receives it (see start), so a child
// started on another thread at the same moment never holds it.
std::optional<Pipe> make_pipe(bool child_writes) {
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, nullptr, 0)) return std::nullopt;
  Pipe pipe{Handle(r), Handle(w)};
  if (!::SetHandleInformation(child_writes ? w : r, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return std::nullopt;
  }
  return pipe;
}

// The attribute that limits what a child inherits to the handles it names.
class InheritedHandles {
 public:
  explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    list_ = list;
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      ::DeleteProcThreadAttributeList(list_);
      list_ = nullptr;
    }
  }
  ~InheritedHandles() {
    if (list_) ::DeleteProcThreadAttributeList(list_);
  }
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;

  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;  // the attribute points into this
  std::vector<std::uint8_t> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// Reads one pipe to its end on its own thread, stopping at the shared output limit.
class PipeReader {
 public:
  PipeReader(Handle pipe, std::string& out, std::atomic<std::size_t>& total, std::size_t limit,
             std::atomic<bool>& over)
      : thread_([this, p = std::move(pipe), &out, &total, limit, &over]() mutable {
          char buffer[65536];
          for (;;) {
            DWORD n = 0;
            if (!::ReadFile(p.get(), buffer, sizeof buffer, &n, nullptr) || n == 0) return;
            if (total.fetch_add(n) + n > limit) {
              over = true;
              return;
            }
            out.append(buffer, n);
          }
        }) {}
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  ~PipeReader() { join(); }

 private:
  std::thread thread_;
};

struct Started {
  Handle process;
  Handle job;
};

// Starts the program; a child in a job inherits exactly its standard handles (startup's), a
// detached one no handle at all.
std::expected<Started, ProcessError> start(const std::string& program,
                                           const std::vector<std::string>& args,
                                           STARTUPINFOW& startup, DWORD flags, bool in_job) {
  const auto path = find_program(program);
  if (!path) return std::unexpected(error_of(ERROR_FILE_NOT_FOUND, ProcessErrorKind::NotFound));
  std::wstring command = windows_command_line(program, args);
  Handle job;
  if (in_job) {
    job = Handle(::CreateJobObjectW(nullptr, nullptr));
    if (!job) return std::unexpected(error_of(::GetLastError(), ProcessErrorKind::StartFailed));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // Closing the job's last handle ends everything in it, also when this process dies.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    // Without kill-on-close a time-out could not end the tree; refused before anything starts.
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits)) {
      return std::unexpected(error_of(::GetLastError(), ProcessErrorKind::StartFailed));
    }
    // Started suspended, so that nothing it starts can run before it is in the job.
    flags |= CREATE_SUSPENDED;
  }
  STARTUPINFOEXW extended{};
  extended.StartupInfo = startup;
  extended.StartupInfo.cb = sizeof extended;
  std::optional<InheritedHandles> inherited;
  if (in_job) {
    inherited.emplace(
        std::vector<HANDLE>{startup.hStdInput, startup.hStdOutput, startup.hStdError});
    if (!inherited->get()) {
      return std::unexpected(error_of(::GetLastError(), ProcessErrorKind::StartFailed));
    }
    extended.lpAttributeList = inherited->get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(path->c_str(), command.data(), nullptr, nullptr, in_job ? TRUE : FALSE,
                        flags | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, nullptr, nullptr,
                        &extended.StartupInfo, &info)) {
    const DWORD code = ::GetLastError();
    return std::unexpected(
        error_of(code, code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND
                           ? ProcessErrorKind::NotFound
                           : ProcessErrorKind::StartFailed));
  }
  Handle thread(info.hThread);
  Started started{Handle(info.hProcess), std::move(job)};
  if (in_job) {
    // Without the job a time-out could not end the tree, and a child left suspended would only
    // wait for its time limit; either way, better not to run at all.
    if (!::AssignProcessToJobObject(started.job.get(), started.process.get()) ||
        ::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
      const DWORD code = ::GetLastError();
      ::TerminateProcess(started.process.get(), 1);
      return std::unexpected(error_of(code, ProcessErrorKind::StartFailed));
    }
  }
  return started;
}

}  // namespace

std::wstring quote_windows_argument(std::wstring_view argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(argument);
  }
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // Each backslash before a quote is doubled, and the quote itself escaped.
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out += c;
  }
  // Backslashes before the closing quote are doubled so that they do not escape it.
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

std::wstring windows_command_line(const std::string& program,
                                  const std::vector<std::string>& args) {
  std::wstring line = quote_windows_argument(core::win::wide(program));
  for (const std::string& arg : args) {
    line += L' ';
    line += quote_windows_argument(core::win::wide(arg));
  }
  return line;
}

std::expected<ProcessResult, ProcessError> WindowsProcessRunner::run(
    const ProcessRequest& request) {
  if (request.stop.stop_requested()) return ProcessResult{ProcessEnd::Stopped};
  // A stop request sets this event, which wakes the wait for the child at once.
  Handle stop_event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop_event)
    return std::unexpected(error_of(::GetLastError(), ProcessErrorKind::StartFailed));
  std::stop_callback on_stop(request.stop, [event = stop_event.get()] { ::SetEvent(event); });
  auto out_pipe = make_pipe(true);
  auto err_pipe = make_pipe(true);
  auto in_pipe = make_pipe(false);
  if (!out_pipe || !err_pipe || !in_pipe) {
    return std::unexpected(error_of(::GetLastError(), ProcessErrorKind::StartFailed));
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_pipe->read.get();
  startup.hStdOutput = out_pipe->write.get();
  startup.hStdError = err_pipe->write.get();
  auto started = start(request.program, request.args, startup, 0, true);
  // The child holds its ends now; ours close so that the reads see the end of the output.
  out_pipe->write.reset();
  err_pipe->write.reset();
  in_pipe->read.reset();
  if (!started) return std::unexpected(started.error());

  ProcessResult result;
  std::atomic<std::size_t> total{0};
  std::atomic<bool> over{false};
  PipeReader out_reader(std::move(out_pipe->read), result.out, total, request.output_limit, over);
  PipeReader err_reader(std::move(err_pipe->read), result.err, total, request.output_limit, over);
  std::thread writer;
  if (request.input) {
    writer = std::thread([pipe = std::move(in_pipe->write), input = *request.input]() mutable {
      std::string_view left = input;
      while (!left.empty()) {
        DWORD n = 0;
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(left.size(), 1u << 20));
        if (!::WriteFile(pipe.get(), left.data(), chunk, &n, nullptr)) break;
        left.remove_prefix(n);
      }
    });
  } else {
    in_pipe->write.reset();
  }

  const auto deadline = Clock::now() + request.time_limit;
  std::optional<ProcessEnd> ended_by_us;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    const DWORD wait = static_cast<DWORD>(std::clamp<long long>(left.count(), 0, 50));
    const HANDLE waited[2] = {started->process.get(), stop_event.get()};
    const DWORD woke = ::WaitForMultipleObjects(2, waited, FALSE, wait);
    if (woke == WAIT_OBJECT_0) break;
    if (woke == WAIT_OBJECT_0 + 1) {
      ended_by_us = ProcessEnd::Stopped;
    } else if (over) {
      ended_by_us = ProcessEnd::OutputTooLarge;
    } else if (Clock::now() >= deadline) {
      ended_by_us = ProcessEnd::TimedOut;
    } else {
      continue;
    }
    ::TerminateJobObject(started->job.get(), 1);
    ::WaitForSingleObject(started->process.get(), INFINITE);
    break;
  }
  // Grandchildren that kept the pipes open are ended with the job, so the readers finish.
  ::TerminateJobObject(started->job.get(), 1);
  out_reader.join();
  err_reader.join();
  if (writer.joinable()) writer.join();
  if (over && !ended_by_us) ended_by_us = ProcessEnd::OutputTooLarge;
  if (ended_by_us) {
    result.end = *ended_by_us;
    return result;
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(started->process.get(), &code)) {
    return std::unexpected(error_of(::GetLastError(), ProcessErrorKind::WaitFailed));
  }
  result.end = ProcessEnd::Exited;
  result.exit_code = static_cast<int>(code);
  return result;
}

std::expected<void, ProcessError> WindowsProcessRunner::start_detached(
    const std::string& program, const std::vector<std::string>& args) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // No handles of this process go along: the child outlives it and holds none of its pipes.
  auto started = start(program, args, startup, DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, false);
  if (!started) return std::unexpected(started.error());
  return {};
}

}  // namespace qx::platform
