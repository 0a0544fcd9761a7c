// One session: bytes from the cloud go to the local end, bytes read from the
// local end go to the cloud, and the end of the local end is reported.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/log.h"
#include "pfwd/errors.h"
#include "pfwd/link.h"
#include "pfwd/port_connector.h"
#include "runtime/cancellation_token.h"
#include "runtime/channel.h"

namespace corvanta::pfwd {

inline constexpr std::string_view kInstanceTarget = "corvanta_edge_pfwd::instance";

inline constexpr std::size_t kInputCapacity = 32;
inline constexpr std::size_t kReadBufferSize = 2048;

using InputSender = runtime::mpsc::Sender<std::string>;
using InputReceiver = runtime::mpsc::Receiver<std::string>;

struct PortForwardInstance {
  Usid usid;
  LocalStream stream;
  InputReceiver input;
  PublisherPtr publisher;
  runtime::CancellationToken cancel;
};

// The "instance" span of a session.
base::log::Spans instance_spans(const Usid& usid);

// The bridge: two directions run side by side, each keeping its order, so a
// local end that writes while its input waits never stalls the other way.
// Ends at the first end of either direction or at cancellation.
asio::awaitable<std::expected<void, PortForwardingError>> pfwd_instance_run(
    PortForwardInstance& instance, const base::log::Spans& spans);

// The body of a session task: runs the bridge, reports its failure, then
// closes the local end and the input queue.
asio::awaitable<void> pfwd_instance_task(PortForwardInstance instance);

}  // namespace corvanta::pfwd
