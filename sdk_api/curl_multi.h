// HTTPS transfers driven by the event loop: one libcurl multi handle per loop,
// its sockets watched and its timer kept by Asio, so that a transfer waiting
// on a silent peer holds no thread (the blocking pool stays free for file
// work, key generation and D-Bus calls).
//
// What libcurl's multi_socket interface asks of us, and how it is met:
// - Every curl_multi_* call is made on the loop's strand and never from
//   inside libcurl's own callbacks (it refuses them there): the socket and
//   timer callbacks only note what to wait for; the waits call back later.
// - The sockets are libcurl's (also the resolver's wake-up pipe): Asio watches
//   a duplicate of each, so that closing our side never closes theirs and a
//   number libcurl closes and reuses never meets a stale registration.
//   CURL_POLL_REMOVE drops the duplicate; libcurl says so before it closes.
// - A timeout of -1 stops the timer; 0 means "as soon as possible", which is
//   a timer that expires at once, never a call from inside the callback.
// - A cancelled transfer is removed from the multi handle where it stands,
//   which closes its connection.
#pragma once

#include <curl/curl.h>

#include "runtime/asio.h"

namespace corvanta::sdk_api {

// Runs the transfer of `easy`, set up but not yet started, on the multi handle
// of the caller's event loop; returns how it ended. `easy` and everything it
// points at must stay valid until then. Cancelling the wait removes the
// transfer at once and throws operation_aborted. Without libcurl's multi
// interface the transfer fails with CURLE_FAILED_INIT.
asio::awaitable<CURLcode> run_transfer(CURL* easy);

}  // namespace corvanta::sdk_api
