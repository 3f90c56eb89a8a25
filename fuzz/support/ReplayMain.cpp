// Without a fuzzing engine a target is a program that runs each input once:
// every file named, and every file in each directory named. A finding
// aborts, so a crash input fails its test.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

bool RunFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  // A copy of its own, so that reading past the input is seen by the
  // sanitizers as in the fuzzing build.
  std::vector<uint8_t> input(bytes);
  LLVMFuzzerTestOneInput(input.empty() ? nullptr : input.data(), input.size());
  return true;
}

bool RunPath(const std::string &path, int &count) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    fprintf(stderr, "no such input: %s\n", path.c_str());
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    ++count;
    return RunFile(path);
  }
  DIR *dir = opendir(path.c_str());
  if (dir == nullptr) return false;
  std::vector<std::string> names;
  while (const dirent *entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && name[0] != '.') names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  bool ok = true;
  for (const std::string &name : names) ok = RunPath(path + "/" + name, count) && ok;
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  bool ok = true;
  int count = 0;
  for (int i = 1; i < argc; ++i) ok = RunPath(argv[i], count) && ok;
  printf("%d inputs run\n", count);
  return ok ? 0 : 1;
}
