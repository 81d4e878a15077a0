/*
 * Matches a call from the page to its row in the constant command table, checks the JSON arguments
 * against that row and runs the body registered for it. Control goes from invoke, which chooses
 * the thread, to run, which calls check_args before it builds Args; the accessors rely on that
 * check and do none of their own. handlers_ runs parallel to kCommands and is read without a lock
 * from pool and runtime threads, so registration must be finished before the first call. A
 * deferred body takes the responder with it in a Deferred, whose copies share one locked slot.
 */
#include "commands/dispatcher.hpp"

#include <algorithm>
#include <cassert>
#include <mutex>

#include <fmt/format.h>

#include "base/diag.hpp"
#include "base/json/json.hpp"
#include "base/rt.hpp"
#include "base/uri.hpp"

namespace lib {
namespace {

// Command indices grouped by name length, so recognition compares only same-length names.
struct LengthIndex {
    // Indexed by the length itself, hence the extra slot for kMaxName. Row numbers are kept in a
    // byte, so the table may have at most 256 rows; row 256 would wrap to 0.
    std::array<std::vector<std::uint8_t>, kMaxName + 1> by_length;
    LengthIndex() {
        for (std::size_t i = 0; i < kCommands.size(); ++i)
            by_length[kCommands[i].name.size()].push_back(static_cast<std::uint8_t>(i));
    }
};
const LengthIndex& length_index() {
    // Built on first use, which the language makes safe between threads, and only read after that.
    static const LengthIndex index;
    return index;
}

std::string invalid_type(const Json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", json::describe(v), expected);
}

// A file's name ends at a NUL for the system: "song.mp3\0/etc/passwd" would be checked as one
// file and opened as another.
std::string nul_in_path(const Json& v) {
    // get_ref throws on anything but a string, so callers test is_string first.
    const auto& text = v.get_ref<const std::string&>();
    return text.find('\0') == std::string::npos
               ? ""
               : "invalid value: a string with a NUL byte, expected a path";
}

// The JSON reader's own limit, so an argument nests as deep as a document may.
std::string depth_error(const Json& v) {
    auto ok = json::check_depth(v);
    return ok ? "" : ok.error();
}

// The reader's description of a mismatch, or empty when `v` fits `kind`.
std::string mismatch(const ArgSpec& a, const Json& v) {
    switch (a.kind) {
    case Kind::String:
        return v.is_string() ? "" : invalid_type(v, "a string");
    case Kind::Boolean:
        return v.is_boolean() ? "" : invalid_type(v, "a boolean");
    case Kind::Number:
        return v.is_number() ? "" : invalid_type(v, "f64");
    case Kind::Integer:
        // The order matters: is_number_integer is also true for unsigned values. The parser stores
        // 3 as unsigned, which passes; -3 reaches the second test and is named in the error; 3.0
        // is a float and falls through to the type error.
        if (v.is_number_unsigned())
            return "";
        if (v.is_number_integer())
            return fmt::format("invalid value: integer `{}`, expected u64", v.get<std::int64_t>());
        return invalid_type(v, "u64");
    case Kind::Path:
        return v.is_string() ? nul_in_path(v) : invalid_type(v, "a string");
    case Kind::StringList:
    case Kind::PathList:
        if (!v.is_array())
            return invalid_type(v, "a sequence");
        // The first unfit element decides the error text; an empty array passes.
        for (const auto& item : v) {
            if (!item.is_string())
                return invalid_type(item, "a string");
            if (a.kind == Kind::PathList)
                if (auto refused = nul_in_path(item); !refused.empty())
                    return refused;
        }
        return "";
    case Kind::Value:
        return depth_error(v);
    case Kind::Record: // an object, or the array form that the owner's reader also takes
        if (!v.is_object() && !v.is_array())
            return invalid_type(v, fmt::format("struct {}", a.type));
        return depth_error(v);
    case Kind::RecordList: // the elements are the owner's to read: some records take arrays too
        if (!v.is_array())
            return invalid_type(v, "a sequence");
        return depth_error(v);
    case Kind::Choice: {
        if (!v.is_string())
            return invalid_type(v, "a string");
        std::string_view wanted = v.get_ref<const std::string&>();
        std::string_view rest = a.type;
        std::string listed;
        // Cuts one option off the front per turn and collects those that did not match. With type
        // "on|off" and the value "of", the first turn lists `on` and leaves "off"; the second
        // finds no bar, takes all that is left and empties `rest`, so the text ends in "expected
        // one of `on`, `off`".
        while (!rest.empty()) {
            auto bar = rest.find('|');
            std::string_view option = rest.substr(0, bar);
            if (option == wanted)
                return "";
            listed += fmt::format("{}`{}`", listed.empty() ? "" : ", ", option);
            rest = bar == std::string_view::npos ? "" : rest.substr(bar + 1);
        }
        return fmt::format("unknown variant `{}`, expected one of {}", wanted, listed);
    }
    // Neither is read from the JSON body; check_args settles both before it would come here.
    case Kind::State:
    case Kind::Window:
        return "";
    }
    return "";
}

// Gives a reference into `body`, or to a shared null, so the result must not outlive the body. An
// absent key and an explicit null look alike here; has_member tells them apart.
const Json& member(const Json& body, std::string_view key) {
    static const Json null_value;
    if (!body.is_object())
        return null_value;
    auto it = body.find(key);
    return it == body.end() ? null_value : *it;
}

bool has_member(const Json& body, std::string_view key) {
    return body.is_object() && body.contains(key);
}

} // namespace

std::span<const CommandSpec> commands() {
    return kCommands;
}

const CommandSpec* find_command(std::string_view name) {
    // Besides rejecting early, this keeps the index below in range, since by_length ends at
    // kMaxName.
    if (name.size() < kMinName || name.size() > kMaxName)
        return nullptr;
    for (std::uint8_t i : length_index().by_length[name.size()])
        if (kCommands[i].name == name)
            return &kCommands[i];
    return nullptr;
}

std::string not_found_text(std::string_view name) {
    return fmt::format("Command {} not found", name);
}
std::string missing_key_text(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view description) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, description);
}
std::string not_available_text(std::string_view command) {
    return fmt::format("{} is not available yet", command);
}

