#include "src/utils/store.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/log.h"
#include "src/app_core/config/app_config.h"
#include "src/utils/atomic_file.h"

namespace corvanta::daemon {

// A small stored type whose reader and writer can be made to fail.
struct Note {
  std::string text;
  friend bool operator==(const Note&, const Note&) = default;
};

template <>
struct StoreFormat<Note> {
  static std::expected<Note, FormatError> parse(std::string_view text) {
    if (!text.starts_with("note:")) return std::unexpected(FormatError{"not a note", "NotANote"});
    return Note{std::string(text.substr(5))};
  }
  static std::expected<std::string, FormatError> serialize(const Note& n) {
    if (n.text.find('\n') != std::string::npos)
      return std::unexpected(FormatError{"line break in note", "LineBreak"});
    return "note:" + n.text;
  }
  static Note default_value() { return Note{"default"}; }
};

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "corvanta_edge_daemon::utils::store";

// Runs one store operation to its end on a fresh io_context.
template <class T>
T run(asio::awaitable<T> op, asio::cancellation_signal* cancel = nullptr) {
  asio::io_context io;
  std::optional<T> result;
  std::exception_ptr failure;
  auto done = [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) result.emplace(std::move(v));
  };
  if (cancel) {
    asio::co_spawn(io, std::move(op), asio::bind_cancellation_slot(cancel->slot(), done));
    asio::post(io, [cancel] { cancel->emit(asio::cancellation_type::all); });
  } else {
    asio::co_spawn(io, std::move(op), done);
  }
  io.run_for(std::chrono::seconds(60));
  EXPECT_TRUE(io.stopped()) << "the operation did not finish";
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class StoreTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/store_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  // Names in the directory, to see that nothing else was left there.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

TEST_F(StoreTest, MissingFileIsAnIoErrorAndSilentlyTheDefault) {
  const Store<Note> store(dir_ / "note.txt");
  auto r = run(store_load(store));
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().is_io());
  EXPECT_TRUE(r.error().io_error()->is_not_found());
  EXPECT_EQ(r.error().display(), "IO error: No such file or directory (os error 2)");
  EXPECT_EQ(debug(r.error()),
            "IOError(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })");

  base::log::Capture capture;
  EXPECT_EQ(run(store_load_or_default(store)), Note{"default"});
  EXPECT_TRUE(capture.messages().empty());
}

TEST_F(StoreTest, DirectoryAtThePathIsAnIoErrorAndSilentlyTheDefault) {
  fs::create_directory(dir_ / "note.txt");
  const Store<Note> store(dir_ / "note.txt");
  auto r = run(store_load(store));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_io());
  base::log::Capture capture;
  EXPECT_EQ(run(store_load_or_default(store)), Note{"default"});
  EXPECT_TRUE(capture.messages().empty());
}

TEST_F(StoreTest, UnparsableFileIsLoggedOnceAndLeftAlone) {
  put(dir_ / "note.txt", "garbage");
  const Store<Note> store(dir_ / "note.txt");
  auto r = run(store_load(store));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Serializer error: Error deserializing: not a note");
  EXPECT_EQ(debug(r.error()), "SerializerError(DeserializeError(NotANote))");

  base::log::Capture capture;
  EXPECT_EQ(run(store_load_or_default(store)), Note{"default"});
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, base::log::Level::Error);
  EXPECT_EQ(records[0].target, kTarget);
  EXPECT_EQ(records[0].message, "Error loading '" + (dir_ / "note.txt").string() +
                                    "': Error deserializing: not a note\nLoading default value.");
  EXPECT_EQ(slurp(dir_ / "note.txt"), "garbage");
}

TEST_F(StoreTest, UnparsableConfigurationLogsTheRenderedReadingError) {
  const std::string text = "[heartbeat]\nenabled = true\ninterval_min = 0\n";
  put(dir_ / "config.toml", text);
  base::log::Capture capture;
  EXPECT_EQ(run(store_load_or_default(Store<AppConfig>(dir_ / "config.toml"))), AppConfig{});
  const auto messages = capture.messages(kTarget);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "Error loading '" + (dir_ / "config.toml").string() +
                             "': Error deserializing: " + load_app_config(text).error().text +
                             "\nLoading default value.");
  EXPECT_NE(messages[0].find("3 | interval_min = 0\n"), std::string::npos);
}

