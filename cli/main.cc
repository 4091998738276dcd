// SPDX-License-Identifier: GPL-3.0-or-later
// larkferryctl: the command-line front of the transfer engine.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/doctor.h"
#include "cli/progress_view.h"
#include "cli/rules_command.h"
#include "cli/usage.h"
#include "engine/engine.h"
#include "platform/utf8.h"
#include "records/download_rules.h"
#include "records/downloads_folder.h"
#include "records/json_codec.h"
#include "records/quit_rule.h"
#include "records/user_settings.h"
#include "records/wait_text.h"

namespace fs = std::filesystem;
using larkferry::Engine;
using larkferry::PassKind;
using nlohmann::json;

namespace {

using larkferry::cli::kFailure;
using larkferry::cli::kNeedsAttention;
using larkferry::cli::kSuccess;
using larkferry::cli::kUsage;
using larkferry::cli::UsageError;

// The commands and options are written out here, again in commandHelp, and once more as the
// accepted words in parseArguments. A change to one needs the other two, or the help and the
// parser disagree.
constexpr const char* kUsageText =
    R"(Usage: larkferryctl [--home DIR] [--state-dir DIR] COMMAND [OPTIONS]

Moves finished downloads from the Downloads folder of DIR to a folder on a
mounted network share, verified and without overwriting anything. The
Downloads folder is XDG_DOWNLOAD_DIR of user-dirs.dirs when that names a
folder inside DIR, else DIR/Downloads.

Commands:
  status [--json] [--items [--wait MINUTES]]
                                      the watched Downloads folder, the NAS folder,
                                      its state and the counts; --items: each item's state
  run [--now] [--wait MINUTES] [--rate-limit MB/S] [--quiet | --json]
                                      one pass; --now moves ready items without the wait
  set-destination PATH                choose the NAS folder
  doctor [--set-aside]                the health of every state file, and what to do
  journal [--json]                    the transfers and their phases
  watch [--wait MINUTES] [--interval SECONDS] [--rate-limit MB/S] [--quiet | --json]
                                      automatic passes until SIGINT or SIGTERM
  rules list|add|remove|move ...      what stays local and where each kind of item goes

Options:
  --home DIR          the home folder (default: $HOME)
  --state-dir DIR     the state folder (default: $XDG_DATA_HOME/Larkferry)
  --mount-table FILE  read mounts from FILE in mountinfo format (for testing)
  -h, --help          this text; COMMAND --help for one command
  --version           the version of larkferryctl

Exit status: 0 success, 1 failure (the reason on standard error), 2 usage
error, 3 a pass left items that need attention.
)";

// The command line split in two: options before the command are already interpreted, while the
// words after it stay raw in `arguments` until parseArguments checks them against that command.
struct Options {
  fs::path home;
  // Empty when the option was not given; it is handed to openEngine in that form.
  std::optional<fs::path> stateDirectory;
  // Empty means a default-constructed MountTable, see dispatch.
  std::optional<fs::path> mountTable;
  std::string command;
  std::vector<std::string> arguments;
};

// What `watch`'s quit rule reads; set on the main thread, read in the signal
// handler. The handler writes nothing but the line of a quit at once: the
// line of a quit that waits is told by the main thread, at the engine's next
// report (a log line or progress), so that it takes the view's form.
std::atomic<bool> quitDecided{false};
std::atomic<bool> passInHand{false};
std::atomic<bool> itemInTransfer{false};
std::atomic<bool> quitToTell{false};

// The quit rule the application follows (records/quit_rule.h), for `run` and
// `watch`: the first signal stops the pass, and with it the item in hand,
// which stays in Downloads unless it is published already; a second one
// leaves at once, which the journal makes safe.
void onQuitSignal(int) {
  const larkferry::QuitCircumstances now{.decided = quitDecided.load(),
                                         .working = passInHand.load(),
                                         .transferring = itemInTransfer.load()};
  const larkferry::QuitStep step = larkferry::decideQuit(larkferry::QuitSource::signal, now);
  if (step == larkferry::QuitStep::atOnce) {
    const char* line = larkferry::kQuitAtOnceLine;
    [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, line, std::strlen(line));
    written = ::write(STDERR_FILENO, "\n", 1);
    std::_Exit(larkferry::kQuitAtOnceStatus);
  }
  if (larkferry::announcesWaiting(step, now)) {
    quitToTell = true;
  }
  quitDecided = true;
}

