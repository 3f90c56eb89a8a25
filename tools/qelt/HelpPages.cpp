/*
 * Walks the CLI11 command tree and renders it twice, as roff source for a man page and as a bash
 * completion script. ManPage prints the top-level options, then lets ManCommands descend to the
 * commands that have no visible subcommands, and turns the footer into closing sections.
 * BashCompletion has BashCases walk the same tree and fill two streams of case arms, which it then
 * splices into a fixed script. What the pages print comes through the two filters Commands and
 * Options, so an entry with an empty group shows up in neither result.
 */
#include "HelpPages.h"

#include <sstream>
#include <vector>

namespace qelt_tool {
namespace {

// Commands as shown: hidden ones (group "") are left out, as in --help.
std::vector<const CLI::App *> Commands(const CLI::App &app) {
  return app.get_subcommands([](const CLI::App *c) { return !c->get_group().empty(); });
}

std::vector<const CLI::Option *> Options(const CLI::App &app) {
  return app.get_options([](const CLI::Option *o) { return !o->get_group().empty(); });
}

// Text for groff: backslashes escaped, and no line starting with a control
// character.
std::string Roff(const std::string &text) {
  std::string out;
  // True at first because the text itself may begin a line. There, ".x" becomes "\&.x": the
  // zero-width \& keeps groff from reading the dot as a request and dropping the line.
  bool lineStart = true;
  for (char c : text) {
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      // A plain "-" may be typeset as a hyphen; "\-" gives the minus sign that a reader can copy
      // into a shell.
      out += "\\-";
    } else {
      out += c;
    }
    lineStart = c == '\n';
  }
  return out;
}

// "-o, --output FILE" for an option, "FILE" for a positional.
std::string OptionSynopsis(const CLI::Option &o) {
  std::string names;
  if (o.nonpositional()) {
    for (const std::string &s : o.get_snames()) names += (names.empty() ? "-" : ", -") + s;
    for (const std::string &l : o.get_lnames()) names += (names.empty() ? "--" : ", --") + l;
  } else {
    names = o.get_name(true);
  }
  // A flag expects no value, so its minimum is 0 and its names stand alone. An option whose value
  // may be left out is treated the same way.
  if (o.get_expected_min() > 0 && o.nonpositional()) {
    const std::string type = o.get_type_name();
    names += " " + (type.empty() ? std::string("VALUE") : type);
  }
  return names;
}

// Builds the synopsis in passes, so the order in which options were declared does not matter
// between the groups. For path "p c" with a required --in FILE, an optional -v and an optional
// positional OUT, it gives "p c --in FILE [OPTIONS] [OUT]".
std::string Usage(const std::string &path, const CLI::App &command) {
  std::string usage = path;
  bool anyOption = false;
  for (const CLI::Option *o : Options(command)) {
    if (o->nonpositional()) {
      if (o->get_required()) {
        usage += " " + OptionSynopsis(*o);
      } else {
        anyOption = true;
      }
    }
  }
  if (anyOption) usage += " [OPTIONS]";
  for (const CLI::Option *o : Options(command)) {
    if (!o->nonpositional()) {
      usage += o->get_required() ? " " + o->get_name(true) : " [" + o->get_name(true) + "]";
    }
  }
  if (!Commands(command).empty()) usage += " COMMAND";
  return usage;
}

void ManOptions(std::ostringstream &man, const CLI::App &command, bool withHelp) {
  for (const CLI::Option *o : Options(command)) {
    // The help option is left out under each command; ManPage passes true for the top level, so it
    // is described there once.
    if (!withHelp && o == command.get_help_ptr()) continue;
    // After .TP, the next line is the hanging tag and the text that follows is its indented body,
    // so the newline between the two is needed.
    man << ".TP\n.B " << Roff(OptionSynopsis(*o)) << "\n" << Roff(o->get_description());
    if (!o->get_default_str().empty()) man << " (default: " << Roff(o->get_default_str()) << ")";
    if (o->get_required() && o->nonpositional()) man << " (required)";
    man << "\n";
  }
}

// Recurses with the path built so far. A command with visible subcommands gets no section of its
// own; its name lives on as part of the headings below it.
void ManCommands(std::ostringstream &man, const CLI::App &command, const std::string &path) {
  for (const CLI::App *sub : Commands(command)) {
    const std::string name = path + " " + sub->get_name();
    if (Commands(*sub).empty()) {
      man << ".SS \"" << Roff(name) << "\"\n" << Roff(sub->get_description()) << "\n";
      man << ".PP\n.B " << Roff(Usage(name, *sub)) << "\n";
      ManOptions(man, *sub, false);
    } else {
      ManCommands(man, *sub, name);
    }
  }
}

// Sections of the footer ("Exit status:" and its indented lines).
void ManFooter(std::ostringstream &man, const std::string &footer) {
  std::istringstream lines(footer);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    // An unindented line opens a section and loses what follows its colon: "Exit status:" becomes
    // ".SH EXIT STATUS".
    if (line[0] != ' ') {
      std::string title = line.substr(0, line.find(':'));
      // toupper is undefined for negative values, which a plain char can hold for non-ASCII bytes.
      for (char &c : title) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
      man << ".SH " << Roff(title) << "\n";
      continue;
    }
    const size_t start = line.find_first_not_of(' ');
    // Two spaces in a row divide a term from its meaning. In "  0  done", start is 2 and gap is 3,
    // so "0" becomes the tag and "done" its body. Single spaces stay inside the term.
    const size_t gap = line.find("  ", start);
    if (gap == std::string::npos) {
      man << Roff(line.substr(start)) << "\n";
    } else {
      man << ".TP\n.B " << Roff(line.substr(start, gap - start)) << "\n"
          << Roff(line.substr(line.find_first_not_of(' ', gap))) << "\n";
    }
  }
}