TEST_F(StoreTest, ConfigurationRoundTripsThroughTheStore) {
  const Store<AppConfig> store(dir_ / "config.toml");
  put(store.path(), "");
  EXPECT_EQ(run(store_load(store)).value(), AppConfig{});
  AppConfig c;
  c.pfwd.enabled = true;
  c.state_dir = "/var/lib/corvanta";
  ASSERT_TRUE(run(store_save(store, c)).has_value());
  EXPECT_EQ(run(store_load(store)).value(), c);
}

TEST_F(StoreTest, InvalidUtf8IsReplacedNotRefused) {
  put(dir_ / "note.txt", "note:a\xFF\xC3z");
  EXPECT_EQ(run(store_load(Store<Note>(dir_ / "note.txt"))).value(),
            Note{"a\xEF\xBF\xBD\xEF\xBF\xBDz"});
}

TEST_F(StoreTest, SavingOverALongerFileLeavesNoRemains) {
  put(dir_ / "note.txt", std::string(4096, 'x'));
  const Store<Note> store(dir_ / "note.txt");
  ASSERT_TRUE(run(store_save(store, Note{"short"})).has_value());
  EXPECT_EQ(slurp(store.path()), "note:short");
  ASSERT_TRUE(run(store_save(store, Note{"short"})).has_value());
  EXPECT_EQ(slurp(store.path()), "note:short");
  EXPECT_EQ(entries(), std::vector<std::string>{"note.txt"});
}

