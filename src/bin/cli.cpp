/*
 * Defines the command line, parses it and converts the result to CliArgs, ending the process
 * itself for version, help and usage errors. CLI11 first fills a Raw with plain strings, flags and
 * counters; parse_cli then deals with help, and only afterwards checks and converts the values.
 * Help builds the command a second time, because the short or long option texts are chosen while
 * building. Exit status is 0 for help and version, 2 for a usage error and 1 when the working
 * directory cannot be read.
 */
#include "src/bin/cli.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "base/debug.h"
#include "base/io_error.h"

namespace corvanta::daemon {
namespace {

constexpr const char* kVersion = "1.9.1";
constexpr const char* kName = "corvanta-edge";

constexpr const char* kPackagingNote =
    "`corvanta-edge-packaging`. More details at: "
    "<https://packages.corvanta.example/corvanta-edge-packaging/README.md>.";

struct Texts {
  std::string config, state_dir, grpc_tcp, grpc_uds;
};

// Gives one-line texts for -h and detailed ones for --help. The braces fill Texts by position, so
// both lists must keep its member order: config, state_dir, grpc_tcp, grpc_uds.
Texts help_texts(bool long_help) {
  if (!long_help)
    return {"Veda Daemon's configuration", "Provisioning state directory",
            "The TCP socket the gRPC server will binds to",
            "A relative or absolute path to the Unix Domain Socket the gRPC server will binds to"};
  return {
      std::string("Veda Daemon's configuration\n\n") + kPackagingNote,
      std::string("Provisioning state directory\n\n") + kPackagingNote,
      "The TCP socket the gRPC server will binds to.\n\n"
      "Overrides the value specified in the configuration file at \"grpc.server.socket\".\n\n"
      "Example values: \"127.0.0.1:8080\", \"0.0.0.0:1234\".\n\n"
      "Note: host name resolution is not supported at current time (e.g. \"localhost:80\" is "
      "refused).\n\n"
      "See also \"--grpc-uds\" to instead specify a Unix Domain Socket.",
      "A relative or absolute path to the Unix Domain Socket the gRPC server will binds to.\n\n"
      "Overrides the value specified in the configuration file at \"grpc.server.socket\".\n\n"
      "Example values: \"/path/to/my/socket\", \"./socket\".\n\n"
      "See also \"--grpc-tcp\" to instead specify a TCP socket.",
  };
}

// What the parser fills before it is turned into CliArgs.
struct Raw {
  std::string config;
  std::string state_dir;
  // Held as text, not as a number, so that parse_interval decides what is valid and words the
  // error.
  std::string heartbeat_interval;
  std::string grpc_tcp;
  std::string grpc_uds;
  bool heartbeat = false, no_heartbeat = false, pfwd = false, no_pfwd = false;
  int verbose = 0, quiet = 0, sub_verbose = 0, sub_quiet = 0;
  bool short_help = false, long_help = false;
  std::string help_topic;
};

// The options write into `raw` through references, so `raw` must outlive the returned app and stay
// where it is.
std::unique_ptr<CLI::App> build_cli_command(Raw& raw, bool long_help) {
  const Texts t = help_texts(long_help);
  auto app = std::make_unique<CLI::App>("Corvanta Veda Daemon", kName);
  // Removes CLI11's built-in help flag, which would treat -h and --help alike. The two plain flags
  // below only set a bool, so parsing goes on and a bad argument elsewhere is reported before help
  // is printed.
  app->set_help_flag();
  app->set_version_flag("-V,--version", std::string(kName) + " " + kVersion, "Print version");
  app->add_flag("-h", raw.short_help, "Print help (see more with '--help')");
  app->add_flag("--help", raw.long_help, "Print help");

  const std::string def = default_config_path().string();
  // This preset is what remains when --config is absent; default_str below only supplies the text
  // shown in help.
  raw.config = def;
  app->add_option("-c,--config", raw.config, t.config)
      ->option_text("CONFIG")
      ->default_str(def)
      ->group("CliCore");
  app->add_option("-s,--state-dir", raw.state_dir, t.state_dir)
      ->option_text("STATE_DIR")
      ->group("CliCore");
  auto* hb =
      app->add_flag("--heartbeat", raw.heartbeat, "Enable the heartbeat service")->group("CliCore");
  auto* nohb = app->add_flag("--no-heartbeat", raw.no_heartbeat, "Disable the heartbeat service")
                   ->group("CliCore");
  auto* hbi = app->add_option("--heartbeat-interval", raw.heartbeat_interval,
                              "The interval in minutes between each heartbeat message")
                  ->option_text("HEARTBEAT_INTERVAL")
                  ->group("CliCore");
  auto* pf = app->add_flag("--pfwd", raw.pfwd, "Enable the pfwd service")->group("CliCore");
  auto* nopf =
      app->add_flag("--no-pfwd", raw.no_pfwd, "Disable the pfwd service")->group("CliCore");
  auto* tcp = app->add_option("--grpc-tcp", raw.grpc_tcp, t.grpc_tcp)
                  ->option_text("GRPC_TCP")
                  ->group("CliCore");
  auto* uds = app->add_option("--grpc-uds", raw.grpc_uds, t.grpc_uds)
                  ->option_text("GRPC_UDS")
                  ->group("CliCore");
  auto* v =
      app->add_flag("-v,--verbose", raw.verbose, "Increase logging verbosity")->group("Verbosity");
  auto* q =
      app->add_flag("-q,--quiet", raw.quiet, "Decrease logging verbosity")->group("Verbosity");

  // Exclusions hold both ways.
  hb->excludes(nohb);
  nohb->excludes(hb);
  // The interval clashes only with --no-heartbeat; it may stand alone or beside --heartbeat.
  hbi->excludes(nohb);
  nohb->excludes(hbi);
  pf->excludes(nopf);
  nopf->excludes(pf);
  uds->excludes(tcp);
  tcp->excludes(uds);
  // This covers flags at the same level only; a mix across the subcommand boundary is caught in
  // parse_cli.
  q->excludes(v);
  v->excludes(q);

  // A value option given twice is a usage error.
  for (auto* opt : {app->get_option("--config"), app->get_option("--state-dir"), hbi, tcp, uds})
    opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);

