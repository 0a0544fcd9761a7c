// The bare gRPC-to-MQTT side of the streamed telemetry row: the Telemetry
// service on a Unix socket, each streamed message decoded and handed right in
// gRPC's callback to a QoS 2 libmosquitto publisher, with as many in flight
// as the daemon's link keeps. Between the bare gRPC server and the daemon, it
// says what the two libraries cost together without the daemon's own work.
//
//     corvanta-bench-grpc-mqtt <socket path> <broker TLS port> <CA file> <topic>
//
// Says "ready" on standard output once it listens, then serves until ended.

#include <grpcpp/grpcpp.h>

#include <iostream>
#include <mutex>

#include "bench/bare_server.h"
#include "bench/mqtt_peer.h"
#include "telemetry.grpc.pb.h"

namespace {

namespace edge = com::corvanta::edge::v1;

// The daemon link's window.
constexpr int kInFlight = 20;

class PublishStream;

// The publisher and its window; a stream whose next message would overfill
// it waits, without a read outstanding, for a message to complete.
struct Link {
  explicit Link(corvanta::bench::PeerConfig config, std::string topic)
      : topic(std::move(topic)), peer(std::move(config)) {}
  std::string topic;
  std::mutex mu;
  int in_flight = 0;
  PublishStream* parked = nullptr;
  corvanta::bench::MqttPeer peer;
};

class PublishStream : public grpc::ServerReadReactor<edge::TelemetryRequest> {
 public:
  explicit PublishStream(Link& link) : link_(link) { StartRead(&request_); }

  void OnReadDone(bool ok) override {
    // Answered once the last message is handed on, as the daemon does.
    if (!ok) {
      Finish(grpc::Status::OK);
      return;
    }
    {
      std::lock_guard lock(link_.mu);
      ++link_.in_flight;
    }
    link_.peer.publish(link_.topic, request_.payload(), 2);
    std::unique_lock lock(link_.mu);
    if (link_.in_flight >= kInFlight) {
      link_.parked = this;
      return;
    }
    lock.unlock();
    StartRead(&request_);
  }

  void resume() { StartRead(&request_); }

  void OnDone() override { delete this; }

 private:
  Link& link_;
  edge::TelemetryRequest request_;
};

class PublishTelemetry : public edge::Telemetry::CallbackService {
 public:
  explicit PublishTelemetry(Link& link) : link_(link) {}
  grpc::ServerReadReactor<edge::TelemetryRequest>* Publish(grpc::CallbackServerContext*,
                                                           google::protobuf::Empty*) override {
    return new PublishStream(link_);
  }

 private:
  Link& link_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: corvanta-bench-grpc-mqtt <socket path> <broker TLS port> <CA file> "
                 "<topic>\n";
    return 2;
  }
  Link link({.id = "bench-grpc-mqtt", .port = std::stoi(argv[2]), .ca = argv[3]}, argv[4]);
  link.peer.on_published = [&link](int) {
    PublishStream* resumed = nullptr;
    {
      std::lock_guard lock(link.mu);
      --link.in_flight;
      std::swap(resumed, link.parked);
    }
    if (resumed) resumed->resume();
  };
  PublishTelemetry service(link);
  return corvanta::bench::serve_on_unix_socket("corvanta-bench-grpc-mqtt", argv[1], service);
}
