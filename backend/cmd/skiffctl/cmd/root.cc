#include "cmd/skiffctl/cmd/root.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <exception>
#include <string_view>
#include <vector>

#include "cmd/skiffctl/cmd/build/build.h"
#include "cmd/skiffctl/cmd/deploy/deploy.h"
#include "cmd/skiffctl/cmd/destroy/destroy.h"
#include "cmd/skiffctl/cmd/help.h"
#include "cmd/skiffctl/cmd/identity.h"
#include "cmd/skiffctl/cmd/info/info.h"
#include "cmd/skiffctl/cmd/list/list.h"
#include "cmd/skiffctl/cmd/logs/logs.h"
#include "cmd/skiffctl/cmd/stopdeploy/stopdeploy.h"
#include "cmd/skiffctl/cmd/suggest.h"
#include "cmd/skiffctl/cmd/userid.h"
#include "cmd/skiffctl/cmd/validate/validate.h"
#include "cmd/skiffctl/cmd/version/version.h"
#include "cmd/skiffctl/internal/vars/vars.h"
#include "cmd/skiffctl/utils/colour/colour.h"
#include "cmd/skiffctl/utils/console/console.h"

namespace cmd {
namespace {

constexpr const char* kRootWord = "skiffctl";

// An option of the root, inherited by every command: accepted before or after
// the command word.
struct GlobalOption {
  char short_name;
  const char* long_name;
  const char* value_name;
  const char* help;
  std::string* value;
  const char* default_value;
  bool required;  // the required mark: a command line without the option fails
  CLI::Option* parsed = nullptr;
};

// The command word in double quotes, with quotes, backslashes and control
// characters escaped so that a stray byte cannot garble the terminal.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

bool looksLikeOption(const std::string& arg) { return arg.size() > 1 && arg[0] == '-'; }

void unmarkRequiredFlags(std::vector<GlobalOption>& options) {
  for (GlobalOption& o : options) o.required = false;
}

}  // namespace

struct Root::State {
  CLI::App app{"", kRootWord};
  std::vector<GlobalOption> globals;
  std::string userid_text;
  CLI::Option* userid = nullptr;
  std::string cookie_file;
  bool help = false;
  bool version = false;  // --version: a switch of the root alone
  std::vector<Command> commands;
  std::vector<CLI::App*> subs;                        // parallel to commands
  std::vector<std::vector<CLI::Option*>> subOptions;  // parallel to commands' options
  std::deque<std::vector<std::string>> ignored;       // positional arguments, unused
  std::vector<std::string> after_dashes;              // the arguments after "--"

  HelpContext helpContext() const {
    HelpContext ctx{kRootWord, "Deploy artifact to Orvane server", {}, &commands};
    for (const GlobalOption& g : globals) {
      std::string help = g.help;
      if (*g.default_value != '\0') help += std::string(" (default \"") + g.default_value + "\")";
      ctx.globals.push_back({g.short_name, g.long_name, g.value_name, help});
    }
    ctx.globals.push_back({'h', "help", "", "show this help"});
    ctx.root_only.push_back({0, "version", "", "show the version"});
    // Each runs as printed in the folder of the example project,
    // examples/demo, against a skiffd serving it (tests/examples).
    ctx.examples = {
        {"skiffctl deploy -u 1 -w demo -e dev -s api,shop",
         "deploys two services of the environment dev of ./deploy.yml and follows their logs"},
        {"skiffctl deploy --dry-run -u 1 -w demo -e dev -s api",
         "prints the plan of the publish instead of sending it (-o json: the request)"},
        {"skiffctl logs -u 1 -w demo -p 1 -e dev -s api,shop",
         "follows the logs of the publish of project id 1 again"},
        {"skiffctl list -u 1 -w demo", "prints the deployment state of every service as JSON"},
        {"USE_LOCAL_SERVER=1 skiffctl deploy -u 1 -w demo -e dev -s worker,api,shop,site",
         "deploys every service through skiffd on this machine"},
    };
    ctx.environment = {
        {"USE_LOCAL_SERVER", "true: the local Deploy service, http://127.0.0.1:25012"},
        {"SERVER_HOST", "host of the Deploy service (default 127.0.0.1)"},
        {"SERVER_PORT", "its port without TLS (default 80)"},
        {"SERVER_USE_SSL", "TLS to port 443, on by default"},
    };
    return ctx;
  }

