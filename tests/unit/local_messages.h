// One filled example of every local message, with the JSON text of some, for
// the JSON form and the type-URL registry tests.
#pragma once

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "actions.pb.h"
#include "configuration.pb.h"
#include "provisioning.pb.h"
#include "states.pb.h"
#include "telemetry.pb.h"
#include "update.pb.h"

namespace corvanta::test {

namespace v1 = com::corvanta::edge::v1;

// Looks the type up by full name among the generated descriptors linked into the program and
// returns null for an unknown name. New hands over a heap object, so the unique_ptr takes
// ownership at once.
inline std::unique_ptr<google::protobuf::Message> new_message(const std::string& full_name) {
  const auto* descriptor =
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(full_name);
  if (descriptor == nullptr) return nullptr;
  return std::unique_ptr<google::protobuf::Message>(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor)->New());
}

// name labels the sample, not the type, since several samples share one type. make builds a fresh
// message on each call, so callers may alter what they get.
struct Sample {
  std::string name;
  std::function<std::unique_ptr<google::protobuf::Message>()> make;
  std::string json;  // empty: no golden text
};

// M has to be named at the call because it cannot be deduced from a lambda; it also fixes what
// auto& means in the generic lambdas below. fill is captured by value since the returned function
// outlives this call.
template <class M>
std::function<std::unique_ptr<google::protobuf::Message>()> maker(std::function<void(M&)> fill) {
  return [fill] {
    auto m = std::make_unique<M>();
    fill(*m);
    return m;
  };
}

