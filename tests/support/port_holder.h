// Who keeps a program from listening on a loopback port: a launcher that
// needs a fixed port says which process holds it instead of failing later
// with "address in use".
#pragma once

#include <string>

namespace tarnivex::testing {

// Empty when 127.0.0.1:`port` can be bound now; otherwise the processes
// listening on that port, e.g. "tarnivex-devstack (pid 4242)", or a note
// that the holder is not visible from here.
std::string loopbackPortHolder(int port);

}  // namespace tarnivex::testing