  const Command* chosen() const {
    for (std::size_t i = 0; i < subs.size(); ++i) {
      if (subs[i]->parsed()) return &commands[i];
    }
    return nullptr;
  }

  // A failure of the command line: the message and the usage of the command
  // it concerns, on standard error.
  result::Status usageFailure(const Command* command, std::string message) const {
    console::WriteErr("Error: " + message + "\n" + UsageText(helpContext(), command) + "\n");
    return result::Fail(std::move(message));
  }

  // Words the parser could not place. A plain word can only be a command word
  // that names no command; anything else is an unknown option.
  result::Status checkLeftovers(const Command* command) const {
    std::vector<std::string> left = app.remaining(true);
    std::vector<std::string> words;
    for (const std::string& word : left) {
      if (!looksLikeOption(word)) words.push_back(word);
    }
    // After "--" nothing is an option, nor a command word.
    if (command == nullptr) words.insert(words.end(), after_dashes.begin(), after_dashes.end());
    if (!words.empty()) {
      std::string message = "unknown command " + quote(words.front()) + " for " + quote(kRootWord);
      // A shortened word ("stop") is answered with the commands it starts,
      // a mistyped one with those within two edits. Neither runs: a word
      // that names no command stays an error, whatever it resembles.
      std::vector<std::string> close = PrefixMatches(words.front(), commands);
      if (close.empty()) close = Suggestions(words.front(), commands);
      if (!close.empty()) {
        message += "\n\nDid you mean this?\n";
        for (const std::string& word : close) message += "\t" + word + "\n";
      }
      console::WriteErr("Error: " + message + "\nRun '" + kRootWord + " --help' for usage.\n");
      return result::Fail(std::move(message));
    }
    if (!left.empty()) return usageFailure(command, "unknown flag: " + left.front());
    return {};
  }

  // --userid is taken as text and read here, so that its syntax is exactly
  // ours and not whatever the parser library accepts as a number.
  result::Status readUserID(const Command* command) {
    for (const std::string& text : userid->results()) {
      auto id = ParseUserID(text);
      if (!id) {
        return usageFailure(command, "invalid argument " + quote(text) +
                                         " for \"-u, --userid\" flag: " + id.error());
      }
      vars::UserID = *id;
    }
    return {};
  }

  // Every command but info, version and validate acts for a user: it needs
  // a user id or a cookie, and a workspace. These three never talk to the
  // Deploy service, and drop the workspace mark; nor does a dry run of build
  // or deploy (the only commands that take --dry-run), which sends nothing.
  result::Status preRun(const Command& command) {
    if (command.word == "info" || command.word == "version" || command.word == "validate") {
      unmarkRequiredFlags(globals);
      return {};
    }
    // A dry run shows the identity its request would carry, from wherever it
    // comes, but needs none.
    if (auto status = fillIdentity(); !status) return status;
    if (vars::DryRun) {
      unmarkRequiredFlags(globals);
      return {};
    }
    if (vars::UserID != 0 || !vars::Cookie.empty()) return {};
    return result::Fail("userid and cookie cannot be empty at the same time");
  }

  GlobalOption& global(std::string_view long_name) {
    return *std::find_if(globals.begin(), globals.end(),
                         [&](const GlobalOption& g) { return g.long_name == long_name; });
  }

