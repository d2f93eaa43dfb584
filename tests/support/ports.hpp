#pragma once
// Ports for tests that run side by side: every port the program picks while a test runs
// (net::pick_free_port, net::bind_ephemeral) stays bound, not listening, with address reuse
// on, until the test program ends. A child server still binds and listens on it (every
// server we start sets address reuse), while the system gives the port to no other socket:
// not to another test's pick, not to an outgoing connection.

namespace orvik::testing {

// Makes the program's port picks hold their ports (see above). The test programs' main
// calls it before any test runs.
void hold_picked_ports();

}  // namespace orvik::testing
