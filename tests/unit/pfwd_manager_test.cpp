// The session manager and its sessions over an in-process cloud: frames go in
// through a broadcast like the MQTT link's, the device's answers are recorded.
// Local ends are real: TCP servers on 127.0.0.1 and programs in terminals.

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pfwd/cloud_adapter.h"
#include "pfwd/manager.h"
#include "runtime/runtime.h"
#include "tests/unit/device_link.h"
#include "tests/unit/log_capture.h"
#include "tests/unit/old_kernel.h"
#include "tests/unit/test_support.h"

namespace corvanta::pfwd {
namespace {

using namespace std::chrono_literals;
using test::run_async;
// Boxed: GCC 12 warns falsely on moving the frame's variant through the channel.
using Answer = std::unique_ptr<PortForwardMessage>;
using Frames = runtime::mpsc::Receiver<Answer>;

const std::filesystem::path kFixtures = CORVANTA_PFWD_FIXTURES;

// CTest runs these tests again with CORVANTA_TEST_KERNEL set: every test of
// the process then sees that kernel's calls fail.
class OlderKernel : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* version = std::getenv("CORVANTA_TEST_KERNEL");
    if (version && *version) {
      ASSERT_TRUE(test::pretend_kernel(version)) << version;
    }
  }
};
[[maybe_unused]] const auto* const kOlderKernel =
    ::testing::AddGlobalTestEnvironment(new OlderKernel);

Usid usid_of(int n) {
  Usid u;
  u.bytes[15] = static_cast<std::uint8_t>(n);
  u.bytes[0] = 0x42;
  return u;
}

// Records every frame the device publishes; can be held (publishes wait) or
// made to fail.
class Recorder final : public PortForwardPublisher {
 public:
  explicit Recorder(runtime::mpsc::Sender<Answer> out) : out_(std::move(out)) {}

  asio::awaitable<std::expected<void, PortForwardingError>> publish(PortForwardMessage m) override {
    auto open = gate_;
    if (!open.is_cancelled()) {
      auto told = held_tx_.try_send(0);
      (void)told;
    }
    co_await open.cancelled();
    if (failing_ > 0 && failing_-- > 0)
      co_return std::unexpected(
          port_forwarding_error::Channel{channel_error::PublisherSend{"Mqtt Client Error: gone"}});
    auto queued = out_.try_send(std::make_unique<PortForwardMessage>(std::move(m)));
    (void)queued;
    co_return std::expected<void, PortForwardingError>{};
  }

  void hold() { gate_ = runtime::CancellationToken(); }
  // Completes once a publish waits at the held gate.
  asio::awaitable<void> held() {
    const bool told = co_await held_rx_.ready();
    EXPECT_TRUE(told);
    held_rx_.try_recv();
  }
  void release() { gate_.cancel(); }
  // The next `n` publishes fail as a gone MQTT link.
  void fail_next(int n) { failing_ = n; }

 private:
  runtime::mpsc::Sender<Answer> out_;
  runtime::CancellationToken gate_ = open_gate();
  std::pair<runtime::mpsc::Sender<int>, runtime::mpsc::Receiver<int>> held_ =
      runtime::mpsc::channel<int>(16);
  runtime::mpsc::Sender<int>& held_tx_ = held_.first;
  runtime::mpsc::Receiver<int>& held_rx_ = held_.second;
  std::atomic<int> failing_{0};

  static runtime::CancellationToken open_gate() {
    runtime::CancellationToken t;
    t.cancel();
    return t;
  }
};

// One manager with its cloud side.
struct Cloud {
  runtime::broadcast::Sender<sdk_mqtt::SharedCloudMessage> frames;
  std::shared_ptr<Recorder> recorder;
  Frames answers;
  runtime::CancellationToken token;
  PortForwardManager manager;
  std::optional<runtime::TaskSet<std::monostate>> running{};

  static std::unique_ptr<Cloud> make(std::chrono::milliseconds bound = kQueueWaitBound) {
    auto [btx, brx] = runtime::broadcast::channel<sdk_mqtt::SharedCloudMessage>(50);
    auto [atx, arx] = runtime::mpsc::channel<Answer>(100000);
    auto recorder = std::make_shared<Recorder>(std::move(atx));
    runtime::CancellationToken token;
    auto m = pfwd_manager_new(recorder, broadcast_pfwd_receiver(std::move(brx)), token);
    m.queue_wait_bound = bound;
    return std::unique_ptr<Cloud>(
        new Cloud{std::move(btx), recorder, std::move(arx), token, std::move(m)});
  }

