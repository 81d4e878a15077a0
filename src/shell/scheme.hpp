#pragma once
// Custom URL schemes served to the web view: a request, its answer, and a responder that
// gives the answer later from any thread.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

class App;

struct SchemeRequest {
    std::string uri; // the whole URI
    std::string method;
};

struct SchemeResponse {
    int status = 200;
    std::string content_type = "application/octet-stream";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Takes exactly one answer; dropping it unanswered answers 500.
class SchemeResponder {
  public:
    using Deliver = std::function<void(SchemeResponse)>;

    SchemeResponder() = default;
    explicit SchemeResponder(Deliver deliver) : deliver_(std::move(deliver)) {}
    SchemeResponder(SchemeResponder&& other) noexcept;
    SchemeResponder& operator=(SchemeResponder&& other) noexcept;
    SchemeResponder(const SchemeResponder&) = delete;
    SchemeResponder& operator=(const SchemeResponder&) = delete;
    ~SchemeResponder();

    void respond(SchemeResponse response);
    bool answered() const { return !deliver_; }

  private:
    Deliver deliver_;
};

// A scheme handler runs on the main thread and must return at once; it answers through the
// responder, from any thread.
struct UriScheme {
    std::string name; // "voduzer"
    std::function<void(App&, SchemeRequest, SchemeResponder)> handler;
};

// The 500 answer with a plain-text reason.
SchemeResponse error_response(std::string_view reason);

} // namespace shell
