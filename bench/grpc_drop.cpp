// The bare gRPC side of the streamed telemetry row: the daemon's Telemetry
// service on a Unix socket with nothing behind it. Each streamed message is
// decoded and dropped, one read outstanding as in the daemon, so that the
// row says what gRPC alone costs.
//
//     corvanta-bench-grpc-drop <socket path>
//
// Says "ready" on standard output once it listens, then serves until ended.

#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <iostream>

#include "bench/bare_server.h"
#include "telemetry.grpc.pb.h"

namespace {

namespace edge = com::corvanta::edge::v1;

class DropStream : public grpc::ServerReadReactor<edge::TelemetryRequest> {
 public:
  DropStream() { StartRead(&request_); }

  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status::OK);
      return;
    }
    StartRead(&request_);
  }

  void OnDone() override { delete this; }

 private:
  edge::TelemetryRequest request_;
};

class DropTelemetry : public edge::Telemetry::CallbackService {
  grpc::ServerReadReactor<edge::TelemetryRequest>* Publish(grpc::CallbackServerContext*,
                                                           google::protobuf::Empty*) override {
    return new DropStream;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: corvanta-bench-grpc-drop <socket path>\n";
    return 2;
  }
  DropTelemetry service;
  return corvanta::bench::serve_on_unix_socket("corvanta-bench-grpc-drop", argv[1], service);
}
