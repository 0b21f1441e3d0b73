// The control protocol between kelvrinctl and a running Kelvrin: the socket's name, the
// limits, and the encoding of a request or reply.
//
// One request and one reply per connection over the Unix stream socket ".kelvrin.sock" in
// the folder (owner only; the peer's uid must be the instance's or root's). The client
// writes its request and shuts its side for writing; the server answers and closes.
// A message is UTF-8 text, one field per line: "key=value\n". In a value the bytes '\\',
// newline, carriage return, tab and every other byte below 0x20 or 0x7F are written as
// "\\\\", "\\n", "\\r", "\\t" and "\\xHH"; nothing else is escaped. Keys are [a-z_0-9].
// A key may repeat (the definitions of "list" each begin with "index").
//
// Request: "command=<word>" first, then the command's arguments:
//   status | list | pause | resume | test
//   activate  index=N          remove  index=N          idle  seconds=S
//   notify    on=0|1           claim   on=0|1
//   add       sem= program= [params=] [workdir=] [autodelete=0|1] [wait=0|1]
//             [minimized=0|1] [window=auto|window|fullscreen] [force=1]
//   change    index=N and any of the fields of add (only those given change)
// Reply: "result=ok|refused|usage|notrunning" first; "message=<German reason>" unless ok; then
//   status:   running pid program (kelvrin|kelvrind) status paused idle definitions
//             next_pass (seconds; empty while paused or checking) notify claim, then for
//             every folder on a share that does not answer unreachable_folder and
//             unreachable_since (ISO 8601 local time)
//   list:     per definition index semaphore program params workdir autodelete wait minimized
//             window_mode prog_type count last last_exit last_start last_duration_ms (the last
//             three empty without an instance or before the first end/start)
//   add:      index
//   claim:    note (repeats: a definition served without a claim, and why)
// Every request may carry "deadline=<ms since 1970, UTC>" (kelvrinctl sends it last): the
// time after which its client no longer waits. The instance applies no request after its
// deadline; it answers "result=refused" instead, so that a request reported as failed is
// never carried out later.
// A request longer than CTL_MAX_REQUEST bytes, or one that is not of this form, gets
// "result=usage" and a message; the instance is not touched.
#pragma once

#include <string>
#include <utility>
#include <vector>

#define CTL_SOCKET_NAME ".kelvrin.sock"
#define CTL_MAX_REQUEST 8192
#define CTL_MAX_REPLY (4 * 1024 * 1024)

typedef std::vector<std::pair<std::string, std::string>> CtlMessage;

std::string EncodeCtlMessage(const CtlMessage& msg);
// False when text is not a well-formed message (nothing is guaranteed about *msg then).
bool DecodeCtlMessage(const std::string& text, CtlMessage* msg);
// The first value of key, or nullptr.
const std::string* FindCtlField(const CtlMessage& msg, const char* key);
// The wall clock in ms since 1970, as deadlines are given.
long long CtlNowMs(void);
// Whether the request carries a deadline that has passed (a deadline that is not a number
// counts as passed: such a request cannot say when its client gave up).
bool CtlRequestExpired(const CtlMessage& msg);
