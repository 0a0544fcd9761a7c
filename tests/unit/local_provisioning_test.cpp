// The local provisioning methods against the fake device API, the statuses
// that device API failures become, and a shelf device's road from its
// registration to the registry the cloud assigns.
#include <openssl/pem.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/services/grpc/service/provisioning.h"
#include "src/services/provisioning.h"
#include "tests/unit/device_link.h"
#include "tests/unit/fake_api.h"
#include "tests/unit/log_capture.h"
#include "tests/unit/peers.h"
#include "tests/unit/test_support.h"

namespace corvanta::daemon {
namespace {

using namespace std::chrono_literals;
using grpc::StatusCode;
using test::FakeApi;
using test::header;

struct StatusCase {
  std::uint16_t http;
  StatusCode code;
  std::string message;
};

TEST(HttpStatusToGrpcStatus, EveryRow) {
  const std::vector<StatusCase> cases{
      {400, StatusCode::INVALID_ARGUMENT, "m"},
      {401, StatusCode::UNAUTHENTICATED, "m"},
      {403, StatusCode::PERMISSION_DENIED, "m"},
      {404, StatusCode::NOT_FOUND, "m"},
      {408, StatusCode::DEADLINE_EXCEEDED, "m"},
      {409, StatusCode::ALREADY_EXISTS, "m"},
      {422, StatusCode::RESOURCE_EXHAUSTED, "m"},
      {429, StatusCode::RESOURCE_EXHAUSTED, "m"},
      {500, StatusCode::INTERNAL, "m"},
      {501, StatusCode::UNIMPLEMENTED, "m"},
      {502, StatusCode::FAILED_PRECONDITION, "m"},
      {503, StatusCode::UNAVAILABLE, "m"},
      {504, StatusCode::DEADLINE_EXCEEDED, "m"},
      {200, StatusCode::UNKNOWN, "Unknown error: 200 OK - m"},
      {100, StatusCode::UNKNOWN, "Unknown error: 100 Continue - m"},
      {307, StatusCode::UNKNOWN, "Unknown error: 307 Temporary Redirect - m"},
      {418, StatusCode::UNKNOWN, "Unknown error: 418 I'm a teapot - m"},
      {505, StatusCode::UNKNOWN, "Unknown error: 505 HTTP Version Not Supported - m"},
      {299, StatusCode::UNKNOWN, "Unknown error: 299 <unknown status code> - m"},
      {0, StatusCode::UNKNOWN, "Unknown error: 0 <unknown status code> - m"},
  };
  for (const auto& c : cases) {
    const grpc::Status s = http_status_to_grpc_status(c.http, "m");
    EXPECT_EQ(s.error_code(), c.code) << c.http;
    EXPECT_EQ(s.error_message(), c.message) << c.http;
  }
}

// Errors that carry an HTTP status take their code from the mapping tested above: InvalidJson with
// 503 is UNAVAILABLE, with 302 it is UNKNOWN and gains the prefix. Those without a status have a
// fixed code, such as INTERNAL for InvalidData.
TEST(ApiErrorToStatus, EveryVariant) {
  using namespace sdk_api;
  ApiResponse error_answer;
  error_answer.status = ApiStatus::Error;
  error_answer.message = "Device exists";
  ApiResponse no_status;
  no_status.message = "who knows";
  struct Case {
    DeviceApiError error;
    StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases{
      {{InvalidBaseUrl{"empty host"}},
       StatusCode::INVALID_ARGUMENT,
       "Provided 'api_base_url' is invalid: empty host"},
      {{UrlJoin{"/x"}}, StatusCode::INTERNAL, "Could not join '/x' to api_base_url"},
      {{RequestFailed{"Connection refused"}},
       StatusCode::UNKNOWN,
       "Error while provisioning device: Connection refused"},
      {{InvalidJson{"expected value", 503}},
       StatusCode::UNAVAILABLE,
       "Error interpreting the HTTP response body to Json: expected value"},
      {{InvalidJson{"expected value", 302}},
       StatusCode::UNKNOWN,
       "Unknown error: 302 Found - Error interpreting the HTTP response body to Json: expected "
       "value"},
      {{InvalidData{base::json::missing_field("mqtt")}},
       StatusCode::INTERNAL,
       "Error interpreting the `data` field in response: missing field `mqtt`"},
      {{MissingMessage{error_answer, 404}},
       StatusCode::NOT_FOUND,
       "Field missing in JSON response: "},
      {{MissingStatus{no_status, 200}},
       StatusCode::UNKNOWN,
       "Unknown error: 200 OK - Field missing in JSON response: who knows"},
      {{ApiFailure{"Device exists", error_answer, 409}},
       StatusCode::ALREADY_EXISTS,
       "Device exists"},
      {{ApiFailure{"Device exists", error_answer, 200}},
       StatusCode::UNKNOWN,
       "Unknown error: 200 OK - Device exists"},
  };
  for (const auto& c : cases) {
    const grpc::Status s = api_error_to_status(c.error);
    EXPECT_EQ(s.error_code(), c.code) << debug(c.error);
    EXPECT_EQ(s.error_message(), c.message) << debug(c.error);
  }
}

const std::string kProvisioned = R"({"status":"success","data":{"configuration":null,)"
                                 R"("mqtt":{"host":"mqtt.example","port":8883}}})";

// assignment is pasted in raw after the last member of data, so it has to start with a comma. Left
// empty, it gives a shelf device with no registry yet. Neither argument is escaped.
std::string shelf_answer(const std::string& serial, const std::string& assignment = "") {
  return R"({"status":"success","data":{"id":7,"created_at":"2024-01-02T03:04:05Z",)"
         R"("updated_at":"2024-01-02T03:04:05Z","project_id":1,"asset_type_id":-3,)"
         R"("serial_number":")" +
         serial + R"(","secret":"PEM","algorithm":"RS256")" + assignment + "}}";
}

