#pragma once
// A loaded library, freed when its owner goes.

#include <windows.h>

class Library {
 public:
  explicit Library(const wchar_t* path) : module_(LoadLibraryW(path)) {}
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library() {
    if (module_) FreeLibrary(module_);
  }

  explicit operator bool() const { return module_ != nullptr; }

  // The exported function of that name as type Function, or null.
  template <class Function>
  Function function(const char* name) const {
    return module_ ? reinterpret_cast<Function>(GetProcAddress(module_, name)) : nullptr;
  }

 private:
  HMODULE module_;
};