// The texts pin down the JSON form: bytes are arrays of numbers, enums are numbers, an unset
// optional field or oneof is null, and a chosen oneof is an object keyed by its case. Repeated and
// plain fields are written even when empty.
inline std::vector<Sample> sample_messages() {
  return {
      {"ActionRequestLargestId", maker<v1::ActionRequest>([](auto& m) {
         // The largest 64-bit id has to come out digit for digit; a detour through double would
         // round it.
         m.set_id(std::numeric_limits<std::uint64_t>::max());
         m.add_target_devices("a");
         m.add_target_devices("");
         m.set_version(1);
         m.set_type(2);
         // The length is given because the first byte is zero and would otherwise end the string,
         // leaving an empty payload.
         m.set_payload(std::string("\x00\x01\xff", 3));
       }),
       R"({"id":18446744073709551615,"target_devices":["a",""],"version":1,"type":2,)"
       R"("payload":[0,1,255]})"},
      {"ActionResponseEmpty", maker<v1::ActionResponse>([](auto&) {}),
       R"({"id":0,"serial_numbers":[],"message":"","payload":[],"qos":null,"status":null})"},
      {"ActionResponseOngoing", maker<v1::ActionResponse>([](auto& m) {
         m.set_id(7);
         m.add_serial_numbers("sn-1");
         m.set_message("half \"way\"");
         m.set_payload("\x05");
         m.set_qos(v1::QOS_EXACTLY_ONCE);
         m.mutable_ongoing()->set_progress(40);
       }),
       R"({"id":7,"serial_numbers":["sn-1"],"message":"half \"way\"","payload":[5],"qos":2,)"
       R"("status":{"Ongoing":{"progress":40}}})"},
      {"ActionResponseDeferred", maker<v1::ActionResponse>([](auto& m) {
         // qos is set, to zero, so it prints 0 and not the null of the empty sample.
         m.set_qos(static_cast<v1::Qos>(0));
         // Asking for the mutable submessage selects the oneof case, even with nothing filled in,
         // so status is {"Deferred":{}} and not null.
         m.mutable_deferred();
       }),
       R"({"id":0,"serial_numbers":[],"message":"","payload":[],"qos":0,)"
       R"("status":{"Deferred":{}}})"},
      {"ActionResponseSuccess", maker<v1::ActionResponse>([](auto& m) { m.mutable_success(); }),
       ""},
      {"ActionResponseFailure", maker<v1::ActionResponse>([](auto& m) { m.mutable_failure(); }),
       ""},
      {"ConfigData", maker<v1::ConfigData>([](auto& m) { m.set_payload("{}"); }),
       R"({"payload":[123,125]})"},
      {"UpdateData", maker<v1::UpdateData>([](auto& m) { m.set_payload("x"); }), ""},
      {"ProvisionRequest", maker<v1::ProvisionRequest>([](auto& m) {
         m.set_api_base_url("https://api.example");
         m.set_project_id(1);
         m.set_region_id(2);
         m.set_registry_id(3);
         m.set_serial_number("sn");
         m.set_asset_type_id(-4);
         m.set_access_token("t");
         m.set_replace_existing(true);
       }),
       R"({"api_base_url":"https://api.example","project_id":1,"region_id":2,"registry_id":3,)"
       R"("serial_number":"sn","asset_type_id":-4,"access_token":"t","replace_existing":true})"},
      {"ProvisionResponse", maker<v1::ProvisionResponse>([](auto&) {}), "{}"},
      {"RegisterShelfRequest", maker<v1::RegisterShelfRequest>([](auto& m) {
         m.set_api_base_url("u");
         m.set_project_id(4294967295u);
         m.set_region_id(0);
         m.set_serial_number("s");
         // The smallest 32-bit value is spelt as a subtraction because 2147483648 does not fit an
         // int before the minus is applied.
         m.set_asset_type_id(-2147483647 - 1);
         m.set_access_token("k");
       }),
       R"({"api_base_url":"u","project_id":4294967295,"region_id":0,"serial_number":"s",)"
       R"("asset_type_id":-2147483648,"access_token":"k"})"},
      {"RegisterShelfResponse", maker<v1::RegisterShelfResponse>([](auto&) {}), "{}"},
      {"StateJsonData", maker<v1::StateJsonData>([](auto& m) {
         m.mutable_timestamp()->set_seconds(61);
         // The fraction takes as few groups of three digits as are needed: 10,000,000 ns is 10 ms
         // and prints .010, while the samples further down print 120,000 ns as .000120 and 1 ns as
         // .000000001. No nanoseconds means no fraction.
         m.mutable_timestamp()->set_nanos(10'000'000);
         (*m.mutable_states()->mutable_fields())["temp"].set_number_value(21.5);
         // The first sub-device gets no states and prints null.
         auto* sub = m.add_sub_devices();
         sub->set_serial_number("s1");
         auto* other = m.add_sub_devices();
         other->set_serial_number("s2");
         auto& list = *(*other->mutable_states()->mutable_fields())["l"].mutable_list_value();
         list.add_values()->set_bool_value(true);
         // A null inside a list is a value of its own and keeps its place.
         list.add_values()->set_null_value(google::protobuf::NULL_VALUE);
         list.add_values()->set_string_value("\n");
         m.set_qos(static_cast<v1::Qos>(1));
       }),
       R"({"timestamp":"1970-01-01T00:01:01.010Z","states":{"temp":21.5},"sub_devices":[)"
       R"({"serial_number":"s1","states":null},{"serial_number":"s2","states":{"l":[true,null,"\n"]}}],)"
       R"("qos":1})"},
      {"StateJsonDataMicros", maker<v1::StateJsonData>([](auto& m) {
         m.mutable_timestamp()->set_seconds(0);
         m.mutable_timestamp()->set_nanos(120'000);
         // Touching states makes the field present though empty, so it prints {} instead of null.
         m.mutable_states();
       }),
       R"({"timestamp":"1970-01-01T00:00:00.000120Z","states":{},"sub_devices":[],"qos":null})"},
      {"StateJsonDataNanos", maker<v1::StateJsonData>([](auto& m) {
         m.mutable_timestamp()->set_seconds(1'700'000'000);
         m.mutable_timestamp()->set_nanos(1);
       }),
       R"({"timestamp":"2023-11-14T22:13:20.000000001Z","states":null,"sub_devices":[],)"
       R"("qos":null})"},
      {"StateJsonDataWholeSecond",
       maker<v1::StateJsonData>([](auto& m) { m.mutable_timestamp()->set_seconds(-1); }),
       R"({"timestamp":"1969-12-31T23:59:59Z","states":null,"sub_devices":[],"qos":null})"},
      {"TelemetryRequestEmpty", maker<v1::TelemetryRequest>([](auto&) {}),
       R"({"payload":[],"sub_topic":"","qos":null})"},
      {"TelemetryRequestQosZero", maker<v1::TelemetryRequest>([](auto& m) {
         m.set_payload("ab");
         m.set_sub_topic("a/b");
         // Set to zero here, unset in the sample before: 0 and null stay distinct.
         m.set_qos(static_cast<v1::Qos>(0));
       }),
       R"({"payload":[97,98],"sub_topic":"a/b","qos":0})"},
      {"FirmwareUpdateRequest", maker<v1::FirmwareUpdateRequest>([](auto& m) {
         m.set_id(3);
         auto* u = m.add_updates();
         u->set_name("fw");
         u->set_identifier("x");
         u->add_target_devices("d");
         u->add_urls("https://u");
         // The second update sets only metadata; its other fields print as empty strings and
         // lists, where the first prints metadata as null.
         auto* v = m.add_updates();
         (*v->mutable_metadata()->mutable_fields())["k"].set_string_value("v");
       }),
       R"({"id":3,"updates":[{"name":"fw","identifier":"x","target_devices":["d"],)"
       R"("metadata":null,"urls":["https://u"]},{"name":"","identifier":"",)"
       R"("target_devices":[],"metadata":{"k":"v"},"urls":[]}]})"},
      {"FirmwareUpdateResponseError", maker<v1::FirmwareUpdateResponse>([](auto& m) {
         m.set_id(1);
         // The cast puts the number 7 in directly, and the text carries it as a number.
         m.mutable_error()->set_code(static_cast<v1::FirmwareUpdateResponse::ErrorStatus::Code>(7));
       }),
       R"({"id":1,"serial_numbers":[],"message":"","qos":null,"status":{"Error":{"code":7}}})"},
      {"FirmwareUpdateResponseSuccess", maker<v1::FirmwareUpdateResponse>([](auto& m) {
         m.add_serial_numbers("a");
         m.set_message("done");
         // The negative number passes through to the text as it is, so the JSON form does not
         // limit qos to the usual levels.
         m.set_qos(static_cast<v1::Qos>(-1));
         m.mutable_success();
       }),
       R"({"id":0,"serial_numbers":["a"],"message":"done","qos":-1,"status":{"Success":{}}})"},
      {"FirmwareUpdateResponseOngoing",
       maker<v1::FirmwareUpdateResponse>([](auto& m) { m.mutable_ongoing()->set_progress(99); }),
       ""},
  };
}

}  // namespace corvanta::test
