#include "pfwd/link.h"

#include <utility>

namespace corvanta::pfwd {

namespace {

asio::awaitable<std::expected<void, PortForwardingError>> send(PublisherPtr p, Usid usid,
                                                               OperationData data) {
  PortForwardMessage m{std::move(data), usid};
  co_return co_await p->publish(std::move(m));
}

}  // namespace

asio::awaitable<std::expected<void, PortForwardingError>> send_pfwd_handshake(PublisherPtr p,
                                                                              Usid usid) {
  OperationData data = Handshake{};
  co_return co_await send(std::move(p), usid, std::move(data));
}

asio::awaitable<std::expected<void, PortForwardingError>> send_pfwd_status(PublisherPtr p,
                                                                           Usid usid) {
  OperationData data = SessionStatus::ConnectionEstablished;
  co_return co_await send(std::move(p), usid, std::move(data));
}

asio::awaitable<std::expected<void, PortForwardingError>> send_pfwd_error(PublisherPtr p, Usid usid,
                                                                          std::string message,
                                                                          ErrorCode code) {
  OperationData data = ErrorOperation{code, std::move(message)};
  co_return co_await send(std::move(p), usid, std::move(data));
}

asio::awaitable<std::expected<void, PortForwardingError>> send_pfwd_data(PublisherPtr p, Usid usid,
                                                                         std::string bytes) {
  OperationData data = TransferData{std::move(bytes)};
  co_return co_await send(std::move(p), usid, std::move(data));
}

asio::awaitable<std::expected<void, PortForwardingError>> send_pfwd_close(PublisherPtr p,
                                                                          Usid usid) {
  OperationData data = CloseConnection{};
  co_return co_await send(std::move(p), usid, std::move(data));
}

}  // namespace corvanta::pfwd
