// The reason phrase of a status code: one table for every status line the server sends and for the
// plug-ins that complete a program's Status line without one.
#pragma once

namespace kovra::platform {

// The phrase of a status line; "Unknown" for a code without its own phrase. A constant, never null;
// safe on any thread.
const char* ReasonPhrase(int status);

}  // namespace kovra::platform