// What the commands show (cli/progress_view.h); set up before the engine is
// opened, in the form the command's options and standard error ask for.
std::unique_ptr<larkferry::ProgressView> view;

// The line of a quit that waits, once, on the main thread.
void tellWaitingQuit() {
  if (quitToTell.exchange(false)) {
    view->log(larkferry::kQuitLaterLine);
  }
}

void printLine(const std::string& message) {
  tellWaitingQuit();
  view->log(message);
}

// For the commands whose standard output is a report (status, journal): what
// the engine says while reading goes to standard error, out of the report.
void printNotice(const std::string& message) {
  std::cerr << larkferry::visibleText(message) << std::endl;
}

// Parses a whole word as a number of zero or more and turns every other outcome into a UsageError
// that names the option.
double numberArgument(const std::string& option, const std::string& text) {
  try {
    std::size_t used = 0;
    const double value = std::stod(text, &used);
    // stod stops at the first character it cannot use: "15min" yields 15 with `used` at 2 of 5, so
    // comparing with the full length refuses it. A NaN fails `value >= 0` and is refused too.
    if (used == text.size() && value >= 0) {
      return value;
    }
  } catch (const std::exception&) {
  }
  // Reached by partly read and negative numbers, and also by words such as "abc" or "1e999", for
  // which stod throws and the handler above falls through to here.
  throw UsageError(option + " takes a number of zero or more, not \"" + text + "\".");
}

// Flags of one command: `--name value` pairs and bare switches.
class CommandArguments {
 public:
  // Sorts the words in one pass by the two lists of accepted names. With "--wait" valued, `--wait
  // 5 /a` stores the pair (--wait, 5) and leaves "/a" as positional. The first word that fits
  // nowhere throws UsageError.
  CommandArguments(const std::vector<std::string>& arguments, std::vector<std::string> switches,
                   std::vector<std::string> valued)
      : switches_(std::move(switches)), valuedNames_(std::move(valued)) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      const std::string& argument = arguments[i];
      if (contains(switches_, argument)) {
        present_.push_back(argument);
      } else if (contains(valuedNames_, argument)) {
        if (i + 1 >= arguments.size()) {
          throw UsageError(argument + " needs a value.");
        }
        // The next word is taken as the value whatever it looks like, and `++i` keeps the loop
        // from reading it again. `--wait --now` therefore makes "--now" the value, which
        // numberArgument later refuses.
        values_.emplace_back(argument, arguments[++i]);
      } else if (argument.starts_with("-")) {
        // A positional word cannot begin with a dash; a folder named "-x" has to be given as
        // "./-x".
        throw UsageError("Unknown option " + argument + ".");
      } else {
        positional_.push_back(argument);
      }
    }
  }

  bool has(const std::string& name) const { return contains(present_, name); }
  // The first occurrence wins: after `--wait 5 --wait 9` this returns "5". parseArguments checks
  // numbers through this same method, so the value it checked is the one the command uses.
  std::optional<std::string> value(const std::string& name) const {
    for (const auto& [key, text] : values_) {
      if (key == name) {
        return text;
      }
    }
    return std::nullopt;
  }
  const std::vector<std::string>& positional() const { return positional_; }

 private:
  static bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
  }

  std::vector<std::string> switches_;
  std::vector<std::string> valuedNames_;
  std::vector<std::string> present_;
  std::vector<std::pair<std::string, std::string>> values_;
  std::vector<std::string> positional_;
};

