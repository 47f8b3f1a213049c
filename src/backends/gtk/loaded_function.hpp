// Functions of GIO, libsoup and gdk-pixbuf, found when first called instead of listed among the executable's needed
// libraries. WebKit and GTK load those libraries anyway; naming them in the executable would only put them ahead of
// everything else WebKit needs in the loader's search order, and every one of the some 72,000 symbol lookups made
// before main() would pass them. The shell calls only a handful of their functions, none at a rate that matters.
#pragma once

#include <dlfcn.h>

namespace ervo::backends::gtk {

// The function `name` of a library already loaded into the process, as a pointer of the type `Function` (written
// decltype of the function's declaration, which refers to no symbol), or nullptr when no loaded library defines
// it. Any thread.
template <class Function>
Function* loaded_function(const char* name) {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): dlsym's object pointer names a function here
  return reinterpret_cast<Function*>(::dlsym(RTLD_DEFAULT, name));
}

}  // namespace ervo::backends::gtk
