#pragma once

// The renames, links and removals of this program, counted: once armed at n, the n-th of
// them kills the process (SIGKILL) before it is done, as a process that dies at that file
// operation. The program takes these C library calls over; unarmed, they only pass through.

namespace morcela::test::kill_shim {

// n > 0: the n-th operation from now kills; 0: none does.
void arm(long n);

}  // namespace morcela::test::kill_shim