// Goes through the arguments in row order and stops at the first failure, so the order in the row
// decides which error a call with several mistakes gets.
std::expected<void, std::string> check_args(const CommandSpec& spec, const shell::App& app,
                                            const shell::Window* window,
                                            const shell::Invocation& call) {
    for (const ArgSpec& a : spec.args()) {
        if (a.kind == Kind::State) {
            // Tested before the body runs because Args::state dereferences the pointer it gets
            // without a check of its own.
            if (!const_cast<shell::App&>(app).states().has(a.type))
                return std::unexpected(shell::state_not_managed(a.key, spec.name));
            continue;
        }
        if (a.kind == Kind::Window) {
            if (!window)
                return std::unexpected(
                    fmt::format("command {} must be called from a window's web view", spec.name));
            continue;
        }
        // Placed after the State and Window cases, so a command that takes nothing else still
        // accepts a bytes payload, while one argument read from JSON, even an optional one,
        // refuses it.
        if (call.raw_body)
            return std::unexpected(fmt::format(
                "command {} expected a value for key {} but the IPC call used a bytes payload",
                spec.name, a.key));
        const Json& v = member(call.body, a.key);
        // An optional argument may be absent or null. For a required one only absence is a missing
        // key: null goes on to mismatch, where Kind::Value accepts it and Kind::String reports an
        // invalid type.
        if (!has_member(call.body, a.key) || (v.is_null() && a.optional)) {
            if (a.optional)
                continue;
            return std::unexpected(missing_key_text(spec.name, a.key));
        }
        if (std::string why = mismatch(a, v); !why.empty())
            return std::unexpected(invalid_args_text(a.key, spec.name, why));
    }
    return {};
}

// Args accessors: the row has been checked, so each key holds a value of its kind.
std::string Args::str(std::string_view key) const {
    return value(key).get<std::string>();
}
bool Args::boolean(std::string_view key) const {
    return value(key).get<bool>();
}
// An integer in the JSON is converted, so 5 reads as 5.0.
double Args::number(std::string_view key) const {
    return value(key).get<double>();
}
std::uint64_t Args::integer(std::string_view key) const {
    return value(key).get<std::uint64_t>();
}
std::vector<std::string> Args::strings(std::string_view key) const {
    return value(key).get<std::vector<std::string>>();
}
std::string Args::path(std::string_view key) const {
    return uri::local_path(value(key).get_ref<const std::string&>());
}
std::vector<std::string> Args::paths(std::string_view key) const {
    std::vector<std::string> out;
    for (const auto& item : value(key))
        out.push_back(uri::local_path(item.get_ref<const std::string&>()));
    return out;
}
const Json& Args::value(std::string_view key) const {
    return member(body_, key);
}
bool Args::present(std::string_view key) const {
    return !value(key).is_null();
}
// The opt_ accessors turn both absence and null into nullopt, the two cases check_args lets
// through for an optional argument. Without the present test, get would throw on the null.
std::optional<std::string> Args::opt_str(std::string_view key) const {
    return present(key) ? std::optional(str(key)) : std::nullopt;
}
std::optional<bool> Args::opt_boolean(std::string_view key) const {
    return present(key) ? std::optional(boolean(key)) : std::nullopt;
}
std::optional<double> Args::opt_number(std::string_view key) const {
    return present(key) ? std::optional(number(key)) : std::nullopt;
}
std::optional<std::uint64_t> Args::opt_integer(std::string_view key) const {
    return present(key) ? std::optional(integer(key)) : std::nullopt;
}

