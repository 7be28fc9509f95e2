// clock.h - the monotonic clock that every time-out and deadline runs on.
//
// The idle and login time-outs, the reaper's passes, the activity that a
// transfer renews, the wait after a wrong password and the wait for a
// balancer's PROXY line are all differences of this clock. A step of the wall
// clock (NTP at boot, a virtual machine resumed, `date -s`) moves none of
// them. Times that are shown (log lines, MDTM, listings) stay on the wall
// clock and come from time().
//
// No state; any thread.
#ifndef DOVRA_SUPPORT_CLOCK_H
#define DOVRA_SUPPORT_CLOCK_H

// Milliseconds since an arbitrary fixed point (the system's boot), never
// going backwards.
long long clock_ms();

#endif
