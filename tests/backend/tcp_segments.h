#pragma once
// What the system counted on a test's own TCP connection.

// How many segments carrying data the connection sock has received so far, or -1.
long dataSegmentsReceived(int sock);
