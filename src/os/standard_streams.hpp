// Unbuffered writes to the process's standard output and standard error, below the C and C++ stream libraries.
#pragma once

#include <string_view>

namespace ervo::os {

enum class StandardStream { output, error };

// Makes the two streams safe to write before anything else runs. Linux: ignores SIGPIPE and puts /dev/null on a
// closed descriptor 0, 1 or 2, so that no file opened later takes its number. Windows: nothing to prepare (an
// absent handle is simply not written). Idempotent. Any thread.
void prepare_standard_streams();

// Writes all of `bytes` to the stream, exactly as given (no line-end translation), retrying short writes. An absent
// or closed stream, a reader that went away or any other failure drops the rest silently. Callers serialise writes
// to one stream themselves. Any thread.
void write_standard_stream(StandardStream stream, std::string_view bytes);

}  // namespace ervo::os