// The words bash offers after a command: its commands, then its options.
std::string CommandWords(const CLI::App &command) {
  std::string words;
  for (const CLI::App *sub : Commands(command))
    words += (words.empty() ? "" : " ") + sub->get_name();
  return words;
}

std::string OptionWords(const CLI::App &command) {
  std::string words;
  for (const CLI::Option *o : Options(command)) {
    for (const std::string &s : o->get_snames()) words += (words.empty() ? "-" : " -") + s;
    for (const std::string &l : o->get_lnames()) words += (words.empty() ? "--" : " --") + l;
  }
  return words;
}

// The choices of a value shown as {a,b} in its type, else "" (a file name
// or free text).
std::string Choices(const CLI::Option &o) {
  const std::string type = o.get_type_name();
  const size_t open = type.find('{');
  // When there is no "{", open is npos and this search finds nothing either. For "TEXT:{der,pem}"
  // open is 5 and close is 13, and the result is "der pem".
  const size_t close = type.find('}', open);
  if (open == std::string::npos || close == std::string::npos) return "";
  std::string choices = type.substr(open + 1, close - open - 1);
  for (char &c : choices) {
    if (c == ',') c = ' ';
  }
  return choices;
}

// Writes one arm per command, groups included, because the script finds its path one word at a
// time and has to recognize each step. Paths leave out the program's name, so the root's arm is
// the empty string.
void BashCases(std::ostringstream &out, const CLI::App &command, const std::string &path,
               std::ostringstream &values) {
  // Only an argument that names a file is completed with file names.
  bool files = false;
  for (const CLI::Option *o : command.get_options()) {
    if (!o->nonpositional() && o->get_type_name() == "FILE") files = true;
  }
  out << "    \"" << path << "\") commands=\"" << CommandWords(command) << "\" options=\""
      << OptionWords(command) << "\" files=" << (files ? 1 : 0) << " ;;\n";
  for (const CLI::Option *o : Options(command)) {
    // Flags and positionals get no arm here and so fall to the script's default "-". An option
    // that takes a value but lists no choices gets an empty string, which the script answers with
    // file names.
    if (!o->nonpositional() || o->get_expected_min() == 0) continue;
    const std::string choices = Choices(*o);
    for (const std::string &l : o->get_lnames()) {
      values << "    \"" << path << "|--" << l << "\") values=\"" << choices << "\" ;;\n";
    }
    for (const std::string &s : o->get_snames()) {
      values << "    \"" << path << "|-" << s << "\") values=\"" << choices << "\" ;;\n";
    }
  }
  for (const CLI::App *sub : Commands(command)) {
    BashCases(out, *sub, path.empty() ? sub->get_name() : path + " " + sub->get_name(), values);
  }
}

}  // namespace