  auto* update = app->add_subcommand(
      "update-config",
      "Update the application configuration file by adding any missing fields while preserving "
      "existing values");
  // The verbosity flags are global: also accepted after the subcommand.
  update->set_help_flag();
  // Shares the help fields with the main command; parse_cli picks the page by whether the
  // subcommand was given.
  update->add_flag("-h", raw.short_help, "Print help (see more with '--help')");
  update->add_flag("--help", raw.long_help, "Print help");
  // Separate counters are needed because CLI11 assigns a flag's total to its variable: with a
  // shared one, one level would overwrite the other instead of adding to it.
  auto* sv = update->add_flag("-v,--verbose", raw.sub_verbose, "Increase logging verbosity");
  auto* sq = update->add_flag("-q,--quiet", raw.sub_quiet, "Decrease logging verbosity");
  sv->excludes(sq);
  sq->excludes(sv);
  auto* help =
      app->add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help->add_option("subcommand", raw.help_topic, "The subcommand whose help to print");
  // At most one subcommand, and none is also valid.
  app->require_subcommand(0, 1);
  return app;
}

[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr,
               "error: %s\n\nUsage: %s [OPTIONS] [COMMAND]\n\nFor more information, try "
               "'--help'.\n",
               message.c_str(), kName);
  std::fflush(stderr);
  std::exit(2);
}

// The command's help, or the subcommand's.
[[noreturn]] void print_help(bool long_help, bool of_update_config) {
  // Nothing is parsed into this; it only gives the options of the new command something to refer
  // to.
  Raw scratch;
  auto app = build_cli_command(scratch, long_help);
  std::cout << (of_update_config ? app->get_subcommand("update-config")->help() : app->help())
            << std::flush;
  std::exit(0);
}

