// The HTTP/2 frames between one client connection and gRPC, looked at on
// their way: gRPC 1.51 reads a request message whole before it checks its
// size, and lets compressed frames and encodings it does not know pass as
// plain. The guard reads each request's path and encoding and the prefix of
// each message, and
//   - answers a request in any encoding but "identity" itself (UNIMPLEMENTED)
//     and resets it towards gRPC;
//   - drops a message that declares more than the limit, or carries a flag
//     other than 0, as its bytes come, and hands the call a refusal in its
//     place (refusal.h), so that the call answers it in order.
// Everything else passes unchanged but for the framing: DATA frames are cut
// where the reads cut them, and the client's SETTINGS keep gRPC's header
// encoder off its dynamic table, so that gRPC's frames of a stream the guard
// answered can be dropped. Bytes the guard drops are given back to the sender
// of them as connection window. A refusal is longer than a message of less
// than 21 bytes that it replaces: a client that had spent its window to the
// last byte then overruns gRPC's, and gRPC closes that client's connection.
//
// No I/O here: the relay feeds the bytes read and writes what comes out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "src/services/grpc/hpack.h"

namespace corvanta::daemon {

// Which messages of a method the guard looks at: the one request message of
// unary and server-streaming methods, every message of a request stream.
enum class Inspect : std::uint8_t { FirstMessage, EveryMessage };
using MethodTable = std::map<std::string, Inspect, std::less<>>;  // by path

// The methods of the services with these full names, from the generated
// descriptors.
MethodTable method_table(std::initializer_list<std::string_view> services);

class WireGuard {
 public:
  explicit WireGuard(std::shared_ptr<const MethodTable> methods);
  ~WireGuard();
  WireGuard(const WireGuard&) = delete;
  WireGuard& operator=(const WireGuard&) = delete;

  // Bytes read from the client, and from gRPC. What is to be written goes to
  // to_grpc() and to_client(), whole frames only.
  void from_client(std::string_view bytes);
  void from_grpc(std::string_view bytes);

  std::string& to_grpc() { return to_grpc_; }
  std::string& to_client() { return to_client_; }

  // The peer sent something the guard cannot follow (a malformed header
  // block, an oversized frame): the connection is to be closed.
  bool broken() const { return broken_; }

  // Whether a stream is open: opened by the client and not yet ended by
  // gRPC's trailers, a reset either way or the guard's own answer. And how
  // many streams the client has opened so far.
  bool streams_open() const { return !open_.empty(); }
  std::uint64_t streams_opened() const { return opened_; }

  // Tells the client (GOAWAY, no error) that no stream after the last one it
  // opened is served here: its library opens them on a new connection. A
  // stream it opens all the same (its call started as the GOAWAY went) is
  // refused (REFUSED_STREAM, which its library retries), and nothing more it
  // sends reaches gRPC.
  void go_away();

  struct Reader;

 private:
  // What a looked-at request holds back: the prefix of a message while it
  // is incomplete, and the refusal of a message being dropped.
  struct Stream {
    Inspect inspect = Inspect::FirstMessage;
    std::string prefix;
    std::uint64_t body_left = 0;
    bool in_body = false;
    bool dropping = false;
    std::uint64_t dropped = 0;  // of the message being dropped
    std::string refusal;        // its refusal, until sent
    bool done = false;          // FirstMessage: the message has passed
  };
  struct Frame {
    std::uint32_t length = 0;
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t stream = 0;
  };

  void client_frame(const Frame& f, std::string_view payload);
  // A piece of a DATA frame: its data, and how many of its bytes were pad
  // length and padding.
  void client_data(const Frame& f, std::string_view data, std::size_t overhead, bool last);
  void client_block_done();
  void grpc_frame(const Frame& f, std::string_view payload);
  void grpc_data(const Frame& f, std::string_view data, std::size_t overhead, bool last);
  // The stream ended: gRPC's trailers, a reset either way. A looked-at
  // request's held prefix is given back as window.
  void stream_ended(std::uint32_t stream);
  void answer_unsupported_encoding(std::uint32_t stream, std::string_view encoding,
                                   bool client_ended);
  void feed(Reader& r, std::string_view bytes, bool from_client);
  // The window of the bytes dropped so far goes back to their senders.
  void give_back();

  std::shared_ptr<const MethodTable> methods_;
  hpack::Decoder decoder_;
  std::unique_ptr<Reader> client_reader_;
  std::unique_ptr<Reader> grpc_reader_;
  std::map<std::uint32_t, Stream> streams_;  // requests being looked at
  std::set<std::uint32_t> answered_;         // answered here; gRPC's frames dropped
  std::set<std::uint32_t> open_;             // streams not yet ended
  std::uint64_t opened_ = 0;
  std::uint32_t last_client_stream_ = 0;
  std::uint64_t refund_client_ = 0;  // dropped client bytes not yet given back
  std::uint64_t refund_grpc_ = 0;
  std::uint64_t refund_debt_ = 0;  // refusals sent that were longer than what they replaced
  std::string to_grpc_;
  std::string to_client_;
  bool broken_ = false;
  bool gone_away_ = false;
};

}  // namespace corvanta::daemon