std::string ManPage(const CLI::App &app, const std::string &version) {
  std::ostringstream man;
  const std::string name = app.get_name();
  man << ".\\\" Written by " << name << " --print-man-page from its own help text.\n";
  man << ".TH "
      << "QELT"
      << " 1 \"\" \"" << Roff(name + " " + version) << "\" \"User Commands\"\n";
  std::string summary = app.get_description();
  // Strips a leading "name: " because the NAME line already starts with the name. For "qelt: does
  // x", 4 + 2 characters go and "does x" stays.
  if (summary.rfind(name + ": ", 0) == 0) summary.erase(0, name.size() + 2);
  man << ".SH NAME\n" << Roff(name) << " \\- " << Roff(summary) << "\n";
  man << ".SH SYNOPSIS\n.B " << Roff(name) << "\n[\\fIOPTIONS\\fR] \\fICOMMAND\\fR ...\n";
  man << ".SH OPTIONS\n";
  ManOptions(man, app, true);
  man << ".SH COMMANDS\n";
  ManCommands(man, app, name);
  ManFooter(man, app.get_footer());
  return man.str();
}

std::string BashCompletion(const CLI::App &app) {
  const std::string name = app.get_name();
  std::ostringstream cases, values;
  // Has to run before the script is put together, since one walk fills both streams and they land
  // in different functions.
  BashCases(cases, app, "", values);
  std::ostringstream out;
  const std::string tree = "_" + name + "_tree";
  // The script skips words that start with "-" and lengthens the path only when the tree function
  // knows the longer one, so an option's value does not normally disturb it. The call after the
  // loop is what sets the variables when no command has been typed yet. The tree function assigns
  // the caller's locals, which bash's dynamic scoping allows. In values, "-" means the previous
  // word wants no value, and an empty string means file names.
  out << "# bash completion for " << name << ", written by " << name
      << " --print-bash-completion from its own help text.\n"
      << "_" << name << "() {\n"
      << "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
      << "  local path=\"\" word commands options files values i\n"
      << "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      << "    word=${COMP_WORDS[i]}\n"
      << "    [[ $word == -* ]] && continue\n"
      << "    " << tree << " \"${path:+$path }$word\" && path=${path:+$path }$word\n"
      << "  done\n"
      << "  " << tree << " \"$path\"\n"
      << "  case \"$path|$prev\" in\n"
      << values.str() << "    *) values=\"-\" ;;\n"
      << "  esac\n"
      << "  if [ \"$values\" = \"-\" ] && [[ $cur == -* ]]; then\n"
      << "    values=$options\n"
      << "  elif [ \"$values\" = \"-\" ] && [ -n \"$commands\" ]; then\n"
      << "    values=$commands\n"
      << "  elif [ \"$values\" = \"-\" ] && [ \"$files\" = 0 ]; then\n"
      << "    values=$options\n"
      << "  elif [ \"$values\" = \"-\" ]; then\n"
      << "    values=\"\"\n"
      << "  fi\n"
      << "  if [ -n \"$values\" ]; then\n"
      << "    mapfile -t COMPREPLY < <(compgen -W \"$values\" -- \"$cur\")\n"
      << "  else\n"
      << "    mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n"
      << "  fi\n"
      << "}\n"
      << "# Sets commands and options for a command path; fails for no command.\n"
      << tree << "() {\n"
      << "  case \"$1\" in\n"
      << cases.str() << "    *) return 1 ;;\n"
      << "  esac\n"
      << "}\n"
      << "complete -F _" << name << " " << name << "\n";
  return out.str();
}

}  // namespace qelt_tool