TEST_F(StoreTest, SavingIntoAMissingDirectoryCreatesNothing) {
  auto r = run(store_save(Store<Note>(dir_ / "missing" / "note.txt"), Note{"x"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().io_error()->is_not_found());
  EXPECT_TRUE(r.error().display().starts_with("IO error: No such file or directory"));
  EXPECT_TRUE(entries().empty());
}

TEST_F(StoreTest, SerialisationFailureWritesNothing) {
  put(dir_ / "note.txt", "note:old");
  auto r = run(store_save(Store<Note>(dir_ / "note.txt"), Note{"two\nlines"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Serializer error: Error serializing: line break in note");
  EXPECT_EQ(debug(r.error()), "SerializerError(SerializeError(LineBreak))");
  EXPECT_EQ(slurp(dir_ / "note.txt"), "note:old");
  EXPECT_EQ(entries(), std::vector<std::string>{"note.txt"});
}

TEST_F(StoreTest, DeleteRemovesTheFileAndReportsAMissingOne) {
  const Store<Note> store(dir_ / "note.txt");
  put(store.path(), "note:x");
  ASSERT_TRUE(run(store_delete(store)).has_value());
  EXPECT_FALSE(fs::exists(store.path()));
  auto r = run(store_delete(store));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().io_error()->is_not_found());
}

TEST_F(StoreTest, OperationsOutliveTheirStoreAndValue) {
  auto op = [&] {
    const Store<Note> store(dir_ / "note.txt");
    const Note note{"kept"};
    return store_save(store, note);
  }();
  ASSERT_TRUE(run(std::move(op)).has_value());
  EXPECT_EQ(slurp(dir_ / "note.txt"), "note:kept");
}

// ---------------------------------------------------------------------------
// The atomic replacement behind store_save.

TEST_F(StoreTest, SaveKeepsPermissionBitsAndOwner) {
  const fs::path p = dir_ / "note.txt";
  put(p, "note:old");
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(p.c_str(), 4321, 4322), 0);
  }
  ASSERT_TRUE(run(store_save(Store<Note>(p), Note{"new"})).has_value());
  EXPECT_EQ(slurp(p), "note:new");
  EXPECT_EQ(mode_of(p), 0640u);
  if (root) {
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
}

TEST_F(StoreTest, SaveThroughASymlinkReplacesItsTarget) {
  fs::create_directory(dir_ / "real");
  put(dir_ / "real" / "note.txt", "note:old");
  fs::create_symlink("real/note.txt", dir_ / "link.txt");
  ASSERT_TRUE(run(store_save(Store<Note>(dir_ / "link.txt"), Note{"new"})).has_value());
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.txt"));
  EXPECT_EQ(slurp(dir_ / "real" / "note.txt"), "note:new");
  EXPECT_EQ(entries(), (std::vector<std::string>{"link.txt", "real"}));
  std::vector<std::string> real;
  for (const auto& e : fs::directory_iterator(dir_ / "real")) real.push_back(e.path().filename());
  EXPECT_EQ(real, std::vector<std::string>{"note.txt"});
}

TEST_F(StoreTest, FailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  // A file size limit makes the write itself fail, whoever runs the test.
  put(dir_ / "note.txt", "note:old");
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = run(store_save(Store<Note>(dir_ / "note.txt"), Note{std::string(8192, 'y')}));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().display().starts_with("IO error: File too large")) << r.error().display();
  EXPECT_EQ(slurp(dir_ / "note.txt"), "note:old");
  EXPECT_EQ(entries(), std::vector<std::string>{"note.txt"});
}

TEST_F(StoreTest, WhatMayNotBeWrittenIsRefusedAndKept) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  struct Case {
    std::string name;
    fs::perms dir;
    fs::perms file;
  };
  const auto rw = fs::perms::owner_read | fs::perms::owner_write;
  const Case cases[] = {
      // The replacement needs the directory; the file must be writable as before.
      {"ReadOnlyDirectory", fs::perms::owner_read | fs::perms::owner_exec, rw},
      {"ReadOnlyFile", fs::perms::owner_all, fs::perms::owner_read},
  };
  for (const auto& c : cases) {
    const fs::path p = dir_ / "note.txt";
    put(p, "note:old");
    fs::permissions(p, c.file);
    fs::permissions(dir_, c.dir);
    auto r = run(store_save(Store<Note>(p), Note{"new"}));
    fs::permissions(dir_, fs::perms::owner_all);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().display().starts_with("IO error: Permission denied")) << c.name;
    EXPECT_EQ(slurp(p), "note:old") << c.name;
    EXPECT_EQ(entries(), std::vector<std::string>{"note.txt"}) << c.name;
    fs::permissions(p, rw);
  }
}

TEST_F(StoreTest, ForcedModeHoldsWhateverTheUmask) {
  struct Case {
    mode_t umask;
    bool existing;
  };
  for (const Case c : {Case{0, false}, Case{0, true}, Case{077, false}, Case{022, true}}) {
    const fs::path p = dir_ / "key.pem";
    fs::remove(p);
    if (c.existing) {
      put(p, "old");
      ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
    }
    const mode_t saved = ::umask(c.umask);
    auto r = write_file_atomic(p, "secret", {.mode = 0600});
    ::umask(saved);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(mode_of(p), 0600u) << "umask " << c.umask << " existing " << c.existing;
    EXPECT_EQ(slurp(p), "secret");
  }
}

TEST_F(StoreTest, NewFileGetsTheUsualModeUnderTheUmask) {
  const mode_t saved = ::umask(027);
  auto r = run(store_save(Store<Note>(dir_ / "note.txt"), Note{"x"}));
  ::umask(saved);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(mode_of(dir_ / "note.txt"), 0640u);
}

TEST_F(StoreTest, CancelledSaveStillCompletes) {
  const fs::path p = dir_ / "note.txt";
  put(p, "note:old");
  const Note big{std::string(16 << 20, 'z')};
  asio::cancellation_signal cancel;
  try {
    auto r = run(store_save(Store<Note>(p), big), &cancel);
    EXPECT_TRUE(r.has_value());
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  // Once the task is gone the whole new file is in place and nothing else.
  EXPECT_EQ(fs::file_size(p), big.text.size() + 5);
  EXPECT_EQ(entries(), std::vector<std::string>{"note.txt"});
}

}  // namespace
}  // namespace corvanta::daemon
