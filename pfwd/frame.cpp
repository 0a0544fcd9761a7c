/*
 * Converts port-forwarding messages to and from MQTT frames. On the way out, encode_pfwd_message
 * serializes the operation's data and puts the session id, version and operation code into user
 * properties. On the way in, decode_pfwd_message checks those properties first, because the
 * operation code decides which protobuf type the payload is parsed as. The Operation enumerators,
 * the OperationData alternatives and the code table are tied together by position, so all three
 * must change together.
 */
#include "pfwd/frame.h"

#include <algorithm>
#include <functional>

#include "base/debug.h"
#include "port_forwarding.pb.h"
#include "proto/strict_decoder.h"

namespace corvanta::pfwd {

namespace wire = com::corvanta::portforwarding::v1;

namespace {

// Returns -1 for a character that is not a hexadecimal digit, which parse_digits turns into an
// error.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 digits, with hyphens expected at `hyphens` positions of `text`.
std::expected<Usid, std::string> parse_digits(std::string_view text, bool hyphenated) {
  // Offsets of the hyphens in the 36-character form. The caller must pass exactly 32 characters,
  // or 36 when hyphenated, so that 32 digits remain; more would write past the 16 bytes.
  constexpr std::size_t kHyphens[] = {8, 13, 18, 23};
  Usid out;
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (hyphenated &&
        std::find(std::begin(kHyphens), std::end(kHyphens), i) != std::end(kHyphens)) {
      // The reported position counts from the start of the text given here, so a brace or prefix
      // already removed by parse_usid is not included.
      if (c != '-')
        return std::unexpected(fmt::format("invalid group separator at {}: expected `-`", i));
      continue;
    }
    const int v = hex_value(c);
    if (v < 0) return std::unexpected(fmt::format("invalid character at {}: `{}`", i, c));
    // An even digit fills the high half of a byte and an odd one the low half: "a7" gives 0xa0,
    // then 0xa7. The OR relies on the bytes starting at zero.
    out.bytes[digit / 2] =
        static_cast<std::uint8_t>(out.bytes[digit / 2] | (digit % 2 ? v : v << 4));
    ++digit;
  }
  return out;
}

constexpr std::string_view kUrnPrefix = "urn:uuid:";

}  // namespace

std::string Usid::display() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // A hyphen before bytes 4, 6, 8 and 10 lands at characters 8, 13, 18 and 23, the same places
    // parse_digits expects.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xf]);
  }
  return out;
}

std::string debug(const Usid& u) {
  return u.display();
}

std::expected<Usid, std::string> parse_usid(std::string_view text) {
  // The length alone selects the form: 38 is 36 plus two braces, 45 is 36 plus the nine characters
  // of the prefix. This also guarantees parse_digits its exact length.
  switch (text.size()) {
    case 32:
      return parse_digits(text, false);
    case 36:
      return parse_digits(text, true);
    case 38:
      if (text.front() != '{' || text.back() != '}')
        return std::unexpected(std::string("expected braces around a hyphenated UUID"));
      return parse_digits(text.substr(1, 36), true);
    case 45:
      // The prefix must be in lower case, although the digits may be in either.
      if (!text.starts_with(kUrnPrefix))
        return std::unexpected(std::string("expected the prefix `urn:uuid:`"));
      return parse_digits(text.substr(kUrnPrefix.size()), true);
    default:
      return std::unexpected(fmt::format(
          "invalid length: expected 32, 36, 38 or 45 characters, found {}", text.size()));
  }
}

std::size_t UsidHash::operator()(const Usid& u) const noexcept {
  // The view carries an explicit length, so a zero byte inside the id does not cut the hash short.
  // Equal ids hash equally because all 16 bytes count, as in the comparison.
  std::string_view raw(reinterpret_cast<const char*>(u.bytes.data()), u.bytes.size());
  return std::hash<std::string_view>{}(raw);
}

namespace {
// In the order of the Operation enumerators, which index it directly.
constexpr std::string_view kOperationCodes[] = {"hsk", "tx", "error", "status", "open", "close"};
}

