/*
 * Tests how a typed value is loaded from, saved to and deleted from a single file, and how that
 * file is replaced. The early tests use Note, whose parsing and serialising can be made to fail,
 * and drive the coroutines through run on a private io_context. Later ones check modes, owners,
 * links, inode numbers and leftover files, partly by calling write_file_atomic in a forked child
 * that has changed its user or mount namespace. Each test gets its own directory under /tmp, and
 * entries shows whether a save left anything beside the file.
 */
#include "src/utils/store.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "base/log.h"
#include "src/app_core/config/app_config.h"
#include "src/utils/atomic_file.h"
#include "tests/unit/log_capture.h"
#include "tests/unit/test_support.h"

namespace corvanta::daemon {

// A small stored type whose reader and writer can be made to fail.
struct Note {
  std::string text;
  friend bool operator==(const Note&, const Note&) = default;
};

// The prefix makes both failures easy to provoke: "garbage" does not parse, and a text with a line
// break does not serialise. On success "note:old" becomes Note{"old"}, since the five bytes of
// "note:" are cut off. The first string of a FormatError is what display() shows, the second is
// what debug() shows.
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
// The log target that load failures must carry. It is a fixed string of its own and does not
// follow the C++ namespace of this code.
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
    // Posted and not emitted directly, so that the signal is raised from inside run_for, after the
    // slot has been bound and the operation spawned.
    asio::post(io, [cancel] { cancel->emit(asio::cancellation_type::all); });
  } else {
    asio::co_spawn(io, std::move(op), done);
  }
  // run_for returns early when no work is left, which marks the context as stopped. After a
  // timeout it is not stopped, and that is how the next line tells the two endings apart.
  io.run_for(std::chrono::seconds(60));
  EXPECT_TRUE(io.stopped()) << "the operation did not finish";
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

using test::mode_of;
using test::read_file;
using test::write_file;

// Follows symlinks, as stat does. On failure the test is marked as failed but goes on with a
// zeroed structure.
struct stat status_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

constexpr uid_t kNobody = 65534;
// This code and the next travel through a child's exit status together with errno values. They lie
// above the errno numbers Linux uses and below 255, which in_child keeps for itself.
constexpr int kNoUser = 253;
constexpr int kNoMount = 254;

