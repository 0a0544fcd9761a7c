/*
 * Decodes action requests from protobuf bytes into the program's own types and encodes the
 * responses to them. decode_action_request parses the bytes and passes the result to
 * action_from_request, which selects the action and sends file transfers through
 * validate_file_transfer; the first failure ends that path with an error value. In the other
 * direction encode_action_response writes the wire format by hand, measuring first and then
 * appending. The debug functions print the program's types, while debug_wire prints the generated
 * ones and supplies the text for a request without a usable action.
 */
#include "sdk_mqtt/models/action.h"

#include <fmt/format.h>

#include "base/debug.h"
#include "cloud_actions.pb.h"
#include "proto/strict_decoder.h"

namespace corvanta::sdk_mqtt {

// ---------------------------------------------------------------- debug forms

std::string debug(const ClientAction& a) {
  return base::DebugStruct("ClientAction")
      .field("version", base::debug(a.version))
      .field("type", base::debug(a.type))
      .field("payload", base::debug_bytes(a.payload))
      .finish();
}

std::string debug(const CloudToDeviceRequest& r) {
  return base::DebugStruct("CloudToDeviceRequest")
      .field("file_path", base::debug_quote(r.file_path.native()))
      .field("url", debug(r.url))
      .field("size", base::debug(r.size))
      .field("hash", base::debug_quote(r.hash))
      .field("overwrite", base::debug(r.overwrite))
      .field("metadata", base::debug(r.metadata))
      .finish();
}

std::string debug(const DeviceToCloudRequest& r) {
  return base::DebugStruct("DeviceToCloudRequest")
      .field("file_path", base::debug_quote(r.file_path.native()))
      .field("url", debug(r.url))
      .finish();
}

// The labels take the device's point of view: cloud to device is a download, device to cloud an
// upload.
std::string debug(const TransferType& t) {
  if (const auto* d = std::get_if<CloudToDeviceRequest>(&t))
    return base::debug_tuple("Download", {debug(*d)});
  return base::debug_tuple("Upload", {debug(std::get<DeviceToCloudRequest>(t))});
}

std::string debug(const Action& a) {
  if (const auto* c = std::get_if<ClientAction>(&a))
    return base::debug_tuple("ClientAction", {debug(*c)});
  return base::debug_tuple("FileTransferAction", {debug(std::get<FileTransferAction>(a).transfer)});
}

std::string debug(const ActionRequest& r) {
  return base::DebugStruct("ActionRequest")
      .field("id", base::debug(r.id))
      .field("target_devices", base::debug(r.target_devices))
      .field("action", debug(r.action))
      .finish();
}

std::string debug(const CloudActionResponse& r) {
  // Ongoing is named twice in the output, once for the case and once for the struct that holds its
  // progress. The last branch stands for Deferred, and would also catch an alternative added to
  // the variant later.
  std::string status;
  if (std::holds_alternative<CloudActionResponse::Success>(r.status))
    status = "Success";
  else if (std::holds_alternative<CloudActionResponse::Failure>(r.status))
    status = "Failure";
  else if (const auto* o = std::get_if<CloudActionResponse::Ongoing>(&r.status))
    status = base::debug_tuple(
        "Ongoing",
        {base::DebugStruct("Ongoing").field("progress", base::debug(o->progress)).finish()});
  else
    status = "Deferred";
  return base::DebugStruct("CloudActionResponse")
      .field("id", base::debug(r.id))
      .field("status", status)
      .field("serial_numbers", base::debug(r.serial_numbers))
      .field("message", base::debug_quote(r.message))
      .field("payload", base::debug_bytes(r.payload))
      .finish();
}

// ------------------------------------------------------------------- wire form

namespace {

// Prints the fields as received, before validation. Metadata is a plain string here, so absent and
// empty look the same, and the URL is the unparsed text.
std::string debug_wire(const actions_pb::CloudToDeviceRequest& r) {
  return base::DebugStruct("CloudToDeviceRequest")
      .field("file_path", base::debug_quote(r.file_path()))
      .field("url", base::debug_quote(r.url()))
      .field("size", base::debug(static_cast<std::uint64_t>(r.size())))
      .field("hash", base::debug_quote(r.hash()))
      .field("overwrite", base::debug(r.overwrite()))
      .field("metadata", base::debug_quote(r.metadata()))
      .finish();
}

std::string debug_wire(const actions_pb::DeviceToCloudRequest& r) {
  return base::DebugStruct("DeviceToCloudRequest")
      .field("file_path", base::debug_quote(r.file_path()))
      .field("url", base::debug_quote(r.url()))
      .finish();
}

std::string debug_wire(const actions_pb::FileTransferAction& a) {
  // Stays "None" when neither kind of transfer is set, the same condition that
  // validate_file_transfer refuses.
  std::string transfer = "None";
  if (a.has_download())
    transfer = "Some(" + base::debug_tuple("Download", {debug_wire(a.download())}) + ")";
  else if (a.has_upload())
    transfer = "Some(" + base::debug_tuple("Upload", {debug_wire(a.upload())}) + ")";
  return base::DebugStruct("FileTransferAction").field("transfer_type", transfer).finish();
}

std::string debug_wire(const actions_pb::ClientAction& a) {
  return base::DebugStruct("ClientAction")
      .field("version", base::debug(static_cast<std::uint64_t>(a.version())))
      .field("type", base::debug(static_cast<std::uint64_t>(a.type())))
      .field("payload", base::debug_bytes(a.payload()))
      .finish();
}

}  // namespace

std::string debug_wire(const actions_pb::ActionRequest& r) {
  std::string action = "None";
  if (r.has_client_action())
    action = "Some(" + base::debug_tuple("ClientAction", {debug_wire(r.client_action())}) + ")";
  else if (r.has_file_transfer_action())
    action = "Some(" +
             base::debug_tuple("FileTransferAction", {debug_wire(r.file_transfer_action())}) + ")";
  std::vector<std::string> targets(r.target_devices().begin(), r.target_devices().end());
  return base::DebugStruct("ActionRequest")
      .field("id", base::debug(static_cast<std::uint64_t>(r.id())))
      .field("target_devices", base::debug(targets))
      .field("action", action)
      .finish();
}

// ------------------------------------------------------------ decoding, checks

std::expected<ActionRequest, MqttSdkError> decode_action_request(std::string payload) {
  // Only the encoding is judged here and reported as ProtoDecode. A request that decodes but
  // breaks a rule on its content gets InvalidRequest from the functions below.
  auto request = proto::decode<actions_pb::ActionRequest>(payload);
  if (!request)
    return std::unexpected(mqtt_sdk_error::ProtoDecode{
        InnerError{request.error().display(), proto::debug(request.error())}});
  return action_from_request(*request);
}

std::expected<ActionRequest, MqttSdkError> action_from_request(
    const actions_pb::ActionRequest& request) {
  ActionRequest out;
  // The id and the target list are copied as received; an empty list is not an error at this
  // point.
  out.id = request.id();
  out.target_devices.assign(request.target_devices().begin(), request.target_devices().end());
  switch (request.action_case()) {
    case actions_pb::ActionRequest::kClientAction: {
      const auto& c = request.client_action();
      // Version, type and payload are taken over without a check, unlike a file transfer, which
      // must pass validation first.
      out.action = ClientAction{c.version(), c.type(), c.payload()};
      return out;
    }
    case actions_pb::ActionRequest::kFileTransferAction: {
      auto transfer = validate_file_transfer(request.file_transfer_action());
      if (!transfer) return std::unexpected(std::move(transfer.error()));
      out.action = FileTransferAction{std::move(*transfer)};
      return out;
    }
    // Leaves the switch for the error below, which also catches an action case not listed here.
    // Its text contains the whole request.
    case actions_pb::ActionRequest::ACTION_NOT_SET:
      break;
  }
  return std::unexpected(
      mqtt_sdk_error::InvalidRequest{"Action is not supported: " + debug_wire(request)});
}

// The order of the checks decides which error is reported when several apply: transfer kind, URL,
// scheme, path, then size and hash for a download. An http URL with an empty path is therefore
// reported for its scheme.
std::expected<TransferType, MqttSdkError> validate_file_transfer(
    const actions_pb::FileTransferAction& action) {
  const bool download = action.has_download();
  if (!download && !action.has_upload())
    return std::unexpected(
        mqtt_sdk_error::InvalidRequest{"There is no transfer type in the FileTransferAction"});

  // Both references point into `action` and copy nothing, so they are valid only as long as it is.
  // The URL and path checks can then be shared by both directions.
  const std::string& url_text = download ? action.download().url() : action.upload().url();
  const std::string& path = download ? action.download().file_path() : action.upload().file_path();

  auto url = parse_absolute_url(url_text);
  if (!url) return std::unexpected(mqtt_sdk_error::InvalidRequest{url.error().display()});
  // An exact, case-sensitive comparison with the scheme as parse_absolute_url returns it.
  if (url->scheme != "https")
    return std::unexpected(mqtt_sdk_error::InvalidRequest{"URL must be with a HTTPS scheme"});
  if (path.empty()) return std::unexpected(mqtt_sdk_error::InvalidRequest{"Path cannot be empty"});

  // An upload is complete here; size, hash, overwrite and metadata belong to downloads alone.
  if (!download) return DeviceToCloudRequest{path, std::move(*url)};

  const auto& d = action.download();
  // Protobuf reads an absent number as 0 and an absent string as empty, so this check and the next
  // refuse a missing field as well as an explicit zero or empty one.
  if (d.size() == 0)
    return std::unexpected(mqtt_sdk_error::InvalidRequest{"File size cannot be 0"});
  if (d.hash().empty())
    return std::unexpected(mqtt_sdk_error::InvalidRequest{"Hash cannot be empty"});
  // Empty metadata becomes nullopt, so later code has one form for "none given".
  std::optional<std::string> metadata;
  if (!d.metadata().empty()) metadata = d.metadata();
  return CloudToDeviceRequest{path,     std::move(*url), d.size(),
                              d.hash(), d.overwrite(),   std::move(metadata)};
}

// ------------------------------------------------------------ response encoding

namespace {

// Counts one byte per started group of 7 bits, and one byte for 0. 127 needs 1 byte; 300 is at
// least 0x80, shifts to 2 and stops, which makes 2 bytes. The largest 64-bit value needs 10.
std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Writes the lowest 7 bits first and sets the high bit on each byte that has a successor. 300
// gives 0x2C | 0x80 = 0xAC and then 0x02. The number of bytes must agree with varint_size, whose
// result is written as a length prefix.
void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Length-delimited field with a one-byte key (field numbers below 16).
std::size_t delimited_size(std::size_t len) {
  // Key, length, then content: 5 bytes take 1 + 1 + 5 = 7, and 200 bytes take 1 + 2 + 200 = 203
  // because the length itself needs two bytes.
  return 1 + varint_size(len) + len;
}

// `key` is the finished key byte, not the field number.
void put_delimited(std::string& out, std::uint8_t key, std::string_view bytes) {
  out.push_back(static_cast<char>(key));
  put_varint(out, bytes.size());
  out.append(bytes);
}

// A key is the field number shifted left by 3, plus the wire type: 2 for length-delimited, 0 for
// varint. Field 13 gives 104 + 2 = 0x6A. Field 16 would give 130, which no longer fits a one-byte
// varint, so neither these constants nor delimited_size could serve it.
constexpr std::uint8_t kSuccessKey = 0x0A;   // 1, length-delimited
constexpr std::uint8_t kFailureKey = 0x12;   // 2
constexpr std::uint8_t kOngoingKey = 0x1A;   // 3
constexpr std::uint8_t kDeferredKey = 0x22;  // 4
constexpr std::uint8_t kProgressKey = 0x08;  // Ongoing.progress = 1, varint
constexpr std::uint8_t kSerialKey = 0x6A;    // 13
constexpr std::uint8_t kMessageKey = 0x72;   // 14
constexpr std::uint8_t kPayloadKey = 0x7A;   // 15

}  // namespace

std::string encode_action_response(const CloudActionResponse& r) {
  const auto* ongoing = std::get_if<CloudActionResponse::Ongoing>(&r.status);
  // A progress of 0 is left out, since a reader takes the absent field as 0. A progress of 50
  // gives 1 + 1 = 2. This number is written as the length of the Ongoing message, so it must match
  // the bytes appended below exactly.
  const std::size_t ongoing_body =
      ongoing && ongoing->progress != 0 ? 1 + varint_size(ongoing->progress) : 0;

  // Holds for each status: the others have an empty body, and delimited_size(0) = 2 covers their
  // key and zero length. The total only sizes the reservation; a wrong one would cost a
  // reallocation or spare memory, not change the output.
  std::size_t total = delimited_size(ongoing_body);
  for (const auto& serial : r.serial_numbers) total += delimited_size(serial.size());
  if (!r.message.empty()) total += delimited_size(r.message.size());
  if (!r.payload.empty()) total += delimited_size(r.payload.size());

  std::string out;
  out.reserve(total);
  if (ongoing) {
    // A progress of 50 becomes 1A 02 08 32, and a progress of 0 just 1A 00.
    out.push_back(static_cast<char>(kOngoingKey));
    put_varint(out, ongoing_body);
    if (ongoing_body != 0) {
      out.push_back(static_cast<char>(kProgressKey));
      put_varint(out, ongoing->progress);
    }
  } else {
    const std::uint8_t key =
        std::holds_alternative<CloudActionResponse::Success>(r.status)   ? kSuccessKey
        : std::holds_alternative<CloudActionResponse::Failure>(r.status) ? kFailureKey
                                                                         : kDeferredKey;
    out.push_back(static_cast<char>(key));
    // Length zero. The empty message must still be written, because its key is what tells the
    // reader which status was chosen: Success is 0A 00.
    out.push_back('\0');
  }
  // An empty serial is still written, as 6A 00, so the number of entries survives. Message and
  // payload are single fields and are left out when empty, which reads back as empty. The
  // conditions must match those used for `total`.
  for (const auto& serial : r.serial_numbers) put_delimited(out, kSerialKey, serial);
  if (!r.message.empty()) put_delimited(out, kMessageKey, r.message);
  if (!r.payload.empty()) put_delimited(out, kPayloadKey, r.payload);
  return out;
}

}  // namespace corvanta::sdk_mqtt
