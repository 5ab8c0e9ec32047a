// The built tovik-mcp program driven through pipes: request lines in, reply
// lines compared byte for byte.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "core/store.hpp"
#include "core/test_support.hpp"

// The test process's environment, passed whole to each child, so any ScopedEnv a test sets up is
// what the program sees.
extern char** environ;

namespace {

using tovik_core::testing::ScopedEnv;
using tovik_core::testing::TempDir;

// Starts the program with ARGS and the descriptor set-up of ACTIONS (which it
// consumes).
pid_t spawn(std::vector<std::string> args, posix_spawn_file_actions_t& actions) {
  // The program path is also argv[0], ahead of the caller's arguments.
  args.insert(args.begin(), TOVIK_MCP_BIN);
  std::vector<char*> argv;
  // These pointers point into the strings of ARGS, which stays alive and unresized until
  // posix_spawn has returned.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // A failed spawn aborts the whole test binary rather than yielding an Outcome that looks like a
  // result.
  if (posix_spawn(&pid, TOVIK_MCP_BIN, &actions, nullptr, argv.data(), environ) != 0) std::abort();
  // ACTIONS is destroyed here, so a caller must set up a fresh one for every spawn.
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// What one run of the program left behind: everything it wrote on standard output and standard
// error, and how it ended.
struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // the exit status, or -1 when the program did not exit
};

// Runs the program with ARGS, feeds it INPUT and closes its standard input
// (unless HOLD_INPUT, which keeps it open until the program has ended).
// DROP_OUTPUT closes the reading end of its standard output at once, as a
// client that went away.
Outcome run(std::vector<std::string> args, std::string_view input, bool hold_input = false,
            bool drop_output = false) {
  // O_CLOEXEC keeps the test's pipe ends out of every child, because the dup2 copies on 0, 1 and 2
  // do not carry the flag. Without it, a server started at the same moment from another thread
  // would inherit these write ends, and its sibling's readers would never see end of file.
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The parent closes the child's ends at once. While the parent held a write end of out or err,
  // its own reads could never reach end of file.
  const pid_t pid = spawn(std::move(args), actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);

  // A program that has ended must not end the test with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  // The input goes in from its own thread, so a large one cannot block the
  // replies it causes.
  std::thread writer([&, input] {
    // The lambda holds only a copy of the view, so INPUT's characters must outlive the thread;
    // they do, because the thread is joined before run returns. A partial write resumes from where
    // it stopped.
    std::string_view rest = input;
    while (!rest.empty()) {
      const ssize_t n = ::write(in[1], rest.data(), rest.size());
      if (n <= 0) break;  // the program stopped reading
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Closing the write end is the end of file that tells the program the input is over.
    if (!hold_input) ::close(in[1]);
  });

  Outcome result;
  // Both output pipes are polled together. If the test read only one of them, the program could
  // block on the other once that pipe's buffer is full, and the two processes would wait on each
  // other.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  // The count of output streams not yet at end of file; the loop ends only when both are closed.
  int open = 2;
  // With the reading end closed before anything is read, every write the program makes to standard
  // output fails with a broken pipe.
  if (drop_output) {
    ::close(std::exchange(fds[0].fd, -1));
    --open;
  }
  while (open > 0) {
    // A failed poll, such as one cut short by a signal, is simply retried; the timeout of -1 waits
    // without limit.
    if (::poll(fds, 2, -1) < 0) continue;
    for (int k = 0; k < 2; ++k) {
      // Closed slots hold -1 and are skipped. A hang-up also sets revents, and the read that
      // follows returns 0, which closes that slot.
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      char buffer[65536];
      // Both end of file (0) and a read error (negative) close the stream and lower the count.
      const ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[k]->append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[k].fd);
        fds[k].fd = -1;
        --open;
      }
    }
  }
  // The child is reaped only after both of its output streams have closed.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The writer is joined after the child has ended, since until then it may still be blocked
  // writing input the program has not read.
  writer.join();
  // With HOLD_INPUT the program never got end of file, so an exit seen here means it ended without
  // waiting for its input.
  if (hold_input) ::close(in[1]);
  // A child killed by a signal leaves status at -1.
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

// Each test gets its own temporary state and project directories and a saved store holding one
// tree, "demo", with the fixed id "t-1".
class Program : public ::testing::Test {
 protected:
  Program() {
    // The id is overwritten with a fixed value so that requests in the tests can name the tree as
    // "t-1".
    auto tree = tovik_core::Tree::create("demo", project.path());
    tree.id = "t-1";
    tovik_core::Store store;
    store.trees.push_back(tree);
    // Members are initialized before the constructor body runs, so TOVIK_STATE_DIR already points
    // at the temporary state directory when this store is saved.
    EXPECT_TRUE(store.save());
  }

