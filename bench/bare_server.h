// The listening part of the bench's bare gRPC servers.
#pragma once

#include <grpcpp/grpcpp.h>

#include <iostream>
#include <string>

namespace corvanta::bench {

// Serves `service` on the Unix socket `path` until the process is ended;
// says "ready" on standard output once it listens. Returns 1 when it cannot.
inline int serve_on_unix_socket(const char* program, const char* path, grpc::Service& service) {
  grpc::ServerBuilder builder;
  builder.AddListeningPort(std::string("unix:") + path, grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  if (!server) {
    std::cerr << program << ": cannot listen on " << path << "\n";
    return 1;
  }
  std::cout << "ready" << std::endl;
  server->Wait();
  return 0;
}

}  // namespace corvanta::bench
