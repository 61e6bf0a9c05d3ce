#pragma once
// The threads that help one search scan its slices of the stored vectors.
//
// Why not an OpenMP parallel region: its closing barrier waits for every thread of the team,
// also for one that the system has not yet scheduled because another process holds its core,
// so on a busy machine every search pays a scheduler time slice. Here the caller takes slices
// itself and returns as soon as all slices are done; a helper that wakes late finds none left.
//
// Thread safety: any number of threads may call run() at once; each call's slices run on the
// calling thread and on whichever helpers are idle.

#include <cstddef>
#include <functional>

namespace korvel::vector {

// Number of threads a search may use, the caller included (OMP_NUM_THREADS or the cores).
std::size_t search_threads();

// Runs body(s) for every s in [0, slices) on the calling thread and at most `helpers` helper
// threads, and returns when every call has returned. The first exception thrown by a call is
// rethrown here after the others have finished.
void run_slices(std::size_t slices, std::size_t helpers, const std::function<void(std::size_t)>& body);

}  // namespace korvel::vector
