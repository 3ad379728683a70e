// Faults the controller can be told to commit, from the command line or the control channel.
//
// Each is one line of text, KIND or KIND=ARGS, where a line number is absolute (the Nth line the
// controller has received since it started, counting from 1) or "+K" (K lines after the last one
// received). Every line fault fires once.
//
//   drop-answer=N       never answer line N
//   nul=N               answer line N with an "ok" that carries a NUL byte ("o\0k")
//   error=N:CODE        answer line N with "error:CODE" instead of its own answer
//   garbage=N[:HEX]     after the answer to line N send garbage bytes (default a short burst;
//                       HEX gives them, e.g. fe00ff0d0a); without N: now
//   stray-ok=N          after the answer to line N send one "ok" that answers nothing; without N: now
//   silent=N            after the answer to line N send nothing at all (input is still read) until
//                       a soft reset, a new connection or "clear" (as a Fault with line 0,
//                       given to add_fault by a program: from now)
//   alarm=N:CODE        after the answer to line N raise ALARM:CODE as the firmware does when it
//                       strikes in motion (a limit switch, say): motion stops and what was queued
//                       is lost; after ALARM:1 or ALARM:2 nothing more runs until a reset, after
//                       the others until "$X"; without N (alarm=:CODE): now
//   drop-link=N         after the answer to line N close the link; without N: now
//   reset=N             after the answer to line N reset as if sent 0x18; without N: now
//   slow=MS             hold every later answer back MS milliseconds (0 ends it); not one-shot
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace emberlink::emulator {

struct Fault {
  enum class Kind { DropAnswer, NulOk, ErrorAnswer, Garbage, StrayOk, Silent, DropLink, Reset, Slow, Alarm };
  Kind kind = Kind::DropAnswer;
  long line = 0;  // 0: at once (only for the kinds that allow it)
  int code = 0;   // ErrorAnswer, Alarm
  std::string bytes;  // Garbage
  double ms = 0;  // Slow
};

// Parses one fault; `last_line` resolves "+K". On failure returns nullopt and sets `error`.
std::optional<Fault> parse_fault(std::string_view text, long last_line, std::string& error);

// The garbage burst sent when none is given: bytes no answer starts with, a NUL, high bytes.
std::string default_garbage();

}  // namespace emberlink::emulator