  // What the command line leaves out of the identity comes from elsewhere:
  // --cookie-file for -c, and SKIFF_USERID, SKIFF_COOKIE and SKIFF_WORKSPACE
  // for -u, -c and -w. The command line wins; a variable counts as giving
  // its option, for the workspace's required mark too.
  result::Status fillIdentity() {
    const bool cookie_given = global("cookie").parsed->count() != 0;
    if (global("cookie-file").parsed->count() != 0) {
      if (cookie_given) return result::Fail("--cookie and --cookie-file cannot be given together");
      auto cookie = ReadCookieFile(cookie_file);
      if (!cookie) return cookie.take_error();
      vars::Cookie = std::move(*cookie);
      vars::CookieFile = cookie_file;
    } else if (const char* cookie = IdentityVariable(kCookieVariable); !cookie_given && cookie) {
      vars::Cookie = cookie;
    }
    if (const char* text = IdentityVariable(kUserIDVariable); userid->count() == 0 && text) {
      auto id = ParseUserID(text);
      if (!id) return result::Fail(std::string("invalid ") + kUserIDVariable + ": " + id.error());
      vars::UserID = *id;
    }
    GlobalOption& workspace = global("workspace");
    if (const char* ws = IdentityVariable(kWorkspaceVariable);
        workspace.parsed->count() == 0 && ws) {
      vars::Workspace = ws;
      workspace.required = false;
    }
    return {};
  }

  // "--file=x" and "-f=x" are split into "--file" "x". The parser would take
  // "-f=x" as the value "=x", and "--file=" followed by another option as
  // that option's name, where the user clearly gave an empty value.
  void splitAttachedValues(std::vector<std::string>& args) const {
    std::vector<std::string> out;
    for (std::string& arg : args) {
      const std::size_t eq = arg.find('=');
      if (eq != std::string::npos && takesValue(arg.substr(0, eq))) {
        out.push_back(arg.substr(0, eq));
        out.push_back(arg.substr(eq + 1));
      } else {
        out.push_back(std::move(arg));
      }
    }
    args = std::move(out);
  }

  bool takesValue(const std::string& name) const {
    auto matches = [&name](char short_name, const std::string& long_name) {
      return (short_name != 0 && name == std::string("-") + short_name) || name == "--" + long_name;
    };
    for (const GlobalOption& g : globals) {
      if (matches(g.short_name, g.long_name)) return true;
    }
    for (const Command& c : commands) {
      for (const Option& o : c.options) {
        if (o.flag == nullptr && matches(o.short_name, o.long_name)) return true;
      }
    }
    return false;
  }

