// The typed file store: one file path, one value type, one format (the
// type's StoreFormat). Loads read the whole file; saves serialise in memory
// first and then replace the file atomically, running to their end even when
// the calling task is cancelled meanwhile. Loads and saves both remove the
// temporary files that a save killed midway left beside the file.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <utility>

#include "base/io_error.h"
#include "base/one_of.h"
#include "runtime/asio.h"
#include "src/utils/store_format.h"

namespace corvanta::daemon {

// The format's reader or writer failed.
using SerializeError = base::Wraps<FormatError, "SerializeError", "Error serializing: ">;
using DeserializeError = base::Wraps<FormatError, "DeserializeError", "Error deserializing: ">;
using SerializerError = base::OneOf<SerializeError, DeserializeError>;

// The file could not be read or written.
using StoreIoError = base::Wraps<base::IoError, "IOError", "IO error: ">;
using StoreSerializerError = base::Wraps<SerializerError, "SerializerError", "Serializer error: ">;
using StoreError = base::OneOf<StoreIoError, StoreSerializerError>;

// The inner error of each case, none for the other.
inline const base::IoError* io_error_of(const StoreError& e) {
  const auto* io = e.get_if<StoreIoError>();
  return io ? &io->error : nullptr;
}
inline const SerializerError* serializer_error_of(const StoreError& e) {
  const auto* s = e.get_if<StoreSerializerError>();
  return s ? &s->error : nullptr;
}

template <class T>
class Store {
 public:
  explicit Store(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

namespace store_detail {

// The file's bytes as text (invalid UTF-8 replaced), read on the blocking pool.
asio::awaitable<std::expected<std::string, StoreError>> read_text(std::filesystem::path path);
// Replaces the file with `text`; runs to its end once started.
asio::awaitable<std::expected<void, StoreError>> write_text(std::filesystem::path path,
                                                            std::string text);
asio::awaitable<std::expected<void, StoreError>> remove_file(std::filesystem::path path);
// The ERROR line of a load that fell back to the default.
void log_load_failure(const std::filesystem::path& path, const SerializerError& e);

template <class T>
asio::awaitable<std::expected<T, StoreError>> load(std::filesystem::path path) {
  auto text = co_await read_text(std::move(path));
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto value = StoreFormat<T>::parse(*text);
  if (!value)
    co_return std::unexpected(StoreSerializerError{DeserializeError{std::move(value.error())}});
  co_return std::move(*value);
}

template <class T>
asio::awaitable<std::expected<void, StoreError>> save(
    std::filesystem::path path, std::expected<std::string, FormatError> text) {
  if (!text)
    co_return std::unexpected(StoreSerializerError{SerializeError{std::move(text.error())}});
  co_return co_await write_text(std::move(path), std::move(*text));
}

template <class T>
asio::awaitable<T> load_or_default(std::filesystem::path path) {
  auto value = co_await load<T>(path);
  if (value) co_return std::move(*value);
  // A missing or unreadable file is the ordinary first start: no line.
  if (const SerializerError* e = serializer_error_of(value.error())) log_load_failure(path, *e);
  co_return StoreFormat<T>::default_value();
}

}  // namespace store_detail

// The operations copy what they need when called (the path, the serialised
// text), so the store and the value may go away before the operation ends.

template <class T>
asio::awaitable<std::expected<T, StoreError>> store_load(const Store<T>& store) {
  return store_detail::load<T>(store.path());
}

// Serialises `value` right away; a serialisation failure writes nothing.
template <class T>
asio::awaitable<std::expected<void, StoreError>> store_save(const Store<T>& store, const T& value) {
  return store_detail::save<T>(store.path(), StoreFormat<T>::serialize(value));
}

template <class T>
asio::awaitable<std::expected<void, StoreError>> store_delete(const Store<T>& store) {
  return store_detail::remove_file(store.path());
}

// The value read, or the type's default (logged at ERROR when the file exists
// but does not parse).
template <class T>
asio::awaitable<T> store_load_or_default(const Store<T>& store) {
  return store_detail::load_or_default<T>(store.path());
}

}  // namespace corvanta::daemon
