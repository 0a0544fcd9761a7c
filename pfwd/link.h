// The link through which sessions reach the cloud: a publisher of frames, a
// receiver of incoming ones, and the frames each session sends.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "pfwd/errors.h"
#include "pfwd/frame.h"
#include "runtime/asio.h"

namespace corvanta::pfwd {

// One incoming frame as the MQTT link delivers it.
struct RawFrame {
  FrameHeaders headers;
  std::string payload;
};

// Publishes one frame. Shared by the manager and every session.
class PortForwardPublisher {
 public:
  virtual ~PortForwardPublisher() = default;
  virtual asio::awaitable<std::expected<void, PortForwardingError>> publish(
      PortForwardMessage message) = 0;
};

// The incoming frames; used by the manager alone.
class PortForwardReceiver {
 public:
  virtual ~PortForwardReceiver() = default;
  // The next frame, or Channel/Receive on a lag (the text names the number
  // of frames lost) or at the end of the stream.
  virtual asio::awaitable<std::expected<RawFrame, PortForwardingError>> next_pfwd_message() = 0;
};

using PublisherPtr = std::shared_ptr<PortForwardPublisher>;

asio::awaitable<std::expected<void, PortForwardingError>> send_pfwd_handshake(PublisherPtr p,
                                                                              Usid usid);
asio::awaitable<std::expected<void, PortForwardingError>> send_pfwd_status(PublisherPtr p,
                                                                           Usid usid);
asio::awaitable<std::expected<void, PortForwardingError>> send_pfwd_error(PublisherPtr p, Usid usid,
                                                                          std::string message,
                                                                          ErrorCode code);
asio::awaitable<std::expected<void, PortForwardingError>> send_pfwd_data(PublisherPtr p, Usid usid,
                                                                         std::string bytes);
asio::awaitable<std::expected<void, PortForwardingError>> send_pfwd_close(PublisherPtr p,
                                                                          Usid usid);

}  // namespace corvanta::pfwd
