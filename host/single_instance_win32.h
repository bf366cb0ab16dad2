#pragma once
// One copy of the program at a time for each user: a second start brings the
// running copy's window forward instead of opening its own window and its own
// copy of the settings record.

// Claims this start as the running copy and returns true, so that it opens its window. Else, with showRunningCopy,
// brings the running copy's window forward, restored if minimised, or has a copy in the notification area open its
// window, and returns false. A copy that is
// only just starting gets a few seconds for its window to show, and one that
// is closing as many to end, after which this start claims its place.
bool startAsOnlyCopy(bool showRunningCopy);