  // The reply lines to LINES, one request per line.
  std::string replies(std::string_view lines) {
    // Any standard error output or non-zero exit fails the test, and the reply text is returned
    // either way.
    const Outcome r = run({}, lines);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  }

  // Declaration order matters: state must exist before state_env reads its path.
  TempDir state;
  TempDir project;
  ScopedEnv state_env{"TOVIK_STATE_DIR", state.path().string()};
  // TOVIK_LOG is unset so that log lines cannot appear on standard error, which replies() requires
  // to be empty.
  ScopedEnv log_env{"TOVIK_LOG", std::nullopt};
};

TEST_F(Program, AnswersEachLineByteForByte) {
  struct Case {
    std::string request;
    std::string reply;  // empty: no reply at all
  };
  const std::string pong = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  // Only the common start of a parse error; each case appends the parser's own message and the
  // closing brackets.
  const std::string parse_error =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"could not parse message: )";
  const std::string no_name =
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"a tool call needs a name"}})";
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", pong},
      {R"({"id":1,"method":"ping"})", pong},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping","params":[1,2]})", pong},
      {R"({"jsonrpc":null,"id":1,"method":"ping","extra":{"id":2}})", pong},
      {R"({"id":1,"method":"ping"} )"
       "\t",
       pong},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", ""},
      {R"({"jsonrpc":"2.0","method":"ping"})", ""},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"method":"no/such/method"})", ""},
      {"", ""},
      {" \t ", ""},
      {"\u00a0\u3000\u2028", ""},
      {R"({"id":"abc","method":"ping"})", R"({"jsonrpc":"2.0","id":"abc","result":{}})"},
      {R"({"id":1.50,"method":"ping"})", R"({"jsonrpc":"2.0","id":1.50,"result":{}})"},
      {R"({"id":-2.5E-3,"method":"ping"})", R"({"jsonrpc":"2.0","id":-2.5E-3,"result":{}})"},
      {R"({"id":false,"method":"ping"})", R"({"jsonrpc":"2.0","id":false,"result":{}})"},
      {R"({"id":{"z":1, "a":[true,null,"\u00e9\n"]},"method":"ping"})",
       R"({"jsonrpc":"2.0","id":{"z":1,"a":[true,null,"é\n"]},"result":{}})"},
      {R"({"id":1,"method":"PING"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"tovik does not handle PING"}})"},
      {R"({"id":1,"method":"tools/List"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"tovik does not handle tools/List"}})"},
      {R"({"id":1,"method":"h\u00e9\u0001\""})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"tovik does not handle hé\u0001\""}})"},
      {R"({"id":1,"method":"tools/call"})", no_name},
      {R"({"id":1,"method":"tools/call","params":null})", no_name},
      {R"({"id":1,"method":"tools/call","params":["lock"]})", no_name},
      {R"({"id":1,"method":"tools/call","params":"lock"})", no_name},
      {R"({"id":1,"method":"tools/call","params":{"name":5}})", no_name},
      {R"({"id":1,"method":"tools/call","params":{"arguments":{}}})", no_name},
      {R"({"id":1,"method":"tools/call","params":{"name":"nope"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"tovik has no tool named nope","type":"text"}],"isError":true}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":" lock"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"tovik has no tool named  lock","type":"text"}],"isError":true}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"lock","arguments":{"tree":"  "}}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"this tool needs a tree.","type":"text"}],"isError":true}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"lock","arguments":{"tree":"t-1","subpath":" docs/a "}}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"locked docs/a. tovik will leave it untouched (unlock reopens it).","type":"text"}],"isError":false,"structuredContent":{"locked":"docs/a","tree":"t-1","whole_tree":false}}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"x","name":"lock","arguments":{"tree":"demo"}}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"locked the whole tree. tovik will leave it untouched (unlock reopens it).","type":"text"}],"isError":false,"structuredContent":{"locked":"the whole tree","tree":"t-1","whole_tree":true}}})"},
      {R"([{"id":1,"method":"ping"}])",
       parse_error + R"(invalid type: sequence, expected struct Incoming at line 1 column 1"}})"},
      {R"({"id":1})", parse_error + R"(missing field `method` at line 1 column 8"}})"},
      {R"({"id":1,"method":"ping","id":2})",
       parse_error + R"(duplicate field `id` at line 1 column 28"}})"},
      {R"({"extra":1,"id":1,"method":"ping","extra":[2]})",
       parse_error + R"(duplicate field `extra` at line 1 column 41"}})"},
      {R"({"id":1,"method":5})",
       parse_error + R"(invalid type: integer `5`, expected a string at line 1 column 18"}})"},
      {R"({"id":1,"method":"ping","jsonrpc":2})",
       parse_error + R"(invalid type: integer `2`, expected a string at line 1 column 35"}})"},
      {"\xEF\xBB\xBF{\"id\":1,\"method\":\"ping\"}",
       parse_error + R"(expected value at line 1 column 1"}})"},
      {R"({"id":1,"method":"ping"} x)",
       parse_error + R"(trailing characters at line 1 column 26"}})"},
      {"\u00a0{\"id\":1,\"method\":\"ping\"}",
       parse_error + R"(expected value at line 1 column 1"}})"},
      {R"({"id":1,"method":"ping")",
       parse_error + R"(EOF while parsing an object at line 1 column 23"}})"},
  };
  // One process for the whole table: a ping after each case marks where its
  // reply, if any, ends.
  const auto marker = [](std::size_t k) {
    // Each marker is a ping with the string id "case K", which no case in the table uses.
    return R"({"id":"case )" + std::to_string(k) + R"(","method":"ping"})";
  };
  const auto marker_reply = [](std::size_t k) {
    return R"({"jsonrpc":"2.0","id":"case )" + std::to_string(k) + R"(","result":{}})" +
           std::string("\n");
  };
  // The input is each case's request line followed by its marker line, all sent to a single
  // process.
  std::string input;
  for (std::size_t k = 0; k < std::size(cases); ++k)
    input += cases[k].request + "\n" + marker(k) + "\n";
  const std::string out = replies(input);
  std::size_t from = 0;
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    // Whatever lies between the previous marker's reply and this one is the case's reply. For
    // example, for case 0 with pong, out begins with pong and a line feed, then the reply to "case
    // 0", so substr(0, end) is pong plus "\n".
    const std::size_t end = out.find(marker_reply(k), from);
    ASSERT_NE(end, std::string::npos) << cases[k].request;
    // An empty expected reply means the two marker replies must be adjacent.
    const std::string expected = cases[k].reply.empty() ? "" : cases[k].reply + "\n";
    EXPECT_EQ(out.substr(from, end - from), expected) << cases[k].request;
    from = end + marker_reply(k).size();
  }
  // Nothing may follow the last marker's reply.
  EXPECT_EQ(from, out.size());
}

