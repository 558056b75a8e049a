/*
 * Turns the command table of a HelpContext into text: completion scripts for three shells and the
 * lists of a manual page. Options are first flattened into Opt records, so the same helpers spell
 * an option whether it belongs to the root or to one command. Command words and options are fixed
 * when a script is made, but environments, services and jobs are fetched while the user types, by
 * running skiffctl-complete on the file named on the line. ManPage walks a template and swaps its
 * placeholder lines for the generated lists.
 */
#include "cmd/skiffctl/completion/scripts.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "cmd/skiffctl/actions/steps.h"
#include "internal/version/version.h"

namespace completion {
namespace {

// One option of the table, whoever owns it.
struct Opt {
  // 0 when the option has only a long form, so it must be tested before it is printed.
  char short_name;
  std::string long_name;
  std::string help;
  bool takes_value;
};

std::vector<Opt> globalOpts(const cmd::HelpContext& ctx) {
  std::vector<Opt> out;
  for (const cmd::HelpOption& o : ctx.globals) {
    // A help option with an empty value name is a plain switch.
    out.push_back({o.short_name, o.long_name, o.help, !o.value_name.empty()});
  }
  return out;
}

std::vector<Opt> rootOnlyOpts(const cmd::HelpContext& ctx) {
  std::vector<Opt> out;
  for (const cmd::HelpOption& o : ctx.root_only) {
    out.push_back({o.short_name, o.long_name, o.help, !o.value_name.empty()});
  }
  return out;
}

std::vector<Opt> commandOpts(const cmd::Command& c) {
  std::vector<Opt> out;
  for (const cmd::Option& o : c.options) {
    // A command's option has no value name to go by; it is a switch when it has a flag pointer and
    // takes a value otherwise.
    out.push_back({o.short_name, o.long_name, o.help, o.flag == nullptr});
  }
  return out;
}

// The pointers lead into the context's own table, so they are good only while that table lives.
// Sorting them leaves the table itself in its order.
std::vector<const cmd::Command*> sortedCommands(const cmd::HelpContext& ctx) {
  std::vector<const cmd::Command*> out;
  for (const cmd::Command& c : *ctx.commands) out.push_back(&c);
  std::sort(out.begin(), out.end(),
            [](const cmd::Command* a, const cmd::Command* b) { return a->word < b->word; });
  return out;
}

// "-e --env" or "--env".
std::string names(const Opt& o, const std::string& sep = " ") {
  // With a blank as sep the two spellings become two words of a shell list, "-e --env"; with "|"
  // they become one case pattern, "-e|--env".
  return (o.short_name != 0 ? std::string("-") + o.short_name + sep : "") + "--" + o.long_name;
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : sep) + p;
  return out;
}

// Every option that takes a value, over the whole table, as "-e|--env" case
// patterns: the scripts skip their values when they look for the command.
std::vector<std::string> valuePatterns(const cmd::HelpContext& ctx, const std::string& sep) {
  std::vector<std::string> out;
  auto add = [&](const Opt& o) {
    const std::string p = names(o, sep);
    // Commands may share an option; the same spelling is listed once, at its first place in the
    // table.
    if (o.takes_value && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  for (const Opt& o : globalOpts(ctx)) add(o);
  for (const cmd::Command& c : *ctx.commands) {
    for (const Opt& o : commandOpts(c)) add(o);
  }
  return out;
}

// The single-quoted form of a text for the shells (POSIX quoting).
std::string squote(const std::string& s) {
  // A single quote cannot be escaped inside POSIX single quotes, so the string is closed, an
  // escaped quote added and the string opened again: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// fish quotes inside single quotes with backslashes.
std::string fishQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // The backslash has to be doubled as well, or one in the text could escape the character after
    // it. Here it's becomes 'it\'s'.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// The function body shared by bash and zsh. Links are resolved first, because the helper is found
// relative to the real program, in ../libexec/skiffctl. "local exe" stands on its own line so that
// "|| return" sees the status of the lookup and not that of local.
const char* kHelperLookup = R"(    local exe
    exe=$(command -v skiffctl 2>/dev/null) || return
    exe=$(readlink -f -- "$exe") || return
    "${exe%/*}/../libexec/skiffctl/skiffctl-complete" "$@" 2>/dev/null
)";

// The script walks the words before the cursor to learn the command, file, environment and
// services, then completes either the value of the option just before the cursor or, failing that,
// an option or command word.
std::string bash(const cmd::HelpContext& ctx) {
  std::vector<std::string> words;
  for (const cmd::Command* c : sortedCommands(ctx)) words.push_back(c->word);
  std::vector<std::string> globals;
  for (const Opt& o : globalOpts(ctx)) globals.push_back(names(o));
  std::vector<std::string> root_only;
  for (const Opt& o : rootOnlyOpts(ctx)) root_only.push_back(names(o));
  const std::string values = join(valuePatterns(ctx, "|"), "|");

  // The patterns for -f, -e and -s stand before the general list, which contains them too: the
  // first match wins, and only these keep the value. In the services branch, "api,we" splits into
  // done_part "api," and last "we"; api is skipped as already chosen, and web is offered as
  // "api,web".
  std::string s =
      "# bash completion for skiffctl. Made from its command table at build time.\n"
      "\n"
      "_skiffctl_helper() {\n" +
      std::string(kHelperLookup) +
      "}\n"
      "\n"
      "_skiffctl() {\n"
      "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
      "    local cmd='' file=deploy.yml env='' services='' i w\n"
      "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "        w=${COMP_WORDS[i]}\n"
      "        case $w in\n"
      "            -f|--file) file=${COMP_WORDS[i+1]}; ((i++)) ;;\n"
      "            -e|--env) env=${COMP_WORDS[i+1]}; ((i++)) ;;\n"
      "            -s|--services) services=${COMP_WORDS[i+1]}; ((i++)) ;;\n"
      "            " +
      values +
      ") ((i++)) ;;\n"
      "            --) break ;;\n"
      "            -*) ;;\n"
      "            *) [[ -z $cmd ]] && cmd=$w ;;\n"
      "        esac\n"
      "    done\n"
      "    file=${file/#\\~/$HOME}\n"
      "    case $prev in\n"
      "        -f|--file) COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n"
      "        -e|--env)\n"
      "            COMPREPLY=($(compgen -W \"$(_skiffctl_helper envs \"$file\")\" -- \"$cur\"))\n"
      "            return ;;\n"
      "        -s|--services)\n"
      "            # A comma-separated list: complete the last name, keep the ones before.\n"
      "            local done_part='' last=$cur\n"
      "            [[ $cur == *,* ]] && done_part=${cur%,*}, && last=${cur##*,}\n"
      "            local name\n"
      "            COMPREPLY=()\n"
      "            for name in $(_skiffctl_helper services \"$file\" \"$env\"); do\n"
      "                [[ ,$done_part == *,$name,* ]] && continue\n"
      "                [[ $name == \"$last\"* ]] && COMPREPLY+=(\"$done_part$name\")\n"
      "            done\n"
      "            compopt -o nospace 2>/dev/null\n"
      "            return ;;\n"
      "        -j|--job)\n"
      "            COMPREPLY=($(compgen -W \"$(_skiffctl_helper jobs \"$file\" \"$env\" "
      "\"$services\")\" -- \"$cur\"))\n"
      "            return ;;\n"
      "        " +
      values +
      ") return ;;\n"
      "    esac\n"
      "    local opts='" +
      join(globals, " ") +
      "'\n"
      "    case $cmd in\n";
  // Each command gets a case arm that adds its own options to the global ones, so they are offered
  // only once that command is on the line.
  for (const cmd::Command* c : sortedCommands(ctx)) {
    std::vector<std::string> own;
    for (const Opt& o : commandOpts(*c)) own.push_back(names(o));
    s += "        " + c->word + ") opts+=' " + join(own, " ") + "' ;;\n";
  }
  // An empty cmd means no command word yet, the one state in which root-only options are offered.
  // A current word with a dash then completes to options, another to command words; after a
  // command, a plain word completes to nothing.
  s += "        '') opts+=' " + join(root_only, " ") +
       "' ;;\n"
       "    esac\n"
       "    if [[ $cur == -* ]]; then\n"
       "        COMPREPLY=($(compgen -W \"$opts\" -- \"$cur\"))\n"
       "    elif [[ -z $cmd ]]; then\n"
       "        COMPREPLY=($(compgen -W '" +
       join(words, " ") +
       "' -- \"$cur\"))\n"
       "    fi\n"
       "}\n"
       "complete -F _skiffctl skiffctl\n";
  return s;
}

std::string zsh(const cmd::HelpContext& ctx) {
  const std::string values = join(valuePatterns(ctx, "|"), "|");
  // zsh counts words from 1, so the walk starts at 2 to pass over the program name. compset moves
  // "api," of "api,we" into IPREFIX, from which the chosen names are split and taken out of the
  // candidates. The jobs call quotes env and services because an unquoted empty value would vanish
  // and services would move into the place of ENV; the services call can drop an empty env, its
  // last argument.
  std::string s =
      "#compdef skiffctl\n"
      "# zsh completion for skiffctl. Made from its command table at build time.\n"
      "\n"
      "_skiffctl_helper() {\n" +
      std::string(kHelperLookup) +
      "}\n"
      "\n"
      "_skiffctl() {\n"
      "    local cmd='' file=deploy.yml env='' services='' i w\n"
      "    for ((i = 2; i < CURRENT; i++)); do\n"
      "        w=${words[i]}\n"
      "        case $w in\n"
      "            (-f|--file) file=${words[i+1]}; ((i++)) ;;\n"
      "            (-e|--env) env=${words[i+1]}; ((i++)) ;;\n"
      "            (-s|--services) services=${words[i+1]}; ((i++)) ;;\n"
      "            (" +
      values +
      ") ((i++)) ;;\n"
      "            (--) break ;;\n"
      "            (-*) ;;\n"
      "            (*) [[ -z $cmd ]] && cmd=$w ;;\n"
      "        esac\n"
      "    done\n"
      "    file=${~file}\n"
      "    case ${words[CURRENT-1]} in\n"
      "        (-f|--file) _files; return ;;\n"
      "        (-e|--env) compadd -- ${(f)\"$(_skiffctl_helper envs $file)\"}; return ;;\n"
      "        (-s|--services)\n"
      "            # A comma-separated list: the names before the last one are not\n"
      "            # offered again.\n"
      "            compset -P '*,'\n"
      "            local -a chosen all\n"
      "            chosen=(${(s:,:)IPREFIX})\n"
      "            all=(${(f)\"$(_skiffctl_helper services $file $env)\"})\n"
      "            compadd -q -S , -- ${all:|chosen}\n"
      "            return ;;\n"
      "        (-j|--job)\n"
      "            compadd -- ${(f)\"$(_skiffctl_helper jobs $file \"$env\" \"$services\")\"}\n"
      "            return ;;\n"
      "        (" +
      values +
      ") return ;;\n"
      "    esac\n"
      "    local -a opts commands\n"
      "    opts=(";
  std::vector<std::string> globals;
  for (const Opt& o : globalOpts(ctx)) globals.push_back(names(o));
  // Closes the opts array left open at the end of the text above; the case arms that follow append
  // to it.
  s += join(globals, " ") + ")\n    case $cmd in\n";
  for (const cmd::Command* c : sortedCommands(ctx)) {
    std::vector<std::string> own;
    for (const Opt& o : commandOpts(*c)) own.push_back(names(o));
    s += "        (" + c->word + ") opts+=(" + join(own, " ") + ") ;;\n";
  }
  std::vector<std::string> root_only;
  for (const Opt& o : rootOnlyOpts(ctx)) root_only.push_back(names(o));
  s += "        ('') opts+=(" + join(root_only, " ") + ") ;;\n    esac\n    commands=(\n";
  for (const cmd::Command* c : sortedCommands(ctx)) {
    // _describe takes each entry as word, colon, description; the quoting keeps the blanks of the
    // description within one array element.
    s += "        " + squote(c->word + ":" + c->short_text) + "\n";
  }
  s += "    )\n"
       "    if [[ ${words[CURRENT]} == -* ]]; then\n"
       "        compadd -- $opts\n"
       "    elif [[ -z $cmd ]]; then\n"
       "        _describe command commands\n"
       "    fi\n"
       "}\n"
       "\n"
       "_skiffctl \"$@\"\n";
  return s;
}

// Unlike the other two scripts, this one is mostly a list of complete rules, each with a condition
// on the line typed so far. __skiffctl_value runs through all the words, so the last use of a
// repeated option wins. For an option not given it echoes the default; an empty one still yields
// one empty argument, which keeps SERVICES in third place in the jobs call.
std::string fish(const cmd::HelpContext& ctx) {
  std::string s =
      "# fish completion for skiffctl. Made from its command table at build time.\n"
      "\n"
      "function __skiffctl_helper\n"
      "    set -l exe (command -s skiffctl); or return\n"
      "    set exe (realpath -- $exe); or return\n"
      "    set -l dir (string replace -r '/[^/]*$' '' -- $exe)\n"
      "    $dir/../libexec/skiffctl/skiffctl-complete $argv 2>/dev/null\n"
      "end\n"
      "\n"
      "# The value of an option on the line so far, or the default.\n"
      "function __skiffctl_value -a short long default\n"
      "    set -l tokens (commandline -opc)\n"
      "    set -l value $default\n"
      "    for i in (seq 2 (count $tokens))\n"
      "        if contains -- $tokens[(math $i - 1)] -$short --$long\n"
      "            set value $tokens[$i]\n"
      "        end\n"
      "    end\n"
      "    echo $value\n"
      "end\n"
      "\n"
      "function __skiffctl_envs\n"
      "    __skiffctl_helper envs (__skiffctl_value f file deploy.yml)\n"
      "end\n"
      "\n"
      "# A comma-separated list: complete the last name, keep the ones before and\n"
      "# offer none of them again. \"$before\" is one word even when nothing comes\n"
      "# before: unquoted, an empty list would wipe out every candidate.\n"
      "function __skiffctl_services\n"
      "    set -l before (string match -r '.*,' -- (commandline -ct))\n"
      "    set -l chosen (string split , -- \"$before\")\n"
      "    for name in (__skiffctl_helper services (__skiffctl_value f file deploy.yml) "
      "(__skiffctl_value e env ''))\n"
      "        contains -- $name $chosen; or echo \"$before$name\"\n"
      "    end\n"
      "end\n"
      "\n"
      "function __skiffctl_jobs\n"
      "    __skiffctl_helper jobs (__skiffctl_value f file deploy.yml) (__skiffctl_value e env '') "
      "(__skiffctl_value s services '')\n"
      "end\n"
      "\n"
      "complete -c skiffctl -f\n";
  std::vector<std::string> words;
  for (const cmd::Command* c : sortedCommands(ctx)) words.push_back(c->word);
  const std::string all = join(words, " ");
  for (const cmd::Command* c : sortedCommands(ctx)) {
    // A command word is offered only while none of the command words is on the line.
    s += "complete -c skiffctl -n 'not __fish_seen_subcommand_from " + all + "' -a " + c->word +
         " -d " + fishQuote(c->short_text) + "\n";
  }
  // Writes one option rule; an empty condition makes it apply everywhere, as the global options
  // need.
  auto line = [](const Opt& o, const std::string& condition) {
    std::string l = "complete -c skiffctl";
    if (!condition.empty()) l += " -n " + fishQuote(condition);
    if (o.short_name != 0) l += std::string(" -s ") + o.short_name;
    l += " -l " + o.long_name;
    // The script turns file names off for skiffctl as a whole, so this option has to force them
    // back on with -F. The -x of the others demands a value and keeps file names out.
    if (o.long_name == "file") {
      l += " -r -F";
    } else if (o.long_name == "env") {
      l += " -x -a '(__skiffctl_envs)'";
    } else if (o.long_name == "services") {
      l += " -x -a '(__skiffctl_services)'";
    } else if (o.long_name == "job") {
      l += " -x -a '(__skiffctl_jobs)'";
    } else if (o.takes_value) {
      l += " -x";
    }
    return l + " -d " + fishQuote(o.help) + "\n";
  };
  for (const Opt& o : globalOpts(ctx)) s += line(o, "");
  for (const Opt& o : rootOnlyOpts(ctx)) s += line(o, "not __fish_seen_subcommand_from " + all);
  for (const cmd::Command* c : sortedCommands(ctx)) {
    for (const Opt& o : commandOpts(*c)) {
      // An option shared by several commands gets one rule for each, told apart by the condition.
      s += line(o, "__fish_seen_subcommand_from " + c->word);
    }
  }
  return s;
}

// roff: a leading dot or quote would start a request; backslashes escape.
std::string roff(const std::string& s) {
  std::string out;
  // A bare hyphen may be typeset as a typographic hyphen; "\-" stays the minus sign that a user
  // types or searches for.
  for (char c : s)
    out += c == '\\' ? std::string("\\e") : c == '-' ? std::string("\\-") : std::string(1, c);
  // "\&" prints nothing but keeps the dot or quote from being first on the line: ".env-file"
  // becomes "\&.env\-file".
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

// .TP takes the next line as the tag and the text after it as the indented body, so the names must
// stay on one line. value_name matters only when the option takes a value.
std::string manOption(const Opt& o, const std::string& value_name) {
  std::string s = ".TP\n";
  if (o.short_name != 0) s += std::string("\\fB\\-") + o.short_name + "\\fR, ";
  s += "\\fB\\-\\-" + roff(o.long_name) + "\\fR";
  if (o.takes_value) s += " \\fI" + roff(value_name) + "\\fR";
  return s + "\n" + roff(o.help) + "\n";
}

// A table's lower-case phrase as a sentence of the page.
std::string sentence(std::string_view phrase) {
  std::string out = roff(std::string(phrase));
  // toupper needs an unsigned char value, since a negative char is out of its range. When roff put
  // an escape first, the character here is a backslash and stays as it is.
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out + ".\n";
}

}  // namespace

// An unknown shell gives an empty string, which skiffctl-complete answers with its usage text; a
// real script is never empty.
std::string Script(const cmd::HelpContext& ctx, const std::string& shell) {
  if (shell == "bash") return bash(ctx);
  if (shell == "zsh") return zsh(ctx);
  if (shell == "fish") return fish(ctx);
  return "";
}

std::string ManCommands(const cmd::HelpContext& ctx) {
  std::string s;
  for (const cmd::Command* c : sortedCommands(ctx)) {
    s += ".TP\n\\fB" + roff(c->word) + "\\fR";
    for (const Opt& o : commandOpts(*c)) {
      // Builds the synopsis in the tag line: -e with a value reads as [-e|--env text], a switch
      // without a short form as [--strict].
      s +=
          " [" +
          std::string(o.short_name != 0 ? "\\fB\\-" + std::string(1, o.short_name) + "\\fR|" : "") +
          "\\fB\\-\\-" + roff(o.long_name) + "\\fR" + (o.takes_value ? " \\fItext\\fR" : "") + "]";
    }
    s.append("\n").append(roff(c->long_text)).append("\n");
    if (!c->options.empty()) {
      // .RS and .RE indent the option list under its command and must come as a pair, so both are
      // left out when there are no options.
      s += ".RS\n";
      for (const Opt& o : commandOpts(*c)) s += manOption(o, "text");
      s += ".RE\n";
    }
  }
  return s;
}

std::string ManActions() {
  std::string s;
  for (const actions::ActionInfo& action : actions::BuiltInActions()) {
    s += ".SS " + roff(std::string(action.name)) + "\n" + sentence(action.what);
    if (action.with.empty()) s += "It takes no \\fBwith\\fR keys.\n";
    for (const actions::ActionArgument& arg : action.with) {
      // .BR sets its arguments in turn bold and roman; the quotes keep " (required)" one argument
      // together with its leading blank.
      s += ".TP\n.BR " + roff(std::string(arg.key)) +
           (arg.required ? " \" (required)\"\n" : " \" (optional)\"\n") + sentence(arg.what);
    }
  }
  return s;
}

std::string ManPage(const std::string& page, const cmd::HelpContext& ctx,
                    const std::string& example) {
  std::istringstream in(page);
  std::string out;
  // @EXAMPLE@, @COMMANDS@, @OPTIONS@ and @ACTIONS@ count only when they are the whole line, while
  // @VERSION@ is replaced anywhere in the remaining lines.
  for (std::string line; std::getline(in, line);) {
    if (line == "@EXAMPLE@") {
      // The file's leading comment says what the page says around it, in
      // lines too wide for a terminal once indented.
      std::istringstream text(example);
      bool head = true;
      for (std::string l; std::getline(text, l);) {
        // Once head is false it stays false, so only the leading comment is dropped: of "# a", "",
        // "env:", "# b" the last two are kept.
        head = head && (l.empty() || l.starts_with("#"));
        if (!head) out += roff(l) + "\n";
      }
    } else if (line == "@COMMANDS@") {
      out += ManCommands(ctx);
    } else if (line == "@OPTIONS@") {
      out += ManOptions(ctx);
    } else if (line == "@ACTIONS@") {
      out += ManActions();
    } else {
      // The search starts again after each replacement, so the version text must not contain the
      // placeholder; 9 is the placeholder's length.
      for (std::size_t at; (at = line.find("@VERSION@")) != std::string::npos;) {
        line.replace(at, 9, version::kVersion);
      }
      // Template lines are roff already and are not escaped, unlike the example's lines.
      out += line + "\n";
    }
  }
  return out;
}

std::string ManOptions(const cmd::HelpContext& ctx) {
  std::string s;
  for (const cmd::HelpOption& o : ctx.globals) {
    s += manOption({o.short_name, o.long_name, o.help, !o.value_name.empty()}, o.value_name);
  }
  for (const cmd::HelpOption& o : ctx.root_only) {
    // Both kinds of option share one list, so the help text itself has to say where these are
    // accepted.
    s += manOption({o.short_name, o.long_name, o.help + " (before any command word)", false}, "");
  }
  return s;
}

}  // namespace completion
