// Resolution on systems with the dynamic loader's dladdr/dlopen/dlsym.
#include "interceptor/rdkapi.h"

#include "platform/platform.h"

#include <dlfcn.h>
#include <link.h>

namespace {

struct loaded_object {
  void *handle;
  const void *base;
};

// A symbol counts only if it is defined in the object itself: a lookup
// through the main program's handle searches the whole process, where
// another librdkafka may be loaded.
void *lookup_in_object(void *ctx, const char *name) {
  auto *obj = static_cast<loaded_object *>(ctx);
  void *sym = dlsym(obj->handle, name);
  Dl_info info;
  if (!sym || !dladdr(sym, &info) || info.dli_fbase != obj->base)
    return nullptr;
  return sym;
}

}  // namespace

bool rdk_api_resolve(rdk_api *api, const void *caller, char *errstr, size_t errstr_size) {
  Dl_info info;
  link_map *map = nullptr;
  if (!dladdr1(caller, &info, reinterpret_cast<void **>(&map), RTLD_DL_LINKMAP) || !map) {
    if (errstr && errstr_size > 0)
      ic_snprintf(errstr, errstr_size,
                  "telvane: cannot tell which librdkafka loads the plug-in (no object at %p)",
                  caller);
    return false;
  }

  // The main program (a host that links librdkafka statically) has no name
  // that dlopen takes; its handle is dlopen(nullptr).
  void *handle = dlopen(nullptr, RTLD_LAZY);
  link_map *main_map = nullptr;
  bool is_main = handle && dlinfo(handle, RTLD_DI_LINKMAP, &main_map) == 0 && main_map == map;
  if (!is_main) {
    if (handle)
      dlclose(handle);
    // Only takes a reference: the object is loaded, it is calling us.
    handle = dlopen(map->l_name, RTLD_LAZY | RTLD_NOLOAD);
  }
  const char *where = is_main ? "the main program" : map->l_name;
  if (!handle) {
    if (errstr && errstr_size > 0)
      ic_snprintf(errstr, errstr_size,
                  "telvane: cannot open the librdkafka that loads the plug-in (%s)", where);
    return false;
  }

  loaded_object obj{handle, info.dli_fbase};
  bool ok = rdk_api_fill(api, lookup_in_object, &obj, where, errstr, errstr_size);
  // The functions stay valid after the reference is dropped: the object
  // unloads the plug-in before it can go itself.
  dlclose(handle);
  return ok;
}

const char *rdk_api_self_path() {
  Dl_info info;
  if (dladdr(reinterpret_cast<const void *>(&rdk_api_self_path), &info) && info.dli_fname)
    return info.dli_fname;
  return "?";
}
