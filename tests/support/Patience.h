// How long a test waits for something that must happen.
#pragma once

#include <chrono>

namespace tarn::test {

// The deadline of every wait for something that must happen: a greeting, a
// reply, a log line, a program's start. It is there for a broken program,
// never as a speed check, so it is generous: the tests run under sanitizers
// on machines loaded many times over, where a greeting can take tens of
// seconds. A wait for something that must NOT happen (Silent) names its own
// short window instead.
inline constexpr std::chrono::seconds kPatience{60};

}  // namespace tarn::test