// Shared by the copies of one Deferred. When the last copy goes, the responder is destroyed with
// the slot, which is how a dropped call still gets an answer.
struct Deferred::Slot {
    std::mutex mutex; // guards responder
    shell::Responder responder;
};

Deferred::Deferred(shell::Responder responder) : slot_(std::make_shared<Slot>()) {
    slot_->responder = std::move(responder);
}

// Moving the responder out under the lock means that of two threads answering at once, one gets it
// and the other finds what the move left behind.
void Deferred::answer(Reply reply) const {
    shell::Responder responder;
    {
        std::lock_guard lock(slot_->mutex);
        responder = std::move(slot_->responder);
    }
    // Delivered outside the lock: the delivery may post to the main loop.
    if (reply)
        responder.resolve(*reply);
    else
        responder.reject(reply.error());
}

void Deferred::answer_serialized(std::string json) const {
    shell::Responder responder;
    {
        std::lock_guard lock(slot_->mutex);
        responder = std::move(slot_->responder);
    }
    responder.resolve_serialized(std::move(json));
}

// Locked because another thread may be moving the responder out. The result is a snapshot: an
// answer may arrive right after it.
bool Deferred::answered() const {
    std::lock_guard lock(slot_->mutex);
    return slot_->responder.answered();
}

// Sized once, with an empty entry per row, so row numbers are valid indices and references to
// entries stay good.
Dispatcher::Dispatcher(shell::App& app) : app_(app), handlers_(kCommands.size()) {}

void Dispatcher::set(CommandName name, Entry entry) {
    // Needs no bounds test: a CommandName can only be made from a row found while the program is
    // built.
    Entry& slot = handlers_[name.row()];
    assert(slot.empty() && "a second body for one command");
    slot = std::move(entry);
}

void Dispatcher::set_handler(CommandName name, Handler handler) {
    set(name, {std::move(handler), {}, false});
}

void Dispatcher::set_blocking(AsyncCommandName name, Handler handler) {
    set(name, {std::move(handler), {}, true});
}

void Dispatcher::set_deferred(AsyncCommandName name, DeferredHandler handler) {
    set(name, {{}, std::move(handler), false});
}

void Dispatcher::bind(Bodies bodies) {
    // A body's other pointer is null, which makes its function empty.
    for (const Body& body : bodies)
        set(body.name, {body.sync, body.later, body.runs == Body::Runs::Blocking});
}

std::vector<std::string_view> Dispatcher::unhandled() const {
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i < kCommands.size(); ++i)
        if (handlers_[i].empty())
            out.push_back(kCommands[i].name);
    return out;
}

void Dispatcher::run(const CommandSpec& spec, shell::Invocation& call) {
    // Must come before the body is moved into Args below, because it reads call.body.
    if (auto ok = check_args(spec, app_, call.window, call); !ok) {
        call.responder.reject(ok.error());
        return;
    }
    // The row number is found by pointer distance, so `spec` has to be the element of kCommands
    // itself, not a copy of it.
    const Entry& entry = handlers_[static_cast<std::size_t>(&spec - kCommands.data())];
    if (entry.empty()) {
        call.responder.reject(not_available_text(spec.name));
        return;
    }
    Args args(spec, app_, call.window, std::move(call.body));
    // From here the responder belongs to the Deferred, and the body may return long before it
    // answers.
    if (entry.deferred) {
        Deferred answer(std::move(call.responder));
        // A body that throws before answering leaves the Deferred to answer the fallback.
        diag::panic_guard(spec.name, [&] { entry.deferred(std::move(args), std::move(answer)); });
        return;
    }
    // A body that throws leaves the responder unanswered; dropping it answers the fallback.
    diag::panic_guard(spec.name, [&] {
        Reply reply = entry.handler(args);
        if (reply)
            call.responder.resolve(*reply);
        else
            call.responder.reject(reply.error());
    });
}

// On false nothing has been moved out of `call`, so the caller can still answer it.
bool Dispatcher::invoke(shell::Invocation&& call) {
    const CommandSpec* spec = find_command(call.command);
    if (!spec)
        return false;
    if (spec->mode == Mode::Sync) {
        run(*spec, call);
        return true;
    }
    // Shared ownership keeps the invocation and its responder alive until the task is done, and
    // lets the lambda be copied whatever the invocation itself allows.
    auto task = std::make_shared<shell::Invocation>(std::move(call));
    const Entry& entry = handlers_[static_cast<std::size_t>(spec - kCommands.data())];
    // `spec` points into the constant table, but `this` is a plain pointer: the dispatcher must
    // outlive the tasks it starts.
    auto body = [this, spec, task] { run(*spec, *task); };
    // A row without a body has blocking false, so it takes the runtime path and is rejected in run
    // as not available.
    if (entry.blocking)
        rt::spawn_blocking(std::move(body));
    else
        rt::spawn(std::move(body));
    return true;
}

} // namespace lib
