// Resolution on Windows: the module that holds the caller, and the
// functions it exports.
#include "interceptor/rdkapi.h"

#include "platform/platform.h"

#include <windows.h>

namespace {

// GetProcAddress is asked about this one module, so a name it does not export comes back null even
// when another librdkafka in the process has it.
void *lookup_export(void *ctx, const char *name) {
  return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(ctx), name));
}

}  // namespace

bool rdk_api_resolve(rdk_api *api, const void *caller, char *errstr, size_t errstr_size) {
  HMODULE mod = nullptr;
  // No reference is taken: the module is loaded, it is calling us.
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCSTR>(caller), &mod)) {
    if (errstr && errstr_size > 0)
      ic_snprintf(errstr, errstr_size,
                  "telvane: cannot tell which librdkafka loads the plug-in (no module at %p)",
                  caller);
    return false;
  }
  // The path serves messages alone, so a failed name lookup does not stop the resolution.
  char path[MAX_PATH] = "?";
  GetModuleFileNameA(mod, path, sizeof path);
  return rdk_api_fill(api, lookup_export, mod, path, errstr, errstr_size);
}

const char *rdk_api_self_path() {
  // The initializer runs once, on the first call, even when threads race for it; the buffer is
  // static too, so the returned pointer outlives the call. The module is found by the address of
  // this very function.
  static const char *path = [] {
    static char buf[MAX_PATH] = "?";
    HMODULE self = nullptr;
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                               GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCSTR>(&rdk_api_self_path), &self))
      GetModuleFileNameA(self, buf, sizeof buf);
    return buf;
  }();
  return path;
}

void rdk_api_keep_loaded() {
  HMODULE self = nullptr;
  // Pinned: no FreeLibrary unloads it any more. Idempotent.
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCSTR>(&rdk_api_keep_loaded), &self);
}