// api_base_url stays unset, which makes the service use the base URL it was built with, here the
// fake API's. A test that needs another base sets it on the returned request.
edge::ProvisionRequest provision_request(const std::string& serial, std::uint32_t registry = 3) {
  edge::ProvisionRequest r;
  r.set_project_id(1);
  r.set_region_id(2);
  r.set_registry_id(registry);
  r.set_serial_number(serial);
  r.set_asset_type_id(-4);
  r.set_access_token("access");
  return r;
}

// There is no registry to set: the cloud picks it later. Project 1 and asset type -3 match what
// shelf_answer returns.
edge::RegisterShelfRequest shelf_request(const std::string& serial) {
  edge::RegisterShelfRequest r;
  r.set_project_id(1);
  r.set_region_id(2);
  r.set_serial_number(serial);
  r.set_asset_type_id(-3);
  r.set_access_token("tok");
  return r;
}

// The public half of the private key file, as the device would send it.
std::string public_half(const std::filesystem::path& private_file) {
  const std::string pem = test::read_file(private_file);
  // The BIO reads straight from pem without copying, so pem has to stay alive and unchanged while
  // bio is in use.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  // Failures come back as text that no PEM file equals, so the caller's comparison fails and says
  // why.
  if (!key) return "unreadable private key";
  return rsa_public_key_pem(key.get()).value_or("no public key");
}

// Each test gets its own directory, fake cloud, state channel and service. The service and changes
// sit on the same channel, so a test sees what a call stored without asking the service.
class LocalProvisioning : public ::testing::Test {
 protected:
  // Points OpenSSL's default trust at the test CA, so that https calls to the fake API can verify.
  // It runs once, before the first fixture of the suite is built.
  static void SetUpTestSuite() { setenv("SSL_CERT_FILE", test::test_ca().c_str(), 1); }

  using Channel = std::pair<runtime::watch::Sender<ProvisioningState>,
                            runtime::watch::Receiver<ProvisioningState>>;
  // The channel comes as a pair, so it is made here and passed on to the next constructor, which
  // moves the halves into two members.
  LocalProvisioning() : LocalProvisioning(runtime::watch::channel<ProvisioningState>({})) {}
  explicit LocalProvisioning(Channel channel)
      : state(std::move(channel.first)),
        changes(std::move(channel.second)),
        service(new_provisioning_service(dir.path(), api.base(), state)) {}