TEST_F(Program, TwoServersLockingAtOnceKeepEveryLock) {
  {
    // A second tree, "t-2", is added under its own subdirectory, so each server locks a different
    // tree in the same store.
    auto store = tovik_core::Store::load();
    auto second = tovik_core::Tree::create("second", project.path() / "second");
    second.id = "t-2";
    store->trees.push_back(second);
    ASSERT_TRUE(store->save());
  }
  // The two servers get 200 requests each, which gives their saves of the shared store many
  // chances to overlap.
  constexpr int kLocks = 200;
  const auto requests = [](const std::string& tree) {
    std::string lines;
    for (int i = 0; i < kLocks; ++i)
      lines += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
               R"(,"method":"tools/call","params":{"name":"lock","arguments":{"tree":")" + tree +
               R"(","subpath":"n)" + std::to_string(i) + "\"}}}\n";
    return lines;
  };
  Outcome first, second;
  // Each thread starts its own server with its own pipes, and the two run at the same time.
  std::thread a([&] { first = run({}, requests("t-1")); });
  std::thread b([&] { second = run({}, requests("t-2")); });
  a.join();
  b.join();
  for (const Outcome* r : {&first, &second}) {
    EXPECT_EQ(r->status, 0) << r->err;
    // Every request gets exactly one reply line.
    EXPECT_EQ(std::count(r->out.begin(), r->out.end(), '\n'), kLocks);
    EXPECT_EQ(r->out.find(R"("isError":true)"), std::string::npos) << r->out;
  }
  auto store = tovik_core::Store::load();
  ASSERT_TRUE(store);
  // After both servers have ended, the store holds all 200 locks for each tree, so neither
  // server's save dropped the other's locks.
  EXPECT_EQ(store->get("t-1")->locks.relative.size(), std::size_t{kLocks});
  EXPECT_EQ(store->get("t-2")->locks.relative.size(), std::size_t{kLocks});
}

