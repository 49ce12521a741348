// SPDX-License-Identifier: Apache-2.0
// libmicrohttpd, opened only when the metrics are asked for, so that a relay
// without them maps neither it nor the TLS libraries it brings.
#pragma once

#include <microhttpd.h>

#include <expected>
#include <string>

namespace mhd {

// The library's calls that the listener makes, under their own names.
struct Calls {
  decltype(&MHD_start_daemon) start_daemon;
  decltype(&MHD_stop_daemon) stop_daemon;
  decltype(&MHD_lookup_connection_value) lookup_connection_value;
  decltype(&MHD_create_response_from_buffer) create_response_from_buffer;
  decltype(&MHD_add_response_header) add_response_header;
  decltype(&MHD_queue_response) queue_response;
  decltype(&MHD_destroy_response) destroy_response;
};

// Opens the library the first time, from any thread; the loader's reason
// when it or one of its calls cannot be had.
std::expected<const Calls*, std::string> calls();

}  // namespace mhd
