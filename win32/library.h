#pragma once
// A loaded library, freed when its owner goes.

#include <windows.h>

class Library {
 public:
  explicit Library(const wchar_t* path) : module_(LoadLibraryW(path)) {}
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library() {
    if (module_ && !kept_) FreeLibrary(module_);
  }

  explicit operator bool() const { return module_ != nullptr; }

  // Leaves the library loaded for the rest of the process when the owner
  // goes, for code of it that must outlive the owner.
  void keep() { kept_ = true; }

  // The exported function of that name as type Function, or null.
  template <class Function>
  Function function(const char* name) const {
    return module_ ? reinterpret_cast<Function>(GetProcAddress(module_, name)) : nullptr;
  }

 private:
  HMODULE module_;
  bool kept_ = false;
};
