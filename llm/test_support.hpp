// Fixtures for the gateway client's tests: a fake gateway on 127.0.0.1 that
// records every request and answers as the test says, and an in-memory
// keychain.
#pragma once

#include <httplib.h>
#include <strings.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/test_support.hpp"
#include "llm/keychain.hpp"

namespace tovik_llm::testing {

struct Recorded {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0)
        return value;
    }
    return std::nullopt;
  }
};

struct Answer {
  int status = 200;
  std::string body;
  // How long to hold the reply back; the fake lets go early when it stops.
  std::chrono::milliseconds delay{0};
};

class FakeGateway {
 public:
  FakeGateway() {
    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
      handle(request, response);
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    // Bound and listening from here on: early requests wait in the backlog.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Stopping works only once the accept loop runs.
    const auto give_up = std::chrono::steady_clock::now() + tovik_core::testing::PATIENCE;
    while (!server_.is_running() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~FakeGateway() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    released_.notify_all();
    server_.stop();
    thread_.join();
  }

  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  // How to answer requests for PATH; unknown paths get 404.
  void answer(const std::string& path, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(answer);
  }

  std::vector<Recorded> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void handle(const httplib::Request& request, httplib::Response& response) {
    std::unique_lock lock(mutex_);
    Recorded recorded{request.method, request.path, {}, request.body};
    for (const auto& [key, value] : request.headers) {
      // The server's own notes on the connection, not sent by the client.
      if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" ||
          key == "LOCAL_PORT")
        continue;
      recorded.headers.emplace_back(key, value);
    }
    requests_.push_back(std::move(recorded));

    const auto it = answers_.find(request.path);
    const Answer answer = it == answers_.end() ? Answer{404, "{}"} : it->second;
    if (answer.delay.count() > 0) {
      released_.wait_for(lock, answer.delay, [this] { return stopping_; });
    }
    response.status = answer.status;
    response.set_content(answer.body, "application/json");
  }

  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool stopping_ = false;
  std::map<std::string, Answer> answers_;
  std::vector<Recorded> requests_;
};

// A keychain in memory.
class MemoryKeychain : public keychain::Keychain {
 public:
  std::optional<std::string> read() override { return item; }
  std::expected<void, std::string> store(std::string_view secret) override {
    item = std::string(secret);
    return {};
  }
  std::expected<void, std::string> clear() override {
    item.reset();
    return {};
  }

  std::optional<std::string> item;
};

}  // namespace tovik_llm::testing
