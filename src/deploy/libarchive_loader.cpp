/*
 * Loads libarchive at run time through dlopen and fills one LibarchiveApi table with its entry
 * points, so archiving fails with a message rather than at program start when the library is
 * absent. libarchive() runs the load once per process under std::call_once and hands every caller
 * the same result, either the table or the load error.
 */
#include "deploy/libarchive_loader.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace vorlik {
namespace {

constexpr const char* kSoname = "libarchive.so.13";

// Resolves every entry point of `api` in `lib`; the name of the first one missing, or empty.
std::string bindAll(void* lib, LibarchiveApi& api) {
  std::string missing;
  // Every symbol is looked up even after one is missing, so all slots are assigned; only the first
  // missing name is kept for the message.
  auto bind = [&](auto& slot, const char* name) {
    void* sym = ::dlsym(lib, name);
    if (sym == nullptr && missing.empty()) {
      missing = name;
    }
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(sym);
  };
// The macro builds the symbol name from the field: write_new binds archive_write_new.
#define VORLIK_BIND(field) bind(api.field, "archive_" #field)
  VORLIK_BIND(write_new);
  VORLIK_BIND(write_set_format_pax_restricted);
  VORLIK_BIND(write_set_bytes_per_block);
  VORLIK_BIND(write_set_bytes_in_last_block);
  VORLIK_BIND(write_open2);
  VORLIK_BIND(write_header);
  VORLIK_BIND(write_data);
  VORLIK_BIND(write_finish_entry);
  VORLIK_BIND(write_close);
  VORLIK_BIND(write_free);
  VORLIK_BIND(read_new);
  VORLIK_BIND(read_support_format_tar);
  VORLIK_BIND(read_open_memory);
  VORLIK_BIND(read_next_header);
  VORLIK_BIND(read_data);
  VORLIK_BIND(read_free);
  VORLIK_BIND(error_string);
  VORLIK_BIND(entry_new);
  VORLIK_BIND(entry_free);
  VORLIK_BIND(entry_clear);
  VORLIK_BIND(entry_copy_pathname);
  VORLIK_BIND(entry_set_filetype);
  VORLIK_BIND(entry_set_perm);
  VORLIK_BIND(entry_set_uid);
  VORLIK_BIND(entry_set_gid);
  VORLIK_BIND(entry_copy_uname);
  VORLIK_BIND(entry_copy_gname);
  VORLIK_BIND(entry_set_size);
  VORLIK_BIND(entry_set_mtime);
  VORLIK_BIND(entry_copy_symlink);
  VORLIK_BIND(entry_pathname);
  VORLIK_BIND(entry_filetype);
  VORLIK_BIND(entry_perm);
  VORLIK_BIND(entry_size);
  VORLIK_BIND(entry_symlink);
  VORLIK_BIND(entry_uname);
  VORLIK_BIND(entry_gname);
  VORLIK_BIND(entry_uid);
  VORLIK_BIND(entry_gid);
  VORLIK_BIND(entry_mtime);
#undef VORLIK_BIND
  return missing;
}

Result<const LibarchiveApi*> load() {
  // RTLD_NOW resolves every symbol at load time; RTLD_LOCAL keeps the library's symbols out of the
  // global namespace of later loads.
  void* lib = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    return errorf(std::string("cannot load ") + kSoname +
                  " — install libarchive (Debian: apt-get install libarchive13)" +
                  (why != nullptr ? std::string(" (") + why + ")" : std::string()));
  }
  // api is static so the returned pointer stays valid; it is filled at most once because load runs
  // only inside call_once.
  static LibarchiveApi api;
  std::string missing = bindAll(lib, api);
  if (!missing.empty()) {
    ::dlclose(lib);
    return errorf(std::string(kSoname) + " lacks " + missing +
                  " — install libarchive 3.3 or later");
  }
  // The library stays loaded for the life of the process.
  return &api;
}

}  // namespace

Result<const LibarchiveApi*> libarchive() {
  static std::once_flag once;
  // A failed load is cached too: later calls get the same error without trying dlopen again.
  static Result<const LibarchiveApi*> loaded = errorf("libarchive not loaded");
  std::call_once(once, [] { loaded = load(); });
  return loaded;
}

}  // namespace vorlik
