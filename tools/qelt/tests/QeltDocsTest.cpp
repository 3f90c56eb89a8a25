// The documentation and the tool agree: the README's session runs as
// written and prints what it shows, and every JSON field docs/qelt.md lists
// for a command is what the command prints.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "QeltToolFixture.h"

namespace {

using namespace qelt_test;

std::vector<std::string> ReadLines(const fs::path &path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One command of a session: the line after "$ " and what it prints.
struct SessionStep {
  std::string command;
  std::vector<std::string> output;
};

// The indented block under "## A session": "$ " lines and their output.
std::vector<SessionStep> ReadmeSession() {
  const std::vector<std::string> lines = ReadLines(QELT_SOURCE_DIR "/README.md");
  std::vector<SessionStep> steps;
  bool inSection = false, inBlock = false;
  for (const std::string &line : lines) {
    if (line.rfind("## ", 0) == 0) inSection = line == "## A session";
    if (!inSection) continue;
    if (line.rfind("    $ ", 0) == 0) {
      inBlock = true;
      steps.push_back({line.substr(6), {}});
    } else if (inBlock && line.rfind("    ", 0) == 0) {
      steps.back().output.push_back(line.substr(4));
    } else if (inBlock) {
      break;
    }
  }
  return steps;
}

// Runs of 8 or more hex digits (random bytes, key ids) match any run of
// the same length; everything else must be equal.
bool LineMatches(const std::string &expected, const std::string &actual) {
  static const std::regex run("[0-9a-f]{8,}");
  std::string pattern;
  auto from = expected.cbegin();
  for (std::sregex_iterator it(expected.begin(), expected.end(), run), end; it != end; ++it) {
    pattern += std::regex_replace(std::string(from, expected.cbegin() + it->position()),
                                  std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    pattern += "[0-9a-f]{" + std::to_string(it->length()) + "}";
    from = expected.cbegin() + it->position() + it->length();
  }
  pattern += std::regex_replace(std::string(from, expected.cend()),
                                std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  return std::regex_match(actual, std::regex(pattern));
}

TEST_F(QeltTool, TheReadmeSessionRunsAsWritten) {
  const std::vector<SessionStep> steps = ReadmeSession();
  ASSERT_GE(steps.size(), 5u) << "no session found in README.md";
  // One shell runs the whole session from the top of a tree whose scripts
  // are the source's and whose build is this one; each step's output comes
  // after a marker line.
  fs::create_directories(root_ / "tree");
  fs::create_symlink(QELT_SOURCE_DIR "/scripts", root_ / "tree" / "scripts");
  std::string script = "exec 2>&1\n";
  for (size_t i = 0; i < steps.size(); ++i) {
    script += "echo '@@step " + std::to_string(i) + "'\n" + steps[i].command + "\n";
  }
  RunOptions options;
  options.workDir = (root_ / "tree").string();
  options.input = script;
  options.env = {{"QELT_BUILD_DIR", QELT_BUILD_DIR}, {"TMPDIR", root_.string()}};
  options.unsetEnv = {"QELT_SIM_HOME", "LD_LIBRARY_PATH", "QELT_READER", "XDG_DATA_HOME"};
  options.deadlineSeconds = 120;
  const RunResult r = qelt_test::Run("/bin/bash", {"--norc", "--noprofile", "-s"}, options);
  ASSERT_FALSE(r.timedOut);

  std::vector<std::vector<std::string>> printed;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);) {
    if (line.rfind("@@step ", 0) == 0) {
      printed.emplace_back();
    } else if (!printed.empty()) {
      printed.back().push_back(line);
    }
  }
  ASSERT_EQ(printed.size(), steps.size()) << r.out;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("$ " + steps[i].command);
    const std::vector<std::string> &expected = steps[i].output;
    ASSERT_EQ(printed[i].size(), expected.size()) << r.out;
    for (size_t j = 0; j < expected.size(); ++j) {
      EXPECT_TRUE(LineMatches(expected[j], printed[i][j]))
          << "README: " << expected[j] << "\nprinted: " << printed[i][j];
    }
  }
}

// ---------------------------------------------------------------------------
// The JSON fields of docs/qelt.md.

// A row's documented fields for one of its commands: each entry is a set of
// names of which one must be printed (a single name: that name).
struct DocumentedFields {
  std::vector<std::set<std::string>> required;
  std::set<std::string> allowed;
};

std::vector<std::string> Backticked(const std::string &text) {
  std::vector<std::string> names;
  static const std::regex tick("`([^`]+)`");
  for (std::sregex_iterator it(text.begin(), text.end(), tick), end; it != end; ++it) {
    names.push_back((*it)[1]);
  }
  return names;
}

// Items of a table cell, split at commas outside parentheses.
std::vector<std::string> Items(const std::string &cell) {
  std::vector<std::string> items(1);
  int depth = 0;
  for (char c : cell) {
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == ',' && depth == 0) {
      items.emplace_back();
    } else {
      items.back() += c;
    }
  }
  return items;
}

