#pragma once
// One copy of the program at a time for each user in a logon session: a second
// start brings the running copy's window forward instead of opening its own
// window and its own copy of the settings record.

// Claims this start as the only copy of this executable (by file name) for the
// current user in this logon session; the claim lasts until the process ends.
// False when another copy holds it. A claim that can't be made at all counts
// as made, so the program still starts.
bool claimOnlyCopy();

// Restores the running copy's window if minimised and brings it to the front.
// A copy that is only just starting gets a few seconds for its window to show.
void bringRunningCopyForward();