  asio::awaitable<void> start() {
    running.emplace(co_await asio::this_coro::executor);
    auto body = run(this);
    running->spawn(std::move(body));
  }
  static asio::awaitable<std::monostate> run(Cloud* c) {
    co_await pfwd_manager_run(c->manager);
    co_return std::monostate{};
  }
  asio::awaitable<void> stop() {
    token.cancel();
    auto ended = co_await running->join_next();
    EXPECT_TRUE(ended.has_value());
  }

  void send(const Usid& u, OperationData data) {
    auto frame = encode_pfwd_message(PortForwardMessage{std::move(data), u});
    sdk_mqtt::CloudMessage::PortForward pf{
        {frame.user_properties.begin(), frame.user_properties.end()}, std::move(frame.payload)};
    auto sent = frames.send(
        std::make_shared<const sdk_mqtt::CloudMessage>(sdk_mqtt::CloudMessage{std::move(pf)}));
    EXPECT_TRUE(sent.has_value());
  }
  void send_raw(sdk_mqtt::CloudMessage::PortForward pf) {
    auto sent = frames.send(
        std::make_shared<const sdk_mqtt::CloudMessage>(sdk_mqtt::CloudMessage{std::move(pf)}));
    EXPECT_TRUE(sent.has_value());
  }

  // The next answer, or nothing within `wait`.
  asio::awaitable<std::optional<PortForwardMessage>> next(std::chrono::milliseconds wait = 5s) {
    auto ready = answers.ready();
    auto timer = runtime::sleep_for(wait);
    auto first = co_await runtime::race(std::move(ready), std::move(timer));
    if (first.index() == 1) co_return std::nullopt;
    auto got = answers.try_recv();
    if (!got) co_return std::nullopt;
    co_return std::move(**got);
  }

  // The next answer already recorded, without waiting.
  std::optional<PortForwardMessage> recorded() {
    auto got = answers.try_recv();
    if (!got) return std::nullopt;
    return std::move(**got);
  }

  // Answers until one that is not data; data bytes are appended to `data`.
  asio::awaitable<std::optional<PortForwardMessage>> next_control(const Usid& u,
                                                                  std::string& data) {
    for (;;) {
      auto m = co_await next();
      if (!m) co_return std::nullopt;
      if (auto* t = std::get_if<TransferData>(&m->data); t && m->usid == u) {
        EXPECT_LE(t->bytes.size(), kReadBufferSize);
        data += t->bytes;
        continue;
      }
      co_return m;
    }
  }

  // Data of `u` until it holds `marker`; false when it never did.
  asio::awaitable<bool> data_holding(const Usid& u, std::string marker) {
    std::string data;
    auto holds = [&marker](const std::string& d) { return d.find(marker) != std::string::npos; };
    co_return co_await data_until(u, data, holds);
  }

  // Opens a fixture program in a terminal for `u`; true once it is open and
  // has written `ready`.
  asio::awaitable<bool> open_fixture(const Usid& u, std::string program, std::string ready) {
    send(u, ConnectionType(Tty{(kFixtures / program).string(), 24, 80}));
    auto status = co_await next();
    if (!status || status->usid != u || !std::holds_alternative<SessionStatus>(status->data))
      co_return false;
    co_return co_await data_holding(u, std::move(ready));
  }

  // Data of `u` until `done(data)` holds; false when it never did.
  template <class Done>
  asio::awaitable<bool> data_until(const Usid& u, std::string& data, Done done) {
    while (!done(data)) {
      auto m = co_await next();
      if (!m) co_return false;
      if (auto* t = std::get_if<TransferData>(&m->data); t && m->usid == u) data += t->bytes;
    }
    co_return true;
  }
};

bool is_status(const std::optional<PortForwardMessage>& m, const Usid& u) {
  return m && m->usid == u && std::holds_alternative<SessionStatus>(m->data);
}
bool is_close(const std::optional<PortForwardMessage>& m, const Usid& u) {
  return m && m->usid == u && std::holds_alternative<CloseConnection>(m->data);
}
const ErrorOperation* error_of(const std::optional<PortForwardMessage>& m) {
  return m ? std::get_if<ErrorOperation>(&m->data) : nullptr;
}