std::map<std::string, DocumentedFields> FieldsTable() {
  std::map<std::string, DocumentedFields> table;
  bool inTable = false;
  for (const std::string &line : ReadLines(QELT_SOURCE_DIR "/docs/qelt.md")) {
    if (line == "| command | fields |") inTable = true;
    if (!inTable) continue;
    if (line.empty()) break;
    if (line.rfind("| `", 0) != 0) continue;
    const size_t bar = line.find(" | ", 2);
    const std::vector<std::string> commands = Backticked(line.substr(2, bar - 2));
    const std::string cell = line.substr(bar + 3, line.rfind(" |") - bar - 3);
    for (size_t c = 0; c < commands.size(); ++c) {
      DocumentedFields &fields = table[commands[c]];
      for (const std::string &item : Items(cell)) {
        const std::string head = item.substr(0, item.find('('));
        // "`a` or `b`": either; "`a` / `b`": the first command's, the second's.
        std::vector<std::string> names;
        size_t from = 0;
        for (;;) {
          const size_t orAt = head.find(" or ", from);
          const std::string part = head.substr(from, orAt - from);
          std::vector<std::string> found = Backticked(part);
          if (part.find(" / ") != std::string::npos) found = {found.at(c)};
          names.insert(names.end(), found.begin(), found.end());
          if (orAt == std::string::npos) break;
          from = orAt + 4;
        }
        if (names.empty()) continue;
        fields.allowed.insert(names.begin(), names.end());
        // Shown only in PC/SC mode.
        if (item.find("(PC/SC mode)") != std::string::npos) continue;
        fields.required.emplace_back(names.begin(), names.end());
      }
    }
  }
  return table;
}

struct FieldRun {
  std::string command;  // as in the table
  std::vector<std::vector<std::string>> setup;
  std::vector<std::string> args;
  std::string input;
};

// The shell lines of a Markdown file: its indented blocks (after a blank
// line) and its sh fences, without a leading "$ ".
std::vector<std::string> ShellLines(const fs::path &path) {
  std::vector<std::string> shell;
  bool fenced = false, inFence = false, afterBlank = true, inBlock = false;
  for (const std::string &line : ReadLines(path)) {
    if (line.rfind("```", 0) == 0) {
      inFence = !inFence;
      fenced = inFence && (line == "```sh" || line == "```bash");
      continue;
    }
    std::string code;
    if (inFence) {
      if (!fenced) continue;
      code = line;
    } else {
      inBlock = line.rfind("    ", 0) == 0 && (inBlock || afterBlank);
      afterBlank = line.find_first_not_of(' ') == std::string::npos;
      if (!inBlock) continue;
      code = line.substr(4);
    }
    if (code.rfind("$ ", 0) == 0) code.erase(0, 2);
    shell.push_back(code);
  }
  return shell;
}

// The qelt commands of a shell line: each from "qelt" where a command
// starts (or a path ending in /qelt, which scripts are given) to the next
// ; && || | < > # or the end, split into words.
std::vector<std::vector<std::string>> QeltCommands(const std::string &line) {
  std::vector<std::vector<std::string>> commands;
  std::istringstream words(line);
  std::vector<std::string> *current = nullptr;
  bool commandStarts = true;
  for (std::string word; words >> word;) {
    if (word[0] == '#') break;
    const bool separator = word == ";" || word == "&&" || word == "||" || word == "|" ||
                           word[0] == '<' || word[0] == '>';
    const bool lastWord = word.back() == ';';
    if (lastWord) word.pop_back();
    if (separator) {
      current = nullptr;
      commandStarts = true;
      continue;
    }
    if (current != nullptr) {
      if (word.size() >= 2 && word.front() == '\'' && word.back() == '\'')
        word = word.substr(1, word.size() - 2);
      current->push_back(word);
    } else {
      const bool path = word.size() > 5 && word.substr(word.size() - 5) == "/qelt";
      if ((commandStarts && word == "qelt") || path) {
        commands.emplace_back();
        current = &commands.back();
      }
      // Settings before a command leave the command to come.
      commandStarts = commandStarts && (word.find('=') != std::string::npos || word == "sudo");
    }
    if (lastWord) {
      current = nullptr;
      commandStarts = true;
    }
  }
  return commands;
}

