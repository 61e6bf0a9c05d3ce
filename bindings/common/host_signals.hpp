#pragma once
// Ctrl-C as the core's InterruptCheck, so that it stops a long statement as it stops a long
// Python call: with the signal handler's own exception (KeyboardInterrupt).
//
//   auto signals = korvel::bind::host_signals();  // with the GIL held
//   korvel::bind::WithoutGil nogil;
//   return store::fts_search_episodes(*db, query, k, owner, signals.get());

#include <memory>

#include "store/interrupt_check.hpp"

namespace korvel::bind {

// A check that stops a statement on Ctrl-C and then runs the host's pending signal handlers, for
// a call on the main thread, where Python runs them; null on any other thread, where no handler
// would run and the GIL would be taken for nothing.
std::unique_ptr<store::InterruptCheck> host_signals();

// Whether the calling thread is the one where Python runs signal handlers; with the GIL held.
bool on_main_thread();

}  // namespace korvel::bind