// A local TCP server on 127.0.0.1 that echoes what it reads (or reads
// nothing at all).
struct EchoServer {
  asio::ip::tcp::acceptor acceptor;
  bool echo;
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }

  static asio::awaitable<std::shared_ptr<EchoServer>> start(bool echo = true) {
    auto ex = co_await asio::this_coro::executor;
    auto s = std::make_shared<EchoServer>(
        EchoServer{asio::ip::tcp::acceptor(ex, {asio::ip::address_v4::loopback(), 0}), echo});
    asio::co_spawn(ex, serve(s), asio::detached);
    co_return s;
  }
  static asio::awaitable<void> serve(std::shared_ptr<EchoServer> s) {
    for (;;) {
      auto [ec, peer] = co_await s->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (s->echo)
        asio::co_spawn(s->acceptor.get_executor(), echo_one(std::move(peer)), asio::detached);
      else
        s->held.push_back(std::move(peer));
    }
  }
  static asio::awaitable<void> echo_one(asio::ip::tcp::socket peer) {
    std::array<char, 4096> buf;
    for (;;) {
      auto [ec, n] =
          co_await peer.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto [wec, w] = co_await asio::async_write(peer, asio::buffer(buf.data(), n),
                                                 asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }
  void close() {
    error_code ignored;
    acceptor.close(ignored);
    held.clear();
  }
  std::vector<asio::ip::tcp::socket> held{};
};

std::uint16_t refused_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();  // closed when `a` goes
}

// ---------------------------------------------------------------------------

TEST(PfwdManager, AnswersHandshakesAndRefusesWhatTheCloudNeverSends) {
  run_async([]() -> asio::awaitable<void> {
    auto c = Cloud::make();
    co_await c->start();
    c->send(usid_of(1), Handshake{});
    auto hsk = co_await c->next();
    CO_ASSERT_TRUE(hsk && hsk->usid == usid_of(1));
    EXPECT_TRUE(std::holds_alternative<Handshake>(hsk->data));

    struct Row {
      OperationData data;
      ErrorCode code;
      std::string message;
    };
    const std::string unexpected =
        "Unexpected operation received from the cloud. It could be an error or a status "
        "message which is not expected in the current context.";
    const std::vector<Row> rows = {
        {TransferData{"x"}, ErrorCode::InstanceNotFound, "Instance of port forwarding not found."},
        {CloseConnection{}, ErrorCode::InstanceNotFound, "Instance of port forwarding not found."},
        {SessionStatus::ConnectionEstablished, ErrorCode::UnexpectedOperation, unexpected},
        {ErrorOperation{ErrorCode::SpawnTty, "e"}, ErrorCode::UnexpectedOperation, unexpected},
    };
    for (const auto& r : rows) {
      c->send(usid_of(2), r.data);
      auto answer = co_await c->next();
      const auto* e = error_of(answer);
      CO_ASSERT_TRUE(e != nullptr);
      EXPECT_EQ(answer->usid, usid_of(2));
      EXPECT_EQ(e->code, r.code) << debug(r.data);
      EXPECT_EQ(e->message, r.message);
    }
    // A frame that does not decode gets no answer; the next one does.
    c->send_raw({{{"v", "2"}, {"usid", usid_of(3).display()}, {"op", "hsk"}}, ""});
    c->send(usid_of(4), Handshake{});
    auto after = co_await c->next();
    CO_ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->usid, usid_of(4));
    co_await c->stop();
  });
}

// The cloud is told once that a session's data has nowhere to go; what it
// still had on the way is dropped unanswered, until the id is opened again.
TEST(PfwdManager, DataForAnEndedSessionIsRefusedOnce) {
  run_async([]() -> asio::awaitable<void> {
    auto c = Cloud::make();
    auto server = co_await EchoServer::start();
    co_await c->start();
    const Usid gone = usid_of(5);
    for (int i = 0; i < 3; ++i) c->send(gone, TransferData{"late"});
    c->send(usid_of(6), Handshake{});
    auto refusal = co_await c->next();
    CO_ASSERT_TRUE(error_of(refusal) != nullptr);
    EXPECT_EQ(refusal->usid, gone);
    auto next = co_await c->next();
    CO_ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->usid, usid_of(6)) << "a second refusal for the same session";
    // Opened again, the id is a session like any other.
    c->send(gone, ConnectionType(PortConnection{server->port()}));
    auto opened = co_await c->next();
    CO_ASSERT_TRUE(is_status(opened, gone));
    c->send(gone, CloseConnection{});
    c->send(gone, TransferData{"after its close"});
    auto again = co_await c->next();
    CO_ASSERT_TRUE(error_of(again) != nullptr);
    EXPECT_EQ(error_of(again)->code, ErrorCode::InstanceNotFound);
    co_await c->stop();
    server->close();
  });
}