  // Blocks until the coroutine has finished, so answers have to be queued with the fake API
  // beforehand. Success is turned into an OK status to give callers one type to check.
  grpc::Status provision(edge::ProvisionRequest r) {
    auto res = rt.run(provision_device(service, std::move(r)));
    return res ? grpc::Status::OK : res.error();
  }
  grpc::Status register_shelf(edge::RegisterShelfRequest r) {
    auto res = rt.run(register_shelf_device(service, std::move(r)));
    return res ? grpc::Status::OK : res.error();
  }
  std::filesystem::path file(const char* name) const { return dir.path() / name; }

  test::Runtime rt{3};
  test::TempDir dir;
  FakeApi api;
  runtime::watch::Sender<ProvisioningState> state;
  runtime::watch::Receiver<ProvisioningState> changes;
  // Declared last because its initialiser uses dir, api and state, and members are built in
  // declaration order.
  std::shared_ptr<LocalProvisioningService> service;
};

// replace_existing only picks the method, PUT instead of POST; it does not appear in the body.
// Each round compares against the key file as it stands after the call.
TEST_F(LocalProvisioning, ProvisionRegistersTheKeyPairAndHandsOverTheState) {
  for (bool replace : {false, true}) {
    api.answer(200, kProvisioned);
    auto request = provision_request("dev-1");
    request.set_replace_existing(replace);
    const grpc::Status s = provision(request);
    ASSERT_TRUE(s.ok()) << s.error_message();
    auto sent = api.request();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->at("method"), replace ? "PUT" : "POST");
    EXPECT_EQ(sent->at("target"), "/api/v3/provision");
    // The access token travels in the body here, unlike shelf registration, which sends it as a
    // bearer header.
    EXPECT_FALSE(header(*sent, "Authorization"));
    const std::string public_pem = test::read_file(file(kRsaPublicKeyFile));
    // ordered_json keeps insertion order, so comparing the dumps pins down the order of members as
    // well as their values.
    EXPECT_EQ(sent->at("body"), nlohmann::ordered_json({{"project_id", 1},
                                                        {"region_id", 2},
                                                        {"registry_id", 3},
                                                        {"serial_number", "dev-1"},
                                                        {"access_token", "access"},
                                                        {"secret", public_pem},
                                                        {"asset_type_id", -4}})
                                    .dump());
    EXPECT_EQ(public_half(file(kRsaPrivateKeyFile)), public_pem);
    EXPECT_EQ(test::mode_of(file(kRsaPrivateKeyFile)), 0600);
  }
  ProvisioningState expected;
  ProvisionedState provisioned;
  provisioned.identity = {"dev-1", 1, 2, 3, device_key_files()};
  provisioned.mqtt.broker = {"mqtt.example", 8883};
  expected.kind = provisioned;
  // Besides reading, this marks the value as seen, which the has_changed check below needs:
  // without it the earlier update would still count as a change.
  EXPECT_EQ(changes.borrow_and_update(), expected);
  // The same values again: no change, so nobody is woken.
  api.answer(200, kProvisioned);
  ASSERT_TRUE(provision(provision_request("dev-1")).ok());
  EXPECT_FALSE(changes.has_changed());
}

// Here project, region and asset type travel in the path, and the body holds just the serial and
// the public key.
TEST_F(LocalProvisioning, ShelfRegistrationStoresTheCloudsRecord) {
  api.answer(201, shelf_answer("shelf-1"));
  // The request's serial is the local one; the stored one is the cloud's.
  const grpc::Status s = register_shelf(shelf_request("local-1"));
  ASSERT_TRUE(s.ok()) << s.error_message();
  auto sent = api.request();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->at("method"), "POST");
  EXPECT_EQ(sent->at("target"), "/api/v3/projects/1/regions/2/asset-types/-3/shelf-devices");
  EXPECT_EQ(header(*sent, "Authorization"), "Bearer tok");
  EXPECT_EQ(sent->at("body"),
            nlohmann::ordered_json({{"serial_number", "local-1"},
                                    {"secret", test::read_file(file(kRsaPublicKeyFile))}})
                .dump());
  ProvisioningState expected;
  // An empty base URL in the request takes the configured one.
  expected.kind = ShelfState{{"shelf-1", -3, 1, 2, device_key_files()}, api.base()};
  EXPECT_EQ(changes.borrow_and_update(), expected);

  auto request = shelf_request("local-1");
  // An empty token is not refused; the header is still sent, with nothing after "Bearer ".
  request.set_access_token("");
  api.answer(201, shelf_answer("shelf-1"));
  ASSERT_TRUE(register_shelf(request).ok());
  sent = api.request();
  ASSERT_TRUE(sent);
  EXPECT_EQ(header(*sent, "Authorization"), "Bearer ");
}

