#include "src/services/cloud_config.h"

#include <optional>

#include "base/json_writer.h"
#include "base/log.h"
#include "sdk_mqtt/client.h"
#include "src/services/command_status.h"

namespace corvanta::daemon {
namespace {

using base::log::Field;
using base::log::Level;
using base::log::Span;
using base::log::Spans;
using MessageResult = std::expected<sdk_mqtt::SharedCloudMessage, runtime::broadcast::RecvError>;

constexpr const char* kUpToDate = "Configuration is already up to date";
constexpr const char* kApplied = "Configuration applied successfully";

// The two waits of the loop keep what they received in their own slot, so
// that an item taken by the loser of the race is handled, not lost.
asio::awaitable<void> next_message(runtime::broadcast::Receiver<sdk_mqtt::SharedCloudMessage>& rx,
                                   std::optional<MessageResult>& slot) {
  slot.emplace(co_await rx.recv());
}

asio::awaitable<void> next_command(CommandStream<ConfigUpdateCommand>& commands,
                                   std::optional<std::optional<ConfigUpdateCommand>>& slot) {
  slot.emplace(co_await commands.next());
}

void log_outcome(const Spans& spans, const ApplyOutcome& outcome) {
  if (outcome.success)
    base::log::debug(spans, kCloudConfigTarget, "{}", outcome.text);
  else
    base::log::error(spans, kCloudConfigTarget, "{}", outcome.text);
}

asio::awaitable<void> handle_message(const CloudConfigInputs& service, MessageResult message) {
  const Spans spans{Span{"cloud_config_message", Level::Info, {}}};
  if (!message) {
    base::log::error(spans, kCloudConfigTarget, "Error while waiting for message: {}",
                     message.error());
    co_return;
  }
  const auto* config = (*message)->get_if<sdk_mqtt::CloudMessage::Config>();
  if (!config) co_return;
  ApplyOutcome outcome = co_await apply_device_configuration(service, config->value);
  log_outcome(spans, outcome);
}

asio::awaitable<void> handle_command(const CloudConfigInputs& service,
                                     ConfigUpdateCommand command) {
  const Spans spans{Span{
      "cloud_config_command", Level::Info, {Field{"cmd_id", std::to_string(command.command_id)}}}};
  ApplyOutcome outcome = co_await apply_device_configuration(
      service, std::move(command.parameters.target_device.new_configuration));
  log_outcome(spans, outcome);
  const auto status =
      outcome.success ? sdk_mqtt::CommandStatus::Success : sdk_mqtt::CommandStatus::Failure;
  co_await publish_config_status(service, command.command_id, status, std::move(outcome.text));
}

}  // namespace

asio::awaitable<ApplyOutcome> apply_device_configuration(const CloudConfigInputs& service,
                                                         nlohmann::json value) {
  // The one compact form (shortest numbers that read back), so that what is
  // stored and served compares equal to the same document sent again.
  std::string bytes = base::to_compact_json(value);

  // Compared and replaced under the watch's own lock: readers wake only for a
  // real change, and the copy saved is the value they see. While the file may
  // lack the value in memory, the same value is saved again (without waking
  // anyone: for readers nothing changed), or a failed save would last until a
  // different configuration came.
  std::optional<DeviceConfiguration> to_save;
  service.device_config.send_if_modified([&](DeviceConfiguration& current) {
    const std::string* held = current.config.bytes();
    const bool same = held && *held == bytes;
    if (same && !service.unsaved->load()) return false;
    if (!same) current.config = Config::base64(std::move(bytes));
    to_save = current;
    service.unsaved->store(true);
    return !same;
  });
  if (!to_save) co_return ApplyOutcome{true, kUpToDate};

  auto saved = co_await store_save(service.store, *to_save);
  if (!saved)
    co_return ApplyOutcome{
        false, fmt::format("Error saving device configuration: {}", saved.error().display())};
  service.unsaved->store(false);
  co_return ApplyOutcome{true, kApplied};
}

asio::awaitable<void> publish_config_status(const CloudConfigInputs& service,
                                            std::uint64_t command_id,
                                            sdk_mqtt::CommandStatus status, std::string message) {
  co_await publish_status_or_log(service.client, kCloudConfigTarget, command_id, status,
                                 std::move(message));
}

namespace {

asio::awaitable<std::expected<void, CloudConfigError>> serve(CloudConfigInputs service) {
  auto messages = sdk_mqtt::subscribe_messages(*service.client);
  auto commands = subscribe_config_updates(*service.dispatcher);
  bool commands_open = true;
  for (;;) {
    std::optional<MessageResult> message;
    std::optional<std::optional<ConfigUpdateCommand>> command;
    if (commands_open) {
      auto a = next_message(messages, message);
      auto b = next_command(commands, command);
      co_await runtime::race(std::move(a), std::move(b));
    } else {
      co_await next_message(messages, message);
    }
    if (message) co_await handle_message(service, std::move(*message));
    if (command) {
      if (!*command) {
        commands_open = false;  // the dispatcher is gone: messages only
        continue;
      }
      co_await handle_command(service, std::move(**command));
    }
  }
}

}  // namespace

asio::awaitable<std::expected<void, CloudConfigError>> cloud_config_run(
    CloudConfigInputs inputs, runtime::CancellationToken token) {
  co_return co_await runtime::run_until_cancelled(token, serve(std::move(inputs)));
}

}  // namespace corvanta::daemon