TEST(PfwdManager, FailedOpensAnswerWithTheirCode) {
  run_async([]() -> asio::awaitable<void> {
    auto c = Cloud::make();
    co_await c->start();
    struct Row {
      ConnectionType open;
      ErrorCode code;
      std::string message;
    };
    const std::string bad_size =
        "Cannot convert rows and/or cols to u16. Value should be between 1 and 65535.";
    const std::vector<Row> rows = {
        {PortConnection{0}, ErrorCode::InvalidPort,
         "Given port is invalid. Should be between 1 and 65535."},
        {PortConnection{65536}, ErrorCode::InvalidPort,
         "Given port is invalid. Should be between 1 and 65535."},
        {PortConnection{refused_port()}, ErrorCode::SpawnTcp,
         "Cannot spawn a new TCP connection : `Connection refused (os error 111)`"},
        {Tty{"sh", 0, 80}, ErrorCode::InvalidRowsColsValueForTty, bad_size},
        {Tty{"sh", 24, 70000}, ErrorCode::InvalidRowsColsValueForTty, bad_size},
        {Tty{"", 24, 80}, ErrorCode::SpawnTtyCommand,
         "Cannot spawn a new TTY command : `No such file or directory (os error 2)`"},
        // The whole text is the program's name: no shell splits it.
        {Tty{"sh -c true", 24, 80}, ErrorCode::SpawnTtyCommand,
         "Cannot spawn a new TTY command : `No such file or directory (os error 2)`"},
        {Tty{"/", 24, 80}, ErrorCode::SpawnTtyCommand,
         "Cannot spawn a new TTY command : `Permission denied (os error 13)`"},
        // Not the program named by the text before the NUL.
        {Tty{std::string("true\0x", 6), 24, 80}, ErrorCode::SpawnTtyCommand,
         "Cannot spawn a new TTY command : `Invalid argument (os error 22)`"},
    };
    for (const auto& r : rows) {
      c->send(usid_of(1), r.open);
      auto answer = co_await c->next();
      const auto* e = error_of(answer);
      CO_ASSERT_TRUE(e != nullptr);
      EXPECT_EQ(e->code, r.code) << debug(OperationData(r.open));
      EXPECT_EQ(e->message, r.message);
    }
    co_await c->stop();
  });
}

TEST(PfwdManager, ThePathSearchGoesOnPastADirectoryOfTheProgramsName) {
  const auto dir = test::fresh_test_dir("pfwd-path");
  const auto shadow = dir / "shadow";
  std::filesystem::create_directories(shadow / "echo_lines");
  const char* before = std::getenv("PATH");
  const std::string path = before ? before : "/usr/bin:/bin";
  struct Row {
    std::string path;
    std::optional<std::string> error;  // none: the program starts
  };
  const std::vector<Row> rows = {
      {shadow.string() + ":" + kFixtures.string() + ":" + path, std::nullopt},
      // As execvp: nothing else of that name, so the directory's refusal.
      {shadow.string(), "Cannot spawn a new TTY command : `Permission denied (os error 13)`"},
  };
  run_async([&]() -> asio::awaitable<void> {
    auto c = Cloud::make();
    co_await c->start();
    int n = 0;
    for (const auto& r : rows) {
      const Usid u = usid_of(++n);
      ::setenv("PATH", r.path.c_str(), 1);
      c->send(u, ConnectionType(Tty{"echo_lines", 24, 80}));
      auto answer = co_await c->next();
      if (r.error) {
        CO_ASSERT_TRUE(error_of(answer) != nullptr);
        EXPECT_EQ(error_of(answer)->code, ErrorCode::SpawnTtyCommand) << r.path;
        EXPECT_EQ(error_of(answer)->message, *r.error);
        continue;
      }
      CO_ASSERT_TRUE(is_status(answer, u));
      const bool ready = co_await c->data_holding(u, "ready");
      EXPECT_TRUE(ready);
      c->send(u, CloseConnection{});
    }
    ::setenv("PATH", path.c_str(), 1);
    co_await c->stop();
  });
  ::setenv("PATH", path.c_str(), 1);
  std::filesystem::remove_all(dir);
}

