// The game message protocol's table: every message id the bridge knows, whether the game's send
// is acknowledged before or after its handling, and the game events that move the game's phase.
// Ids below first_game_event are requests and replies (GL_: game to launcher, LG_: launcher to
// game); ids from first_game_event up are game events.
#pragma once

#include <cstdint>

namespace zun {

enum GameMessage : std::uint32_t {
  GL_REQUEST_USER_ID = 1,
  LG_REQUEST_USER_ID = 2,
  GL_REQUEST_TICKET = 3,
  LG_REQUEST_TICKET = 4,
  GL_REQUEST_ARBITER = 5,
  LG_REQUEST_ARBITER = 6,
  GL_CHAR_NAME = 7,
  GL_MAKE_ROOM = 8,
  GL_JOIN_ROOM = 10,
  LG_JOIN_ROOM = 11,
  GL_LEAVE_ROOM = 12,
  LG_LEAVE_ROOM = 13,
  GL_APPLY_VOL = 15,
  GL_APPLY_MIC = 17,
  GL_SET_VOL = 19,
  GL_SET_MIC = 20,
  GL_SILENCE_USER = 21,
  GL_OPEN_POPUP = 25,
  GL_OPEN_WEBPAGE = 26,
  LG_OPEN_WEBPAGE = 27,
  GL_INIT = 1000,
  GL_EVENT_QUIET = 1001,  // a game event the page is not told of
  GL_EVENT_PHASE_1 = 1002,
  GL_EVENT_PHASE_2 = 1004,
  GL_EVENT_REFRESH_LIST = 1006,  // the next server-list request fetches afresh
  GL_EVENT_PHASE_3 = 1009,
  GL_EVENT_PHASE_4 = 1012,
  GL_EXIT_CODE = 1020,
  GL_EXIT_CRASH = 1021,
  GL_VALUE_PAIR = 1026,
  GL_TEXT_PAIR = 1027,
};

inline constexpr std::uint32_t first_game_event = GL_INIT;
// Not a message of the protocol (ignored, though at or above first_game_event).
inline constexpr std::uint32_t no_message = 0xFFFFFFFFu;

// The requests the game waits on until their handling (page questions included) is over; every
// other message, known or not, is acknowledged at once so the game's send returns first.
inline constexpr GameMessage acknowledged_after_handling[] = {
    GL_REQUEST_USER_ID, GL_REQUEST_TICKET, GL_CHAR_NAME,    GL_MAKE_ROOM,
    GL_JOIN_ROOM,       GL_LEAVE_ROOM,     GL_APPLY_VOL,    GL_APPLY_MIC,
    GL_SET_VOL,         GL_SET_MIC,        GL_SILENCE_USER, GL_OPEN_POPUP,
    GL_OPEN_WEBPAGE,    GL_INIT,           GL_EXIT_CODE,    GL_EXIT_CRASH,
};

constexpr bool acknowledged_early(std::uint32_t id) {
  for (const GameMessage late : acknowledged_after_handling) {
    if (id == late) return false;
  }
  return true;
}

// The game's phase: game_phase_at_start after a start, then moved by the game events of
// phase_rules (other events leave it as it is). A change of phase does what the rule of the
// phase being left says.
inline constexpr int game_phase_at_start = 0;

struct PhaseRule {
  GameMessage event;         // the game event that enters the phase
  int phase;                 // the phase's number, 1 to 4
  bool refresh_on_leave;     // leaving it makes the next server-list request fetch afresh
  bool leave_room_on_leave;  // leaving it leaves the voice room
};

inline constexpr PhaseRule phase_rules[] = {
    {GL_EVENT_PHASE_1, 1, true, false},
    {GL_EVENT_PHASE_2, 2, false, false},
    {GL_EVENT_PHASE_3, 3, false, false},
    {GL_EVENT_PHASE_4, 4, false, true},
};

// The rule of the phase an event enters, and the rule of a phase; nullptr when there is none.
constexpr const PhaseRule* phase_entered_by(std::uint32_t event) {
  for (const PhaseRule& rule : phase_rules) {
    if (rule.event == event) return &rule;
  }
  return nullptr;
}
constexpr const PhaseRule* phase_rule(int phase) {
  for (const PhaseRule& rule : phase_rules) {
    if (rule.phase == phase) return &rule;
  }
  return nullptr;
}

}  // namespace zun