// Where the body cannot be read, the HTTP status still decides the code: an HTML page with 503 is
// UNAVAILABLE. Faults inside data are INTERNAL even under 200 or 201. The duplicate is reported at
// the closing quote of the second "message": 18 bytes for the status member, 14 for the first
// message, then 9 make column 41.
TEST_F(LocalProvisioning, CloudFailuresBecomeStatusesAndChangeNothing) {
  struct Case {
    int http;
    std::string body;
    StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases{
      {409, R"({"status":"error","message":"Device exists"})", StatusCode::ALREADY_EXISTS,
       "Device exists"},
      {503, "<html>down</html>", StatusCode::UNAVAILABLE,
       "Error interpreting the HTTP response body to Json: expected value at line 1 column 1"},
      {200, R"({"status":"error"})", StatusCode::UNKNOWN,
       "Unknown error: 200 OK - Field missing in JSON response: "},
      {400, R"({"message":"bad"})", StatusCode::INVALID_ARGUMENT,
       "Field missing in JSON response: bad"},
      {500, R"({"status":"error","message":"a","message":"b"})", StatusCode::INTERNAL,
       "Error interpreting the HTTP response body to Json: duplicate field `message` at line 1 "
       "column 41"},
      {200, R"({"status":"success","data":{"configuration":{}}})", StatusCode::INTERNAL,
       "Error interpreting the `data` field in response: missing field `mqtt`"},
      {201, R"({"status":"success","data":{"configuration":null,"mqtt":{"host":"h","port":-1}}})",
       StatusCode::INTERNAL,
       "Error interpreting the `data` field in response: invalid value: integer `-1`, expected "
       "u16"},
  };
  for (const auto& c : cases) {
    api.answer(c.http, c.body);
    const grpc::Status s = provision(provision_request("dev-1"));
    EXPECT_EQ(s.error_code(), c.code) << c.body;
    EXPECT_EQ(s.error_message(), c.message) << c.body;
    // Takes the recorded request off the fake API, which also proves that the call got as far as
    // the cloud.
    EXPECT_TRUE(api.request()) << c.body;
  }
  // A serial the cloud made up is never stored.
  api.answer(201, shelf_answer("../x"));
  // The answer is a success, but its serial breaks the rule for serial numbers. The code is
  // INTERNAL because the caller's own serial was fine; a bad serial in the request gives
  // INVALID_ARGUMENT.
  const grpc::Status s = register_shelf(shelf_request("local-1"));
  EXPECT_EQ(s.error_code(), StatusCode::INTERNAL);
  EXPECT_EQ(s.error_message(),
            "The registration answer holds an invalid serial number: Serial number cannot contain "
            "uppercase letters and special characters, except hyphens '-' and underscores '_'");
  EXPECT_FALSE(changes.has_changed());
}

TEST_F(LocalProvisioning, RequestChecksComeBeforeAnyRequest) {
  // No answer is queued in this test: each call has to be turned down before it reaches the
  // network, which the wait at the end confirms.
  auto upper = provision_request("Dev-1");
  EXPECT_EQ(provision(upper).error_message(),
            "Serial number cannot contain uppercase letters and special characters, except "
            "hyphens '-' and underscores '_'");
  EXPECT_EQ(register_shelf(shelf_request("")).error_code(), StatusCode::INVALID_ARGUMENT);
  // The key pair step came first and made the files.
  EXPECT_TRUE(std::filesystem::exists(file(kRsaPrivateKeyFile)));

  // Base URLs refused before anything is sent: no token ever travels in clear.
  std::string plain_http = api.base();
  // Replaces the five letters of "https" and keeps host and port, so the scheme is the one thing
  // that can cause the refusal.
  plain_http.replace(0, 5, "http");
  const std::vector<std::tuple<std::string, StatusCode, std::string>> bases{
      {"localhost/edge", StatusCode::INVALID_ARGUMENT,
       "Provided 'api_base_url' is invalid: relative URL without a base"},
      {plain_http, StatusCode::UNKNOWN,
       "Error while provisioning device: only https URLs are allowed, got scheme 'http'"},
  };
  for (const auto& [base, code, message] : bases) {
    auto request = provision_request("dev-1");
    request.set_api_base_url(base);
    const grpc::Status s = provision(request);
    EXPECT_EQ(s.error_code(), code) << base;
    EXPECT_EQ(s.error_message(), message) << base;
  }

  const auto plain_file = file("not-a-dir");
  test::write_file(plain_file, "x");
  // A plain file and a missing path give the same error, so the key step does not create the state
  // directory itself.
  for (const auto& state_dir : {plain_file, file("missing")}) {
    auto elsewhere = new_provisioning_service(state_dir, api.base(), state);
    auto res = rt.run(provision_device(elsewhere, provision_request("dev-1")));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().error_code(), StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(res.error().error_message(),
              "Error while generating RSA keypair: Path is invalid: expected a directory, got '" +
                  state_dir.string() + "'");
  }
  EXPECT_FALSE(api.request(1s));
  EXPECT_FALSE(changes.has_changed());
}

// The two calls differ in serial and registry, and the two queued answers are alike, so the stored
// identity tells which call wrote last.
TEST_F(LocalProvisioning, ConcurrentCallsRegisterOneKeyPair) {
  api.answer(200, kProvisioned);
  api.answer(200, kProvisioned);
  auto first = rt.spawn(provision_device(service, provision_request("dev-a", 3)));
  auto second = rt.spawn(provision_device(service, provision_request("dev-b", 4)));
  ASSERT_TRUE(first.wait() && second.wait());
  ASSERT_TRUE(first.result.get());
  ASSERT_TRUE(second.result.get());
  auto one = api.request();
  auto two = api.request();
  ASSERT_TRUE(one && two);
  const auto body_one = nlohmann::json::parse(one->at("body").get<std::string>());
  const auto body_two = nlohmann::json::parse(two->at("body").get<std::string>());
  const std::string public_pem = test::read_file(file(kRsaPublicKeyFile));
  EXPECT_EQ(body_one.at("secret"), public_pem);
  // Had each call made its own pair, one body would hold a key that the file no longer has.
  EXPECT_EQ(body_two.at("secret"), public_pem);
  EXPECT_EQ(public_half(file(kRsaPrivateKeyFile)), public_pem);
  // The call the cloud answered last made the state.
  const ProvisioningState now = changes.borrow_and_update();
  const ProvisionedState* last = now.provisioned();
  ASSERT_TRUE(last);
  // The later request also stores last, which holds because the calls take turns; if they
  // overlapped, the first could overwrite the second.
  EXPECT_EQ(last->identity.serial, body_two.at("serial_number"));
}

TEST_F(LocalProvisioning, AbandonedCallLetsTheNextOneThrough) {
  api.hang();
  auto abandoned = rt.spawn(provision_device(service, provision_request("dev-1")));
  // Waiting for the request makes sure the cancel lands while the call is held up at the cloud,
  // not before it has started.
  ASSERT_TRUE(api.request());
  abandoned.cancel();
  ASSERT_TRUE(abandoned.wait(5s));
  api.answer(200, kProvisioned);
  // This would get stuck if the cancelled call had kept its turn.
  EXPECT_TRUE(provision(provision_request("dev-2")).ok());
  const ProvisioningState now = changes.borrow_and_update();
  ASSERT_TRUE(now.provisioned());
  EXPECT_EQ(now.provisioned()->identity.serial, "dev-2");
}

// Records the poll's delays and lets every wait end at once.
struct DelayLog {
  std::mutex mu;
  std::vector<std::chrono::seconds> delays;
};

// The returned function shares ownership of the log, so the log lasts as long as the service that
// holds the function. There is no suspension point while the mutex is held.
PollSleep recording_sleep(std::shared_ptr<DelayLog> log) {
  return [log](std::chrono::seconds delay) -> asio::awaitable<void> {
    std::lock_guard lock(log->mu);
    log->delays.push_back(delay);
    co_return;
  };
}

// The device token verifies with the public key file.
bool token_verifies(const std::string& token, const std::filesystem::path& public_file) {
  return test::run_command(
             {"/usr/bin/python3", "-c",
              "import jwt, sys\n"
              "jwt.decode(sys.argv[1], open(sys.argv[2]).read(), algorithms=['RS256'],\n"
              "           options={'verify_aud': False, 'verify_nbf': False})\n",
              token, public_file.string()}) == 0;
}

// Looks at the current value before waiting, so a state that landed earlier is not missed.
// borrow_and_update marks it as seen, so changed waits for a newer one. If the senders are gone,
// the last state comes back unprovisioned.
asio::awaitable<ProvisioningState> next_provisioned(
    runtime::watch::Receiver<ProvisioningState> rx) {
  for (;;) {
    const ProvisioningState current = rx.borrow_and_update();
    if (current.provisioned()) co_return current;
    const bool open = co_await rx.changed();
    if (!open) co_return current;
  }
}

// Follows one shelf device through registration and six checks. The first five leave it
// unassigned, for a null registry, a 503, a missing mqtt_port and, twice, an unusable serial; the
// sixth has what it needs.
TEST_F(LocalProvisioning, ShelfDevicePollsUntilTheCloudAssignsARegistry) {
  const auto store_path = file("provisioning.json");
  ProvisioningService poller =
      provisioning_service_new(dir.path(), Store<ProvisioningState>(store_path), state);
  auto delays = std::make_shared<DelayLog>();
  // Has to be set before the service is moved into its task. Otherwise the test would sit through
  // five real one-minute waits.
  poller.poll_sleep = recording_sleep(delays);
  runtime::CancellationToken stop;
  test::LogCapture cap;
  auto running = rt.spawn(provisioning_service_run(std::move(poller), stop));

  const std::string assigned = R"(,"registry_id":42,"mqtt_host":"localhost","mqtt_port":8884)";
  // The answers are used in the order queued, the first for the registration. They are in place
  // before it because polling starts once the Shelf state appears.
  api.answer(201, shelf_answer("shelf-1"));
  api.answer(200, shelf_answer("shelf-1", R"(,"registry_id":null)"));
  api.answer(503, R"({"status":"error","message":"busy"})");
  api.answer(200, shelf_answer("shelf-1", R"(,"registry_id":42,"mqtt_host":"localhost")"));
  // A serial that cannot name the device: not yet provisioned, warned of once.
  api.answer(200, shelf_answer("Shelf 1", assigned));
  api.answer(200, shelf_answer("Shelf 1", assigned));
  api.answer(200, shelf_answer("shelf-1", assigned));
  ASSERT_TRUE(register_shelf(shelf_request("local-1")).ok());
  const ProvisioningState done = rt.run(next_provisioned(state.subscribe()));
  stop.cancel();
  ASSERT_TRUE(running.wait());
  std::vector<std::string> warnings;
  for (const auto& r : cap.records())
    if (r.level == base::log::Level::Warn && r.target == kProvisioningTarget)
      warnings.push_back(r.message);
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "Registry assignment ignored: invalid serial number \"Shelf 1\": Serial "
                          "number cannot contain uppercase letters and special characters, except "
                          "hyphens '-' and underscores '_'"});

  ProvisioningState expected;
  ProvisionedState provisioned;
  provisioned.identity = {"shelf-1", 1, 2, 42, device_key_files()};
  provisioned.mqtt.broker = {"localhost", 8884};
  expected.kind = provisioned;
  EXPECT_EQ(done, expected);
  // Reading the file back shows that the assignment was stored, not only announced on the channel.
  auto saved = parse_provisioning_state(test::read_file(store_path));
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(*saved, expected);
  // Six checks with a wait between them make five delays; the first check runs without waiting.
  EXPECT_EQ(delays->delays, (std::vector<std::chrono::seconds>{60s, 60s, 60s, 60s, 60s}));

  ASSERT_TRUE(api.request());  // the registration
  for (int check = 0; check < 6; ++check) {
    auto sent = api.request();
    ASSERT_TRUE(sent) << check;
    EXPECT_EQ(sent->at("method"), "GET");
    // The path uses shelf-1, the serial from the cloud's answer, not the local-1 of the request.
    EXPECT_EQ(sent->at("target"),
              "/api/v3/projects/1/regions/2/asset-types/-3/shelf-devices/shelf-1/registry-id");
    const auto bearer = header(*sent, "Authorization").value_or("");
    // The token is signed with the device's own key and is not the access token of the
    // registration. The check also guards substr(7), which drops the seven characters of "Bearer
    // ".
    ASSERT_TRUE(bearer.starts_with("Bearer ")) << bearer;
    EXPECT_TRUE(token_verifies(bearer.substr(7), file(kRsaPublicKeyFile))) << check;
  }
}