TEST(PfwdManager, TcpSessionCarriesBytesBothWaysAndEndsOnEitherSide) {
  run_async([]() -> asio::awaitable<void> {
    auto c = Cloud::make();
    auto server = co_await EchoServer::start();
    co_await c->start();
    const Usid u = usid_of(1);
    c->send(u, ConnectionType(PortConnection{server->port()}));
    auto opened = co_await c->next();
    CO_ASSERT_TRUE(is_status(opened, u));
    // 5000 bytes in one chunk come back in data frames of at most 2048.
    std::string sent(5000, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7);
    c->send(u, TransferData{sent});
    std::string echoed;
    auto all_back = [&](const std::string& d) { return d.size() >= sent.size(); };
    const bool whole = co_await c->data_until(u, echoed, all_back);
    CO_ASSERT_TRUE(whole);
    EXPECT_EQ(echoed, sent);
    // The cloud's close ends it without an answer; data after it is unknown.
    c->send(u, CloseConnection{});
    c->send(u, TransferData{"late"});
    auto answer = co_await c->next();
    const auto* e = error_of(answer);
    CO_ASSERT_TRUE(e != nullptr);
    EXPECT_EQ(e->code, ErrorCode::InstanceNotFound);

    // A server that closes its side ends the session with a close frame; its
    // entry stays, so data then fails with code 2.
    const Usid v = usid_of(2);
    c->send(v, ConnectionType(PortConnection{server->port()}));
    auto opened_v = co_await c->next();
    CO_ASSERT_TRUE(is_status(opened_v, v));
    c->send(v, TransferData{""});  // an empty write ends the session
    std::string none;
    auto ended_v = co_await c->next_control(v, none);
    CO_ASSERT_TRUE(is_close(ended_v, v));
    c->send(v, TransferData{"x"});
    auto corrupted = co_await c->next();
    CO_ASSERT_TRUE(error_of(corrupted) != nullptr);
    EXPECT_EQ(error_of(corrupted)->code, ErrorCode::InstanceCorrupted);
    EXPECT_EQ(error_of(corrupted)->message, "Cannot send data into instance : `channel closed`");
    server->close();
    co_await c->stop();
  });
}

// The close frame is a session's last: once it closes, nothing more is read
// from its local end, even while the close frame waits for the link.
TEST(PfwdManager, TheCloseFrameIsTheLastFrameOfASession) {
  run_async([]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor listener(ex, {asio::ip::address_v4::loopback(), 0});
    auto c = Cloud::make();
    co_await c->start();
    const Usid u = usid_of(1);
    c->send(u, ConnectionType(PortConnection{listener.local_endpoint().port()}));
    auto [aec, peer] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
    CO_ASSERT_TRUE(!aec);
    auto opened = co_await c->next();
    CO_ASSERT_TRUE(is_status(opened, u));
    c->recorder->hold();
    c->send(u, TransferData{""});  // an empty write closes the session
    co_await c->recorder->held();
    // The local end sends more while the close frame waits.
    const std::string late = "late";
    auto [wec, written] =
        co_await asio::async_write(peer, asio::buffer(late), asio::as_tuple(asio::use_awaitable));
    (void)wec;
    std::array<char, 16> buffer{};
    auto local_end_closed =
        peer.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    auto published_again = c->recorder->held();
    auto first = co_await runtime::race(std::move(local_end_closed), std::move(published_again));
    EXPECT_EQ(first.index(), 0u) << "a frame was published after the close frame";
    c->recorder->release();
    std::string data;
    auto end = co_await c->next_control(u, data);
    EXPECT_TRUE(is_close(end, u));
    EXPECT_EQ(data, "");
    c->send(usid_of(2), Handshake{});
    auto next = co_await c->next();
    CO_ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->usid, usid_of(2)) << debug(next->data);
    co_await c->stop();
  });
}

TEST(PfwdManager, ASecondOpenOfTheSameUsidReplacesTheFirst) {
  run_async([]() -> asio::awaitable<void> {
    auto c = Cloud::make();
    auto server = co_await EchoServer::start();
    co_await c->start();
    const Usid u = usid_of(1);
    c->send(u, ConnectionType(Tty{(kFixtures / "stuck").string(), 24, 80}));
    auto opened_tty = co_await c->next();
    CO_ASSERT_TRUE(is_status(opened_tty, u));
    c->send(u, ConnectionType(PortConnection{server->port()}));
    std::string tty_output;
    auto opened_tcp = co_await c->next_control(u, tty_output);
    CO_ASSERT_TRUE(is_status(opened_tcp, u));
    c->send(u, TransferData{"ping"});
    std::string echoed;
    auto done = [](const std::string& d) { return d.find("ping") != std::string::npos; };
    const bool got = co_await c->data_until(u, echoed, done);
    EXPECT_TRUE(got) << echoed;
    co_await c->stop();
    server->close();
  });
}

