#pragma once
// What the radio tests share: a captured log, a clock moved by hand, a KBOX stand-in's state,
// and waiting for an asynchronous result with a bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include <unistd.h>

#include "base/log.hpp"
#include "i18n/i18n.hpp"
#include "radio/kbox.hpp"
#include "settings/kbox_key.hpp"
#include "support/http_server.hpp"

namespace radiotest {

using namespace std::chrono_literals;

inline constexpr std::string_view kDefaultKey = "default-key-0123456789abcdefghijklmnopqrstuv";

class LogCapture {
  public:
    LogCapture() {
        static std::atomic<int> counter{0};
        path_ = std::filesystem::temp_directory_path() /
                ("quen-radio-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++) +
                 ".log");
        std::filesystem::remove(path_);
        EXPECT_TRUE(qlog::configure({path_, false}));
    }
    ~LogCapture() {
        qlog::reset();
        std::filesystem::remove(path_);
    }
    std::string text() const {
        qlog::flush();
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool has(std::string_view part) const { return text().find(part) != std::string::npos; }

  private:
    std::filesystem::path path_;
};

// A monotonic clock that moves only when told.
class ManualClock {
  public:
    radio::Clock::time_point now() const { return base_ + offset_.load(); }
    void advance(std::chrono::seconds by) { offset_ = offset_.load() + by; }
    void set(std::chrono::seconds at) { offset_ = at; }
    radio::Now reader() {
        return [this] { return now(); };
    }

  private:
    radio::Clock::time_point base_ = radio::Clock::now();
    std::atomic<radio::Clock::duration> offset_{radio::Clock::duration{}};
};

inline std::string origin_of(const testnet::Server& server) {
    std::string url = server.url("");
    return url;
}

// A client of the test's own: its kept-alive connections close with it, before the servers
// stop, which would otherwise wait for them.
inline std::shared_ptr<net::Client> own_client(std::chrono::milliseconds total = 15s) {
    net::ClientConfig config;
    config.total_timeout = total;
    return *net::Client::build(config);
}

inline kbox::State kbox_state(const std::string& origin, ManualClock& clock,
                              std::string default_key = std::string(kDefaultKey)) {
    auto state = std::make_shared<kbox::KboxState>();
    state->partner = kbox::Partner{origin, std::move(default_key)};
    state->now = clock.reader();
    state->client = own_client();
    return state;
}

template <class T, class Start> kbox::Result<T> await(Start start) {
    auto promise = std::make_shared<std::promise<kbox::Result<T>>>();
    auto future = promise->get_future();
    start([promise](kbox::Result<T> result) { promise->set_value(std::move(result)); });
    if (future.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "no answer within 30 s";
        return std::unexpected(std::string("(no answer)"));
    }
    return future.get();
}

template <class T> std::string error_of(const kbox::Result<T>& r) {
    return r ? std::string("(success)") : r.error();
}

// English messages, no published key; both restored afterwards.
struct Environment {
    Environment() {
        i18n::ui_language = 1;
        kbox::publish_api_key("");
    }
    ~Environment() {
        i18n::ui_language = 0;
        kbox::publish_api_key("");
    }
};

} // namespace radiotest

namespace radiotest {

// One path whose answer a test changes as it goes (the server keeps the first handler it was
// given for a path).
class Scripted {
  public:
    Scripted(testnet::Server& server, const std::string& path) : answer_(std::make_shared<Slot>()) {
        server.handle(path, [slot = answer_](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(slot->mutex);
            res.status = slot->answer.status;
            res.set_content(slot->answer.body, slot->answer.content_type);
        });
    }
    void set(int status, std::string body = "", std::string type = "application/json") {
        std::lock_guard lock(answer_->mutex);
        answer_->answer = testnet::Answer{status, std::move(body), std::move(type), {}};
    }
    void set(std::string body) { set(200, std::move(body)); }

  private:
    struct Slot {
        std::mutex mutex; // guards answer
        testnet::Answer answer{404, "", "text/plain", {}};
    };
    std::shared_ptr<Slot> answer_;
};

} // namespace radiotest