// Reads options up to the first word without a leading dash, which becomes the command. For
// `--home /x run --now`, `next` moves i from 1 to 2, the loop stops at 3 on "run", and "--now" is
// left in `arguments`. Global options are thus not recognised after the command.
Options parseOptions(int argc, char** argv) {
  Options options;
  const char* home = std::getenv("HOME");
  // HOME may be unset, and building a path from a null pointer is undefined, hence the fallback to
  // the root folder.
  options.home = home != nullptr ? home : "/";
  int i = 1;
  for (; i < argc; ++i) {
    const std::string argument = argv[i];
    // Hands out the value of the current option and advances the loop's own i past it, so it must
    // be called at most once per option.
    const auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        throw UsageError(argument + " needs a value.");
      }
      return argv[++i];
    };
    if (argument == "--home") {
      // A relative path is tied to the current directory here, before the engine sees it; the
      // other two path options do the same.
      options.home = fs::absolute(next());
    } else if (argument == "--state-dir") {
      options.stateDirectory = fs::absolute(next());
    } else if (argument == "--mount-table") {
      options.mountTable = fs::absolute(next());
    } else if (argument == "--help" || argument == "-h") {
      // Parsing ends at once, so nothing after --help is checked. An error in an option before it
      // has already been thrown.
      options.command = "help";
      return options;
    } else if (argument == "--version") {
      options.command = "version";
      return options;
    } else if (argument.starts_with("-")) {
      throw UsageError("Unknown option " + argument + ".");
    } else {
      break;
    }
  }
  if (i >= argc) {
    throw UsageError("No command given.");
  }
  options.command = argv[i++];
  // Empty when the command is the last word, since both ends of the range then meet at argv +
  // argc.
  options.arguments.assign(argv + i, argv + argc);
  return options;
}

// Gives an explicit null when no folder is chosen, so the "destination" key is present in the
// report either way.
json destinationJson(const std::optional<larkferry::NASDestination>& destination) {
  return destination ? larkferry::toJson(*destination) : json(nullptr);
}

// The user's settings, read afresh at each use (a `watch` follows changes the
// application makes); each value that cannot be used as written is told on
// standard error once.
larkferry::UserSettings storedSettings(const Options& options) {
  static std::set<std::string> told;
  larkferry::SettingsReading reading =
      larkferry::readUserSettings(larkferry::userSettingsFile(options.home));
  for (const larkferry::SettingProblem& problem : reading.problems) {
    const std::string sentence = problem.sentence();
    if (told.insert(sentence).second) {
      std::cerr << "larkferryctl: " << sentence << "\n";
    }
  }
  return reading.settings;
}

// The wait of an automatic pass, in seconds: --wait, else the stored setting.
double waitSeconds(const Options& options, const CommandArguments& arguments) {
  const auto wait = arguments.value("--wait");
  return 60 * (wait ? numberArgument("--wait", *wait) : storedSettings(options).waitMinutes);
}

const char* stateName(larkferry::ItemState::Kind kind) {
  using Kind = larkferry::ItemState::Kind;
  switch (kind) {
    case Kind::unfinished:
      return "unfinished";
    case Kind::symbolicLink:
      return "symbolicLink";
    case Kind::inTransfer:
      return "inTransfer";
    case Kind::changing:
      return "changing";
    case Kind::waiting:
      return "waiting";
    case Kind::ready:
      return "ready";
    case Kind::backingOff:
      return "backingOff";
    case Kind::refused:
      return "refused";
    case Kind::inUse:
      return "inUse";
    case Kind::keptLocal:
      return "keptLocal";
  }
  return "unknown";
}