TEST(PfwdManager, TtyProgramSeesItsSizeACleanStartAndItsEndClosesTheSession) {
  run_async([]() -> asio::awaitable<void> {
    auto c = Cloud::make();
    co_await c->start();
    // Not close-on-exec: the start must close it for the program all the same.
    const int inherited = ::open("/dev/null", O_RDONLY);
    const Usid u = usid_of(1);
    c->send(u, ConnectionType(Tty{(kFixtures / "tty_report").string(), 33, 121}));
    auto opened = co_await c->next();
    CO_ASSERT_TRUE(is_status(opened, u));
    std::string out;
    auto end = co_await c->next_control(u, out);
    EXPECT_TRUE(is_close(end, u)) << out;
    EXPECT_NE(out.find("size 33 121"), std::string::npos) << out;
    EXPECT_NE(out.find("SigBlk:\t0000000000000000"), std::string::npos) << out;
    EXPECT_NE(out.find("SigIgn:\t0000000000000000"), std::string::npos) << out;
    EXPECT_NE(out.find("fds 0 1 2\r\n"), std::string::npos) << out;
    ::close(inherited);
    co_await c->stop();
  });
}

TEST(PfwdManager, APasteIntoAnEchoingProgramCompletesBothWays) {
  run_async([]() -> asio::awaitable<void> {
    auto c = Cloud::make();
    co_await c->start();
    const Usid u = usid_of(1);
    // The program writes each line back while the paste is still arriving.
    const bool ready = co_await c->open_fixture(u, "echo_lines", "ready\r\n");
    CO_ASSERT_TRUE(ready);
    std::string out;
    std::string line(63, 'p');
    line += '\n';
    std::string chunk;
    for (int i = 0; i < 32; ++i) chunk += line;  // 2 KB
    for (int i = 0; i < 32; ++i) c->send(u, TransferData{chunk});
    c->send(u, TransferData{"the-end\n"});
    auto all_back = [](const std::string& d) { return d.find("the-end") != std::string::npos; };
    const bool done = co_await c->data_until(u, out, all_back);
    EXPECT_TRUE(done) << out.size();
    EXPECT_EQ(std::count(out.begin(), out.end(), 'p'), 32 * 32 * 63);
    co_await c->stop();
  });
}

TEST(PfwdManager, AStuckLocalEndIsEndedAfterTheBoundWhileOthersGoOn) {
  run_async([]() -> asio::awaitable<void> {
    auto c = Cloud::make(300ms);
    auto server = co_await EchoServer::start();
    co_await c->start();
    const Usid stuck = usid_of(1);
    const Usid other = usid_of(2);
    c->send(other, ConnectionType(PortConnection{server->port()}));
    auto opened_other = co_await c->next();
    CO_ASSERT_TRUE(is_status(opened_other, other));
    const bool ready = co_await c->open_fixture(stuck, "stuck", "ready");
    CO_ASSERT_TRUE(ready);
    // The terminal takes a few of these, the queue 32 more; then the
    // manager waits for room.
    const std::string big(16 * 1024, 'x');
    for (int i = 0; i < 45; ++i) c->send(stuck, TransferData{big});
    c->send(other, TransferData{"still here"});
    std::string seen;
    bool closed = false;
    std::optional<ErrorCode> refused;
    while (!(closed && refused && seen.find("still here") != std::string::npos)) {
      auto m = co_await c->next();
      CO_ASSERT_TRUE(m.has_value());
      if (auto* t = std::get_if<TransferData>(&m->data); t && m->usid == other) seen += t->bytes;
      closed = closed || is_close(m, stuck);
      // The first error of the stuck session; the frames after it find none.
      if (error_of(m) && m->usid == stuck && !refused) refused = error_of(m)->code;
    }
    EXPECT_EQ(*refused, ErrorCode::InstanceCorrupted);
    co_await c->stop();
    server->close();
  });
}

TEST(PfwdManager, ALagEndsEveryOpenSessionWithACloseFrame) {
  run_async([]() -> asio::awaitable<void> {
    auto c = Cloud::make();
    auto server = co_await EchoServer::start();
    co_await c->start();
    const Usid a = usid_of(1);
    const Usid b = usid_of(2);
    const std::vector<Usid> both = {a, b};
    for (const auto& u : both) {
      c->send(u, ConnectionType(PortConnection{server->port()}));
      auto opened = co_await c->next();
      CO_ASSERT_TRUE(is_status(opened, u));
    }
    // The manager is held in the answer to a handshake while 60 frames
    // arrive: 10 are lost.
    c->recorder->hold();
    c->send(usid_of(9), Handshake{});
    co_await c->recorder->held();
    for (int i = 0; i < 60; ++i) c->send(usid_of(8), Handshake{});
    c->recorder->release();
    std::vector<Usid> closed;
    int handshakes = 0;
    while (closed.size() < 2 || handshakes < 51) {
      auto m = co_await c->next();
      CO_ASSERT_TRUE(m.has_value());
      if (std::holds_alternative<CloseConnection>(m->data)) closed.push_back(m->usid);
      if (std::holds_alternative<Handshake>(m->data)) ++handshakes;
    }
    EXPECT_EQ(handshakes, 51);  // the held one and the 50 still in the ring
    EXPECT_TRUE(std::find(closed.begin(), closed.end(), a) != closed.end());
    EXPECT_TRUE(std::find(closed.begin(), closed.end(), b) != closed.end());
    // The sessions are gone: their data is unknown now.
    c->send(a, TransferData{"x"});
    auto answer = co_await c->next();
    CO_ASSERT_TRUE(error_of(answer) != nullptr);
    EXPECT_EQ(error_of(answer)->code, ErrorCode::InstanceNotFound);
    co_await c->stop();
    server->close();
  });
}

