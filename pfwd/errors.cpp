#include "pfwd/errors.h"

#include <cstring>

#include "base/debug.h"
#include "pfwd/link.h"

namespace corvanta::pfwd {

namespace {

constexpr std::string_view kCodeNames[] = {
    "Unknown",           "InstanceNotFound",    "InstanceCorrupted",          "SpawnTty",
    "SpawnTcp",          "HeaderParsing",       "InvalidRowsColsValueForTty", "InvalidPort",
    "WriteDataToServer", "UnsupportedPlatform", "UnexpectedOperation",        "ResizeTty",
    "SpawnTtyCommand",
};

// A variant's name and text; a carried text goes between `before` and `after`.
struct WrappedText {
  std::string_view name;
  std::string_view before;
  std::string_view after;
  bool carries;
};
constexpr WrappedText kHeaderTexts[] = {
    {"VersionNotFound", "Version not found in headers.", "", false},
    {"VersionInvalid", "Version found but is invalid : `", "`", true},
    {"UsidNotFound", "Usid not found in headers.", "", false},
    {"UsidInvalid", "Usid found but is invalid (cannot be deserialized) : `", "`", true},
    {"OperationNotFound", "Operation not found in headers.", "", false},
    {"OperationMismatch", "Operation found but does not match the operation code : `", "`.", true},
    {"OperationInvalid", "Operation code is invalid : `", "`.", true},
};

constexpr WrappedText kChannelTexts[] = {
    {"PublisherSend", "Cannot send a message into publisher channel : `", "`", true},
    {"Receive", "Failed to receive message from channel : `", "`.", true},
    {"NotPortForwardMessage", "Message is not a port forwarding message.", "", false},
};

struct InstanceText {
  std::string_view name;
  std::string_view before;
  std::string_view after;
  enum class Carries { Nothing, System, Chunk } carries;
  ErrorCode code;
};
using C = InstanceText::Carries;
// In the order of InstanceError::Kind.
constexpr InstanceText kInstanceTexts[] = {
    {"NotFound", "Instance of port forwarding not found.", "", C::Nothing,
     ErrorCode::InstanceNotFound},
    {"SendData", "Cannot send data into instance : `", "`", C::Chunk, ErrorCode::InstanceCorrupted},
    {"SpawnTty", "Cannot spawn a new TTY : `", "`", C::System, ErrorCode::SpawnTty},
    {"SpawnTtyCommand", "Cannot spawn a new TTY command : `", "`", C::System,
     ErrorCode::SpawnTtyCommand},
    {"ResizeTty", "Cannot resize TTY : `", "`", C::System, ErrorCode::ResizeTty},
    {"SpawnTcp", "Cannot spawn a new TCP connection : `", "`", C::System, ErrorCode::SpawnTcp},
    {"InvalidRowsCols",
     "Cannot convert rows and/or cols to u16. Value should be between 1 and 65535.", "", C::Nothing,
     ErrorCode::InvalidRowsColsValueForTty},
    {"InvalidPort", "Given port is invalid. Should be between 1 and 65535.", "", C::Nothing,
     ErrorCode::InvalidPort},
    // The system error is kept for the debug form only.
    {"WriteData", "Cannot write data to socket/tty, server returned 0 byte.", "", C::Nothing,
     ErrorCode::WriteDataToServer},
    {"UnsupportedPlatform",
     "PTY connections are not supported on this platform. You need to be on a Unix-like system.",
     "", C::Nothing, ErrorCode::UnsupportedPlatform},
    {"UnexpectedOperation",
     "Unexpected operation received from the cloud. It could be an error or a status message "
     "which is not expected in the current context.",
     "", C::Nothing, ErrorCode::UnexpectedOperation},
};

struct SdkText {
  std::string_view name;
  std::string_view text;  // "{}" stands for the detail
};
constexpr SdkText kSdkTexts[] = {
    {"UuidParse", "Failed to parse uuid {}"},
    {"NoOperationFound", "No operation found"},
    {"InvalidStatusFound", "Invalid status found"},
    {"VersionNotInHeaders", "Version cannot be found in headers"},
    {"InvalidVersion", "Invalid version"},
    {"DecodeMessage", "Failed to decode port forwarding msg {}"},
    {"InvalidPayload", "Payload is invalid or does not exist"},
    {"SerializePayload", "Trying to serialize a payload into an invalid proto payload"},
    {"DecodeOperation", "Cannot decode operation from headers"},
    {"DecodeUsid", "Cannot decode usid from headers"},
};

std::string wrap(const WrappedText& t, std::string_view carried) {
  if (!t.carries) return std::string(t.before);
  return fmt::format("{}{}{}", t.before, carried, t.after);
}

std::string variant_debug(std::string_view name, const std::string& inner) {
  return fmt::format("{}({})", name, inner);
}

}  // namespace

std::string_view error_code_name(ErrorCode code) {
  return kCodeNames[static_cast<int>(code)];
}

ErrorCode error_code_from_wire(std::int32_t value) {
  if (value < 1 || value > 12) return ErrorCode::Unknown;
  return static_cast<ErrorCode>(value);
}

std::string SystemError::display() const {
  return fmt::format("{} (os error {})", std::strerror(code), code);
}

std::string debug(const SystemError& e) {
  return base::DebugStruct("Os")
      .field("code", std::to_string(e.code))
      .field("message", base::debug_quote(std::strerror(e.code)))
      .finish();
}

std::string HeaderError::display() const {
  return wrap(kHeaderTexts[static_cast<int>(kind)], text);
}

std::string debug(const HeaderError& e) {
  const auto& t = kHeaderTexts[static_cast<int>(e.kind)];
  return t.carries ? variant_debug(t.name, base::debug_quote(e.text)) : std::string(t.name);
}

std::string ChannelError::display() const {
  return wrap(kChannelTexts[static_cast<int>(kind)], text);
}

std::string debug(const ChannelError& e) {
  const auto& t = kChannelTexts[static_cast<int>(e.kind)];
  return t.carries ? variant_debug(t.name, base::debug_quote(e.text)) : std::string(t.name);
}

std::string InstanceError::display() const {
  const auto& t = kInstanceTexts[static_cast<int>(kind)];
  switch (t.carries) {
    case C::System:
      return fmt::format("{}{}{}", t.before, system.display(), t.after);
    case C::Chunk:
      // The queue refuses a chunk only once it is closed.
      return fmt::format("{}channel closed{}", t.before, t.after);
    case C::Nothing:
      break;
  }
  return std::string(t.before);
}

std::string debug(const InstanceError& e) {
  const auto& t = kInstanceTexts[static_cast<int>(e.kind)];
  if (e.kind == InstanceError::Kind::WriteData || t.carries == C::System)
    return variant_debug(t.name, debug(e.system));
  if (t.carries == C::Chunk)
    return variant_debug(t.name, fmt::format("SendError {{ {} bytes }}", e.chunk.size()));
  return std::string(t.name);
}

ErrorCode pfwd_error_code(const InstanceError& e) {
  return kInstanceTexts[static_cast<int>(e.kind)].code;
}

std::string PortForwardingError::display() const {
  return std::visit([](const auto& e) { return e.display(); }, value);
}

std::string debug(const PortForwardingError& e) {
  return std::visit(
      [](const auto& inner) {
        using T = std::decay_t<decltype(inner)>;
        std::string_view name = std::is_same_v<T, HeaderError>    ? "Header"
                                : std::is_same_v<T, ChannelError> ? "Channel"
                                                                  : "Instance";
        return variant_debug(name, debug(inner));
      },
      e.value);
}

std::string ProtocolSdkError::display() const {
  std::string out(kSdkTexts[static_cast<int>(kind)].text);
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, detail);
  return out;
}

std::string debug(const ProtocolSdkError& e) {
  const auto& t = kSdkTexts[static_cast<int>(e.kind)];
  return e.detail.empty() ? std::string(t.name)
                          : variant_debug(t.name, base::debug_quote(e.detail));
}

asio::awaitable<void> pfwd_report_error(PortForwardingError error, Usid usid,
                                        PublisherPtr publisher, base::log::Spans spans) {
  using base::log::Level;
  if (const auto* instance = std::get_if<InstanceError>(&error.value)) {
    auto sent = co_await send_pfwd_error(std::move(publisher), usid, instance->display(),
                                         pfwd_error_code(*instance));
    if (!sent)
      base::log::with_fields(Level::Error, spans, kErrorsTarget,
                             "failed to send error to the cloud",
                             base::log::field("error", sent.error().display()));
    co_return;
  }
  const auto* channel = std::get_if<ChannelError>(&error.value);
  if (channel && channel->kind == ChannelError::Kind::NotPortForwardMessage) co_return;
  base::log::with_fields(Level::Error, spans, kErrorsTarget, "unexpected error occured",
                         base::log::field("error", error.display()));
}

}  // namespace corvanta::pfwd
