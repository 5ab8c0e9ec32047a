// What the benchmarks share: timing, percentiles, generated trees and
// prose, `find` as a baseline, and the built tovik-mcp driven over its pipes.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace tovik_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double ms_since(Clock::time_point start) {
  return seconds_since(start) * 1e3;
}

inline double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
  return values[std::min(at, values.size() - 1)];
}

inline bool quick_mode() {
  const char* quick = std::getenv("TOVIK_BENCH_QUICK");
  return quick && std::string(quick) == "1";
}

// Prose-like text: words of made-up syllables, drawn with Zipf's law so that
// a few words are everywhere and most are rare, as in real notes.
class Corpus {
 public:
  explicit Corpus(std::size_t vocabulary) : random_(42) {
    static const char* const syllables[] = {"ka", "lo", "mi", "ra", "te", "su", "no",
                                            "vi", "de", "po", "an", "el", "or", "ut",
                                            "is", "be", "qu", "zo", "fa", "ni"};
    std::uniform_int_distribution<int> syllable(0, 19), count(1, 4);
    double total = 0;
    for (std::size_t rank = 1; rank <= vocabulary; ++rank) {
      std::string word;
      for (int n = count(random_); n > 0; --n) word += syllables[syllable(random_)];
      words_.push_back(word + std::to_string(rank % 97));
      total += 1.0 / static_cast<double>(rank);
      cumulative_.push_back(total);
    }
  }

  const std::string& word(std::size_t rank) const { return words_[rank]; }

  std::string text(std::size_t bytes) {
    std::uniform_real_distribution<double> pick(0, cumulative_.back());
    std::string out;
    std::size_t line = 0;
    while (out.size() < bytes) {
      const auto rank = std::lower_bound(cumulative_.begin(), cumulative_.end(), pick(random_)) -
                        cumulative_.begin();
      out += words_[static_cast<std::size_t>(rank)];
      out += ++line % 12 == 0 ? ".\n" : " ";
    }
    return out;
  }

  // Two words of middling frequency, as a person would look for a topic.
  std::string two_word_query(std::mt19937& pick) const {
    std::uniform_int_distribution<std::size_t> rank(50, 2000);
    return word(rank(pick)) + " " + word(rank(pick));
  }

 private:
  std::mt19937_64 random_;
  std::vector<std::string> words_;
  std::vector<double> cumulative_;
};

// A mix of names the planner has rules for: dated meeting notes, briefs,
// families of one stem, pdfs, images, data, code and plain files.
inline std::string file_name(int folder, int i) {
  const int day = 1 + i % 28;
  const std::string n = std::to_string(i);
  switch (i % 10) {
    case 0:
      return "2024-03-" + std::string(day < 10 ? "0" : "") + std::to_string(day) + " standup " + n +
             ".md";
    case 1:
      return "launch brief " + n + ".docx";
    case 2:
      return "report-q" + n + ".txt";
    case 3:
      return "paper " + n + ".pdf";
    case 4:
      return "IMG_" + std::to_string(folder * 1000 + i) + ".jpg";
    case 5:
      return "table-" + n + ".csv";
    case 6:
      return "module_" + n + ".py";
    case 7:
      return "notes on topic " + n + ".md";
    case 8:
      return "Report copy " + n + ".docx";
    default:
      return "archive-" + n + ".tar.gz";
  }
}

// FOLDERS folders (a tenth of them at the top, the rest one level down),
// FILES files spread evenly over them.
inline void build_tree(const fs::path& root, int folders, int files) {
  const int top = std::max(1, folders / 10);
  const int per_folder = files / folders;
  int made = 0;
  for (int t = 0; t < top && made < folders; ++t) {
    const fs::path area = root / ("area-" + std::to_string(t));
    std::vector<fs::path> dirs{area};
    for (int j = 0; j + 1 < folders / top; ++j)
      dirs.push_back(area / ("topic " + std::to_string(j)));
    for (const auto& dir : dirs) {
      if (made++ >= folders) break;
      fs::create_directories(dir);
      for (int i = 0; i < per_folder; ++i) {
        const int fd =
            ::open((dir / file_name(made, i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
          if (::write(fd, "x", i % 2) < 0) std::perror("write");
          ::close(fd);
        }
      }
    }
  }
}

// Seconds `find ROOT -printf '%s %T@\n'` took, or a negative value when it
// could not run.
inline double time_find(const fs::path& root) {
  const std::string root_text = root.native();
  char find_name[] = "find";
  char format_flag[] = "-printf";
  char format[] = "%s %T@\n";
  std::vector<char> root_arg(root_text.begin(), root_text.end());
  root_arg.push_back('\0');
  char* argv[] = {find_name, root_arg.data(), format_flag, format, nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "find", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double elapsed = seconds_since(start);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed : -1;
}

// ROOT and every process below it, as /proc shows them now.
inline std::set<int> process_family(int root) {
  std::map<int, int> parents;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    char state = 0;
    int parent = 0;
    fields >> state >> parent;
    parents[std::stoi(name)] = parent;
  }
  std::set<int> family{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, parent] : parents)
      if (family.contains(parent) && family.insert(pid).second) grew = true;
  }
  return family;
}

// The tovik-mcp built beside this benchmark; the benchmark ends when there
// is none.
inline std::string server_path() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  const std::string server = (self.parent_path().parent_path() / "mcp" / "tovik-mcp").string();
  if (!fs::exists(server)) {
    std::fprintf(stderr, "no server at %s\n", server.c_str());
    std::exit(1);
  }
  return server;
}

// A running program with pipes to its standard input and output.
class Child {
 public:
  explicit Child(const std::string& program) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string arg0 = program;
    char* argv[] = {arg0.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) {
      std::fprintf(stderr, "cannot start %s\n", program.c_str());
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Child() { (void)end(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Sends one request line and returns its reply line.
  std::string ask(const std::string& line) {
    const std::string message = line + "\n";
    if (::write(to_, message.data(), message.size()) != static_cast<ssize_t>(message.size()))
      std::abort();
    std::size_t searched = 0;
    while (true) {
      if (const auto end = buffer_.find('\n', searched); end != std::string::npos) {
        std::string reply = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return reply;
      }
      searched = buffer_.size();
      char chunk[65536];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) {
        std::fprintf(stderr, "the server closed its output\n");
        std::exit(1);
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Closes the program's input, as a client that is done does, and waits
  // for it to end; its peak resident memory in KiB.
  long end() {
    if (pid_ == 0) return 0;
    ::close(to_);
    ::close(from_);
    int status = 0;
    rusage usage{};
    ::wait4(pid_, &status, 0, &usage);
    pid_ = 0;
    return usage.ru_maxrss;
  }

  // A tools/call of NAME with ARGUMENTS (a JSON object's text); exits when
  // the tool reports an error.
  std::string call(const std::string& name, const std::string& arguments) {
    const std::string reply =
        ask(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + name +
            R"(","arguments":)" + arguments + "}}");
    if (reply.find(R"("isError":false)") == std::string::npos) {
      std::fprintf(stderr, "%s failed: %.300s\n", name.c_str(), reply.c_str());
      std::exit(1);
    }
    return reply;
  }

 private:
  pid_t pid_ = 0;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

}  // namespace tovik_bench
