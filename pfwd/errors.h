// The errors of port forwarding, the codes an error frame carries, and the
// report that turns a failed frame into an error frame or a log line.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/one_of.h"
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

// The decoder's failure of an incoming frame; the invalid cases carry the
// text of the check that refused it.
namespace header_error {
using base::Bare;
using base::Wraps;

using VersionNotFound = Bare<"VersionNotFound", "Version not found in headers.">;
using VersionInvalid =
    Wraps<std::string, "VersionInvalid", "Version found but is invalid : `", "`">;
using UsidNotFound = Bare<"UsidNotFound", "Usid not found in headers.">;
using UsidInvalid = Wraps<std::string, "UsidInvalid",
                          "Usid found but is invalid (cannot be deserialized) : `", "`">;
using OperationNotFound = Bare<"OperationNotFound", "Operation not found in headers.">;
using OperationMismatch = Wraps<std::string, "OperationMismatch",
                                "Operation found but does not match the operation code : `", "`.">;
using OperationInvalid =
    Wraps<std::string, "OperationInvalid", "Operation code is invalid : `", "`.">;
}  // namespace header_error

using HeaderError = base::OneOf<header_error::VersionNotFound, header_error::VersionInvalid,
                                header_error::UsidNotFound, header_error::UsidInvalid,
                                header_error::OperationNotFound, header_error::OperationMismatch,
                                header_error::OperationInvalid>;

// The MQTT side failed.
namespace channel_error {
using PublisherSend = base::Wraps<std::string, "PublisherSend",
                                  "Cannot send a message into publisher channel : `", "`">;
// The stream of frames failed: `lost` frames were lost to a lag, or (0) it
// ended.
struct Receive {
  std::string text;
  std::uint64_t lost = 0;
  std::string display() const;
};
std::string debug(const Receive& e);
using NotPortForwardMessage =
    base::Bare<"NotPortForwardMessage", "Message is not a port forwarding message.">;
}  // namespace channel_error

using ChannelError = base::OneOf<channel_error::PublisherSend, channel_error::Receive,
                                 channel_error::NotPortForwardMessage>;

// A session operation failed.
namespace instance_error {
using base::Bare;
using base::Detailed;
using base::Wraps;

// The bytes a closed session queue gave back; only their count is shown.
struct UndeliveredChunk {
  std::string bytes;
};
std::string debug(const UndeliveredChunk& c);

using NotFound = Bare<"NotFound", "Instance of port forwarding not found.">;
// The queue refuses a chunk only once it is closed.
using SendData =
    Detailed<"SendData", "Cannot send data into instance : `channel closed`", UndeliveredChunk>;
using SpawnTty = Wraps<SystemError, "SpawnTty", "Cannot spawn a new TTY : `", "`">;
using SpawnTtyCommand =
    Wraps<SystemError, "SpawnTtyCommand", "Cannot spawn a new TTY command : `", "`">;
using ResizeTty = Wraps<SystemError, "ResizeTty", "Cannot resize TTY : `", "`">;
using SpawnTcp = Wraps<SystemError, "SpawnTcp", "Cannot spawn a new TCP connection : `", "`">;
using InvalidRowsCols =
    Bare<"InvalidRowsCols",
         "Cannot convert rows and/or cols to u16. Value should be between 1 and 65535.">;
using InvalidPort = Bare<"InvalidPort", "Given port is invalid. Should be between 1 and 65535.">;
// The system error is kept for the debug form only.
using WriteData =
    Detailed<"WriteData", "Cannot write data to socket/tty, server returned 0 byte.", SystemError>;
using UnsupportedPlatform =
    Bare<"UnsupportedPlatform",
         "PTY connections are not supported on this platform. You need to be on a Unix-like "
         "system.">;
using UnexpectedOperation =
    Bare<"UnexpectedOperation",
         "Unexpected operation received from the cloud. It could be an error or a status message "
         "which is not expected in the current context.">;
}  // namespace instance_error

using InstanceError =
    base::OneOf<instance_error::NotFound, instance_error::SendData, instance_error::SpawnTty,
                instance_error::SpawnTtyCommand, instance_error::ResizeTty,
                instance_error::SpawnTcp, instance_error::InvalidRowsCols,
                instance_error::InvalidPort, instance_error::WriteData,
                instance_error::UnsupportedPlatform, instance_error::UnexpectedOperation>;

// The error code of the error frame that reports `e`.
ErrorCode pfwd_error_code(const InstanceError& e);

// The error of every port-forwarding operation; its text is the inner one.
namespace port_forwarding_error {
using Header = base::Wraps<HeaderError, "Header", "">;
using Channel = base::Wraps<ChannelError, "Channel", "">;
using Instance = base::Wraps<InstanceError, "Instance", "">;
}  // namespace port_forwarding_error

using PortForwardingError =
    base::OneOf<port_forwarding_error::Header, port_forwarding_error::Channel,
                port_forwarding_error::Instance>;

// The frames from the cloud that `e` reports lost to a lag; 0 for any other
// error.
std::uint64_t frames_lost(const PortForwardingError& e);

// The codec's own failures; they leave the decoder only as the text a
// HeaderError carries.
namespace protocol_sdk_error {
using base::Bare;
using base::Wraps;

using UuidParse = Wraps<std::string, "UuidParse", "Failed to parse uuid ">;
using NoOperationFound = Bare<"NoOperationFound", "No operation found">;
using InvalidStatusFound = Bare<"InvalidStatusFound", "Invalid status found">;
using VersionNotInHeaders = Bare<"VersionNotInHeaders", "Version cannot be found in headers">;
using InvalidVersion = Bare<"InvalidVersion", "Invalid version">;
// The strict decoder's text.
using DecodeMessage = Wraps<std::string, "DecodeMessage", "Failed to decode port forwarding msg ">;
using InvalidPayload = Bare<"InvalidPayload", "Payload is invalid or does not exist">;
using SerializePayload =
    Bare<"SerializePayload", "Trying to serialize a payload into an invalid proto payload">;
using DecodeOperation = Bare<"DecodeOperation", "Cannot decode operation from headers">;
using DecodeUsid = Bare<"DecodeUsid", "Cannot decode usid from headers">;
}  // namespace protocol_sdk_error

using ProtocolSdkError =
    base::OneOf<protocol_sdk_error::UuidParse, protocol_sdk_error::NoOperationFound,
                protocol_sdk_error::InvalidStatusFound, protocol_sdk_error::VersionNotInHeaders,
                protocol_sdk_error::InvalidVersion, protocol_sdk_error::DecodeMessage,
                protocol_sdk_error::InvalidPayload, protocol_sdk_error::SerializePayload,
                protocol_sdk_error::DecodeOperation, protocol_sdk_error::DecodeUsid>;

class PortForwardPublisher;
struct Usid;

// Reports a failed frame: an instance error becomes an error frame for
// `usid`, any other error an ERROR line. Never fails.
asio::awaitable<void> pfwd_report_error(PortForwardingError error, Usid usid,
                                        std::shared_ptr<PortForwardPublisher> publisher,
                                        base::log::Spans spans);

}  // namespace corvanta::pfwd