// "waiting, moves in 42 min", "in use", …: one item's state for a person.
std::string describeMovingState(const larkferry::ItemState& state, larkferry::Instant now) {
  using Kind = larkferry::ItemState::Kind;
  const std::string in =
      state.at ? larkferry::describeWait(larkferry::secondsBetween(now, *state.at)) : "";
  switch (state.kind) {
    case Kind::unfinished:
      if (state.reason.empty()) {
        return "unfinished download, stays until it is complete";
      }
      return "unfinished download (" + larkferry::displayableUTF8(state.reason) +
             (state.reason.find('/') == std::string::npos ? " beside it)" : " inside it)");
    case Kind::keptLocal:
      // A reason says why it must stay (its rule's NAS folder is unavailable,
      // the rules are refused); without one, its rule keeps it.
      return !state.reason.empty() ? "stays local: " + state.reason
                                   : "stays local (rule: " + state.rule + ")";
    case Kind::symbolicLink:
      return "symbolic link, stays local";
    case Kind::inTransfer:
      return "in a transfer (" + std::string(larkferry::toText(*state.phase)) + ")";
    case Kind::changing:
      return "changing, quiet in " + in;
    case Kind::waiting:
      return "waiting, moves in " + in;
    case Kind::ready:
      return "ready, moves with the next pass";
    case Kind::backingOff:
      return "backing off, next try in " + in + ": " + state.reason;
    case Kind::refused:
      return "refused: " + state.reason;
    case Kind::inUse:
      return state.reason.empty() ? "in use" : "in use? " + state.reason;
  }
  return "";
}

// The state, and where a rule sends the item: "waiting, moves in 42 min →
// NAS/Documents (rule: *.pdf)".
std::string describeState(const larkferry::ItemState& state, larkferry::Instant now) {
  std::string text = describeMovingState(state, now);
  if (!state.target.empty()) {
    text += " → " + state.target + " (rule: " + state.rule + ")";
  }
  return text;
}

json itemsJson(const std::vector<larkferry::ItemState>& states, larkferry::Instant now) {
  json items = json::array();
  for (const auto& state : states) {
    json item{{"name", larkferry::displayableUTF8(state.name)},
              {"size", state.size},
              {"state", stateName(state.kind)},
              {"text", describeState(state, now)}};
    if (state.at) {
      item["at"] = state.at->unixSeconds();
      item["inSeconds"] = std::max(0.0, larkferry::secondsBetween(now, *state.at));
    }
    // "detail": the phase of an item in a transfer, else the reason given.
    if (state.phase) {
      item["detail"] = larkferry::toText(*state.phase);
    } else if (!state.reason.empty()) {
      item["detail"] = state.reason;
    }
    if (!state.target.empty()) {
      item["target"] = state.target;
    }
    if (!state.rule.empty()) {
      item["rule"] = state.rule;
    }
    items.push_back(std::move(item));
  }
  return items;
}

int statusCommand(Engine& engine, const Options& options, const CommandArguments& arguments) {
  const auto status = engine.status();
  std::optional<std::vector<larkferry::ItemState>> states;
  const larkferry::Instant now = larkferry::Instant::now();
  if (arguments.has("--items")) {
    states = engine.items(waitSeconds(options, arguments));
  }
  if (arguments.has("--json")) {
    json report{{"connected", status.connected},
                {"message", status.message},
                {"downloads", engine.downloads().string()},
                {"localItems", status.localItems},
                {"pending", status.pending},
                {"destination", destinationJson(status.destination)}};
    if (states) {
      report["items"] = itemsJson(*states, now);
    }
    std::cout << report.dump(2) << "\n";
    return kSuccess;
  }
  std::cout << larkferry::visibleText(status.message) << "\n";
  std::cout << "Downloads: " << larkferry::visibleText(engine.downloads().string()) << "\n";
  std::cout << "Destination: "
            << larkferry::visibleText(status.destination
                                          ? status.destination->place() + " (" +
                                                status.destination->mountSource + ", " +
                                                status.destination->fileSystem + ")"
                                          : std::string("none chosen"))
            << "\n";
  if (status.destination && status.destination->place() != status.destination->path) {
    std::cout << "Mounted at: " << larkferry::visibleText(status.destination->path) << "\n";
  }
  std::cout << "Local items: " << status.localItems << "\n";
  std::cout << "Pending transfers: " << status.pending << "\n";
  if (states) {
    for (const auto& state : *states) {
      std::cout << larkferry::visibleText(state.name) << "  " << describeState(state, now) << "\n";
    }
  }
  return kSuccess;
}

