#pragma once
// The command boundary: the dispatcher that reads arguments by the command table and sees that
// every call gets exactly one answer.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/table.hpp"
#include "shell/app.hpp"

namespace lib {

using Json = nlohmann::json;
// Answers keep their keys in the order the command's owner wrote them.
using Reply = std::expected<nlohmann::ordered_json, std::string>;

std::span<const CommandSpec> commands();
// Recognises a command name byte for byte; nullptr when it is not a row.
const CommandSpec* find_command(std::string_view name);

std::string not_found_text(std::string_view name); // "Command {} not found"
std::string missing_key_text(std::string_view command, std::string_view key);
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view description);
std::string not_available_text(std::string_view command); // "{} is not available yet"

// The arguments of one call, read and checked against the command's row before the
// handler runs: every accessor below is for a key of that row.
class Args {
  public:
    Args(const CommandSpec& spec, shell::App& app, shell::Window* window, Json body)
        : spec_(&spec), app_(&app), window_(window), body_(std::move(body)) {}

    const CommandSpec& spec() const { return *spec_; }
    shell::App& app() const { return *app_; }
    shell::Window* window() const { return window_; }
    const Json& body() const { return body_; }

    template <class T> T& state() const { return *app_->state<T>(); }
    template <class T> std::shared_ptr<T> state_ptr() const { return app_->state<T>(); }

    std::string str(std::string_view key) const;
    bool boolean(std::string_view key) const;
    double number(std::string_view key) const;
    std::uint64_t integer(std::string_view key) const;
    std::vector<std::string> strings(std::string_view key) const;
    const Json& value(std::string_view key) const; // null when absent
    // A path argument as the bytes of the path it names: the file:// URI that a path which is
    // not UTF-8 travels in is decoded, any other text stays as it is.
    std::string path(std::string_view key) const;
    std::vector<std::string> paths(std::string_view key) const;

    std::optional<std::string> opt_str(std::string_view key) const;
    std::optional<bool> opt_boolean(std::string_view key) const;
    std::optional<double> opt_number(std::string_view key) const;
    std::optional<std::uint64_t> opt_integer(std::string_view key) const;
    bool present(std::string_view key) const; // present and not null

    // Reads a record argument with its owner's reader; a reader error becomes the
    // "invalid args" text.
    template <class T, class Reader>
    std::expected<T, std::string> record(std::string_view key, Reader&& reader) const {
        auto result = reader(value(key));
        if (!result)
            return std::unexpected(invalid_args_text(key, spec_->name, result.error()));
        return std::move(*result);
    }

  private:
    const CommandSpec* spec_;
    shell::App* app_;
    shell::Window* window_;
    Json body_;
};

using Handler = std::function<Reply(Args&)>;

// An answer given later, from any thread: a long command keeps it and answers when its work
// is done, so no runtime thread waits for that work. The first answer counts; a Deferred
// dropped (every copy) without one answers the dropped text.
class Deferred {
  public:
    explicit Deferred(shell::Responder responder);

    void answer(Reply reply) const;
    // Answers with JSON text the body wrote itself, for answers too large to build as a tree.
    void answer_serialized(std::string json) const;
    bool answered() const;

  private:
    struct Slot;
    std::shared_ptr<Slot> slot_;
};

// The body of an asynchronous command that answers through its Deferred. It runs on a runtime
// thread and must return at once: blocking work goes to rt::spawn_blocking, waits to timers
// or to the network client's callbacks.
using DeferredHandler = std::function<void(Args args, Deferred answer)>;

// A command's body as the program is built with it: the row it serves and where it runs.
// commands/bodies.hpp, made from the command table, declares each row's body in its feature's
// namespace and lists them in that feature's table, so a row without a body fails the link.
using SyncBody = Reply (*)(Args&);
using LaterBody = void (*)(Args, Deferred);

struct Body {
    enum class Runs : std::uint8_t {
        Here,     // answers when it returns, on the calling thread
        Blocking, // answers when it returns, on the blocking pool
        Later,    // answers through its Deferred
    };
    CommandName name;
    Runs runs;
    SyncBody sync = nullptr;
    LaterBody later = nullptr;
};
using Bodies = std::span<const Body>;

consteval Body here(CommandName name, SyncBody body) {
    return {name, Body::Runs::Here, body, nullptr};
}
// For blocking work (file walks, decoding, child processes): never on a runtime thread.
consteval Body blocking(AsyncCommandName name, SyncBody body) {
    return {name, Body::Runs::Blocking, body, nullptr};
}
// For a body that returns at once and answers when its timers or callbacks end.
consteval Body later(AsyncCommandName name, LaterBody body) {
    return {name, Body::Runs::Later, nullptr, body};
}

// Checks the body against the row; the first failing argument gives its error text.
std::expected<void, std::string> check_args(const CommandSpec& spec, const shell::App& app,
                                            const shell::Window* window,
                                            const shell::Invocation& call);

class Dispatcher {
  public:
    explicit Dispatcher(shell::App& app);

    // Registers the body of a row; each row takes one body.
    void set_handler(CommandName name, Handler handler);
    // Registers an asynchronous command whose body is blocking work (file walks, decoding,
    // child processes): it runs on the blocking pool, never on a runtime thread.
    void set_blocking(AsyncCommandName name, Handler handler);
    // Registers an asynchronous command that answers later through its Deferred.
    void set_deferred(AsyncCommandName name, DeferredHandler handler);

    // Registers each body of a feature's table.
    void bind(Bodies bodies);

    // The rows that have no body yet, in table order: they answer "not available yet".
    std::vector<std::string_view> unhandled() const;

    // lib::invoke_handler: true when the name is a command (it is then answered, now or by
    // its task); false, unanswered, for any other name.
    bool invoke(shell::Invocation&& call);

  private:
    struct Entry {
        Handler handler;          // answers when it returns
        DeferredHandler deferred; // answers through its Deferred
        bool blocking = false;    // `handler` runs on the blocking pool

        bool empty() const { return !handler && !deferred; }
    };

    void set(CommandName name, Entry entry);
    void run(const CommandSpec& spec, shell::Invocation& call);

    shell::App& app_;
    std::vector<Entry> handlers_; // parallel to commands(); set before the first call
};

} // namespace lib
