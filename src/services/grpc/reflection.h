// Our own grpc.reflection.v1alpha.ServerReflection, answering from embedded
// descriptor sets with their comments. Only the files registered here are
// known: no schema linked into the process leaks out.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "reflection_v1alpha.grpc.pb.h"
#include "runtime/runtime.h"
#include "src/services/grpc/call_bridge.h"

namespace corvanta::daemon {

class ReflectionIndex {
 public:
  // The serialized file with its dependencies, the file itself first; empty
  // when the name is unknown.
  std::vector<std::string> file_with_dependencies(std::string_view file_name) const;
  // The file declaring the symbol (a message, enum, service, method, field...).
  std::vector<std::string> file_containing_symbol(std::string_view symbol) const;
  std::vector<std::string> file_containing_extension(std::string_view type, int number) const;
  std::optional<std::vector<int>> extension_numbers(std::string_view type) const;
  const std::vector<std::string>& services() const { return services_; }

 private:
  friend std::expected<std::shared_ptr<const ReflectionIndex>, std::string> build_reflection_index(
      const std::vector<std::string_view>& sets);
  google::protobuf::DescriptorPool pool_;
  std::map<std::string, std::string, std::less<>> files_;  // name -> serialized, as embedded
  std::vector<std::string> services_;
};

// Registers the files of each serialized FileDescriptorSet, in order (a file
// already known is skipped); fails with the reason when a set does not parse
// or a file does not build.
std::expected<std::shared_ptr<const ReflectionIndex>, std::string> build_reflection_index(
    const std::vector<std::string_view>& sets);

// The answer to one request.
grpc::reflection::v1alpha::ServerReflectionResponse reflection_answer(
    const ReflectionIndex& index,
    const grpc::reflection::v1alpha::ServerReflectionRequest& request);

class ReflectionRoute final : public grpc_bridge::AsyncService {
 public:
  ReflectionRoute(asio::any_io_executor ex, std::shared_ptr<const ReflectionIndex> index);

  void ServerReflectionInfo(grpc_bridge::IncomingCall call);

 private:
  std::shared_ptr<const ReflectionIndex> index_;
};

}  // namespace corvanta::daemon
