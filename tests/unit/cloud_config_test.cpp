/*
 * Checks how a device configuration reaches its two homes, the watch channel in memory and the
 * file on disk, and what is reported back. Some tests apply a document directly; the last one
 * starts the service loop and feeds it commands through the dispatcher and configuration messages
 * through the device link. The fixture holds the channel, the link and the dispatcher, so a test
 * can observe from outside what the service did. Throughout, the outcome text, the wake-up of
 * readers and the file contents are compared separately, because a failed save makes them
 * disagree.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/base64.h"
#include "base/json_writer.h"
#include "src/services/cloud_config.h"
#include "tests/unit/device_link.h"
#include "tests/unit/test_support.h"

namespace corvanta::daemon {
namespace {

namespace fs = std::filesystem;
using sdk_mqtt::ClientPtr;
using test::run_async;

class CloudConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test::fresh_test_dir("cloud-config"); }
  void TearDown() override { fs::remove_all(dir_); }

  // Only the file differs between services: they share the fixture's channel, client and
  // dispatcher, so a value published by one is visible through `config_tx_`.
  CloudConfigInputs service(const fs::path& file) {
    return CloudConfigInputs{Store<DeviceConfiguration>(file), config_tx_, link_.client,
                             dispatcher_};
  }

  fs::path dir_;
  test::DeviceLink link_ = test::DeviceLink::make();
  runtime::watch::Sender<DeviceConfiguration> config_tx_ =
      runtime::watch::channel<DeviceConfiguration>(DeviceConfiguration{}).first;
  // The dispatcher's own loop is never started here. Tests put commands in with
  // `dispatch_commands`, so the absent client does not matter.
  DispatcherHandle dispatcher_ =
      commands_dispatcher_new(runtime::watch::channel<ClientPtr>(nullptr).second, 16).state;
};

std::string stored_bytes(const fs::path& file) {
  auto parsed = parse_device_configuration(test::read_file(file));
  if (!parsed || !parsed->config.bytes()) return "<none>";
  return *parsed->config.bytes();
}

TEST_F(CloudConfigTest, AppliesOnlyWhatDiffers) {
  struct Case {
    const char* document;
    ApplyOutcome outcome;
    std::string stored;  // compact text in memory and in the file afterwards
  };
  // The rows build on each other: each is compared with what the row before left behind. Row two
  // reorders nothing but spacing and writes 2.50 for 2.5, and the last row spells the same numbers
  // differently (-25e-301 is -2.5e-300), so both must come out equal after rewriting to compact
  // text with sorted keys.
  const std::vector<Case> cases = {
      {R"({"b": {"y": 1, "x": [1, 2.5, null]}, "a": "é\n"})",
       {true, "Configuration applied successfully"},
       R"({"a":"é\n","b":{"x":[1,2.5,null],"y":1}})"},
      {R"({ "a":"é\n", "b":{"x":[1, 2.50, null],"y":1} })",
       {true, "Configuration is already up to date"},
       R"({"a":"é\n","b":{"x":[1,2.5,null],"y":1}})"},
      {"42", {true, "Configuration applied successfully"}, "42"},
      {R"("text")", {true, "Configuration applied successfully"}, R"("text")"},
      {"null", {true, "Configuration applied successfully"}, "null"},
      {"[0.1, 1e100, 1e21, 1e-7, -2.5e-300]",
       {true, "Configuration applied successfully"},
       "[0.1,1e100,1e21,1e-7,-2.5e-300]"},
      {"[0.10, 1E+100, 1000000000000000000000.0, 0.0000001, -25e-301]",
       {true, "Configuration is already up to date"},
       "[0.1,1e100,1e21,1e-7,-2.5e-300]"},
  };
  const fs::path file = dir_ / "device_config.json";
  auto svc = service(file);
  auto readers = config_tx_.subscribe();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    // The first row has no file yet; its placeholder time is never compared, since that row is a
    // change.
    const auto before = fs::exists(file) ? fs::last_write_time(file) : fs::file_time_type{};
    const ApplyOutcome got =
        test::run(apply_device_configuration(svc, nlohmann::json::parse(c.document)));
    EXPECT_EQ(got.success, c.outcome.success);
    EXPECT_EQ(got.text, c.outcome.text);
    const bool changed = c.outcome.text == std::string("Configuration applied successfully");
    EXPECT_EQ(readers.has_changed(), changed);
    // Clears the flag, so that the next row's `has_changed` speaks of that row alone.
    readers.mark_seen();
    const DeviceConfiguration now = config_tx_.borrow();
    ASSERT_NE(now.config.bytes(), nullptr);
    EXPECT_EQ(*now.config.bytes(), c.stored);
    EXPECT_EQ(stored_bytes(file), c.stored);
    // The time is compared only for unchanged rows: two real writes can fall within one tick of
    // the file clock, so a differing time could not be demanded of the others.
    if (!changed) {
      EXPECT_EQ(fs::last_write_time(file), before) << "an equal value is not written";
    }
  }
  // The file holds the bytes as base64 text.
  EXPECT_NE(test::read_file(file).find(base::base64::encode("[0.1,1e100,1e21,1e-7,-2.5e-300]")),
            std::string::npos);
}

// After a restart the watch holds the bytes read from the file, in the stored
// form: the same document sent again is no change.
TEST_F(CloudConfigTest, StoredNumbersReadBackAsUpToDate) {
  const fs::path file = dir_ / "device_config.json";
  const std::string stored = R"({"big":1e21,"small":1e-7})";
  test::write_file(file, R"({"schema": {"version": 0}, "config": {"type": "base64", "value": ")" +
                             base::base64::encode(stored) + R"("}})");
  const std::string before = test::read_file(file);
  auto loaded = parse_device_configuration(before);
  ASSERT_TRUE(loaded) << loaded.error().display();
  // Sent before subscribing, so the loaded value counts as already seen and `has_changed` below
  // can only come from the apply.
  config_tx_.send(*loaded);
  auto readers = config_tx_.subscribe();
  const ApplyOutcome got = test::run(apply_device_configuration(
      service(file), nlohmann::json::parse(R"({"small":1e-7,"big":1e21})")));
  EXPECT_TRUE(got.success);
  EXPECT_EQ(got.text, "Configuration is already up to date");
  EXPECT_FALSE(readers.has_changed());
  EXPECT_EQ(test::read_file(file), before);
}

// The parent directory does not exist, so the save must fail, yet the new value is published and
// readers wake. Only the start of the text is compared, as the rest depends on the system's error
// message.
TEST_F(CloudConfigTest, SaveFailureKeepsTheNewValueInMemory) {
  auto svc = service(dir_ / "missing" / "device_config.json");
  auto readers = config_tx_.subscribe();
  const ApplyOutcome got = test::run(apply_device_configuration(svc, nlohmann::json{{"k", 1}}));
  EXPECT_FALSE(got.success);
  EXPECT_TRUE(got.text.starts_with("Error saving device configuration: IO error: ")) << got.text;
  EXPECT_TRUE(readers.has_changed());
  EXPECT_EQ(*config_tx_.borrow().config.bytes(), R"({"k":1})");
}

// The state directory refuses writes, then takes them again: the store's
// path goes through a link to a regular file (refused for root too), then to
// the directory.
TEST_F(CloudConfigTest, AFailedSaveIsRetriedByTheSameConfiguration) {
  const fs::path directory = dir_ / "state";
  const fs::path not_a_directory = dir_ / "regular-file";
  const fs::path link = dir_ / "link";
  fs::create_directory(directory);
  test::write_file(not_a_directory, "");
  const std::string failed = "Error saving device configuration: IO error: ";
  struct Step {
    bool writable;
    const char* document;
    std::string outcome;  // the result text, or the start of a failure's
    bool wakes;           // readers see a change
    std::string stored;   // in the file afterwards
  };
  // Memory and file move apart and meet again. In row two the document equals the one in memory,
  // so nobody wakes, but the save is tried again and fails again. Row three succeeds, still
  // without a wake-up, and only then does row four count as up to date. After the failure with 2
  // the file keeps 1, and 3 then replaces both.
  const std::vector<Step> steps = {
      {false, R"({"k":1})", failed, true, "<none>"},
      {false, R"({"k": 1})", failed, false, "<none>"},
      {true, R"({"k":1})", "Configuration applied successfully", false, R"({"k":1})"},
      {true, R"({"k":1})", "Configuration is already up to date", false, R"({"k":1})"},
      {false, R"({"k":2})", failed, true, R"({"k":1})"},
      {true, R"({"k":3})", "Configuration applied successfully", true, R"({"k":3})"},
      {true, R"({"k":3})", "Configuration is already up to date", false, R"({"k":3})"},
  };
  const auto written_at = [&] {
    std::error_code none;  // no file: the least time
    return fs::last_write_time(directory / "device_config.json", none);
  };
  // The service keeps this one path for the whole row of steps; where it leads is decided by the
  // link at the time of each save.
  auto svc = service(link / "device_config.json");
  auto readers = config_tx_.subscribe();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.document);
    // Removes the link itself, not what it points to, so the saved file survives the switch. On
    // the first step there is nothing to remove, which is no error.
    fs::remove(link);
    fs::create_directory_symlink(step.writable ? directory : not_a_directory, link);
    const auto before = written_at();
    const ApplyOutcome got =
        test::run(apply_device_configuration(svc, nlohmann::json::parse(step.document)));
    EXPECT_EQ(got.success, step.outcome != failed);
    EXPECT_TRUE(got.text.starts_with(step.outcome)) << got.text;
    EXPECT_EQ(readers.has_changed(), step.wakes);
    readers.mark_seen();
    // Memory holds the latest document after each step, whether or not its save worked.
    EXPECT_EQ(*config_tx_.borrow().config.bytes(),
              base::to_compact_json(nlohmann::json::parse(step.document)));
    // Read through the real directory and not the link, so the file can be inspected while the
    // link leads to the regular file.
    EXPECT_EQ(stored_bytes(directory / "device_config.json"), step.stored);
    if (step.outcome == "Configuration is already up to date") {
      EXPECT_EQ(written_at(), before) << "an equal value is not written";
    }
  }
}

// The serial number is deliberately not this device's: the commands are expected to be applied all
// the same.
sdk_mqtt::Command config_command(std::uint64_t id, nlohmann::json value) {
  sdk_mqtt::ConfigUpdateParameters p;
  p.target_device.serial_number = "someone-else";
  p.target_device.new_configuration = std::move(value);
  return sdk_mqtt::Command{
      id, sdk_mqtt::CommandParameters{sdk_mqtt::CommandParameters::CustomConfigurationUpdate{p}}};
}

TEST_F(CloudConfigTest, MessagesAndCommandsAreAppliedCommandsAnswered) {
  const fs::path file = dir_ / "device_config.json";
  // Remembered from the latest commands message before the run starts.
  dispatch_commands(*dispatcher_, {config_command(7, {{"from", "command"}})});
  auto svc = service(file);
  auto link = &link_;
  auto tx = config_tx_;
  auto dispatcher = dispatcher_;
  run_async([svc, link, tx, dispatcher, file]() -> asio::awaitable<void> {
    auto readers = tx.subscribe();
    runtime::TaskSet<std::expected<void, CloudConfigError>> tasks(
        co_await asio::this_coro::executor);
    // The run starts after command 7 was dispatched, so it can learn of it only through the replay
    // a new subscriber receives.
    tasks.spawn(cloud_config_run(svc, runtime::CancellationToken{}));

    // The replayed command: applied, answered.
    auto p = co_await link->next_published();
    EXPECT_EQ(p, test::command_status(7, "success", "Configuration applied successfully"));
    // Read right after the answer arrives: the file must be written before success is reported.
    EXPECT_EQ(stored_bytes(file), R"({"from":"command"})");

    // A configuration message: applied, not answered.
    (void)readers.borrow_and_update();
    sdk_mqtt::CloudMessage message{sdk_mqtt::CloudMessage::Config{{{"from", "message"}}}};
    (void)link->messages.send(std::make_shared<const sdk_mqtt::CloudMessage>(message));
    // Command 7's change was marked as seen above; otherwise this wait would end at once, before
    // the message is applied.
    const bool open = co_await readers.changed();
    EXPECT_TRUE(open);
    EXPECT_EQ(*tx.borrow().config.bytes(), R"({"from":"message"})");

    // A command carrying the same configuration: up to date, still answered.
    dispatch_commands(*dispatcher, {config_command(8, {{"from", "message"}})});
    // Were the configuration message answered too, its answer would turn up here in place of the
    // one for command 8.
    p = co_await link->next_published();
    EXPECT_EQ(p, test::command_status(8, "success", "Configuration is already up to date"));

    // A command whose save fails: answered with the failure.
    fs::remove(file);
    // A file cannot take the place of a directory, so the save fails whatever rights the test runs
    // with.
    fs::create_directory(file);  // a directory where the file belongs
    dispatch_commands(*dispatcher, {config_command(9, {{"from", "failing"}})});
    p = co_await link->next_published();
    EXPECT_EQ(p.topic, "registries/3/devices/abc/commands/9");
    EXPECT_TRUE(p.payload.starts_with(
        R"({"status":"failure","message":"Error saving device configuration: IO error: )"))
        << p.payload;
    EXPECT_TRUE(link->take_published().empty());
    // The first run must be gone before the next starts, or two of them would answer the same
    // commands.
    co_await test::stop_all(tasks);

    // The next client's run replays command 9 once the file can be written:
    // the configuration the file lacks is saved, not found up to date.
    fs::remove(file);
    tasks.spawn(cloud_config_run(svc, runtime::CancellationToken{}));
    // Only command 9 is replayed, because the dispatcher remembers just the latest commands
    // message; 7 and 8 were in earlier ones.
    p = co_await link->next_published();
    EXPECT_EQ(p, test::command_status(9, "success", "Configuration applied successfully"));
    EXPECT_EQ(stored_bytes(file), R"({"from":"failing"})");
    co_await test::stop_all(tasks);
  });
}

}  // namespace
}  // namespace corvanta::daemon
