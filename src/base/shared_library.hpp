#pragma once

// A shared library that only some commands need, loaded when the first of
// them runs: every start of the executable pays the dynamic loader for each
// library it names, and most commands never touch these. A library that
// cannot be loaded fails the command that needs it, with the loader's own
// reason, and nothing else.

#include <string>

#include "base/error.hpp"

namespace zorv {

class SharedLibrary {
 public:
  // Loads the library by its soname; it stays loaded for the life of the
  // process. "<soname> unavailable: <loader's reason>" when it cannot.
  static Result<SharedLibrary> open(const char* soname);

  // Binds fn to the library's function of that name.
  template <class F>
  Status bind(const char* name, F*& fn) const {
    void* at = ZORV_TRY(symbol(name));
    fn = reinterpret_cast<F*>(at);
    return ok();
  }

 private:
  SharedLibrary(void* handle, std::string soname) : handle_(handle), soname_(std::move(soname)) {}
  Result<void*> symbol(const char* name) const;

  void* handle_ = nullptr;
  std::string soname_;
};

// The table of functions that bindAll binds from the library, made once per
// process and table type; every later call returns the same table or the
// same error.
template <class Table>
Result<const Table*> boundOnce(const char* soname, Status (*bindAll)(const SharedLibrary&, Table&)) {
  static Table table;
  static const Result<const Table*> once = [&]() -> Result<const Table*> {
    SharedLibrary lib = ZORV_TRY(SharedLibrary::open(soname));
    ZORV_TRY(bindAll(lib, table));
    return &table;
  }();
  return once;
}

}  // namespace zorv
