/*
 * Gives port-forwarding errors their text, their wire code and their report. An instance error
 * reaches the cloud: a visitor picks its code and pfwd_report_error sends that code with the
 * error's text. Header and channel errors stay local and end in the log, except one channel case
 * that is dropped silently. A number received from the cloud goes the other way and is narrowed to
 * a known code before use.
 */
#include "pfwd/errors.h"

#include <cstring>

#include "base/debug.h"
#include "pfwd/link.h"

namespace corvanta::pfwd {

namespace {

// Indexed by the numeric value of ErrorCode, so the order must follow the enumerators: entry 4 is
// SpawnTcp because that code is 4.
constexpr std::string_view kCodeNames[] = {
    "Unknown",           "InstanceNotFound",    "InstanceCorrupted",          "SpawnTty",
    "SpawnTcp",          "HeaderParsing",       "InvalidRowsColsValueForTty", "InvalidPort",
    "WriteDataToServer", "UnsupportedPlatform", "UnexpectedOperation",        "ResizeTty",
    "SpawnTtyCommand",
};

// The error code of each instance case.
struct CodeOf {
  using enum ErrorCode;
  // One overload per InstanceError alternative, with no catch-all, so a new alternative without a
  // code here does not compile.
  ErrorCode operator()(const instance_error::NotFound&) const { return InstanceNotFound; }
  ErrorCode operator()(const instance_error::SendData&) const { return InstanceCorrupted; }
  ErrorCode operator()(const instance_error::SpawnTty&) const { return SpawnTty; }
  ErrorCode operator()(const instance_error::SpawnTtyCommand&) const { return SpawnTtyCommand; }
  ErrorCode operator()(const instance_error::ResizeTty&) const { return ResizeTty; }
  ErrorCode operator()(const instance_error::SpawnTcp&) const { return SpawnTcp; }
  ErrorCode operator()(const instance_error::InvalidRowsCols&) const {
    return InvalidRowsColsValueForTty;
  }
  ErrorCode operator()(const instance_error::InvalidPort&) const { return InvalidPort; }
  ErrorCode operator()(const instance_error::WriteData&) const { return WriteDataToServer; }
  ErrorCode operator()(const instance_error::UnsupportedPlatform&) const {
    return UnsupportedPlatform;
  }
  ErrorCode operator()(const instance_error::UnexpectedOperation&) const {
    return UnexpectedOperation;
  }
};

}  // namespace

// Reads the table without a bounds check, so the code must be one of the enumerators.
std::string_view error_code_name(ErrorCode code) {
  return kCodeNames[static_cast<int>(code)];
}

ErrorCode error_code_from_wire(std::int32_t value) {
  // The upper bound must rise with each new enumerator; until then its number would be read as
  // Unknown, as 13 is now.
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

std::string channel_error::Receive::display() const {
  return fmt::format("Failed to receive message from channel : `{}`.", text);
}

std::string channel_error::debug(const Receive& e) {
  return base::debug_tuple("Receive", {base::debug_quote(e.text)});
}

std::string instance_error::debug(const UndeliveredChunk& c) {
  return fmt::format("SendError {{ {} bytes }}", c.bytes.size());
}

ErrorCode pfwd_error_code(const InstanceError& e) {
  return std::visit(CodeOf{}, e.value());
}

std::uint64_t frames_lost(const PortForwardingError& e) {
  // Unwraps two layers, Channel and then Receive; a mismatch at either gives a null pointer and so
  // 0.
  const auto* channel = e.get_if<port_forwarding_error::Channel>();
  const auto* receive = channel ? channel->error.get_if<channel_error::Receive>() : nullptr;
  return receive ? receive->lost : 0;
}

// The arguments are taken by value because the coroutine can suspend while sending and must own
// what it uses afterwards.
asio::awaitable<void> pfwd_report_error(PortForwardingError error, Usid usid,
                                        PublisherPtr publisher, base::log::Spans spans) {
  using base::log::Level;
  if (const auto* instance = error.get_if<port_forwarding_error::Instance>()) {
    auto sent = co_await send_pfwd_error(std::move(publisher), usid, instance->display(),
                                         pfwd_error_code(instance->error));
    // A failed send is only logged; reporting it through the same publisher could fail again.
    if (!sent)
      base::log::with_fields(Level::Error, spans, kErrorsTarget,
                             "failed to send error to the cloud",
                             base::log::field("error", sent.error().display()));
    co_return;
  }
  const auto* channel = error.get_if<port_forwarding_error::Channel>();
  // The receiver listens to the client's whole incoming broadcast, so messages meant for others
  // are expected and would only fill the log.
  if (channel && channel->error.is<channel_error::NotPortForwardMessage>()) co_return;
  base::log::with_fields(Level::Error, spans, kErrorsTarget, "unexpected error occured",
                         base::log::field("error", error.display()));
}

}  // namespace corvanta::pfwd