TEST(PfwdManager, CancellingEndsEverySessionWithoutFrames) {
  run_async([]() -> asio::awaitable<void> {
    auto c = Cloud::make();
    auto server = co_await EchoServer::start();
    co_await c->start();
    c->send(usid_of(1), ConnectionType(PortConnection{server->port()}));
    auto opened_tcp = co_await c->next();
    CO_ASSERT_TRUE(is_status(opened_tcp, usid_of(1)));
    c->send(usid_of(2), ConnectionType(Tty{"cat", 24, 80}));
    auto opened_tty = co_await c->next();
    CO_ASSERT_TRUE(is_status(opened_tty, usid_of(2)));
    co_await c->stop();  // returns only once both sessions have ended
    auto after = c->answers.try_recv();
    EXPECT_FALSE(after.has_value()) << debug((*after)->data);
    server->close();
  });
}

// Cancellation is taken between frames: a frame whose answer is on its way
// when the manager is cancelled is still answered.
TEST(PfwdManager, AFrameBeingHandledWhenCancelledIsHandledToItsEnd) {
  run_async([]() -> asio::awaitable<void> {
    struct Row {
      OperationData frame;
      Operation answer;
    };
    const std::vector<Row> rows = {
        {Handshake{}, Operation::Handshake},
        {TransferData{"x"}, Operation::Error},  // the report of an unknown session
        {ConnectionType(Tty{"cat", 24, 80}), Operation::Status},
    };
    for (const auto& r : rows) {
      auto c = Cloud::make();
      co_await c->start();
      c->recorder->hold();
      c->send(usid_of(1), r.frame);
      co_await c->recorder->held();
      c->token.cancel();
      // Nothing shows that the frame goes on but the manager not ending.
      auto ended = c->running->join_next();
      auto grace = runtime::sleep_for(200ms);
      auto first = co_await runtime::race(std::move(ended), std::move(grace));
      EXPECT_EQ(first.index(), 1u) << "the manager ended with its frame unanswered";
      c->recorder->release();
      if (first.index() == 1) co_await c->stop();
      auto answer = c->recorded();
      CO_ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(operation_of(answer->data), r.answer) << debug(r.frame);
      // The session opened meanwhile ends with the others, without frames.
      auto more = c->recorded();
      EXPECT_FALSE(more.has_value()) << debug(more->data);
    }
  });
}

// The waits of the frame being handled end by themselves once everything is
// stopping, so a stop never waits for them.
TEST(PfwdManager, AStopEndsTheWaitsOfTheFrameBeingHandled) {
  run_async([]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    {
      test::LogCapture capture;  // logs every frame in full: only here
      // A connect to a listener whose backlog is full: the system would
      // retry for minutes.
      asio::ip::tcp::acceptor full(ex);
      full.open(asio::ip::tcp::v4());
      full.bind({asio::ip::address_v4::loopback(), 0});
      full.listen(0);
      asio::ip::tcp::socket filler(ex);
      auto [fec] =
          co_await filler.async_connect(full.local_endpoint(), asio::as_tuple(asio::use_awaitable));
      CO_ASSERT_TRUE(!fec);
      auto c = Cloud::make();
      co_await c->start();
      c->send(usid_of(1), ConnectionType(PortConnection{full.local_endpoint().port()}));
      const bool connecting = co_await test::wait_logged(capture, std::string(kManagerTarget),
                                                         "new connection to port");
      CO_ASSERT_TRUE(connecting);
      co_await c->stop();
      auto answer = c->recorded();
      const auto* e = error_of(answer);
      CO_ASSERT_TRUE(e != nullptr);
      EXPECT_EQ(e->code, ErrorCode::SpawnTcp);
      EXPECT_EQ(e->message,
                "Cannot spawn a new TCP connection : `Operation canceled (os error 125)`");
    }
    {
      // Room in the queue of a session whose local end takes nothing, with
      // no bound: the session's end closes its queue.
      auto c = Cloud::make(std::chrono::hours(1));
      co_await c->start();
      const Usid stuck = usid_of(1);
      const bool ready = co_await c->open_fixture(stuck, "stuck", "ready");
      CO_ASSERT_TRUE(ready);
      const std::string big(16 * 1024, 'x');
      for (int i = 0; i < 45; ++i) c->send(stuck, TransferData{big});
      c->send(usid_of(2), Handshake{});
      auto unanswered = co_await c->next(500ms);  // the manager waits for room
      CO_ASSERT_FALSE(unanswered.has_value());
      co_await c->stop();
      auto answer = c->recorded();
      const auto* e = error_of(answer);
      CO_ASSERT_TRUE(e != nullptr);
      EXPECT_EQ(answer->usid, stuck);
      EXPECT_EQ(e->code, ErrorCode::InstanceCorrupted);
      auto more = c->recorded();  // the handshake came after the stop
      EXPECT_FALSE(more.has_value()) << debug(more->data);
    }
  });
}

