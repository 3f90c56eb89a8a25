// The Windows benchmarks' own side-by-side timer (Debian has no Google
// Benchmark for mingw): each round times one batch of each side with
// QueryPerformanceCounter, the side that goes first alternating from round
// to round, and the figures are medians over the rounds. The ratio is the
// median of the rounds' own ratios, so that a change of machine load falls
// on both sides of a round alike.
#ifndef QELT_WINDOWS_BENCH_HARNESS_H
#define QELT_WINDOWS_BENCH_HARNESS_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qeltwinbench {

inline double TickNanoseconds() {
  static const double ns = [] {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return 1e9 / static_cast<double>(frequency.QuadPart);
  }();
  return ns;
}

// Nanoseconds that one run of body took.
template <typename Body>
double Elapsed(Body body) {
  LARGE_INTEGER t0, t1;
  QueryPerformanceCounter(&t0);
  body();
  QueryPerformanceCounter(&t1);
  return static_cast<double>(t1.QuadPart - t0.QuadPart) * TickNanoseconds();
}

inline double Quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  const size_t at = static_cast<size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

struct Figures {
  double library = 0;                  // median of one library side, per unit
  double direct = 0;                   // the same of the direct side
  double ratio = 0;                    // median of the rounds' library-over-direct ratios
  double ratioLow = 0, ratioHigh = 0;  // their 10th and 90th percentiles
};

// library and direct each run one batch and return its time over the
// batch's number of units (calls). The first rounds only warm up.
template <typename Library, typename Direct>
Figures Compare(int rounds, Library library, Direct direct) {
  const int warmUp = std::max(2, rounds / 20);
  std::vector<double> libraryTimes, directTimes, ratios;
  for (int round = 0; round < warmUp + rounds; ++round) {
    double l, d;
    if (round % 2 == 0) {
      d = direct();
      l = library();
    } else {
      l = library();
      d = direct();
    }
    if (round < warmUp) continue;
    libraryTimes.push_back(l);
    directTimes.push_back(d);
    if (d > 0) ratios.push_back(l / d);
  }
  Figures f;
  f.library = Quantile(libraryTimes, 0.5);
  f.direct = Quantile(directTimes, 0.5);
  f.ratio = Quantile(ratios, 0.5);
  f.ratioLow = Quantile(ratios, 0.1);
  f.ratioHigh = Quantile(ratios, 0.9);
  return f;
}

inline void PrintHeader(const char *unit) {
  printf("%-26s %12s %12s %8s  %s\n", "benchmark", (std::string("library ") + unit).c_str(),
         (std::string("direct ") + unit).c_str(), "ratio", "ratio p10..p90");
}

// The row, and its figure for docs/performance.md (scripts/bench-figures).
inline void Print(const char *name, const Figures &f, const char *unit = "ns") {
  printf("%-26s %12.1f %12.1f %8.3f  %.3f..%.3f\n", name, f.library, f.direct, f.ratio, f.ratioLow,
         f.ratioHigh);
  printf(
      "FIGURE|Windows under Wine: %s, library against the direct call|%.3f (%.1f %s against "
      "%.1f %s, p10..p90 %.3f..%.3f)|-|-\n",
      name, f.ratio, f.library, unit, f.direct, unit, f.ratioLow, f.ratioHigh);
  fflush(stdout);
}

// --rounds=N, else the default; anything else is refused.
inline int Rounds(int argc, char **argv, int fallback) {
  int rounds = fallback;
  for (int i = 1; i < argc; ++i) {
    const char *value = strncmp(argv[i], "--rounds=", 9) == 0 ? argv[i] + 9 : nullptr;
    char *end = nullptr;
    const long n = value != nullptr ? strtol(value, &end, 10) : 0;
    if (value == nullptr || *value == '\0' || *end != '\0' || n < 1 || n > 1000000) {
      fprintf(stderr, "usage: %s [--rounds=N]  (1 to 1000000, default %d)\n", argv[0], fallback);
      exit(2);
    }
    rounds = static_cast<int>(n);
  }
  return rounds;
}

// An export of a DLL the process has loaded already (the library imports
// it), by name or, for a DLL without names, by ordinal.
template <typename Function>
Function Export(const wchar_t *dll, const char *name, WORD ordinal = 0) {
  HMODULE module = GetModuleHandleW(dll);
  FARPROC address = nullptr;
  if (module != nullptr) {
    const char *which =
        ordinal != 0 ? reinterpret_cast<const char *>(static_cast<uintptr_t>(ordinal)) : name;
    address = GetProcAddress(module, which);
  }
  if (address == nullptr) {
    fprintf(stderr, "%ls has no export %s\n", dll, name);
    exit(1);
  }
  return reinterpret_cast<Function>(reinterpret_cast<void (*)(void)>(address));
}

// The folder a loaded module (nullptr: the program) comes from, without
// the trailing separator; empty when it is not loaded.
inline std::wstring ModuleFolder(const wchar_t *dll) {
  HMODULE module = dll != nullptr ? GetModuleHandleW(dll) : nullptr;
  if (dll != nullptr && module == nullptr) return L"";
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return L"";
  std::wstring folder(path, length);
  return folder.substr(0, folder.find_last_of(L"\\/"));
}

}  // namespace qeltwinbench

#endif
