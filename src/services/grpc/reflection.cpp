/*
 * Answers gRPC server reflection requests from an index of descriptor files.
 * build_reflection_index fills the index once, building each file in the index's own pool and
 * keeping its serialized bytes beside it. From then on the index is shared as const between the
 * route and its running calls. Each call loops over its request stream and passes every request to
 * reflection_answer, which picks the lookup. The pool finds which file matches, and the stored
 * bytes are what goes back to the client.
 */
#include "src/services/grpc/reflection.h"

#include <set>

#include <google/protobuf/descriptor.pb.h>

#include "src/services/grpc/call_bridge.h"

namespace corvanta::daemon {

namespace {

namespace v1alpha = grpc::reflection::v1alpha;
namespace pb = google::protobuf;

// A failed lookup travels as an ordinary response on the stream, so the call stays open and the
// client can go on asking.
v1alpha::ServerReflectionResponse error_answer(grpc::StatusCode code, std::string message) {
  v1alpha::ServerReflectionResponse response;
  response.mutable_error_response()->set_error_code(static_cast<int>(code));
  response.mutable_error_response()->set_error_message(std::move(message));
  return response;
}

v1alpha::ServerReflectionResponse files_answer(std::vector<std::string> files,
                                               std::string_view not_found) {
  // An empty list can only mean that the lookup failed, since a known file yields at least itself.
  if (files.empty()) return error_answer(grpc::StatusCode::NOT_FOUND, std::string(not_found));
  v1alpha::ServerReflectionResponse response;
  for (std::string& f : files)
    response.mutable_file_descriptor_response()->add_file_descriptor_proto(std::move(f));
  return response;
}

// The index is taken by value, so the coroutine's frame owns a share of it across every
// suspension. The next request is read only after the previous answer is written, which keeps the
// answers in the order of the requests.
asio::awaitable<grpc::Status> reflection_info(
    std::shared_ptr<const ReflectionIndex> index,
    grpc_bridge::RequestStream<v1alpha::ServerReflectionRequest>& requests,
    grpc_bridge::ResponseWriter<v1alpha::ServerReflectionResponse>& responses) {
  for (;;) {
    auto request = co_await requests.next();
    // The result has two layers: an empty outer one ends the call normally, while a filled outer
    // one without a request carries the status to end with.
    if (!request) co_return grpc::Status::OK;
    if (!*request) co_return request->error();
    const v1alpha::ServerReflectionResponse answer = reflection_answer(*index, **request);
    const bool sent = co_await responses.write(answer);
    if (!sent) co_return grpc::Status::OK;
  }
}

}  // namespace

// Walks the imports depth first with its own stack. If a imports b and c, and b imports d, the
// result is a, b, d, c.
std::vector<std::string> ReflectionIndex::file_with_dependencies(std::string_view file_name) const {
  std::vector<std::string> out;
  const pb::FileDescriptor* root = pool_.FindFileByName(std::string(file_name));
  if (!root) return out;
  std::set<std::string> seen;
  std::vector<const pb::FileDescriptor*> todo{root};
  while (!todo.empty()) {
    const pb::FileDescriptor* file = todo.back();
    todo.pop_back();
    // A file imported from several places is pushed several times; only its first pop counts, so
    // no file is sent twice.
    if (!seen.insert(file->name()).second) continue;
    // The bytes come from the stored copy because a descriptor copied back into a proto with
    // CopyTo loses its source info, and the comments with it.
    if (auto it = files_.find(file->name()); it != files_.end()) out.push_back(it->second);
    // Pushed last to first, so that the first import is on top of the stack and comes out next.
    for (int i = file->dependency_count() - 1; i >= 0; --i) todo.push_back(file->dependency(i));
  }
  return out;
}

// The pool matches fully qualified names, such as package.Message.field, without a leading dot.
std::vector<std::string> ReflectionIndex::file_containing_symbol(std::string_view symbol) const {
  const pb::FileDescriptor* file = pool_.FindFileContainingSymbol(std::string(symbol));
  if (!file) return {};
  return file_with_dependencies(file->name());
}

// Finds the extended message first, then the extension by its number. The file returned is the one
// declaring the extension, which may differ from the one declaring the message.
std::vector<std::string> ReflectionIndex::file_containing_extension(std::string_view type,
                                                                    int number) const {
  const pb::Descriptor* message = pool_.FindMessageTypeByName(std::string(type));
  if (!message) return {};
  const pb::FieldDescriptor* extension = pool_.FindExtensionByNumber(message, number);
  if (!extension) return {};
  return file_with_dependencies(extension->file()->name());
}

// Nothing means the type is unknown; an empty vector means a known type that no registered file
// extends. reflection_answer turns only the first into an error.
std::optional<std::vector<int>> ReflectionIndex::extension_numbers(std::string_view type) const {
  const pb::Descriptor* message = pool_.FindMessageTypeByName(std::string(type));
  if (!message) return std::nullopt;
  std::vector<const pb::FieldDescriptor*> extensions;
  pool_.FindAllExtensions(message, &extensions);
  std::vector<int> numbers;
  for (const auto* e : extensions) numbers.push_back(e->number());
  return numbers;
}

// The order matters within and across the sets: the pool resolves imports only among files already
// built, so a file must come after those it imports. On any failure the half-filled index is
// dropped and only the reason is returned.
std::expected<std::shared_ptr<const ReflectionIndex>, std::string> build_reflection_index(
    const std::vector<std::string_view>& sets) {
  auto index = std::make_shared<ReflectionIndex>();
  for (std::string_view bytes : sets) {
    pb::FileDescriptorSet set;
    if (!set.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
      return std::unexpected(std::string("a descriptor set does not parse"));
    for (const pb::FileDescriptorProto& file : set.file()) {
      // Sets may share imports. The first file of a name wins, and its services are listed only
      // once.
      if (index->files_.contains(file.name())) continue;
      const pb::FileDescriptor* built = index->pool_.BuildFile(file);
      if (!built) return std::unexpected("the file " + file.name() + " does not build");
      index->files_.emplace(file.name(), file.SerializeAsString());
      for (int i = 0; i < built->service_count(); ++i)
        index->services_.push_back(built->service(i)->full_name());
    }
  }
  return std::shared_ptr<const ReflectionIndex>(std::move(index));
}

// The switch fills in the answer's body, and the fields common to all answers follow it, for
// errors too.
v1alpha::ServerReflectionResponse reflection_answer(
    const ReflectionIndex& index, const v1alpha::ServerReflectionRequest& request) {
  v1alpha::ServerReflectionResponse response;
  using R = v1alpha::ServerReflectionRequest;
  switch (request.message_request_case()) {
    case R::kFileByFilename:
      response =
          files_answer(index.file_with_dependencies(request.file_by_filename()), "File not found.");
      break;
    case R::kFileContainingSymbol:
      response = files_answer(index.file_containing_symbol(request.file_containing_symbol()),
                              "Symbol not found.");
      break;
    case R::kFileContainingExtension:
      response = files_answer(
          index.file_containing_extension(request.file_containing_extension().containing_type(),
                                          request.file_containing_extension().extension_number()),
          "Extension not found.");
      break;
    case R::kAllExtensionNumbersOfType: {
      auto numbers = index.extension_numbers(request.all_extension_numbers_of_type());
      if (!numbers) {
        response = error_answer(grpc::StatusCode::NOT_FOUND, "Type not found.");
        break;
      }
      auto* out = response.mutable_all_extension_numbers_response();
      // The type is echoed as the client wrote it, so a known type without extensions still gets a
      // proper answer with no numbers.
      out->set_base_type_name(request.all_extension_numbers_of_type());
      for (int n : *numbers) out->add_extension_number(n);
      break;
    }
    case R::kListServices:
      for (const std::string& name : index.services())
        response.mutable_list_services_response()->add_service()->set_name(name);
      break;
    // Also reached when a client uses a request kind that this schema lacks, as protobuf then
    // leaves the oneof unset.
    case R::MESSAGE_REQUEST_NOT_SET:
      response = error_answer(grpc::StatusCode::INVALID_ARGUMENT, "No request given.");
      break;
  }
  // This has to come after the switch: several cases assign a whole new response, which would wipe
  // fields set earlier.
  response.set_valid_host(request.host());
  *response.mutable_original_request() = request;
  return response;
}

ReflectionRoute::ReflectionRoute(asio::any_io_executor ex,
                                 std::shared_ptr<const ReflectionIndex> index)
    : AsyncService(std::move(ex), v1alpha::ServerReflection::service_full_name()),
      index_(std::move(index)) {
  // The name must be the rpc's name in the schema, since clients put it in the request path.
  add_method("ServerReflectionInfo", &ReflectionRoute::ServerReflectionInfo);
}

void ReflectionRoute::ServerReflectionInfo(grpc_bridge::IncomingCall call) {
  // The handler captures its own shared pointer instead of `this`, so the index lives as long as
  // the handler does.
  auto handler = [index = index_](
                     grpc_bridge::RequestStream<v1alpha::ServerReflectionRequest>& in,
                     grpc_bridge::ResponseWriter<v1alpha::ServerReflectionResponse>& out) {
    return reflection_info(index, in, out);
  };
  grpc_bridge::bidi_stream_call<v1alpha::ServerReflectionRequest,
                                v1alpha::ServerReflectionResponse>(std::move(call),
                                                                   std::move(handler));
}

}  // namespace corvanta::daemon