int journalCommand(Engine& engine, const CommandArguments& arguments) {
  const larkferry::TransferJournal journal = engine.journal();
  if (arguments.has("--json")) {
    std::cout << larkferry::encode(journal);
    return kSuccess;
  }
  if (journal.receipts.empty()) {
    std::cout << "No transfers recorded.\n";
  }
  for (const auto& receipt : journal.receipts) {
    // The journal keeps the raw names; the listing shows them visible.
    std::cout << larkferry::toText(receipt.phase) << "  " << larkferry::visibleText(receipt.name);
    if (receipt.targetName != receipt.name) {
      std::cout << " → " << larkferry::visibleText(receipt.targetName);
    }
    std::cout << "  (" << larkferry::visibleText(receipt.destination.path) << ", " << receipt.id
              << ")\n";
  }
  return kSuccess;
}

// The rate limit in bytes per second: --rate-limit, else the stored setting;
// none for 0.
std::optional<double> rateLimit(const Options& options, const CommandArguments& arguments) {
  const auto given = arguments.value("--rate-limit");
  const double megabytes = given ? numberArgument("--rate-limit", *given)
                                 : storedSettings(options).rateLimitMegabytesPerSecond;
  return megabytes > 0 ? std::optional(megabytes * 1e6) : std::nullopt;
}

int runCommand(Engine& engine, const Options& options, const CommandArguments& arguments) {
  const PassKind kind = arguments.has("--now") ? PassKind::now : PassKind::automatic;
  engine.setRateLimit(rateLimit(options, arguments));
  passInHand = true;
  const auto summary = engine.run(kind, waitSeconds(options, arguments));
  passInHand = false;
  view->summary(summary);
  return summary.failed > 0 ? kNeedsAttention : kSuccess;
}