// Runs what it is handed at once, on the thread that hands it over, even
// where it is asked never to: a coroutine parked with it resumes inside the
// wake-up that ends its wait, before the waker goes on.
struct InlineExecutor {
  asio::io_context* context;
  asio::execution_context& query(asio::execution::context_t) const noexcept { return *context; }
  // Returning the same object accepts the request for a never-blocking executor while execute
  // still runs inline.
  InlineExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
  template <class F>
  void execute(F&& f) const {
    std::forward<F>(f)();
  }
  friend bool operator==(const InlineExecutor& a, const InlineExecutor& b) noexcept {
    return a.context == b.context;
  }
  friend bool operator!=(const InlineExecutor& a, const InlineExecutor& b) noexcept {
    return !(a == b);
  }
};

// A local Provision that lands the moment the poll's replacement wakes the
// readers, before the provisioning task has taken its next step.
asio::awaitable<void> provision_as_the_poll_lands(runtime::watch::Receiver<ProvisioningState> rx,
                                                  runtime::watch::Sender<ProvisioningState> tx,
                                                  ProvisioningState local) {
  for (;;) {
    const bool open = co_await rx.changed();
    if (!open) co_return;
    // The first change is the Shelf state and is let pass; the loop ends at the first provisioned
    // state, the poll's.
    if (rx.borrow().provisioned()) break;
  }
  // Runs inside the poll's own send, because of the inline executor, so the newer state is in
  // place before the service looks again.
  tx.send(std::move(local));
}

