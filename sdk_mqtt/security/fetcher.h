// Where the device's private key comes from when a token is signed.
#pragma once

#include <expected>
#include <string>

#include "base/io_error.h"
#include "runtime/asio.h"

namespace corvanta::sdk_mqtt {

class KeyFetcher {
 public:
  virtual ~KeyFetcher() = default;
  // The complete private key file. The bytes are a secret: never log them.
  virtual asio::awaitable<std::expected<std::string, base::IoError>> fetch() const = 0;
};

// Reads the key file anew on every fetch, so a replaced key takes effect with
// the next token.
class FileKeyFetcher final : public KeyFetcher {
 public:
  explicit FileKeyFetcher(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  asio::awaitable<std::expected<std::string, base::IoError>> fetch() const override;

 private:
  std::string path_;
};

}  // namespace corvanta::sdk_mqtt