std::string_view operation_code(Operation op) {
  return kOperationCodes[static_cast<int>(op)];
}

std::expected<Operation, ProtocolSdkError> parse_operation(std::string_view code) {
  // The match is exact and case-sensitive, so "TX" is refused. The bound must grow with the table.
  for (int i = 0; i < 6; ++i)
    if (kOperationCodes[i] == code) return static_cast<Operation>(i);
  return std::unexpected(protocol_sdk_error::DecodeOperation{});
}

std::expected<void, ProtocolSdkError> check_protocol_version(std::string_view v) {
  // A text comparison, not a numeric one: "01" and "1.0" are both refused.
  if (v != kProtocolVersion) return std::unexpected(protocol_sdk_error::InvalidVersion{});
  return {};
}

Operation operation_of(const OperationData& d) {
  // Holds only while the variant lists its alternatives in enumerator order: ErrorOperation has
  // index 2, and so has Operation::Error. ConnectionType counts as one alternative, whether it
  // holds a port or a terminal.
  return static_cast<Operation>(d.index());
}

std::string debug(const OperationData& d) {
  struct Visitor {
    std::string operator()(const Handshake&) const { return "Handshake"; }
    std::string operator()(const TransferData& t) const {
      std::vector<std::string> bytes;
      bytes.reserve(t.bytes.size());
      // The unsigned type keeps bytes from 128 up positive, so 0xff prints as 255. Each byte
      // becomes its own string, which makes this costly for large chunks.
      for (unsigned char c : t.bytes) bytes.push_back(std::to_string(c));
      return "TransferData(" + base::debug_list(bytes) + ")";
    }
    std::string operator()(const ErrorOperation& e) const {
      return "Error(" +
             base::DebugStruct("ErrorOperation")
                 .field("code", error_code_name(e.code))
                 .field("message", base::debug_quote(e.message))
                 .finish() +
             ")";
    }
    std::string operator()(const SessionStatus&) const { return "Status(ConnectionEstablished)"; }
    std::string operator()(const ConnectionType& c) const {
      if (const auto* p = std::get_if<PortConnection>(&c))
        return "OpenConnection(Port(" + std::to_string(p->port) + "))";
      const auto& t = std::get<Tty>(c);
      return "OpenConnection(Tty(" +
             base::DebugStruct("Tty")
                 .field("cmd", base::debug_quote(t.cmd))
                 .field("rows", std::to_string(t.rows))
                 .field("cols", std::to_string(t.cols))
                 .finish() +
             "))";
    }
    std::string operator()(const CloseConnection&) const { return "CloseConnection"; }
  };
  return std::visit(Visitor{}, d);
}

// Handshake and close carry everything in the headers, so their payload is empty.
std::string encode_payload(const OperationData& d) {
  struct Visitor {
    std::string operator()(const Handshake&) const { return {}; }
    std::string operator()(const CloseConnection&) const { return {}; }
    std::string operator()(const TransferData& t) const {
      wire::TransferData m;
      m.set_payload(t.bytes);
      return proto::encode(m);
    }
    std::string operator()(const ErrorOperation& e) const {
      wire::Error m;
      m.set_message(e.message);
      m.set_code(static_cast<std::int32_t>(e.code));
      return proto::encode(m);
    }
    std::string operator()(const SessionStatus&) const {
      wire::Status m;
      m.set_value(wire::SESSION_STATUS_CONNECTION_ESTABLISHED);
      return proto::encode(m);
    }
    std::string operator()(const ConnectionType& c) const {
      wire::OpenConnection m;
      // Setting either member also selects the case of the oneof, which decode_payload later reads
      // to tell a port from a terminal.
      if (const auto* p = std::get_if<PortConnection>(&c)) {
        m.set_port(p->port);
      } else {
        const auto& t = std::get<Tty>(c);
        auto* tty = m.mutable_tty();
        tty->set_cmd(t.cmd);
        tty->set_rows(t.rows);
        tty->set_cols(t.cols);
      }
      return proto::encode(m);
    }
  };
  return std::visit(Visitor{}, d);
}

