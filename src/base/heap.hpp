#pragma once
// Memory that big work freed stays with malloc for reuse that may never come (a removed
// subtitle track of 25 MB left the process some 450 MB larger): these give it back.

namespace heap {

// Returns the free pages of every malloc arena to the system now; blocking work.
void give_back();

// Gives back once a moment has passed, on the blocking pool: what the engine frees on its own
// thread and what a reply still holds are free by then. Calls meanwhile are taken together.
void give_back_soon();

} // namespace heap
