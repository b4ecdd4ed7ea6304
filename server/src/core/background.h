#pragma once
// Work that must not hold up an answer (the copy of a sent message): started on the caller's
// executor and not awaited. The work owns everything it uses and reports its own failures.
#include "core/task.h"

namespace kvt {

Task<void> StartInBackground(Task<void> work);

}  // namespace kvt
