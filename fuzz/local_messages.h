// The messages of the local API, the ones a client sends first; the first
// input byte picks one, the rest is the message.
#pragma once

#include <google/protobuf/empty.pb.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "actions.pb.h"
#include "configuration.pb.h"
#include "provisioning.pb.h"
#include "states.pb.h"
#include "telemetry.pb.h"
#include "update.pb.h"

namespace corvanta::fuzz {

namespace v1 = ::com::corvanta::edge::v1;

inline const std::array<const google::protobuf::Message*, 11> kLocalMessages{
    &v1::TelemetryRequest::default_instance(),
    &v1::StateJsonData::default_instance(),
    &v1::ActionResponse::default_instance(),
    &v1::FirmwareUpdateResponse::default_instance(),
    &v1::ProvisionRequest::default_instance(),
    &v1::RegisterShelfRequest::default_instance(),
    &google::protobuf::Empty::default_instance(),
    &v1::ActionRequest::default_instance(),
    &v1::FirmwareUpdateRequest::default_instance(),
    &v1::ConfigData::default_instance(),
    &v1::UpdateData::default_instance(),
};

// The message type the input names out of `types`, and the rest of the
// input; none for an empty input.
template <std::size_t N = kLocalMessages.size()>
std::pair<const google::protobuf::Message*, std::string_view> pick_message(
    std::string_view input,
    const std::array<const google::protobuf::Message*, N>& types = kLocalMessages) {
  if (input.empty()) return {nullptr, {}};
  const auto index = static_cast<std::uint8_t>(input[0]) % types.size();
  return {types[index], input.substr(1)};
}

// A round trip's messages compare exactly, except that a NaN equals itself:
// a google.protobuf.Value may hold one, and it comes back unchanged.
inline bool same_message(const google::protobuf::Message& a, const google::protobuf::Message& b) {
  google::protobuf::util::DefaultFieldComparator fields;
  fields.set_treat_nan_as_equal(true);
  google::protobuf::util::MessageDifferencer differ;
  differ.set_field_comparator(&fields);
  return differ.Compare(a, b);
}

}  // namespace corvanta::fuzz
