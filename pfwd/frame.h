// Port-forwarding frames: the model, their encoding into MQTT v5 user
// properties and a protobuf payload, and the strict decoding of incoming ones.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "pfwd/errors.h"

namespace corvanta::pfwd {

// A session id: a 128-bit UUID.
struct Usid {
  std::array<std::uint8_t, 16> bytes{};

  // Hyphenated lower case, 36 characters.
  std::string display() const;
  friend bool operator==(const Usid&, const Usid&) = default;
};
std::string debug(const Usid& u);

// Accepts 32 hexadecimal digits, the hyphenated 8-4-4-4-12 form, that form in
// braces, and that form after "urn:uuid:", digits in either case. The error
// is a description of the fault.
std::expected<Usid, std::string> parse_usid(std::string_view text);

struct UsidHash {
  std::size_t operator()(const Usid& u) const noexcept;
};

enum class Operation { Handshake, TransferData, Error, Status, OpenConnection, CloseConnection };

// "hsk", "tx", "error", "status", "open", "close".
std::string_view operation_code(Operation op);
std::expected<Operation, ProtocolSdkError> parse_operation(std::string_view code);

// The one protocol version, "1".
inline constexpr std::string_view kProtocolVersion = "1";
std::expected<void, ProtocolSdkError> check_protocol_version(std::string_view v);

struct Handshake {
  friend bool operator==(const Handshake&, const Handshake&) = default;
};
struct TransferData {
  std::string bytes;
  friend bool operator==(const TransferData&, const TransferData&) = default;
};
struct ErrorOperation {
  ErrorCode code = ErrorCode::Unknown;
  std::string message;
  friend bool operator==(const ErrorOperation&, const ErrorOperation&) = default;
};
enum class SessionStatus { ConnectionEstablished };
struct Tty {
  std::string cmd;
  std::uint32_t rows = 0;
  std::uint32_t cols = 0;
  friend bool operator==(const Tty&, const Tty&) = default;
};
struct PortConnection {
  std::uint32_t port = 0;
  friend bool operator==(const PortConnection&, const PortConnection&) = default;
};
using ConnectionType = std::variant<PortConnection, Tty>;
struct CloseConnection {
  friend bool operator==(const CloseConnection&, const CloseConnection&) = default;
};

using OperationData = std::variant<Handshake, TransferData, ErrorOperation, SessionStatus,
                                   ConnectionType, CloseConnection>;
std::string debug(const OperationData& d);
Operation operation_of(const OperationData& d);

struct PortForwardMessage {
  OperationData data;
  Usid usid;
  // The version is always "1"; it has no other value to hold.
  friend bool operator==(const PortForwardMessage&, const PortForwardMessage&) = default;
};

using FrameHeaders = std::unordered_map<std::string, std::string>;

struct EncodedFrame {
  std::string payload;
  std::map<std::string, std::string> user_properties;
};

EncodedFrame encode_pfwd_message(const PortForwardMessage& m);
std::string encode_payload(const OperationData& d);
std::expected<OperationData, ProtocolSdkError> decode_payload(Operation op,
                                                              std::string_view payload);
// Checks the headers in order, then the payload; the error is always Header.
std::expected<PortForwardMessage, PortForwardingError> decode_pfwd_message(
    const FrameHeaders& headers, std::string_view payload);

}  // namespace corvanta::pfwd
