#pragma once
// The subtitle commands: reading cues, preparing and splitting files, saving text, fonts.
#include "commands/dispatcher.hpp"

namespace subcues {

lib::Reply sub_cues(lib::Args& args);
lib::Reply sub_prepare(lib::Args& args);
lib::Reply smi_split(lib::Args& args);
lib::Reply sub_fonts(lib::Args& args);
lib::Reply system_fonts(lib::Args& args);
lib::Reply text_save(lib::Args& args);

// Every one but text_save reads or scans files: they run on the blocking pool.
inline constexpr lib::Body kCommands[] = {
    lib::blocking("sub_cues", sub_cues),         lib::blocking("sub_prepare", sub_prepare),
    lib::blocking("smi_split", smi_split),       lib::blocking("sub_fonts", sub_fonts),
    lib::blocking("system_fonts", system_fonts), lib::here("text_save", text_save),
};

} // namespace subcues