int watchCommand(Engine& engine, const Options& options, const CommandArguments& arguments) {
  const auto interval = arguments.value("--interval");
  const double seconds = interval ? numberArgument("--interval", *interval) : 15;
  engine.setRateLimit(rateLimit(options, arguments));
  // A refusal that repeats every pass (no NAS folder chosen, say) is told
  // once, and again only when it changes.
  std::string lastRefusal;
  while (!quitDecided.load()) {
    try {
      passInHand = true;
      const auto summary = engine.run(PassKind::automatic, waitSeconds(options, arguments));
      passInHand = false;
      lastRefusal.clear();
      if (summary.moved > 0 || summary.failed > 0) {
        view->summary(summary);
      }
    } catch (const std::exception& error) {
      passInHand = false;
      if (error.what() != lastRefusal) {
        lastRefusal = error.what();
        view->note(lastRefusal);
      }
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!quitDecided.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  view->note("Stopped.");
  return kSuccess;
}

const char* commandHelp(const std::string& command) {
  if (command == "status") {
    return "Usage: larkferryctl status [--json] [--items [--wait MINUTES]]\n\nShows whether the "
           "NAS folder is connected, the "
           "watched Downloads folder, the\nnumber of local items in it, the number of unfinished "
           "transfers and the\nchosen NAS folder. --items adds every visible item of Downloads "
           "with what "
           "a\npass would do with it under the wait (default: the stored setting, else 60\n"
           "minutes), e.g. \"report.pdf  waiting, moves in 42 min\". Reads only.\n";
  }
  if (command == "run") {
    return "Usage: larkferryctl run [--now] [--wait MINUTES] [--rate-limit MB/S] [--quiet | "
           "--json]\n\nRuns one pass. Without --now, an item moves once it has looked the same "
           "for\nthe wait (default: the stored setting, else 60 minutes) and nothing in it\n"
           "changed for 30 seconds. --now skips the wait, never the other checks.\n"
           "--rate-limit holds the copy and the verifying reads of the NAS to MB/S\n"
           "megabytes a second together (default: the stored setting; 0: no limit).\n"
           "On a terminal the item in hand is shown on one line, redrawn: its name,\n"
           "copying or verifying, the bytes done, the rate and the time left; otherwise\n"
           "a line on standard error when an item starts and every 10 seconds.\n"
           "--quiet shows only what happened, --json one JSON record a line.\n"
           "SIGINT or SIGTERM (Ctrl-C) stops the item in hand, which stays in\n"
           "Downloads (unless it is on the NAS already and finishes), and the pass;\n"
           "a second one stops at once.\n";
  }
  if (command == "set-destination") {
    return "Usage: larkferryctl set-destination PATH\n\nChooses PATH, a folder on a mounted "
           "network share, as the NAS folder.\n";
  }
  if (command == "journal") {
    return "Usage: larkferryctl journal [--json]\n\nLists the recorded transfers with their "
           "phases.\n";
  }
  if (command == "rules") {
    return larkferry::cli::kRulesHelp;
  }
  if (command == "doctor") {
    return "Usage: larkferryctl doctor [--set-aside]\n\nReports the health of every state file "
           "(the journal, the NAS folder setting,\nthe arrivals and the retries) and, for one "
           "that cannot be read, what it\nmeans and what to do. Changes nothing, except with "
           "--set-aside: every\nunreadable file is renamed NAME.unreadable, the journal only "
           "when no item\nis held in Downloads in the middle of a move. Exit status 1 while a "
           "file\ncannot be read.\n";
  }
  if (command == "watch") {
    return "Usage: larkferryctl watch [--wait MINUTES] [--interval SECONDS] [--rate-limit MB/S]\n"
           "                         [--quiet | --json]\n\nRuns an automatic "
           "pass every interval (default 15 seconds) until SIGINT\nor SIGTERM. The first signal "
           "stops as it stops run; a second one\nstops at once. The other options are "
           "those of run.\n";
  }
  return nullptr;
}

// The options each command takes, so that one meant for another command is
// a usage error rather than silently ignored. Numbers are checked here, before
// anything is read from disk.
CommandArguments parseArguments(const std::string& command, const std::vector<std::string>& words) {
  std::vector<std::string> switches;
  std::vector<std::string> valued;
  if (command == "status") {
    switches = {"--json", "--items"};
    valued = {"--wait"};
  } else if (command == "journal") {
    switches = {"--json"};
  } else if (command == "run") {
    switches = {"--now", "--quiet", "--json"};
    valued = {"--wait", "--rate-limit"};
  } else if (command == "watch") {
    switches = {"--quiet", "--json"};
    valued = {"--wait", "--interval", "--rate-limit"};
  } else if (command == "doctor") {
    switches = {"--set-aside"};
  }
  CommandArguments arguments(words, switches, valued);
  const bool takesPath = command == "set-destination";
  if (takesPath ? arguments.positional().size() != 1 : !arguments.positional().empty()) {
    throw UsageError(takesPath ? "set-destination takes one PATH."
                               : "Unexpected argument " + arguments.positional().front() + ".");
  }
  if (takesPath && arguments.positional().front().empty()) {
    throw UsageError("set-destination takes the path of a folder; the PATH given is empty.");
  }
  if (const auto wait = arguments.value("--wait")) {
    numberArgument("--wait", *wait);
  }
  if (const auto limit = arguments.value("--rate-limit")) {
    numberArgument("--rate-limit", *limit);
  }
  if ((command == "run" || command == "watch") && arguments.has("--quiet") &&
      arguments.has("--json")) {
    throw UsageError("--quiet and --json do not go together.");
  }
  if (const auto interval = arguments.value("--interval")) {
    if (numberArgument("--interval", *interval) < 1) {
      throw UsageError("--interval takes at least 1 second.");
    }
  }
  return arguments;
}

int dispatch(const Options& options) {
  if (options.command == "help") {
    std::cout << kUsageText;
    return kSuccess;
  }
  if (options.command == "version") {
    std::cout << "larkferryctl " << LARKFERRY_VERSION << "\n";
    return kSuccess;
  }
  const char* help = commandHelp(options.command);
  if (help == nullptr) {
    throw UsageError("Unknown command " + options.command + ".");
  }
  const bool wantsHelp =
      std::any_of(options.arguments.begin(), options.arguments.end(),
                  [](const std::string& a) { return a == "--help" || a == "-h"; });
  if (wantsHelp) {
    std::cout << help;
    return kSuccess;
  }
  const std::string& command = options.command;
  // The rules take words of their own (cli/rules_command.h).
  const CommandArguments arguments =
      parseArguments(command, command == "rules" ? std::vector<std::string>{} : options.arguments);
  if (command == "doctor") {
    return larkferry::runDoctor(
        {.stateDirectory = options.stateDirectory ? *options.stateDirectory
                                                  : larkferry::defaultStateDirectory(options.home),
         .downloads = larkferry::downloadsFolder(options.home),
         .setAside = arguments.has("--set-aside")},
        std::cout);
  }
  const bool passes = command == "run" || command == "watch";
  const bool reports = command == "status" || command == "journal";
  view = std::make_unique<larkferry::ProgressView>(
      passes && arguments.has("--json")    ? larkferry::ProgressStyle::json
      : passes && arguments.has("--quiet") ? larkferry::ProgressStyle::quiet
      : ::isatty(STDERR_FILENO) != 0       ? larkferry::ProgressStyle::terminal
                                           : larkferry::ProgressStyle::lines,
      std::cout, std::cerr);

  // For `run` and `watch` a signal follows the quit rule from here on (see
  // onQuitSignal); any other command it ends, so the request is never seen set.
  if (passes) {
    struct sigaction action {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
      ::sigaction(signal, &action, nullptr);
    }
  }
  std::unique_ptr<Engine> opened;
  try {
    opened = larkferry::openEngine(
        larkferry::EngineOptions{
            .home = options.home,
            .stateDirectory = options.stateDirectory,
            .mounts = options.mountTable ? larkferry::MountTable(*options.mountTable)
                                         : larkferry::MountTable(),
            .chooseFolderHint = "with larkferryctl set-destination PATH",
        },
        larkferry::EngineCallbacks{
            .log = reports ? printNotice : printLine,
            .progress =
                [](const larkferry::TransferProgress& progress) {
                  tellWaitingQuit();
                  view->progress(progress);
                },
            .activity = [](bool active) { itemInTransfer = active; },
            .stopRequested = [] { return quitDecided.load(); },
        });
  } catch (const std::exception& error) {
    throw std::runtime_error(std::string(error.what()) +
                             " larkferryctl doctor tells what each state file holds and what to "
                             "do.");
  }
  Engine& engine = *opened;
  if (command == "status") {
    return statusCommand(engine, options, arguments);
  }
  if (command == "journal") {
    return journalCommand(engine, arguments);
  }
  if (command == "run") {
    return runCommand(engine, options, arguments);
  }
  if (command == "watch") {
    return watchCommand(engine, options, arguments);
  }
  if (command == "rules") {
    return larkferry::cli::rulesCommand(engine, larkferry::rulesFile(options.home),
                                        options.arguments);
  }
  engine.setDestination(fs::absolute(arguments.positional().front()));
  const larkferry::NASDestination chosen = *engine.destination();
  std::cout << "NAS folder set to " << larkferry::visibleText(chosen.place())
            << (chosen.place() != chosen.path ? " (" + larkferry::visibleText(chosen.path) + ")"
                                              : "")
            << "\n";
  return kSuccess;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return dispatch(parseOptions(argc, argv));
  } catch (const UsageError& error) {
    std::cerr << "larkferryctl: " << larkferry::visibleText(error.what())
              << "\nTry 'larkferryctl --help'.\n";
    return kUsage;
  } catch (const std::exception& error) {
    std::cerr << larkferry::visibleText(error.what()) << "\n";
    return kFailure;
  }
}
