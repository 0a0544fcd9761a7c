// The errors of port forwarding, the codes an error frame carries, and the
// report that turns a failed frame into an error frame or a log line.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/display.h"
#include "base/log.h"
#include "runtime/asio.h"

namespace corvanta::pfwd {

inline constexpr std::string_view kErrorsTarget = "corvanta_edge_pfwd::errors";

// The code of an error frame; the value is the wire number.
enum class ErrorCode : std::int32_t {
  Unknown = 0,
  InstanceNotFound = 1,
  InstanceCorrupted = 2,
  SpawnTty = 3,
  SpawnTcp = 4,
  HeaderParsing = 5,
  InvalidRowsColsValueForTty = 6,
  InvalidPort = 7,
  WriteDataToServer = 8,
  UnsupportedPlatform = 9,
  UnexpectedOperation = 10,
  ResizeTty = 11,
  SpawnTtyCommand = 12,
};

std::string_view error_code_name(ErrorCode code);
// A received number: 1 to 12 keep their code, anything else is Unknown.
ErrorCode error_code_from_wire(std::int32_t value);

// An operating-system error: "Connection refused (os error 111)".
struct SystemError {
  int code = 0;
  std::string display() const;
};
std::string debug(const SystemError& e);

// The decoder's failure of an incoming frame.
struct HeaderError {
  enum class Kind {
    VersionNotFound,
    VersionInvalid,
    UsidNotFound,
    UsidInvalid,
    OperationNotFound,
    OperationMismatch,
    OperationInvalid,
  };
  Kind kind;
  std::string text;  // the carried text, where the kind has one
  std::string display() const;
};
std::string debug(const HeaderError& e);

// The MQTT side failed.
struct ChannelError {
  enum class Kind { PublisherSend, Receive, NotPortForwardMessage };
  Kind kind;
  std::string text;
  std::uint64_t lost = 0;  // Receive: frames lost to a lag (0: the stream ended)
  std::string display() const;
};
std::string debug(const ChannelError& e);

// A session operation failed.
struct InstanceError {
  enum class Kind {
    NotFound,
    SendData,
    SpawnTty,
    SpawnTtyCommand,
    ResizeTty,
    SpawnTcp,
    InvalidRowsCols,
    InvalidPort,
    WriteData,
    UnsupportedPlatform,
    UnexpectedOperation,
  };
  Kind kind;
  SystemError system{};  // the kinds that carry a system error
  std::string chunk{};   // SendData: the undelivered bytes

  static InstanceError of(Kind kind) { return InstanceError{kind}; }
  static InstanceError system_error(Kind kind, int code) { return InstanceError{kind, {code}}; }
  std::string display() const;
};
std::string debug(const InstanceError& e);

// The error code of the error frame that reports `e`.
ErrorCode pfwd_error_code(const InstanceError& e);

// The error of every port-forwarding operation; its text is the inner one.
struct PortForwardingError {
  std::variant<HeaderError, ChannelError, InstanceError> value;

  PortForwardingError(HeaderError e) : value(std::move(e)) {}
  PortForwardingError(ChannelError e) : value(std::move(e)) {}
  PortForwardingError(InstanceError e) : value(std::move(e)) {}
  std::string display() const;
};
std::string debug(const PortForwardingError& e);

// The codec's own failures; they leave the decoder only as the text a
// HeaderError carries.
struct ProtocolSdkError {
  enum class Kind {
    UuidParse,
    NoOperationFound,
    InvalidStatusFound,
    VersionNotInHeaders,
    InvalidVersion,
    DecodeMessage,
    InvalidPayload,
    SerializePayload,
    DecodeOperation,
    DecodeUsid,
  };
  Kind kind;
  std::string detail{};  // UuidParse, DecodeMessage
  std::string display() const;
};
std::string debug(const ProtocolSdkError& e);

class PortForwardPublisher;
struct Usid;

// Reports a failed frame: an instance error becomes an error frame for
// `usid`, any other error an ERROR line. Never fails.
asio::awaitable<void> pfwd_report_error(PortForwardingError error, Usid usid,
                                        std::shared_ptr<PortForwardPublisher> publisher,
                                        base::log::Spans spans);

}  // namespace corvanta::pfwd