// The service has to notice a state that arrives while it is storing its own. If it took the newer
// one for its own replacement, the file would keep registry 42 while memory holds local-2.
TEST_F(LocalProvisioning, ProvisionRightAfterThePollsReplacementIsWritten) {
  const auto store_path = file("provisioning.json");
  ProvisioningService poller =
      provisioning_service_new(dir.path(), Store<ProvisioningState>(store_path), state);
  poller.poll_sleep = recording_sleep(std::make_shared<DelayLog>());
  ProvisioningState local;
  ProvisionedState provisioned;
  provisioned.identity = {"local-2", 1, 2, 3, device_key_files()};
  provisioned.mqtt.broker = {"mqtt.example", 8883};
  local.kind = provisioned;
  // Subscribed and spawned before the service starts, so that the reader is there ahead of the
  // poll's assignment.
  asio::co_spawn(InlineExecutor{&rt.context()},
                 provision_as_the_poll_lands(state.subscribe(), state, local), asio::detached);
  test::LogCapture cap;
  runtime::CancellationToken stop;
  auto running = rt.spawn(provisioning_service_run(std::move(poller), stop));

  api.answer(201, shelf_answer("shelf-1"));
  api.answer(200, shelf_answer("shelf-1", R"(,"registry_id":42,"mqtt_host":"h","mqtt_port":1)"));
  ASSERT_TRUE(register_shelf(shelf_request("local-1")).ok());
  // The Shelf state, then the one current after the poll's replacement.
  auto writes = [&cap] {
    std::size_t n = 0;
    for (const auto& m : cap.messages(kProvisioningTarget))
      n += m.starts_with("Provisioning state file written: ");
    return n >= 2;
  };
  EXPECT_TRUE(rt.run(test::wait_until(writes)));
  stop.cancel();
  ASSERT_TRUE(running.wait());

  EXPECT_EQ(state.borrow(), local);
  auto saved = parse_provisioning_state(test::read_file(store_path));
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(*saved, local) << provisioning_state_debug(*saved);
}

}  // namespace
}  // namespace corvanta::daemon