EncodedFrame encode_pfwd_message(const PortForwardMessage& m) {
  EncodedFrame out;
  out.payload = encode_payload(m.data);
  out.user_properties = {{"usid", m.usid.display()},
                         {"v", std::string(kProtocolVersion)},
                         {"op", std::string(operation_code(operation_of(m.data)))}};
  return out;
}

namespace {

// Turns the strict decoder's failure into DecodeMessage, keeping only its text.
template <class M>
std::expected<M, ProtocolSdkError> decode_message(std::string_view payload) {
  auto m = proto::decode<M>(payload);
  if (!m) return std::unexpected(protocol_sdk_error::DecodeMessage{m.error().display()});
  return std::move(*m);
}

}  // namespace

std::expected<OperationData, ProtocolSdkError> decode_payload(Operation op,
                                                              std::string_view payload) {
  using namespace protocol_sdk_error;
  switch (op) {
    case Operation::Handshake:
      // The payload is ignored for handshake and close, so stray bytes there do not fail the
      // frame.
      return Handshake{};
    case Operation::CloseConnection:
      return CloseConnection{};
    case Operation::TransferData: {
      auto m = decode_message<wire::TransferData>(payload);
      if (!m) return std::unexpected(m.error());
      return TransferData{m->payload()};
    }
    case Operation::Error: {
      auto m = decode_message<wire::Error>(payload);
      if (!m) return std::unexpected(m.error());
      // An unrecognized code does not reject the frame: 40 becomes Unknown and the message is
      // kept.
      return ErrorOperation{error_code_from_wire(m->code()), m->message()};
    }
    case Operation::Status: {
      auto m = decode_message<wire::Status>(payload);
      if (!m) return std::unexpected(m.error());
      if (m->value() != wire::SESSION_STATUS_CONNECTION_ESTABLISHED)
        return std::unexpected(InvalidStatusFound{});
      return SessionStatus::ConnectionEstablished;
    }
    case Operation::OpenConnection: {
      auto m = decode_message<wire::OpenConnection>(payload);
      if (!m) return std::unexpected(m.error());
      switch (m->type_case()) {
        case wire::OpenConnection::kPort:
          // Port, rows and columns pass through as received, so users of the result cannot assume
          // they fit in 16 bits.
          return ConnectionType(PortConnection{m->port()});
        case wire::OpenConnection::kTty:
          return ConnectionType(Tty{m->tty().cmd(), m->tty().rows(), m->tty().cols()});
        default:
          // The message parsed but selected neither case; decode_pfwd_message reports this as
          // OperationMismatch.
          return std::unexpected(DecodeOperation{});
      }
    }
  }
  // Every case above returns, so this is reached only by a value outside the enumerators.
  return std::unexpected(NoOperationFound{});
}

std::expected<PortForwardMessage, PortForwardingError> decode_pfwd_message(
    const FrameHeaders& headers, std::string_view payload) {
  using namespace header_error;
  auto fail = [](HeaderError e) {
    return std::unexpected(PortForwardingError(port_forwarding_error::Header{std::move(e)}));
  };
  // The first failed check decides the error: a frame with neither version nor session id is
  // reported as VersionNotFound.
  const auto v = headers.find("v");
  if (v == headers.end()) return fail(VersionNotFound{});
  if (auto ok = check_protocol_version(v->second); !ok)
    return fail(VersionInvalid{ok.error().display()});
  const auto u = headers.find("usid");
  if (u == headers.end()) return fail(UsidNotFound{});
  auto usid = parse_usid(u->second);
  if (!usid) return fail(UsidInvalid{std::move(usid.error())});
  const auto o = headers.find("op");
  if (o == headers.end()) return fail(OperationNotFound{});
  auto op = parse_operation(o->second);
  // An unknown code such as "opne" ends here, while a known code whose payload does not fit it
  // becomes OperationMismatch below.
  if (!op) return fail(OperationInvalid{op.error().display()});
  auto data = decode_payload(*op, payload);
  if (!data) return fail(OperationMismatch{data.error().display()});
  return PortForwardMessage{std::move(*data), *usid};
}

}  // namespace corvanta::pfwd