TEST(PfwdManager, AFailedErrorFrameIsLoggedOnce) {
  test::LogCapture capture;
  run_async([]() -> asio::awaitable<void> {
    auto c = Cloud::make();
    co_await c->start();
    c->recorder->fail_next(3);
    c->send(usid_of(1), TransferData{"x"});
    c->send(usid_of(1), Handshake{});
    c->send(usid_of(1), ConnectionType(PortConnection{0}));
    // Each failure is reported before the manager takes the next frame.
    c->send(usid_of(2), Handshake{});
    auto first = co_await c->next();
    CO_ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->usid, usid_of(2));
    co_await c->stop();
  });
  const auto errors = capture.messages(kErrorsTarget);
  auto lines = [&](std::string_view start) {
    return std::count_if(errors.begin(), errors.end(),
                         [&](const std::string& m) { return m.starts_with(start); });
  };
  EXPECT_EQ(lines("failed to send error to the cloud error="), 2);
  EXPECT_EQ(lines("unexpected error occured error=\"Cannot send a message into publisher"), 1);
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::string descriptor_list() {
  std::string out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    out += e.path().filename().string() + " -> " + std::filesystem::read_symlink(e, ec).string() +
           "\n";
  }
  return out;
}

std::size_t zombie_children() {
  std::size_t n = 0;
  const std::string me = std::to_string(::getpid());
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == me && state == "Z") ++n;
  }
  return n;
}

asio::awaitable<int> to_end(asio::awaitable<void> body) {
  co_await std::move(body);
  co_return 0;
}

// Longer than run_async allows: a minute on a single-threaded loop.
TEST(PfwdManager, ManySessionsLeaveNoZombieAndNoDescriptor) {
  auto body = []() -> asio::awaitable<void> {
    auto c = Cloud::make();
    co_await c->start();
    // Other tests of this process may have left theirs.
    const std::size_t zombies_before = zombie_children();
    std::size_t fds_before = 0;
    auto reaped = [&] { return zombie_children() == zombies_before; };
    for (int i = 0; i <= 200; ++i) {
      const Usid u = usid_of(i);
      c->send(u, ConnectionType(Tty{"true", 24, 80}));
      auto status = co_await c->next();
      CO_ASSERT_TRUE(is_status(status, u));
      std::string out;
      auto end = co_await c->next_control(u, out);
      CO_ASSERT_TRUE(is_close(end, u));
      c->send(u, CloseConnection{});
      if (i > 0) continue;
      // The first session opens what the event loop keeps (its timer).
      for (int n = 0; n < 500 && !reaped(); ++n) co_await runtime::sleep_for(10ms);
      fds_before = open_descriptors();
    }
    // Each program is reaped on the event loop shortly after its exit; an
    // ended session leaves nothing in the manager.
    auto settled = [&] {
      return reaped() && open_descriptors() <= fds_before && c->manager.tracker->empty();
    };
    for (int i = 0; i < 500 && !settled(); ++i) co_await runtime::sleep_for(10ms);
    EXPECT_EQ(zombie_children(), zombies_before);
    EXPECT_LE(open_descriptors(), fds_before) << descriptor_list();
    EXPECT_EQ(c->manager.tracker->size(), 0u);
    co_await c->stop();
  };
  test::run(to_end(body()));
}

}  // namespace
}  // namespace corvanta::pfwd
