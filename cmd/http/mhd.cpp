// SPDX-License-Identifier: Apache-2.0
// Opening libmicrohttpd by its soname, the one its package installs.
#include "mhd.h"

#include <dlfcn.h>

namespace mhd {
namespace {

// The ABI that <microhttpd.h> of the build describes.
constexpr const char* soname = "libmicrohttpd.so.12";

template <typename Call>
bool find(void* library, const char* name, Call& call, std::string& failure) {
  call = reinterpret_cast<Call>(::dlsym(library, name));
  if (call == nullptr && failure.empty()) failure = std::string(soname) + ": no " + name;
  return call != nullptr;
}

struct Opened {
  Calls calls{};
  std::string failure;

  Opened() {
    void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* why = ::dlerror();
      failure = why != nullptr ? why : soname;
      return;
    }
    // Kept open for the life of the process: its daemon's thread runs in it.
    find(library, "MHD_start_daemon", calls.start_daemon, failure);
    find(library, "MHD_stop_daemon", calls.stop_daemon, failure);
    find(library, "MHD_lookup_connection_value", calls.lookup_connection_value, failure);
    find(library, "MHD_create_response_from_buffer", calls.create_response_from_buffer, failure);
    find(library, "MHD_add_response_header", calls.add_response_header, failure);
    find(library, "MHD_queue_response", calls.queue_response, failure);
    find(library, "MHD_destroy_response", calls.destroy_response, failure);
  }
};

}  // namespace

std::expected<const Calls*, std::string> calls() {
  try {
    static const Opened opened;
    if (!opened.failure.empty()) return std::unexpected(opened.failure);
    return &opened.calls;
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string());
  }
}

}  // namespace mhd
