// Which freed blocks of the C++ heap still hold a secret. A program that links
// freed_blocks.cpp has operator new and delete replaced: every block is zero-filled when handed
// out (so nothing left in memory by others can be mistaken for a copy), and while the calling
// thread watches, each block it frees is searched for kMarker, which every secret of the
// program's tests carries. libcurl allocates with malloc and is not watched.
//
// Link freed_blocks.cpp into a test program of its own: it replaces the allocation functions of
// the whole program. Thread-safe: each thread watches its own frees; the count is shared.
#ifndef SECHTTP_TESTS_SUPPORT_FREED_BLOCKS_H_
#define SECHTTP_TESTS_SUPPORT_FREED_BLOCKS_H_

namespace sechttp::testsupport {

// Carried by every secret of the tests that watch, and by nothing else they handle.
inline constexpr char kMarker[] = "Qz7sEcReTmArK";

// Starts counting the blocks this thread frees that hold kMarker, from zero.
void StartWatchingFrees();
// Stops, and answers how many there were.
int StopWatchingFrees();

// Blocks freed on this thread holding the marker while `run` runs.
template <class F>
int FreedWithSecretDuring(F run) {
  StartWatchingFrees();
  run();
  return StopWatchingFrees();
}

}  // namespace sechttp::testsupport

#endif  // SECHTTP_TESTS_SUPPORT_FREED_BLOCKS_H_