  result::Status checkRequired(const Command& command) const {
    std::string missing;
    auto add = [&missing](const std::string& name) {
      if (!missing.empty()) missing += ", ";
      missing += quote(name);
    };
    for (const GlobalOption& g : globals) {
      if (g.required && g.parsed->count() == 0) add(g.long_name);
    }
    const std::size_t index = static_cast<std::size_t>(&command - commands.data());
    for (std::size_t i = 0; i < command.options.size(); ++i) {
      if (command.options[i].required && subOptions[index][i]->count() == 0) {
        add(command.options[i].long_name);
      }
    }
    if (missing.empty()) return {};
    return result::Fail("required flag(s) " + missing + " not set");
  }
};

Root::Root(std::unique_ptr<State> state) : s_(std::move(state)) {}

Root::~Root() = default;

HelpContext Root::Describe() const { return s_->helpContext(); }

result::Status Root::Execute(std::vector<std::string> args) {
  State& s = *s_;
  // Everything after "--" is a positional argument, and every command ignores
  // those. The parser is not shown them: it hands a "--" inside a command back
  // to the root, which would then take the words after it for options.
  if (auto dashes = std::find(args.begin(), args.end(), "--"); dashes != args.end()) {
    s.after_dashes.assign(dashes + 1, args.end());
    args.erase(dashes, args.end());
  }
  s.splitAttachedValues(args);
  // The parser takes the arguments last one first.
  std::reverse(args.begin(), args.end());
  try {
    s.app.parse(args);
  } catch (const CLI::ArgumentMismatch& e) {
    // The parser's message reads "--env: 1 required TEXT missing".
    if (auto status = s.checkLeftovers(s.chosen()); !status) return status;
    const std::string what = e.what();
    return s.usageFailure(s.chosen(), "option needs a value: " + what.substr(0, what.find(':')));
  } catch (const std::exception& e) {
    // A word before the failure that names no command is reported first: the
    // command word is looked at before its options.
    if (auto status = s.checkLeftovers(s.chosen()); !status) return status;
    return s.usageFailure(s.chosen(), e.what());
  }
  const Command* command = s.chosen();
  if (auto status = s.checkLeftovers(command); !status) return status;
  if (auto status = s.readUserID(command); !status) return status;
  if (auto when = colour::ParseWhen(vars::Color); !when) {
    return s.usageFailure(command, "invalid argument " + quote(vars::Color) +
                                       " for \"--color\" flag: " + when.error());
  }

  // --version belongs to the root: after a command word it is as unknown as
  // any other option the command does not take.
  if (s.version && command != nullptr) return s.usageFailure(command, "unknown flag: --version");
  // Help comes before any check: it must work for someone who has no
  // identity or workspace at hand yet. So does --version, which prints what
  // the version command prints.
  if (s.version && !s.help) return version::RunVersion(version::NewVersionCMD());
  if (s.help || command == nullptr) {
    console::WriteOut(HelpText(s.helpContext(), command));
    return {};
  }
  if (auto status = s.preRun(*command); !status) {
    return s.usageFailure(command, status.error());
  }
  if (auto status = s.checkRequired(*command); !status) {
    return s.usageFailure(command, status.error());
  }
  return command->run(*command);
}

std::unique_ptr<Root> NewRootCMD() {
  auto s = std::make_unique<Root::State>();
  CLI::App& app = s->app;
  // Help is our own switch, looked at after the options were read, so that a
  // bad option is reported even next to --help.
  app.set_help_flag();
  // Unknown words stay with the root; checkLeftovers tells an unknown command
  // from an unknown option, which the parser cannot.
  app.allow_extras();
  // The commands hand options they do not know to the root: the global
  // options are taken after the command word too. Set before the commands are
  // added, which copy it.
  app.fallthrough();
  // One command per line; a later command word is a positional argument.
  app.require_subcommand(0, 1);

  s->globals = {
      {'f', "file", "text", "configuration", &vars::DeployConf, vars::kDefaultDeployConf, false},
      {'u', "userid", "number", "user id", &s->userid_text, "", false},
      {'c', "cookie", "text", "user cookie", &vars::Cookie, "", false},
      {'w', "workspace", "text", "workspace name", &vars::Workspace, "", true},
      {0, "color", "when", "colour on a terminal: auto, always or never", &vars::Color, "auto",
       false},
      {0, "cookie-file", "file", "read the cookie from this file (mode 600)", &s->cookie_file, "",
       false},
  };
  vars::UserID = 0;
  for (GlobalOption& g : s->globals) {
    *g.value = g.default_value;
    const std::string shortName = g.short_name != 0 ? std::string("-") + g.short_name + "," : "";
    g.parsed = app.add_option(shortName + "--" + g.long_name, *g.value, g.help)
                   ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }
  s->userid = app.get_option("--userid");
  app.add_flag("-h,--help", s->help, "show this help");
  app.add_flag("--version", s->version, "show the version");

  s->commands = {
      build::NewBuildCMD(),           info::NewInfoCMD(),
      version::NewVersionCMD(),       list::NewListCMD(),
      deploy::NewDeployCMD(),         destroy::NewDestroyCMD(),
      stopdeploy::NewStopDeployCMD(), logs::NewLogsCMD(),
      validate::NewValidateCMD(),
  };
  for (Command& c : s->commands) {
    CLI::App* sub = app.add_subcommand(c.word, c.short_text);
    std::vector<CLI::Option*>& parsed = s->subOptions.emplace_back();
    for (Option& o : c.options) {
      const std::string names =
          (o.short_name != 0 ? std::string("-") + o.short_name + "," : "") + "--" + o.long_name;
      if (o.flag != nullptr) {
        *o.flag = false;
        parsed.push_back(sub->add_flag(names, *o.flag, o.help));
        continue;
      }
      o.value->clear();
      parsed.push_back(sub->add_option(names, *o.value, o.help)
                           ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast));
    }
    // Positional arguments are accepted and ignored.
    sub->add_option("args", s->ignored.emplace_back())->group("");
    s->subs.push_back(sub);
  }
  return std::unique_ptr<Root>(new Root(std::move(s)));
}

}  // namespace cmd