// Decimal digits only, 1 to u64::MAX / 60: the heartbeat period is never zero
// and minutes × 60 fits in 64 bits.
std::uint64_t parse_interval(const std::string& text) {
  const std::string bad =
      "invalid value '" + text + "' for '--heartbeat-interval <HEARTBEAT_INTERVAL>'";
  // strtoull would accept a sign or leading blanks and stop quietly at trailing text, so "-5", "
  // 5" and "5m" are refused here, as is an empty string.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
    usage_error(bad + ": invalid digit found in string");
  // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would be
  // mistaken for a new one.
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  if (errno == ERANGE) usage_error(bad + ": number too large to fit in target type");
  // The division rounds down to 307445734561825860; times 60 that is 18446744073709551600, just
  // within 64 bits, while one minute more would overflow.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max() / 60;
  if (v == 0 || v > kMax)
    usage_error(bad + ": " + std::to_string(v) + " is not in 1.." + std::to_string(kMax));
  return v;
}

}  // namespace

// Worked out on the first call and then kept, so a later change of working directory does not move
// the default.
const std::filesystem::path& default_config_path() {
  static const std::filesystem::path path = [] {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) {
      const std::string text =
          "Failed to get current directory: " + base::IoError::from_error_code(ec).display();
      std::fprintf(stderr, "Error: %s\n", base::debug_quote(text).c_str());
      std::exit(1);
    }
    return cwd / "config.toml";
  }();
  return path;
}

CliArgs parse_cli(int argc, char** argv) {
  Raw raw;
  auto app = build_cli_command(raw, false);
  try {
    // CallForVersion derives from ParseError, so its handler must come first; otherwise --version
    // would end as a usage error.
    app->parse(argc, argv);
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << "\n" << std::flush;
    std::exit(0);
  } catch (const CLI::ParseError& e) {
    usage_error(e.what());
  }
  const bool update = app->got_subcommand("update-config");
  // Long help wins when both flags are given. Help also precedes the value checks below, so
  // "--heartbeat-interval 0 --help" prints help rather than an error.
  if (raw.long_help) print_help(true, update);
  if (raw.short_help) print_help(false, update);
  if (app->got_subcommand("help")) {
    if (!raw.help_topic.empty() && raw.help_topic != "update-config")
      usage_error("unrecognized subcommand '" + raw.help_topic + "'");
    print_help(false, raw.help_topic == "update-config");
  }

  CliArgs cli;
  cli.config = raw.config;
  // count() tells a given option from an absent one, which the string alone cannot when it is
  // empty; absent options leave the CliArgs member at its default.
  if (app->count("--state-dir")) cli.state_dir = std::filesystem::path(raw.state_dir);
  cli.heartbeat = raw.heartbeat;
  cli.no_heartbeat = raw.no_heartbeat;
  if (app->count("--heartbeat-interval"))
    cli.heartbeat_interval = parse_interval(raw.heartbeat_interval);
  cli.pfwd = raw.pfwd;
  cli.no_pfwd = raw.no_pfwd;
  if (app->count("--grpc-tcp")) {
    cli.grpc_tcp = parse_socket_addr(raw.grpc_tcp);
    if (!cli.grpc_tcp)
      usage_error("invalid value '" + raw.grpc_tcp +
                  "' for '--grpc-tcp <GRPC_TCP>': invalid socket address syntax");
  }
  if (app->count("--grpc-uds")) cli.grpc_uds = std::filesystem::path(raw.grpc_uds);
  // Adds both levels: "-v update-config -vv" gives 3.
  const int verbose = raw.verbose + raw.sub_verbose;
  const int quiet = raw.quiet + raw.sub_quiet;
  // Catches "-v update-config -q", where each level alone is valid.
  if (verbose > 0 && quiet > 0) usage_error("--verbose excludes --quiet");
  // Capped before narrowing, since 256 repeats would otherwise wrap to 0.
  cli.verbose = static_cast<std::uint8_t>(std::min(verbose, 255));
  cli.quiet = static_cast<std::uint8_t>(std::min(quiet, 255));
  cli.update_config = app->got_subcommand("update-config");
  return cli;
}

}  // namespace corvanta::daemon