TEST_F(Program, ALineOverTheCapIsAnsweredAsUnparsableAndSkipped) {
  // 64 << 20 is 67108864, the limit named in the expected message.
  const std::size_t cap = 64u << 20;
  std::string input = "{\"id\":1,\"method\":\"ping\",\"params\":{\"pad\":\"";
  // The padding is the cap minus the prefix minus the 3 closing bytes, so the first line is
  // exactly cap bytes long before its line feed.
  input.append(cap - input.size() - 3, 'x');
  input += "\"}}\n";  // exactly at the cap without its line feed: answered
  input += "{\"id\":2,\"method\":\"ping\",\"params\":{\"pad\":\"";
  // The second line has cap bytes of padding plus its prefix, so it is over the cap. It gets a
  // parse error with a null id, and the third line is still answered.
  input.append(cap, 'y');
  input += "\"}}\n{\"id\":3,\"method\":\"ping\"}\n";
  const Outcome r = run({}, input);
  EXPECT_EQ(r.out,
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":"
            "\"could not parse message: the line is longer than 67108864 bytes\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{}}\n");
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Program, RepliesInRequestOrderWithAnyLineEnding) {
  // The input mixes CRLF and LF line endings, has a blank CRLF line, and ends without a line feed.
  // The notification and the blank line produce no reply.
  const std::string out = replies(
      "{\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"1999-01-01\"}}\r\n"
      "{\"method\":\"notifications/initialized\"}\n"
      "\r\n"
      "{\"id\":2,\"method\":\"initialize\"}\n"
      "{\"id\":3,\"method\":\"ping\"}");
  // The requested protocolVersion "1999-01-01" and the initialize sent without params both get the
  // same answer, which names 2025-06-18.
  const std::string init =
      R"("result":{"capabilities":{"tools":{}},"instructions":"Tovik keeps this project's files tidy and its context current. Use catch_up to get oriented, search to find where something lives, and the tend tools to propose or apply a tidy. Tovik only moves and renames files, never deletes, and every applied change is reversible.","protocolVersion":"2025-06-18","serverInfo":{"name":"tovik","version":"0.0.0"}}})";
  EXPECT_EQ(out, R"({"jsonrpc":"2.0","id":1,)" + init + "\n" + R"({"jsonrpc":"2.0","id":2,)" +
                     init + "\n" + R"({"jsonrpc":"2.0","id":3,"result":{}})" + "\n");
}

TEST_F(Program, ToolsListWritesDefinitionsWithSortedKeys) {
  const std::string out = replies(R"({"id":"l","method":"tools/list"})"
                                  "\n");
  // Sorted keys put "description" first in each tool, ahead of "inputSchema" and "name".
  ASSERT_TRUE(out.starts_with(
      R"({"jsonrpc":"2.0","id":"l","result":{"tools":[{"description":"look at a tree)"));
  EXPECT_NE(
      out.find(
          R"("inputSchema":{"additionalProperties":false,"properties":{"tree":{"description":)"),
      std::string::npos);
  EXPECT_NE(
      out.find(R"("required":["tree"],"type":"object"},"name":"propose_reorg"},{"description":)"),
      std::string::npos);
  // The whole reply is one line: its only line feed is the last character.
  EXPECT_EQ(out.find('\n'), out.size() - 1);
}

TEST_F(Program, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  };
  const Case cases[] = {
      {{"-V"}, "tovik-mcp 0.0.0\n", "", 0},
      {{"--version", "serve"}, "tovik-mcp 0.0.0\n", "", 0},
      {{"bogus"}, "", "Error: unknown command bogus. try: serve, register\n", 1},
      {{""}, "", "Error: unknown command . try: serve, register\n", 1},
      {{"--Version"}, "", "Error: unknown command --Version. try: serve, register\n", 1},
  };
  for (const auto& c : cases) {
    // Standard input stays open: these must answer without reading it.
    const Outcome r = run(c.args, "", /*hold_input=*/true);
    // The first argument labels any failure.
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.status, c.status) << c.args[0];
  }
}

