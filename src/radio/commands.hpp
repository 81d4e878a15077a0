#pragma once
// The radio and live TV commands.
namespace lib {
class Dispatcher;
}

namespace radio {
void register_commands(lib::Dispatcher& dispatcher);
}