// Every qelt command written in the docs is one the tool takes: its words
// name commands and options that exist. Each runs on a fresh bay; what
// it does there may fail (no PIN given, no such key), but never as an
// unknown word.
TEST_F(QeltTool, EveryQeltCommandInTheDocsIsOneTheToolTakes) {
  std::vector<fs::path> docs = {QELT_SOURCE_DIR "/README.md", QELT_SOURCE_DIR "/CONTRIBUTING.md"};
  for (const auto &entry : fs::directory_iterator(QELT_SOURCE_DIR "/docs")) {
    if (entry.path().extension() == ".md") docs.push_back(entry.path());
  }
  size_t run = 0;
  for (const fs::path &doc : docs) {
    for (const std::string &line : ShellLines(doc)) {
      for (const std::vector<std::string> &args : QeltCommands(line)) {
        if (args.empty()) continue;
        SCOPED_TRACE(doc.filename().string() + ": " + line);
        Ok({"sim", "reset"});
        const RunResult r = Qelt(args, "");
        ++run;
        for (const char *usage : {"unknown command", "unknown option", "Could not convert",
                                  "was given an empty value", "is required", "needs a command",
                                  "The following argument", "not in {", "not in range"}) {
          EXPECT_EQ(r.err.find(usage), std::string::npos) << Join(args) << "\n" << r.all();
        }
      }
    }
  }
  EXPECT_GE(run, 10u) << "the docs' qelt commands were not found";
}

TEST_F(QeltTool, JsonFieldsAreTheDocumentedOnes) {
  const std::map<std::string, DocumentedFields> table = FieldsTable();
  ASSERT_GE(table.size(), 20u) << "the fields table of docs/qelt.md was not found";
  const std::vector<std::string> onS = {"sim", "plug", "S", "2"};
  const std::vector<std::string> noM = {"sim", "unplug", "1"};
  const std::vector<std::string> gen = {"key", "gen", "--bits", "1024", "--pin-env", "P"};
  std::ofstream(work_ / "m.txt") << "m\n";
  const std::vector<FieldRun> runs = {
      {"status", {}, {"status"}, ""},
      {"pin verify", {}, {"pin", "verify", "--pin-env", "P"}, ""},
      {"pin tries", {}, {"pin", "tries", "--pin-env", "P"}, ""},
      {"pin change", {}, {"pin", "change", "--pin-env", "P", "--new-pin-env", "N"}, ""},
      {"pin install", {}, {"pin", "install", "--admin-pin-env", "A", "--new-pin-env", "N"}, ""},
      {"cert number", {}, {"cert", "number"}, ""},
      {"key gen", {}, gen, ""},
      {"key pubkey", {noM, onS, gen}, {"key", "pubkey"}, ""},
      {"sign", {gen}, {"sign", "m.txt", "--pin-env", "P"}, ""},
      {"verify",
       {gen, {"sign", "m.txt", "-o", "m.sig", "--pin-env", "P"}},
       {"verify", "m.txt", "-s", "m.sig"},
       ""},
      {"encrypt", {gen}, {"encrypt", "m.txt", "-o", "m.enc"}, ""},
      {"decrypt",
       {gen, {"encrypt", "m.txt", "-o", "m.enc"}},
       {"decrypt", "m.enc", "--pin-env", "P"},
       ""},
      {"random", {noM, onS}, {"random", "8"}, ""},
      {"container-name", {}, {"container-name"}, ""},
      {"blank", {}, {"blank", "--yes", "--admin-pin-env", "A"}, ""},
      {"format",
       {},
       {"format", "--yes", "--container-name", "C", "--admin-pin-env", "A", "--new-pin-env", "N"},
       ""},
      {"sim list", {}, {"sim", "list"}, ""},
      {"sim plug", {}, onS, ""},
      {"sim unplug", {}, noM, ""},
  };
  const std::map<std::string, std::string> pins = {
      {"P", kUserPin}, {"A", kAdminPin}, {"N", "2468"}};
  for (const FieldRun &run : runs) {
    SCOPED_TRACE(run.command);
    const auto documented = table.find(run.command);
    ASSERT_NE(documented, table.end()) << "docs/qelt.md lists no fields for " << run.command;
    Ok({"sim", "reset"});
    for (const auto &setup : run.setup) {
      EXPECT_EQ(Qelt(setup, {}, pins).status, 0) << Join(setup);
    }
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), run.args.begin(), run.args.end());
    const RunResult r = Qelt(args, {}, pins);
    ASSERT_EQ(r.status, 0) << r.all();
    const nlohmann::json doc = Json(r);
    std::set<std::string> printed;
    for (const auto &item : doc.items()) {
      if (item.key() != "ok") printed.insert(item.key());
    }
    for (const std::string &name : printed) {
      EXPECT_EQ(documented->second.allowed.count(name), 1u)
          << name << " is printed, not documented";
    }
    for (const std::set<std::string> &oneOf : documented->second.required) {
      bool found = false;
      for (const std::string &name : oneOf) found = found || printed.count(name) == 1;
      EXPECT_TRUE(found) << *oneOf.begin() << " is documented, not printed:\n" << r.out;
    }
  }
}

}  // namespace