// Standard output on a full device: every write fails with ENOSPC.
Outcome run_into_full_device(std::vector<std::string> args) {
  int err[2];
  if (::pipe2(err, O_CLOEXEC)) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is /dev/null and standard output is /dev/full.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  const pid_t pid = spawn(std::move(args), actions);
  ::close(err[1]);
  Outcome result;
  char buffer[4096];
  // Only standard error is a pipe, so a plain read loop until end of file is enough, with no need
  // to poll.
  for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;) result.err.append(buffer, n);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // As in run, the status stays -1 unless the program exited normally.
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

TEST_F(Program, OutputThatCannotBeWrittenFailsTheCommand) {
  TempDir home;
  // Registration writes under this temporary home, not the real one.
  ScopedEnv agent_home("TOVIK_AGENT_HOME", home.path().string());
  // The cause is printed under "Caused by:", after a blank line, indented by four spaces.
  const std::string cause = "\n\nCaused by:\n    No space left on device (os error 28)\n";
  const Outcome version = run_into_full_device({"--version"});
  EXPECT_EQ(version.status, 1);
  EXPECT_EQ(version.err, "Error: writing the version" + cause);
  // Registering Cursor writes .cursor/mcp.json and then reports on standard output, which fails.
  const Outcome report = run_into_full_device({"register", "--agent", "cursor"});
  EXPECT_EQ(report.status, 1);
  EXPECT_EQ(report.err, "Error: writing the report" + cause);
  // The registration itself was done before the report failed.
  EXPECT_TRUE(home.exists(".cursor/mcp.json"));
}

TEST_F(Program, ServeIgnoresFurtherArguments) {
  // The extra words after "serve" are accepted, and a last request line without a line feed is
  // still answered.
  const Outcome r = run({"serve", "--anything", "else"}, "{\"id\":1,\"method\":\"ping\"}");
  EXPECT_EQ(r.out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
  EXPECT_EQ(r.status, 0);
}

TEST_F(Program, AnArgumentThatIsNotUtf8StopsBeforeAnyCommand) {
  // The argument that is not UTF-8 comes before -V, and no version is printed.
  const Outcome r = run({"\xff", "-V"}, "");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  EXPECT_NE(r.status, 0);
}

TEST_F(Program, InputThatIsNotUtf8EndsWithStatusOne) {
  // "\xc3\x28" is a lead byte followed by a byte that cannot continue it. The first ping is
  // answered, and the second is never reached.
  const Outcome r =
      run({}, "{\"id\":1,\"method\":\"ping\"}\n\xc3\x28\n{\"id\":2,\"method\":\"ping\"}\n");
  EXPECT_EQ(r.out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
  EXPECT_EQ(r.err, "Error: stream did not contain valid UTF-8\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(Program, AClientThatWentAwayEndsTheServerWithStatusOne) {
  // Writing the reply to the closed standard output fails with a broken pipe.
  const Outcome r = run({}, "{\"id\":1,\"method\":\"ping\"}\n", false, /*drop_output=*/true);
  EXPECT_EQ(r.err, "Error: Broken pipe (os error 32)\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(Program, LogsOnStandardErrorByLevelAndColour) {
  {
    ScopedEnv level("TOVIK_LOG", "info");
    // With NO_COLOR set to "1", the start-up log line carries no terminal escape sequences.
    ScopedEnv plain("NO_COLOR", "1");
    const Outcome r = run({}, "");
    EXPECT_NE(r.err.find("tovik mcp server ready on stdio"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("\x1b["), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  {
    ScopedEnv level("TOVIK_LOG", "info");
    // With NO_COLOR set but empty, the log line is coloured.
    ScopedEnv colour("NO_COLOR", "");
    EXPECT_NE(run({}, "").err.find("\x1b["), std::string::npos);
  }
  // Both a stricter level and a filter the program does not recognise leave standard error empty
  // for a start-up and exit.
  for (const char* filter : {"warn", "no-such-level"}) {
    ScopedEnv level("TOVIK_LOG", filter);
    EXPECT_EQ(run({}, "").err, "") << filter;
  }
}

}  // namespace
