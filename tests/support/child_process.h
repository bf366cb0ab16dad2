#pragma once
// Helper programs that a test starts beside itself, and the named events they
// set to say they have reached a point the test waits for.

#include <windows.h>

#include <string>

#include "tests/support/process_start.h"
#include "win32/environment.h"

// The path of a program built into the same folder as this test program.
inline std::wstring besideThisProgram(const std::wstring& name) {
  std::wstring self = executablePath();
  return self.substr(0, self.find_last_of(L"\\/") + 1) + name;
}

// A manual-reset event of this test's own, under a name no other test uses;
// a helper program opens it by name to set it.
class NamedEvent {
 public:
  NamedEvent() {
    static int made = 0;
    name_ = L"Local\\fenro-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++made);
    event_ = CreateEventW(nullptr, TRUE, FALSE, name_.c_str());
  }
  ~NamedEvent() { CloseHandle(event_); }
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  const std::wstring& name() const { return name_; }
  HANDLE handle() const { return event_; }
  void set() { SetEvent(event_); }

 private:
  std::wstring name_;
  HANDLE event_ = nullptr;
};

// A program started with the test's own environment; killed, if it still
// runs, when the object goes.
class ChildProcess {
 public:
  explicit ChildProcess(std::wstring commandLine) {
    STARTUPINFOW startup{sizeof startup};
    PROCESS_INFORMATION process{};
    if (!startRetryingWine([&] {
          return CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                &process);
        }))
      return;
    CloseHandle(process.hThread);
    process_ = process.hProcess;
  }
  ~ChildProcess() {
    if (!process_) return;
    kill();
    CloseHandle(process_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits until the program sets the event: false when it ends first, or
  // hangs without setting it.
  bool waitFor(const NamedEvent& event) {
    HANDLE either[] = {event.handle(), process_};
    return process_ && WaitForMultipleObjects(2, either, FALSE, hangLimit) == WAIT_OBJECT_0;
  }

  // Waits until the program has ended of itself: false when it hangs.
  bool waitForEnd() { return process_ && WaitForSingleObject(process_, hangLimit) == WAIT_OBJECT_0; }

  // The status the program ended with.
  DWORD exitCode() const {
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(process_, &code);
    return code;
  }

  // Ends the program at once, wherever it is, and waits until it has gone:
  // false when it is still there at the deadline.
  bool kill() {
    TerminateProcess(process_, 1);
    return WaitForSingleObject(process_, hangLimit) == WAIT_OBJECT_0;
  }

 private:
  // Generous: only a program that hangs gets near it.
  static constexpr DWORD hangLimit = 120000;

  HANDLE process_ = nullptr;
};
