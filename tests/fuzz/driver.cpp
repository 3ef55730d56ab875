// Runs a fuzz target without libFuzzer, so that every build can exercise it: each file of the seed
// corpus first, then random mutations of those files for a bounded time.
//   <target> <corpus folder> [seconds] [seed]
// The input that brings the process down is written to "<target>.crash" in the working folder
// (under the sanitizers, through their death callback). With -DVANTLE_FUZZ=ON the same targets are
// linked with libFuzzer instead, which brings its own main.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

constexpr size_t MAX_INPUT = 256 * 1024;

std::string crashPath;
std::string current;

void saveCurrent() {
  std::ofstream(crashPath, std::ios::binary) << current;
}

// Pieces that reach the parsers' corners: nesting, escapes, surrogates, huge numbers, torn lines.
const std::vector<std::string_view> TOKENS = {"{",
                                              "}",
                                              "[",
                                              "]",
                                              ",",
                                              ":",
                                              "\"",
                                              "\\",
                                              "\\u",
                                              "\\ud83d",
                                              "\\ude00",
                                              "\\u0000",
                                              "1e400",
                                              "-1e400",
                                              "1e-400",
                                              "0.1",
                                              "null",
                                              "true",
                                              "false",
                                              "\n",
                                              "\r\n",
                                              "\xff",
                                              "\xed\xa0\x80",
                                              "\xf0\x9f",
                                              "\"type\"",
                                              "\"item\"",
                                              "\"usage\"",
                                              "\"result\"",
                                              "\"error\"",
                                              "\"message\"",
                                              "\"stages\"",
                                              "\"status\"",
                                              "\"rate_limits\"",
                                              "\"providers\"",
                                              "\"models\"",
                                              "9007199254740993",
                                              "-0",
                                              "\u00a0",
                                              "resets at "};

std::string mutate(std::string input, const std::vector<std::string>& corpus, std::mt19937_64& rng) {
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  const int rounds = 1 + static_cast<int>(pick(6));
  for (int r = 0; r < rounds; ++r) {
    const size_t at = pick(input.size() + 1);
    switch (pick(8)) {
      case 0:  // flip a bit
        if (!input.empty()) input[pick(input.size())] ^= static_cast<char>(1u << pick(8));
        break;
      case 1:  // a random byte
        input.insert(at, 1, static_cast<char>(pick(256)));
        break;
      case 2:  // cut a range
        if (!input.empty()) input.erase(pick(input.size()), 1 + pick(64));
        break;
      case 3:  // repeat a range
        if (!input.empty()) {
          const size_t from = pick(input.size());
          const std::string part = input.substr(from, 1 + pick(32));
          for (size_t n = 1 + pick(8); n > 0; --n) input.insert(at, part);
        }
        break;
      case 4:  // a token
        input.insert(at, TOKENS[pick(TOKENS.size())]);
        break;
      case 5:  // a token many times (deep nesting, long runs)
        for (size_t n = 1 + pick(2000); n > 0 && input.size() < MAX_INPUT; --n)
          input.insert(at, TOKENS[pick(4)]);
        break;
      case 6: {  // splice with another seed
        const std::string& other = corpus[pick(corpus.size())];
        input = input.substr(0, at) + other.substr(pick(other.size() + 1));
        break;
      }
      default:  // cut the end (a torn write)
        input.resize(at);
    }
  }
  if (input.size() > MAX_INPUT) input.resize(MAX_INPUT);
  return input;
}

void runOne(const std::string& input) {
  current = input;
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(current.data()), current.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " <corpus folder> [seconds] [seed]\n";
    return 2;
  }
  const std::string name = std::filesystem::path(argv[0]).filename().string();
  crashPath = name + ".crash";
  const double seconds = argc > 2 ? std::atof(argv[2]) : 10;
  const uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : std::random_device{}();
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(saveCurrent);

  std::vector<std::string> corpus;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(argv[1], ec)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (corpus.empty()) {
    std::cerr << name << ": no seed inputs in " << argv[1] << "\n";
    return 2;
  }
  for (const auto& input : corpus) runOne(input);

  std::mt19937_64 rng(seed);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  size_t runs = corpus.size();
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 64; ++i, ++runs) runOne(mutate(corpus[rng() % corpus.size()], corpus, rng));
  }
  std::cout << name << ": " << runs << " inputs (" << corpus.size() << " seeds, seed " << seed << ")\n";
  return 0;
}
