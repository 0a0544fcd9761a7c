// Serialized FileDescriptorSets embedded in the daemon for gRPC reflection.
//
// The local API set holds, every file after the files it imports:
// google/protobuf/empty.proto, qos.proto, actions.proto, configuration.proto,
// provisioning.proto, google/protobuf/struct.proto,
// google/protobuf/timestamp.proto, states.proto, telemetry.proto,
// update.proto, all.proto; with source information (the comments) and JSON
// names. The cloud actions schema is not part of it.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvanta::proto {

extern const unsigned char kLocalApiDescriptorSet[];
extern const std::size_t kLocalApiDescriptorSetSize;

inline std::string_view local_api_descriptor_set() {
  return {reinterpret_cast<const char*>(kLocalApiDescriptorSet), kLocalApiDescriptorSetSize};
}

// The standard health schema: "health.proto" alone, without source
// information (the plain standard set).
extern const unsigned char kHealthDescriptorSet[];
extern const std::size_t kHealthDescriptorSetSize;

inline std::string_view health_descriptor_set() {
  return {reinterpret_cast<const char*>(kHealthDescriptorSet), kHealthDescriptorSetSize};
}

// The reflection service's own schema, "reflection_v1alpha.proto", with its
// comments.
extern const unsigned char kReflectionDescriptorSet[];
extern const std::size_t kReflectionDescriptorSetSize;

inline std::string_view reflection_descriptor_set() {
  return {reinterpret_cast<const char*>(kReflectionDescriptorSet), kReflectionDescriptorSetSize};
}

}  // namespace corvanta::proto
