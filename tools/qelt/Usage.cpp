/*
 * Walks a refused command line through the CLI11 command tree again to find the word that does not
 * fit. DescribeUsageError goes down one command per word, looks options up from there outwards,
 * and passes an unknown word to Nearest, which tries prefixes before edit distance. JsonAsked
 * reads the raw arguments, so it needs no successful parse.
 */
#include "Usage.h"

#include <string.h>

#include <algorithm>
#include <vector>

namespace qelt_tool {
namespace {

std::vector<const CLI::App *> Commands(const CLI::App &app) {
  // CLI11 hides a command whose group is empty, so such commands stay out of suggestions and
  // lists.
  return app.get_subcommands([](const CLI::App *c) { return !c->get_group().empty(); });
}

// Edits to turn a into b, a swap of two neighbours counting as one: "sgin"
// is one edit from "sign", two from "pin".
size_t Distance(const std::string &a, const std::string &b) {
  // d[i][j] holds the edits between the first i letters of a and the first j of b. The first row
  // and column are pure insertions or deletions.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // For "sgin" and "sign" this applies at i = j = 3: d[1][1] + 1 gives 1 instead of 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The candidate a typo most likely meant: a unique prefix, else the
// nearest by edit distance when it is near enough.
std::string Nearest(const std::string &word, const std::vector<std::string> &candidates) {
  std::string prefixed;
  int prefixes = 0;
  for (const std::string &c : candidates) {
    if (!word.empty() && c.rfind(word, 0) == 0) {
      prefixed = c;
      ++prefixes;
    }
  }
  // Several matches settle nothing, so distance decides. "re" begins both "replug" and "reset",
  // but they are 4 and 3 edits away, so neither is suggested.
  if (prefixes == 1) return prefixed;
  std::string best;
  // One above the limit, as the test below is strict: words of up to 8 letters allow 2 edits, 9
  // letters allow 3. On a tie the first candidate stays.
  size_t bestDistance = std::max<size_t>(2, word.size() / 3) + 1;
  for (const std::string &c : candidates) {
    const size_t d = Distance(word, c);
    if (d < bestDistance) {
      best = c;
      bestDistance = d;
    }
  }
  return best;
}

std::string Join(const std::vector<std::string> &words) {
  std::string text;
  for (const std::string &w : words) text += (text.empty() ? "" : ", ") + w;
  return text;
}

// The option a word names in the command or, as CLI11 falls through, in
// the commands around it.
const CLI::Option *FindOption(const CLI::App *command, const std::string &name) {
  for (const CLI::App *c = command; c != nullptr; c = c->get_parent()) {
    for (const CLI::Option *o : c->get_options()) {
      if (name.rfind("--", 0) == 0) {
        for (const std::string &l : o->get_lnames()) {
          if ("--" + l == name) return o;
        }
      } else {
        for (const std::string &sn : o->get_snames()) {
          if ("-" + sn == name) return o;
        }
      }
    }
  }
  return nullptr;
}

std::vector<std::string> OptionNames(const CLI::App *command) {
  std::vector<std::string> names;
  for (const CLI::App *c = command; c != nullptr; c = c->get_parent()) {
    for (const CLI::Option *o : c->get_options()) {
      for (const std::string &l : o->get_lnames()) names.push_back("--" + l);
    }
  }
  return names;
}

}  // namespace

bool JsonAsked(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--") == 0) return false;
    if (strcmp(argv[i], "--json") == 0) return true;
  }
  return false;
}

std::string DescribeUsageError(const CLI::App &app, int argc, char **argv) {
  const CLI::App *command = &app;
  std::string path = app.get_name();
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--") break;
    if (word.size() > 1 && word[0] == '-') {
      // Cuts an attached value off, so "--name=x" is looked up as "--name".
      const std::string name = word.substr(0, word.find('='));
      // Short flags run together (-yq) are left to the parser.
      if (name.size() > 2 && name[1] != '-') continue;
      const CLI::Option *option = FindOption(command, name);
      if (option == nullptr) {
        const std::string near = Nearest(name, OptionNames(command));
        return "unknown option " + name + " for " + path +
               (near.empty() ? "" : "; did you mean " + near + "?");
      }
      // One character longer than the name means that the word ends in "=" with nothing after it.
      if (option->get_expected_min() > 0 && word.size() == name.size() + 1) {
        return name + " was given an empty value";
      }
      // The value is the next word; skipping it keeps it from being taken for a command.
      if (option->get_expected_min() > 0 && name.size() == word.size()) ++i;
      continue;
    }
    const std::vector<const CLI::App *> subcommands = Commands(*command);
    if (subcommands.empty()) continue;  // an argument of the command
    std::vector<std::string> names;
    const CLI::App *chosen = nullptr;
    for (const CLI::App *sub : subcommands) {
      names.push_back(sub->get_name());
      if (sub->get_name() == word) chosen = sub;
    }
    if (chosen == nullptr) {
      const std::string near = Nearest(word, names);
      return "unknown command \"" + word + "\"" +
             (near.empty() ? "; the commands of " + path + " are " + Join(names)
                           : "; did you mean " + path + " " + near + "?");
    }
    command = chosen;
    path += " " + word;
  }
  const std::vector<const CLI::App *> subcommands = Commands(*command);
  // All words were known, but the walk stopped at a command that still needs a subcommand, as with
  // "qelt sim" alone.
  if (!subcommands.empty()) {
    std::vector<std::string> names;
    for (const CLI::App *sub : subcommands) names.push_back(sub->get_name());
    return (command == &app ? std::string("a command is required") : path + " needs a command") +
           ": " + Join(names);
  }
  return "";
}

}  // namespace qelt_tool