// Runs `body` in a child process (another user, another mount namespace)
// and returns its result (an errno value, 0 for success) or 255 when the
// child did not end by itself within a minute.
template <class F>
int in_child(F body) {
  const pid_t pid = ::fork();
  // _exit ends the child without running the exit handlers or flushing the stream buffers it
  // inherited from the test process, so nothing is printed or cleaned up twice.
  if (pid == 0) ::_exit(body());
  if (pid < 0) return 255;
  // A pidfd becomes readable when its process ends, so poll can wait for the child with a time
  // limit, which waitpid cannot. If the 60,000 ms pass first, the child is killed and the waitpid
  // below collects it.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd end{pidfd, POLLIN, 0};
    if (::poll(&end, 1, 60'000) != 1) ::kill(pid, SIGKILL);
    ::close(pidfd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal, such as the SIGKILL above, has no exit status and is reported as
  // 255.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// The order matters: setuid comes last because once root is given up the process may no longer
// change its groups. Without the setgroups call the child would keep root's supplementary groups,
// and permission checks could pass through them.
bool become(uid_t uid) {
  return ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0;
}

// In a private mount namespace of the calling process: `file` becomes a mount
// point of its own, as a container's bind-mounted configuration file is.
bool bind_mount_on_itself(const fs::path& file) {
  // The new namespace has to exist before anything is mounted, and its mounts are made private
  // before the bind mount, because a shared mount would pass the new one on to the namespace of
  // the test process. && stops at the first step that fails.
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount(file.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

class StoreTest : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array is needed because mkdtemp replaces the X characters in place. The directory
    // it makes has mode 0700, so tests that switch users must widen it first.
    char tmpl[] = "/tmp/store_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // Gives the owner full access to the directory again before removing it. Both calls take an
    // error code, so a failure here does not throw out of the teardown.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  // Names in the directory, to see that nothing else was left there.
  std::vector<std::string> entries() const {
    // Names beginning with a dot are included, which is what makes a forgotten temporary file
    // visible. Directory order is unspecified, so the names are sorted before they are compared.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

// A missing file is an error for store_load but an ordinary case for store_load_or_default, which
// gives the default without logging. The display and debug texts are both compared in full, so a
// change of wording fails here.
TEST_F(StoreTest, MissingFileIsAnIoErrorAndSilentlyTheDefault) {
  const Store<Note> store(dir_ / "note.txt");
  auto r = run(store_load(store));
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().is<StoreIoError>());
  EXPECT_TRUE(io_error_of(r.error())->is_not_found());
  EXPECT_EQ(r.error().display(), "IO error: No such file or directory (os error 2)");
  EXPECT_EQ(debug(r.error()),
            "IOError(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })");

  test::LogCapture capture;
  EXPECT_EQ(run(store_load_or_default(store)), Note{"default"});
  EXPECT_TRUE(capture.messages().empty());
}

// Pins that a path which exists but cannot be read as a file counts as an I/O error, not as a
// parse error, and so stays out of the log like a missing file. Which errno it carries is left
// open.
TEST_F(StoreTest, DirectoryAtThePathIsAnIoErrorAndSilentlyTheDefault) {
  fs::create_directory(dir_ / "note.txt");
  const Store<Note> store(dir_ / "note.txt");
  auto r = run(store_load(store));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<StoreIoError>());
  test::LogCapture capture;
  EXPECT_EQ(run(store_load_or_default(store)), Note{"default"});
  EXPECT_TRUE(capture.messages().empty());
}

// Unlike an I/O error, bad content is logged when the default is used in its place. The file must
// keep its bytes: falling back does not write the default over what the user had.
TEST_F(StoreTest, UnparsableFileIsLoggedOnceAndLeftAlone) {
  write_file(dir_ / "note.txt", "garbage");
  const Store<Note> store(dir_ / "note.txt");
  auto r = run(store_load(store));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Serializer error: Error deserializing: not a note");
  EXPECT_EQ(debug(r.error()), "SerializerError(DeserializeError(NotANote))");

  test::LogCapture capture;
  EXPECT_EQ(run(store_load_or_default(store)), Note{"default"});
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, base::log::Level::Error);
  EXPECT_EQ(records[0].target, kTarget);
  // The logged text starts at "Error deserializing" and lacks the "Serializer error: " prefix that
  // display() puts before the same error.
  EXPECT_EQ(records[0].message, "Error loading '" + (dir_ / "note.txt").string() +
                                    "': Error deserializing: not a note\nLoading default value.");
  EXPECT_EQ(read_file(dir_ / "note.txt"), "garbage");
}

// The expected message is built from the error load_app_config gives for the same text, so this
// test pins how the store passes the error on and not its full wording.
TEST_F(StoreTest, UnparsableConfigurationLogsTheRenderedReadingError) {
  const std::string text = "[heartbeat]\nenabled = true\ninterval_min = 0\n";
  write_file(dir_ / "config.toml", text);
  test::LogCapture capture;
  EXPECT_EQ(run(store_load_or_default(Store<AppConfig>(dir_ / "config.toml"))), AppConfig{});
  const auto messages = capture.messages(kTarget);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "Error loading '" + (dir_ / "config.toml").string() +
                             "': Error deserializing: " + load_app_config(text).error().text +
                             "\nLoading default value.");
  // The offending setting stands on the third line of the text, after the table header and
  // `enabled`, so the rendered excerpt must carry the number 3.
  EXPECT_NE(messages[0].find("3 | interval_min = 0\n"), std::string::npos);
}

TEST_F(StoreTest, ConfigurationRoundTripsThroughTheStore) {
  const Store<AppConfig> store(dir_ / "config.toml");
  // An empty file is a valid configuration equal to the default one, so no setting is mandatory.
  write_file(store.path(), "");
  EXPECT_EQ(run(store_load(store)).value(), AppConfig{});
  AppConfig c;
  // Values that are meant to differ from the default, since a save that dropped them would
  // otherwise go unnoticed.
  c.pfwd.enabled = true;
  c.state_dir = "/var/lib/corvanta";
  ASSERT_TRUE(run(store_save(store, c)).has_value());
  EXPECT_EQ(run(store_load(store)).value(), c);
}

// 0xFF can never occur in UTF-8, and 0xC3 opens a two-byte sequence that "z" does not continue.
// Each of the two bytes becomes one U+FFFD (EF BF BD), while the "z" after them survives.
TEST_F(StoreTest, InvalidUtf8IsReplacedNotRefused) {
  write_file(dir_ / "note.txt", "note:a\xFF\xC3z");
  EXPECT_EQ(run(store_load(Store<Note>(dir_ / "note.txt"))).value(),
            Note{"a\xEF\xBF\xBD\xEF\xBF\xBDz"});
}

TEST_F(StoreTest, SavingOverALongerFileLeavesNoRemains) {
  // 4096 bytes shrink to the ten of "note:short", so an overwrite without truncation would leave a
  // tail of x. The old content is not a valid note either, which shows that a save does not depend
  // on parsing it.
  write_file(dir_ / "note.txt", std::string(4096, 'x'));
  const Store<Note> store(dir_ / "note.txt");
  ASSERT_TRUE(run(store_save(store, Note{"short"})).has_value());
  EXPECT_EQ(read_file(store.path()), "note:short");
  ASSERT_TRUE(run(store_save(store, Note{"short"})).has_value());
  EXPECT_EQ(read_file(store.path()), "note:short");
  EXPECT_EQ(entries(), std::vector<std::string>{"note.txt"});
}

// A save does not create parent directories. The error is the plain not-found one, and the test
// directory stays empty.
TEST_F(StoreTest, SavingIntoAMissingDirectoryCreatesNothing) {
  auto r = run(store_save(Store<Note>(dir_ / "missing" / "note.txt"), Note{"x"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(io_error_of(r.error())->is_not_found());
  EXPECT_TRUE(r.error().display().starts_with("IO error: No such file or directory"));
  EXPECT_TRUE(entries().empty());
}

// The value is turned into text before the file is touched, so a value that cannot be serialised
// costs neither the old content nor leaves a temporary file.
TEST_F(StoreTest, SerialisationFailureWritesNothing) {
  write_file(dir_ / "note.txt", "note:old");
  auto r = run(store_save(Store<Note>(dir_ / "note.txt"), Note{"two\nlines"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Serializer error: Error serializing: line break in note");
  EXPECT_EQ(debug(r.error()), "SerializerError(SerializeError(LineBreak))");
  EXPECT_EQ(read_file(dir_ / "note.txt"), "note:old");
  EXPECT_EQ(entries(), std::vector<std::string>{"note.txt"});
}

// The second delete is an error, not a silent success, so a caller that does not mind a missing
// file has to check is_not_found itself.
TEST_F(StoreTest, DeleteRemovesTheFileAndReportsAMissingOne) {
  const Store<Note> store(dir_ / "note.txt");
  write_file(store.path(), "note:x");
  ASSERT_TRUE(run(store_delete(store)).has_value());
  EXPECT_FALSE(fs::exists(store.path()));
  auto r = run(store_delete(store));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(io_error_of(r.error())->is_not_found());
}

TEST_F(StoreTest, OperationsOutliveTheirStoreAndValue) {
  // An awaitable does not start until it is spawned, and by then `store` and `note` are destroyed.
  // store_save must therefore hold its own copies: a coroutine keeping references to its arguments
  // would read dead objects here.
  auto op = [&] {
    const Store<Note> store(dir_ / "note.txt");
    const Note note{"kept"};
    return store_save(store, note);
  }();
  ASSERT_TRUE(run(std::move(op)).has_value());
  EXPECT_EQ(read_file(dir_ / "note.txt"), "note:kept");
}

// ---------------------------------------------------------------------------
// The atomic replacement behind store_save.

TEST_F(StoreTest, SaveKeepsPermissionBitsAndOwner) {
  const fs::path p = dir_ / "note.txt";
  write_file(p, "note:old");
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  // Giving a file to another user takes root, so ownership is checked just in that case. Owner and
  // group get different numbers, so that mixing them up would show.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(p.c_str(), 4321, 4322), 0);
  }
  ASSERT_TRUE(run(store_save(Store<Note>(p), Note{"new"})).has_value());
  EXPECT_EQ(read_file(p), "note:new");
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
  write_file(dir_ / "real" / "note.txt", "note:old");
  // The link text is relative and is resolved from the directory of the link, not from the working
  // directory of the test.
  fs::create_symlink("real/note.txt", dir_ / "link.txt");
  ASSERT_TRUE(run(store_save(Store<Note>(dir_ / "link.txt"), Note{"new"})).has_value());
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.txt"));
  EXPECT_EQ(read_file(dir_ / "real" / "note.txt"), "note:new");
  EXPECT_EQ(entries(), (std::vector<std::string>{"link.txt", "real"}));
  // A temporary file might be left beside the link or beside its target, so both directories are
  // listed.
  std::vector<std::string> real;
  for (const auto& e : fs::directory_iterator(dir_ / "real")) real.push_back(e.path().filename());
  EXPECT_EQ(real, std::vector<std::string>{"note.txt"});
}

TEST_F(StoreTest, FailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  // A file size limit makes the write itself fail, whoever runs the test.
  write_file(dir_ / "note.txt", "note:old");
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going over the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write fails with EFBIG instead, and the save has to handle that.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Lowers just the soft limit. The hard limit stays as it was, so an unprivileged process can
  // raise the soft one again.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // 8192 characters and the prefix make 8197 bytes, well past the limit of 1024. The limit and the
  // handler are restored directly after the save, before an assertion can leave the function.
  auto r = run(store_save(Store<Note>(dir_ / "note.txt"), Note{std::string(8192, 'y')}));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().display().starts_with("IO error: File too large")) << r.error().display();
  EXPECT_EQ(read_file(dir_ / "note.txt"), "note:old");
  EXPECT_EQ(entries(), std::vector<std::string>{"note.txt"});
}

// Where a file is saved decides how: replaced through a temporary file, written
// over in place where a rename would lose its identity or cannot replace it,
// or refused when the file itself may not be written. Rows for an
// unprivileged user run as `nobody` when the test runs as root.
TEST_F(StoreTest, SaveKeepsTheFilesIdentityOrRefuses) {
  // Told apart by the inode after the save: Replaced has a new one, InPlace keeps the old one, and
  // Refused means EACCES with the old content intact.
  enum class Outcome { Replaced, InPlace, Refused };
  // Unprivileged rows run as they are for an ordinary user and in a child as kNobody for root,
  // whom mode bits would not stop. OtherUserOnly and OwnMountOnly rows need root and are left out
  // without it. OwnMountOnly keeps root's uid and changes just the mount namespace.
  enum class Runs { Here, Unprivileged, OtherUserOnly, OwnMountOnly };
  struct Case {
    std::string name;
    Runs runs;
    // Prepares the row's directory and its note.txt for a save by `uid`.
    std::function<void(const fs::path& dir, const fs::path& file, uid_t uid)> setup;
    Outcome outcome;
  };
  const bool root = ::geteuid() == 0;
  const Case cases[] = {
      {"PlainFile", Runs::Here, [](auto&, auto&, uid_t) {}, Outcome::Replaced},
      {"SeveralHardLinks", Runs::Here,
       [](const fs::path& dir, const fs::path& file, uid_t) {
         // A rename would give note.txt a new inode and leave the second name with the old text.
         // Writing in place keeps the two names one file.
         fs::create_hard_link(file, dir / "other-name.txt");
       },
       Outcome::InPlace},
      {"ReadOnlyDirectory", Runs::Unprivileged,
       [](const fs::path& dir, const fs::path& file, uid_t uid) {
         // The user may write the file but cannot create or rename anything in the directory, so
         // no temporary file is possible. The directory's mode is widened again after the save,
         // which lets an unprivileged run delete the row.
         ASSERT_EQ(::chown(file.c_str(), uid, uid), 0);
         ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
         ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
       },
       Outcome::InPlace},
      {"WritableFileOfAnotherOwner", Runs::OtherUserOnly,
       [](const fs::path& dir, const fs::path& file, uid_t uid) {
         // The user owns the directory and could rename over the file, but the replacement would
         // belong to that user, who cannot give it back to 4321. Mode 0666 leaves writing in place
         // as the way that keeps the owner.
         ASSERT_EQ(::chown(dir.c_str(), uid, uid), 0);
         ASSERT_EQ(::chown(file.c_str(), 4321, 4322), 0);
         ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
       },
       Outcome::InPlace},
      {"BindMountedOnItself", Runs::OwnMountOnly, [](auto&, auto&, uid_t) {}, Outcome::InPlace},
      {"ReadOnlyFile", Runs::Unprivileged,
       [](const fs::path& dir, const fs::path& file, uid_t uid) {
         // The directory would allow a rename, which needs no permission on the file itself. The
         // row pins that a save respects the read-only mode all the same.
         ASSERT_EQ(::chown(dir.c_str(), uid, uid), 0);
         ASSERT_EQ(::chown(file.c_str(), uid, uid), 0);
         ASSERT_EQ(::chmod(file.c_str(), 0400), 0);
       },
       Outcome::Refused},
  };
  // The rows' directories are reached by the unprivileged user too.
  ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!root && (c.runs == Runs::OtherUserOnly || c.runs == Runs::OwnMountOnly)) continue;
    const bool forked = c.runs != Runs::Here && root;
    // For root, ReadOnlyDirectory gives 65534 and a child process; for an ordinary user with uid
    // 1000 the same row gives 1000 and runs in this process.
    const uid_t uid = forked && c.runs != Runs::OwnMountOnly ? kNobody : ::geteuid();
    const fs::path dir = dir_ / c.name;
    const fs::path file = dir / "note.txt";
    fs::create_directory(dir);
    write_file(file, "note:old");
    c.setup(dir, file, uid);
    // Taken after the setup, which changes owner and mode, so the comparison below covers the save
    // alone.
    const struct stat before = status_of(file);

    int code = 0;
    if (forked) {
      code = in_child([&] {
        // The mount is made in the child, so the test process never sees it. Renaming over a mount
        // point fails with EBUSY, while a write in place reaches the same inode that is read back
        // below.
        if (c.runs == Runs::OwnMountOnly && !bind_mount_on_itself(file)) return kNoMount;
        if (uid != ::geteuid() && !become(uid)) return kNoUser;
        auto r = write_file_atomic(file, "note:new");
        return r ? 0 : r.error().code;
      });
      // Even root may be denied a mount namespace, for example inside a container. The row is then
      // reported as skipped instead of failing the test.
      if (code == kNoMount) {
        std::cout << "[ SKIPPED  ] " << c.name << ": no private mount namespace here\n";
        continue;
      }
      ASSERT_NE(code, kNoUser) << "could not become uid " << uid;
    } else {
      auto r = write_file_atomic(file, "note:new");
      code = r ? 0 : r.error().code;
    }
    ::chmod(dir.c_str(), 0755);

    const struct stat after = status_of(file);
    if (c.outcome == Outcome::Refused) {
      EXPECT_EQ(code, EACCES) << std::strerror(code);
      EXPECT_EQ(read_file(file), "note:old");
    } else {
      EXPECT_EQ(code, 0) << std::strerror(code);
      EXPECT_EQ(read_file(file), "note:new");
      // Compares two truth values, so an unexpected replacement fails as much as a missing one.
      // The temporary file exists while the old one still does, so the two cannot share an inode
      // number.
      EXPECT_EQ(after.st_ino != before.st_ino, c.outcome == Outcome::Replaced);
    }
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    // A leftover temporary file in the row's directory fails here. The second hard link must show
    // the new text, which proves that it still names the same file.
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename();
      EXPECT_TRUE(name == "note.txt" || name == "other-name.txt") << name;
      if (name == "other-name.txt") {
        EXPECT_EQ(read_file(e.path()), "note:new");
      }
    }
  }
}

// Links in a directory that others may write (sticky and world-writable) are
// followed only where the kernel would: a link of the saving user or of the
// directory's owner. A link another user planted there is refused and its
// target left untouched; an administrator's link (a configuration kept
// elsewhere) is followed. Rows with an unprivileged saver run as `nobody`.
TEST_F(StoreTest, SaveFollowsALinkOnlyWhereTheKernelWould) {
  if (::geteuid() != 0) GTEST_SKIP() << "making links of other users needs root";
  constexpr uid_t kRoot = 0;
  constexpr uid_t kThirdUser = 4321;
  struct Case {
    std::string name;
    mode_t dir_mode;  // of the root-owned directory that holds the links
    uid_t link_owner;
    std::optional<uid_t> hop_owner;  // a second link between the first and the target
    uid_t saver;
    bool followed;
  };
  // The test creates the link directory as root, so in the 01777 rows a link passes if it belongs
  // to root or to the saver. PlantedBehindTheOwnersLink has a first link that passes and a second
  // one, owned by kNobody, that does not, so each hop has to be checked. With 0755, or with 0777
  // without the sticky bit, the owner of a link does not matter.
  const Case cases[] = {
      {"PlantedInASharedDirectory", 01777, kNobody, std::nullopt, kRoot, false},
      {"PlantedBehindTheOwnersLink", 01777, kRoot, kNobody, kRoot, false},
      {"ThirdUsersLinkInASharedDirectory", 01777, kThirdUser, std::nullopt, kNobody, false},
      {"OwnLinkInASharedDirectory", 01777, kNobody, std::nullopt, kNobody, true},
      {"DirectoryOwnersLinkInASharedDirectory", 01777, kRoot, std::nullopt, kNobody, true},
      {"AdministratorsLinkInAPrivateDirectory", 0755, kThirdUser, kThirdUser, kRoot, true},
      {"WorldWritableWithoutTheStickyBit", 0777, kNobody, std::nullopt, kRoot, true},
  };
  ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path row = dir_ / c.name;
    const fs::path links = row / "links";
    const fs::path target_dir = row / "target";
    const fs::path target = target_dir / "note.txt";
    fs::create_directories(links);
    fs::create_directories(target_dir);
    ASSERT_EQ(::chmod(row.c_str(), 0755), 0);
    // The saver owns the target and its directory, so a refusal can only come from the link and
    // not from missing rights on the file.
    ASSERT_EQ(::chown(target_dir.c_str(), c.saver, c.saver), 0);
    write_file(target, "note:old");
    ASSERT_EQ(::chown(target.c_str(), c.saver, c.saver), 0);
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    const fs::path link = links / "note.txt";
    const fs::path hop = links / "hop.txt";
    if (c.hop_owner) {
      fs::create_symlink(target, hop);
      // lchown changes the link itself, where chown would follow it and change the owner of the
      // target.
      ASSERT_EQ(::lchown(hop.c_str(), *c.hop_owner, *c.hop_owner), 0);
      fs::create_symlink("hop.txt", link);
    } else {
      fs::create_symlink(target, link);
    }
    ASSERT_EQ(::lchown(link.c_str(), c.link_owner, c.link_owner), 0);
    ASSERT_EQ(::chmod(links.c_str(), c.dir_mode), 0);

    // Rows saved by root also run in a child, which just skips the change of user.
    const int code = in_child([&] {
      if (c.saver != ::geteuid() && !become(c.saver)) return kNoUser;
      auto r = write_file_atomic(link, "note:new");
      return r ? 0 : r.error().code;
    });
    ASSERT_NE(code, kNoUser) << "could not become uid " << c.saver;
    EXPECT_EQ(code, c.followed ? 0 : EACCES) << std::strerror(code);
    EXPECT_EQ(read_file(target), c.followed ? "note:new" : "note:old");
    // The name must still be a link: a save that renamed over the link would leave a regular file
    // here and the target unchanged.
    EXPECT_TRUE(fs::is_symlink(link));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(links)) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    const std::vector<std::string> names = c.hop_owner
                                               ? std::vector<std::string>{"hop.txt", "note.txt"}
                                               : std::vector<std::string>{"note.txt"};
    EXPECT_EQ(left, names) << "nothing else is written beside the links";
  }
}

// A save killed before its rename leaves its temporary file; the next start
// loads the file before anything saves it again, and a first save killed
// leaves no file at all.
TEST_F(StoreTest, LoadsAndSavesRemoveTheLeftoversOfEarlierKilledSaves) {
  struct Case {
    const char* operation;
    std::optional<std::string> existing;  // the file before the operation
    std::function<void(const Store<Note>&)> run_it;
    std::optional<std::string> after;
  };
  // Cleaning up does not depend on the outcome: it is also expected when the file is missing and
  // when its content, "bad", does not parse.
  const std::vector<Case> cases = {
      {"save", "note:old",
       [](const Store<Note>& s) { ASSERT_TRUE(run(store_save(s, Note{"new"})).has_value()); },
       "note:new"},
      {"load", "note:old",
       [](const Store<Note>& s) { EXPECT_EQ(run(store_load(s)).value(), Note{"old"}); },
       "note:old"},
      {"load of a missing file", std::nullopt,
       [](const Store<Note>& s) { EXPECT_FALSE(run(store_load(s)).has_value()); }, std::nullopt},
      {"load with the default", "bad",
       [](const Store<Note>& s) { EXPECT_EQ(run(store_load_or_default(s)), Note{"default"}); },
       "bad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const fs::path p = dir_ / "note.txt";
    if (c.existing) write_file(p, *c.existing);
    // The names taken for leftovers are a dot, the file's name, ".tmp-" and sixteen lowercase
    // hexadecimal digits. The kept names miss this by having four digits, capital letters or
    // another file's name.
    const std::vector<std::string> leftovers = {".note.txt.tmp-0123456789abcdef",
                                                ".note.txt.tmp-fedcba9876543210"};
    // Not this file's pattern, or a save still running: kept.
    const std::vector<std::string> kept = {".note.txt.tmp-0123", ".note.txt.tmp-0123456789ABCDEF",
                                           ".other.txt.tmp-0123456789abcdef",
                                           ".note.txt.tmp-aaaaaaaaaaaaaaaa"};
    for (const auto& name : leftovers) write_file(dir_ / name, "half a note");
    for (const auto& name : kept) write_file(dir_ / name, "something else");
    // The last kept name does match the pattern, and just its lock protects it. A flock lock
    // belongs to the open file description, so it also holds against another open of the file by
    // this same process. Closing the descriptor releases it.
    const int running = ::open((dir_ / kept.back()).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(running, 0);
    ASSERT_EQ(::flock(running, LOCK_EX), 0);

    c.run_it(Store<Note>(p));
    ::close(running);
    std::vector<std::string> expected = kept;
    if (c.after) {
      EXPECT_EQ(read_file(p), *c.after);
      expected.push_back("note.txt");
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(), expected);
  }
}

TEST_F(StoreTest, ForcedModeHoldsWhateverTheUmask) {
  struct Case {
    mode_t umask;
    bool existing;
  };
  // Covers a new and an existing file, the latter with mode 0666, under open and strict umasks.
  // Neither the umask nor the old mode may show in the result, which is 0600 in each row.
  for (const Case c : {Case{0, false}, Case{0, true}, Case{077, false}, Case{022, true}}) {
    const fs::path p = dir_ / "key.pem";
    fs::remove(p);
    if (c.existing) {
      write_file(p, "old");
      ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
    }
    // The umask belongs to the whole process, so it is put back before the assertion, which may
    // return.
    const mode_t saved = ::umask(c.umask);
    auto r = write_file_atomic(p, "secret", {.mode = 0600});
    ::umask(saved);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(mode_of(p), 0600u) << "umask " << c.umask << " existing " << c.existing;
    EXPECT_EQ(read_file(p), "secret");
  }
}

// The usual 0666 without the bits of 027 gives 0640. A temporary file made with a tighter mode
// must therefore be widened to this before or after it takes the final name.
TEST_F(StoreTest, NewFileGetsTheUsualModeUnderTheUmask) {
  const mode_t saved = ::umask(027);
  auto r = run(store_save(Store<Note>(dir_ / "note.txt"), Note{"x"}));
  ::umask(saved);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(mode_of(dir_ / "note.txt"), 0640u);
}

TEST_F(StoreTest, CancelledSaveStillCompletes) {
  const fs::path p = dir_ / "note.txt";
  write_file(p, "note:old");
  // 16 MiB make it likely that the signal arrives while the save is still at work. With the
  // prefix, the finished file has 16,777,221 bytes.
  const Note big{std::string(16 << 20, 'z')};
  asio::cancellation_signal cancel;
  // Both endings are accepted: the save may report success or the abort may surface as an
  // exception. What is fixed is the state of the directory afterwards.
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
