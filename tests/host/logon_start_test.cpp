// The program's start at logon, over the current user's real Run key: the
// value exists with the program's command exactly while connected, is
// written or removed only when it differs, is left as it was when the
// registry refuses, and the user's own "disabled" (StartupApproved) is never
// touched. The value the test met is put back afterwards.

#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "host/logon_start_win32.h"
#include "tests/support/system_call_override.h"
#include "win32/registry.h"

namespace {

// A command that starts nothing, should a logon ever run it.
const std::wstring testCommand = L"\"C:\\fenro-logon-test\\missing\\FenroVPN.exe\" /tray";
const std::wstring movedCommand = L"\"D:\\Portable Apps\\FenroVPN\\FenroVPN.exe\" /tray";

RegistryValue stored(const std::wstring& text, DWORD type = REG_SZ) {
  RegistryValue value{true, type, {}};
  value.data.assign(reinterpret_cast<const char*>(text.c_str()), (text.size() + 1) * sizeof(wchar_t));
  return value;
}

RegistryValue runValue() {
  RegistryKey key;
  RegistryValue value;
  if (!openKey(HKEY_CURRENT_USER, runKeyPath, KEY_QUERY_VALUE, key)) readValue(key, logonValueName, value);
  return value;
}

void setRunValue(const RegistryValue& value) {
  RegistryKey key;
  ASSERT_FALSE(createKey(HKEY_CURRENT_USER, runKeyPath, KEY_SET_VALUE, key));
  ASSERT_FALSE(writeValue(key, logonValueName, value));
}

std::vector<std::wstring> keysCreated;
LSTATUS WINAPI recordCreateKey(HKEY root, LPCWSTR path, DWORD reserved, LPWSTR keyClass, DWORD options, REGSAM access,
                               LPSECURITY_ATTRIBUTES security, PHKEY key, LPDWORD disposition) {
  keysCreated.push_back(path);
  return RegCreateKeyExW(root, path, reserved, keyClass, options, access, security, key, disposition);
}
std::vector<std::wstring> keysOpened;
LSTATUS WINAPI recordOpenKey(HKEY root, LPCWSTR path, DWORD options, REGSAM access, PHKEY key) {
  keysOpened.push_back(path);
  return RegOpenKeyExW(root, path, options, access, key);
}
LSTATUS WINAPI refuseSetValue(HKEY, LPCWSTR, DWORD, DWORD, const BYTE*, DWORD) { return ERROR_ACCESS_DENIED; }
LSTATUS WINAPI refuseDeleteValue(HKEY, LPCWSTR) { return ERROR_ACCESS_DENIED; }

class LogonStart : public testing::Test {
 protected:
  void SetUp() override {
    met_ = runValue();
    keysCreated.clear();
    keysOpened.clear();
  }
  void TearDown() override { setRunValue(met_); }

 private:
  RegistryValue met_;
};

TEST(LogonCommand, IsTheQuotedPathAndTheSwitch) {
  struct Case {
    const wchar_t* path;
    const wchar_t* command;
  } cases[] = {
      {L"C:\\Users\\asha\\AppData\\Local\\Programs\\FenroVPN\\FenroVPN.exe",
       L"\"C:\\Users\\asha\\AppData\\Local\\Programs\\FenroVPN\\FenroVPN.exe\" /tray"},
      {L"D:\\Portable Apps\\Fenro VPN\\FenroVPN.exe", L"\"D:\\Portable Apps\\Fenro VPN\\FenroVPN.exe\" /tray"},
  };
  for (const Case& c : cases) EXPECT_EQ(logonCommand(c.path), c.command);
}

TEST_F(LogonStart, ExistsExactlyWhileConnected) {
  struct Case {
    const char* name;
    std::optional<RegistryValue> before;  // nothing: no value
    bool connected;
    LogonChange change;
    RegistryValue after;
  } cases[] = {
      {"connected, none yet", std::nullopt, true, LogonChange::Written, stored(testCommand)},
      {"connected, already there", stored(testCommand), true, LogonChange::None, stored(testCommand)},
      {"connected, the program moved since", stored(movedCommand), true, LogonChange::Written, stored(testCommand)},
      {"connected, the same text as another type", stored(testCommand, REG_EXPAND_SZ), true, LogonChange::Written,
       stored(testCommand)},
      {"not connected, one left", stored(testCommand), false, LogonChange::Removed, {}},
      {"not connected, one of another program's copy", stored(movedCommand), false, LogonChange::Removed, {}},
      {"not connected, none", std::nullopt, false, LogonChange::None, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setRunValue(c.before.value_or(RegistryValue{}));
    LogonSettled settled = settleLogonStart(c.connected, testCommand);
    EXPECT_FALSE(settled.error) << settled.error.code;
    EXPECT_EQ(settled.change, c.change);
    EXPECT_EQ(runValue(), c.after);
  }
}

TEST_F(LogonStart, ARegistryThatRefusesLeavesTheValueAsItWas) {
  {
    setRunValue({});
    OverrideSystemCall<decltype(SystemCalls::setValue)> refuse(&SystemCalls::setValue, refuseSetValue);
    LogonSettled settled = settleLogonStart(true, testCommand);
    EXPECT_EQ(settled.error.code, DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(settled.change, LogonChange::None);
  }
  EXPECT_EQ(runValue(), RegistryValue{});
  {
    setRunValue(stored(testCommand));
    OverrideSystemCall<decltype(SystemCalls::deleteValue)> refuse(&SystemCalls::deleteValue, refuseDeleteValue);
    LogonSettled settled = settleLogonStart(false, testCommand);
    EXPECT_EQ(settled.error.code, DWORD(ERROR_ACCESS_DENIED));
  }
  EXPECT_EQ(runValue(), stored(testCommand));
}

// The user's "disabled" for the entry lives under StartupApproved; only the Run key is ever opened or made.
TEST_F(LogonStart, OnlyTheRunKeyIsTouched) {
  OverrideSystemCall<decltype(SystemCalls::createKey)> create(&SystemCalls::createKey, recordCreateKey);
  OverrideSystemCall<decltype(SystemCalls::openKey)> open(&SystemCalls::openKey, recordOpenKey);
  setRunValue({});
  keysCreated.clear();
  settleLogonStart(true, testCommand);
  settleLogonStart(true, testCommand);
  settleLogonStart(false, testCommand);
  settleLogonStart(false, testCommand);
  for (const auto& path : keysCreated) EXPECT_EQ(path, runKeyPath);
  for (const auto& path : keysOpened) EXPECT_EQ(path, runKeyPath);
  EXPECT_EQ(keysCreated.size(), 2u) << "made only to write the value";
}

}  // namespace
